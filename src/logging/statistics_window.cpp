/*
 * Shows the recorded web connections of a chosen weekday, for one client or for all, and switches
 * the recording on or off. The constructor builds the controls, restores the stored geometry and
 * fills the client list; after that each signal leads to a handler, and pressing a day button is
 * what loads text into the view. lay_out() derives the controls' places from outer_rect(), while
 * resizeEvent() and moveEvent() store changes once showEvent() has set placed_. The shared pointer
 * open_window lets open_statistics_window() refuse a second window until done() or the destructor
 * clears it.
 */
#include "logging/statistics_window.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QMoveEvent>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScreen>

#include <algorithm>
#include <string>
#include <vector>

#include "core/event_log.h"
#include "core/settings.h"
#include "logging/connection_listing.h"
#include "platform/files.h"
#include "ui/art.h"
#include "ui/page_controls.h"
#include "ui/text_printing.h"

namespace qp::ui {
namespace {

constexpr const char* SECTION = "stats";
constexpr const char* DOCUMENT_NAME = "Web Connection Log";

// The weekday passed to day_chosen() is the entry's index in DAY_BUTTONS, not its id, so the order
// of the entries matters.
struct DayButton {
  int id;
  const char* text;
  const char* hint;
};
// Sunday first, as the weekday numbers of the day files.
constexpr DayButton DAY_BUTTONS[7] = {
    {1049, "Sun", "Sundays connections"},   {1050, "Mon", "Mondays connections"},
    {1018, "Tue", "Tuesdays connections"},  {1017, "Wed", "Wednesdays connections"},
    {1053, "Thu", "Thursdays connections"}, {1054, "Fri", "Fridays connections"},
    {1055, "Sat", "Saturdays connections"},
};

// Places of the controls the formulas leave where the window's template has them.
constexpr int DAY_BUTTON_WIDTH = 38;
constexpr int DAY_BUTTON_HEIGHT = 20;
constexpr int CLIENT_LIST_WIDTH = 150;

// Does not own the window, which deletes itself on closing.
StatisticsWindow* open_window = nullptr;

// The log's bytes as the view shows them: its line ends as lines, a zero byte or a broken
// character as the replacement character rather than the end of the text.
QString text_for_view(const std::string& bytes) {
  // The explicit length carries the conversion past zero bytes, which the next step then makes
  // visible.
  QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
  text.replace(QChar(u'\0'), QChar::ReplacementCharacter);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return text;
}

}  // namespace

// The controls must exist before place_outer(), because lay_out() uses them. placed_ is still
// false throughout, so the sizing and moving done here are not written back to the settings.
StatisticsWindow::StatisticsWindow() {
  open_window = this;
  setObjectName("291");
  setWindowTitle("Connections");
  setWindowIcon(program_icon());
  setAttribute(Qt::WA_DeleteOnClose);
  // A dialog of the hidden main window: the main window stays usable, and this stays on top.
  setWindowModality(Qt::NonModal);
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setSizeGripEnabled(true);

  recording_ = check_box(1011, "Enable logging of connections", "Enable recording of web connections", this);
  group_ = new QGroupBox("User Connections", this);
  group_->setObjectName("1015");
  all_ = radio_button(1013, "Show all connections", "Show all connections", this);
  individual_ = radio_button(1014, "Show individual connections", "Show a users connections", this);
  clients_ = new QComboBox(this);
  clients_->setObjectName("1012");
  clients_->setToolTip("Select users IP address");
  days_ = new QButtonGroup(this);
  for (int day = 0; day < 7; ++day) {
    const DayButton& d = DAY_BUTTONS[day];
    QPushButton* b = push_button(d.id, d.text, d.hint, this);
    b->setCheckable(true);
    // The button's id in the group is the weekday, so idClicked hands day_chosen() its argument
    // directly.
    days_->addButton(b, day);
  }
  view_ = new QPlainTextEdit(this);
  view_->setObjectName("1002");
  view_->setToolTip("Web connections made");
  view_->setReadOnly(true);
  view_->setLineWrapMode(QPlainTextEdit::NoWrap);
  view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QPalette colours = view_->palette();
  // All three groups get the colours, so the view looks the same when the window loses focus or
  // enable_controls() disables it.
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    colours.setColor(group, QPalette::Text, QColor(0, 0, 185));
    colours.setColor(group, QPalette::Base, QColor(255, 255, 225));
  }
  view_->setPalette(colours);
  print_ = push_button(1180, "Print", "Print log", this);
  ok_ = push_button(1, "OK", "", this);
  cancel_ = push_button(2, "Cancel", "", this);
  ok_->setDefault(true);
  for (QPushButton* b : {print_, ok_, cancel_}) b->resize(75, 23);
  group_->lower();  // the controls inside it are its siblings, drawn over it

  // clicked and activated report only the user's actions, so the setChecked() and
  // setCurrentIndex() calls further down do not run these handlers.
  connect(recording_, &QCheckBox::clicked, this, [this] { recording_switched(); });
  connect(all_, &QRadioButton::clicked, this, [this] { view_switched(); });
  connect(individual_, &QRadioButton::clicked, this, [this] { view_switched(); });
  connect(clients_, &QComboBox::activated, this, [this] { client_chosen(); });
  connect(days_, &QButtonGroup::idClicked, this, [this](int day) { day_chosen(day); });
  connect(print_, &QPushButton::clicked, this, [this] { print_view(); });
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

  // 1. Place and size.
  setMinimumSize(minimum_width - frame_width, minimum_height - non_client_height);
  // The stored values are outer sizes. One that is too small is raised by resize(), since the
  // minimum client size of 392 by 333 (400 - 8 by 360 - 27) is already set.
  int width = read_int(SECTION, "width", default_width);
  int height = read_int(SECTION, "height", default_height);
  int top = read_int(SECTION, "top", -1);
  int left = read_int(SECTION, "left", -1);
  place_outer(QRect(0, 0, width, height));
  // -1 stands for a value not stored; if either coordinate has it, both are computed anew.
  if (top == -1 || left == -1) {
    // Centred for the template's size.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect area = screen->availableGeometry();
      // In an available area 1920 wide and 1040 high starting at 0, 0 this gives left (1920 - 400)
      // / 2 = 760 and top (1040 - 360) / 2 = 340.
      left = area.x() + (area.width() - default_width) / 2;
      top = area.y() + (area.height() - default_height) / 2;
    } else {
      left = top = 0;
    }
  }
  move(left, top);
  // 2. Recording, 3. all connections, 4. the clients, 5. the layout.
  recording_->setChecked(read_int(SECTION, "use", 0) != 0);
  all_->setChecked(true);
  // The item's text is for display only. The name's exact bytes go along as item data, because a
  // name that is not valid UTF-8 could not be recovered from the text.
  for (const std::string& name : recorded_clients())
    clients_->addItem(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())), QByteArray::fromStdString(name));
  if (clients_->count() > 0) clients_->setCurrentIndex(0);
  // Needs the check marks set above, as it reads both recording_ and individual_.
  enable_controls();
  lay_out();
}

StatisticsWindow::~StatisticsWindow() {
  // After done() a new window may open before this one is deleted; the comparison keeps the newer
  // window's pointer intact.
  if (open_window == this) open_window = nullptr;
}

// The corner comes from the real frame, but the size is the client area plus the fixed allowances,
// whatever frame the desktop draws: a client area of 392 by 333 counts as 400 by 360.
QRect StatisticsWindow::outer_rect() const {
  QRect frame = frameGeometry();
  return QRect(frame.left(), frame.top(), width() + frame_width, height() + non_client_height);
}

// Applies only the size of `outer`; its position is ignored, which is why the constructor calls
// move() separately.
void StatisticsWindow::place_outer(const QRect& outer) {
  resize(outer.width() - frame_width, outer.height() - non_client_height);
  lay_out();  // a hidden window gets its resize event only when shown
}

void StatisticsWindow::lay_out() {
  // At the default 400 by 360 the view takes 370 by 165 from y 110 and so ends at 275, and the
  // bottom buttons stand at y 285.
  const int W = outer_rect().width();
  const int H = outer_rect().height();
  // Keeps a width or height from going negative when the window is smaller than the fixed margins.
  auto size = [](int v) { return v > 0 ? v : 0; };
  recording_->setGeometry(10, 6, size(W - 30), 20);
  group_->setGeometry(3, 30, size(W - 15), size(H - 110));
  // The radio buttons as wide as their texts need in the font in use; the client list after them.
  const int radio_width = std::max(all_->sizeHint().width(), individual_->sizeHint().width());
  all_->setGeometry(12, 48, radio_width, 18);
  individual_->setGeometry(12, 66, radio_width, 18);
  clients_->setGeometry(16 + radio_width, 62, CLIENT_LIST_WIDTH, 22);
  // The buttons stand 38 apart and are 36 wide, leaving a gap of 2; the last one begins at 12 + 6
  // * 38 = 240.
  for (int day = 0; day < 7; ++day)
    days_->button(day)->setGeometry(12 + day * DAY_BUTTON_WIDTH, 86, DAY_BUTTON_WIDTH - 2, DAY_BUTTON_HEIGHT);
  view_->setGeometry(10, 110, size(W - 30), size(H - 195));
  print_->move(4, H - 75);
  ok_->move(W - 170, H - 75);
  cancel_->move(W - 88, H - 75);
}

// Keeps the geometry of a minimized, maximized or full-screen window out of the settings, so the
// normal one survives there.
bool StatisticsWindow::normal_state() const {
  return !(windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
}

void StatisticsWindow::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  lay_out();
  QRect outer = outer_rect();
  // The layout above follows each resize, but only a size at or above the minimum, in the normal
  // state and after the first showing, is stored.
  if (placed_ && normal_state() && outer.width() >= minimum_width && outer.height() >= minimum_height) {
    write_int(SECTION, "width", outer.width());
    write_int(SECTION, "height", outer.height());
  }
}

void StatisticsWindow::moveEvent(QMoveEvent* event) {
  QDialog::moveEvent(event);
  if (!placed_ || !normal_state()) return;
  QScreen* screen = QGuiApplication::primaryScreen();
  QSize screen_size = screen ? screen->geometry().size() : QSize(1024, 768);
  QRect outer = outer_rect();
  // On a screen 1080 high a top of 1054 is stored and 1055 is not. The two coordinates are tested
  // separately, so one may be stored while the other keeps its earlier value.
  if (outer.top() < screen_size.height() - keep_on_screen) write_int(SECTION, "top", outer.top());
  if (outer.left() < screen_size.width() - keep_on_screen) write_int(SECTION, "left", outer.left());
}

void StatisticsWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  lay_out();
  // Comes after the base class and the layout, so that the geometry events belonging to the first
  // showing are not taken for the user's.
  placed_ = true;
}

// The recording box itself, OK and Cancel are left out, otherwise recording could not be switched
// on again from here.
void StatisticsWindow::enable_controls() {
  bool on = recording_->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{group_, all_, individual_, view_, print_}) w->setEnabled(on);
  for (QAbstractButton* b : days_->buttons()) b->setEnabled(on);
  // The client list only serves "Show individual connections".
  clients_->setEnabled(on && individual_->isChecked());
}

// Run when the view mode or client changes: the old text and the pressed day would no longer match
// the selection.
void StatisticsWindow::clear_view_and_days() {
  view_->clear();
  // An exclusive group always keeps one button down; all up needs it lifted for a moment.
  days_->setExclusive(false);
  for (QAbstractButton* b : days_->buttons()) b->setChecked(false);
  days_->setExclusive(true);
}

// Changes only what is enabled; the setting is stored in accept(), so Cancel drops the change.
void StatisticsWindow::recording_switched() { enable_controls(); }

void StatisticsWindow::view_switched() {
  enable_controls();
  clear_view_and_days();
}

void StatisticsWindow::client_chosen() { clear_view_and_days(); }

void StatisticsWindow::day_chosen(int weekday) {
  if (weekday < 0 || weekday > 6) return;
  // A click has already pressed the button; this keeps it pressed for a direct call too.
  days_->button(weekday)->setChecked(true);
  view_->clear();
  if (clients_->count() == 0) return;  // nobody recorded yet: nothing to show
  if (all_->isChecked()) {
    show_combined_listing(weekday);
    return;
  }
  // With no current entry (-1) the first client is taken; the count check above guarantees that
  // there is one.
  int index = clients_->currentIndex() >= 0 ? clients_->currentIndex() : 0;
  show_text(day_file_view_text(clients_->itemData(index).toByteArray().toStdString(), weekday));
}

// The listing goes through a file in the program folder, which is read back and removed. If it
// cannot be created, the view stays empty, as day_chosen() has cleared it, and only the trace
// tells.
void StatisticsWindow::show_combined_listing(int weekday) {
  std::vector<std::string> clients;
  for (int i = 0; i < clients_->count(); ++i) clients.push_back(clients_->itemData(i).toByteArray().toStdString());
  std::string path = program_path(LISTING_FILE);
  if (!write_combined_listing(clients, weekday, path)) {
    trace_linef("Cannot create %s: %s", path.c_str(), last_file_error().c_str());
    return;
  }
  show_text(view_text(path));
  remove_file(path.c_str());
}

void StatisticsWindow::show_text(const std::string& bytes) { view_->setPlainText(text_for_view(bytes)); }

void StatisticsWindow::print_view() {
  // An empty document still counts as one block.
  if (view_->document()->blockCount() <= 1) return;  // a single line or nothing
  QPrinter printer(QPrinter::HighResolution);
  int copies = 1;
  if (!ask_for_printer(printer, copies)) return;
  QStringList lines = view_->toPlainText().split(u'\n');
  QFont font = view_->font();
  // Changes a copy of the font, so the view keeps its own size.
  font.setPointSize(10);
  if (!print_lines(printer, DOCUMENT_NAME, lines, copies, font)) trace_line("Printing the web connection log failed");
}

// Stores the setting before the base class ends the dialog through done().
void StatisticsWindow::accept() {
  write_text(SECTION, "use", recording_->isChecked() ? "1" : "0");
  QDialog::accept();
}

// Accepting and rejecting both pass through here. The pointer is cleared at once rather than left
// to the destructor, because deletion on close happens later.
void StatisticsWindow::done(int result) {
  if (open_window == this) open_window = nullptr;
  QDialog::done(result);
}

QWidget* open_statistics_window() {
  if (open_window) return nullptr;  // a second request while it is open is ignored
  auto* window = new StatisticsWindow;
  window->show();
  return window;
}

StatisticsWindow* statistics_window() { return open_window; }

}  // namespace qp::ui
