// Page 5 of the settings sheet, "Web Filters": the filter list and the editor of one filter
// (kind and value, time mode, hours and days). Apply writes [web-filters]; the checks read it
// again at the next request.
#pragma once
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "access/filter_record.h"
#include "ui/settings_sheet.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QRadioButton;

namespace qp::ui {

template <class Entry>
class EntryList;
class EntryEditing;

// A filter on the page: its fields, and the record it is written as. A record read from
// ps.ini keeps its text until it is edited, so Apply writes what it does not understand as
// it found it.
struct FilterRow {
  FilterRow() = default;
  explicit FilterRow(FilterRecord f);  // the text as the page stores a record
  FilterRecord filter;
  std::string text;
};

class WebFiltersPage final : public SettingsPage {
 public:
  WebFiltersPage();
  ~WebFiltersPage() override;
  void load() override;
  bool apply() override;

  const std::vector<FilterRow>& filters() const;

 private:
  void show_filter(int row);
  bool save_filter(int row);
  void enable_editor(bool on);
  void enable_times();
  void always_clicked();
  void active_clicked();

  std::unique_ptr<EntryList<FilterRow>> list_;
  EntryEditing* editing_ = nullptr;
  QWidget* editor_ = nullptr;
  QCheckBox* active_ = nullptr;
  QButtonGroup* kinds_ = nullptr;
  QComboBox* file_types_ = nullptr;
  QLineEdit* words_ = nullptr;
  QLineEdit* address_ = nullptr;
  QCheckBox* always_ = nullptr;
  QRadioButton* between_ = nullptr;
  QRadioButton* outside_ = nullptr;
  QLineEdit* start_ = nullptr;
  QLineEdit* end_ = nullptr;
  std::array<QCheckBox*, 7> days_{};  // Sunday first
  std::vector<QWidget*> time_controls_;  // what "At all times" disables
  std::vector<QWidget*> fields_;         // every control of the editor
};

SettingsPage* make_web_filters_page();

}  // namespace qp::ui
