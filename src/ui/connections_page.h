// Page 0 of the settings sheet: dialling or a router, the dial-up profile, retries, waits and
// the inactivity hang-up ([dialup]), and the per-day access times ([accesstimes]).
#pragma once
#include <array>

#include "dialup/access_times.h"
#include "ui/settings_sheet.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace qp::ui {

class UpDown;

class ConnectionsPage final : public SettingsPage {
 public:
  ConnectionsPage();
  void load() override;
  bool apply() override;

  // The radio buttons' commands, as a click gives them.
  void modem_chosen();
  void lan_chosen();

 private:
  struct DayRow {
    QCheckBox* on = nullptr;
    QLineEdit* start = nullptr;
    QLineEdit* end = nullptr;
    QPushButton* all_day = nullptr;
  };
  void access_time_command(int id);
  void rows_to_block();
  void block_to_rows();
  bool warn(const char* text, QWidget* field);

  QRadioButton* modem_ = nullptr;
  QRadioButton* lan_ = nullptr;
  QGroupBox* dial_up_ = nullptr;
  QComboBox* profiles_ = nullptr;
  QLineEdit* hang_up_ = nullptr;
  QLineEdit* retries_ = nullptr;
  QLineEdit* delay_ = nullptr;
  UpDown* delay_arrows_ = nullptr;
  QLineEdit* wait_ = nullptr;
  QCheckBox* mail_ = nullptr;
  std::array<DayRow, 7> days_;  // by weekday number, 0 = Sunday
  AccessTimesPage block_;
};

SettingsPage* make_connections_page();

}  // namespace qp::ui
