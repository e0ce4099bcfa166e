// The "Server Settings" sheet: seven pages in tabs, with OK, Cancel, Apply and Help. A page is
// one SettingsPage class; the sheet builds all seven when it opens, fills each from ps.ini the
// first time it is shown, and on Apply or OK asks every page filled so far to write itself.
#pragma once
#include <QDialog>
#include <string>

class QDialogButtonBox;
class QPushButton;
class QTabWidget;

namespace qp::ui {

class SettingsSheet;

class SettingsPage : public QWidget {
 public:
  SettingsPage();

  // Fills every control from ps.ini (the call sites' defaults where keys are missing). Runs
  // once, the first time the page is shown; the page is unchanged afterwards.
  virtual void load() = 0;
  // Checks and writes the page's keys, in the order its settings give. False when a check
  // failed: the page has shown its message and put the focus on the field, and the sheet stays
  // open on it. Whatever was written before the failure stays written.
  virtual bool apply() = 0;

  bool loaded() const { return loaded_; }
  bool changed() const { return changed_; }
  // Any click, edit change or list change; enables the sheet's Apply.
  void mark_changed();
  // Puts the focus on a control of this page, with its whole text selected when asked (the
  // field a failed check names).
  void focus_field(QWidget* field, bool select_text);
  // A failed check: the box captioned "Error" with the error icon, then the focus on the
  // field. Always false, for `return refuse(...)`.
  bool refuse(const char* text, QWidget* field, bool select_text = true);

 protected:
  // Connects every button, edit and list of the page to mark_changed. Called by the sheet after
  // construction; controls whose change is not a change (Show password) are taken out again
  // with ignore_changes.
  void ignore_changes(QWidget* control);

 private:
  friend class SettingsSheet;
  void watch_controls();
  void run_load();
  bool loaded_ = false;
  bool changed_ = false;
  bool loading_ = false;
  SettingsSheet* sheet_ = nullptr;
};

inline constexpr int SETTINGS_PAGES = 7;

// A page's maker; the sheet owns what it returns.
using PageMaker = SettingsPage* (*)();
// Page n's title and help topic ("qlport.chm::connections.htm").
const char* settings_page_title(int page);
const char* settings_page_help(int page);
// Plugs a page class in as page n in place of the built-in one (nullptr: the built-in one).
void set_settings_page_maker(int page, PageMaker make);

class SettingsSheet : public QDialog {
 public:
  explicit SettingsSheet(int start_page);
  ~SettingsSheet() override;

  QTabWidget* tabs() const { return tabs_; }
  SettingsPage* page(int n) const;
  int current_page() const;
  void show_page(int n);
  QPushButton* ok_button() const { return ok_; }
  QPushButton* cancel_button() const { return cancel_; }
  QPushButton* apply_button() const { return apply_; }
  QPushButton* help_button() const { return help_; }

  // Apply: every page filled so far writes itself, in page order; a page that refuses is shown
  // and the rest wait. True when all were written.
  bool apply_pages();
  void page_changed();

  // OK: apply, then close. Cancel, Esc and the close box close it without writing more.
  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void page_shown(int n);
  void refresh_apply();

  QTabWidget* tabs_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* apply_ = nullptr;
  QPushButton* help_ = nullptr;
  bool centred_ = false;
};

// `open the settings sheet` at `start_page` (0 to 6): shows the sheet and returns it, or returns
// nullptr when a sheet is open already. The sheet deletes itself when closed.
QWidget* open_settings_sheet(int start_page);
// The sheet while it is open, else nullptr.
SettingsSheet* settings_sheet();

}  // namespace qp::ui
