// The time-out wheel: never early and at most a second late, re-arming and stopping (from a
// handler too), moments beyond one turn of the wheel; the [timeouts] settings.
#include "core/timeouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "platform/window.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace qp;
using qp::testing::TempFolder;

namespace {

struct Fired {
  std::vector<std::pair<int, std::uint64_t>> calls;  // which time-out, when
};
Fired* fired = nullptr;

struct Probe {
  int id = 0;
  Timeout timeout;
  // What the handler does besides noting the call.
  Timeout* stops = nullptr;
  std::uint64_t rearm_after_ms = 0;
};

void note(Timeout* t) {
  auto* p = static_cast<Probe*>(t->owner);
  fired->calls.emplace_back(p->id, monotonic_ms());
  if (p->stops) stop_timeout(*p->stops);
  if (p->rearm_after_ms) {
    std::uint64_t again = p->rearm_after_ms;
    p->rearm_after_ms = 0;
    arm_timeout(*t, monotonic_ms() + again);
  }
}

class Timeouts : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::current_path(folder_.path());
    forget_settings_path();
    fired = &fired_;
    test_clock::freeze(true);
  }
  void TearDown() override {
    for (Probe& p : probes_) stop_timeout(p.timeout);
    test_clock::reset();
    fs::current_path(saved_);
    forget_settings_path();
    fired = nullptr;
  }
  Probe& probe(int id) {
    Probe& p = probes_[id];
    p.id = id;
    p.timeout.owner = &p;
    p.timeout.handler = note;
    return p;
  }
  // Moves the clock on in steps of `step_ms`, pumping after each, for `total_ms`.
  void run_for(std::uint64_t total_ms, std::uint64_t step_ms = 100) {
    for (std::uint64_t done = 0; done < total_ms; done += step_ms) {
      test_clock::advance(step_ms);
      pump_messages();
    }
  }

  TempFolder folder_;
  fs::path saved_ = fs::current_path();
  Fired fired_;
  Probe probes_[4];
};

TEST_F(Timeouts, AHandlerRunsOnceAtItsMomentNeverEarlyAndAtMostASecondLate) {
  // Moments at every place within a second, near the wheel's turn and beyond it.
  for (std::uint64_t within : {0ull, 300ull, 999ull}) {
    for (std::uint64_t after : {1ull, 999ull, 1000ull, 2500ull, 63999ull, 200000ull}) {
      SCOPED_TRACE(::testing::Message() << within << " ms into a second, due " << after << " ms later");
      fired_.calls.clear();
      test_clock::advance((1000 + within - monotonic_ms() % 1000) % 1000);
      Probe& p = probe(0);
      std::uint64_t due = monotonic_ms() + after;
      arm_timeout(p.timeout, due);
      EXPECT_TRUE(timeout_armed(p.timeout));
      run_for(after + 3000);
      ASSERT_EQ(fired_.calls.size(), 1u);
      EXPECT_GE(fired_.calls[0].second, due);
      EXPECT_LE(fired_.calls[0].second, due + TIMEOUT_RESOLUTION_MS + 100);
      EXPECT_FALSE(timeout_armed(p.timeout));
    }
  }
  EXPECT_EQ(armed_timeouts(), 0u);
}

TEST_F(Timeouts, ArmingAgainMovesTheMomentAndStoppingCancelsIt) {
  Probe& later = probe(0);
  Probe& sooner = probe(1);
  Probe& stopped = probe(2);
  std::uint64_t now = monotonic_ms();
  arm_timeout(later.timeout, now + 2000);
  arm_timeout(later.timeout, now + 9000);
  arm_timeout(sooner.timeout, now + 9000);
  arm_timeout(sooner.timeout, now + 3000);
  arm_timeout(stopped.timeout, now + 4000);
  EXPECT_EQ(armed_timeouts(), 3u);
  stop_timeout(stopped.timeout);
  stop_timeout(stopped.timeout);  // twice is harmless
  EXPECT_EQ(armed_timeouts(), 2u);
  run_for(12000);
  ASSERT_EQ(fired_.calls.size(), 2u);
  EXPECT_EQ(fired_.calls[0].first, 1);
  EXPECT_GE(fired_.calls[0].second, now + 3000);
  EXPECT_LT(fired_.calls[0].second, now + 5000);
  EXPECT_EQ(fired_.calls[1].first, 0);
  EXPECT_GE(fired_.calls[1].second, now + 9000);
}

// Handlers close records (stopping their time-outs, due in the same tick or not) and arm their
// own again; a big jump of the clock calls everything that is due, once.
TEST_F(Timeouts, HandlersMayStopOthersAndArmThemselvesAgain) {
  Probe& first = probe(0);
  Probe& neighbour = probe(1);
  Probe& again = probe(2);
  Probe& far = probe(3);
  std::uint64_t now = monotonic_ms();
  first.stops = &neighbour.timeout;
  again.rearm_after_ms = 5000;
  arm_timeout(first.timeout, now + 1000);
  arm_timeout(neighbour.timeout, now + 1000);
  arm_timeout(again.timeout, now + 1000);
  arm_timeout(far.timeout, now + 100000);
  test_clock::advance(70000);  // past a whole turn of the wheel in one step
  pump_messages();
  std::vector<int> order;
  for (auto& call : fired_.calls) order.push_back(call.first);
  auto at = [&](int id) { return std::find(order.begin(), order.end(), id); };
  ASSERT_NE(at(0), order.end());
  EXPECT_EQ(std::count(order.begin(), order.end(), 2), 1);
  EXPECT_EQ(at(3), order.end());
  // The neighbour was due in the same tick: called before its record was closed, or not at all.
  if (at(1) != order.end()) EXPECT_LT(at(1), at(0));
  EXPECT_FALSE(timeout_armed(neighbour.timeout));
  EXPECT_TRUE(timeout_armed(again.timeout)) << "armed again, for later: not called twice in one tick";
  std::size_t before = fired_.calls.size();
  run_for(6000);
  ASSERT_EQ(fired_.calls.size(), before + 1);
  EXPECT_EQ(fired_.calls.back().first, 2);
  EXPECT_TRUE(timeout_armed(far.timeout));
  run_for(26000);
  EXPECT_EQ(fired_.calls.back().first, 3);
  EXPECT_GE(fired_.calls.back().second, now + 100000);
  EXPECT_EQ(armed_timeouts(), 0u);
}

TEST_F(Timeouts, SettingsGiveTheTimeAndBadValuesTheDefault) {
  EXPECT_EQ(wait_limit_ms(Wait::request), 60000u);
  EXPECT_EQ(wait_limit_ms(Wait::server), 120000u);
  EXPECT_EQ(wait_limit_ms(Wait::handshake), 30000u);
  EXPECT_EQ(wait_limit_ms(Wait::relay), 600000u);
  EXPECT_EQ(wait_limit_ms(Wait::half_closed), 300000u);
  EXPECT_EQ(wait_limit_ms(Wait::data_connection), 60000u);
  EXPECT_EQ(shortest_wait_ms(), 30000u);
  struct Case {
    const char* value;
    std::uint32_t ms;
  } cases[] = {{"5", 5000}, {"0", 600000}, {"-3", 600000}, {"soon", 600000}, {"99999999", MAX_WAIT_SECONDS * 1000u}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    write_text("timeouts", "relay", k.value);
    EXPECT_EQ(wait_limit_ms(Wait::relay), k.ms);
  }
  write_text("timeouts", "server", "2");
  EXPECT_EQ(shortest_wait_ms(), 2000u);
}

}  // namespace
