// Client names: what is remembered, the lookups on their way and the sessions waiting for them,
// and the small window their answers and the waiting sessions' time-outs come to.
#include "access/client_names.h"

#include <array>
#include <memory>
#include <unordered_map>

#include "access/checks.h"
#include "access/filters.h"
#include "core/event_log.h"
#include "core/pools.h"
#include "http/http_proxy.h"
#include "http/listener.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/window.h"

namespace qp {
namespace {

constexpr const char* NAMES_CLASS = "QPclientNames";
constexpr unsigned MSG_NAME_ANSWER = 1025;
constexpr std::uintptr_t WAIT_TIMER = 1;
constexpr unsigned WAIT_TIMER_MS = 250;

struct Remembered {
  std::string name;
  std::uint64_t until = 0;  // monotonic ms
};

// A lookup on its way. `session` is set when a session waits for it; the session's lookup
// handle then holds the lookup's, so closing the session cancels it and nothing is resumed.
struct Lookup {
  std::uint32_t address = 0;
  std::uint64_t deadline = 0;
  HttpSession* session = nullptr;
  std::string request;                 // the waiting session's request bytes
  std::array<char, 1100> answer{};     // written by the resolver, so at a fixed place
};

std::unordered_map<std::uint32_t, Remembered> remembered;
std::unordered_map<LookupHandle, std::unique_ptr<Lookup>> lookups;
Hwnd names_window = 0;

void remember(std::uint32_t address, std::string name) {
  std::uint64_t now = monotonic_ms();
  if (remembered.size() >= CLIENT_NAMES_KEPT) {
    std::erase_if(remembered, [now](const auto& entry) { return entry.second.until <= now; });
    if (remembered.size() >= CLIENT_NAMES_KEPT) remembered.clear();
  }
  std::uint64_t kept = name.empty() ? CLIENT_NAME_MISSING_KEPT_MS : CLIENT_NAME_KEPT_MS;
  remembered[address] = Remembered{std::move(name), now + kept};
}

// The session still waiting for lookup `handle`, or nullptr when it went meanwhile.
HttpSession* waiting_session(LookupHandle handle) {
  HttpSession* s = nullptr;
  RelayCircuit* circuit = nullptr;
  if (!record_by_lookup_handle(handle, &s, &circuit) || !s || !s->in_use) return nullptr;
  return s;
}

// Dispatches a waiting session's request anew: the name is remembered now, so the checks
// need not wait again.
void resume(HttpSession* s, std::string request) {
  s->lookup_handle = 0;
  s->request_length = 0;
  int length = static_cast<int>(request.size());
  request.push_back('\0');  // the parser writes a zero after the bytes
  dispatch_next_request(s, request.data(), length);
}

// Ends every lookup of `address` (the answer of one serves them all) and resumes the sessions
// that waited. One at a time, each taken from the table first: a resumed request may pump
// messages and so come back here.
void settle(std::uint32_t address) {
  for (;;) {
    auto it = lookups.begin();
    while (it != lookups.end() && it->second->address != address) ++it;
    if (it == lookups.end()) return;
    LookupHandle handle = it->first;
    std::unique_ptr<Lookup> lookup = std::move(it->second);
    lookups.erase(it);
    cancel_async_request(handle);  // still on its way, or answered: either way no more comes
    if (!lookup->session) continue;
    HttpSession* s = waiting_session(handle);
    if (s == lookup->session) resume(s, std::move(lookup->request));
  }
}

void answer(LookupHandle handle, LParam lparam) {
  auto it = lookups.find(handle);
  if (it == lookups.end()) return;
  Lookup& lookup = *it->second;
  std::string name;
  if (select_error(lparam) == 0 && select_event(lparam) > 0) {
    lookup.answer.back() = '\0';
    name = lookup.answer.data();
  }
  trace_linef("client name of %s: \"%s\"", format_ipv4(lookup.address).c_str(), name.c_str());
  std::uint32_t address = lookup.address;
  remember(address, std::move(name));
  settle(address);
}

void time_out() {
  std::uint64_t now = monotonic_ms();
  for (;;) {
    auto it = lookups.begin();
    while (it != lookups.end() && it->second->deadline > now) ++it;
    if (it == lookups.end()) break;
    std::uint32_t address = it->second->address;
    trace_linef("client name of %s: no answer", format_ipv4(address).c_str());
    remember(address, "");
    settle(address);
  }
  if (lookups.empty() && names_window) kill_timer(names_window, WAIT_TIMER);
}

LResult names_proc(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  switch (message) {
    case MSG_NAME_ANSWER:
      answer(static_cast<LookupHandle>(wparam), lparam);
      return 0;
    case WM_TIMER:
      time_out();
      return 0;
    case WM_DESTROY:
      names_window = 0;
      return 0;
    default:
      return default_window_proc(window, message, wparam, lparam);
  }
}

Hwnd window() {
  if (names_window && is_window(names_window)) return names_window;
  register_class(NAMES_CLASS, names_proc);  // false when already registered: fine
  names_window = create_window(NAMES_CLASS, 0, "");
  return names_window;
}

// Starts a lookup of the address; its table entry, or nullptr when none could start.
Lookup* start_lookup(std::uint32_t address, LookupHandle* handle_out) {
  Hwnd w = window();
  if (!w) return nullptr;
  auto lookup = std::make_unique<Lookup>();
  lookup->address = address;
  lookup->deadline = monotonic_ms() + CLIENT_NAME_WAIT_MS;
  LookupHandle handle = async_get_host_by_address(w, MSG_NAME_ANSWER, address, lookup->answer.data(),
                                                  static_cast<int>(lookup->answer.size()));
  if (handle == 0) return nullptr;
  if (lookups.empty()) set_timer(w, WAIT_TIMER, WAIT_TIMER_MS);
  Lookup* raw = lookup.get();
  lookups.emplace(handle, std::move(lookup));
  *handle_out = handle;
  return raw;
}

bool lookup_on_its_way(std::uint32_t address) {
  for (const auto& [handle, lookup] : lookups)
    if (lookup->address == address) return true;
  return false;
}

}  // namespace

const std::string* remembered_client_name(std::uint32_t address) {
  auto it = remembered.find(address);
  if (it == remembered.end() || it->second.until <= monotonic_ms()) return nullptr;
  return &it->second.name;
}

void ask_client_name(std::uint32_t address) {
  if (lookup_on_its_way(address)) return;
  LookupHandle handle = 0;
  if (!start_lookup(address, &handle)) remember(address, "");
}

void forget_client_names() {
  remembered.clear();
  for (auto& [handle, lookup] : lookups)
    if (!lookup->session) cancel_async_request(handle);
  std::erase_if(lookups, [](const auto& entry) { return !entry.second->session; });
}

bool client_name_ready(const HttpSession* session) {
  return !host_name_filter_in_force() || remembered_client_name(session->client_address.address) != nullptr;
}

int await_client_name(HttpSession* session, int length) {
  if (client_name_ready(session)) return 0;
  std::uint32_t address = session->client_address.address;
  LookupHandle handle = 0;
  Lookup* lookup = start_lookup(address, &handle);
  if (!lookup) {
    remember(address, "");  // no lookup can start: the checks go on without a name
    return 0;
  }
  if (length < 0) length = 0;
  if (length > static_cast<int>(REQUEST_BUFFER) - 1) length = static_cast<int>(REQUEST_BUFFER) - 1;
  lookup->session = session;
  lookup->request.assign(session->request_text.data(), static_cast<std::size_t>(length));
  session->lookup_handle = handle;
  // Nothing more is read from the browser until the request has been dispatched anew.
  register_socket(session->client_socket, http_listener_window, MSG_HTTP_SOCKET, EVENTS_NONE);
  trace_linef("waiting for the name of client %s", session->client_address_text.data());
  return 1;
}

}  // namespace qp
