// The dialler: brings the line up through the dial-up helper program, polling the exchange
// box for its answer while the message queue is pumped, so other requests go on meanwhile.
#include "dialup/dialler.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/exchange_box.h"
#include "core/pools.h"
#include "core/settings.h"
#include "dialup/access_times.h"
#include "dialup/helper.h"
#include "http/http_proxy.h"
#include "platform/net_interfaces.h"
#include "platform/places.h"
#include "platform/process.h"
#include "services/relay.h"

namespace qp {
namespace {

struct Dialler {
  int dialling = 0;  // a dial is being run: nested requests are told to wait
  int attempts = 0;  // dial attempts of the current dial so far
  Hwnd helper = 0;
  std::array<char, 256> profile{};  // [dialup] "ras", copied at each attempt
};
Dialler dialler;
std::string helper_program_override;

constexpr unsigned kPollMs = 1000;
constexpr int kHelperLooks = 10;

// The busy cursor while the dialler works. Nested scopes (finding the helper inside a dial)
// keep it on until the outermost one ends, so the cursor is back to the arrow on every return.
int cursor_depth = 0;
struct BusyCursor {
  BusyCursor() {
    if (cursor_depth++ == 0) dialog_backend().wait_cursor(true);
  }
  ~BusyCursor() {
    if (--cursor_depth == 0) dialog_backend().wait_cursor(false);
  }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

// "timeout", "retries" and "delay" are texts read as numbers; one that does not convert is 0.
int number_setting(const char* key, const char* fallback) {
  return std::atoi(read_text("dialup", key, fallback, 256).c_str());
}

LParam listener() { return static_cast<LParam>(http_listener_window); }

LParam box_param() { return static_cast<LParam>(exchange_box()); }

// The exchange box takes the text, and the helper is handed the same text: it cannot read
// another program's window text over the IPC, so the box's text travels with a WM_SETTEXT
// to the helper's window just before the message that uses it.
void share_exchange_text(Hwnd helper, const char* text) {
  set_exchange_text(text);
  if (helper) send_message(helper, WM_SETTEXT, 0, reinterpret_cast<LParam>(text));
}

// One second's wait of a dial: false when WM_QUIT arrived (it stays posted for the main loop).
bool wait_one_second() {
  sleep_ms(kPollMs);
  return pump_messages();
}

// After a failed, busy or timed-out attempt: the helper is told, closed and found afresh.
void closing_sequence() {
  share_exchange_text(dialler.helper, dialler.profile.data());
  send_message(dialler.helper, DP_ATTEMPT_OVER, static_cast<WParam>(exchange_box()), listener());
  send_message(dialler.helper, DP_CLOSE, 0, 0);
  sleep_ms(kPollMs);
  dialler.helper = find_or_start_helper();
}

// Every end of a dial but the quit's. The requests parked on it are settled here, whoever
// asked for the line: left for the next request, they would wait for ever when none comes.
int dial_over(int result) {
  dialler.dialling = 0;
  if (result == LINE_UP) resume_waiting_requests();
  else fail_waiting_requests();
  return result;
}

int helper_missing() {
  trace_line("Error cannot load dialpilot");
  status_list_line("  Error cannot load dialpilot", CAT_ERROR);
  return dial_over(NO_LINE);
}

bool begins_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string helper_program() {
  if (!helper_program_override.empty()) return helper_program_override;
  return find_helper_program(HELPER_PROGRAM);
}

// The window that collects the helper's CB_ADDSTRING answers to the profile request.
constexpr const char* kProfileListClass = "QuellportProfileList";

LResult profile_list_procedure(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  if (message == CB_ADDSTRING) {
    auto* names = reinterpret_cast<std::vector<std::string>*>(window_data(window));
    if (!names || !lparam) return -1;
    names->emplace_back(reinterpret_cast<const char*>(lparam));
    return static_cast<LResult>(names->size() - 1);
  }
  return default_window_proc(window, message, wparam, lparam);
}

}  // namespace

int bring_line_up() {
  if (dialler.dialling) {
    trace_line("dialup in progress");
    return DIAL_IN_PROGRESS;
  }
  if (!access_time_check()) return NO_LINE;
  dialler.dialling = 1;
  dialler.attempts = 0;
  if (read_int("dialup", "type", 1) != 0) {
    dialler.dialling = 0;
    return LINE_UP;
  }
  int timeout = number_setting("timeout", "120");
  int retries = number_setting("retries", "3");
  int delay = number_setting("delay", "15");
  BusyCursor cursor;

  dialler.helper = find_or_start_helper();
  if (!dialler.helper) return helper_missing();

  if (send_message(dialler.helper, DP_CONNECTED, 0, 0) != 0) {
    trace_line("using established connection");
    send_message(dialler.helper, DP_LINE_UP, 0, listener());
    return dial_over(LINE_UP);
  }

  for (;;) {
    // A redial needs a helper: the closing sequence may have found none. Dialling nobody
    // would only wait out the time-out and report it as a time-out.
    if (!dialler.helper || !is_window(dialler.helper)) {
      dialler.helper = find_or_start_helper();
      if (!dialler.helper) return helper_missing();
    }
    read_text("dialup", "ras", "", dialler.profile.data(), dialler.profile.size());
    status_list_linef(CAT_DIALLER, "Dialing %s (%d of %d)", dialler.profile.data(), dialler.attempts + 1,
                      retries + 1);
    share_exchange_text(dialler.helper, dialler.profile.data());
    if (send_message(dialler.helper, DP_DIAL, static_cast<WParam>(exchange_box()), box_param()) != 0)
      return dial_over(NO_LINE);  // refused by the helper: no message

    bool busy = false;
    for (int polls = 0; polls < timeout && !busy; ++polls) {
      if (!wait_one_second()) return NO_LINE;
      std::string answer = exchange_text(1024);
      if (answer == "OK") {
        status_list_linef(CAT_DIALLER, " Connected to %s", dialler.profile.data());
        send_message(dialler.helper, DP_LINE_UP, 1, listener());
        if (read_int("dialup", "ms", 0) != 0) prod_mail_server();
        return dial_over(LINE_UP);
      }
      if (begins_with(answer, "FAIL")) {
        closing_sequence();
        if (answer.size() > 5) status_list_linef(CAT_DIALLER, " Dialup failed - %s", answer.c_str() + 5);
        else status_list_line(" Dialup failed", CAT_DIALLER);
        return dial_over(NO_LINE);
      }
      if (begins_with(answer, "BUSY")) busy = true;
      // Anything else, the profile name still standing there included: still dialling.
    }

    if (!busy) {
      closing_sequence();
      status_list_line(" Connection timed out", CAT_DIALLER);
      share_exchange_text(dialler.helper, dialler.profile.data());
      send_message(dialler.helper, DP_HANG_UP, static_cast<WParam>(exchange_box()), listener());
      return dial_over(NO_LINE);
    }

    closing_sequence();
    status_list_line(" Line is busy", CAT_DIALLER);
    share_exchange_text(dialler.helper, dialler.profile.data());
    send_message(dialler.helper, DP_HANG_UP, static_cast<WParam>(exchange_box()), listener());
    if (dialler.attempts >= retries) {
      status_list_line(" Line is busy (no more retries)", CAT_DIALLER);
      return dial_over(NO_LINE);
    }
    for (int i = 0; i < delay; ++i) {
      if (!wait_one_second()) return NO_LINE;
    }
    ++dialler.attempts;
  }
}

void hang_up() {
  if (read_int("dialup", "type", 1) != 0) return;
  BusyCursor cursor;
  Hwnd helper = find_or_start_helper();
  if (!helper) return;
  char profile[256] = {};
  read_text("dialup", "ras", "", profile, sizeof profile);
  share_exchange_text(helper, profile);
  send_message(helper, DP_HANG_UP, static_cast<WParam>(exchange_box()), listener());
  status_list_linef(CAT_DIALLER, " Disconnecting %s ", profile);
}

// Restarting a request may close it, or ask for the line again and so re-enter this walk:
// the waiting requests are taken first, and each is restarted only while it still waits.
// The flag is cleared before the restart, so a nested walk never restarts it twice.
void resume_waiting_requests() {
  std::vector<HttpSession*> sessions;
  for (HttpSession* s = next_waiting_session(nullptr); s; s = next_waiting_session(s)) sessions.push_back(s);
  std::vector<RelayCircuit*> circuits;
  for (RelayCircuit* c = next_waiting_circuit(nullptr); c; c = next_waiting_circuit(c)) circuits.push_back(c);

  for (HttpSession* s : sessions) {
    if (!s->in_use || s->waiting_for_line != 1) continue;
    s->waiting_for_line = 0;
    if (s->session_kind & SESSION_FTP) ftp_gateway(s, s->host_name.data(), s->port);
    else if (s->session_kind & SESSION_FETCH) fetch(s, s->host_name.data(), s->port);
  }
  for (RelayCircuit* c : circuits) {
    if (!c->in_use || c->waiting_for_line == 0) continue;
    c->waiting_for_line = 0;
    resume_circuit(c);
  }
}

void fail_waiting_requests() {
  std::vector<HttpSession*> sessions;
  for (HttpSession* s = next_waiting_session(nullptr); s; s = next_waiting_session(s)) sessions.push_back(s);
  std::vector<RelayCircuit*> circuits;
  for (RelayCircuit* c = next_waiting_circuit(nullptr); c; c = next_waiting_circuit(c)) circuits.push_back(c);
  for (HttpSession* s : sessions) {
    if (s->in_use && s->waiting_for_line == 1) close_session(s);
  }
  for (RelayCircuit* c : circuits) {
    if (c->in_use && c->waiting_for_line != 0) close_circuit(c);
  }
}

Hwnd find_or_start_helper() {
  BusyCursor cursor;
  if (Hwnd w = find_window(HELPER_CLASS, HELPER_TITLE)) return w;
  std::string program = helper_program();
  if (program.empty() || start_program(program, {}, program_folder()) < 0) return 0;
  Hwnd w = find_window(HELPER_CLASS, HELPER_TITLE);
  for (int look = 0; !w && look < kHelperLooks; ++look) {
    sleep_ms(kPollMs);
    w = find_window(HELPER_CLASS, HELPER_TITLE);
  }
  return w;
}

void stop_helper() {
  if (Hwnd w = find_window(HELPER_CLASS, HELPER_TITLE)) send_message(w, DP_CLOSE, 0, 0);
}

int line_address(char* out, std::size_t size) {
  if (!out || size == 0) return 0;
  out[0] = '\0';
  // The first ppp interface is the dial-up connection.
  std::string address = interface_address("ppp");
  std::size_t n = address.size() < size - 1 ? address.size() : size - 1;
  std::memcpy(out, address.data(), n);
  out[n] = '\0';
  return n > 0 ? 1 : 0;
}

std::vector<std::string> list_dialup_profiles() {
  std::vector<std::string> names;
  Hwnd helper = find_or_start_helper();
  if (!helper) return names;
  static bool registered = false;
  if (!registered) registered = register_class(kProfileListClass, profile_list_procedure);
  Hwnd list = create_window(kProfileListClass, 0, "");
  if (!list) return names;
  set_window_data(list, reinterpret_cast<std::intptr_t>(&names));
  send_message(helper, DP_LIST_PROFILES, static_cast<WParam>(list), 0);
  set_window_data(list, 0);
  destroy_window(list);
  return names;
}

void prod_mail_server() {
  for (Hwnd w : top_level_windows()) {
    std::string title = window_text(w);
    if (title.size() > 32768) title.resize(32768);
    if (title.empty() || title.find("Quellmail") == std::string::npos || title.find("About") != std::string::npos)
      continue;
    send_message(w, MSG_MAIL_SERVER_PROD, 0, 0);
    return;
  }
}

void set_helper_program(const std::string& path) { helper_program_override = path; }

void reset_dialler() {
  dialler = Dialler{};
}

}  // namespace qp
