/*
 * Gives the dialog facade its Qt form. For each question QtDialogs builds a dialog, passes it to
 * keep_above_asking_window, runs exec() inside a ModalScope and turns the outcome into a plain
 * value. Giving up comes back as -1 from the address list, as an empty path from the pickers and
 * as 0 from the text entry and the print dialog. Message boxes are translated twice, from
 * Windows-style flags to Qt buttons and from the button pressed to a Windows-style answer, so
 * build_message_box and message_box_answer must know the same buttons.
 */
#include "ui/shared_dialogs.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include "ui/art.h"
#include "ui/engine_loop.h"

namespace qp::ui {

// Uses the size the window has at the time of the call, so callers settle the size first. In an
// available area of 1920 by 1040 at 0,0, a window of 560 by 380 goes to 680,330. A window larger
// than the area hangs over on both sides, and without a screen nothing moves.
void centre_on_screen(QWidget* window) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect area = screen->availableGeometry();
  QSize size = window->size();
  window->move(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2);
}

void keep_above_asking_window(QWidget* dialog) {
  // Above the program's windows that stay on top too, which may lie over the one asking.
  for (const QWidget* w : QApplication::topLevelWidgets())
    if (w != dialog && w->isVisible() && w->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
      // Must come before the dialog is shown, because changing a flag hides a visible widget, and
      // before winId() below, because it can replace the native window and the owner set on it.
      // One such window is enough to decide.
      dialog->setWindowFlag(Qt::WindowStaysOnTopHint);
      break;
    }
  QWidget* asking = QApplication::activeModalWidget();
  if (!asking || asking == dialog) asking = QApplication::activeWindow();
  // Without another window that has a native handle there is no owner to set; the on-top flag set
  // above stays in effect.
  if (!asking || asking == dialog || !asking->windowHandle()) return;
  dialog->winId();  // its native window, to give an owner
  // Affects only how the windows relate on screen. The widget's parent is unchanged, so the caller
  // still has to destroy the dialog.
  if (QWindow* own = dialog->windowHandle()) own->setTransientParent(asking->windowHandle());
}

// ---- address dialog ----

AddressDialog::AddressDialog(const std::vector<std::string>& addresses, int preselected) {
  setObjectName("167");
  setWindowTitle("Select Address");
  setWindowIcon(program_icon());
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* group = new QGroupBox("Select address of this machine", this);
  auto* inner = new QVBoxLayout(group);
  list_ = new QListWidget(group);
  list_->setObjectName("1000");
  list_->setToolTip("Choose network address");
  for (const auto& a : addresses) list_->addItem(QString::fromStdString(a));
  // An index outside the list, -1 included, opens it with no row chosen, and OK then asks for one.
  if (preselected >= 0 && preselected < list_->count()) list_->setCurrentRow(preselected);
  else list_->setCurrentRow(-1);
  inner->addWidget(list_);
  layout->addWidget(group);
  auto* ok = new QPushButton("OK", this);
  ok->setObjectName("1");
  ok->setDefault(true);
  // accept is virtual, so OK and the double click below both reach the override with its check for
  // an empty selection.
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
  layout->addWidget(ok, 0, Qt::AlignHCenter);
  // The size has to be final before the window is centred.
  adjustSize();
  centre_on_screen(this);
}

void AddressDialog::accept() {
  QList<QListWidgetItem*> picked = list_->selectedItems();
  if (picked.isEmpty()) {
    qp::message_box("Please select an address...", "Information", MB_OK);
    return;  // stays open
  }
  // The list allows a single selection, so the first item is the only one. Items were added in the
  // order of the addresses, which makes the row the index the caller needs.
  chosen_ = list_->row(picked.front());
  QDialog::accept();
}

// ---- text-entry dialog ----

TextEntryDialog::TextEntryDialog(const std::string& caption, const std::string& prompt, const std::string& initial,
                                 bool password) {
  setObjectName("276");
  setWindowTitle(QString::fromStdString(caption));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(QString::fromStdString(prompt), this);
  label->setObjectName("1015");
  layout->addWidget(label);
  field_ = new QLineEdit(QString::fromStdString(initial), this);
  field_->setObjectName("1002");
  // This limit counts UTF-16 units and not bytes, which is why entered() checks the length again.
  // It also cuts a longer initial text, and cutting drops the selection, so selectAll() has to
  // follow.
  field_->setMaxLength(static_cast<int>(TEXT_ENTRY_SIZE) - 1);
  if (password) field_->setEchoMode(QLineEdit::Password);
  field_->selectAll();  // typing replaces the current text
  layout->addWidget(field_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setObjectName("1");
  buttons->button(QDialogButtonBox::Cancel)->setObjectName("2");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  resize(320, sizeHint().height());
  centre_on_screen(this);
}

// Measures the text in UTF-8 bytes, where it can be longer than in the field: with a
// TEXT_ENTRY_SIZE of 1,024, 600 two-byte characters fit the field but make 1,200 bytes, of which
// 1,023 are kept.
std::string TextEntryDialog::entered() const {
  QByteArray bytes = field_->text().toUtf8();
  if (bytes.size() > static_cast<qsizetype>(TEXT_ENTRY_SIZE) - 1) bytes.truncate(TEXT_ENTRY_SIZE - 1);
  return bytes.toStdString();
}

// ---- folder picker ----

FolderPicker::FolderPicker(const std::string& initial_folder) {
  setWindowTitle("Select Folder");
  setFileMode(QFileDialog::Directory);
  setOption(QFileDialog::ShowDirsOnly, true);
  setOption(QFileDialog::DontUseNativeDialog, true);  // the "&Select" label needs Qt's own dialog
  setNameFilter("*.*");
  setLabelText(QFileDialog::Accept, "&Select");
  // An empty name leaves the dialog in the folder Qt starts with.
  if (!initial_folder.empty()) setDirectory(QString::fromStdString(initial_folder));
  resize(560, 380);
  centre_on_screen(this);
}

// ---- open-file dialog ----

FilePicker::FilePicker(const std::string& title, const std::string& filter) {
  setWindowTitle(QString::fromStdString(title));
  setFileMode(QFileDialog::ExistingFile);
  // Handed to Qt unchanged, so the filter has to be in Qt's form, such as "Text files (*.txt)",
  // with two semicolons between several.
  setNameFilter(QString::fromStdString(filter));
  resize(560, 380);
  centre_on_screen(this);
}

// ---- message boxes ----

QMessageBox* build_message_box(const std::string& text, const std::string& caption, unsigned flags) {
  // Created without a parent: the caller owns the box and must delete it.
  auto* box = new QMessageBox;
  box->setWindowTitle(QString::fromStdString(caption));
  // The texts keep their Windows line ends; a label wants one.
  box->setText(QString::fromStdString(text).replace("\r\n", "\n"));
  // The flags pack several choices of four bits each: the buttons lowest, the icon above them,
  // then the number of the default button.
  switch (flags & 0xF0) {
    case MB_ICONERROR: box->setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box->setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box->setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box->setIcon(QMessageBox::Information); break;
    default: box->setIcon(QMessageBox::NoIcon); break;
  }
  std::vector<QMessageBox::StandardButton> buttons;
  // A code without a case of its own gets a lone OK.
  switch (flags & 0xF) {
    case MB_OKCANCEL: buttons = {QMessageBox::Ok, QMessageBox::Cancel}; break;
    case MB_YESNOCANCEL: buttons = {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel}; break;
    case MB_YESNO: buttons = {QMessageBox::Yes, QMessageBox::No}; break;
    default: buttons = {QMessageBox::Ok}; break;
  }
  for (auto b : buttons) box->addButton(b);
  // Counts from 0 in the order of the list above, not in the order Qt lays the buttons out. With
  // the Windows values, 0x124 is a question with Yes and No whose default is number 1, No. A
  // number past the list sets no default here.
  std::size_t which = (flags >> 8) & 0xF;
  if (which < buttons.size()) box->setDefaultButton(buttons[which]);
  // The close box and Esc answer Cancel where there is one, OK on a lone OK; a Yes/No box
  // has no way out but its buttons.
  if (flags & 0xF) {
    if ((flags & 0xF) != MB_YESNO) box->setEscapeButton(QMessageBox::Cancel);
  } else {
    box->setEscapeButton(QMessageBox::Ok);
  }
  if (flags & MB_TOPMOST) box->setWindowFlag(Qt::WindowStaysOnTopHint);
  return box;
}

int message_box_answer(QMessageBox* box, int clicked) {
  switch (clicked) {
    case QMessageBox::Ok: return IDOK;
    case QMessageBox::Cancel: return IDCANCEL;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    default: break;
  }
  // Closed some other way: what Esc would have answered.
  QAbstractButton* escape = box->escapeButton();
  if (escape == box->button(QMessageBox::Cancel)) return IDCANCEL;
  if (escape == box->button(QMessageBox::Ok)) return IDOK;
  return IDNO;
}

int QtDialogs::message_box(const std::string& text, const std::string& caption, unsigned flags) {
  QMessageBox* box = build_message_box(text, caption, flags);
  keep_above_asking_window(box);
  int clicked;
  {
    ModalScope scope;
    clicked = box->exec();
  }
  // Has to precede the delete, since the answer may depend on the box's escape button.
  int answer = message_box_answer(box, clicked);
  delete box;
  return answer;
}

int QtDialogs::select_address(const std::vector<std::string>& addresses, int preselected) {
  AddressDialog dialog(addresses, preselected);
  keep_above_asking_window(&dialog);
  // Declared after the dialog, so it ends before the dialog is destroyed on either return.
  ModalScope scope;
  if (dialog.exec() != QDialog::Accepted) return -1;
  return dialog.chosen();
}

int QtDialogs::text_entry(const std::string& caption, const std::string& prompt, const std::string& initial,
                          bool password, std::string& result) {
  TextEntryDialog dialog(caption, prompt, initial, password);
  keep_above_asking_window(&dialog);
  int ended;
  {
    ModalScope scope;
    ended = dialog.exec();
  }
  // Cancel leaves the caller's result untouched. OK on an empty field also answers 0, but has
  // emptied it.
  if (ended != QDialog::Accepted) return 0;
  result = dialog.entered();
  return result.empty() ? 0 : 1;
}

namespace {

// Runs a file dialog modally: the first path chosen, "" when cancelled.
std::string chosen_path(QFileDialog& dialog) {
  keep_above_asking_window(&dialog);
  int ended;
  {
    ModalScope scope;
    ended = dialog.exec();
  }
  if (ended != QDialog::Accepted) return "";
  QStringList chosen = dialog.selectedFiles();
  // An accepted dialog without a file counts as cancelled, which keeps front() off an empty list.
  if (chosen.isEmpty()) return "";
  return chosen.front().toStdString();
}

}  // namespace

std::string QtDialogs::pick_folder(const std::string& initial_folder) {
  FolderPicker picker(initial_folder);
  return chosen_path(picker);
}

std::string QtDialogs::pick_file(const std::string& title, const std::string& filter) {
  FilePicker picker(title, filter);
  return chosen_path(picker);
}

int QtDialogs::print_dialog(PrintSetup& setup) {
  // The cast checks nothing, so the caller must have stored a QPrinter here. Null answers 0 and
  // shows no dialog.
  auto* printer = static_cast<QPrinter*>(setup.printer);
  if (!printer) return 0;
  // Clears a count left from an earlier run, so the dialog starts at one copy.
  printer->setCopyCount(1);
  QPrintDialog dialog(printer);
  // With page range, selection and current page switched off, the dialog offers no choice of a
  // part to print.
  dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
  dialog.setOption(QAbstractPrintDialog::PrintSelection, false);
  // Here a PDF file is one of the printers, as a PDF printer is elsewhere; without it a machine
  // with no printer set up could print nothing at all.
  dialog.setOption(QAbstractPrintDialog::PrintToFile, true);
  dialog.setOption(QAbstractPrintDialog::PrintCurrentPage, false);
  keep_above_asking_window(&dialog);
  int ended;
  {
    ModalScope scope;
    ended = dialog.exec();
  }
  if (ended != QDialog::Accepted) return 0;
  // Written only after OK. The other choices stay in the caller's printer object, which the dialog
  // worked on directly.
  setup.copies = printer->copyCount();
  return 1;
}

void QtDialogs::wait_cursor(bool on) {
  // Qt stacks override cursors, so each call with true needs one with false: after two with true,
  // a single false still leaves the wait cursor.
  if (on) QApplication::setOverrideCursor(Qt::WaitCursor);
  else QApplication::restoreOverrideCursor();
}

}  // namespace qp::ui
