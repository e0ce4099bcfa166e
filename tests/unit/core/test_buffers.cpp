// Room taken only while needed: empty text without a block, a block at the first write, blocks
// reused from the cache, and spares given back to the system once a whole period passed
// without their being needed.
#include "core/buffers.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/window.h"

namespace qp {
namespace {

// A size of its own, so that no other user of the caches counts here.
constexpr std::size_t N = 4000;
using Room = OnDemand<N>;

std::size_t spares() { return detail::cache_of<N>().spares; }
std::size_t in_use() { return detail::cache_of<N>().in_use; }

TEST(Buffers, ReadingTakesNoRoomWritingDoesAndReleaseGivesItBack) {
  std::size_t before = in_use();
  Room room;
  EXPECT_FALSE(room.held());
  EXPECT_EQ(room.view(), "");
  EXPECT_EQ(room[N - 1], 0);
  room.clear();
  EXPECT_FALSE(room.held()) << "emptying takes no room";
  std::snprintf(room.data(), N, "held");
  EXPECT_TRUE(room.held());
  EXPECT_EQ(in_use(), before + 1);
  EXPECT_EQ(room.view(), "held");
  Room copy;
  copy = room;
  EXPECT_EQ(copy.view(), "held");
  Room empty;
  copy = empty;
  EXPECT_EQ(copy.view(), "") << "a copy of no room is empty text";
  room.release();
  EXPECT_FALSE(room.held());
  EXPECT_EQ(room.view(), "");
  // A block from the cache reads as empty text, whatever its last user left.
  const char* block = room.data();
  EXPECT_EQ(block[0], 0);
}

TEST(Buffers, SparesGoBackAfterAWholePeriodUnneededAndThoseInUseStay) {
  test_clock::freeze(true);
  trim_spare_blocks();
  trim_spare_blocks();  // whatever earlier tests left is gone
  ASSERT_EQ(spares(), 0u);
  std::vector<std::unique_ptr<Room>> peak;
  for (int i = 0; i < 50; ++i) {
    peak.push_back(std::make_unique<Room>());
    peak.back()->data()[0] = 'x';
  }
  std::size_t taken = in_use();
  peak.resize(10);  // 40 go back to the cache
  EXPECT_EQ(spares(), 40u);
  EXPECT_EQ(in_use(), taken - 40);
  // Reuse takes spares, not new memory.
  for (int i = 0; i < 5; ++i) {
    peak.push_back(std::make_unique<Room>());
    peak.back()->data()[0] = 'y';
  }
  EXPECT_EQ(spares(), 35u);
  // The trim timer's first period began with no spares, so none was unneeded for all of it;
  // after a whole period more the 35 go.
  auto period = [] {
    test_clock::advance(SPARE_TRIM_PERIOD_MS + 10);
    pump_messages();
  };
  period();
  EXPECT_EQ(spares(), 35u);
  period();
  EXPECT_EQ(spares(), 0u) << "none was needed for a whole period";
  // What is in use is never touched, and a spare needed within a period stays for the next.
  peak.resize(5);
  EXPECT_EQ(spares(), 10u);
  period();
  EXPECT_EQ(spares(), 10u);
  {
    Room again;
    again.data()[0] = 'z';
  }
  period();
  EXPECT_EQ(spares(), 1u) << "nine were not needed in the period, one was";
  period();
  EXPECT_EQ(spares(), 0u);
  EXPECT_EQ(in_use(), taken - 50 + 5);
  peak.clear();
  test_clock::reset();
}

}  // namespace
}  // namespace qp
