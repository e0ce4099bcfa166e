// A dialog backend for tests: records every box and answers from a script.
#pragma once
#include <deque>
#include <string>
#include <vector>

#include "core/dialogs.h"

namespace qp::testing {

class ScriptedDialogs final : public DialogBackend {
 public:
  struct Box {
    std::string text, caption;
    unsigned flags = 0;
    unsigned icon() const { return flags & 0xF0; }     // MB_ICON...
    unsigned buttons() const { return flags & 0xF; }   // MB_OK, MB_YESNO, ...
  };
  struct TextEntry {
    std::string caption, prompt, initial;
    bool password = false;
  };
  // An answer for the text-entry dialog: the button (1 OK, 0 Cancel) and the field's text.
  struct EntryAnswer {
    int button = 1;
    std::string text;
  };
  // An answer for the print dialog: the button (1 Print, 0 Cancel), the copies, the PDF file.
  struct PrintAnswer {
    int button = 0;
    int copies = 1;
    std::string file;
  };
  struct AddressQuestion {
    std::vector<std::string> addresses;
    int preselected = -1;
  };

  ScriptedDialogs() { set_dialog_backend(this); }
  ~ScriptedDialogs() override { set_dialog_backend(nullptr); }

  // Answers in order; when none is left a box takes its default button and the address dialog
  // its preselected entry.
  std::deque<int> box_answers;
  std::deque<int> address_answers;
  std::vector<Box> boxes;
  std::vector<AddressQuestion> address_questions;
  std::deque<EntryAnswer> entry_answers;
  std::vector<TextEntry> text_entries;
  std::deque<std::string> folder_answers;
  std::vector<std::string> folder_questions;  // the initial folder of each picker
  struct FileQuestion {
    std::string title, filter;
  };
  std::deque<std::string> file_answers;
  std::vector<FileQuestion> file_questions;
  int wait_cursor_depth = 0;
  std::deque<PrintAnswer> print_answers;
  int print_dialogs = 0;  // how many were shown

  int message_box(const std::string& text, const std::string& caption, unsigned flags) override {
    boxes.push_back({text, caption, flags});
    if (box_answers.empty()) return default_button(flags);
    int a = box_answers.front();
    box_answers.pop_front();
    return a;
  }
  int select_address(const std::vector<std::string>& addresses, int preselected) override {
    address_questions.push_back({addresses, preselected});
    if (address_answers.empty()) return preselected;
    int a = address_answers.front();
    address_answers.pop_front();
    return a;
  }
  // With no answer left: OK on the initial text, as the unattended default.
  int text_entry(const std::string& caption, const std::string& prompt, const std::string& initial,
                 bool password, std::string& result) override {
    text_entries.push_back({caption, prompt, initial, password});
    EntryAnswer a{1, initial};
    if (!entry_answers.empty()) {
      a = entry_answers.front();
      entry_answers.pop_front();
    }
    if (a.button != 1 || a.text.empty()) return 0;
    result = a.text;
    return 1;
  }
  // With no answer left: cancelled.
  std::string pick_folder(const std::string& initial_folder) override {
    folder_questions.push_back(initial_folder);
    if (folder_answers.empty()) return "";
    std::string a = folder_answers.front();
    folder_answers.pop_front();
    return a;
  }
  // With no answer left: cancelled.
  std::string pick_file(const std::string& title, const std::string& filter) override {
    file_questions.push_back({title, filter});
    if (file_answers.empty()) return "";
    std::string a = file_answers.front();
    file_answers.pop_front();
    return a;
  }
  void wait_cursor(bool on) override { wait_cursor_depth += on ? 1 : -1; }
  // With no answer left: cancelled.
  int print_dialog(PrintSetup& setup) override {
    ++print_dialogs;
    if (print_answers.empty()) return 0;
    PrintAnswer a = print_answers.front();
    print_answers.pop_front();
    setup.copies = a.copies;
    setup.file = a.file;
    return a.button;
  }
};

}  // namespace qp::testing
