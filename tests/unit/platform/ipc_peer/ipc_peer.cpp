// A second program for the IPC and process tests.
//
//   ipc_peer serve <title>                 publishes a QpPeer window and answers peer_protocol.h
//   ipc_peer stale <title>                 publishes, then ends without removing its socket
//   ipc_peer probe <class> <title> <out>   finds that window, sends it kProbe, writes the result
//   ipc_peer garbage <socket> <class> <title>
//                                          writes malformed frames to the socket, then posts
//                                          kAfterGarbage to the window through the library
//   ipc_peer argv <out> [arguments...]     writes its folder and arguments, NUL-separated
//   ipc_peer term <marker> fast|slow       WM_CLOSE on the first SIGTERM/SIGINT; fast exits 0,
//                                          slow stays in the procedure
//   ipc_peer exit <code>                   ends at once with that code
// Called as "xdg-open" (through a link) it writes its arguments to $QP_OPEN_OUT.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "peer_protocol.h"
#include "platform/ipc.h"
#include "platform/process.h"
#include "platform/window.h"

namespace {

using namespace qp;
using namespace qp::peer;

// Written beside and renamed into place, so a reader never sees half of it.
void write_whole(const std::string& path, const std::string& text) {
  std::string temporary = path + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename(temporary.c_str(), path.c_str());
}

LResult serve_proc(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  switch (message) {
    case kEcho:
      return static_cast<LResult>(wparam * 3) + lparam;
    case kWriteBack:
      send_message(peer_window(wparam), WM_SETTEXT, 0, reinterpret_cast<LParam>(kAnswers[static_cast<std::size_t>(lparam) % 3]));
      return 1;
    case kAddStrings: {
      Hwnd box = peer_window(wparam);
      LResult sum = 0;
      for (const char* profile : kProfiles) sum += send_message(box, CB_ADDSTRING, 0, reinterpret_cast<LParam>(profile));
      return 100 + sum;
    }
    case kNested:
      return send_message(peer_window(wparam), kAskBack, static_cast<WParam>(lparam), 0) + 1;
    case kNeverAnswer:
      for (;;) ::pause();
    case kExitNow:
      ::_exit(3);
    case kPostBack: {
      std::string text = "posted " + std::to_string(lparam);
      // The text is copied when the post is made.
      post_message(peer_window(wparam), WM_SETTEXT, 0, reinterpret_cast<LParam>(text.c_str()));
      return 0;
    }
    case kReportText: {
      std::string text = window_text(window);
      send_message(peer_window(wparam), WM_SETTEXT, 0, reinterpret_cast<LParam>(text.c_str()));
      return static_cast<LResult>(text.size());
    }
    case kPostThenSend: {
      Hwnd back = peer_window(wparam);
      post_message(back, kLater, 0, 0);
      send_message(back, WM_SETTEXT, 0, reinterpret_cast<LParam>("sent"));
      return 5;
    }
    case kWriteLater:
      // Answered at once; the answer text follows later, as the dial-up helper's does.
      post_message(window, kDoWrite, peer_window(wparam), lparam);
      return 0;
    case kDoWrite:
      send_message(static_cast<Hwnd>(wparam), WM_SETTEXT, 0, reinterpret_cast<LParam>(kAnswers[static_cast<std::size_t>(lparam) % 3]));
      return 0;
    case CB_ADDSTRING:
      return static_cast<LResult>(std::strlen(reinterpret_cast<const char*>(lparam)));
    case WM_CLOSE:
      destroy_window(window);
      post_quit_message(0);
      return 0;
    default:
      return default_window_proc(window, message, wparam, lparam);
  }
}

int serve(const char* title, bool stale) {
  register_class(kPeerClass, serve_proc);
  Hwnd window = create_window(kPeerClass, 0, title);
  if (!window || !publish_window(window)) return 2;
  if (stale) ::_exit(0);  // as a crash would: no clean-up runs
  return run_message_loop();
}

int probe(const char* class_name, const char* title, const char* out) {
  // Only window.h here: finding another program's window must work without any ipc.h call.
  Hwnd target = find_window(class_name, title);
  LResult result = target ? send_message(target, kProbe, 7, 0) : -1;
  write_whole(out, std::to_string(result));
  return 0;
}

std::string frame(std::uint8_t kind, std::uint8_t has_text, std::uint32_t message, const std::string& text,
                  std::uint32_t length_override = 0) {
  std::uint32_t length = length_override ? length_override : static_cast<std::uint32_t>(32 + text.size());
  std::string out(4 + 32, '\0');
  std::uint32_t id = 1, target = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
  std::memcpy(&out[0], &length, 4);
  out[4] = static_cast<char>(kind);
  out[5] = static_cast<char>(has_text);
  std::memcpy(&out[8], &id, 4);
  std::memcpy(&out[12], &target, 4);
  std::memcpy(&out[16], &message, 4);
  std::memcpy(&out[20], &wparam, 8);
  std::memcpy(&out[28], &lparam, 8);
  return out + text;
}

void write_raw(const char* path, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    (void)n;
  }
  ::close(fd);
}

int garbage(const char* path, const char* class_name, const char* title) {
  const std::string too_long(40000, 'x');
  const std::vector<std::string> blobs = {
      frame(2, 0, kRawPost, "", 0xFFFFFFFFu),           // length beyond any frame
      frame(9, 0, kRawPost, ""),                         // unknown kind
      frame(2, 1, kRawPost, "text"),                     // text on a message that has none
      frame(3, 1, WM_SETTEXT, "x"),                      // a RESULT with text
      frame(2, 1, WM_SETTEXT, too_long),                 // text beyond the limit
      frame(2, 0, kRawPost, "", 8),                      // length below the fixed part
      frame(2, 0, kRawPost, "").substr(0, 20),           // cut short, then gone
      frame(3, 0, 0, "") + frame(2, 0, kRawPost, "") + "\x07garbage after a good frame",
  };
  for (const std::string& blob : blobs) write_raw(path, blob);
  Hwnd target = find_window(class_name, title);
  if (!target || !post_message(target, kAfterGarbage, 0, 0)) return 4;
  // An answered send proves the post went out before this program ends.
  send_message(target, WM_NULL, 0, 0);
  return 0;
}

int argv_mode(const char* out, int argc, char** argv) {
  std::string text = std::filesystem::current_path().string();
  text += '\0';
  for (int i = 3; i < argc; ++i) {
    text += argv[i];
    text += '\0';
  }
  write_whole(out, text);
  return 0;
}

const char* marker_path = nullptr;
bool slow_close = false;

LResult term_proc(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  if (message == WM_CLOSE) {
    write_whole(marker_path, "closing");
    if (slow_close) {
      for (;;) ::pause();  // only a second signal ends this
    }
    destroy_window(window);
    post_quit_message(0);
    return 0;
  }
  return default_window_proc(window, message, wparam, lparam);
}

int term(const char* marker, const char* speed) {
  marker_path = marker;
  slow_close = std::strcmp(speed, "slow") == 0;
  register_class("QpTerm", term_proc);
  Hwnd window = create_window("QpTerm", 0, "term");
  close_window_on_termination(window);
  write_whole(marker, "ready");
  return run_message_loop();
}

int fake_open(int argc, char** argv) {
  const char* out = std::getenv("QP_OPEN_OUT");
  if (!out) return 1;
  std::string text;
  for (int i = 1; i < argc; ++i) {
    text += argv[i];
    text += '\0';
  }
  write_whole(out, text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::filesystem::path(argv[0]).filename() == "xdg-open") return fake_open(argc, argv);
  if (argc < 2) return 64;
  std::string mode = argv[1];
  if (mode == "serve" && argc == 3) return serve(argv[2], false);
  if (mode == "stale" && argc == 3) return serve(argv[2], true);
  if (mode == "probe" && argc == 5) return probe(argv[2], argv[3], argv[4]);
  if (mode == "garbage" && argc == 5) return garbage(argv[2], argv[3], argv[4]);
  if (mode == "argv" && argc >= 3) return argv_mode(argv[2], argc, argv);
  if (mode == "term" && argc == 4) return term(argv[2], argv[3]);
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  return 64;
}
