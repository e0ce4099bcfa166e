// The tray icon's add timer, its retries and trace lines, the animation and the tip.
#include <QSystemTrayIcon>

#include "core/event_log.h"
#include "platform/files.h"
#include "ui/art.h"
#include "platform/clock.h"
#include "ui/tray.h"
#include "ui_support.h"

using namespace qp;
using namespace qp::ui;
using qp::testing::UiTest;

namespace {

// Drives the tray code on a frozen clock. A test fakes whether the desktop has a tray, starts
// tray_timer, then moves time with tick, so timers run at known moments while messages are pumped.
// Results are read from tray_state, tray_icon and the trace file. The icon, the override and the
// clock outlive a single test, so TearDown resets them before the base class cleans up.
class TrayTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    write_text("options", "log", "1");
    set_trace_folder(folder_.path());
    make_folder_for_trace();
    test_clock::freeze(true);
  }
  void TearDown() override {
    remove_tray_icon();
    set_tray_available_override(-1);
    test_clock::reset();
    UiTest::TearDown();
  }
  void make_folder_for_trace() { ASSERT_TRUE(qp::make_folder((folder_.path() + "/event log").c_str())); }
  std::string trace() { return qp::testing::read_file(trace_file_path()); }
  static int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  void tick(unsigned ms) {
    test_clock::advance(ms);
    pump_messages();
  }
};

TEST_F(TrayTest, PingPongOfEightPictures) {
  const int expected[15] = {8, 8, 7, 6, 5, 4, 3, 2, 1, 2, 3, 4, 5, 6, 7};
  // Thirty steps are two rounds of 15. Picture 8 shows twice where a round begins and 1 only once,
  // so steps 14 to 17 give 7, 8, 8, 7.
  for (int step = 0; step < 30; ++step) EXPECT_EQ(tray_picture_of_step(step), expected[step % 15]) << step;
  // Every frame is a picture of its own.
  for (int a = 1; a <= 8; ++a)
    for (int b = a + 1; b <= 8; ++b)
      EXPECT_NE(tray_frame(a).pixmap(32, 32).toImage(), tray_frame(b).pixmap(32, 32).toImage()) << a << b;
}

TEST_F(TrayTest, WithoutATrayAddingIsRetriedEveryTwoSecondsWithTraceLines) {
  set_tray_available_override(0);
  // The id is kept to check later that tray_timer stopped its own timer.
  std::uintptr_t id = set_timer(0, 0, TRAY_ADD_MS, tray_timer);
  for (int i = 0; i < 3; ++i) tick(TRAY_ADD_MS);
  EXPECT_FALSE(tray_state().added);
  EXPECT_EQ(tray_state().attempts, 3);
  std::string t = trace();
  // The heading is traced once for the whole series, the result once per attempt.
  EXPECT_EQ(occurrences(t, "Creating tray icon"), 1) << t;
  EXPECT_EQ(occurrences(t, "NIM_ADD returns 0x0"), 3) << t;
  // The desktop gets a tray: the next tick adds the icon and the add timer stops.
  set_tray_available_override(1);
  tick(TRAY_ADD_MS);
  EXPECT_TRUE(tray_state().added);
  EXPECT_EQ(occurrences(trace(), "NIM_ADD returns 0x1"), 1);
  EXPECT_FALSE(kill_timer(0, id));  // already stopped
  tick(TRAY_ADD_MS);
  // Three failures and one success make 4; a timer still running would have made it 5.
  EXPECT_EQ(tray_state().attempts, 4);
}

TEST_F(TrayTest, AnimatesEvery200MsWithThePortInTheTip) {
  write_int("ProxyServices", "web", 8080);
  set_tray_available_override(1);
  set_timer(0, 0, TRAY_ADD_MS, tray_timer);
  tick(TRAY_ADD_MS);
  ASSERT_TRUE(tray_state().added);
  ASSERT_NE(tray_icon(), nullptr);
  // The port is not in the tip until the animation has run.
  EXPECT_EQ(tray_state().tip, "Quellport");
  std::vector<int> shown;
  for (int i = 0; i < 16; ++i) {
    tick(TRAY_FRAME_MS);
    shown.push_back(tray_state().picture);
  }
  // The sixteenth frame is step 15, which starts the next round at 8.
  EXPECT_EQ(shown, (std::vector<int>{8, 8, 7, 6, 5, 4, 3, 2, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(tray_state().tip, "Quellport - port 8080");
  EXPECT_EQ(tray_icon()->toolTip(), "Quellport - port 8080");
  // Removed at exit: the icon goes and the animation stops.
  std::uintptr_t animation = tray_state().animation_timer;
  remove_tray_icon();
  EXPECT_EQ(tray_icon(), nullptr);
  EXPECT_FALSE(kill_timer(0, animation));
}

}  // namespace
