// Page 1 of the settings sheet: the web port, the provider's proxy, the FTP gateway's log-on,
// and the SOCKS, PNA and DNS services, which Apply starts, stops or moves at once through the
// service table. A new web port takes effect only after a restart.
#pragma once
#include <string>

#include "ui/settings_sheet.h"

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;

namespace qp::ui {

class UpDown;

class ServicesPage final : public SettingsPage {
 public:
  ServicesPage();
  void load() override;
  bool apply() override;

  // What the page last made of the running services (taken when it opens, kept up by Apply).
  struct State {
    int web = 0;
    bool socks = false, pna = false, dns = false;
    int socks_port = 0, pna_port = 0, dns_local = 0, dns_remote = 0;
    std::string primary, secondary;
  };
  const State& state() const { return state_; }

 private:
  void enable_groups();
  bool apply_pna();
  // False when the apply stops here; `complete` is cleared when it ends without an error.
  bool apply_dns(bool& complete);
  bool apply_socks();

  QLineEdit* web_ = nullptr;
  QCheckBox* use_proxy_ = nullptr;
  QLineEdit* proxy_name_ = nullptr;
  QLineEdit* proxy_port_ = nullptr;
  QCheckBox* use_ftp_ = nullptr;
  QLineEdit* ftp_user_ = nullptr;
  QLineEdit* ftp_password_ = nullptr;
  QCheckBox* passive_ = nullptr;
  QCheckBox* use_socks_ = nullptr;
  QGroupBox* socks_group_ = nullptr;
  QLineEdit* socks_port_ = nullptr;
  QCheckBox* use_pna_ = nullptr;
  QLineEdit* pna_port_ = nullptr;
  QCheckBox* use_dns_ = nullptr;
  QLineEdit* primary_ = nullptr;
  QLineEdit* secondary_ = nullptr;
  QLineEdit* dns_local_ = nullptr;
  QLineEdit* dns_remote_ = nullptr;
  QWidget* proxy_controls_[4] = {};
  QWidget* ftp_controls_[5] = {};
  QWidget* pna_controls_[4] = {};
  QWidget* dns_controls_[11] = {};
  State state_;
};

SettingsPage* make_services_page();

}  // namespace qp::ui
