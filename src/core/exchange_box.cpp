#include "core/exchange_box.h"

namespace qp {
namespace {

constexpr const char* EDIT_CLASS = "Edit";

Hwnd box = 0;
std::uint64_t revision = 0;
ExchangeBoxObserver observer = nullptr;
void* observer_context = nullptr;

LResult exchange_box_proc(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  LResult result = default_window_proc(window, message, wparam, lparam);
  if (message == WM_SETTEXT) {
    ++revision;
    if (observer) observer(observer_context);
  } else if (message == WM_DESTROY && window == box) {
    box = 0;
  }
  return result;
}

}  // namespace

Hwnd create_exchange_box(Hwnd main_window) {
  // The class outlives the windows; a second registration fails harmlessly.
  register_class(EDIT_CLASS, exchange_box_proc);
  Hwnd created = create_window(EDIT_CLASS, main_window, "");
  if (created) box = created;
  return created;
}

Hwnd exchange_box() { return box; }

std::uint64_t exchange_box_revision() { return revision; }

void set_exchange_box_observer(ExchangeBoxObserver o, void* context) {
  observer = o;
  observer_context = context;
}

}  // namespace qp
