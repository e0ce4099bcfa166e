/*
 * Builds the settings page for the SMTP, NNTP and POP3 relays and carries its values between the
 * fields, the settings store and the running services. The constructor makes the controls, load()
 * fills them from the store, and apply() writes them back and starts, moves or halts the
 * listeners. Mailboxes are edited in an in-memory list through EntryEditing, and reach the store
 * when apply_pop3() writes that list. The three services share one hang-up choice, kept as "dis"
 * in the "smtp" section. Settings are written before a service is started, and the first service
 * that fails ends the apply.
 */
#include "services/email_news_page.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <cstdio>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "services/service_config.h"
#include "services/service_table.h"
#include "ui/entry_list.h"
#include "ui/page_controls.h"

namespace qp::ui {
namespace {

constexpr int GATEWAY_BUFFER = 128;   // the service table keeps 127 characters of a host
constexpr int MAILBOX_BUFFER = 1024;  // a mailbox's user and server, up to 1,023 each
// The range given to the arrows beside the port fields. The checks in the apply methods don't use
// it: they go by port_number() and refuse 0.
constexpr int ARROWS_LOWEST = 1, ARROWS_HIGHEST = 32767;
constexpr const char* DEFAULT_POP3_PORT = "110";
constexpr const char* PORT_RANGE = "Please enter a port number below 65535";

// What differs between the SMTP and NNTP groups.
struct RelayGroup {
  const char* title;
  // The int members are control ids, handed to the helpers that make the check box, fields, arrows
  // and button.
  int use;
  const char* use_text;
  const char* use_tip;
  int local, local_arrows;
  const char* local_tip;
  int gateway;
  const char* gateway_tip;
  int upstream, upstream_arrows;
  const char* upstream_tip;
  int restore;
  const char* restore_tip;
  // Serves the listening port and the provider's port alike: "Restore Default" puts it in both
  // fields, and load() falls back on it for a missing "locport" or "gwport".
  const char* default_port;
};

// The values are matched to the members by position, so a new member of RelayGroup needs its value
// at the same place in both groups; two ids swapped here would still compile.
constexpr RelayGroup SMTP_GROUP = {
    "SMTP", 1011, "Run SMTP service", "Send email through the proxy server", 1004, 1047,
    "Port number to listen for SMTP connections on (default 25)", 1002, "Name of your ISP's SMTP server", 1003, 1046,
    "Port number of your ISP's SMTP server (default 25)", 1038, "Sets the SMTP ports to their default of 25", "25"};
constexpr RelayGroup NNTP_GROUP = {
    "NNTP", 1012, "Run NNTP service", "Send news through the proxy server", 1013, 1051,
    "Port number to listen for NNTP connections on (default 119)", 1009, "Name of your ISP's NNTP server", 1010, 1050,
    "Port number of your ISP's NNTP server (default 119)", 1040, "Sets the NNTP ports to their default of 119",
    "119"};

// Gives back two things: the field as the result, and through `row` the layout that holds the
// field, its arrows and the optional button. The caller must still place that row in a layout of
// its own.
QLineEdit* port_with_arrows(int id, int arrows, const char* tip, QWidget* parent, QHBoxLayout*& row,
                            QPushButton* beside = nullptr) {
  QLineEdit* field = port_field(id, parent);
  field->setToolTip(tip);
  row = port_row(field, new UpDown(arrows, field, ARROWS_LOWEST, ARROWS_HIGHEST, parent), beside);
  return field;
}

// The column order must stay that of the headings given to list_view() in the constructor: user,
// server, port.
void show_mailbox_row(const Mailbox& m, QTreeWidgetItem* row) {
  row->setText(0, QString::fromStdString(m.user));
  row->setText(1, QString::fromStdString(m.server));
  row->setText(2, QString::number(m.port));
}

// Reads the numbered keys that apply_pop3() writes: gateway0, gwuser0, gwport0, then those ending
// in 1, and so on, up to LIST_ENTRIES_MAX mailboxes. A missing port becomes 110.
std::vector<Mailbox> read_mailboxes() {
  std::vector<Mailbox> boxes;
  char key[32];
  for (int n = 0; n < LIST_ENTRIES_MAX; ++n) {
    Mailbox m;
    std::snprintf(key, sizeof key, "gateway%d", n);
    m.server = read_text("pop3", key, "", MAILBOX_BUFFER);
    // An empty server ends the list, so the numbers must have no gap: with gateway0, gateway1 and
    // gateway3 stored, two mailboxes are read. apply_pop3() numbers without gaps and
    // save_mailbox() refuses an empty server.
    if (m.server.empty()) break;
    std::snprintf(key, sizeof key, "gwuser%d", n);
    m.user = read_text("pop3", key, "", MAILBOX_BUFFER);
    std::snprintf(key, sizeof key, "gwport%d", n);
    m.port = read_int("pop3", key, 110);
    boxes.push_back(std::move(m));
  }
  return boxes;
}

// The stored form of a check box; load() ticks a box for the value 1 and no other.
const char* one_or_zero(bool on) { return on ? "1" : "0"; }

}  // namespace

SettingsPage* make_email_news_page() { return new EmailNewsPage; }

EmailNewsPage::EmailNewsPage() {
  auto* columns = new QHBoxLayout;
  auto* left = new QVBoxLayout;
  auto* right = new QVBoxLayout;
  columns->addLayout(left);
  columns->addLayout(right, 1);

  // SMTP and NNTP: a local port, the provider's server and its port.
  auto relay = [this](Service& s, const RelayGroup& g) {
    auto* box = new QGroupBox(g.title, this);
    auto* outer = new QVBoxLayout(box);
    s.use = check_box(g.use, g.use_text, g.use_tip, box);
    outer->addWidget(s.use);
    // Everything but the check box sits in this one widget, so enable_groups() can grey the group
    // with a single call while the box that turns it on again stays usable.
    s.controls = new QWidget(box);
    auto* grid = new QGridLayout(s.controls);
    grid->setContentsMargins(0, 0, 0, 0);
    // Made ahead of the port field because port_with_arrows() puts it in the same row.
    QPushButton* restore = push_button(g.restore, "Restore Default", g.restore_tip, s.controls);
    QHBoxLayout* local_row = nullptr;
    QHBoxLayout* upstream_row = nullptr;
    s.local = port_with_arrows(g.local, g.local_arrows, g.local_tip, s.controls, local_row, restore);
    s.gateway = plain_text_field(g.gateway, GATEWAY_BUFFER, s.controls);
    s.gateway->setToolTip(g.gateway_tip);
    s.upstream = port_with_arrows(g.upstream, g.upstream_arrows, g.upstream_tip, s.controls, upstream_row);
    grid->addWidget(label("Listen on port", s.controls), 0, 0);
    grid->addLayout(local_row, 0, 1);
    grid->addWidget(label("Server", s.controls), 1, 0);
    grid->addWidget(s.gateway, 1, 1);
    grid->addWidget(label("Server port", s.controls), 2, 0);
    grid->addLayout(upstream_row, 2, 1);
    outer->addWidget(s.controls);
    const char* port = g.default_port;
    // `s` is held by reference beyond this call; that works because the callers pass the members
    // smtp_ and nntp_, which live as long as the page. The handler changes the fields alone, and
    // the store follows at apply().
    connect(restore, &QPushButton::clicked, this, [&s, port] {
      s.local->setText(port);
      s.upstream->setText(port);
    });
    return box;
  };
  left->addWidget(relay(smtp_, SMTP_GROUP));
  left->addWidget(relay(nntp_, NNTP_GROUP));
  left->addStretch(1);

  // POP3: a local port and the mailboxes the clients' logins are sent to.
  auto* pop3_box = new QGroupBox("POP3", this);
  auto* pop3 = new QVBoxLayout(pop3_box);
  pop3_.use = check_box(1176, "Run POP3 service", "Collect email through the proxy server", pop3_box);
  pop3->addWidget(pop3_.use);
  pop3_.controls = new QWidget(pop3_box);
  auto* controls = new QVBoxLayout(pop3_.controls);
  controls->setContentsMargins(0, 0, 0, 0);
  QPushButton* restore = push_button(1039, "Restore Default", "Sets the POP3 ports to their default of 110", pop3_.controls);
  QHBoxLayout* local_row = nullptr;
  pop3_.local = port_with_arrows(1008, 1049, "Port number to listen for POP3 connections on (default 110)",
                                 pop3_.controls, local_row, restore);
  // There is no grid in this group, so the label goes at the front of the port's own row.
  local_row->insertWidget(0, label("Listen on port", pop3_.controls));
  controls->addLayout(local_row);
  connect(restore, &QPushButton::clicked, this, [this] { pop3_.local->setText(DEFAULT_POP3_PORT); });

  QTreeWidget* view = list_view(1000, {"POP3 UserName", "POP3 Gateway", "Port"}, pop3_.controls);
  view->setToolTip("List of mailboxes to collect from");
  mailboxes_ = std::make_unique<EntryList<Mailbox>>(view, show_mailbox_row);
  QPushButton* add = push_button(1034, "Add", "Add a mailbox to collect from", pop3_.controls);
  QPushButton* edit = push_button(1035, "Edit", "Edit a mailbox to collect from", pop3_.controls);
  QPushButton* remove = push_button(1036, "Delete", "Remove a mailbox", pop3_.controls);
  controls->addLayout(list_with_buttons(view, {add, edit, remove}), 1);

  // A widget of their own lets EntryEditing switch the three mailbox fields together, through the
  // last callback below. Save and Cancel stay outside it.
  mailbox_fields_ = new QWidget(pop3_.controls);
  auto* fields = new QGridLayout(mailbox_fields_);
  fields->setContentsMargins(0, 0, 0, 0);
  user_ = plain_text_field(1005, MAILBOX_BUFFER, mailbox_fields_);
  user_->setToolTip("Enter POP3 user name for this mailbox");
  server_ = plain_text_field(1006, MAILBOX_BUFFER, mailbox_fields_);
  server_->setToolTip("Enter POP3 server name for this mailbox");
  QHBoxLayout* port_row_layout = nullptr;
  mailbox_port_ = port_with_arrows(1007, 1048, "Port number of your ISP's POP3 server (default 110)",
                                   mailbox_fields_, port_row_layout);
  fields->addWidget(label("Username", mailbox_fields_), 0, 0);
  fields->addWidget(user_, 0, 1);
  fields->addWidget(label("Server", mailbox_fields_), 1, 0);
  fields->addWidget(server_, 1, 1);
  fields->addWidget(label("Port", mailbox_fields_), 2, 0);
  fields->addLayout(port_row_layout, 2, 1);
  controls->addWidget(mailbox_fields_);
  QPushButton* save = push_button(1044, "Save", nullptr, pop3_.controls);
  QPushButton* cancel = push_button(1045, "Cancel", nullptr, pop3_.controls);
  controls->addLayout(buttons_at_right({save, cancel}));
  pop3->addWidget(pop3_.controls, 1);
  right->addWidget(pop3_box, 1);

  // A child of the page and not of a group, since the choice holds for the three services.
  hang_up_ = check_box(1037, "Drop connection after connecting to mail or news servers",
                       "Hangup when mail had been sent and received", this);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(columns, 1);
  layout->addWidget(hang_up_);

  // clicked() comes from the user and not from setChecked(), which is why load() calls
  // enable_groups() itself.
  for (QCheckBox* c : {smtp_.use, pop3_.use, nntp_.use}) connect(c, &QCheckBox::clicked, this, [this] { enable_groups(); });
  // Comes last because it takes the finished list and buttons, and its callbacks reach the mailbox
  // fields. The callbacks go by position: show, save, remove, enable.
  editing_ = new EntryEditing(
      *mailboxes_,
      {[this](int row) { show_mailbox(row); }, [this](int row) { return save_mailbox(row); },
       [this](int row) { mailboxes_->remove(row, AfterDelete::next); },
       [this](bool on) { mailbox_fields_->setEnabled(on); }},
      add, edit, remove, save, cancel);
}

// Destroying mailboxes_ needs the full EntryList type, which ui/entry_list.h brings in here.
EmailNewsPage::~EmailNewsPage() = default;

const std::vector<Mailbox>& EmailNewsPage::mailboxes() const { return mailboxes_->entries(); }

// Follows the check boxes as they stand, not the services that run. With NNTP alone ticked, the
// SMTP and POP3 controls are grey and the hang-up box is live, as one ticked service is enough for
// it.
void EmailNewsPage::enable_groups() {
  for (const Service* s : {&smtp_, &pop3_, &nntp_}) s->controls->setEnabled(s->use->isChecked());
  hang_up_->setEnabled(smtp_.use->isChecked() || pop3_.use->isChecked() || nntp_.use->isChecked());
}

// Replaces whatever the page shows with the stored settings, the mailbox list included. The groups
// are enabled after the boxes are set, since enable_groups() reads them, and any mailbox editing
// is ended last.
void EmailNewsPage::load() {
  const std::pair<Service*, const RelayGroup*> relays[2] = {{&smtp_, &SMTP_GROUP}, {&nntp_, &NNTP_GROUP}};
  for (auto [s, g] : relays) {
    s->use->setChecked(read_int(s->section, "use", 0) == 1);
    set_field_text(s->local, read_text(s->section, "locport", g->default_port));
    set_field_text(s->gateway, read_text(s->section, "gateway", "", GATEWAY_BUFFER));
    set_field_text(s->upstream, read_text(s->section, "gwport", g->default_port));
  }
  pop3_.use->setChecked(read_int("pop3", "use", 0) == 1);
  set_field_text(pop3_.local, read_text("pop3", "locport", DEFAULT_POP3_PORT));
  mailboxes_->assign(read_mailboxes());
  mailboxes_->select(0);
  // Read from "smtp" whichever services run, as the three apply methods write it there.
  hang_up_->setChecked(read_int("smtp", "dis", 0) == 1);
  enable_groups();
  editing_->end();
}

// Showing a mailbox is not changing one: the fields' signals are held meanwhile.
void EmailNewsPage::show_mailbox(int row) {
  QSignalBlocker a(user_), b(server_), c(mailbox_port_);
  // No row in the list: the fields become a blank mailbox on port 110, and save_mailbox() appends
  // when given such a row.
  if (row < 0) {
    user_->clear();
    server_->clear();
    mailbox_port_->setText(DEFAULT_POP3_PORT);
    return;
  }
  const Mailbox& m = mailboxes_->at(row);
  set_field_text(user_, m.user);
  set_field_text(server_, m.server);
  mailbox_port_->setText(QString::number(m.port));
}

// Checks user, server and port in that order and returns at the first one refused, before the list
// is touched. A good entry changes the list in memory; the "pop3" section changes at apply_pop3().
bool EmailNewsPage::save_mailbox(int row) {
  Mailbox m{field_text(user_), field_text(server_), port_number(mailbox_port_)};
  if (m.user.empty()) return refuse("Please enter your pop3 user name for this account", user_);
  if (m.server.empty()) return refuse("Please enter your pop3 server name", server_);
  // A port the relay cannot connect to is refused rather than stored.
  if (m.port == 0) return refuse("Please enter a valid port number", mailbox_port_);
  if (row < 0) {
    mailboxes_->append(std::move(m));
  } else {
    mailboxes_->replace(row, std::move(m));
    mailboxes_->select(row);
  }
  return true;
}

// Goes through SMTP, POP3 and NNTP and stops at the first failure, with nothing rolled back. If
// the POP3 port is refused, SMTP's changes are already stored and in effect, and NNTP's are not
// attempted.
bool EmailNewsPage::apply() {
  const char* hang_up = one_or_zero(hang_up_->isChecked());
  return apply_smtp(hang_up) && apply_pop3(hang_up) && apply_nntp(hang_up);
}

// Brings a service up on the port in its field: a listening one is moved from its present port, a
// stopped one is opened. The section must be written first, because the reopening call is given
// the slot and not the port. `failure` is a printf format with one %d for the port.
bool EmailNewsPage::run_on(const Service& s, const char* failure) {
  int port = port_number(s.local);
  ServiceSlot& slot = service_table[static_cast<std::size_t>(s.slot)];
  bool running;
  if (slot.listener != 0) {
    running = move_service(s.slot, slot.local_port, port) == 1;
  } else {
    reopen_mail_or_news_service(s.slot);
    // `slot` refers into the service table, so this reads the listener as the reopening left it.
    running = slot.listener != 0;
  }
  if (running) return true;
  char text[64];
  std::snprintf(text, sizeof text, failure, port);
  return refuse(text, s.local);
}

namespace {

// For an unticked service. Just "use" is changed, so the stored ports, server and mailboxes are
// there when it is ticked again. The result is true even if nothing was listening, which lets
// apply() go on to the next service.
bool halt(int slot, const char* section) {
  if (service_table[static_cast<std::size_t>(slot)].listener != 0) halt_service(slot);
  write_text(section, "use", "0");
  return true;
}

}  // namespace

bool EmailNewsPage::apply_smtp(const char* hang_up) {
  if (!smtp_.use->isChecked()) return halt(smtp_.slot, "smtp");
  write_text("smtp", "use", "1");
  write_text("smtp", "dis", hang_up);
  if (smtp_.gateway->text().isEmpty()) return refuse("Please enter the name of your SMTP gateway", smtp_.gateway);
  write_text("smtp", "gateway", field_text(smtp_.gateway).c_str());
  // Port 0 would have the system pick one; it is refused with the range.
  if (port_number(smtp_.local) == 0) return refuse(PORT_RANGE, smtp_.local);
  if (port_number(smtp_.upstream) == 0) return refuse(PORT_RANGE, smtp_.upstream);
  // Both ports have passed their checks before either is stored, so one bad port leaves the stored
  // pair as it was.
  write_text("smtp", "locport", field_text(smtp_.local).c_str());
  write_text("smtp", "gwport", field_text(smtp_.upstream).c_str());
  return run_on(smtp_, "Error: Port %d inuse");
}

// Nothing in the "pop3" section changes until the port has passed its check; then the whole
// section is built in memory and replaced, "use" included.
bool EmailNewsPage::apply_pop3(const char* hang_up) {
  if (!pop3_.use->isChecked()) return halt(pop3_.slot, "pop3");
  write_text("smtp", "dis", hang_up);
  if (port_number(pop3_.local) == 0) return refuse("Please enter a valid port number", pop3_.local);
  // The section afresh, in one write: the mailboxes numbered from 0 in the list's order.
  SectionKeys keys = {{"use", "1"}, {"locport", field_text(pop3_.local)}};
  // The key names must match those in read_mailboxes(). Two mailboxes give gateway0, gwuser0,
  // gwport0, gateway1, gwuser1 and gwport1.
  for (std::size_t n = 0; n < mailboxes_->entries().size(); ++n) {
    const Mailbox& m = mailboxes_->entries()[n];
    add_numbered_key(keys, "gateway%d", n, m.server);
    add_numbered_key(keys, "gwuser%d", n, m.user);
    add_numbered_key(keys, "gwport%d", n, std::to_string(m.port));
  }
  // Replacing the section also drops the keys of deleted mailboxes. Were the keys written singly,
  // a list cut from three to two would leave gateway2 behind, and the next load would bring that
  // mailbox back.
  replace_section("pop3", keys);
  return run_on(pop3_, "Error: Port %d inuse");
}

bool EmailNewsPage::apply_nntp(const char* hang_up) {
  if (!nntp_.use->isChecked()) return halt(nntp_.slot, "nntp");
  write_text("nntp", "use", "1");
  // Stored under "smtp" here too, where load() looks for it.
  write_text("smtp", "dis", hang_up);
  if (nntp_.gateway->text().isEmpty()) return refuse("Please enter the name of your ISP's news server", nntp_.gateway);
  // The ports are checked as SMTP's are: a port beyond 65535 would be opened as another one.
  if (port_number(nntp_.local) == 0) return refuse(PORT_RANGE, nntp_.local);
  if (port_number(nntp_.upstream) == 0) return refuse(PORT_RANGE, nntp_.upstream);
  // The server and both ports are stored together once the three checks have passed, and before
  // run_on() opens or moves the listener.
  write_text("nntp", "gateway", field_text(nntp_.gateway).c_str());
  write_text("nntp", "gwport", field_text(nntp_.upstream).c_str());
  write_text("nntp", "locport", field_text(nntp_.local).c_str());
  return run_on(nntp_, "Error: Port %d in use");
}

}  // namespace qp::ui
