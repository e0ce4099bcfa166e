// The "Cache Settings" dialog. It reads and writes [caching] of ps.ini itself; its message box,
// folder chooser and wait cursor go through the dialog facade, so tests script them.
#include "cache/cache_settings_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <cstdlib>
#include <string>

#include "cache/store.h"
#include "core/dialogs.h"
#include "core/settings.h"
#include "ui/art.h"
#include "ui/shared_dialogs.h"

namespace qp::ui {
namespace {

// Upper bounds of the two spin boxes. The largest size, 999 MB, makes a gauge of 99,900 steps,
// which fits the slider's int range.
constexpr int DAYS_MAX = 32000;
constexpr int SIZE_MAX_MB = 999;
constexpr long long GAUGE_UNIT = 10000;          // bytes per slider step
// Divides the limit in bytes straight into slider steps: GAUGE_UNIT times 20. A limit of 5,000,000
// bytes gives a maximum of 500 and a tick every 25.
constexpr long long GAUGE_TICK_DIVISOR = 200000;  // a tick every twentieth of the limit

QString setting(const char* key, const char* fallback) {
  return QString::fromStdString(read_text(CACHE_SECTION, key, fallback));
}

// Returns the widget with its own type, so creating, naming and assigning to a member fit in one
// expression. A null tip leaves the widget without a tooltip.
template <typename W>
W* named(W* widget, const char* name, const char* tip) {
  widget->setObjectName(name);
  if (tip) widget->setToolTip(tip);
  return widget;
}

}  // namespace

// Builds the controls, fills them from the settings, and only then connects the signals, so
// loading a value runs no handler. The two refresh calls at the end therefore set the first
// enabled states and the first gauge.
CacheSettingsDialog::CacheSettingsDialog() {
  setObjectName("cache_settings");
  setWindowTitle("Cache Settings");
  setWindowIcon(program_icon());
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setModal(true);

  enable_ = named(new QCheckBox("Enable cache", this), "enable_cache", "Enable caching of web content");
  auto* policy = new QGroupBox(this);
  never_ = named(new QRadioButton("Never check for newer items", policy), "never_check", "Always use the cache copy");
  older_ = named(new QRadioButton("Check for newer items if cache copy older than", policy), "check_if_older",
                 "Check if cache copy is old");
  always_ = named(new QRadioButton("Always check for a newer item", policy), "always_check",
                  "Always compare cache copy against original");
  // Exclusive by hand, so that "none checked" (a policy other than 0, 1 and 2) is possible.
  for (QRadioButton* r : {never_, older_, always_}) r->setAutoExclusive(false);
  days_ = named(new QSpinBox(policy), "days", "Number of days before cached version is rechecked");
  // Must come before the value is set: a spin box clamps to its current range, which is 0 to 99 by
  // default, so a stored 120 would turn into 99.
  days_->setRange(1, DAYS_MAX);
  days_label_ = new QLabel("days", policy);
  auto* policy_layout = new QGridLayout(policy);
  policy_layout->addWidget(never_, 0, 0, 1, 3);
  policy_layout->addWidget(older_, 1, 0);
  policy_layout->addWidget(days_, 1, 1);
  policy_layout->addWidget(days_label_, 1, 2);
  policy_layout->addWidget(always_, 2, 0, 1, 3);

  location_label_ = new QLabel("Cache location", this);
  location_ = named(new QLineEdit(this), "location", "Location of cache on hard drive");
  browse_ = named(new QPushButton("Browse", this), "browse", "Select location of cache on hard drive");
  size_label_ = new QLabel("Maximum size of cache", this);
  size_ = named(new QSpinBox(this), "size", "Maximum storage to use for cache");
  size_->setRange(1, SIZE_MAX_MB);
  mbytes_label_ = new QLabel("Mbytes", this);
  gauge_label_ = new QLabel("Current cache size", this);
  empty_label_ = new QLabel("Empty", this);
  full_label_ = new QLabel("Full", this);
  gauge_ = named(new QSlider(Qt::Horizontal, this), "gauge", "Current size of cache");
  gauge_->setTickPosition(QSlider::TicksBelow);
  gauge_->setAttribute(Qt::WA_TransparentForMouseEvents);  // it shows, it is not moved
  // Ignoring the mouse does not stop the keyboard; without focus the arrow keys cannot move the
  // gauge either.
  gauge_->setFocusPolicy(Qt::NoFocus);
  empty_cache_ = named(new QPushButton("Empty Cache", this), "empty_cache", "Empty cache");
  auto* ok = named(new QPushButton("OK", this), "ok", nullptr);
  ok->setDefault(true);
  auto* cancel = named(new QPushButton("Cancel", this), "cancel", nullptr);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(enable_);
  layout->addWidget(policy);
  auto* where = new QGridLayout;
  where->addWidget(location_label_, 0, 0);
  where->addWidget(location_, 0, 1, 1, 2);
  where->addWidget(browse_, 0, 3);
  where->addWidget(size_label_, 1, 0);
  where->addWidget(size_, 1, 1);
  where->addWidget(mbytes_label_, 1, 2);
  layout->addLayout(where);
  layout->addWidget(gauge_label_);
  auto* gauge_row = new QHBoxLayout;
  gauge_row->addWidget(empty_label_);
  gauge_row->addWidget(gauge_, 1);
  gauge_row->addWidget(full_label_);
  layout->addLayout(gauge_row);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(empty_cache_);
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);

  // On opening: the values as ps.ini holds them.
  enable_->setChecked(read_int(CACHE_SECTION, "usecache", 0) != 0);
  // A value other than 0, 1 or 2 leaves all three buttons unchecked, and accept() then leaves the
  // stored value as it is.
  int type = read_int(CACHE_SECTION, "type", 0);
  never_->setChecked(type == 0);
  older_->setChecked(type == 1);
  always_->setChecked(type == 2);
  // Text that is no number converts to 0, which the spin box raises to its minimum of 1.
  days_->setValue(std::atoi(setting("expire", "2").toStdString().c_str()));
  // Shows the resolved folder, so a relative one from ps.ini appears with the program folder in
  // front and is written back in that form on OK.
  location_->setText(QString::fromStdString(cache_folder()));
  size_->setValue(std::atoi(setting("size", "5").toStdString().c_str()));

  connect(enable_, &QCheckBox::toggled, this, [this] { update_enabling(); });
  for (QRadioButton* r : {never_, older_, always_}) {
    // Listens to clicked, not toggled, because setChecked() emits only toggled and so cannot
    // re-enter this handler. With auto-exclusion off, clicking a checked button would uncheck it;
    // the loop checks it again and clears the others.
    connect(r, &QRadioButton::clicked, this, [this, r] {
      for (QRadioButton* other : {never_, older_, always_}) other->setChecked(other == r);
      update_enabling();
    });
  }
  connect(days_, &QSpinBox::textChanged, this, [this] { refresh_gauge(); });
  connect(size_, &QSpinBox::textChanged, this, [this] { refresh_gauge(); });
  connect(location_, &QLineEdit::textChanged, this, [this] { refresh_gauge(); });
  connect(browse_, &QPushButton::clicked, this, [this] { browse(); });
  connect(empty_cache_, &QPushButton::clicked, this, [this] { empty(); });
  // accept() is virtual, so this reaches the override below, which saves before closing.
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  update_enabling();
  refresh_gauge();
  adjustSize();
  centre_on_screen(this);
}

void CacheSettingsDialog::update_enabling() {
  bool on = enable_->isChecked();
  // The list's type is spelled out because the members point to different widget classes, from
  // which no common element type could be deduced.
  for (QWidget* w : std::initializer_list<QWidget*>{never_, older_, always_, location_, size_, empty_cache_,
                                                    location_label_, size_label_, mbytes_label_, gauge_label_,
                                                    empty_label_, full_label_, gauge_})
    w->setEnabled(on);
  // The number of days matters only to the "older than" policy, so both conditions must hold.
  bool days = on && older_->isChecked();
  days_->setEnabled(days);
  days_label_->setEnabled(days);
}

// Rescales the slider to the size now in the box, which need not be saved yet. Megabytes are
// decimal: 5 means 5,000,000 bytes.
void CacheSettingsDialog::refresh_gauge() {
  long long total = static_cast<long long>(cache_total());
  long long limit = std::atoll(size_->text().toStdString().c_str()) * 1000000LL;
  // A store larger than the limit shows as full.
  if (limit < total) total = limit;
  int maximum = static_cast<int>(limit / GAUGE_UNIT);
  gauge_->setRange(0, maximum);
  ticks_.clear();
  long long step = limit / GAUGE_TICK_DIVISOR;
  // The step is zero only when the size box is empty or holds 0; the tick list then stays empty.
  if (step > 0) {
    // The strict comparison leaves out the end of the scale: with a maximum of 500 and a step of
    // 25, the ticks run from 25 to 475.
    for (long long t = step; t < maximum; t += step) ticks_.push_back(static_cast<int>(t));
    gauge_->setTickInterval(static_cast<int>(step));
  }
  gauge_->setValue(static_cast<int>(total / GAUGE_UNIT));
}

void CacheSettingsDialog::browse() {
  char folder[4096];
  // When no folder is picked, the location stays as it was. A picked one goes only into the field
  // and is stored by accept().
  if (!pick_folder(location_->text().toStdString().c_str(), folder, sizeof folder)) return;
  location_->setText(QString::fromUtf8(folder));
  location_->setFocus();
  location_->selectAll();
}

// Acts at the click, not at OK, so Cancel does not undo it. The gauge is then refreshed by hand,
// since no field changed to trigger it.
void CacheSettingsDialog::empty() {
  empty_cache();
  refresh_gauge();
}

void CacheSettingsDialog::accept() {
  write_text(CACHE_SECTION, "usecache", enable_->isChecked() ? "1" : "0");
  // With no button checked nothing is written, which preserves a policy value this dialog does not
  // know.
  if (never_->isChecked()) write_text(CACHE_SECTION, "type", "0");
  else if (older_->isChecked()) write_text(CACHE_SECTION, "type", "1");
  else if (always_->isChecked()) write_text(CACHE_SECTION, "type", "2");
  write_text(CACHE_SECTION, "expire", days_->text().toStdString().c_str());
  // Returning without calling QDialog::accept() keeps the dialog open, so a folder can still be
  // entered.
  if (location_->text().isEmpty()) {
    qp::message_box("Please enter a folder", "Error", MB_OK);
    return;
  }
  write_text(CACHE_SECTION, "folder", location_->text().toStdString().c_str());
  write_text(CACHE_SECTION, "size", size_->text().toStdString().c_str());
  QDialog::accept();
}

// The dialog lives on the stack and exec() blocks until it closes, so no widget is left to hand
// back.
QWidget* open_cache_settings_dialog() {
  CacheSettingsDialog dialog;
  dialog.exec();
  return nullptr;
}

}  // namespace qp::ui
