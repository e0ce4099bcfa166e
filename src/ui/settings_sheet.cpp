/*
 * Runs the settings dialog: one tab per page, with OK, Cancel, Apply and Help shared by all. The
 * sheet makes every page at once but loads each only when it is first shown, and Apply passes over
 * pages that were never loaded. Pages report edits through mark_changed(), which makes the sheet
 * work out afresh whether its Apply button is enabled. Applying runs through the pages in tab
 * order and stops at the first that refuses. A single pointer, open_sheet, keeps a second sheet
 * from being opened beside the first.
 */
#include "ui/settings_sheet.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "access/restrictions_page.h"
#include "access/web_filters_page.h"
#include "core/dialogs.h"
#include "services/email_news_page.h"
#include "services/user_services_page.h"
#include "ui/art.h"
#include "ui/connections_page.h"
#include "ui/documents.h"
#include "ui/options_page.h"
#include "ui/services_page.h"
#include "ui/shared_dialogs.h"

namespace qp::ui {
namespace {

struct PageSpec {
  const char* title;
  const char* help;
};

// The position is the page number, used for the tabs, the makers and the help topics alike.
// BUILT_IN must keep the same order, or a title would stand over another page's controls.
constexpr PageSpec PAGES[SETTINGS_PAGES] = {
    {"Connections", "qlport.chm::connections.htm"},
    {"Services", "qlport.chm::services.htm"},
    {"Email and News", "qlport.chm::email_and_news.htm"},
    {"User Services", "qlport.chm::user_services.htm"},
    {"Access Restrictions", "qlport.chm::access_restrictions.htm"},
    {"Web Filters", "qlport.chm::web_filters.htm"},
    {"Options", "qlport.chm::options.htm"},
};

constexpr PageMaker BUILT_IN[SETTINGS_PAGES] = {
    make_connections_page,  make_services_page,    make_email_news_page, make_user_services_page,
    make_restrictions_page, make_web_filters_page, make_options_page,
};

// Replacements for the built-in makers; a null entry means the built-in one, so setting null
// restores it.
PageMaker makers[SETTINGS_PAGES] = {};

PageMaker maker(int n) { return makers[n] ? makers[n] : BUILT_IN[n]; }

bool valid_page(int n) { return n >= 0 && n < SETTINGS_PAGES; }

SettingsSheet* open_sheet = nullptr;

}  // namespace

// A page number out of range gives an empty text, not a null pointer.
const char* settings_page_title(int page) { return valid_page(page) ? PAGES[page].title : ""; }
const char* settings_page_help(int page) { return valid_page(page) ? PAGES[page].help : ""; }

// The makers are called in the sheet's constructor, so a replacement affects only sheets opened
// afterwards.
void set_settings_page_maker(int page, PageMaker make) {
  if (valid_page(page)) makers[page] = make;
}

// ---- pages ----

SettingsPage::SettingsPage() = default;

// Only the first change since the last load or Apply reaches the sheet; further ones return at
// once, so several signals for one edit do no harm.
void SettingsPage::mark_changed() {
  if (loading_ || changed_) return;
  changed_ = true;
  if (sheet_) sheet_->page_changed();
}

// Must be called before watch_controls() runs, in practice from the page's constructor: the mark
// is read once, when the signals are connected.
void SettingsPage::ignore_changes(QWidget* control) { control->setProperty("qp_not_a_change", true); }

// Finds the controls at any depth below the page, but only those that exist at this moment; one
// created later has to call mark_changed() itself.
void SettingsPage::watch_controls() {
  auto watched = [this](QObject* control) { return !control->property("qp_not_a_change").toBool(); };
  for (QAbstractButton* b : findChildren<QAbstractButton*>()) {
    if (watched(b)) connect(b, &QAbstractButton::clicked, this, [this] { mark_changed(); });
  }
  for (QLineEdit* e : findChildren<QLineEdit*>()) {
    // A spin box's or combo box's own edit is watched through its owner.
    if (qobject_cast<QAbstractSpinBox*>(e->parentWidget()) || qobject_cast<QComboBox*>(e->parentWidget())) continue;
    if (watched(e)) connect(e, &QLineEdit::textChanged, this, [this] { mark_changed(); });
  }
  for (QAbstractSpinBox* s : findChildren<QAbstractSpinBox*>()) {
    // A spin box's lineEdit() is protected in Qt, so its edit is looked up as a child object.
    if (watched(s) && s->findChild<QLineEdit*>())
      connect(s->findChild<QLineEdit*>(), &QLineEdit::textChanged, this, [this] { mark_changed(); });
  }
  for (QComboBox* c : findChildren<QComboBox*>()) {
    if (!watched(c)) continue;
    connect(c, &QComboBox::currentIndexChanged, this, [this] { mark_changed(); });
    if (c->isEditable()) connect(c, &QComboBox::editTextChanged, this, [this] { mark_changed(); });
  }
}

// loading_ silences the change signals that load() sets off by filling the fields, so a page just
// read does not count as edited.
void SettingsPage::run_load() {
  loading_ = true;
  load();
  loading_ = false;
  loaded_ = true;
  changed_ = false;
}

// The page is turned first so that the field is in view when it takes the focus. Controls other
// than line edits, spin boxes and editable combo boxes get the focus without any selection.
void SettingsPage::focus_field(QWidget* field, bool select_text) {
  if (sheet_) sheet_->show_page(sheet_->tabs()->indexOf(this));
  if (!field) return;
  field->setFocus(Qt::OtherFocusReason);
  if (!select_text) return;
  if (auto* edit = qobject_cast<QLineEdit*>(field)) edit->selectAll();
  else if (auto* spin = qobject_cast<QAbstractSpinBox*>(field)) spin->selectAll();
  else if (auto* combo = qobject_cast<QComboBox*>(field); combo && combo->lineEdit()) combo->lineEdit()->selectAll();
}

// The result is false every time, so a page's apply() can show the error and give up with one
// return statement.
bool SettingsPage::refuse(const char* text, QWidget* field, bool select_text) {
  message_box(text, "Error", MB_OK | MB_ICONERROR);
  focus_field(field, select_text);
  return false;
}

// ---- the sheet ----

SettingsSheet::SettingsSheet(int start_page) {
  // Set before the pages are made, so settings_sheet() already answers with this sheet while they
  // are built.
  open_sheet = this;
  // The busy cursor while the pages are prepared; the arrow is back before the sheet shows.
  dialog_backend().wait_cursor(true);
  setObjectName("settings");
  setWindowTitle("Server Settings");
  setWindowIcon(program_icon());
  // Qt deletes the sheet when it closes, so it must be created with new.
  setAttribute(Qt::WA_DeleteOnClose);
  // Owned by the hidden main window in the engine's terms: the main window stays usable.
  setWindowModality(Qt::NonModal);

  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  tabs_->setUsesScrollButtons(false);  // all seven titles in view
  layout->addWidget(tabs_);
  for (int n = 0; n < SETTINGS_PAGES; ++n) {
    SettingsPage* page = maker(n)();
    // Until here the page has no sheet, so its constructor cannot reach one; mark_changed() and
    // focus_field() test for that.
    page->sheet_ = this;
    page->setObjectName(QStringLiteral("page%1").arg(n));
    page->watch_controls();
    tabs_->addTab(page, PAGES[n].title);
  }
  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton(QDialogButtonBox::Ok);
  cancel_ = buttons->addButton(QDialogButtonBox::Cancel);
  apply_ = buttons->addButton(QDialogButtonBox::Apply);
  help_ = buttons->addButton(QDialogButtonBox::Help);
  ok_->setObjectName("1");
  cancel_->setObjectName("2");
  apply_->setObjectName("12321");
  help_->setObjectName("9");
  apply_->setText("&Apply");  // Alt+A, as on a property sheet
  apply_->setEnabled(false);
  connect(ok_, &QPushButton::clicked, this, &SettingsSheet::accept);
  connect(cancel_, &QPushButton::clicked, this, &SettingsSheet::reject);
  connect(apply_, &QPushButton::clicked, this, [this] { apply_pages(); });
  connect(help_, &QPushButton::clicked, this, [this] { open_help_topic(PAGES[current_page()].help); });
  layout->addWidget(buttons);

  connect(tabs_, &QTabWidget::currentChanged, this, [this](int n) { page_shown(n); });
  // Ctrl+Tab and Ctrl+Shift+Tab turn the pages wherever the focus is, the sheet's buttons too
  // (the tab widget's own keys work only while the focus is inside a page).
  auto turn = [this](int by) { tabs_->setCurrentIndex((current_page() + by + SETTINGS_PAGES) % SETTINGS_PAGES); };
  // The 7 added before the remainder keeps it from going negative: back from page 0 is (0 - 1 + 7)
  // % 7 = 6, forward from page 6 is (6 + 1 + 7) % 7 = 0.
  connect(new QShortcut(QKeySequence::NextChild, this), &QShortcut::activated, this, [turn] { turn(1); });
  // One key only: Ctrl+Shift+Tab arrives as Backtab, which is also offered as Ctrl+Shift+Tab,
  // and two shortcuts matching one key press are ambiguous and do nothing.
  connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab), this), &QShortcut::activated, this,
          [turn] { turn(-1); });
  if (!valid_page(start_page)) start_page = 0;
  tabs_->setCurrentIndex(start_page);
  // Needed for page 0: it became current when its tab was added, so setCurrentIndex() sends no
  // signal for it. For other pages the signal has already loaded the page and this call does
  // nothing.
  page_shown(start_page);
  adjustSize();
  dialog_backend().wait_cursor(false);
}

SettingsSheet::~SettingsSheet() {
  // The test keeps the end of one sheet from clearing the pointer to another.
  if (open_sheet == this) open_sheet = nullptr;
}

SettingsPage* SettingsSheet::page(int n) const {
  // The cast holds because the constructor adds nothing but SettingsPage objects as tabs.
  return valid_page(n) ? static_cast<SettingsPage*>(tabs_->widget(n)) : nullptr;
}

int SettingsSheet::current_page() const { return tabs_->currentIndex(); }

void SettingsSheet::show_page(int n) {
  if (valid_page(n)) tabs_->setCurrentIndex(n);
}

// Loads a page once only, so turning away and back keeps edits not yet applied.
void SettingsSheet::page_shown(int n) {
  SettingsPage* p = page(n);
  if (p && !p->loaded()) p->run_load();
}

void SettingsSheet::page_changed() { refresh_apply(); }

// Asks every page again instead of trusting the one that reported, so the button is right after a
// partly refused Apply too.
void SettingsSheet::refresh_apply() {
  bool any = false;
  for (int n = 0; n < SETTINGS_PAGES; ++n) any = any || page(n)->changed();
  apply_->setEnabled(any);
}

// Loaded pages are applied whether changed or not, so a page's apply() must cope with having
// nothing to do. After a refusal the earlier pages stay applied, but no change mark is cleared,
// and the next attempt starts again from page 0.
bool SettingsSheet::apply_pages() {
  for (int n = 0; n < SETTINGS_PAGES; ++n) {
    SettingsPage* p = page(n);
    if (!p->loaded()) continue;  // never shown: nothing of it was read, so nothing is written
    if (!p->apply()) {
      show_page(n);
      refresh_apply();
      return false;
    }
  }
  for (int n = 0; n < SETTINGS_PAGES; ++n) page(n)->changed_ = false;
  refresh_apply();
  return true;
}

void SettingsSheet::accept() {
  // A refusal leaves the sheet open on the page that refused.
  if (apply_pages()) QDialog::accept();
}

void SettingsSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Centred on the first show only; later shows leave the sheet where it is.
  if (!centred_) {
    centred_ = true;
    centre_on_screen(this);
  }
}

// Returns null when a sheet is already open, so callers must not count on getting a widget;
// settings_sheet() gives the open one.
QWidget* open_settings_sheet(int start_page) {
  if (open_sheet) return nullptr;  // a second request while it is open is ignored
  auto* sheet = new SettingsSheet(start_page);
  sheet->show();
  return sheet;
}

SettingsSheet* settings_sheet() { return open_sheet; }

}  // namespace qp::ui
