#include "core/exchange_box.h"

#include "core/runtime.h"

namespace qp {
namespace {

constexpr const char* kClass = "QuellportExchangeBox";
Hwnd box = 0;

// Only text travels through the box: everything goes to the default procedure, which keeps
// the window's text for WM_SETTEXT and WM_GETTEXT.
LResult box_procedure(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  if (message == WM_DESTROY && window == box) box = 0;
  return default_window_proc(window, message, wparam, lparam);
}

}  // namespace

Hwnd exchange_box() {
  if (box && is_window(box)) return box;
  static bool registered = false;
  if (!registered) registered = register_class(kClass, box_procedure);
  // A child of the main window as its hidden edit control; top-level and untitled when no
  // main window exists (tests, or before start-up made one).
  Hwnd owner = runtime.main_window && is_window(runtime.main_window) ? runtime.main_window : 0;
  box = create_window(kClass, owner, "");
  return box;
}

void set_exchange_text(const char* text) {
  Hwnd w = exchange_box();
  if (w) send_message(w, WM_SETTEXT, 0, reinterpret_cast<LParam>(text ? text : ""));
}

std::string exchange_text(std::size_t limit) {
  Hwnd w = exchange_box();
  if (!w) return std::string();
  std::string text = window_text(w);
  if (text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace qp
