#include "core/exchange_box.h"

#include "core/runtime.h"

namespace qp {
namespace {

constexpr const char* BOX_CLASS = "QuellportExchangeBox";

Hwnd box = 0;
std::uint64_t revision = 0;
ExchangeBoxObserver observer = nullptr;
void* observer_context = nullptr;

// Only text travels through the box: the default procedure keeps the window's text for
// WM_SETTEXT and WM_GETTEXT.
LResult box_procedure(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  LResult result = default_window_proc(window, message, wparam, lparam);
  if (message == WM_SETTEXT) {
    ++revision;
    if (observer) observer(observer_context);
  } else if (message == WM_DESTROY && window == box) {
    box = 0;
  }
  return result;
}

Hwnd make_box(Hwnd owner) {
  static bool registered = false;
  if (!registered) registered = register_class(BOX_CLASS, box_procedure);
  Hwnd created = create_window(BOX_CLASS, owner, "");
  if (created) box = created;
  return created;
}

}  // namespace

Hwnd create_exchange_box(Hwnd main_window) { return make_box(main_window); }

Hwnd existing_exchange_box() { return box && is_window(box) ? box : 0; }

Hwnd exchange_box() {
  if (Hwnd b = existing_exchange_box()) return b;
  Hwnd owner = runtime.main_window && is_window(runtime.main_window) ? runtime.main_window : 0;
  return make_box(owner);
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

std::uint64_t exchange_box_revision() { return revision; }

void set_exchange_box_observer(ExchangeBoxObserver o, void* context) {
  observer = o;
  observer_context = context;
}

}  // namespace qp
