/*
 * Lets the user edit a list of services, each pairing a local port with a host and remote port,
 * and keeps that list in the settings. Loading fills an in-memory list, and the editing helper
 * calls back into the page to show, save or remove one entry of it. Saving an entry changes only
 * this list and raises a changed flag. Applying writes the list out when the flag is up, with the
 * services halted around the write.
 */
#include "services/user_services_page.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <cstdio>
#include <utility>

#include "core/settings.h"
#include "services/service_config.h"
#include "services/service_table.h"
#include "ui/entry_list.h"
#include "ui/page_controls.h"

namespace qp::ui {
namespace {

constexpr const char* SECTION = "services";
constexpr int HOST_BUFFER = 1024;  // the host is read into 1,024 characters
// These bounds go to the arrows beside both port fields. Saving does not test against them: it
// takes what port_number returns and refuses 0.
constexpr int ARROWS_LOWEST = 0, ARROWS_HIGHEST = 32767;
// Slots left beside SMTP, POP3, NNTP and the four services placed after the list.
constexpr int USER_SERVICES_MAX = SERVICE_SLOTS - 3 - 4;
// Shown for a zero port and also when another active service already has the same local port.
constexpr const char* BAD_PORT = "Please enter a valid port number";

// The column order must match the headings given to list_view in the constructor.
void show_service_row(const UserService& s, QTreeWidgetItem* row) {
  row->setText(0, QString::fromStdString(s.host));
  row->setText(1, QString::number(s.local_port));
  row->setText(2, QString::number(s.remote_port));
  row->setText(3, QString::number(s.active));
  row->setText(4, QString::number(s.ftp));
}

// Entries are numbered from 0 and the first empty host ends the list. With gateway0 and gateway2
// stored but no gateway1, only one entry is read.
std::vector<UserService> read_services() {
  std::vector<UserService> list;
  char key[32];
  for (int n = 0; n < LIST_ENTRIES_MAX; ++n) {
    UserService s;
    std::snprintf(key, sizeof key, "gateway%d", n);
    s.host = read_text(SECTION, key, "", HOST_BUFFER);
    if (s.host.empty()) break;
    std::snprintf(key, sizeof key, "locport%d", n);
    s.local_port = read_int(SECTION, key, 0);
    std::snprintf(key, sizeof key, "gwport%d", n);
    s.remote_port = read_int(SECTION, key, 0);
    std::snprintf(key, sizeof key, "use%d", n);
    s.active = read_int(SECTION, key, 0);
    std::snprintf(key, sizeof key, "ftp%d", n);
    s.ftp = read_int(SECTION, key, 0);
    list.push_back(std::move(s));
  }
  return list;
}

}  // namespace

SettingsPage* make_user_services_page() { return new UserServicesPage; }

UserServicesPage::UserServicesPage() {
  auto* layout = new QVBoxLayout(this);
  QTreeWidget* view = list_view(1000, {"Host", "In", "Out", "Active", "FTP"}, this);
  view->setToolTip("List of user defined services");
  list_ = std::make_unique<EntryList<UserService>>(view, show_service_row);
  QPushButton* add = push_button(1033, "Add", "Add a new user defined service", this);
  QPushButton* edit = push_button(1034, "Edit", "Change a user defined service", this);
  QPushButton* remove = push_button(1035, "Delete", "Remove a user defined service", this);
  layout->addLayout(list_with_buttons(view, {add, edit, remove}), 1);

  // One parent widget for all the fields lets the editing callback switch them on or off in a
  // single call.
  fields_ = new QWidget(this);
  auto* grid = new QGridLayout(fields_);
  grid->setContentsMargins(0, 0, 0, 0);
  local_ = port_field(1007, fields_);
  local_->setToolTip("Enter the port to listen for requests on");
  host_ = plain_text_field(1005, HOST_BUFFER, fields_);
  host_->setToolTip("Enter the machine to connect to");
  remote_ = port_field(1006, fields_);
  remote_->setToolTip("Enter the remote port number");
  ftp_ = check_box(1093, "Ftp service", "Specify an FTP connection", fields_);
  active_ = check_box(1011, "Service active", "Activate or suspend service", fields_);
  grid->addWidget(label("Local port", fields_), 0, 0);
  grid->addLayout(port_row(local_, new UpDown(1061, local_, ARROWS_LOWEST, ARROWS_HIGHEST, fields_)), 0, 1);
  grid->addWidget(label("Connect to ", fields_), 1, 0);
  grid->addWidget(host_, 1, 1);
  grid->addWidget(label("Remote port", fields_), 2, 0);
  grid->addLayout(port_row(remote_, new UpDown(1060, remote_, ARROWS_LOWEST, ARROWS_HIGHEST, fields_)), 2, 1);
  grid->addWidget(ftp_, 3, 1);
  grid->addWidget(active_, 4, 1);
  layout->addWidget(fields_);

  QPushButton* save = push_button(1044, "Save", "Save settings", this);
  QPushButton* cancel = push_button(1045, "Cancel", "Cancel operation", this);
  layout->addLayout(buttons_at_right({save, cancel}));

  // Qt emits clicked for a user's click but not for setChecked, so show_service has to call
  // ftp_clicked itself.
  connect(ftp_, &QCheckBox::clicked, this, [this] { ftp_clicked(); });
  editing_ = new EntryEditing(*list_,
                              {[this](int row) { show_service(row); }, [this](int row) { return save_service(row); },
                               [this](int row) {
                                 list_->remove(row, AfterDelete::next);
                                 // Without the flag, apply would return early and the removed
                                 // entry would come back at the next load.
                                 list_changed_ = true;
                               },
                               [this](bool on) { fields_->setEnabled(on); }},
                              add, edit, remove, save, cancel);
  // After the editing has enabled the fields.
  connect(add, &QPushButton::clicked, this, [this] { local_->setFocus(Qt::OtherFocusReason); });
}

UserServicesPage::~UserServicesPage() = default;

const std::vector<UserService>& UserServicesPage::services() const { return list_->entries(); }

// Drops edits that were not applied and takes the stored entries again. With the flag cleared,
// apply does nothing until an entry is saved or removed.
void UserServicesPage::load() {
  list_->assign(read_services());
  list_->select(0);
  editing_->end();
  list_changed_ = false;
}

// Qt keeps a child that was disabled explicitly disabled when its parent is enabled, so the host
// stays locked for an FTP entry even after fields_ is switched on.
void UserServicesPage::ftp_clicked() { host_->setEnabled(!ftp_->isChecked()); }

// Showing an entry is not changing one: the fields' signals are held meanwhile.
void UserServicesPage::show_service(int row) {
  QSignalBlocker a(local_), b(host_), c(remote_);
  UserService s;
  s.active = 1;  // a new service starts active
  if (row >= 0) s = list_->at(row);
  // A new entry, marked by a negative row, gets blank port fields instead of a number.
  local_->setText(row >= 0 ? QString::number(s.local_port) : QString());
  host_->setText(QString::fromStdString(s.host));
  remote_->setText(row >= 0 ? QString::number(s.remote_port) : QString());
  // Only 1 counts as set. A stored 2 shows as unchecked, and saving that entry turns it into 0.
  ftp_->setChecked(s.ftp == 1);
  active_->setChecked(s.active == 1);
  ftp_clicked();
}

// Each refusal returns before the list is touched. The size limit applies only to new entries, so
// a full list can still be edited. In the port comparison an edited row skips itself, while a new
// one, with its negative row, is compared with every entry; inactive services may share a port.
bool UserServicesPage::save_service(int row) {
  if (row < 0 && list_->size() >= USER_SERVICES_MAX) {
    char text[96];
    std::snprintf(text, sizeof text, "No more than %d user defined services can be set up", USER_SERVICES_MAX);
    return refuse(text, local_);
  }
  UserService s;
  s.ftp = ftp_->isChecked() ? 1 : 0;
  s.active = active_->isChecked() ? 1 : 0;
  if (s.ftp) {
    // The fixed text also keeps the host from being empty, which read_services would take as the
    // end of the list.
    s.host = "Ftp";  // its clients name the server at login
  } else {
    s.host = field_text(host_);
    if (s.host.empty()) return refuse("Please enter a host name", host_);
    if (s.host.find(' ') != std::string::npos || !is_plain_text(s.host))
      return refuse("Please enter a valid host name", host_);
  }
  s.local_port = port_number(local_);
  if (s.local_port == 0) return refuse(BAD_PORT, local_);
  s.remote_port = port_number(remote_);
  if (s.remote_port == 0) return refuse(BAD_PORT, remote_);
  // Two active services cannot both listen on one port: the second would never open.
  for (int n = 0; n < list_->size() && s.active == 1; ++n)
    if (n != row && list_->at(n).active == 1 && list_->at(n).local_port == s.local_port)
      return refuse(BAD_PORT, local_);
  if (row < 0) {
    list_->append(std::move(s));
  } else {
    list_->replace(row, std::move(s));
    list_->select(row);
  }
  list_changed_ = true;
  return true;
}

// Stores entries already saved into the list; text still being typed in the fields is not
// included.
bool UserServicesPage::apply() {
  if (!list_changed_) return true;
  halt_user_defined_services();
  SectionKeys keys;
  // Numbers come from the current positions, so removing the second of three entries stores the
  // third as gateway1 and leaves no gap to stop read_services.
  for (std::size_t n = 0; n < list_->entries().size(); ++n) {
    const UserService& s = list_->entries()[n];
    add_numbered_key(keys, "gateway%d", n, s.host);
    add_numbered_key(keys, "gwport%d", n, std::to_string(s.remote_port));
    add_numbered_key(keys, "locport%d", n, std::to_string(s.local_port));
    add_numbered_key(keys, "use%d", n, std::to_string(s.active));
    add_numbered_key(keys, "ftp%d", n, std::to_string(s.ftp));
  }
  // The keys go in as one complete set: a gateway2 left over from a longer list would be read back
  // as an entry.
  replace_section(SECTION, keys);
  restart_user_defined_services();
  list_changed_ = false;
  return true;
}

}  // namespace qp::ui
