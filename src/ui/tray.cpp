#include "ui/tray.h"

#include <QGuiApplication>
#include <QSystemTrayIcon>

#include "core/event_log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "ui/art.h"
#include "ui/main_window.h"

namespace qp::ui {
namespace {

// The ping-pong over P1 (the base icon) to P8: one full cycle of 15 frames takes 3 seconds.
constexpr int PING_PONG[TRAY_FRAMES] = {8, 8, 7, 6, 5, 4, 3, 2, 1, 2, 3, 4, 5, 6, 7};

TrayState state;
QSystemTrayIcon* icon = nullptr;
std::uintptr_t add_timer = 0;
int web_port = -1;  // read once
int available_override = -1;

bool tray_available() {
  if (available_override >= 0) return available_override == 1;
  // Without a display there is no tray to find (and asking would open a session-bus
  // connection that nothing uses).
  if (QGuiApplication::platformName() == "offscreen") return false;
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void animate(Hwnd, unsigned, std::uintptr_t, std::uint32_t) {
  if (!icon) return;
  state.picture = PING_PONG[state.step];
  icon->setIcon(tray_frame(state.picture));
  state.step = (state.step + 1) % TRAY_FRAMES;
  if (web_port < 0) web_port = read_int("ProxyServices", "web", 80);
  char tip[64];
  std::snprintf(tip, sizeof tip, "Quellport - port %d", web_port);
  state.tip = tip;
  icon->setToolTip(QString::fromLatin1(tip));
}

// Adds the icon: 1 on success, 0 when the desktop has no tray (the timer tries again).
int add_icon() {
  if (!tray_available()) return 0;
  if (!icon) {
    icon = new QSystemTrayIcon(tray_frame(1));
    QObject::connect(icon, &QSystemTrayIcon::activated, [](QSystemTrayIcon::ActivationReason reason) {
      // The left-button press reaches the hidden main window as its tray notification.
      if (reason == QSystemTrayIcon::Trigger && runtime.hidden_main_window)
        post_message(runtime.hidden_main_window, MSG_TRAY, TRAY_ICON_ID, TRAY_LEFT_BUTTON_DOWN);
    });
  }
  state.tip = "Quellport";
  icon->setToolTip("Quellport");
  icon->show();
  return 1;
}

}  // namespace

int tray_picture_of_step(int step) { return PING_PONG[((step % TRAY_FRAMES) + TRAY_FRAMES) % TRAY_FRAMES]; }

void tray_timer(Hwnd window, unsigned, std::uintptr_t id, std::uint32_t) {
  if (state.added) return;
  add_timer = id;
  if (state.attempts++ == 0) trace_line("Creating tray icon");
  int result = add_icon();
  trace_linef("NIM_ADD returns 0x%x", result);
  if (!result) return;
  state.added = true;
  kill_timer(window, id);
  add_timer = 0;
  state.step = 0;
  state.animation_timer = set_timer(0, 0, TRAY_FRAME_MS, animate);
}

void tray_notification(WParam, LParam lparam) {
  if (lparam != TRAY_LEFT_BUTTON_DOWN) return;
  if (MainWindow* w = main_window()) w->restore_from_tray();
}

void remove_tray_icon() {
  if (state.animation_timer) kill_timer(0, state.animation_timer);
  // Still trying to add it: no later tick may put it back.
  if (add_timer) kill_timer(0, add_timer);
  add_timer = 0;
  delete icon;
  icon = nullptr;
  state = TrayState{};
  web_port = -1;
}

const TrayState& tray_state() { return state; }
void set_tray_available_override(int answer) { available_override = answer; }
QSystemTrayIcon* tray_icon() { return icon; }

}  // namespace qp::ui
