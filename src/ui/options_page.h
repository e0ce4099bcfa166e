// Page 6 of the settings sheet: the administrator password, the trace file, the local web
// server and running as a systemd service.
#pragma once
#include <string>

#include "ui/settings_sheet.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qp::ui {

class OptionsPage final : public SettingsPage {
 public:
  OptionsPage();
  ~OptionsPage() override;
  void load() override;
  bool apply() override;

  // The held password: none, the stored one (never known in clear), or one typed here.
  enum class Held { none, stored, typed };
  Held held() const { return held_; }

 private:
  void set_password();
  void clear_password();
  void show_password(bool shown);
  void enable_web_server();
  void browse();
  void view_log();

  QLineEdit* password_ = nullptr;
  QCheckBox* show_ = nullptr;
  QPushButton* set_ = nullptr;
  QCheckBox* log_ = nullptr;
  QCheckBox* web_server_ = nullptr;
  QLabel* folder_label_ = nullptr;
  QLineEdit* folder_ = nullptr;
  QLabel* default_label_ = nullptr;
  QLineEdit* default_page_ = nullptr;
  QPushButton* browse_ = nullptr;
  QCheckBox* interact_ = nullptr;
  Held held_ = Held::none;
  std::string stored_;  // "ver" as read (a hash, or the old form)
  std::string typed_;   // a password set on the page since it opened
  bool typed_applied_ = false;  // stored_ is its form already
};

SettingsPage* make_options_page();

}  // namespace qp::ui
