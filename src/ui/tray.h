// The tray icon: added by the 2-second tray timer (retried while the desktop has no tray),
// then animated every 200 ms through 15 frames of eight pictures, its tip the web port.
#pragma once
#include <cstdint>
#include <string>

#include "platform/window.h"

class QSystemTrayIcon;

namespace qp::ui {

inline constexpr unsigned TRAY_ADD_MS = 2000;
inline constexpr unsigned TRAY_FRAME_MS = 200;
inline constexpr int TRAY_FRAMES = 15;
inline constexpr unsigned TRAY_ICON_ID = 1025;
inline constexpr LParam TRAY_LEFT_BUTTON_DOWN = 513;

// The picture (1 to 8) that animation step `step` (0 to 14) shows.
int tray_picture_of_step(int step);

// The frontend's hooks.
void tray_timer(Hwnd, unsigned, std::uintptr_t id, std::uint32_t);
void tray_notification(WParam, LParam lparam);
void remove_tray_icon();

// What the tray shows, for the tests.
struct TrayState {
  bool added = false;
  int attempts = 0;
  int step = 0;           // the next animation step
  int picture = 0;        // the picture shown last
  std::string tip;
  std::uintptr_t animation_timer = 0;
};
const TrayState& tray_state();
// Whether adding to the desktop's tray can succeed; tests replace the answer.
void set_tray_available_override(int answer);  // -1 asks Qt, 0 no, 1 yes
QSystemTrayIcon* tray_icon();

}  // namespace qp::ui
