/*
 * Joins a Qt widget to an engine window, so that the program can command and destroy the widget
 * through a handle. User actions end in command(), which asks for the password where one is needed
 * and opens guarded dialogs through once(). Exit saves the position and sends WM_CLOSE to the
 * hidden main window; the destruction returns through engine_window_destroyed(), which detaches
 * the widget and deletes it later. The status bar and exchange box call back into the widget
 * through observers, so these are removed before it goes.
 */
#include "ui/main_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>
#include <QStatusBar>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>

#include "core/connections.h"
#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/exchange_box.h"
#include "core/frontend.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/status_bar.h"
#include "core/status_list.h"
#include "dialup/dialler.h"
#include "dialup/inactivity.h"
#include "platform/files.h"
#include "platform/process.h"
#include "ui/art.h"
#include "ui/connections_panel.h"
#include "ui/documents.h"
#include "ui/engine_loop.h"
#include "ui/password.h"
#include "ui/qt_frontend.h"
#include "ui/shared_dialogs.h"
#include "ui/small_windows.h"
#include "ui/status_list_view.h"

namespace qp::ui {
namespace {

constexpr const char* MAIN_WINDOW_CLASS = "QuellportMainWindow";
constexpr const char* TITLE = " Quellport";

// Set by the constructor and cleared by whichever comes first, the engine window's destruction or
// the widget's destructor.
MainWindow* the_window = nullptr;

// The engine's side of the main window: commands and closes sent to its handle reach the
// widget; its destruction by the exit steps takes the widget with it.
LResult main_window_proc(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  // Null until the constructor stores the widget, which is after create_window() returns, and null
  // again once either side is being destroyed. The cases below therefore test it.
  auto* widget = reinterpret_cast<MainWindow*>(window_data(window));
  switch (message) {
    case WM_COMMAND:
      // The low 16 bits carry the command id; the largest one, 40054, fits.
      if (widget) widget->command(static_cast<int>(wparam & 0xFFFF));
      return 0;
    case WM_CLOSE:
      if (widget) widget->command(CMD_EXIT);
      return 0;
    case WM_DESTROY:
      if (widget) widget->engine_window_destroyed();
      // The widget lives on until its deferred deletion, but messages to this handle must no
      // longer reach it.
      set_window_data(window, 0);
      return 0;
    default:
      return default_window_proc(window, message, wparam, lparam);
  }
}

struct ButtonLook {
  int id;
  const char* picture;
  const char* text;
  const char* hint;
};

// In the order of the three-by-three block, row by row (the logo takes the middle).
constexpr ButtonLook BUTTONS[7] = {
    {BTN_DISCONNECT, "button_disconnect", "", "Disconnect from internet"},
    {BTN_STATISTICS, "button_statistics", "Statistics", "Show user statistics"},
    {BTN_CACHE, "button_cache", "Cache", "Show cache window"},
    {BTN_CONFIGURE, "button_configure", "", "Configure server"},
    {BTN_HELP, "button_help", "", "Run help system"},
    {BTN_ABOUT, "button_about", "", "Show about window"},
    {BTN_CLOSE, "button_close", "", "Close server"},
};

// The position in this array is the page number: entry i gets the id CMD_SETTINGS_FIRST + i, so
// "Web Filters..." at index 5 is 40048 and opens page 5. The order and the id range must change
// together.
constexpr const char* SETTINGS_ITEMS[7] = {"Connecting...",        "Services...",    "Email and News...",
                                           "User Services...",     "Access Restrictions...",
                                           "Web Filters...",       "Options..."};

// The pointers are tested when a command runs, so they may be filled in after the window has been
// created.
DialogOpeners openers;

}  // namespace

DialogOpeners& dialog_openers() { return openers; }
MainWindow* main_window() { return the_window; }

// The answer is false only when installing would be possible and needed. If either file is missing
// from the program folder the result is true, and the Help button goes straight to the document.
bool help_viewer_present() {
  auto here = [](const char* name) { return file_exists(program_path(name).c_str()); };
  bool viewer_on_system = file_exists("/usr/bin/xdg-open") || file_exists("/bin/xdg-open");
  return !(here("qlport.chm") && here("hhupd.exe") && !viewer_on_system);
}

// ---- picture buttons ----

PictureButton::PictureButton(int id, const QString& picture, const QString& text, const QString& hint,
                             QWidget* parent)
    : QPushButton(text, parent), picture_(picture) {
  setObjectName(QString::number(id));
  setToolTip(hint);
  // Focus comes by Tab only, so a mouse click leaves the keyboard focus where it was.
  setFocusPolicy(Qt::TabFocus);
}

// Draws the background, bevel, picture and focus frame itself; the button's text is not painted. A
// 56 by 56 button gives a picture of side 44 at 6,6, which moves to 7,7 while the button is
// pressed. At 12 pixels or less there is no room for a picture and painting stops after the bevel.
void PictureButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(192, 192, 192));
  QStyleOptionButton option;
  option.initFrom(this);
  option.state |= isDown() ? QStyle::State_Sunken : QStyle::State_Raised;
  style()->drawPrimitive(QStyle::PE_PanelButtonBevel, &option, &p, this);
  int side = qMin(width(), height()) - 12;
  if (side <= 0) return;
  int shift = isDown() ? 1 : 0;
  p.drawPixmap((width() - side) / 2 + shift, (height() - side) / 2 + shift, picture(picture_, side, side));
  // Without it a keyboard user cannot tell which button Space or Enter would press.
  if (hasFocus()) {
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = rect().adjusted(4, 4, -4, -4);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &p, this);
  }
}

void PictureButton::keyPressEvent(QKeyEvent* event) {
  // As in a dialog, Enter presses the button that has the focus.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    click();
    return;
  }
  QPushButton::keyPressEvent(event);
}

// ---- the window ----

MainWindow::MainWindow() : QWidget(nullptr) {
  setObjectName("103");
  setWindowTitle(TITLE);
  setWindowIcon(program_icon());
  // Closing or hiding this window must not make Qt end the program; the exit steps decide that.
  setAttribute(Qt::WA_QuitOnClose, false);

  menu_ = new QMenuBar(this);
  auto add = [this](QMenu* m, const char* text, int id) {
    QAction* a = m->addAction(text);
    a->setObjectName(QString::number(id));
    connect(a, &QAction::triggered, this, [this, id] { command(id); });
  };
  QMenu* file = menu_->addMenu("&File");
  add(file, "Select Address...", CMD_SELECT_ADDRESS);
  file->addSeparator();
  add(file, "Exit", CMD_EXIT);
  QMenu* settings = menu_->addMenu("&Settings");
  for (int i = 0; i < 7; ++i) add(settings, SETTINGS_ITEMS[i], CMD_SETTINGS_FIRST + i);
  QMenu* cache = menu_->addMenu("&Cache");
  add(cache, "Configure...", CMD_CACHE);
  QMenu* help = menu_->addMenu("&Help");
  add(help, "Contents", CMD_HELP_CONTENTS);
  add(help, "How to configure browser...", CMD_BROWSER_GUIDE);
  add(help, "Run Wizard...", CMD_WIZARD);
  help->addSeparator();
  add(help, "Technical Support...", CMD_SUPPORT);
  add(help, "About...", CMD_ABOUT);

  // The controls below are children of this widget, so the coordinates in lay_out() count from
  // beneath the menu bar.
  client_ = new QWidget(this);
  caption_ = new QPushButton("Event Log", client_);
  caption_->setObjectName("1044");
  caption_->setFocusPolicy(Qt::NoFocus);
  caption_->setFixedHeight(14);
  QFont small = caption_->font();
  small.setPixelSize(10);
  caption_->setFont(small);
  status_view_ = new StatusListView(client_);
  panel_ = new ConnectionsPanel(client_);
  panel_->resize(panel_width, panel_->height());
  for (int i = 0; i < 7; ++i) {
    const ButtonLook& b = BUTTONS[i];
    buttons_[i] = new PictureButton(b.id, b.picture, b.text, b.hint, client_);
    buttons_[i]->resize(button_width, button_height);
    connect(buttons_[i], &QPushButton::clicked, this, [this, id = b.id] { command(id); });
  }
  logo_ = new QLabel(client_);
  logo_->setObjectName("1015");
  logo_->setPixmap(picture("logo", 88, 32));
  logo_->resize(88, 32);
  // A hidden, read-only copy of the exchange box's text, filled by sync_exchange_box().
  exchange_edit_ = new QLineEdit(client_);
  exchange_edit_->setObjectName("1177");
  exchange_edit_->setVisible(false);
  exchange_edit_->setReadOnly(true);
  status_bar_ = new QStatusBar(client_);
  status_bar_->setObjectName("5000");
  status_bar_->setSizeGripEnabled(true);
  part1_ = new QLabel(status_bar_);
  part1_->setObjectName("5000.1");
  part1_->setFixedWidth(first_part_width);
  part2_ = new QLabel(status_bar_);
  part2_->setObjectName("5000.2");
  status_bar_->addWidget(part1_);
  status_bar_->addWidget(part2_, 1);

  // The engine window the rest of the program knows as the main window.
  register_class(MAIN_WINDOW_CLASS, main_window_proc);
  handle_ = create_window(MAIN_WINDOW_CLASS, 0, TITLE);
  // From here on, messages sent to the handle reach this object, so the destructor has to clear
  // the pointer again.
  set_window_data(handle_, reinterpret_cast<std::intptr_t>(this));
  the_window = this;

  // Creation steps: position, title, scroll extent, handle, "Total", exchange box, status bar.
  place_initially();
  // Needs the size set by place_initially(). At the template width of 484 the list is 484 - 176 -
  // 20 = 288 wide and the extent becomes 576; 500 is used when no width is left.
  int list_width = outer_rect().width() - panel_width - 20;
  status_view_->delegate()->set_extent(list_width > 0 ? 2 * list_width : 500);
  runtime.main_window = handle_;
  add_connections_row("Total", 0);
  create_exchange_box(handle_);
  // The observers are plain functions that get this object as their argument. Both must be unset
  // before the object is gone, which the destructor and engine_window_destroyed() do.
  set_exchange_box_observer([](void* self) { static_cast<MainWindow*>(self)->sync_exchange_box(); }, this);
  status_bar().set_observer([](void* self) { static_cast<MainWindow*>(self)->sync_status_bar(); }, this);
  // Picks up text that was set before the observers were in place.
  sync_status_bar();
  sync_exchange_box();
  status_list().attach();
  lay_out();
}

// Serves two paths. After engine_window_destroyed() the handle is 0 and the last block is skipped;
// when the widget is deleted first, it takes the engine window with it.
MainWindow::~MainWindow() {
  if (the_window == this) the_window = nullptr;
  status_bar().set_observer(nullptr, nullptr);
  set_exchange_box_observer(nullptr, nullptr);
  if (runtime.main_window == handle_) runtime.main_window = 0;
  if (handle_ && is_window(handle_)) {
    // Cleared before destroying, or WM_DESTROY would call engine_window_destroyed() on an object
    // already in its destructor.
    set_window_data(handle_, 0);
    destroy_window(handle_);
  }
}

void MainWindow::engine_window_destroyed() {
  if (runtime.main_window == handle_) runtime.main_window = 0;
  // Tells the destructor that the engine window is gone, so it is not destroyed a second time.
  handle_ = 0;
  if (the_window == this) the_window = nullptr;
  status_bar().set_observer(nullptr, nullptr);
  set_exchange_box_observer(nullptr, nullptr);
  hide();
  // The sheet and the other windows opened from here belong to the hidden main window, which
  // the exit steps destroy next: they close with it, writing nothing more.
  for (Guard* g : {&cache_, &statistics_, &wizard_, &support_, &about_, &settings_})
    if (g->window) g->window->close();
  // Possibly inside one of this window's own handlers (the Close button): deleted afterwards.
  deleteLater();
}

// The size hint is available before the menu has been laid out, which place_initially() relies on.
int MainWindow::menu_height() const { return menu_->sizeHint().height(); }

// The widget's own height includes the menu, whereas the fixed 46 pixels of non_client_height
// already count one. So the real menu height is taken off before the 46 are added: a 476 by 355
// widget with a 22 pixel menu measures 484 by 379.
QRect MainWindow::outer_rect() const {
  QRect frame = frameGeometry();
  return QRect(frame.left(), frame.top(), width() + frame_width, height() - menu_height() + non_client_height);
}

// The inverse of outer_rect() for the size: 484 by 379 with a 22 pixel menu resizes the widget to
// 476 by 355. The minimum size still applies, so callers that go below it must lift it first.
void MainWindow::place_outer(const QRect& outer) {
  move(outer.left(), outer.top());
  resize(outer.width() - frame_width, outer.height() - non_client_height + menu_height());
  lay_out();  // a hidden window gets its resize event only when shown
}

void MainWindow::place_initially() {
  setMinimumSize(minimum_width - frame_width, minimum_height - non_client_height + menu_height());
  int top = read_int("main", "top", -1);
  int left = read_int("main", "left", -1);
  int width = read_int("main", "width", -1);
  int height = read_int("main", "height", -1);
  const int w = template_width;
  const int h = template_height;
  // One absent value discards all four. A stored position cannot be mistaken for absent, since
  // save_position() writes only coordinates above 0.
  if (top == -1 || left == -1 || width == -1 || height == -1) {
    place_outer(QRect(0, 0, w, h));
    centre_on_screen(this);
    return;
  }
  QScreen* screen = QGuiApplication::primaryScreen();
  QSize screen_size = screen ? screen->geometry().size() : QSize(1024, 768);
  // Pulls a position back when too little of the window would show, measured by the template size
  // and not the stored one. On a screen 1080 high the limit is 1080 - 189 = 891, so a top of 900
  // becomes 1080 - 379 - 50 = 651; a top below -189 becomes 0.
  if (top > screen_size.height() - h / 2) top = screen_size.height() - h - 50;
  else if (top < -h / 2) top = 0;
  // The same for the left edge: on a screen 1920 wide, anything beyond 1678 becomes 1386, and
  // anything below -242 becomes 50.
  if (left > screen_size.width() - w / 2) left = screen_size.width() - w - 50;
  else if (left < -w / 2) left = 50;
  place_outer(QRect(left, top, width, height));
}

void MainWindow::lay_out() {
  menu_->setGeometry(0, 0, width(), menu_height());
  client_->setGeometry(0, menu_height(), width(), height() - menu_height());
  QRect outer = outer_rect();
  const int W = outer.width();
  const int H = outer.height();
  const int c = panel_width;
  const int bw = button_width;
  const int bh = button_height;
  // Differences can go negative: at the off-screen width of 100, the list would get 100 - 176 - 20
  // = -96.
  auto size = [](int v) { return v > 0 ? v : 0; };
  caption_->setGeometry(1, 3, size(W - c - 20), caption_->height());
  status_view_->setGeometry(1, 17, size(W - c - 20), size(H - 89));
  panel_->setGeometry(W - c - 15, 3, c, size(H - 260));
  // Same order as BUTTONS, with a single button in the middle row and the logo beside it. At 484
  // by 379 the columns start at 293, 351 and 409 and the rows at 124, 182 and 240, which leaves 2
  // pixels between the 56 pixel buttons.
  const QPoint places[7] = {
      {W - c - 15, H - 255},          {W - c + bw - 13, H - 255},          {W - c + 2 * bw - 11, H - 255},
      {W - c - 15, H + bh - 253},
      {W - c - 15, H + 2 * bh - 251}, {W - c + bw - 13, H + 2 * bh - 251}, {W - c + 2 * bw - 11, H + 2 * bh - 251},
  };
  for (int i = 0; i < 7; ++i) buttons_[i]->move(places[i]);
  logo_->move(W - c + bw + 6, H + bh - 238);
  // The status bar keeps to the bottom of the client area, as the control does by itself.
  int bar_height = status_bar_->sizeHint().height();
  // The bar is a child of client_, so its position comes from the client height set above, not
  // from the outer height.
  status_bar_->setGeometry(0, client_->height() - bar_height, width(), bar_height);
  for (auto* b : buttons_) b->update();
  logo_->update();
  panel_->update();
}

void MainWindow::resizeEvent(QResizeEvent*) { lay_out(); }

void MainWindow::sync_status_bar() {
  part1_->setText(QString::fromStdString(status_bar().text(0)));
  part2_->setText(QString::fromStdString(status_bar().text(1)));
}

void MainWindow::sync_exchange_box() {
  Hwnd box = existing_exchange_box();
  exchange_edit_->setText(box ? QString::fromStdString(window_text(box)) : QString());
}

// ---- minimise, restore, Esc, close ----

void MainWindow::minimise_off_screen() {
  minimised_ = true;
  // Read before the move, because restore_from_tray() returns the window to this rectangle.
  saved_rect_ = outer_rect();
  // The usual minimum of 460 by 363 would keep the window from shrinking to 100 by 100.
  setMinimumSize(0, 0);
  // Starting at -101 with a size of 100, the rectangle ends just short of the screen origin.
  place_outer(QRect(-101, -101, 100, 100));
  show();
}

void MainWindow::restore_from_tray() {
  if (minimised_) {
    minimised_ = false;
    // Puts back the limits that minimise_off_screen() lifted.
    setMinimumSize(minimum_width - frame_width, minimum_height - non_client_height + menu_height());
    place_outer(saved_rect_);
    show();
  }
  // Hidden by Esc, the window would otherwise have no way back at all.
  if (!isVisible()) show();
  raise();
  activateWindow();
  setFocus();
}

void MainWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized)) {
    // Instead of minimising: off screen, from where the tray icon brings it back.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    minimise_off_screen();
    return;
  }
  QWidget::changeEvent(event);
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    hide();
    return;
  }
  QWidget::keyPressEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Closing the window is the Exit command; the engine destroys the window if it goes ahead.
  event->ignore();
  command(CMD_EXIT);
}

// ---- commands ----

MainWindow::Guard* MainWindow::guard_for(int id) {
  // The cast is sound because the const overload returns a pointer to a member of this object,
  // which is not const here.
  return const_cast<Guard*>(static_cast<const MainWindow*>(this)->guard_for(id));
}

// Ids that lead to the same dialog share a guard, so the menu entry and the button cannot open two
// copies. The settings pages share one as well: asking for page 3 while page 0 is showing does
// nothing. Null means that the command has no guarded dialog.
const MainWindow::Guard* MainWindow::guard_for(int id) const {
  switch (id) {
    case CMD_CACHE:
    case BTN_CACHE: return &cache_;
    case BTN_STATISTICS: return &statistics_;
    case CMD_WIZARD: return &wizard_;
    case CMD_SUPPORT: return &support_;
    case CMD_ABOUT:
    case BTN_ABOUT: return &about_;
    case BTN_CONFIGURE: return &settings_;
    default: break;
  }
  if (id >= CMD_SETTINGS_FIRST && id <= CMD_SETTINGS_LAST) return &settings_;
  return nullptr;
}

bool MainWindow::dialog_open(int id) const {
  const Guard* g = guard_for(id);
  return g && g->open();
}

// A guard counts as open in two ways: running covers the time inside open(), when a modal dialog
// may be processing events, and window covers a modeless window for as long as it stays visible.
void MainWindow::once(int id, QWidget* (*open)(MainWindow*)) {
  Guard* g = guard_for(id);
  if (!g || g->open()) return;  // a second request while it is open is ignored
  // Set before the call, since the nested event loop of a modal dialog can deliver the same
  // command again.
  g->running = true;
  // The guard is a member of this object. If the program exits while open() runs, the widget may
  // be deleted, and writing to the guard afterwards would touch freed memory.
  QPointer<MainWindow> self(this);
  QWidget* shown = open(this);
  if (!self) return;  // the program closed meanwhile
  g->running = false;
  g->window = shown;
}

void MainWindow::open_settings(int page) {
  if (!check_the_password()) return;
  // Kept in a member because once() takes a plain function pointer, which cannot capture the page
  // number.
  settings_page_ = page;
  once(CMD_SETTINGS_FIRST + page, [](MainWindow* w) -> QWidget* {
    if (!openers.settings_sheet) {
      trace_line("Settings sheet not present");
      return nullptr;
    }
    return openers.settings_sheet(w->settings_page_);
  });
}

// Unknown ids are ignored. Help, the browser guide, support and About run without a password; the
// other commands check it first and leave everything unchanged when it is refused.
void MainWindow::command(int id) {
  if (id >= CMD_SETTINGS_FIRST && id <= CMD_SETTINGS_LAST) {
    open_settings(id - CMD_SETTINGS_FIRST);
    return;
  }
  switch (id) {
    case CMD_SELECT_ADDRESS:
      if (!check_the_password()) return;
      choose_machine_address(1, runtime.machine_address.data(), runtime.machine_address.size(),
                             runtime.machine_name.data(), runtime.machine_name.size());
      return;
    case CMD_EXIT:
    case BTN_CLOSE:
      if (!check_the_password()) return;
      exit_sequence();
      return;
    case BTN_CONFIGURE:
      open_settings(0);
      return;
    case CMD_CACHE:
    case BTN_CACHE:
      if (!check_the_password()) return;
      once(id, [](MainWindow*) -> QWidget* {
        if (!openers.cache_dialog) {
          trace_line("Cache dialog not present");
          return nullptr;
        }
        return openers.cache_dialog();
      });
      return;
    case BTN_STATISTICS:
      if (!check_the_password()) return;
      once(id, [](MainWindow*) -> QWidget* {
        if (!openers.statistics_window) {
          trace_line("Statistics window not present");
          return nullptr;
        }
        return openers.statistics_window();
      });
      return;
    case BTN_DISCONNECT:
      if (!check_the_password()) return;
      stop_inactivity_countdown();
      hang_up();
      status_bar().set_text(0, "");
      return;
    case CMD_HELP_CONTENTS:
      open_document("help/contents.htm");
      return;
    case BTN_HELP:
      // Only the button makes this check; the Contents entry in the menu opens the document
      // directly.
      if (help_viewer_present()) {
        open_document("help/contents.htm");
      } else if (qp::message_box("The help viewer is not installed. Do you want to install it now?", "Install Help",
                                 MB_YESNO | MB_ICONQUESTION) == IDYES) {
        // A negative result means that the installer did not start; it is traced and the command
        // simply ends.
        if (start_program(program_path("hhupd.exe"), {}, program_folder()) < 0) trace_line("Could not start hhupd.exe");
      }
      return;
    case CMD_BROWSER_GUIDE:
      open_document("configuring_internet_e.htm");
      return;
    case CMD_SUPPORT:
      once(id, [](MainWindow* w) -> QWidget* {
        // A child of the main window, which the exit steps may take away while it is up.
        QPointer<QDialog> dialog = make_support_dialog(w);
        keep_above_asking_window(dialog);
        {
          // The block ends the scope as soon as exec() returns, before the dialog is deleted.
          ModalScope scope;
          dialog->exec();
        }
        // If the main window has already taken its child with it, the pointer is null and the
        // delete does nothing.
        delete dialog.data();
        return nullptr;
      });
      return;
    case CMD_WIZARD:
      if (!check_the_password()) return;
      once(id, [](MainWindow*) -> QWidget* {
        ModalScope scope;
        frontend().run_setup_wizard();
        return nullptr;
      });
      return;
    case CMD_ABOUT:
    case BTN_ABOUT:
      once(id, [](MainWindow*) -> QWidget* {
        QWidget* about = make_about_window();
        about->show();
        // Modeless: returning the window lets the guard refuse a second one until this one is
        // closed or hidden.
        return about;
      });
      return;
    default:
      return;
  }
}

void MainWindow::save_position() {
  QRect outer = outer_rect();
  // Minimised, the window sits at -101,-101; the test keeps that from replacing the last usable
  // position and size.
  if (outer.top() > 0 && outer.left() > 0) {
    write_int("main", "top", outer.top());
    write_int("main", "left", outer.left());
    write_int("main", "width", outer.width());
    write_int("main", "height", outer.height());
  }
}

void MainWindow::exit_sequence() {
  // Saved first, because the close below leads to the destruction of the window.
  save_position();
  // The hidden main window's exit steps do the rest: the countdown, the line and its helper,
  // the HTTP proxy, the tray icon, then every window, which ends the loop.
  if (runtime.hidden_main_window) send_message(runtime.hidden_main_window, WM_CLOSE, 0, 0);
}

// ---- start-up's steps ----

Hwnd create_main_window(Hwnd) {
  // Nobody has to keep this pointer: the_window refers to it, and engine_window_destroyed()
  // schedules its deletion.
  auto* window = new MainWindow;
  return window->handle();
}

void show_main_window(Hwnd handle, bool off_screen) {
  MainWindow* window = the_window;
  // A handle that is not the present main window's is ignored, as is a call after that window has
  // gone.
  if (!window || window->handle() != handle) return;
  // Without a display nobody sees it: painting it (at every session that comes and goes)
  // would only cost the engine time.
  if (headless()) {
    trace_line("Main window not shown: no display");
    // Nor is its list: mirroring every line into the hidden view costs the engine more than
    // the request that caused the line. The lines still reach standard output.
    status_list().set_observer(nullptr, nullptr);
    return;
  }
  // Starting off screen records the rectangle from place_initially(), so the first restore from
  // the tray brings the window to its stored or centred place.
  if (off_screen) window->minimise_off_screen();
  else window->show();
}

}  // namespace qp::ui
