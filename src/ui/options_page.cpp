/*
 * Shows one settings page with groups for the password, the event log, the web server and the
 * service, and moves their values between the controls and the settings store. load() reads the
 * stored values into the controls. The buttons then change only the page or act at once, and
 * apply() writes the values back. The password runs through held_, stored_ and typed_, which
 * together say whether there is one, whether its clear text is at hand and whether it already has
 * a stored form. load() has to run before apply(), since an untouched password is written back
 * from stored_.
 */
#include "ui/options_page.h"

#include <sodium.h>

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/dialogs.h"
#include "core/settings.h"
#include "platform/files.h"
#include "ui/documents.h"
#include "ui/page_controls.h"
#include "ui/password.h"
#include "ui/service_registration.h"

namespace qp::ui {
namespace {

constexpr int FOLDER_TEXT = 260;  // the folder edit holds up to 259 characters
constexpr int DEFAULT_PAGE_TEXT = 260;
// A stored password is never known in clear: it shows as this, shown or not.
constexpr const char* STORED_MASK = "********";

// The text-entry dialog of the password buttons: "" when it did not end with OK on a text.
std::string ask(const char* caption, const char* prompt) {
  TextEntryRecord record;
  set_entry_text(record.caption, caption);
  set_entry_text(record.prompt, prompt);
  record.password = true;
  if (text_entry_dialog(record) != 1) return "";
  // strnlen stops at the end of the array, so a result that fills it without a terminator is not
  // read past.
  std::string text(record.result.data(), strnlen(record.result.data(), record.result.size()));
  // The record is a second copy of the password, so it is wiped before the function returns.
  // sodium_memzero is used because a plain memset on a dying object may be optimised away.
  sodium_memzero(record.result.data(), record.result.size());
  return text;
}

// Wipes before clearing: clear() only sets the length to 0 and leaves the characters in the
// buffer, and after it size() would give nothing to wipe.
void forget(std::string& secret) {
  sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

SettingsPage* make_options_page() { return new OptionsPage; }

OptionsPage::OptionsPage() {
  auto* layout = new QVBoxLayout(this);

  auto* protection = new QGroupBox("Password Protection", this);
  auto* p = new QGridLayout(protection);
  password_ = new QLineEdit(protection);
  password_->setObjectName("1002");
  password_->setToolTip("Current password");
  // The edit only displays. A password is entered through the dialogs of set_password(), so
  // nothing has to be read back from here.
  password_->setEnabled(false);
  password_->setEchoMode(QLineEdit::Password);
  password_->setStyleSheet("lineedit-password-character: 42");  // "*"
  show_ = check_box(1036, "Show password", "Reveal password", protection);
  set_ = push_button(1033, "Set Password", "Set a new password", protection);
  QPushButton* clear = push_button(1034, "Clear Password", "Remove password", protection);
  p->addWidget(password_, 0, 0);
  p->addWidget(show_, 0, 1);
  p->addWidget(set_, 1, 0);
  p->addWidget(clear, 1, 1);
  connect(set_, &QPushButton::clicked, this, [this] { set_password(); });
  connect(clear, &QPushButton::clicked, this, [this] { clear_password(); });
  // toggled also fires when code changes the box, so the setChecked(false) in load() hides a
  // revealed password through this same path.
  connect(show_, &QCheckBox::toggled, this, [this](bool on) { show_password(on); });
  layout->addWidget(protection);

  auto* logging = new QGroupBox("Event Logging", this);
  auto* l = new QHBoxLayout(logging);
  log_ = check_box(1011, "Log events to file", "Save event data to file", logging);
  QPushButton* view = push_button(1035, "View Log", "View event data", logging);
  l->addWidget(log_);
  l->addWidget(view);
  connect(view, &QPushButton::clicked, this, [this] { view_log(); });
  layout->addWidget(logging);

  auto* web = new QGroupBox("Run a Web Server", this);
  auto* w = new QGridLayout(web);
  web_server_ = check_box(1037, "Run a web server on this machine", "Enable a local web server", web);
  folder_label_ = label("Select the root folder", web, 1015);
  folder_ = text_field(1003, FOLDER_TEXT, web);
  folder_->setToolTip("Location of web pages");
  default_label_ = label("Default page", web, 1024);
  default_page_ = text_field(1004, DEFAULT_PAGE_TEXT, web);
  default_page_->setToolTip("Default page to view");
  browse_ = push_button(1133, "&Browse", "Change location of web pages", web);
  w->addWidget(web_server_, 0, 0, 1, 3);
  w->addWidget(folder_label_, 1, 0);
  w->addWidget(folder_, 1, 1);
  w->addWidget(browse_, 1, 2);
  w->addWidget(default_label_, 2, 0);
  w->addWidget(default_page_, 2, 1);
  // clicked fires for the user's presses only, not for setChecked(), which is why load() calls
  // enable_web_server() itself.
  connect(web_server_, &QCheckBox::clicked, this, [this] { enable_web_server(); });
  connect(browse_, &QPushButton::clicked, this, [this] { browse(); });
  layout->addWidget(web);

  auto* service = new QGroupBox("Run as a systemd service", this);
  auto* s = new QHBoxLayout(service);
  QPushButton* install = push_button(1183, "Install as Service", "Install as a systemd service", service);
  QPushButton* uninstall = push_button(1184, "Uninstall as Service", "Uninstall as a systemd service", service);
  interact_ = check_box(1185, "Interact with desktop", "Allow user interaction", service);
  // Hidden, but its state still counts: load() fills it from "gui", the uninstall button passes it
  // on and apply() writes it back.
  interact_->setVisible(false);
  s->addWidget(install);
  s->addWidget(uninstall);
  s->addStretch(1);
  connect(install, &QPushButton::clicked, this, [] { install_as_service(); });
  connect(uninstall, &QPushButton::clicked, this, [this] { uninstall_as_service(interact_->isChecked()); });
  layout->addWidget(service);
  layout->addStretch(1);

  // Not changes: revealing, asking (Set Password marks the page itself when a password is
  // held), and the buttons that act outside ps.ini. Browse changes the folder edit, which counts.
  for (QWidget* c : std::initializer_list<QWidget*>{show_, set_, view, browse_, install, uninstall})
    ignore_changes(c);
}

// A typed password must not stay in freed memory once the page is gone.
OptionsPage::~OptionsPage() { forget(typed_); }

void OptionsPage::load() {
  log_->setChecked(read_int("options", "log", 0) != 0);
  interact_->setChecked(read_int("options", "gui", 1) != 0);
  show_->setChecked(false);
  stored_ = read_text("esmtp", "ver", "", 1024);
  held_ = stored_.empty() ? Held::none : Held::stored;
  // Needed even after the line that unchecks the box: toggled does not fire when the box was
  // already off, and if it did fire, it drew the edit from the earlier held_.
  show_password(false);
  // Only 1 counts as on here, while "log" and "gui" take any nonzero number. A "use" of 2 shows
  // unchecked, and the next apply() writes it as 0.
  web_server_->setChecked(read_int("webserver", "use", 0) == 1);
  set_field_text(folder_, read_text("webserver", "folder", program_path("web root").c_str(), 1024));
  set_field_text(default_page_, read_text("webserver", "default", "index.htm", 1024));
  enable_web_server();
  set_->setFocus(Qt::OtherFocusReason);
}

// Redraws the edit from held_ and has to be called after each change of it. The mask for a stored
// password has eight characters whatever the real length, so it tells nothing about the password.
void OptionsPage::show_password(bool shown) {
  switch (held_) {
    case Held::none: password_->clear(); break;
    case Held::stored: password_->setText(STORED_MASK); break;
    case Held::typed: password_->setText(QString::fromStdString(typed_)); break;
  }
  // Only a password typed here since the page opened can be revealed.
  password_->setEchoMode(shown && held_ == Held::typed ? QLineEdit::Normal : QLineEdit::Password);
}

// Asks twice and changes the page only when both answers agree. A cancelled or empty answer ends
// it silently with the earlier password still held, and each early return first wipes what was
// already entered.
void OptionsPage::set_password() {
  std::string first = ask("Enter New Password", "Please enter new password");
  if (first.empty()) return;
  std::string second = ask("Confirm Password", "Please confirm new password");
  if (second.empty()) {
    forget(first);
    return;
  }
  // The result is taken before the second copy is wiped, because forget() empties the string.
  bool same = first == second;
  forget(second);
  if (!same) {
    forget(first);
    message_box("Passwords do not match...", "Error", MB_OK | MB_ICONERROR);
    return;
  }
  // The earlier password is wiped explicitly, since a move assignment may release its buffer with
  // the characters still in it.
  forget(typed_);
  typed_ = std::move(first);
  // stored_ does not belong to this new password yet, so the next apply() has to hash it.
  typed_applied_ = false;
  held_ = Held::typed;
  show_password(show_->isChecked());
  mark_changed();
}

// Drops the password on the page only: "ver" stays as it is in the settings until apply() writes
// it empty. There is no mark_changed() here, as this button is not among those the constructor
// gives to ignore_changes().
void OptionsPage::clear_password() {
  forget(typed_);
  held_ = Held::none;
  show_password(show_->isChecked());
}

void OptionsPage::enable_web_server() {
  bool on = web_server_->isChecked();
  for (QWidget* c : std::initializer_list<QWidget*>{folder_label_, folder_, default_label_, default_page_, browse_})
    c->setEnabled(on);
}

void OptionsPage::browse() {
  char chosen[FOLDER_TEXT] = {};
  // The edit limits characters, but field_text() returns UTF-8 bytes: 200 two-byte letters make
  // 400 bytes, cut here to 259.
  std::string start = field_text(folder_).substr(0, FOLDER_TEXT - 1);
  // When no folder is picked, the edit keeps its text.
  if (!pick_folder(start.c_str(), chosen, sizeof chosen)) return;
  folder_->setText(QString::fromUtf8(chosen));
  focus_field(folder_, true);
}

void OptionsPage::view_log() {
  std::string log = program_path("event log/events.txt");
  if (!file_exists(log.c_str())) {
    message_box("You do not have an event log", "Warning", MB_OK | MB_ICONWARNING);
    return;
  }
  open_file(log);
}

bool OptionsPage::apply() {
  // The new stored form first: if it cannot be made, nothing is written and the old
  // protection stays as it was.
  std::string ver;
  if (held_ == Held::typed) {
    // With Held::none neither branch runs and ver stays empty, which is how a cleared password
    // reaches the settings.
    ver = typed_applied_ ? stored_ : password_stored_form(typed_);
  } else if (held_ == Held::stored) {
    ver = stored_;
    // Gives "" for a hash and for a form that does not read back. In both cases ver stays stored_
    // and is written back unchanged.
    std::string old = password_of_old_form(stored_);
    if (!old.empty()) ver = password_stored_form(old);  // the old form is replaced by the hash
    forget(old);
  }
  // An empty ver with a password held means the hashing failed. Writing it would switch the
  // protection off, as check_the_password() lets everyone through when "ver" is empty.
  if (held_ != Held::none && ver.empty()) {
    message_box("The password could not be stored", "Error", MB_OK | MB_ICONERROR);
    focus_field(set_, false);
    return false;
  }
  write_text("options", "log", log_->isChecked() ? "1" : "0");
  write_text("options", "gui", interact_->isChecked() ? "1" : "0");
  write_text("esmtp", "ver", ver.c_str());
  write_text("webserver", "use", web_server_->isChecked() ? "1" : "0");
  write_text("webserver", "folder", field_text(folder_).c_str());
  write_text("webserver", "default", field_text(default_page_).c_str());
  // A second Apply writes the same form again rather than a new salt.
  stored_ = ver;
  // held_ stays typed after a successful apply, so the password can still be revealed until the
  // page is loaded again or goes away.
  typed_applied_ = held_ == Held::typed;
  return true;
}

}  // namespace qp::ui
