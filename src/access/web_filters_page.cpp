#include "access/web_filters_page.h"

#include <arpa/inet.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <cstdio>

#include "access/filters.h"
#include "core/dialogs.h"
#include "core/settings.h"
#include "ui/art.h"
#include "ui/entry_list.h"
#include "ui/page_controls.h"

namespace qp::ui {
namespace {

constexpr const char* SECTION = "web-filters";
constexpr std::size_t RECORD_VALUE = 1024;  // a stored record is read up to 1,023 characters
// Room for the value in a record of the most fields: "1#2#" value "#1#23#23#" and seven days.
constexpr int VALUE_ROOM = 1023 - 4 - 1 - 9 - 14;
constexpr int NEW_START = 9, NEW_END = 17;
constexpr int LAST_HOUR = 23;

constexpr const char* FILE_TYPES[] = {"Executable files (*.exe)", "Script files (*.asp *.cgi)",
                                      "Pictures (*.bmp *.gif,*.jpg)", "HTML (*.htm)",
                                      "Flash file (*.swf)", "Zip file (*.zip)"};
constexpr const char* DAY_NAMES[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* DAY_TIPS[7] = {"Apply filter on Sunday",   "Apply filter on Monday", "Apply filter on Tuesday",
                                     "Apply filter on Wednesday", "Apply filter on Thursday", "Apply filter on Friday",
                                     "Apply filter on Saturday"};

QString applies_text(const FilterRecord& f) {
  const char* form = f.time_mode == FILTER_BETWEEN ? "Between %1:00 and %2:00"
                     : f.time_mode == FILTER_OUTSIDE ? "Outside %1:00 and %2:00"
                                                     : nullptr;
  if (!form) return QStringLiteral("Always active");
  return QString::fromLatin1(form).arg(f.start_hour).arg(f.end_hour);
}

void show_row(const FilterRow& r, QTreeWidgetItem* row) {
  const FilterRecord& f = r.filter;
  row->setText(0, QString::fromStdString(f.value));
  row->setText(1, applies_text(f));
  row->setIcon(0, QIcon(picture(f.active ? "filter_active" : "filter_inactive", 16, 16)));
}

// One octet in decimal: one to three digits, at most 255.
bool octet(std::string_view text) {
  if (text.empty() || text.size() > 3) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

// What the page takes as a client machine: a dotted IPv4 address, or a pattern of one to four
// parts, each "*", an octet or a range of two octets. Anything else (five parts, 300-20, a
// name with a "-") would never match as the user meant it.
bool valid_client_address(const std::string& text) {
  if (text.find_first_of("*-") == std::string::npos) {
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
  }
  std::string_view rest = text;
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = rest.find('.');
    std::string_view p = rest.substr(0, dot);
    std::size_t dash = p.find('-');
    bool ok = p == "*" || octet(p) ||
              (dash != std::string_view::npos && octet(p.substr(0, dash)) && octet(p.substr(dash + 1)));
    if (!ok) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
  return false;  // a fifth part
}

// The seven day flags of a stored days field, Sunday first; missing ones are off.
std::array<bool, 7> day_flags(std::string_view days) {
  std::array<bool, 7> on{};
  for (std::size_t d = 0; d < 7; ++d) {
    std::size_t dash = days.find('-');
    on[d] = days.substr(0, dash) == "1";
    if (dash == std::string_view::npos) break;
    days.remove_prefix(dash + 1);
  }
  return on;
}

}  // namespace

SettingsPage* make_web_filters_page() { return new WebFiltersPage; }

WebFiltersPage::WebFiltersPage() {
  auto* layout = new QVBoxLayout(this);
  QTreeWidget* view = list_view(0, {"Reject", "Applies"}, this);
  view->setObjectName("filters");
  view->setToolTip("List of web access filters");
  view->header()->setSectionResizeMode(QHeaderView::Stretch);  // each column half the width
  list_ = std::make_unique<EntryList<FilterRow>>(view, show_row);
  QPushButton* add = push_button(0, "Add", "Create a web access filter", this);
  QPushButton* edit = push_button(0, "Edit", "Change a web access filter", this);
  QPushButton* remove = push_button(0, "Delete", "Remove a web access filter", this);
  add->setObjectName("add");
  edit->setObjectName("edit");
  remove->setObjectName("delete");
  layout->addLayout(list_with_buttons(view, {add, edit, remove}), 1);

  editor_ = new QWidget(this);
  auto* editor = new QGridLayout(editor_);
  editor->setContentsMargins(0, 0, 0, 0);
  active_ = check_box(0, "Active", "Enable or disable a filter", editor_);
  active_->setObjectName("active");
  editor->addWidget(active_, 0, 0);

  auto* reject = new QGroupBox("Reject request if", editor_);
  auto* kinds = new QGridLayout(reject);
  kinds_ = new QButtonGroup(this);
  const char* kind_texts[3] = {"Request is for file type", "URL contains the word",
                               "Request originates from this address"};
  const char* kind_tips[3] = {"Reject request for file types", "Reject request if keyword found",
                              "Reject request if from a certain machine"};
  for (int k = 0; k < 3; ++k) {
    auto* b = new QRadioButton(kind_texts[k], reject);
    b->setObjectName(QStringLiteral("kind%1").arg(k));
    b->setToolTip(kind_tips[k]);
    kinds_->addButton(b, k);
    kinds->addWidget(b, k, 0);
  }
  file_types_ = new QComboBox(reject);
  file_types_->setObjectName("filetype");
  file_types_->setToolTip("List of file types");
  for (const char* t : FILE_TYPES) file_types_->addItem(t);
  words_ = plain_text_field(0, VALUE_ROOM + 1, reject, "#");
  words_->setObjectName("words");
  words_->setToolTip("Enter keywords to search for");
  address_ = plain_text_field(0, VALUE_ROOM + 1, reject, "#");
  address_->setObjectName("address");
  address_->setToolTip("Enter ip address to refuse access for");
  kinds->addWidget(file_types_, 0, 1);
  kinds->addWidget(words_, 1, 1);
  kinds->addWidget(address_, 2, 1);
  editor->addWidget(reject, 1, 0, 1, 2);

  auto* when = new QGroupBox("Applies", editor_);
  auto* times = new QGridLayout(when);
  always_ = check_box(0, "At all times", "Specify a time for filter to apply", when);
  always_->setObjectName("always");
  between_ = new QRadioButton("Between", when);
  between_->setObjectName("between");
  between_->setToolTip("Filter applies between following hours");
  outside_ = new QRadioButton("Outside", when);
  outside_->setObjectName("outside");
  outside_->setToolTip("Filter applies outside following hours");
  start_ = bounded_field(0, 2, LAST_HOUR, when);
  start_->setObjectName("start");
  start_->setToolTip("Starting hour");
  end_ = bounded_field(0, 2, LAST_HOUR, when);
  end_->setObjectName("end");
  end_->setToolTip("Ending hour");
  auto* start_arrows = new UpDown(0, start_, 0, LAST_HOUR, when);
  start_arrows->setObjectName("start.arrows");
  auto* end_arrows = new UpDown(0, end_, 0, LAST_HOUR, when);
  end_arrows->setObjectName("end.arrows");
  auto* hours = new QHBoxLayout;
  for (QWidget* w : std::initializer_list<QWidget*>{start_, start_arrows, label("and", when), end_, end_arrows})
    hours->addWidget(w);
  hours->addStretch(1);
  times->addWidget(always_, 0, 0, 1, 2);
  times->addWidget(between_, 1, 0);
  times->addWidget(outside_, 2, 0);
  times->addLayout(hours, 1, 1, 2, 1);
  auto* day_row = new QHBoxLayout;
  for (std::size_t d = 0; d < 7; ++d) {
    days_[d] = check_box(0, DAY_NAMES[d], DAY_TIPS[d], when);
    days_[d]->setObjectName(DAY_NAMES[d]);
    day_row->addWidget(days_[d]);
  }
  day_row->addStretch(1);
  times->addLayout(day_row, 3, 0, 1, 2);
  times->setColumnStretch(1, 1);
  editor->addWidget(when, 2, 0, 1, 2);
  time_controls_ = {between_, outside_, start_, end_, start_arrows, end_arrows};
  time_controls_.insert(time_controls_.end(), days_.begin(), days_.end());

  QPushButton* save = push_button(0, "Save", "Save filter", editor_);
  QPushButton* cancel = push_button(0, "Cancel", "Cancel filter changes", editor_);
  save->setObjectName("save");
  cancel->setObjectName("cancel");
  layout->addWidget(editor_);
  layout->addLayout(buttons_at_right({save, cancel}));

  fields_ = {active_, file_types_, words_, address_, always_, between_, outside_, start_, end_};
  for (QAbstractButton* b : kinds_->buttons()) fields_.push_back(b);
  fields_.insert(fields_.end(), days_.begin(), days_.end());

  connect(always_, &QCheckBox::clicked, this, [this] { always_clicked(); });
  connect(active_, &QCheckBox::clicked, this, [this] { active_clicked(); });
  editing_ = new EntryEditing(*list_,
                              {[this](int row) { show_filter(row); }, [this](int row) { return save_filter(row); },
                               [this](int row) { list_->remove(row, AfterDelete::next); },
                               [this](bool on) { enable_editor(on); }},
                              add, edit, remove, save, cancel);
}

WebFiltersPage::~WebFiltersPage() = default;

const std::vector<FilterRow>& WebFiltersPage::filters() const { return list_->entries(); }

FilterRow::FilterRow(FilterRecord f) : filter(std::move(f)), text(format_filter_record(filter)) {}

void WebFiltersPage::load() {
  std::vector<FilterRow> filters;
  for (std::string& text : read_list(SECTION, "filter%d", RECORD_VALUE, MAX_FILTERS)) {
    FilterRow& row = filters.emplace_back();
    row.filter = parse_filter_record(text);
    row.text = std::move(text);
  }
  list_->assign(std::move(filters));
  editing_->end();
}

// The editor shows a filter (-1: a new one's defaults). Showing is not changing: the fields'
// signals are held meanwhile, so the sheet's Apply is not lit by a mere selection.
void WebFiltersPage::show_filter(int row) {
  FilterRecord f;
  if (row >= 0) {
    f = list_->at(row).filter;
  } else {
    f.active = true;
    f.kind = FILTER_FILE_TYPE;
    f.time_mode = FILTER_ALWAYS;
  }
  bool timed = f.time_mode == FILTER_BETWEEN || f.time_mode == FILTER_OUTSIDE;
  std::vector<std::unique_ptr<QSignalBlocker>> held;
  for (QWidget* w : fields_) held.push_back(std::make_unique<QSignalBlocker>(w));
  active_->setChecked(f.active);
  check_button(kinds_, f.kind);
  QString value = QString::fromStdString(f.value);
  int type = f.kind == FILTER_FILE_TYPE && !value.isEmpty() ? file_types_->findText(value) : 0;
  if (type < 0) {
    // A group name written by hand stays what it is when the filter is saved again.
    file_types_->addItem(value);
    type = file_types_->count() - 1;
  }
  file_types_->setCurrentIndex(type);
  words_->setText(f.kind == FILTER_KEYWORD ? value : QString());
  address_->setText(f.kind == FILTER_CLIENT ? value : QString());
  always_->setChecked(!timed);
  between_->setChecked(!timed || f.time_mode == FILTER_BETWEEN);
  outside_->setChecked(timed && f.time_mode == FILTER_OUTSIDE);
  start_->setText(QString::number(timed ? f.start_hour : NEW_START));
  end_->setText(QString::number(timed ? f.end_hour : NEW_END));
  std::array<bool, 7> on = timed ? day_flags(f.days) : std::array<bool, 7>{false, true, true, true, true, true, false};
  for (std::size_t d = 0; d < 7; ++d) days_[d]->setChecked(on[d]);
  enable_times();
}

void WebFiltersPage::enable_editor(bool on) {
  editor_->setEnabled(on);
  if (on) enable_times();
}

void WebFiltersPage::enable_times() {
  for (QWidget* w : time_controls_) w->setEnabled(!always_->isChecked());
}

void WebFiltersPage::always_clicked() {
  if (!always_->isChecked()) {
    start_->setText(QString::number(NEW_START));
    end_->setText(QString::number(NEW_END));
    between_->setChecked(true);
  }
  enable_times();
}

// The flag of a filter being edited changes its row at once.
void WebFiltersPage::active_clicked() {
  int row = editing_->edited_row();
  if (row < 0) return;
  FilterRecord f = list_->at(row).filter;
  f.active = active_->isChecked();
  list_->replace(row, FilterRow(std::move(f)));
}

bool WebFiltersPage::save_filter(int row) {
  constexpr const char* ADDRESS = "Please enter an ip address eg 10.0.0.1";
  FilterRecord f;
  f.active = active_->isChecked();
  f.kind = kinds_->checkedId() < 0 ? FILTER_FILE_TYPE : kinds_->checkedId();
  if (f.kind == FILTER_KEYWORD) {
    f.value = field_text(words_);
    if (f.value.empty()) return refuse("Please enter at least one word", words_);
  } else if (f.kind == FILTER_CLIENT) {
    f.value = field_text(address_);
    if (f.value.empty() || !valid_client_address(f.value)) return refuse(ADDRESS, address_);
  } else {
    f.value = file_types_->currentText().toStdString();
  }
  if (always_->isChecked()) {
    f.time_mode = FILTER_ALWAYS;
  } else {
    f.time_mode = outside_->isChecked() ? FILTER_OUTSIDE : FILTER_BETWEEN;
    f.start_hour = field_number(start_);
    f.end_hour = field_number(end_);
    if (start_->text().isEmpty() || f.start_hour > LAST_HOUR) return refuse("Please enter the start time", start_);
    if (end_->text().isEmpty()) return refuse("Please enter the end time", end_);
    if (f.start_hour >= f.end_hour || f.end_hour > LAST_HOUR) return refuse("Please enter a valid end time", end_);
    bool any = false;
    for (std::size_t d = 0; d < 7; ++d) {
      if (d) f.days += '-';
      f.days += days_[d]->isChecked() ? '1' : '0';
      any = any || days_[d]->isChecked();
    }
    if (!any) return refuse("Please select a day", days_[0]);
  }
  if (row < 0) list_->append(FilterRow(std::move(f)));
  else list_->replace(row, FilterRow(std::move(f)));
  return true;
}

bool WebFiltersPage::apply() {
  std::vector<std::string> records;
  records.reserve(list_->entries().size());
  for (const FilterRow& row : list_->entries()) records.push_back(row.text);
  rewrite_list(SECTION, "filter%d", records);
  return true;
}

}  // namespace qp::ui
