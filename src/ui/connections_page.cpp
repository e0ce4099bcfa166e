/*
 * Shows the dial-up and access-time settings and writes them back when the sheet is applied. The
 * constructor builds the controls, load() fills them, and apply() checks and stores them. The
 * access times go through block_: rows_to_block() copies the widgets into it, the shared
 * access-time functions check or change it, and block_to_rows() shows the result. Controls carry
 * their number as object name, and that number links a click, a hint or a failed check to its
 * widget.
 */
#include "ui/connections_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "core/dialogs.h"
#include "core/settings.h"
#include "ui/page_controls.h"

namespace qp::ui {
namespace {

constexpr const char* SECTION = "dialup";
constexpr int COUNT_DIGITS = 5;
constexpr int TIME_FIELD = 511;  // the access times read up to 510 characters
// The arrows get these bounds when they are built and again on each load.
constexpr int DELAY_LOWEST = 5;
constexpr int DELAY_HIGHEST = 90;
constexpr const char* DAY_LABELS[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Maps a grid row to a weekday number: row 0 shows day 1 (Mon), row 6 shows day 0 (Sun).
constexpr int ROW_ORDER[7] = {1, 2, 3, 4, 5, 6, 0};  // Monday first, Sunday last

}  // namespace

SettingsPage* make_connections_page() { return new ConnectionsPage; }

ConnectionsPage::ConnectionsPage() {
  auto* layout = new QVBoxLayout(this);
  modem_ = new QRadioButton("Connect to net using modem", this);
  modem_->setObjectName("1013");
  modem_->setToolTip("Use dialup networking to connect");
  lan_ = new QRadioButton("Connect to net over LAN (ADSL)", this);
  lan_->setObjectName("1014");
  lan_->setToolTip("Connect via router or permanent connection");
  // clicked comes only from the user; setChecked() does not send it, so load() calls the same
  // handlers itself.
  connect(modem_, &QRadioButton::clicked, this, [this] { modem_chosen(); });
  connect(lan_, &QRadioButton::clicked, this, [this] { lan_chosen(); });
  layout->addWidget(modem_);
  layout->addWidget(lan_);

  // The dial-up fields and their labels are children of this group, so enabling or disabling it
  // switches them together.
  dial_up_ = new QGroupBox("Dial Up Details", this);
  dial_up_->setObjectName("1015");
  auto* grid = new QGridLayout(dial_up_);
  profiles_ = new QComboBox(dial_up_);
  profiles_->setObjectName("1127");
  profiles_->setToolTip("The dialup connection to use");
  grid->addWidget(label("Connection ", dial_up_), 0, 0);
  grid->addWidget(profiles_, 0, 1, 1, 4);

  hang_up_ = number_field(1002, COUNT_DIGITS, dial_up_);
  hang_up_->setToolTip("Hangup after X minutes inactivity");
  grid->addWidget(label("Hang up after", dial_up_), 1, 0);
  grid->addWidget(hang_up_, 1, 1);
  grid->addWidget(label("minutes inactivity", dial_up_), 1, 2, 1, 3);

  retries_ = number_field(1009, COUNT_DIGITS, dial_up_);
  retries_->setToolTip("Retry count");
  delay_ = number_field(1010, 2, dial_up_);
  delay_->setReadOnly(true);  // set with its arrows only
  delay_->setToolTip("Delay between dial attempts");
  delay_arrows_ = new UpDown(1046, delay_, DELAY_LOWEST, DELAY_HIGHEST, dial_up_);
  grid->addWidget(label("If busy redial", dial_up_), 2, 0);
  grid->addWidget(retries_, 2, 1);
  auto* delay_row = new QHBoxLayout;
  delay_row->addWidget(label("times after", dial_up_));
  delay_row->addWidget(delay_);
  delay_row->addWidget(delay_arrows_);
  delay_row->addWidget(label("seconds", dial_up_));
  delay_row->addStretch(1);
  grid->addLayout(delay_row, 2, 2, 1, 3);

  wait_ = number_field(1008, COUNT_DIGITS, dial_up_);
  wait_->setToolTip("Time to wait for connection to be made");
  grid->addWidget(label("Wait for", dial_up_), 3, 0);
  grid->addWidget(wait_, 3, 1);
  grid->addWidget(label("secs to establish connection", dial_up_), 3, 2, 1, 3);

  mail_ = check_box(1176, "Initiate mail server connection", "Force Quellmail to connect", dial_up_);
  grid->addWidget(mail_, 4, 0, 1, 5);
  layout->addWidget(dial_up_);

  auto* access = new QGroupBox("Allow Internet Access On", this);
  access->setObjectName("1124");
  auto* rows = new QGridLayout(access);
  // r places the widgets in the grid, while day indexes access_days and days_. Both arrays stay in
  // weekday order whatever order the rows are shown in.
  for (int r = 0; r < 7; ++r) {
    int day = ROW_ORDER[r];
    const AccessDay& d = access_days[static_cast<std::size_t>(day)];
    DayRow& row = days_[static_cast<std::size_t>(day)];
    row.on = new QCheckBox(DAY_LABELS[day], access);
    row.on->setObjectName(QString::number(d.check_box));
    row.start = text_field(d.start_field, TIME_FIELD, access);
    row.end = text_field(d.end_field, TIME_FIELD, access);
    // Limits the width on screen to three times that of "00:00" in the field's own font; the
    // length of the text is not affected.
    for (QLineEdit* f : {row.start, row.end}) f->setMaximumWidth(f->fontMetrics().horizontalAdvance("00:00") * 3);
    row.all_day = new QPushButton("24 Hour", access);
    row.all_day->setObjectName(QString::number(d.all_day_button));
    // The hint is looked up by the number in the object name, so the names must be set before this
    // loop.
    for (QWidget* w : std::initializer_list<QWidget*>{row.on, row.start, row.end, row.all_day})
      w->setToolTip(QString::fromStdString(access_time_hint(w->objectName().toInt())));
    rows->addWidget(row.on, r, 0);
    rows->addWidget(row.start, r, 1);
    rows->addWidget(row.end, r, 2);
    rows->addWidget(row.all_day, r, 3);
    for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{row.on, row.all_day}) {
      int id = b->objectName().toInt();
      // id is captured by value, so each check box and "24 Hour" button reports its own number to
      // the one handler.
      connect(b, &QAbstractButton::clicked, this, [this, id] { access_time_command(id); });
    }
  }
  rows->setColumnStretch(4, 1);
  layout->addWidget(access);
  layout->addStretch(1);
}

// Missing settings get the defaults given here; with no stored type the page shows the LAN choice.
// The access times are read into block_ first and shown from there.
void ConnectionsPage::load() {
  // The dialler takes any other value than 0 as a router; so does the page.
  if (read_int(SECTION, "type", 1) == 0) {
    modem_->setChecked(true);
    modem_chosen();
  } else {
    lan_->setChecked(true);
    lan_chosen();
  }
  set_field_text(retries_, read_text(SECTION, "retries", "3"));
  set_field_text(delay_, read_text(SECTION, "delay", "10"));
  set_field_text(wait_, read_text(SECTION, "timeout", "120"));
  set_field_text(hang_up_, read_text(SECTION, "connectto", "3"));
  delay_arrows_->set_range(DELAY_LOWEST, DELAY_HIGHEST);
  // Only a stored 1 ticks the box, which matches the "1" or "0" that apply() writes.
  mail_->setChecked(read_int(SECTION, "ms", 0) == 1);
  load_access_times(block_);
  block_to_rows();
}

// Runs on a click and from load(), so the profile list is filled only once the modem choice is
// shown.
void ConnectionsPage::modem_chosen() {
  dial_up_->setEnabled(true);
  fill_profile_list(profiles_);  // filled once
}

// The disabled fields keep their contents, so going back to the modem brings back what was typed.
void ConnectionsPage::lan_chosen() { dial_up_->setEnabled(false); }

// The rows are copied into block_ before the command runs, so times typed but not yet applied
// survive the redisplay. The widgets are rewritten only when the command returns true.
void ConnectionsPage::access_time_command(int id) {
  rows_to_block();
  if (access_time_control_command(block_, id)) block_to_rows();
}

// days_ and block_.rows share the weekday index. fields_enabled is not read back, because block_
// decides it and the widgets only follow.
void ConnectionsPage::rows_to_block() {
  for (std::size_t i = 0; i < days_.size(); ++i) {
    AccessTimeRow& row = block_.rows[i];
    row.on = days_[i].on->isChecked();
    row.start = field_text(days_[i].start);
    row.end = field_text(days_[i].end);
  }
}

void ConnectionsPage::block_to_rows() {
  for (std::size_t i = 0; i < days_.size(); ++i) {
    const AccessTimeRow& row = block_.rows[i];
    const DayRow& w = days_[i];
    w.on->setChecked(row.on);
    set_field_text(w.start, row.start);
    set_field_text(w.end, row.end);
    // The day's check box is left out, so it can still be clicked while its times and button are
    // disabled.
    for (QWidget* field : std::initializer_list<QWidget*>{w.start, w.end, w.all_day}) field->setEnabled(row.fields_enabled);
  }
}

// Returns false in every case, so that apply() can show the message, move the focus and refuse in
// one statement.
bool ConnectionsPage::warn(const char* text, QWidget* field) {
  message_box(text, "Warning", MB_OK | MB_ICONWARNING);
  focus_field(field, false);
  return false;
}

// Returns true when everything was stored, false after moving the focus to the field that needs
// attention. The access times are checked before anything is written, so a bad time leaves the
// settings as they were.
bool ConnectionsPage::apply() {
  rows_to_block();
  if (!validate_access_times(block_)) {
    // block_.focus holds a control number, which finds the widget through its object name.
    focus_field(findChild<QWidget*>(QString::number(block_.focus)), block_.select_text);
    return false;
  }
  // Each value is written as soon as it passes, so a later warning leaves the earlier ones stored.
  // With the retries field empty, the type and the profile are already written when the warning
  // appears.
  if (modem_->isChecked()) {
    write_text(SECTION, "ms", mail_->isChecked() ? "1" : "0");
    write_text(SECTION, "type", "0");
    std::string profile = profiles_->currentText().toStdString();
    if (profile.empty()) return warn("Please enter a dial up connection to use", profiles_);
    write_text(SECTION, "ras", profile.c_str());
    // A retry count of 0 is refused like an empty field; 1 is the lowest that passes.
    if (retries_->text().isEmpty() || field_number(retries_) <= 0)
      return warn("Please enter the number of dial attempts to be made", retries_);
    write_text(SECTION, "retries", field_text(retries_).c_str());
    if (wait_->text().isEmpty() || field_number(wait_) == 0)
      return warn("Please enter the number of seconds to wait for the \r\ndial-up connection to be made", wait_);
    write_text(SECTION, "timeout", field_text(wait_).c_str());
    // Emptiness is the only check here, since the field is read-only and its arrows keep to their
    // range.
    if (delay_->text().isEmpty()) return warn("Please enter the delay between retry attempts...", delay_);
    write_text(SECTION, "delay", field_text(delay_).c_str());
    if (hang_up_->text().isEmpty()) return warn("Please enter the inactivity time out", hang_up_);
    write_text(SECTION, "connectto", field_text(hang_up_).c_str());  // 0: no inactivity hang-up
    // Reached only when every dial-up field has passed, so a warning above leaves the stored
    // access times unchanged.
    save_access_times(block_);
  } else if (lan_->isChecked()) {
    // The dial-up values are not written on this branch, so the stored profile, retries and waits
    // remain for a later return to the modem.
    write_text(SECTION, "type", "1");
    save_access_times(block_);
  }
  return true;
}

}  // namespace qp::ui
