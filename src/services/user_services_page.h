// Page 3 of the settings sheet, "User Services": the user-defined services (port mappings, FTP
// mappings among them). Apply, when the list changed, rewrites [services] and restarts them on
// their slots at once.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "ui/settings_sheet.h"

class QCheckBox;
class QLineEdit;
class QWidget;

namespace qp::ui {

template <class Entry>
class EntryList;
class EntryEditing;

struct UserService {
  std::string host;
  int local_port = 0;
  int remote_port = 0;
  int active = 0;  // "use%d"; kept as read, so a list saved again keeps what it held
  int ftp = 0;     // "ftp%d"
};

class UserServicesPage final : public SettingsPage {
 public:
  UserServicesPage();
  ~UserServicesPage() override;
  void load() override;
  bool apply() override;

  const std::vector<UserService>& services() const;
  // Whether the list changed since it was read or last applied.
  bool list_changed() const { return list_changed_; }

 private:
  void show_service(int row);
  bool save_service(int row);
  void ftp_clicked();

  std::unique_ptr<EntryList<UserService>> list_;
  EntryEditing* editing_ = nullptr;
  QWidget* fields_ = nullptr;
  QLineEdit* local_ = nullptr;
  QLineEdit* host_ = nullptr;
  QLineEdit* remote_ = nullptr;
  QCheckBox* ftp_ = nullptr;
  QCheckBox* active_ = nullptr;
  bool list_changed_ = false;
};

SettingsPage* make_user_services_page();

}  // namespace qp::ui
