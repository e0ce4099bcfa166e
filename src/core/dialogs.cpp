/*
 * Routes the boxes and dialogs through one current backend, which is the built-in unattended one
 * until set_dialog_backend() installs another. The free functions prepare the caller's C strings
 * and fixed fields for it, then turn its answer into an index, a 0 or 1, or a text cut to the
 * caller's buffer. The base class supplies unattended answers for the dialogs a backend does not
 * override, so only message_box() and select_address() must be written for a new one.
 */
#include "core/dialogs.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "core/event_log.h"

namespace qp {
namespace {

// Nobody to ask: the default button, and the text where a person running a service finds it.
class UnattendedDialogs final : public DialogBackend {
 public:
  int message_box(const std::string& text, const std::string& caption, unsigned flags) override {
    std::string line = caption.empty() ? text : caption + ": " + text;
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    trace_line(("Message box: " + line).c_str());
    return default_button(flags);
  }
  int select_address(const std::vector<std::string>&, int preselected) override { return preselected; }
};

// Copies at most size - 1 bytes and always ends them with a zero: "abcdef" into 4 bytes gives
// "abc". A null buffer or size 0 is left untouched.
void copy_bounded(char* out, std::size_t size, const std::string& text) {
  if (!out || size == 0) return;
  std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

UnattendedDialogs unattended;
DialogBackend* current = &unattended;

}  // namespace

int DialogBackend::text_entry(const std::string& caption, const std::string& prompt, const std::string& initial,
                              bool, std::string& result) {
  // The initial text stays out of the trace, since it may be a password.
  trace_line(("Text entry: " + caption + ": " + prompt).c_str());
  if (initial.empty()) return 0;
  result = initial;
  return 1;
}

std::string DialogBackend::pick_folder(const std::string&) {
  trace_line("Folder picker: nobody to choose, cancelled");
  return "";
}

std::string DialogBackend::pick_file(const std::string& title, const std::string&) {
  trace_line(("Open file: " + title + ": nobody to choose, cancelled").c_str());
  return "";
}

void DialogBackend::wait_cursor(bool) {}

int DialogBackend::print_dialog(PrintSetup&) {
  trace_line("Print dialog: nobody to choose a printer, cancelled");
  return 0;
}

DialogBackend& dialog_backend() { return *current; }
void set_dialog_backend(DialogBackend* backend) { current = backend ? backend : &unattended; }

// The low four bits choose the button set and bits 8 to 11 the default's position. MB_YESNO |
// MB_DEFBUTTON2 is 0x104: set 4, position 1, so IDNO. A position the set lacks falls back to its
// first button.
int default_button(unsigned flags) {
  unsigned buttons = flags & 0xF;
  unsigned which = (flags >> 8) & 0xF;  // 0 first, 1 second, 2 third
  switch (buttons) {
    case MB_OKCANCEL: return which == 1 ? IDCANCEL : IDOK;
    case MB_YESNO: return which == 1 ? IDNO : IDYES;
    case MB_YESNOCANCEL: return which == 1 ? IDNO : which == 2 ? IDCANCEL : IDYES;
    default: return IDOK;
  }
}

bool someone_answers() { return current != &unattended; }

int message_box(const char* text, const char* caption, unsigned flags) {
  return dialog_backend().message_box(text ? text : "", caption ? caption : "", flags);
}

int address_dialog(const std::vector<std::string>& addresses, const char* stored) {
  if (addresses.empty()) return -1;
  int preselected = -1;
  std::size_t n = stored ? std::strlen(stored) : 0;
  // With a length of 0 the comparison below would match the first entry, so an empty stored text
  // preselects nothing.
  if (n > 0) {
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (strncasecmp(addresses[i].c_str(), stored, n) == 0) {
        preselected = static_cast<int>(i);
        break;
      }
    }
  }
  int chosen = dialog_backend().select_address(addresses, preselected);
  // Closed without a choice: the caller still needs an address, so the first one serves.
  if (chosen < 0 || chosen >= static_cast<int>(addresses.size())) return 0;
  return chosen;
}

}  // namespace qp

namespace qp {

void set_entry_text(std::array<char, TEXT_ENTRY_SIZE>& field, const std::string& text) {
  copy_bounded(field.data(), field.size(), text);
}

namespace {
// A field the caller filled to the brim may lack its terminating zero.
std::string field_text(const std::array<char, TEXT_ENTRY_SIZE>& field) {
  return std::string(field.data(), strnlen(field.data(), field.size()));
}
}  // namespace

int text_entry_dialog(TextEntryRecord& record) {
  std::string result;
  int ended = dialog_backend().text_entry(field_text(record.caption), field_text(record.prompt),
                                          field_text(record.initial), record.password, result);
  // An empty result counts as a cancel even if the backend reports 1, and record.result then keeps
  // its earlier content.
  if (ended != 1 || result.empty()) return 0;
  set_entry_text(record.result, result);
  return 1;
}

int pick_folder(const char* initial_folder, char* out, std::size_t size) {
  std::string folder = dialog_backend().pick_folder(initial_folder ? initial_folder : "");
  if (folder.empty()) return 0;
  copy_bounded(out, size, folder);
  return 1;
}

std::string pick_file(const char* title, const char* filter) {
  return dialog_backend().pick_file(title ? title : "", filter ? filter : "");
}

}  // namespace qp
