// Host lookups through the hosts-file seam: answers, errors, cancellation, the blocking
// functions and this machine's addresses. No lookup here reaches a name server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/loop_internal.h"
#include "platform/socket.h"
#include "platform/socket_internal.h"
#include "platform/window.h"
#include "test_support.h"

namespace qp {
namespace {

// The message number each lookup here asks for its answer under; lookup_window records nothing
// else, so other window messages never count as replies.
constexpr unsigned kAnswer = 1025;

// One dispatched answer. On success length is the number of bytes written; with WSAENOBUFS it is
// the number needed; for a name not found it is 0.
struct Reply {
  LookupHandle handle;
  int length;
  int error;
};
// Filled by lookup_window while messages are pumped and read by the tests. It is global because
// the window procedure gets no pointer to the fixture.
std::vector<Reply> replies;

LResult lookup_window(Hwnd w, unsigned m, WParam wp, LParam lp) {
  // The handle arrives in wp. The lParam is unpacked with the socket-event helpers: the event part
  // is the length, the error part the error, so "alpha" in a big enough buffer gives 16 and 0.
  if (m == kAnswer) replies.push_back(Reply{wp, static_cast<int>(select_event(lp)), select_error(lp)});
  return default_window_proc(w, m, wp, lp);
}

// Returns null while no answer has come. The pointer goes into the vector, so the next recorded
// reply may invalidate it: use or copy it before pumping again.
const Reply* reply_for(LookupHandle h) {
  for (const Reply& r : replies)
    if (r.handle == h) return &r;
  return nullptr;
}

// The condition is tested after each pump and before the deadline, so an answer that arrives in
// the last round still counts. The five seconds are real time from steady_clock, so the limit
// still runs out in a test that freezes test_clock.
bool pump_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    pump_messages();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    sleep_ms(1);
  }
}

// Gives an unwanted reply about 20 ms of real time to turn up before a test checks that none did.
void settle() {
  for (int i = 0; i < 20; ++i) {
    pump_messages();
    sleep_ms(1);
  }
}

std::vector<std::string> entry_addresses(const void* buffer) {
  std::vector<std::string> out;
  // Relies on host_entry_address giving INADDR_NONE_NET for the first index past the last address;
  // that is the only end of the loop.
  for (int i = 0; host_entry_address(buffer, i) != INADDR_NONE_NET; ++i) out.push_back(format_ipv4(host_entry_address(buffer, i)));
  return out;
}

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_class("lookuptest", lookup_window);
    window = create_window("lookuptest", 0, "");
    ASSERT_NE(window, 0u);
    // The vector outlives each fixture, and several tests wait for an exact number of replies, so
    // one left from an earlier test would end their wait too soon.
    replies.clear();
    hosts = folder.file("hosts");
    // The lines differ on purpose: alpha stands on two of them in different case, beta follows a
    // tab and has a comment behind it, gamma has only an IPv6 address and delta no address at all.
    testing::write_file(hosts,
                        "# test names\n"
                        "127.0.0.5   alpha  alias1\n"
                        "127.0.0.6\tbeta # commented-out\n"
                        "::1 gamma\n"
                        "not-an-address delta\n"
                        "127.0.0.7 ALPHA\n");
    // The last argument makes setenv overwrite the value, which is needed because TearDown leaves
    // the previous test's path in place.
    setenv("QUELLPORT_HOSTS_FILE", hosts.c_str(), 1);
    unsetenv("QUELLPORT_ADDRESSES");
  }
  void TearDown() override {
    destroy_window(window);
    unsetenv("QUELLPORT_ADDRESSES");
    // QUELLPORT_HOSTS_FILE stays set: a lookup of an earlier test may still be running, and
    // it must never fall through to the system resolver.
  }

  // Asks and waits for the answer.
  Reply ask(const char* name, void* buffer, int size) {
    LookupHandle h = async_get_host_by_name(window, kAnswer, name, buffer, size);
    EXPECT_NE(h, 0u);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(pump_until([&] { return reply_for(h) != nullptr; })) << name;
    const Reply* r = reply_for(h);
    // Returns a copy, which stays valid when replies grows. A lookup that got no answer in time
    // gives -1 for both numbers, which no test expects.
    return r ? *r : Reply{h, -1, -1};
  }

  testing::TempFolder folder;
  std::string hosts;
  Hwnd window = 0;
};

TEST_F(ResolverTest, AnswersFromTheHostsFile) {
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    int error;
  };
  const Case cases[] = {
      {"alpha", {"127.0.0.5", "127.0.0.7"}, 0},  // every line naming it, case ignored
      {"Alias1", {"127.0.0.5"}, 0},
      {"beta", {"127.0.0.6"}, 0},
      {"10.1.2.3", {"10.1.2.3"}, 0},  // dotted: itself, no lookup
      {"commented-out", {}, WSAHOST_NOT_FOUND},
      {"gamma", {}, WSAHOST_NOT_FOUND},  // IPv6 only
      {"delta", {}, WSAHOST_NOT_FOUND},
      {"missing.example", {}, WSAHOST_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alignas(8) unsigned char buffer[1024];
    // A known filler shows any byte that was written, both after a failed lookup and just past the
    // end of a good entry.
    std::memset(buffer, 0xAB, sizeof buffer);
    Reply r = ask(c.name, buffer, sizeof buffer);
    EXPECT_EQ(r.error, c.error);
    if (c.error != 0) {
      EXPECT_EQ(r.length, 0);
      EXPECT_EQ(buffer[0], 0xAB);  // nothing written
      continue;
    }
    // An entry is an 8-byte head and 4 bytes for each address: 12 bytes for beta, 8 + 4 * 2 = 16
    // for alpha.
    EXPECT_EQ(r.length, 8 + 4 * static_cast<int>(c.addresses.size()));
    HostEntry head;
    // The head is copied out because reading a byte array through a HostEntry pointer would break
    // the aliasing rules.
    std::memcpy(&head, buffer, 8);
    EXPECT_EQ(head.family, 2);
    EXPECT_EQ(head.address_length, 4);
    EXPECT_EQ(head.address_count, static_cast<int>(c.addresses.size()));
    EXPECT_EQ(entry_addresses(buffer), c.addresses);
    EXPECT_EQ(buffer[r.length], 0xAB);  // nothing past the entry
  }
}

TEST_F(ResolverTest, TooSmallABufferGetsTheSizeNeeded) {
  alignas(8) unsigned char buffer[64];
  std::memset(buffer, 0xAB, sizeof buffer);
  // 12 bytes would hold the head and one address, yet the answer is not cut down to that: it fails
  // whole and leaves the buffer alone.
  Reply r = ask("alpha", buffer, 12);  // two addresses need 16
  EXPECT_EQ(r.error, WSAENOBUFS);
  EXPECT_EQ(r.length, 16);
  for (unsigned char b : buffer) ASSERT_EQ(b, 0xAB);
  // An exact fit is enough; no spare byte is asked for.
  r = ask("alpha", buffer, 16);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.length, 16);
}

TEST_F(ResolverTest, HandlesAreDistinctAndNeverZero) {
  std::vector<std::vector<unsigned char>> buffers(40, std::vector<unsigned char>(256));
  std::set<LookupHandle> handles;
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    // All 40 are open at once, so each has its own buffer. Odd turns go through the hosts file and
    // even ones are dotted addresses, and both kinds must draw their handles from the same series.
    LookupHandle h = async_get_host_by_name(window, kAnswer, i % 2 ? "beta" : "10.0.0.1", buffers[i].data(), 256);
    ASSERT_NE(h, 0u);
    handles.insert(h);
  }
  EXPECT_EQ(handles.size(), buffers.size());
  ASSERT_TRUE(pump_until([&] { return replies.size() == buffers.size(); }));
  std::set<LookupHandle> answered;
  for (const Reply& r : replies) answered.insert(r.handle);
  // A set drops repeats, so 40 replies that yield 40 different handles leave no room for one
  // answered twice.
  EXPECT_EQ(answered, handles);  // each answered once, under its own handle
  // Later handles are new ones too.
  unsigned char buffer[64];
  LookupHandle later = async_get_host_by_name(window, kAnswer, "beta", buffer, sizeof buffer);
  EXPECT_EQ(handles.count(later), 0u);
  EXPECT_GT(later, *handles.rbegin());
  // The buffer is on this stack frame, so the test waits for the answer before it returns.
  pump_until([&] { return reply_for(later) != nullptr; });
}

TEST_F(ResolverTest, CancelledLookupsAnswerNothingAndWriteNothing) {
  constexpr int kCount = 24;
  std::vector<std::vector<unsigned char>> buffers(kCount, std::vector<unsigned char>(256, 0xAB));
  std::vector<LookupHandle> handles;
  // The mix puts both kinds among the cancelled even turns: 0 and 6 are dotted, 2 and 4 are looked
  // up.
  for (int i = 0; i < kCount; ++i)
    handles.push_back(async_get_host_by_name(window, kAnswer, i % 3 == 0 ? "127.0.0.9" : "alpha", buffers[i].data(), 256));
  std::set<LookupHandle> cancelled;
  // Nothing has been pumped since the requests were made, so no answer has been dispatched and
  // each cancel must succeed.
  for (int i = 0; i < kCount; i += 2) {
    EXPECT_EQ(cancel_async_request(handles[i]), 0);
    cancelled.insert(handles[i]);
  }
  // Reaching 12 replies only shows that the other half was answered; the settle and the second
  // count catch a cancelled one that comes late.
  ASSERT_TRUE(pump_until([&] { return replies.size() == kCount / 2; }));
  settle();
  EXPECT_EQ(replies.size(), static_cast<std::size_t>(kCount / 2));
  for (const Reply& r : replies) EXPECT_EQ(cancelled.count(r.handle), 0u) << r.handle;
  for (int i = 0; i < kCount; i += 2)
    for (unsigned char b : buffers[i]) ASSERT_EQ(b, 0xAB) << "a cancelled lookup wrote its buffer";

  // Cancelled or answered: nothing to cancel any more.
  EXPECT_EQ(cancel_async_request(handles[0]), SOCKET_ERROR);
  EXPECT_EQ(last_error(), WSAEINVAL);
  EXPECT_EQ(cancel_async_request(handles[1]), SOCKET_ERROR);
  EXPECT_EQ(cancel_async_request(0), SOCKET_ERROR);
}

TEST_F(ResolverTest, CancelReachesAnAnswerAlreadyQueued) {
  alignas(8) unsigned char buffer[64];
  // A dotted address needs no lookup, so the single poll below is enough to have its answer ready.
  LookupHandle h = async_get_host_by_name(window, kAnswer, "127.0.0.3", buffer, sizeof buffer);
  ASSERT_NE(h, 0u);
  detail::poll_descriptors_now();  // the answer is copied and queued, not yet dispatched
  // Shows that the answer had already been delivered to the buffer, so the cancel has to take back
  // a queued message and not just stop a lookup.
  EXPECT_EQ(host_entry_address(buffer, 0), parse_ipv4("127.0.0.3"));
  EXPECT_EQ(cancel_async_request(h), 0);
  settle();
  EXPECT_EQ(reply_for(h), nullptr);
  EXPECT_EQ(cancel_async_request(h), SOCKET_ERROR);
}

TEST_F(ResolverTest, AnswerOfAGoneWindowIsDropped) {
  Hwnd gone = create_window("lookuptest", 0, "");
  // Shared by two lookups: the first may write at the start and the marker from byte 32. An entry
  // for beta takes 12 bytes, so they cannot overlap.
  unsigned char buffer[64];
  LookupHandle h = async_get_host_by_name(gone, kAnswer, "beta", buffer, sizeof buffer);
  ASSERT_NE(h, 0u);
  // Destroyed before any message is pumped, so the answer can only come after its window has gone.
  destroy_window(gone);
  // A marker lookup on the live window, asked after: once it is in, give the first time too.
  LookupHandle marker = async_get_host_by_name(window, kAnswer, "beta", buffer + 32, 32);
  ASSERT_TRUE(pump_until([&] { return reply_for(marker) != nullptr; }));
  settle();
  EXPECT_EQ(reply_for(h), nullptr);
}

TEST_F(ResolverTest, ReverseLookupsAnswerTheFirstNameAsynchronously) {
  struct Case {
    const char* address;
    const char* name;
    int error;
  };
  const Case cases[] = {
      {"127.0.0.6", "beta", 0},
      {"127.0.0.5", "alpha", 0},  // the first name of the first line naming it
      {"127.0.0.99", "", WSAHOST_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    char buffer[64];
    std::memset(buffer, 0x5A, sizeof buffer);
    LookupHandle h = async_get_host_by_address(window, kAnswer, parse_ipv4(c.address), buffer, sizeof buffer);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(pump_until([&] { return reply_for(h) != nullptr; }));
    const Reply* r = reply_for(h);
    EXPECT_EQ(r->error, c.error);
    if (c.error != 0) {
      EXPECT_EQ(r->length, 0);
      EXPECT_EQ(buffer[0], 0x5A);
      continue;
    }
    // The length counts the terminating NUL, so "beta" gives 5.
    EXPECT_EQ(r->length, static_cast<int>(std::strlen(c.name)) + 1);
    EXPECT_STREQ(buffer, c.name);
  }
  // Too small a buffer: nothing written, the size needed given; a cancelled one answers nothing.
  char small[4];
  std::memset(small, 0x5A, sizeof small);
  LookupHandle h = async_get_host_by_address(window, kAnswer, parse_ipv4("127.0.0.5"), small, sizeof small);
  ASSERT_TRUE(pump_until([&] { return reply_for(h) != nullptr; }));
  EXPECT_EQ(reply_for(h)->error, WSAENOBUFS);
  // "alpha" and its NUL need 6 bytes and only 4 are offered.
  EXPECT_EQ(reply_for(h)->length, 6);
  for (char b : small) EXPECT_EQ(b, 0x5A);
  char buffer[64];
  LookupHandle cancelled = async_get_host_by_address(window, kAnswer, parse_ipv4("127.0.0.6"), buffer, sizeof buffer);
  EXPECT_EQ(cancel_async_request(cancelled), 0);
  // Asked after the cancelled lookup, so its answer shows that the earlier one has had its chance
  // to reply.
  LookupHandle marker = async_get_host_by_address(window, kAnswer, parse_ipv4("127.0.0.6"), buffer, sizeof buffer);
  ASSERT_TRUE(pump_until([&] { return reply_for(marker) != nullptr; }));
  settle();
  EXPECT_EQ(reply_for(cancelled), nullptr);
  // A bad argument is reported at once by a zero handle and last_error, not by a message later.
  EXPECT_EQ(async_get_host_by_address(window, kAnswer, parse_ipv4("127.0.0.6"), nullptr, 16), 0u);
  EXPECT_EQ(last_error(), WSAEFAULT);
}

TEST_F(ResolverTest, BadArgumentsFailAtOnce) {
  unsigned char buffer[16];
  EXPECT_EQ(async_get_host_by_name(window, kAnswer, nullptr, buffer, sizeof buffer), 0u);
  EXPECT_EQ(last_error(), WSAEFAULT);
  EXPECT_EQ(async_get_host_by_name(window, kAnswer, "alpha", nullptr, 16), 0u);
  EXPECT_EQ(async_get_host_by_name(window, kAnswer, "alpha", buffer, -1), 0u);
  // A null buffer gives the same mark as an index past the end, so a loop such as entry_addresses
  // simply finds nothing.
  EXPECT_EQ(host_entry_address(nullptr, 0), INADDR_NONE_NET);
}

TEST_F(ResolverTest, BlockingFunctionsObeyTheSeam) {
  auto texts = [](const std::vector<std::uint32_t>& list) {
    std::vector<std::string> out;
    for (auto a : list) out.push_back(format_ipv4(a));
    return out;
  };
  EXPECT_EQ(texts(resolve_blocking("alpha")), (std::vector<std::string>{"127.0.0.5", "127.0.0.7"}));
  EXPECT_EQ(texts(resolve_blocking("192.0.2.1")), (std::vector<std::string>{"192.0.2.1"}));
  // The blocking form has no error code: an unknown name and a null one both give an empty list.
  EXPECT_TRUE(resolve_blocking("missing.example").empty());
  EXPECT_TRUE(resolve_blocking(nullptr).empty());
  EXPECT_EQ(reverse_lookup(parse_ipv4("127.0.0.6")), "beta");
  EXPECT_EQ(reverse_lookup(parse_ipv4("127.0.0.5")), "alpha");  // the first name of the first line
  EXPECT_EQ(reverse_lookup(parse_ipv4("127.0.0.99")), "");
  EXPECT_FALSE(host_name().empty());
}

TEST_F(ResolverTest, MachineAddressesAnswerTheOwnName) {
  // The real list depends on the machine and may be empty, in which case this loop checks nothing.
  for (const std::string& a : machine_addresses()) {
    EXPECT_NE(parse_ipv4(a.c_str()), INADDR_NONE_NET) << a;
    EXPECT_NE(a, "127.0.0.1");  // loopback excluded
  }
  // The space after the comma, the empty item and the text that is no address must all be dropped,
  // leaving two addresses in the order given.
  setenv("QUELLPORT_ADDRESSES", "192.168.1.10, 10.0.0.2,,bogus", 1);
  EXPECT_EQ(machine_addresses(), (std::vector<std::string>{"192.168.1.10", "10.0.0.2"}));

  std::string own = host_name();
  std::vector<std::string> blocking;
  for (auto a : resolve_blocking(own.c_str())) blocking.push_back(format_ipv4(a));
  EXPECT_EQ(blocking, (std::vector<std::string>{"192.168.1.10", "10.0.0.2"}));
  alignas(8) unsigned char buffer[128];
  // The asynchronous path must give the same addresses for the own name as the blocking one above.
  Reply r = ask(own.c_str(), buffer, sizeof buffer);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(entry_addresses(buffer), (std::vector<std::string>{"192.168.1.10", "10.0.0.2"}));
}

// Names beginning with "slow" take until the test lets them go, as a name server that never
// answers does; others answer at once with 127.0.0.9.
struct SlowNames {
  // Guards go and inside, which the test thread and the resolver threads both use.
  std::mutex mutex;
  std::condition_variable released;
  bool go = false;
  int inside = 0;  // slow lookups now running on resolver threads
};
SlowNames slow;

int slow_lookup(const std::string& name, std::vector<std::uint32_t>& addresses) {
  // Searching backwards from position 0 can only match at the start, so this is a prefix test:
  // "slow0.example" waits and "quick.example" does not.
  if (name.rfind("slow", 0) == 0) {
    std::unique_lock<std::mutex> lock(slow.mutex);
    ++slow.inside;
    // The wait gives up the mutex while it sleeps, so further slow lookups can enter and be
    // counted. The predicate also covers a release that came first and a wake-up without cause.
    slow.released.wait(lock, [] { return slow.go; });
    --slow.inside;
  }
  addresses.push_back(parse_ipv4("127.0.0.9"));
  return 0;
}

int slow_inside() {
  std::lock_guard<std::mutex> lock(slow.mutex);
  return slow.inside;
}

class SlowResolverTest : public ResolverTest {
 protected:
  void SetUp() override {
    ResolverTest::SetUp();
    {
      std::lock_guard<std::mutex> lock(slow.mutex);
      // The previous test's TearDown left this true; without the reset, slow names would pass
      // straight through.
      slow.go = false;
    }
    detail::set_lookup_function(slow_lookup);
  }
  void TearDown() override {
    // Must come first: the threads wait without a limit, so the loop below would otherwise use up
    // its whole deadline.
    release();
    // The threads leave the seam once every slow lookup is out of it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (slow_inside() > 0 && std::chrono::steady_clock::now() < deadline) sleep_ms(1);
    // Put back only after that wait, and before the base class destroys the window.
    detail::set_lookup_function(nullptr);
    test_clock::reset();
    ResolverTest::TearDown();
  }
  static void release() {
    std::lock_guard<std::mutex> lock(slow.mutex);
    slow.go = true;
    slow.released.notify_all();
  }
  LookupHandle start(const std::string& name) {
    // Slots are reused after 32 requests, so a test must not have more than that open at once; the
    // largest here makes 25.
    LookupHandle h = async_get_host_by_name(window, kAnswer, name.c_str(), buffers_[next_++ % 32], 64);
    EXPECT_NE(h, 0u) << name;
    return h;
  }
  alignas(8) unsigned char buffers_[32][64] = {};
  int next_ = 0;
};

TEST_F(SlowResolverTest, NamesThatNeverResolveHoldNoOtherLookupUp) {
  std::vector<LookupHandle> stuck;
  for (int i = 0; i < 3; ++i) stuck.push_back(start("slow" + std::to_string(i) + ".example"));
  // All three are inside the name server's silence, each on a thread of its own.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (slow_inside() < 3 && std::chrono::steady_clock::now() < deadline) sleep_ms(1);
  ASSERT_EQ(slow_inside(), 3);
  // Three threads are held, so this answer needs a fourth, which the thread count below confirms.
  LookupHandle quick = start("quick.example");
  ASSERT_TRUE(pump_until([&] { return reply_for(quick) != nullptr; }));
  EXPECT_EQ(reply_for(quick)->error, 0);
  for (LookupHandle h : stuck) EXPECT_EQ(reply_for(h), nullptr);
  EXPECT_GE(detail::resolver_threads(), 4);
  release();
  // The quick answer and the three released ones.
  ASSERT_TRUE(pump_until([&] { return replies.size() == 4u; }));
}

TEST_F(SlowResolverTest, ThreadsStayWithinTheirBoundAndALateLookupTimesOut) {
  // Frozen before the first request, so all 24 have the same starting time and age only by the
  // advances below.
  test_clock::freeze(true);
  std::vector<LookupHandle> stuck;
  for (int i = 0; i < 24; ++i) stuck.push_back(start("slow" + std::to_string(i) + ".example"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (slow_inside() < 16 && std::chrono::steady_clock::now() < deadline) sleep_ms(1);
  settle();
  // Of the 24 requests 16 are running and 8 are waiting; the settle before this gave a seventeenth
  // the time to show itself.
  EXPECT_EQ(slow_inside(), 16);  // the bound: the rest wait their turn
  EXPECT_EQ(detail::resolver_threads(), 16);

  // Just short of the time-out nothing is answered; past it every one is, running or waiting,
  // with the error a name server's time-out gives.
  test_clock::advance(LOOKUP_TIMEOUT_MS - 1);
  settle();
  EXPECT_TRUE(replies.empty());
  test_clock::advance(1000);
  // All 24 are answered although 8 never got a thread, so the time-out runs from the request and
  // not from the start of the lookup.
  ASSERT_TRUE(pump_until([&] { return replies.size() == stuck.size(); }));
  for (LookupHandle h : stuck) {
    ASSERT_NE(reply_for(h), nullptr);
    EXPECT_EQ(reply_for(h)->error, WSATRY_AGAIN);
    EXPECT_EQ(cancel_async_request(h), SOCKET_ERROR);  // answered: nothing left to cancel
  }
  // The threads' own answers, when they come at last, reach nobody.
  release();
  while (slow_inside() > 0) sleep_ms(1);
  settle();
  // Still 24: each handle was finished by its time-out, so the late result adds no second reply.
  EXPECT_EQ(replies.size(), stuck.size());
  // And a lookup after all that is answered as usual.
  LookupHandle after = start("quick.example");
  // Shows that threads once held by timed-out lookups do not keep new requests from being served.
  ASSERT_TRUE(pump_until([&] { return reply_for(after) != nullptr; }));
  EXPECT_EQ(reply_for(after)->error, 0);
}

}  // namespace
}  // namespace qp
