// The shared dialogs and the facade's Qt backend.
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <functional>

#include "core/dialogs.h"
#include "ui/qt_frontend.h"
#include "ui/shared_dialogs.h"
#include "ui_support.h"

using namespace qp;
using namespace qp::ui;
using qp::testing::UiTest;

namespace {

using DialogTest = UiTest;

// A backend that builds the real address dialog and reports what it opened with.
class InspectingDialogs final : public DialogBackend {
 public:
  // The object registers itself for as long as it lives. Its destructor leaves no backend set
  // instead of putting the fixture's dialogs_ back, so the scripted answers are not in force after
  // it.
  InspectingDialogs() { set_dialog_backend(this); }
  ~InspectingDialogs() override { set_dialog_backend(nullptr); }
  int message_box(const std::string&, const std::string&, unsigned flags) override { return default_button(flags); }
  // The dialog is built but never run, so the current row is purely what the constructor
  // preselected. That row is also the return value: -1 when no address matched, which
  // address_dialog turns into 0.
  int select_address(const std::vector<std::string>& addresses, int preselected) override {
    AddressDialog dialog(addresses, preselected);
    selected_row = dialog.list()->currentRow();
    // With row -1 there is no current item, and the check keeps a null pointer from being read.
    selected_text = dialog.list()->currentItem() ? dialog.list()->currentItem()->text().toStdString() : "";
    title = dialog.windowTitle().toStdString();
    hint = dialog.list()->toolTip().toStdString();
    return selected_row;
  }
  // A list's current row is -1 or higher, so -2 still standing after a call means the dialog was
  // never asked for.
  int selected_row = -2;
  std::string selected_text, title, hint;
};

// address_dialog turns the stored text into a row number and hands that to the backend, so both
// halves are checked here: the row the dialog opens with and the index the caller gets back.
TEST_F(DialogTest, AddressDialogPreselectsTheStoredAddressIgnoringCase) {
  InspectingDialogs dialogs;
  struct Case {
    const char* stored;
    int row;
  };
  const Case cases[] = {{"fe80::b", 1}, {"FE80::C", 2}, {"fe80::", 0}, {"10.0.0.1", -1}, {"", -1}};
  for (const Case& c : cases) {
    // Without the reset, a case that never opened the dialog could pass on the row left by the one
    // before.
    dialogs.selected_row = -2;
    int chosen = address_dialog({"fe80::a", "FE80::B", "fe80::c"}, c.stored);
    EXPECT_EQ(dialogs.selected_row, c.row) << c.stored;
    EXPECT_EQ(chosen, c.row < 0 ? 0 : c.row) << c.stored;  // closed without a choice: the first
  }
  EXPECT_EQ(dialogs.title, "Select Address");
  EXPECT_EQ(dialogs.hint, "Choose network address");
}

// The dialog opens with no row selected (-1), so the first accept() has to refuse. Its message
// goes to the fixture's scripted backend, which records it instead of blocking the test.
TEST_F(DialogTest, AddressDialogOkNeedsASelection) {
  AddressDialog dialog({"10.1.1.1", "10.1.1.2"}, -1);
  // Object names carry the control numbers, and lookups by number such as findChild("1015") depend
  // on them.
  EXPECT_EQ(dialog.list()->objectName(), "1000");
  EXPECT_EQ(dialog.list()->count(), 2);
  dialog.show();
  dialog.accept();
  // An ASSERT, because the next lines read boxes[0] and must not run on an empty list.
  ASSERT_EQ(dialogs_.boxes.size(), 1u);
  EXPECT_EQ(dialogs_.boxes[0].text, "Please select an address...");
  EXPECT_EQ(dialogs_.boxes[0].caption, "Information");
  EXPECT_TRUE(dialog.isVisible());  // stays open
  dialog.list()->setCurrentRow(1);
  dialog.accept();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.chosen(), 1);
}

TEST_F(DialogTest, TextEntryDialogShowsTheRecordAndMasksPasswords) {
  TextEntryDialog plain("Add site", "Enter the site", "example.org", false);
  EXPECT_EQ(plain.windowTitle(), "Add site");
  EXPECT_EQ(plain.findChild<QLabel*>("1015")->text(), "Enter the site");
  EXPECT_EQ(plain.field()->objectName(), "1002");
  EXPECT_EQ(plain.field()->text(), "example.org");
  EXPECT_EQ(plain.field()->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(plain.field()->maxLength(), 1023);
  EXPECT_EQ(plain.field()->selectedText(), "example.org");  // typing replaces it
  TextEntryDialog secret("Enter Password", "Please enter password", "", true);
  EXPECT_EQ(secret.field()->echoMode(), QLineEdit::Password);
  // Exactly as long as the field allows, so nothing may be cut. Password mode changes what is
  // drawn, while entered() still returns the real characters.
  secret.field()->setText(QString(1023, 'x'));
  EXPECT_EQ(secret.entered().size(), 1023u);
}

// Each call to text_entry_dialog uses up one scripted answer, in the order they were pushed. The
// pair is the button, 1 for OK and 0 for Cancel, and the text in the field at that moment.
TEST_F(DialogTest, TextEntryFacadeFillsTheRecord) {
  TextEntryRecord record;
  set_entry_text(record.caption, "Enter Password");
  set_entry_text(record.prompt, "Please enter password");
  record.password = true;
  dialogs_.entry_answers.push_back({1, "secret"});
  dialogs_.entry_answers.push_back({1, ""});        // OK on an empty field
  dialogs_.entry_answers.push_back({0, "typed"});   // Cancel
  EXPECT_EQ(text_entry_dialog(record), 1);
  EXPECT_STREQ(record.result.data(), "secret");
  // OK on an empty field returns 0 just like Cancel, so a caller that sees 1 can count on a text
  // being there.
  EXPECT_EQ(text_entry_dialog(record), 0);
  EXPECT_EQ(text_entry_dialog(record), 0);
  ASSERT_EQ(dialogs_.text_entries.size(), 3u);
  EXPECT_EQ(dialogs_.text_entries[0].caption, "Enter Password");
  EXPECT_EQ(dialogs_.text_entries[0].prompt, "Please enter password");
  EXPECT_TRUE(dialogs_.text_entries[0].password);
  // A caption filled to the brim is still read within its field.
  record.caption.fill('c');
  // The filled caption has no terminating zero, so only the field's size ends the read. The 2000
  // character answer tests the other direction: it is cut to TEXT_ENTRY_SIZE - 1 to leave room for
  // the zero in the result.
  dialogs_.entry_answers.push_back({1, std::string(2000, 'y')});
  EXPECT_EQ(text_entry_dialog(record), 1);
  EXPECT_EQ(dialogs_.text_entries.back().caption.size(), TEXT_ENTRY_SIZE);
  EXPECT_EQ(std::string(record.result.data()).size(), TEXT_ENTRY_SIZE - 1);
}

// The picker is only built here, never run. The facade calls below go to the scripted backend
// instead.
TEST_F(DialogTest, FolderPickerLooksAsDescribed) {
  FolderPicker picker(folder_.path());
  EXPECT_EQ(picker.windowTitle(), "Select Folder");
  EXPECT_EQ(picker.fileMode(), QFileDialog::Directory);
  EXPECT_EQ(picker.labelText(QFileDialog::Accept), "&Select");
  // Both sides pass through QDir, so a difference in spelling the same path does not fail the
  // test.
  EXPECT_EQ(picker.directory().absolutePath(), QDir(QString::fromStdString(folder_.path())).absolutePath());
  // Sixteen bytes hold 15 characters and the terminating zero, and "/a/folder/much/" is exactly
  // 15. A path that had to be cut still counts as chosen and returns 1.
  char out[16];
  dialogs_.folder_answers.push_back("/a/folder/much/longer/than/the/buffer");
  EXPECT_EQ(pick_folder("/start", out, sizeof out), 1);
  EXPECT_STREQ(out, "/a/folder/much/");
  EXPECT_EQ(pick_folder("/start", out, sizeof out), 0);  // cancelled
  EXPECT_EQ(dialogs_.folder_questions, (std::vector<std::string>{"/start", "/start"}));
}

TEST_F(DialogTest, FilePickerLooksAsAskedAndTheFacadePassesItsAnswer) {
  FilePicker picker("Select Import File", "Text File(*.txt)");
  EXPECT_EQ(picker.windowTitle(), "Select Import File");
  EXPECT_EQ(picker.fileMode(), QFileDialog::ExistingFile);
  EXPECT_EQ(picker.nameFilters(), QStringList{"Text File(*.txt)"});
  dialogs_.file_answers.push_back("/some/list.txt");
  EXPECT_EQ(pick_file("Select Import File", "Text File(*.txt)"), "/some/list.txt");
  // The single scripted answer is used up, so this call is a cancel, which callers recognise by
  // the empty path.
  EXPECT_EQ(pick_file("Select Import File", "Text File(*.txt)"), "");  // cancelled
  ASSERT_EQ(dialogs_.file_questions.size(), 2u);
  EXPECT_EQ(dialogs_.file_questions[0].title, "Select Import File");
  EXPECT_EQ(dialogs_.file_questions[0].filter, "Text File(*.txt)");
}

TEST_F(DialogTest, MessageBoxesTakeTheirButtonsIconAndDefault) {
  struct Case {
    unsigned flags;
    std::vector<QMessageBox::StandardButton> buttons;
    QMessageBox::Icon icon;
    QMessageBox::StandardButton default_button;
  };
  // MB_DEFBUTTON2 and MB_DEFBUTTON3 count positions, not kinds of button: the third of Yes, No,
  // Cancel is Cancel, and so is the second of OK, Cancel. Without such a flag the first button is
  // the default.
  const Case cases[] = {
      {MB_OK, {QMessageBox::Ok}, QMessageBox::NoIcon, QMessageBox::Ok},
      {MB_YESNO | MB_ICONQUESTION, {QMessageBox::Yes, QMessageBox::No}, QMessageBox::Question, QMessageBox::Yes},
      {MB_YESNOCANCEL | MB_ICONQUESTION | MB_DEFBUTTON3, {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel},
       QMessageBox::Question, QMessageBox::Cancel},
      {MB_OKCANCEL | MB_ICONWARNING | MB_DEFBUTTON2, {QMessageBox::Ok, QMessageBox::Cancel}, QMessageBox::Warning,
       QMessageBox::Cancel},
      {MB_OK | MB_ICONERROR, {QMessageBox::Ok}, QMessageBox::Critical, QMessageBox::Ok},
      {MB_OK | MB_ICONINFORMATION, {QMessageBox::Ok}, QMessageBox::Information, QMessageBox::Ok},
  };
  for (const Case& c : cases) {
    // The built box belongs to the caller, so the test holds it in a unique_ptr.
    std::unique_ptr<QMessageBox> box(build_message_box("Error port 80 is already in use.", "Warning", c.flags));
    EXPECT_EQ(box->text(), "Error port 80 is already in use.");
    EXPECT_EQ(box->windowTitle(), "Warning");
    EXPECT_EQ(box->icon(), c.icon) << c.flags;
    // The count together with the lookups below proves the set exact: none missing and none extra.
    ASSERT_EQ(box->buttons().size(), static_cast<qsizetype>(c.buttons.size())) << c.flags;
    for (auto b : c.buttons) EXPECT_NE(box->button(b), nullptr) << c.flags;
    EXPECT_EQ(box->defaultButton(), box->button(c.default_button)) << c.flags;
    // The answers keep their Windows numbers.
    EXPECT_EQ(message_box_answer(box.get(), QMessageBox::Yes), IDYES);
    EXPECT_EQ(message_box_answer(box.get(), QMessageBox::No), IDNO);
    EXPECT_EQ(message_box_answer(box.get(), QMessageBox::Cancel), IDCANCEL);
    EXPECT_EQ(message_box_answer(box.get(), QMessageBox::Ok), IDOK);
  }
}

TEST_F(DialogTest, EveryDialogOfTheFacadeIsKeptAboveTheWindowThatAskedAndTheTopMostOnes) {
  // The cache dialog and the statistics window stay on top: a dialog asked from one of them,
  // or from the main window while one lies over it, went under it and blocked input unseen.
  QtDialogs qt;
  set_dialog_backend(&qt);
  QPrinter printer;
  std::string text;
  // Each entry opens one dialog and does not return until that dialog is closed, so something
  // already queued has to close it.
  const std::pair<const char*, std::function<void()>> asks[] = {
      {"message box", [] { message_box("Please enter a folder", "Error", MB_OK); }},
      {"text entry", [&] { qt.text_entry("Enter Password", "Please enter password", "", true, text); }},
      {"address", [&] { qt.select_address({"10.1.1.1", "10.1.1.2"}, 0); }},  // on top of its own
      {"folder", [&] { qt.pick_folder(folder_.path()); }},
      {"file", [&] { qt.pick_file("Select Import File", "Text File(*.txt)"); }},
      {"print", [&] {
         DialogBackend::PrintSetup setup;
         setup.printer = &printer;
         qt.print_dialog(setup);
       }},
  };
  // dialog_on_top is the expected result: true as soon as either open window stays on top, whether
  // or not it is the one asking.
  struct Case {
    bool asking_on_top, another_on_top, dialog_on_top;
  };
  for (const Case& c : {Case{true, false, true}, Case{false, true, true}, Case{false, false, false}}) {
    QDialog asking, another;
    // The flags are set before show(), because changing them on a visible window hides it.
    asking.setWindowFlag(Qt::WindowStaysOnTopHint, c.asking_on_top);
    another.setWindowFlag(Qt::WindowStaysOnTopHint, c.another_on_top);
    another.show();
    asking.show();
    for (const auto& [what, ask] : asks) {
      // As the window manager does when a dialog closes, the window it came from is active again.
      asking.activateWindow();
      // Activation arrives through events, so they are processed until it is seen. The limit of
      // 100 rounds turns a window that never becomes active into a failure instead of a hang.
      for (int i = 0; i < 100 && QApplication::activeWindow() != &asking; ++i) QApplication::processEvents();
      ASSERT_EQ(QApplication::activeWindow(), &asking) << what;
      QWindow* owner = nullptr;
      bool seen = false, on_top = false;
      // ask() blocks in the dialog's own event loop, and this timer fires inside that loop. It
      // must be queued before ask(); it notes what it needs first, then closes the dialog so that
      // ask() returns.
      QTimer::singleShot(0, [&] {
        QWidget* shown = QApplication::activeModalWidget();
        if (!shown) return;
        seen = true;
        // The transient parent is the window the platform keeps the dialog above. It belongs to
        // the native window, which is why windowHandle() is checked first.
        owner = shown->windowHandle() ? shown->windowHandle()->transientParent() : nullptr;
        on_top = shown->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        shown->close();
      });
      ask();
      EXPECT_TRUE(seen) << what;
      EXPECT_EQ(owner, asking.windowHandle()) << what;
      // The address dialog sets the flag itself, so it is expected on top even in the case where
      // neither window is.
      EXPECT_EQ(on_top, c.dialog_on_top || std::string(what) == "address")
          << what << " asking " << c.asking_on_top << " another " << c.another_on_top;
    }
  }
  set_dialog_backend(&dialogs_);
}

TEST_F(DialogTest, ThePrintDialogOffersAPdfFileAmongThePrinters) {
  // Without it a machine with no printer set up had a dialog whose Print did nothing.
  QtDialogs qt;
  set_dialog_backend(&qt);
  QPrinter printer;
  DialogBackend::PrintSetup setup;
  setup.printer = &printer;
  std::vector<std::pair<QAbstractPrintDialog::PrintDialogOption, bool>> options;
  // The options can only be read while the dialog is open, so the timer collects them from inside
  // its event loop. The reject() then ends the loop and makes print_dialog return 0.
  QTimer::singleShot(0, [&] {
    auto* shown = qobject_cast<QPrintDialog*>(QApplication::activeModalWidget());
    if (!shown) return;
    for (auto option : {QAbstractPrintDialog::PrintToFile, QAbstractPrintDialog::PrintPageRange,
                        QAbstractPrintDialog::PrintSelection, QAbstractPrintDialog::PrintCurrentPage})
      options.emplace_back(option, shown->testOption(option));
    shown->reject();
  });
  EXPECT_EQ(qt.print_dialog(setup), 0);  // cancelled
  // The pairs are compared in order, so this list must follow the order of the loop above.
  decltype(options) expected = {{QAbstractPrintDialog::PrintToFile, true},
                                {QAbstractPrintDialog::PrintPageRange, false},
                                {QAbstractPrintDialog::PrintSelection, false},
                                {QAbstractPrintDialog::PrintCurrentPage, false}};
  EXPECT_EQ(options, expected);
  set_dialog_backend(&dialogs_);
}

TEST_F(DialogTest, OffscreenTheProgramKeepsTheUnattendedAnswers) {
  // Without the scripted backend, the front end on the offscreen platform leaves the default.
  set_dialog_backend(nullptr);
  // The backend was cleared first, so whatever is set after this call was chosen by the front end
  // and not left over from the fixture.
  install_qt_frontend();
  EXPECT_TRUE(headless());
  EXPECT_EQ(dynamic_cast<QtDialogs*>(&dialog_backend()), nullptr);
  ::testing::internal::CaptureStderr();
  // Nobody is there to answer, so the default button is taken, which for Yes, No, Cancel without a
  // default flag is Yes. The question still goes to stderr as caption, colon and text.
  int answer = message_box("Found port 81 free. Do you want to use it?", "Information",
                           MB_YESNOCANCEL | MB_ICONQUESTION);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, IDYES);
  EXPECT_NE(err.find("Information: Found port 81 free. Do you want to use it?"), std::string::npos) << err;
  // The fixture's scripted backend goes back in place once the default has been checked.
  set_dialog_backend(&dialogs_);
}

}  // namespace
