// One loop: engine sockets and timers are served inside a modal Qt dialog, and a pumping engine
// handler lets Qt's events run.
#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>

#include <functional>

#include "core/dialogs.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "ui/shared_dialogs.h"
#include "ui_support.h"

using namespace qp;
using namespace qp::ui;
using qp::testing::UiTest;

namespace {

constexpr unsigned MSG_SOCKET = WM_USER + 77;

struct Served {
  int accepts = 0;
  int reads = 0;
  int timer_ticks = 0;
  bool box_was_up = false;
  Socket accepted = 0;
};
Served served;
QEventLoop* waiting = nullptr;

void close_active_modal() {
  if (QWidget* modal = QApplication::activeModalWidget()) {
    served.box_was_up = true;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) box->done(QMessageBox::No);
  }
}

// The last resort should the engine never answer: the box is closed with Yes (and the checks
// fail) once it has been up for BOX_LIMIT_MS; `then` runs after. Counted from when the box is
// up, not from before it is made: making a box can take many seconds on a busy machine (the
// font database being built), and every timer due meanwhile fires in one round once its loop
// runs, a limit among them, before the engine's notifier has its turn.
constexpr int BOX_LIMIT_MS = 10000;

class BoxLimit {
 public:
  explicit BoxLimit(std::function<void()> then = {}) : then_(std::move(then)) {
    limit_.setSingleShot(true);
    QObject::connect(&watch_, &QTimer::timeout, [this] {
      if (!QApplication::activeModalWidget()) return;
      watch_.stop();
      limit_.start(BOX_LIMIT_MS);
    });
    QObject::connect(&limit_, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->done(QMessageBox::Yes);
      if (then_) then_();
    });
    watch_.start(10);
  }

 private:
  std::function<void()> then_;
  QTimer watch_;
  QTimer limit_;
};

LResult socket_proc(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  if (message != MSG_SOCKET) return default_window_proc(window, message, wparam, lparam);
  auto socket = static_cast<Socket>(wparam);
  long event = select_event(lparam);
  if (event == FD_ACCEPT) {
    ++served.accepts;
    served.accepted = accept_socket(socket, nullptr);
    async_select(served.accepted, window, MSG_SOCKET, FD_READ | FD_CLOSE);
  } else if (event == FD_READ) {
    char buf[64];
    if (recv_socket(socket, buf, sizeof buf) > 0) ++served.reads;
    close_active_modal();  // the engine answered while the box was up: let the test go on
  }
  return 0;
}

class OneLoopTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    served = Served{};
    register_class("test_one_loop", socket_proc);
    window_handle_ = create_window("test_one_loop", 0, "");
  }
  void TearDown() override {
    for (Socket s : {listener_, client_, served.accepted})
      if (s > 0) close_socket(s);
    destroy_window(window_handle_);
    UiTest::TearDown();
  }
  Hwnd window_handle_ = 0;
  Socket listener_ = 0;
  Socket client_ = 0;
};

TEST_F(OneLoopTest, EngineSocketsAreServedWhileAModalBoxIsOpen) {
  listener_ = open_stream_socket();
  ASSERT_GT(listener_, 0);
  ASSERT_EQ(bind_socket(listener_, make_addr(host_to_net32(0x7F000001), 0)), 0);
  ASSERT_EQ(listen_socket(listener_, 5), 0);
  SockAddr4 bound{};
  ASSERT_EQ(socket_name(listener_, &bound), 0);
  ASSERT_EQ(async_select(listener_, window_handle_, MSG_SOCKET, FD_ACCEPT), 0);

  // A client connects and sends once the box is up; the box closes when the engine has read it.
  QTimer::singleShot(0, [&] {
    client_ = open_stream_socket();
    connect_socket(client_, bound);
  });
  QTimer::singleShot(20, [&] { send_socket(client_, "hello", 5); });
  BoxLimit limit;
  QtDialogs qt;
  int answer = qt.message_box("Error port 80 is already in use. Do you want to find a free port?", "Warning",
                              MB_YESNO | MB_ICONQUESTION);
  EXPECT_EQ(served.accepts, 1);
  EXPECT_EQ(served.reads, 1);
  EXPECT_TRUE(served.box_was_up);
  EXPECT_EQ(answer, IDNO);
}

int box_answer = 0;
LResult box_opening_proc(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  if (message == WM_USER + 7) {
    QtDialogs qt;
    box_answer = qt.message_box("Do you want to always use port 81?", "Information", MB_YESNO);
    if (waiting) waiting->quit();
    return 0;
  }
  return default_window_proc(window, message, wparam, lparam);
}

TEST_F(OneLoopTest, ABoxOpenedByAnEngineHandlerStillServesTheEngine) {
  // The handler is itself run from Qt's loop; the socket is served inside its box.
  listener_ = open_stream_socket();
  ASSERT_EQ(bind_socket(listener_, make_addr(host_to_net32(0x7F000001), 0)), 0);
  ASSERT_EQ(listen_socket(listener_, 5), 0);
  SockAddr4 bound{};
  ASSERT_EQ(socket_name(listener_, &bound), 0);
  ASSERT_EQ(async_select(listener_, window_handle_, MSG_SOCKET, FD_ACCEPT), 0);
  register_class("test_box_opening", box_opening_proc);
  Hwnd w = create_window("test_box_opening", 0, "");
  QEventLoop loop;
  waiting = &loop;
  box_answer = 0;
  post_message(w, WM_USER + 7, 0, 0);
  QTimer::singleShot(10, [&] {
    client_ = open_stream_socket();
    connect_socket(client_, bound);
  });
  QTimer::singleShot(30, [&] { send_socket(client_, "hello", 5); });
  BoxLimit limit([&] { loop.quit(); });
  loop.exec();
  waiting = nullptr;
  EXPECT_EQ(served.reads, 1);
  EXPECT_TRUE(served.box_was_up);
  EXPECT_EQ(box_answer, IDNO);
  destroy_window(w);
}

LResult pump_then_box_proc(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  if (message == WM_USER + 8) {
    // A click handled while a handler pumps opens a box: the engine is served inside it.
    QTimer::singleShot(0, [] {
      QtDialogs qt;
      box_answer = qt.message_box("Please select an address...", "Information", MB_YESNO);
    });
    pump_messages();
    if (waiting) waiting->quit();
    return 0;
  }
  return default_window_proc(window, message, wparam, lparam);
}

TEST_F(OneLoopTest, ABoxOpenedWhileAHandlerPumpsStillServesTheEngine) {
  listener_ = open_stream_socket();
  ASSERT_EQ(bind_socket(listener_, make_addr(host_to_net32(0x7F000001), 0)), 0);
  ASSERT_EQ(listen_socket(listener_, 5), 0);
  SockAddr4 bound{};
  ASSERT_EQ(socket_name(listener_, &bound), 0);
  ASSERT_EQ(async_select(listener_, window_handle_, MSG_SOCKET, FD_ACCEPT), 0);
  register_class("test_pump_then_box", pump_then_box_proc);
  Hwnd w = create_window("test_pump_then_box", 0, "");
  QEventLoop loop;
  waiting = &loop;
  box_answer = 0;
  post_message(w, WM_USER + 8, 0, 0);
  QTimer::singleShot(10, [&] {
    client_ = open_stream_socket();
    connect_socket(client_, bound);
  });
  QTimer::singleShot(30, [&] { send_socket(client_, "hello", 5); });
  BoxLimit limit([&] { loop.quit(); });
  loop.exec();
  waiting = nullptr;
  EXPECT_EQ(served.reads, 1);
  EXPECT_TRUE(served.box_was_up);
  EXPECT_EQ(box_answer, IDNO);
  destroy_window(w);
}

void count_tick(Hwnd, unsigned, std::uintptr_t, std::uint32_t) {
  ++served.timer_ticks;
  close_active_modal();
}

TEST_F(OneLoopTest, EngineTimersFireWhileAModalBoxIsOpen) {
  std::uintptr_t id = set_timer(0, 0, 10, count_tick);
  ASSERT_NE(id, 0u);
  BoxLimit limit;
  QtDialogs qt;
  int answer = qt.message_box("Found port 81 free. Do you want to use it?", "Information", MB_YESNO);
  kill_timer(0, id);
  EXPECT_GE(served.timer_ticks, 1);
  EXPECT_EQ(answer, IDNO);
}

bool qt_event_ran = false;
LResult pumping_proc(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  if (message == WM_USER + 5) {
    // A handler that waits and pumps, as the dialler does: Qt's events run inside.
    QTimer::singleShot(0, [] { qt_event_ran = true; });
    pump_messages();
    return qt_event_ran ? 1 : 0;
  }
  return default_window_proc(window, message, wparam, lparam);
}

int ran_inside = -1;
LResult pumping_from_qt_proc(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  if (message == WM_USER + 6) {
    qt_event_ran = false;
    QTimer::singleShot(0, [] { qt_event_ran = true; });
    pump_messages();
    ran_inside = qt_event_ran ? 1 : 0;
    if (waiting) waiting->quit();
    return 0;
  }
  return default_window_proc(window, message, wparam, lparam);
}

TEST_F(OneLoopTest, AHandlerRunByQtsLoopPumpsQtEventsToo) {
  // The message is served by the socket notifier inside Qt's loop; its handler pumps.
  register_class("test_pumping_from_qt", pumping_from_qt_proc);
  Hwnd w = create_window("test_pumping_from_qt", 0, "");
  QEventLoop loop;
  waiting = &loop;
  ran_inside = -1;
  post_message(w, WM_USER + 6, 0, 0);
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  loop.exec();
  waiting = nullptr;
  EXPECT_EQ(ran_inside, 1);
  destroy_window(w);
}

TEST_F(OneLoopTest, PumpingInsideAHandlerLetsQtEventsRun) {
  register_class("test_pumping", pumping_proc);
  Hwnd w = create_window("test_pumping", 0, "");
  qt_event_ran = false;
  EXPECT_EQ(send_message(w, WM_USER + 5, 0, 0), 1);
  destroy_window(w);
}

// A busy engine: every message posts the next, as a proxy under load always has work waiting.
constexpr int kBusyMessages = 200000;
int busy_handled = 0;
LResult busy_proc(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  if (message == WM_USER + 9) {
    if (++busy_handled < kBusyMessages) post_message(window, WM_USER + 9, 0, 0);
    return 0;
  }
  return default_window_proc(window, message, wparam, lparam);
}

TEST_F(OneLoopTest, QtEventsRunWhileTheEngineStaysBusy) {
  register_class("test_busy", busy_proc);
  Hwnd w = create_window("test_busy", 0, "");
  busy_handled = 0;
  int handled_when_qt_ran = -1;
  QEventLoop loop;
  post_message(w, WM_USER + 9, 0, 0);
  // A click, a repaint: it must not wait until the engine has nothing left to do.
  QTimer::singleShot(0, [&] {
    handled_when_qt_ran = busy_handled;
    loop.quit();
  });
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_GE(handled_when_qt_ran, 0);
  EXPECT_LT(handled_when_qt_ran, kBusyMessages / 2);
  // And the engine goes on after it.
  QEventLoop rest;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (busy_handled >= kBusyMessages) rest.quit();
  });
  poll.start(5);
  QTimer::singleShot(20000, &rest, &QEventLoop::quit);
  rest.exec();
  EXPECT_EQ(busy_handled, kBusyMessages);
  destroy_window(w);
}

}  // namespace
