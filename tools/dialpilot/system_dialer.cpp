// Dialling for real: pppd through pon/poff and the peers of /etc/ppp/peers, or NetworkManager
// through nmcli. Commands are started directly with their arguments, never through a shell,
// and a profile name is used only when it is one of the listed profiles, so it can be neither
// an option nor a path. (This program is its own platform layer for the few process calls the
// engine's layer does not offer: output capture and exit status.)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "dialers.h"
#include "platform/clock.h"
#include "platform/net_interfaces.h"

extern char** environ;

namespace dialpilot {
namespace {

namespace fs = std::filesystem;

// A started command whose standard output and error are collected.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string output;
  int status = -1;  // exit status once it ended, -1 for a signal
  bool running() const { return pid > 0; }
};

bool spawn(const std::vector<std::string>& argv, Child& child) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int r = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (r != 0) {
    ::close(pipe_fds[0]);
    return false;
  }
  ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  child = Child{};
  child.pid = pid;
  child.out = pipe_fds[0];
  return true;
}

void read_output(Child& child) {
  char buffer[4096];
  for (;;) {
    ssize_t n = child.out >= 0 ? ::read(child.out, buffer, sizeof buffer) : -1;
    if (n <= 0) break;
    if (child.output.size() < 65536) child.output.append(buffer, static_cast<std::size_t>(n));
  }
}

// True once the command has ended (its status is then in child.status).
bool finished(Child& child) {
  if (!child.running()) return true;
  read_output(child);
  int status = 0;
  if (::waitpid(child.pid, &status, WNOHANG) != child.pid) return false;
  read_output(child);
  ::close(child.out);
  child.out = -1;
  child.pid = -1;
  child.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

void stop(Child& child) {
  if (!child.running()) return;
  ::kill(child.pid, SIGTERM);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  if (child.out >= 0) ::close(child.out);
  child = Child{};
}

// Runs a command to its end (at most `limit_ms`); false when it could not be started or ran over.
bool run(const std::vector<std::string>& argv, std::string& output, int& status, unsigned limit_ms = 15000) {
  Child child;
  if (!spawn(argv, child)) return false;
  std::uint64_t until = qp::monotonic_ms() + limit_ms;
  while (!finished(child)) {
    if (qp::monotonic_ms() > until) {
      stop(child);
      return false;
    }
    ::usleep(20000);
  }
  output = child.output;
  status = child.status;
  return true;
}

bool on_path(const char* name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::size_t from = 0;
  while (from <= path.size()) {
    std::size_t to = path.find(':', from);
    if (to == std::string::npos) to = path.size();
    std::string folder = path.substr(from, to - from);
    if (!folder.empty() && ::access((folder + "/" + name).c_str(), X_OK) == 0) return true;
    from = to + 1;
  }
  return false;
}

std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  std::size_t cut = text.rfind('\n');
  if (cut != std::string::npos) text = text.substr(cut + 1);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  return text.empty() ? std::string("no reason given") : text;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The ppp interface with an address is the connection, whichever way it was made.
bool ppp_up() { return !qp::interface_address("ppp").empty(); }

class PppDialer : public Dialer {
 public:
  int start_dial(const std::string& profile) override {
    if (!listed(profiles(), profile)) return 1;
    stop(child_);
    if (!spawn({"pon", profile}, child_)) return 1;
    return 0;
  }

  // pppd leaves pon's place as soon as it runs in the background: the answer is the ppp
  // interface coming up, or pppd's failure status.
  bool poll(std::string& answer) override {
    if (ppp_up()) {
      answer = "OK";
      return true;
    }
    if (child_.running() && finished(child_) && child_.status != 0) {
      answer = "FAIL pppd ended with status " + std::to_string(child_.status) + reason(child_.status);
      return true;
    }
    return false;
  }

  void abandon() override { stop(child_); }
  bool connected() override { return ppp_up(); }

  void hang_up(const std::string& profile) override {
    std::string output;
    int status = 0;
    if (listed(profiles(), profile)) run({"poff", profile}, output, status);
  }

  std::vector<std::string> profiles() override {
    std::vector<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator("/etc/ppp/peers", ec)) {
      std::string name = e.path().filename().string();
      if (name.empty() || name[0] == '.' || name[0] == '-' || name.back() == '~') continue;
      if (e.is_regular_file(ec)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  static std::string reason(int status) {
    switch (status) {
      case 8: return " (the connect script failed)";
      case 16: return " (the modem hung up)";
      case 19: return " (authentication failed)";
      case 5: return " (pppd was stopped)";
      default: return "";
    }
  }
  Child child_;
};

class NetworkManagerDialer : public Dialer {
 public:
  int start_dial(const std::string& profile) override {
    if (!listed(profiles(), profile)) return 1;
    stop(child_);
    profile_ = profile;
    return spawn({"nmcli", "connection", "up", "id", profile}, child_) ? 0 : 1;
  }

  bool poll(std::string& answer) override {
    if (!child_.running() || !finished(child_)) return false;
    if (child_.status == 0) {
      answer = "OK";
      return true;
    }
    std::string why = last_line(child_.output);
    std::string lower = why;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer = lower.find("busy") != std::string::npos ? "BUSY" : "FAIL " + why;
    return true;
  }

  void abandon() override { stop(child_); }

  bool connected() override {
    std::string output;
    int status = 0;
    if (!run({"nmcli", "-t", "-f", "NAME", "connection", "show", "--active"}, output, status) || status != 0)
      return ppp_up();
    std::vector<std::string> active = split_names(output);
    if (!profile_.empty()) return listed(active, profile_);
    return ppp_up();
  }

  void hang_up(const std::string& profile) override {
    std::string output;
    int status = 0;
    if (listed(profiles(), profile)) run({"nmcli", "connection", "down", "id", profile}, output, status);
  }

  std::vector<std::string> profiles() override {
    std::string output;
    int status = 0;
    if (!run({"nmcli", "-t", "-f", "NAME", "connection", "show"}, output, status) || status != 0) return {};
    return split_names(output);
  }

 private:
  // Terse output escapes ':' and '\' with a backslash.
  static std::vector<std::string> split_names(const std::string& output) {
    std::vector<std::string> names;
    std::string name;
    for (std::size_t i = 0; i < output.size(); ++i) {
      char c = output[i];
      if (c == '\\' && i + 1 < output.size()) {
        name += output[++i];
      } else if (c == '\n') {
        if (!name.empty()) names.push_back(name);
        name.clear();
      } else if (c != '\r') {
        name += c;
      }
    }
    if (!name.empty()) names.push_back(name);
    return names;
  }
  Child child_;
  std::string profile_;
};

}  // namespace

std::unique_ptr<Dialer> make_system_dialer() {
  std::error_code ec;
  if (on_path("pon") && fs::is_directory("/etc/ppp/peers", ec)) return std::make_unique<PppDialer>();
  if (on_path("nmcli")) return std::make_unique<NetworkManagerDialer>();
  return nullptr;
}

}  // namespace dialpilot
