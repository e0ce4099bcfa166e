// The dialogs other subsystems share, and the Qt backend of the dialog facade (core/dialogs.h).
#pragma once
#include <QDialog>
#include <QFileDialog>
#include <string>
#include <vector>

#include "core/dialogs.h"

class QLineEdit;
class QListWidget;
class QMessageBox;

namespace qp::ui {

// Address dialog (resource 167): "Select Address", list 1000, OK.
class AddressDialog : public QDialog {
 public:
  AddressDialog(const std::vector<std::string>& addresses, int preselected);
  QListWidget* list() const { return list_; }
  // The index chosen when it ended with OK.
  int chosen() const { return chosen_; }
  void accept() override;

 private:
  QListWidget* list_ = nullptr;
  int chosen_ = -1;
};

// Text-entry dialog (resource 276): caption, prompt 1015, field 1002, OK and Cancel.
class TextEntryDialog : public QDialog {
 public:
  TextEntryDialog(const std::string& caption, const std::string& prompt, const std::string& initial,
                  bool password);
  QLineEdit* field() const { return field_; }
  // The field cut to the caller's 1,024-character text.
  std::string entered() const;

 private:
  QLineEdit* field_ = nullptr;
};

// The folder picker: "Select Folder", OK labelled "&Select", folders only, centred.
class FolderPicker : public QFileDialog {
 public:
  explicit FolderPicker(const std::string& initial_folder);
};

// The open-file dialog: its title and file-type filter, an existing file to choose, centred.
class FilePicker : public QFileDialog {
 public:
  FilePicker(const std::string& title, const std::string& filter);
};

// Builds the message box the facade shows for `flags` (buttons, icon, default, topmost).
QMessageBox* build_message_box(const std::string& text, const std::string& caption, unsigned flags);
// The facade's answer for the button pressed on a box built above.
int message_box_answer(QMessageBox* box, int clicked);

class QtDialogs final : public DialogBackend {
 public:
  int message_box(const std::string& text, const std::string& caption, unsigned flags) override;
  int select_address(const std::vector<std::string>& addresses, int preselected) override;
  int text_entry(const std::string& caption, const std::string& prompt, const std::string& initial, bool password,
                 std::string& result) override;
  std::string pick_folder(const std::string& initial_folder) override;
  std::string pick_file(const std::string& title, const std::string& filter) override;
  void wait_cursor(bool on) override;
  int print_dialog(PrintSetup& setup) override;
};

// Makes a dialog about to be run modally the window manager's transient of the window it is asked
// from (the active modal dialog, else the active window), so that it is stacked above it, and
// keeps it on top while a window of the program stays on top. Otherwise it may lie under a
// window that stays on top (the cache dialog, the statistics window), blocking input unseen.
void keep_above_asking_window(QWidget* dialog);

// Centres a top-level window on the primary screen's available area.
void centre_on_screen(QWidget* window);

}  // namespace qp::ui
