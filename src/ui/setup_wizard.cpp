/*
 * Builds the three-page setup wizard and runs it modally. Each page prepares its controls in
 * initializePage; on Next the first two gather them into a SetupChoices for the core write
 * functions, and a refusal shows a box, moves the focus to a field and keeps the page open. The
 * services page also remembers the SOCKS state and port in force, so that it touches the running
 * service only when something differs. The last page is filled again whenever it comes up. A
 * file-level pointer to the live wizard keeps run_setup_wizard from starting a second one.
 */
#include "ui/setup_wizard.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <QWizardPage>

#include <cstdio>
#include <cstring>

#include "core/dialogs.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/setup_choices.h"
#include "services/service_config.h"
#include "ui/art.h"
#include "ui/engine_loop.h"
#include "ui/page_controls.h"
#include "ui/shared_dialogs.h"

namespace qp::ui {
namespace {

// Set as the last step of the constructor and cleared by the destructor; it owns nothing. Null
// means that no wizard exists.
SetupWizard* running = nullptr;

// Without word wrap the longest sentence would set the least width of the page.
QLabel* words(const char* text, QWidget* parent) {
  QLabel* l = label(text, parent);
  l->setWordWrap(true);
  return l;
}

// A refusal's box; the focus goes to the field it is about and the page stays.
bool refuse(SetupRefusal refusal, QWidget* field) {
  SetupRefusalBox box = setup_refusal_box(refusal);
  // The caption alone picks the icon: "Warning" gets the warning sign, any other caption the error
  // sign.
  unsigned icon = std::strcmp(box.caption, "Warning") == 0 ? MB_ICONWARNING : MB_ICONERROR;
  message_box(box.text, box.caption, MB_OK | icon);
  field->setFocus(Qt::OtherFocusReason);
  // A constant result, so that validatePage can return this call directly and QWizard stays on the
  // page.
  return false;
}

// Page 1 (dialog 117): a modem with its dial-up profile, or the LAN.
class ConnectionTypePage final : public QWizardPage {
 public:
  ConnectionTypePage() {
    setObjectName("117");
    setTitle("Connection Type");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(words("You need to tell the proxy server how to connect to the internet.", this));
    auto* types = new QGroupBox("Connection Types", this);
    auto* types_layout = new QVBoxLayout(types);
    modem_ = radio_button(1013, "Connect to net using modem", "Connect using dialup networking", types);
    lan_ = radio_button(1014, "Connect to net over LAN (ADSL)", "Connect via router or permanent connection", types);
    types_layout->addWidget(modem_);
    types_layout->addWidget(lan_);
    layout->addWidget(types);
    dial_up_ = new QGroupBox("Dial Up Details", this);
    dial_up_->setObjectName("1015");
    auto* row = new QHBoxLayout(dial_up_);
    row->addWidget(label("Connection ", dial_up_, 1016));
    profiles_ = new QComboBox(dial_up_);
    profiles_->setObjectName("1127");
    profiles_->setToolTip("Dialup networking connection to use");
    row->addWidget(profiles_, 1);
    layout->addWidget(dial_up_);
    layout->addStretch(1);
    // Both handlers hang on clicked, which Qt emits for a user's click and for click(), but not
    // for setChecked().
    connect(modem_, &QRadioButton::clicked, this, [this] { modem_chosen(); });
    connect(lan_, &QRadioButton::clicked, this, [this] { dial_up_->setEnabled(false); });
  }

  void initializePage() override {
    centre_on_screen(wizard());
    // click() rather than setChecked(), so that the handlers run as well: the modem choice enables
    // the dial-up box and fills its list, the LAN choice greys the box out.
    if (read_setup_choices().type == CONNECT_BY_MODEM) modem_->click();
    else lan_->click();
  }

  bool validatePage() override {
    SetupChoices shown;
    shown.type = modem_->isChecked() ? CONNECT_BY_MODEM : CONNECT_BY_LAN;
    // Passed on for a LAN choice too. If the modem was not chosen since the wizard opened, the
    // list was not filled and this text is empty.
    shown.ras = profiles_->currentText().toStdString();
    SetupRefusal refusal = write_connection_choices(shown);
    // Whatever the refusal, the focus goes to the profile list.
    return refusal == SetupRefusal::none || refuse(refusal, profiles_);
  }

 private:
  // Runs at each click on the modem button, even when it is checked already, so fill_profile_list
  // has to cope with a list that holds entries.
  void modem_chosen() {
    dial_up_->setEnabled(true);
    fill_profile_list(profiles_);
  }

  QRadioButton* modem_ = nullptr;
  QRadioButton* lan_ = nullptr;
  QGroupBox* dial_up_ = nullptr;
  QComboBox* profiles_ = nullptr;
};

// Page 2 (dialog 292): the web port, the provider's proxy and SOCKS.
class ServicesChoicePage final : public QWizardPage {
 public:
  ServicesChoicePage() {
    setObjectName("292");
    setTitle("Services");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(words("Tell the proxy server about the services it should run", this));

    auto* web_box = new QGroupBox("Web Access", this);
    auto* web_row = new QHBoxLayout(web_box);
    web_ = port_field(1003, web_box);
    web_->setToolTip("The port that your browser should connect to");
    web_row->addWidget(web_);
    web_row->addWidget(new UpDown(1047, web_, 1, PORT_HIGHEST, web_box));
    web_row->addStretch(1);
    layout->addWidget(web_box);

    auto* proxy_box = new QGroupBox(this);
    auto* proxy = new QGridLayout(proxy_box);
    use_proxy_ = check_box(1012, "Connect through ISP's proxy gateway", "Route requests via another proxy server",
                           proxy_box);
    proxy_name_ = text_field(1004, SETUP_TEXT_BUFFER, proxy_box);
    proxy_name_->setToolTip("Address of your ISP's proxy server");
    // A host name or an address: no space, line end or bracket can be typed or pasted.
    proxy_name_->setValidator(new QRegularExpressionValidator(QRegularExpression("[^\\s\\[\\]]*"), proxy_name_));
    proxy_port_ = port_field(1005, proxy_box);
    proxy_port_->setToolTip("Port number of your ISP's proxy server");
    QLabel* address_label = label("Address", proxy_box, 1024);
    QLabel* port_label = label("Port", proxy_box, 1016);
    proxy->addWidget(use_proxy_, 0, 0, 1, 2);
    proxy->addWidget(address_label, 1, 0);
    proxy->addWidget(proxy_name_, 1, 1);
    proxy->addWidget(port_label, 2, 0);
    proxy->addWidget(proxy_port_, 2, 1, Qt::AlignLeft);
    // The two captions are greyed together with their fields. use_proxy_ stays out of the array,
    // because once disabled it could not be ticked to bring the others back.
    proxy_controls_[0] = proxy_name_, proxy_controls_[1] = proxy_port_;
    proxy_controls_[2] = address_label, proxy_controls_[3] = port_label;
    layout->addWidget(proxy_box);

    // The check box stays outside the group it switches, or it would switch itself off.
    use_socks_ = check_box(1011, "Enable SOCKS proxy", "Enable SOCKS V4 and V5 service", this);
    layout->addWidget(use_socks_);
    socks_group_ = new QGroupBox("SOCKS", this);
    socks_group_->setObjectName("1097");
    auto* socks = new QHBoxLayout(socks_group_);
    socks->addWidget(label("Listen for SOCKS requests on port", socks_group_, 1098));
    socks_port_ = port_field(1002, socks_group_);
    socks_port_->setToolTip("Enter the port for SOCKS requests");
    socks->addWidget(socks_port_);
    socks->addWidget(new UpDown(1046, socks_port_, 1, PORT_HIGHEST, socks_group_));
    socks->addStretch(1);
    layout->addWidget(socks_group_);
    layout->addStretch(1);

    // Covers the user's clicks only; initializePage sets the boxes with setChecked, which emits no
    // clicked, and therefore calls enable() itself.
    for (QCheckBox* c : {use_proxy_, use_socks_}) connect(c, &QCheckBox::clicked, this, [this] { enable(); });
  }

  void initializePage() override {
    centre_on_screen(wizard());
    SetupChoices c = read_setup_choices();
    set_field_text(web_, c.web);
    set_field_text(proxy_name_, c.proxy_name);
    set_field_text(proxy_port_, c.proxy_port);
    use_proxy_->setChecked(c.use_proxy);
    use_socks_->setChecked(c.use_socks);
    set_field_text(socks_port_, c.socks_port);
    enable();
    // The settings as read are taken for the state of the running service. switch_socks compares
    // against these two values and hands them over as the old state.
    socks_on_ = c.use_socks;
    socks_port_number_ = setup_port(c.socks_port);
  }

  bool validatePage() override {
    SetupChoices shown;
    shown.web = field_text(web_);
    shown.use_proxy = use_proxy_->isChecked();
    shown.proxy_name = field_text(proxy_name_);
    shown.proxy_port = field_text(proxy_port_);
    shown.use_socks = use_socks_->isChecked();
    shown.socks_port = field_text(socks_port_);
    // The refusal decides which field gets the focus; one without a case of its own goes to the
    // proxy port.
    switch (SetupRefusal refusal = write_service_choices(shown)) {
      case SetupRefusal::none: break;
      case SetupRefusal::no_web_port: return refuse(refusal, web_);
      case SetupRefusal::no_proxy_address: return refuse(refusal, proxy_name_);
      default: return refuse(refusal, proxy_port_);
    }
    // Comes after the settings were accepted, so a SOCKS port in use keeps the page open without
    // undoing them.
    return switch_socks(shown);
  }

 private:
  // Changes only what is enabled. Text in a greyed field stays there, and validatePage still
  // passes it on.
  void enable() {
    for (QWidget* w : proxy_controls_) w->setEnabled(use_proxy_->isChecked());
    socks_group_->setEnabled(use_socks_->isChecked());
  }

  // Run from the menu, the wizard switches SOCKS at once as the Services page does, so the
  // setting and the running service agree. At the first start the services start afterwards
  // from what was written.
  bool switch_socks(const SetupChoices& shown) {
    if (runtime.startup_flag != 0) return true;
    int port = setup_port(shown.socks_port);
    // A port text that setup_port turns into 0 falls back to the port in force: with 1080 in force
    // and the check box unchanged, 0 becomes 1080 and the next line finds nothing to switch.
    if (port == 0) port = socks_port_number_;
    if (shown.use_socks == socks_on_ && port == socks_port_number_) return true;
    // An answer of 0 means the switch failed. The remembered state is then left alone, so the next
    // try starts from the same old values.
    if (switch_special_service(SpecialService::socks, socks_on_, socks_port_number_, shown.use_socks, port, port) == 0) {
      char text[64];
      // The longest int has 11 characters, which makes 31 with the words, so 64 bytes hold the
      // text uncut.
      std::snprintf(text, sizeof text, "Port %d already in use", port);
      message_box(text, "Error", MB_OK | MB_ICONERROR);
      socks_port_->setFocus(Qt::OtherFocusReason);
      socks_port_->selectAll();
      return false;
    }
    socks_on_ = shown.use_socks;
    // Switching SOCKS off keeps the old number: unticked while on 1080 with 1081 typed, the page
    // still remembers 1080 as the fallback for a port text that gives 0.
    if (shown.use_socks) socks_port_number_ = port;
    return true;
  }

  QLineEdit* web_ = nullptr;
  QCheckBox* use_proxy_ = nullptr;
  QLineEdit* proxy_name_ = nullptr;
  QLineEdit* proxy_port_ = nullptr;
  QWidget* proxy_controls_[4] = {};
  QCheckBox* use_socks_ = nullptr;
  QGroupBox* socks_group_ = nullptr;
  QLineEdit* socks_port_ = nullptr;
  // This pair moves together with the service: it starts from the settings and changes only after
  // a switch that succeeded or was not refused.
  bool socks_on_ = false;
  int socks_port_number_ = 0;
};

// Page 3 (dialog 293): where browsers find the proxy now.
class FinishPage final : public QWizardPage {
 public:
  FinishPage() {
    setObjectName("293");
    setTitle("Finish");
    auto* layout = new QVBoxLayout(this);
    QLabel* name = label("Quellport", this);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    layout->addWidget(name);
    layout->addWidget(words("You have completed the basic configuration. ", this));
    layout->addWidget(words("You now need to configure your browser to use a proxy server", this));
    location_ = words("", this);
    location_->setObjectName("location");
    layout->addWidget(location_);
    layout->addStretch(1);
  }

  // Leaves the text alone, since with independent pages this runs only at the first visit; fill()
  // does the part that must be repeated.
  void initializePage() override { centre_on_screen(wizard()); }

  // Each time the page comes up: Back to the services and Next again may have moved the port.
  void fill() {
    // Taken from the settings and not from the field on page 2, so the page names the port that
    // was stored.
    std::string web = read_text("ProxyServices", "web", "80", SETUP_TEXT_BUFFER);
    // Passing both values to one arg() call replaces them in a single pass, so a percent sign and
    // digit inside the address are not taken for a place marker.
    location_->setText(QStringLiteral("The server's location is %1 running on port %2")
                           .arg(QString::fromUtf8(runtime.machine_address.data()), QString::fromStdString(web)));
  }

 private:
  QLabel* location_ = nullptr;
};

}  // namespace

SetupWizard::SetupWizard() {
  setObjectName("setup_wizard");
  setWindowTitle("Server Settings");
  setWindowIcon(program_icon());
  setWizardStyle(QWizard::ClassicStyle);
  // Each page is filled when it first opens and keeps what it shows when the user goes Back.
  setOption(QWizard::IndependentPages, true);
  // The wizard becomes the parent of its pages and deletes them, which keeps the finish pointer
  // usable in the handler below.
  setPage(PAGE_CONNECTION_TYPE, new ConnectionTypePage);
  setPage(PAGE_SERVICES, new ServicesChoicePage);
  auto* finish = new FinishPage;
  setPage(PAGE_FINISH, finish);
  setStartId(PAGE_CONNECTION_TYPE);
  // The wizard buttons' ids.
  button(QWizard::BackButton)->setObjectName("12323");
  button(QWizard::NextButton)->setObjectName("12324");
  button(QWizard::FinishButton)->setObjectName("12325");
  button(QWizard::CancelButton)->setObjectName("2");
  // Emitted at each change of page in either direction, also when initializePage is not called
  // again.
  connect(this, &QWizard::currentIdChanged, this, [finish](int id) {
    if (id == PAGE_FINISH) finish->fill();
  });
  running = this;
}

SetupWizard::~SetupWizard() {
  // The comparison leaves the pointer alone if it belongs to another wizard.
  if (running == this) running = nullptr;
}

void SetupWizard::reject() {
  // Kept apart from the result of exec(), so that cancelled() can still tell after the dialog has
  // closed.
  cancelled_ = true;
  QWizard::reject();
}

int run_setup_wizard() {
  // A second wizard would overwrite the pointer to the first, so this call ends as if cancelled.
  if (running) return 0;
  SetupWizard wizard;
  keep_above_asking_window(&wizard);  // modal: under the statistics window it would block it unseen
  int ended;
  {
    // Spans exec() alone, so the scope has ended before the result is judged and the wizard
    // destroyed.
    ModalScope scope;
    ended = wizard.exec();
  }
  // Only Finish counts: a wizard ended by the program's exit was not finished either.
  return ended == QDialog::Accepted && !wizard.cancelled() ? 1 : 0;
}

SetupWizard* setup_wizard() { return running; }

}  // namespace qp::ui
