// The "Cache Settings" dialog: the cache switch, the freshness policy and its days, the cache
// location and size limit, a gauge of how full the store is, and "Empty Cache".
#pragma once
#include <QDialog>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;

namespace qp::ui {

class CacheSettingsDialog : public QDialog {
 public:
  CacheSettingsDialog();
  // The gauge's tick positions (a slider draws evenly spaced ticks; these are the ones meant).
  const std::vector<int>& gauge_ticks() const { return ticks_; }
  void accept() override;

 private:
  void update_enabling();
  void refresh_gauge();
  void browse();
  void empty();

  QCheckBox* enable_ = nullptr;
  QRadioButton* never_ = nullptr;
  QRadioButton* older_ = nullptr;
  QRadioButton* always_ = nullptr;
  QSpinBox* days_ = nullptr;
  QLabel* days_label_ = nullptr;
  QLineEdit* location_ = nullptr;
  QLabel* location_label_ = nullptr;
  QPushButton* browse_ = nullptr;
  QSpinBox* size_ = nullptr;
  QLabel* size_label_ = nullptr;
  QLabel* mbytes_label_ = nullptr;
  QLabel* gauge_label_ = nullptr;
  QLabel* empty_label_ = nullptr;
  QLabel* full_label_ = nullptr;
  QSlider* gauge_ = nullptr;
  QPushButton* empty_cache_ = nullptr;
  std::vector<int> ticks_;
};

// Runs the dialog modally (the main window's Cache menu, after the password check); nullptr
// once it has ended.
QWidget* open_cache_settings_dialog();

}  // namespace qp::ui
