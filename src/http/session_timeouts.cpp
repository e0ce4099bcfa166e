// Which wait a session is in follows from its states, as for circuits: the clock
// (core/timeouts.h) is armed for the earliest moment the wait could end, and when that comes
// the wait is worked out afresh and either has run out or is armed again for its real end.
// Only the return to waiting for a request, which may be shorter than the exchange before it,
// re-arms at once.
#include "http/session_timeouts.h"

#include <cstdio>

#include "core/event_log.h"
#include "core/pools.h"
#include "core/timeouts.h"
#include "http/fetch.h"
#include "http/framing.h"
#include "http/http_proxy.h"
#include "http/pages.h"

namespace qp {

namespace {

bool sending_file(const HttpSession* s) { return s->serve_handle != INVALID_FILE; }

CurrentWait current_wait(const HttpSession* s) {
  if (s->waiting_for_line) return {};
  if ((s->session_kind & SESSION_FTP) && !sending_file(s)) return {};
  if ((s->session_kind & SESSION_TUNNEL) && s->protocol_state == FETCH_RELAYING) {
    bool one_side_ended = s->browser_ended || s->server_closed;
    return {true, one_side_ended ? Wait::half_closed : Wait::relay, false};
  }
  // No request under way: a head is awaited or being collected, counted from its beginning.
  if (s->protocol_state == FETCH_NOT_STARTED && s->request_frame.phase == FRAME_NONE && !sending_file(s))
    return {true, Wait::request, true};
  return {true, Wait::server, false};
}

void session_timed_out(Timeout* t) {
  auto* s = static_cast<HttpSession*>(t->owner);
  if (!s->in_use) return;
  CurrentWait w = current_wait(s);
  if (!wait_ran_out(s->wait_clock, w)) return;
  trace_linef("session timed out (%s)", WAIT_SETTINGS[static_cast<int>(w.wait)].key);
  // A browser waiting for an answer that never began learns why; any other connection ends
  // as an idle one does.
  bool unanswered = w.wait == Wait::server && !(s->session_kind & SESSION_TUNNEL) && !sending_file(s) &&
                    !s->browser_blocked && !reply_started(s->reply_frame);
  if (unanswered) {
    char text[640];
    std::snprintf(text, sizeof text, "%s did not answer in time", s->host_name[0] ? s->host_name.text() : "The server");
    if (!error_page(s, HttpStatus::gateway_timeout, text)) return;  // closed already
  }
  close_session(s);
}

}  // namespace

void watch_session(HttpSession* s) { start_wait_clock(s->wait_clock, s, session_timed_out); }

void session_wait_began(HttpSession* s) {
  if (s->in_use) restart_wait_clock(s->wait_clock, current_wait(s));
}

void note_session_moved(HttpSession* s) { note_moved(s->wait_clock); }

}  // namespace qp
