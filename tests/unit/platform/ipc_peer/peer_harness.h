// Starting and waiting for the IPC test peer, shared by the platform tests.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/window.h"

namespace qp::peer {

inline std::string peer_program() { return QP_IPC_PEER; }

// Waits (real time, at most `ms`) for `done`, pumping the message loop between looks when
// `pump` is set. The bound only ends a broken test; nothing is asserted about the time taken.
template <class Done>
bool wait_until(Done done, bool pump, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (pump) qp::pump_messages();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The child's wait status once it ended, or nothing (it was reaped elsewhere or did not end).
inline std::optional<int> wait_exit(int pid, int ms = 10000) {
  int status = 0;
  std::optional<int> result;
  wait_until([&] {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) result = status;
    return r != 0;
  }, false, ms);
  return result;
}

inline void kill_and_reap(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  wait_exit(pid);
}

// A started child that is killed and reaped unless the test saw it end.
class ChildGuard {
 public:
  explicit ChildGuard(int pid) : pid_(pid) {}
  ~ChildGuard() { kill_and_reap(pid_); }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  std::optional<int> wait() {
    auto status = wait_exit(pid_);
    if (status) pid_ = 0;
    return status;
  }

 private:
  int pid_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == '\0') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  return parts;
}

}  // namespace qp::peer
