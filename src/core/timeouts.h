// Time-outs of the connection records. Every phase of a session or circuit that waits on a peer
// ends after a time set in ps.ini ([timeouts], seconds), so that no record waits for ever.
//
// A record embeds a Timeout and arms it for the moment its current wait would run out. Arming
// is O(1), so it may be done at any step; what moves often (each relayed block) need not arm at
// all: the owner notes the time in its record, and when the armed moment comes its handler
// works out the real deadline and arms again for it if that lies ahead. The moment a handler
// is called may be up to a second late (TIMEOUT_RESOLUTION_MS), never early.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qp {

// The waits with a setting of their own: their key in [timeouts] and default in seconds.
enum class Wait : int {
  request,          // a browser's whole request, from its connection or the end of the last reply
  server,           // a server that connects, answers or sends its next block
  handshake,        // a service client's request or login line (SOCKS, PNA, POP3, FTP)
  relay,            // a relay or tunnel with no traffic either way
  half_closed,      // a relay one side of which has ended, with no traffic
  data_connection,  // the peer of an FTP data connection or a SOCKS bind, to connect
};
inline constexpr int WAIT_KINDS = 6;
struct WaitSetting {
  const char* key;
  int default_seconds;
};
inline constexpr WaitSetting WAIT_SETTINGS[WAIT_KINDS] = {
    {"request", 60}, {"server", 120}, {"handshake", 30}, {"relay", 600}, {"halfclosed", 300}, {"dataconnect", 60},
};
// Longer settings are cut to this; 0, a negative value or one that is no number gives the default.
inline constexpr int MAX_WAIT_SECONDS = 7 * 24 * 3600;
inline constexpr const char* TIMEOUTS_SECTION = "timeouts";

// The wait's time in milliseconds, as ps.ini says now.
std::uint32_t wait_limit_ms(Wait wait);
// The shortest of them: what a record whose wait is not known yet is armed for.
std::uint32_t shortest_wait_ms();

struct Timeout;
// Called when an armed time-out's moment has come; the time-out is no longer armed.
using TimeoutHandler = void (*)(Timeout*);

struct Timeout {
  void* owner = nullptr;  // the record, for the handler
  TimeoutHandler handler = nullptr;
  std::uint64_t due_ms = 0;  // monotonic clock (platform/clock.h)
  // The wheel's links while armed.
  Timeout* next = nullptr;
  Timeout** link = nullptr;  // the pointer that points at this one
};

inline constexpr unsigned TIMEOUT_RESOLUTION_MS = 1000;

// Arms (or moves) the time-out for `due_ms`; its handler is called once that has passed.
void arm_timeout(Timeout& timeout, std::uint64_t due_ms);
void stop_timeout(Timeout& timeout);
bool timeout_armed(const Timeout& timeout);
// Time-outs armed now, for the tests.
std::size_t armed_timeouts();

// A connection record's wait (a session's, a circuit's): its time-out, when the wait began and
// when traffic last moved. The owner works out which wait the record is in from its own states
// (a CurrentWait), at the moments below.
struct WaitClock {
  Timeout timeout;
  std::uint64_t began_ms = 0;
  std::uint64_t moved_ms = 0;
};
struct CurrentWait {
  bool timed = false;            // false: no time-out applies now; the clock looks again later
  Wait wait = Wait::server;
  bool from_beginning = false;   // counted from when it began, not from the last traffic
};
// A new record: its clock starts, armed for the earliest moment any wait could end.
void start_wait_clock(WaitClock& clock, void* owner, TimeoutHandler handler);
// A wait counted from now begins; armed again when it ends sooner than the armed moment.
void restart_wait_clock(WaitClock& clock, const CurrentWait& current);
// For the handler: true when the record's current wait has run out (the owner ends the
// record); otherwise the clock is armed again for the wait's real end (or, while no wait is
// timed, for a look as soon as one could end).
bool wait_ran_out(WaitClock& clock, const CurrentWait& current);
// Traffic moved: a field write, nothing re-armed.
void note_moved(WaitClock& clock);

}  // namespace qp
