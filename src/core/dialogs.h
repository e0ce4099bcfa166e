// One facade for message boxes and the shared dialogs. The program's backend is Qt; without
// one (tests, headless runs) a default backend answers: each box takes its default button and
// its text goes to the trace file and standard error.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace qp {

// Message box flags and answers, with their Windows values.
inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_OKCANCEL = 0x1;
inline constexpr unsigned MB_YESNOCANCEL = 0x3;
inline constexpr unsigned MB_YESNO = 0x4;
inline constexpr unsigned MB_ICONERROR = 0x10;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONWARNING = 0x30;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;
inline constexpr unsigned MB_DEFBUTTON2 = 0x100;
inline constexpr unsigned MB_DEFBUTTON3 = 0x200;
inline constexpr unsigned MB_TOPMOST = 0x40000;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  virtual int message_box(const std::string& text, const std::string& caption, unsigned flags) = 0;
  // The address dialog (resource 167): the index picked, -1 when closed without a choice.
  // `preselected` is the entry the dialog opens with selected, or -1.
  virtual int select_address(const std::vector<std::string>& addresses, int preselected) = 0;
  // The text-entry dialog (resource 276): 1 with `result` set when OK was pressed on a field
  // holding at least one character, 0 otherwise. Unattended it takes OK on the initial text.
  virtual int text_entry(const std::string& caption, const std::string& prompt, const std::string& initial,
                         bool password, std::string& result);
  // The folder picker: the folder chosen, "" when cancelled (unattended: cancelled).
  virtual std::string pick_folder(const std::string& initial_folder);
  // The open-file dialog with its title and file-type filter ("Text File(*.txt)"): the file
  // chosen, "" when cancelled (unattended: cancelled).
  virtual std::string pick_file(const std::string& title, const std::string& filter);
  // The wait cursor of long operations, on and off again (unattended: nothing to show).
  virtual void wait_cursor(bool on);
  // The print dialog (no page ranges, no selection, a PDF file among the printers, one copy to
  // begin with):
  // 1 to print, 0 when cancelled (unattended: cancelled, nobody chooses a printer).
  struct PrintSetup {
    void* printer = nullptr;  // the interface's printer the dialog sets up (a QPrinter)
    int copies = 1;           // how many copies were asked for
    std::string file;         // a PDF file to print into instead (tests), "" for the printer
  };
  virtual int print_dialog(PrintSetup& setup);
};

// The backend in use (the default one until set_dialog_backend). nullptr restores the default.
DialogBackend& dialog_backend();
void set_dialog_backend(DialogBackend* backend);

// The button a box answers with when nobody is there to press one.
int default_button(unsigned flags);
// Whether someone answers the boxes: false while the unattended backend (a service, no
// display) takes their default buttons. A question whose default would change what ps.ini
// holds is not left to it.
bool someone_answers();

int message_box(const char* text, const char* caption, unsigned flags);
// Runs the address dialog over `addresses` with the entry beginning with `stored` (ignoring
// case) preselected; the chosen index (the first entry when closed without a choice).
int address_dialog(const std::vector<std::string>& addresses, const char* stored);

// The caller's record of the text-entry dialog: four texts and the password switch.
inline constexpr std::size_t TEXT_ENTRY_SIZE = 1024;
struct TextEntryRecord {
  std::array<char, TEXT_ENTRY_SIZE> caption{};
  std::array<char, TEXT_ENTRY_SIZE> prompt{};
  std::array<char, TEXT_ENTRY_SIZE> initial{};
  std::array<char, TEXT_ENTRY_SIZE> result{};
  bool password = false;  // the field echoes "*"
};
// Runs the dialog; on 1 the entry (cut to 1,023 characters) is in record.result.
int text_entry_dialog(TextEntryRecord& record);
// Copies text into one of the record's fields, cut to fit.
void set_entry_text(std::array<char, TEXT_ENTRY_SIZE>& field, const std::string& text);
// The folder picker: 1 with the chosen folder copied (cut to fit) into out, 0 when cancelled.
int pick_folder(const char* initial_folder, char* out, std::size_t size);
// The open-file dialog: the path of the file chosen, "" when cancelled.
std::string pick_file(const char* title, const char* filter);

}  // namespace qp
