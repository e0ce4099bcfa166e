/*
 * Builds the Services page, fills it from the ini section and writes it back on Apply. load()
 * fills the fields, then copies what they show into state_, the page's picture of the running
 * services. apply() stores the web, proxy and FTP settings directly, then hands PNA, DNS and
 * SOCKS, in that order, to their own methods. Each of these compares the fields with state_,
 * stores what differs, asks switch_special_service() to make the change and updates state_ only if
 * that did not return 0. load() must therefore run before apply(), which the sheet ensures by
 * skipping pages that were never shown.
 */
#include "ui/services_page.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>

#include "content/ftp_settings.h"
#include "core/dialogs.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "platform/socket.h"
#include "services/service_config.h"
#include "services/service_table.h"
#include "ui/page_controls.h"

namespace qp::ui {
namespace {

constexpr const char* SECTION = "ProxyServices";
// One size for the text fields and for the reads in load(), so both sides work with the same
// limit.
constexpr int TEXT_BUFFER = 512;

QPushButton* restore_button(int id, const char* hint, QWidget* parent) { return push_button(id, "Restore", hint, parent); }

const char* one_or_zero(bool on) { return on ? "1" : "0"; }

// What the platform's dotted-address parser accepts, the all-ones address excepted.
bool dotted_ipv4(const std::string& text) { return parse_ipv4(text.c_str()) != INADDR_NONE_NET; }

// The port a service is to use: the field's, or the one it has when the field is empty or 0
// (so a service is never moved to a port the system picks).
int service_port(QLineEdit* field, int recorded) {
  // With 1090 recorded, an empty field gives 1090 and a field holding 1091 gives 1091. Callers
  // that also store the port test field_number() separately, so that the fallback is not written
  // as an empty text.
  int port = clamped_port(field);
  return port > 0 ? port : recorded;
}

}  // namespace

// The caller takes the bare pointer; the sheet adds the page to its tab widget, which then owns
// it.
SettingsPage* make_services_page() { return new ServicesPage; }

// Only lays out the controls and wires the buttons; no setting is read here, so the fields stay
// empty until load(). Widgets are created with their group box or the page as parent, and Qt
// deletes them with it, so the members are plain pointers.
ServicesPage::ServicesPage() {
  auto* columns = new QHBoxLayout(this);
  auto* left = new QVBoxLayout;
  auto* right = new QVBoxLayout;
  columns->addLayout(left);
  columns->addLayout(right);

  // Web port.
  auto* web_box = new QGroupBox(this);
  auto* web_layout = new QVBoxLayout(web_box);
  web_layout->addWidget(label("Listen for web requests on port", web_box));
  web_ = port_field(1003, web_box);
  web_->setToolTip("The port that your browser should connect to");
  auto* web_restore = restore_button(1034, "Resets the web port to 80", web_box);
  web_layout->addLayout(port_row(web_, new UpDown(1047, web_, 1, PORT_HIGHEST, web_box), web_restore));
  // Restore only fills the field. Nothing is stored until Apply, and the same holds for the other
  // Restore buttons.
  connect(web_restore, &QPushButton::clicked, this, [this] { web_->setText("80"); });
  left->addWidget(web_box);

  // The provider's proxy.
  auto* proxy_box = new QGroupBox(this);
  auto* proxy = new QGridLayout(proxy_box);
  use_proxy_ = check_box(1012, "Connect through ISP's proxy gateway", "Route requests via another proxy server",
                         proxy_box);
  // The proxy port has no arrows or Restore button, unlike the page's other ports.
  proxy_name_ = text_field(1004, TEXT_BUFFER, proxy_box);
  proxy_name_->setToolTip("Address of your ISP's proxy server");
  proxy_port_ = port_field(1005, proxy_box);
  proxy_port_->setToolTip("Port number of your ISP's proxy server");
  QLabel* address_label = label("Address", proxy_box, 1024);
  QLabel* port_label = label("Port", proxy_box, 1016);
  proxy->addWidget(use_proxy_, 0, 0, 1, 2);
  proxy->addWidget(address_label, 1, 0);
  proxy->addWidget(proxy_name_, 1, 1);
  proxy->addWidget(port_label, 2, 0);
  proxy->addWidget(proxy_port_, 2, 1);
  // The check box lives inside the box it governs, so the box cannot be disabled as a whole: the
  // check box would go grey with it and could not be ticked again. The dependent controls are
  // listed here instead, for enable_groups(). A control added to the box has to be added to this
  // list, and the array size in the header raised.
  proxy_controls_[0] = proxy_name_, proxy_controls_[1] = proxy_port_;
  proxy_controls_[2] = address_label, proxy_controls_[3] = port_label;
  left->addWidget(proxy_box);

  // The FTP gateway's log-on.
  auto* ftp_box = new QGroupBox(this);
  auto* ftp = new QGridLayout(ftp_box);
  use_ftp_ = check_box(1014, "Enable FTP in browser", "Allow ftp downloads from browser", ftp_box);
  ftp_user_ = text_field(1030, TEXT_BUFFER, ftp_box);
  ftp_user_->setToolTip("Enter a user name to log onto ftp server");
  ftp_password_ = text_field(1031, TEXT_BUFFER, ftp_box);
  ftp_password_->setToolTip("Enter a password to log onto ftp server");
  ftp_password_->setEchoMode(QLineEdit::Password);  // kept in ps.ini for the server, not shown
  passive_ = check_box(1032, "Use passive FTP ", "Select active or passive ftp mode", ftp_box);
  QLabel* user_label = label("FTP username", ftp_box, 1094);
  QLabel* password_label = label("FTP password", ftp_box, 1095);
  ftp->addWidget(use_ftp_, 0, 0, 1, 2);
  ftp->addWidget(user_label, 1, 0);
  ftp->addWidget(ftp_user_, 1, 1);
  ftp->addWidget(password_label, 2, 0);
  ftp->addWidget(ftp_password_, 2, 1);
  ftp->addWidget(passive_, 3, 0, 1, 2);
  // The same kind of list for FTP: everything in the box except use_ftp_ itself.
  ftp_controls_[0] = ftp_user_, ftp_controls_[1] = ftp_password_, ftp_controls_[2] = user_label;
  ftp_controls_[3] = password_label, ftp_controls_[4] = passive_;
  left->addWidget(ftp_box);
  left->addStretch(1);

  // SOCKS.
  use_socks_ = check_box(1011, "Enable SOCKS proxy", "Enable SOCKS V4 and V5 service", this);
  // This check box sits outside its group box, so enable_groups() can switch the whole group with
  // one call and needs no list of controls.
  right->addWidget(use_socks_);
  socks_group_ = new QGroupBox("SOCKS", this);
  socks_group_->setObjectName("1097");
  auto* socks = new QVBoxLayout(socks_group_);
  socks->addWidget(label("Listen for SOCKS requests on port", socks_group_, 1098));
  socks_port_ = port_field(1002, socks_group_);
  socks_port_->setToolTip("Enter the port for SOCKS requests");
  auto* socks_restore = restore_button(1033, "Restore default of 1080 for SOCKS port", socks_group_);
  socks->addLayout(port_row(socks_port_, new UpDown(1046, socks_port_, 1, PORT_HIGHEST, socks_group_), socks_restore));
  connect(socks_restore, &QPushButton::clicked, this, [this] { socks_port_->setText("1080"); });
  right->addWidget(socks_group_);

  // PNA.
  auto* pna_box = new QGroupBox(this);
  auto* pna = new QVBoxLayout(pna_box);
  use_pna_ = check_box(1013, "Enable Real Player proxy", "Enable Real Player (PNA) service", pna_box);
  pna->addWidget(use_pna_);
  QLabel* pna_label = label("Listen for PNA requests on port", pna_box, 1100);
  pna->addWidget(pna_label);
  pna_port_ = port_field(1006, pna_box);
  pna_port_->setToolTip("Enter the port for PNA requests");
  auto* pna_arrows = new UpDown(1048, pna_port_, 1, PORT_HIGHEST, pna_box);
  auto* pna_restore = restore_button(1035, "Restore default of 1090 for PNA port", pna_box);
  pna->addLayout(port_row(pna_port_, pna_arrows, pna_restore));
  connect(pna_restore, &QPushButton::clicked, this, [this] { pna_port_->setText("1090"); });
  // The arrows and the Restore button are listed too, otherwise they could still change the port
  // while its field is disabled.
  pna_controls_[0] = pna_label, pna_controls_[1] = pna_port_, pna_controls_[2] = pna_arrows;
  pna_controls_[3] = pna_restore;
  right->addWidget(pna_box);

  // DNS.
  auto* dns_box = new QGroupBox(this);
  auto* dns = new QGridLayout(dns_box);
  use_dns_ = check_box(1036, "Enable DNS", "Enable a DNS service", dns_box);
  primary_ = text_field(1007, TEXT_BUFFER, dns_box);
  primary_->setToolTip("Enter your ISP's primary DNS server eg 10.0.0.1");
  secondary_ = text_field(1008, TEXT_BUFFER, dns_box);
  secondary_->setToolTip("Enter your ISP's secondary DNS server eg 10.0.0.2");
  dns_local_ = port_field(1009, dns_box);
  dns_local_->setToolTip("Enter the port number for DNS requests");
  dns_remote_ = port_field(1010, dns_box);
  dns_remote_->setToolTip("Enter your ISP's DNS server port");
  auto* local_arrows = new UpDown(1049, dns_local_, 1, PORT_HIGHEST, dns_box);
  auto* remote_arrows = new UpDown(1050, dns_remote_, 1, PORT_HIGHEST, dns_box);
  auto* dns_restore = restore_button(1132, "Restore default of 53 for DNS ports", dns_box);
  QLabel* dns_labels[4] = {label("Primary DNS server", dns_box, 1102), label("Secondary DNS server", dns_box, 1105),
                           label("Local port", dns_box, 1103), label("Remote port", dns_box, 1104)};
  dns->addWidget(use_dns_, 0, 0, 1, 2);
  dns->addWidget(dns_labels[0], 1, 0);
  dns->addWidget(primary_, 1, 1);
  dns->addWidget(dns_labels[1], 2, 0);
  dns->addWidget(secondary_, 2, 1);
  dns->addWidget(dns_labels[2], 3, 0);
  // No Restore button on either port row: the single one below resets both ports and both
  // addresses together.
  dns->addLayout(port_row(dns_local_, local_arrows, nullptr), 3, 1);
  dns->addWidget(dns_labels[3], 4, 0);
  dns->addLayout(port_row(dns_remote_, remote_arrows, nullptr), 4, 1);
  dns->addWidget(dns_restore, 5, 1, Qt::AlignLeft);
  connect(dns_restore, &QPushButton::clicked, this, [this] {
    // All four fields change together, including any addresses the user typed.
    dns_local_->setText("53");
    dns_remote_->setText("53");
    primary_->setText(DEFAULT_PRIMARY_DNS);
    secondary_->setText(DEFAULT_SECONDARY_DNS);
  });
  // Four labels, two addresses, two ports, two pairs of arrows and one button make the 11 entries
  // of dns_controls_. The copy below does not check the destination's size, so both arrays must
  // grow together.
  QWidget* dns_all[11] = {dns_labels[0], dns_labels[1], dns_labels[2], dns_labels[3], primary_,     secondary_,
                          dns_local_,    dns_remote_,   local_arrows,  remote_arrows, dns_restore};
  std::copy(std::begin(dns_all), std::end(dns_all), dns_controls_);
  right->addWidget(dns_box);
  right->addStretch(1);

  // clicked() comes from the user's action and not from setChecked(), which is why load() has to
  // call enable_groups() itself.
  for (QCheckBox* c : {use_proxy_, use_ftp_, use_socks_, use_pna_, use_dns_})
    connect(c, &QCheckBox::clicked, this, [this] { enable_groups(); });
}

// Brings every group in line with its check box. It can be called at any time, since it reads only
// the check boxes and changes no value; disabled fields keep their text, and apply() can still
// read it.
void ServicesPage::enable_groups() {
  for (QWidget* w : proxy_controls_) w->setEnabled(use_proxy_->isChecked());
  for (QWidget* w : ftp_controls_) w->setEnabled(use_ftp_->isChecked());
  socks_group_->setEnabled(use_socks_->isChecked());
  for (QWidget* w : pna_controls_) w->setEnabled(use_pna_->isChecked());
  for (QWidget* w : dns_controls_) w->setEnabled(use_dns_->isChecked());
}

// Keys missing from the file take the fallbacks given here: FTP, SOCKS and PNA start ticked, the
// provider's proxy and DNS unticked. Filling the fields sends change signals, which the base class
// ignores while run_load() is running.
void ServicesPage::load() {
  auto text = [](const char* key, const char* fallback) { return read_text(SECTION, key, fallback, TEXT_BUFFER); };
  set_field_text(web_, text("web", "80"));
  use_proxy_->setChecked(read_int(SECTION, "useproxy", 0) != 0);
  set_field_text(proxy_name_, text("proxyname", ""));
  set_field_text(proxy_port_, text("proxyport", "8080"));
  use_ftp_->setChecked(read_int(SECTION, "useftp", 1) != 0);
  set_field_text(ftp_user_, text("ftpusername", DEFAULT_FTP_USER));
  set_field_text(ftp_password_, text("ftppassword", DEFAULT_FTP_PASSWORD));
  passive_->setChecked(read_int(SECTION, "ftpusepasive", 1) != 0);
  use_socks_->setChecked(read_int(SECTION, "usesocks", 1) != 0);
  set_field_text(socks_port_, text("socksport", "1080"));
  use_pna_->setChecked(read_int(SECTION, "usepna", 1) != 0);
  set_field_text(pna_port_, text("pnaport", "1090"));
  use_dns_->setChecked(read_int(SECTION, "usedns", 0) != 0);
  set_field_text(primary_, text("primarydns", DEFAULT_PRIMARY_DNS));
  set_field_text(secondary_, text("secondarydns", DEFAULT_SECONDARY_DNS));
  set_field_text(dns_local_, text("dnsint", "53"));
  set_field_text(dns_remote_, text("dnsext", "53"));
  enable_groups();

  // state_ is taken from the filled fields with the same readers that apply_dns() uses for the
  // addresses, so untouched addresses compare equal there. It describes the services as the stored
  // settings have them; the service table is not asked.
  state_.web = field_number(web_);
  state_.socks = use_socks_->isChecked();
  state_.socks_port = field_number(socks_port_);
  state_.pna = use_pna_->isChecked();
  state_.pna_port = field_number(pna_port_);
  state_.dns = use_dns_->isChecked();
  state_.dns_local = field_number(dns_local_);
  state_.dns_remote = field_number(dns_remote_);
  state_.primary = field_text(primary_);
  state_.secondary = field_text(secondary_);
}

// Returns false through refuse(), which has already shown the message and moved the focus, so the
// sheet stays open on this page. The steps store as they go: whatever was written before a refusal
// stays written, and the next Apply runs through all of them again.
bool ServicesPage::apply() {
  // 1. Web port; a new one takes effect after a restart.
  int web = clamped_port(web_);
  // The web port has no fallback to the port in use, unlike the services below: an empty field is
  // refused.
  if (web == 0) return refuse("Please enter a port for web requests", web_, false);
  // state_.web is not updated after this write. It goes on standing for the port read when the
  // page was loaded, and the warning below is measured against that one.
  write_text(SECTION, "web", field_text(web_).c_str());
  if (runtime.startup_flag == 0 && web != state_.web)
    message_box("Please restart the server to use the new port number", "Warning", MB_OK | MB_ICONWARNING);

  // 2. The provider's proxy.
  if (!use_proxy_->isChecked()) {
    // The address and port are neither checked nor written here, so the stored ones survive and
    // are shown again when the page is next loaded.
    write_text(SECTION, "useproxy", "0");
  } else {
    write_text(SECTION, "useproxy", "1");
    if (proxy_name_->text().isEmpty())
      return refuse("Please enter the address of your ISP's proxy server", proxy_name_, false);
    write_text(SECTION, "proxyname", field_text(proxy_name_).c_str());
    // The address is already stored at this point; only the port is still missing when this
    // refuses.
    if (clamped_port(proxy_port_) == 0)
      return refuse("Please enter the port number for your ISP's proxy server", proxy_port_, false);
    write_text(SECTION, "proxyport", field_text(proxy_port_).c_str());
  }

  // 3. FTP: an empty field keeps what is stored.
  if (!ftp_user_->text().isEmpty()) write_text(SECTION, "ftpusername", field_text(ftp_user_).c_str());
  // To the user an emptied field therefore looks accepted, but the old value comes back at the
  // next load.
  if (!ftp_password_->text().isEmpty()) write_text(SECTION, "ftppassword", field_text(ftp_password_).c_str());
  write_text(SECTION, "ftpusepasive", one_or_zero(passive_->isChecked()));
  write_text(SECTION, "useftp", one_or_zero(use_ftp_->isChecked()));

  // 4.-6. The services the page switches at once.
  if (!apply_pna()) return false;
  // apply_dns() has three outcomes: false for a refusal, true with complete still set to go on,
  // and true with complete cleared to end quietly.
  bool complete = true;
  if (!apply_dns(complete)) return false;
  // SOCKS is left as it was, but the page reports success, so the sheet goes on to the following
  // pages.
  if (!complete) return true;
  return apply_socks();
}

// Covers starting, stopping and moving the PNA service with one call that gets the old and the new
// state.
bool ServicesPage::apply_pna() {
  bool on = use_pna_->isChecked();
  int port = service_port(pna_port_, state_.pna_port);
  // Nothing is stored or switched when neither the tick nor the port differs. With PNA on at 1090,
  // emptying the field also ends here, because service_port() then answers 1090.
  if (on == state_.pna && port == state_.pna_port) return true;
  write_text(SECTION, "usepna", one_or_zero(on));
  // The port is stored only with the service ticked and a number in the field, so an empty field
  // never overwrites the stored port.
  if (on && field_number(pna_port_) > 0) write_text(SECTION, "pnaport", field_text(pna_port_).c_str());
  // The result 0 is treated as the port being taken. state_ then keeps the old values, so the next
  // Apply sees a difference again and makes another attempt.
  if (switch_special_service(SpecialService::pna, state_.pna, state_.pna_port, on, port, port) == 0) {
    char text[64];
    std::snprintf(text, sizeof text, "Port %d in use", port);
    return refuse(text, pna_port_, true);
  }
  state_.pna = on;
  // When the service is switched off, the port it last had stays recorded and serves as the
  // fallback for an empty field later.
  if (on) state_.pna_port = port;
  return true;
}

// Works like apply_pna(), with two ports and two addresses to compare and the addresses checked
// before the service is touched.
bool ServicesPage::apply_dns(bool& complete) {
  bool on = use_dns_->isChecked();
  int local = service_port(dns_local_, state_.dns_local);
  int remote = service_port(dns_remote_, state_.dns_remote);
  std::string primary = field_text(primary_);
  std::string secondary = field_text(secondary_);
  // The addresses are compared as text, so any edit to one counts as a change even if only the
  // spelling differs.
  if (on == state_.dns && local == state_.dns_local && remote == state_.dns_remote && primary == state_.primary &&
      secondary == state_.secondary)
    return true;
  if (on) {
    write_text(SECTION, "usedns", "1");
    // The primary address is required while DNS is on; the secondary may stay empty and is checked
    // only when filled in. A refusal here leaves the running service and state_ alone, though
    // usedns is already stored.
    if (primary.empty()) return refuse("Please enter the address of your ISP's primary DNS server", primary_, true);
    if (!dotted_ipv4(primary))
      return refuse("The address of your primary DNS server is invalid\r\nPlease use a valid ip address eg 10.0.0.1",
                    primary_, true);
    if (!secondary.empty() && !dotted_ipv4(secondary))
      return refuse("The address of your secondary DNS server is invalid\r\nPlease use a valid ip address eg 10.0.0.1",
                    secondary_, true);
    if (field_number(dns_local_) > 0) write_text(SECTION, "dnsint", field_text(dns_local_).c_str());
    if (field_number(dns_remote_) > 0) write_text(SECTION, "dnsext", field_text(dns_remote_).c_str());
  } else {
    write_text(SECTION, "usedns", "0");
  }
  // Reached with DNS off as well, where the addresses are stored as typed, without the checks
  // above.
  write_text(SECTION, "primarydns", primary.c_str());
  write_text(SECTION, "secondarydns", secondary.c_str());
  // The remote port goes last; the PNA and SOCKS calls pass their one port in both places.
  int switched = switch_special_service(SpecialService::dns, state_.dns, state_.dns_local, on, local, remote);
  if (switched == 0) {
    char text[64];
    // Only the local port can be in conflict, so the message names it and the focus goes to its
    // field.
    std::snprintf(text, sizeof text, "Port %d already in use", local);
    return refuse(text, dns_local_, true);
  }
  state_.dns = on;
  // As with PNA, the ports are recorded only while the service is on; the addresses below are
  // recorded either way, since they were stored either way.
  if (on) state_.dns_local = local, state_.dns_remote = remote;
  state_.primary = primary;
  state_.secondary = secondary;
  // Out of memory for the DNS circuit: the status list says so, and the apply ends here
  // without an error for the sheet.
  if (switched == -2) complete = false;
  return true;
}

// Last of the three, and its result is the result of the whole page.
bool ServicesPage::apply_socks() {
  bool on = use_socks_->isChecked();
  int port = service_port(socks_port_, state_.socks_port);
  if (on == state_.socks && port == state_.socks_port) return true;
  write_text(SECTION, "usesocks", one_or_zero(on));
  // Unlike the PNA and DNS ports, a typed SOCKS port is stored even when the service is unticked.
  if (field_number(socks_port_) > 0) write_text(SECTION, "socksport", field_text(socks_port_).c_str());
  if (switch_special_service(SpecialService::socks, state_.socks, state_.socks_port, on, port, port) == 0) {
    char text[64];
    std::snprintf(text, sizeof text, "Port %d already in use", port);
    return refuse(text, socks_port_, true);
  }
  // Reached only after the switch was accepted, so state_ never claims a change that was turned
  // down.
  state_.socks = on;
  if (on) state_.socks_port = port;
  return true;
}

}  // namespace qp::ui
