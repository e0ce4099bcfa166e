// The status bar and exchange box models.
#include <gtest/gtest.h>

#include "core/exchange_box.h"
#include "core/runtime.h"
#include "core/status_bar.h"
#include "platform/window.h"

using namespace qp;

namespace {

// Shared with the plain callback function below, so the test resets it before counting.
int redraws = 0;
void count_redraw(void*) { ++redraws; }

TEST(StatusBar, TwoPartsCountTheirChanges) {
  StatusBar bar;
  bar.set_observer(count_redraw, nullptr);
  redraws = 0;
  bar.set_text(0, "Disconnection will occur in 02:59");
  bar.set_text(1, "right");
  bar.set_text(1, "right");  // no change
  bar.set_text(2, "ignored");
  bar.set_text(-1, "ignored");
  EXPECT_EQ(bar.text(0), "Disconnection will occur in 02:59");
  EXPECT_EQ(bar.text(1), "right");
  EXPECT_EQ(bar.text(2), "");
  // Of the five calls only two change a part: the repeated text and the parts 2 and -1 count for
  // nothing.
  EXPECT_EQ(bar.revision(), 2u);
  EXPECT_EQ(redraws, 2);
}

LResult plain(Hwnd w, unsigned m, WParam wp, LParam lp) { return default_window_proc(w, m, wp, lp); }

TEST(ExchangeBox, TextThroughTheWindowAndMadeAgainWithItsOwner) {
  register_class("ExchangeBoxTestMain", plain);
  runtime.main_window = create_window("ExchangeBoxTestMain", 0, "main");
  Hwnd box = exchange_box();
  ASSERT_NE(box, 0u);
  EXPECT_EQ(parent_window(box), runtime.main_window);
  set_exchange_text("office");
  EXPECT_EQ(exchange_text(), "office");
  // What the helper's WM_SETTEXT does when it arrives.
  send_message(box, WM_SETTEXT, 0, reinterpret_cast<LParam>("BUSY"));
  EXPECT_EQ(exchange_text(), "BUSY");
  // Here the limit is the number of characters returned: 2 gives "BU".
  EXPECT_EQ(exchange_text(2), "BU");

  // Destroying the owner takes the box with it. The handle is cleared before the next
  // exchange_box() call, which must then make a new, empty box instead of returning the dead one.
  destroy_window(runtime.main_window);
  runtime.main_window = 0;
  EXPECT_FALSE(is_window(box));
  Hwnd again = exchange_box();
  ASSERT_NE(again, 0u);
  EXPECT_NE(again, box);
  EXPECT_EQ(exchange_text(), "");
  // This box was made without a main window, so nothing else would take it down.
  destroy_window(again);
  unregister_class("ExchangeBoxTestMain");
}

}  // namespace
