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
};

}  // namespace qp::testing
