// dialpilot: the dial-up helper. Its window (class DialPilot, title dialpilot-main) is
// published over the IPC; the proxy drives it with messages, hands it the profile name as the
// window's WM_SETTEXT, and reads the answers it writes into the proxy's exchange box.
#include <cstdio>
#include <memory>
#include <string>

#include "dialers.h"
#include "dialup/helper.h"
#include "platform/ipc.h"
#include "platform/process.h"
#include "platform/window.h"

namespace {

using namespace qp;

constexpr std::uintptr_t kAnswerTimer = 1;
constexpr std::uintptr_t kReachableTimer = 2;
constexpr unsigned kAnswerPollMs = 200;
constexpr std::size_t kProfileText = 1024;

std::unique_ptr<dialpilot::Dialer> dialer;
std::string profile;  // the exchange text the proxy handed over last
Hwnd answer_box = 0;  // the proxy's exchange box while a dial runs

void write_answer(const std::string& answer) {
  if (answer_box) post_message(answer_box, WM_SETTEXT, 0, reinterpret_cast<LParam>(answer.c_str()));
}

void end_attempt(Hwnd window) {
  kill_timer(window, kAnswerTimer);
  if (dialer) dialer->abandon();
  answer_box = 0;
}

LResult procedure(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  switch (message) {
    case WM_SETTEXT:
      // The exchange text, not a new title: the window keeps its published name.
      profile = lparam ? reinterpret_cast<const char*>(lparam) : "";
      if (profile.size() > kProfileText) profile.resize(kProfileText);
      return 1;
    case DP_CONNECTED:
      return dialer && dialer->connected() ? 1 : 0;
    case DP_DIAL: {
      Hwnd box = peer_window(wparam);
      if (!dialer || !box) return 1;
      end_attempt(window);
      int refused = dialer->start_dial(profile);
      if (refused) return refused;
      answer_box = box;
      set_timer(window, kAnswerTimer, kAnswerPollMs);
      return 0;
    }
    case DP_LINE_UP:
      return 0;
    case DP_ATTEMPT_OVER:
      end_attempt(window);
      return 0;
    case DP_HANG_UP:
      end_attempt(window);
      if (dialer) dialer->hang_up(profile);
      return 0;
    case DP_CLOSE:
      // Gone from the folder at once, so the proxy's next look starts a fresh helper.
      end_attempt(window);
      unpublish_window(window);
      post_message(window, WM_CLOSE, 0, 0);
      return 0;
    case DP_LIST_PROFILES: {
      Hwnd list = peer_window(wparam);
      if (!list || !dialer) return 0;
      for (const std::string& name : dialer->profiles())
        send_message(list, CB_ADDSTRING, 0, reinterpret_cast<LParam>(name.c_str()));
      return 0;
    }
    case WM_TIMER: {
      if (wparam == kReachableTimer) {
        // Unreachable (the runtime folder went with the session, or a test's folder was
        // removed): no proxy can ever talk to this helper again, so it ends.
        if (!still_published(window)) {
          end_attempt(window);
          post_message(window, WM_CLOSE, 0, 0);
        }
        return 0;
      }
      std::string answer;
      if (wparam == kAnswerTimer && dialer && dialer->poll(answer)) {
        kill_timer(window, kAnswerTimer);
        write_answer(answer);
        answer_box = 0;
      }
      return 0;
    }
    case WM_DESTROY:
      post_quit_message(0);
      return 0;
    default:
      return default_window_proc(window, message, wparam, lparam);
  }
}

}  // namespace

int main() {
  ensure_standard_descriptors();
  dialer = dialpilot::make_script_dialer();
  if (!dialer) dialer = dialpilot::make_system_dialer();
  if (!dialer) std::fprintf(stderr, "dialpilot: neither pppd (pon) nor NetworkManager (nmcli) found; every dial is refused\n");

  if (!register_class(HELPER_CLASS, procedure)) return 1;
  Hwnd window = create_window(HELPER_CLASS, 0, HELPER_TITLE);
  if (!window) return 1;
  if (!publish_window(window)) {
    std::fprintf(stderr, "dialpilot: cannot publish its window (is another one running?)\n");
    return 1;
  }
  close_window_on_termination(window);
  set_timer(window, kReachableTimer, 2000);
  return run_message_loop();
}
