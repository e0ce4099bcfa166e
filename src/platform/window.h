// Windows and the one message loop: message targets with procedures, a FIFO queue,
// timers generated only when the queue is otherwise empty, and re-entrant dispatch.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qp {

using Hwnd = std::uint32_t;  // 0 is no window; handles are never reused
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;
using WindowProc = LResult (*)(Hwnd, unsigned message, WParam, LParam);
// Called for a timer's WM_TIMER with (window, WM_TIMER, timer id, tick count).
using TimerProc = void (*)(Hwnd, unsigned message, std::uintptr_t id, std::uint32_t tick);

// Message numbers keep their Windows values.
inline constexpr unsigned WM_NULL = 0x0000;
inline constexpr unsigned WM_CREATE = 0x0001;
inline constexpr unsigned WM_DESTROY = 0x0002;
inline constexpr unsigned WM_SETTEXT = 0x000C;
inline constexpr unsigned WM_GETTEXT = 0x000D;
inline constexpr unsigned WM_CLOSE = 0x0010;
inline constexpr unsigned WM_QUIT = 0x0012;
inline constexpr unsigned WM_COMMAND = 0x0111;
inline constexpr unsigned WM_TIMER = 0x0113;
inline constexpr unsigned CB_ADDSTRING = 0x0143;
inline constexpr unsigned WM_USER = 0x0400;

struct Message {
  Hwnd window = 0;
  unsigned message = 0;
  WParam wparam = 0;
  LParam lparam = 0;
};

// Classes. register_class fails (false) when the name is taken or empty.
bool register_class(const char* name, WindowProc procedure);
bool unregister_class(const char* name);

// Creates a window and sends it WM_CREATE; a procedure answering -1 to WM_CREATE fails the
// creation (0 is returned). parent 0 makes a top-level window.
Hwnd create_window(const char* class_name, Hwnd parent, const char* title);
// Destroys the window's children first (deepest first), each getting WM_DESTROY, then the window.
// Its timers and waiting messages go with it; later posts to it are dropped.
bool destroy_window(Hwnd window);
bool is_window(Hwnd window);
Hwnd parent_window(Hwnd window);
std::string class_of(Hwnd window);
// Top-level window by class and title; an empty text matches any. Looks at this program's
// windows first, then at windows other programs published (platform/ipc.h).
Hwnd find_window(const char* class_name, const char* title);
// Top-level windows: this program's first, in creation order, then other programs'.
std::vector<Hwnd> top_level_windows();

// Window text. WM_SETTEXT and WM_GETTEXT sent to a window whose procedure passes them to
// default_window_proc set and read the same text.
bool set_window_text(Hwnd window, const char* text);
std::string window_text(Hwnd window);
// One pointer-sized value a window's owner keeps with it.
void set_window_data(Hwnd window, std::intptr_t value);
std::intptr_t window_data(Hwnd window);

LResult default_window_proc(Hwnd, unsigned message, WParam, LParam);

// Queued, FIFO. False when the window does not exist.
bool post_message(Hwnd window, unsigned message, WParam wparam, LParam lparam);
// Calls the window's procedure now and returns its answer (0 for a missing window).
LResult send_message(Hwnd window, unsigned message, WParam wparam, LParam lparam);
// WM_QUIT is taken once nothing else is queued.
void post_quit_message(int code);

// Waits for the next message; false on WM_QUIT (code in quit_code()).
bool get_message(Message& out);
LResult dispatch_message(const Message& message);
int quit_code();
// get_message/dispatch_message until WM_QUIT; returns the quit code.
int run_message_loop();
// Dispatches what waits now, without waiting: the messages queued when it began, the socket
// events of one round of the descriptors, then each due timer once. What those handlers post
// waits for the next pump, so one call is bounded however busy the program is. A pump nested
// more than a few levels deep in pumps (handlers that pump, run by pumps) dispatches nothing.
// Meeting WM_QUIT it stops, leaves the quit posted and returns false.
bool pump_messages();
// Sleeps without dispatching (the waits that callers follow with a pump).
void sleep_ms(unsigned ms);

// Timers. With a window: WM_TIMER to it (or to `procedure` when given), id as given; a second
// set_timer with the same window and id replaces the first. Window 0 and a procedure: a new id
// is returned. 0 on failure.
std::uintptr_t set_timer(Hwnd window, std::uintptr_t id, unsigned ms, TimerProc procedure = nullptr);
bool kill_timer(Hwnd window, std::uintptr_t id);

// The GUI's loop integration (DESIGN 2.5): the descriptor becomes readable when engine work
// waits; next_timeout_ms() is -1 when no timer runs.
int loop_descriptor();
int next_timeout_ms();
// Called at the end of every pump_messages() (nullptr: none): the GUI lets its own events run
// there, so a handler that pumps keeps the windows alive too.
void set_pump_hook(void (*hook)());
// Called when the loop is about to wait for something to happen (nothing queued, no timer due):
// what is kept back for a quieter moment (buffered output) goes then. nullptr: none. The GUI's
// loop integration calls loop_going_idle() before its own waits.
void set_idle_hook(void (*hook)());
void loop_going_idle();

}  // namespace qp
