// Starting programs, reaping them, and the termination signals.
//
// Signal handlers only write to an eventfd; the loop reads it on the engine thread and does
// the work there (reaping, posting WM_CLOSE), so nothing but async-signal-safe calls runs in a
// handler.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/loop_internal.h"
#include "platform/process.h"

extern char** environ;

namespace qp {
namespace {

static_assert(std::atomic<int>::is_always_lock_free, "used from signal handlers");

std::atomic<int> child_event_fd{-1};
std::atomic<int> termination_fd{-1};
std::atomic<int> terminations{0};
std::atomic<Hwnd> close_target{0};

// The children start_program made and nobody has reaped yet. Only ours are waited for, so a
// status that other code waits for is never taken from it.
std::unordered_set<pid_t>& children() {
  static auto* set = new std::unordered_set<pid_t>;
  return *set;
}

void write_event(int fd) {
  if (fd < 0) return;
  std::uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof(one));
  (void)r;
}

void drain_event(int fd) {
  std::uint64_t count;
  ssize_t r = ::read(fd, &count, sizeof(count));
  (void)r;
}

void on_sigchld(int) {
  int saved = errno;
  write_event(child_event_fd.load(std::memory_order_relaxed));
  errno = saved;
}

void reap_children(int fd, std::uint32_t, void*) {
  drain_event(fd);
  auto& set = children();
  for (auto it = set.begin(); it != set.end();) {
    pid_t r;
    do {
      r = ::waitpid(*it, nullptr, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // Gone (r > 0) or no longer ours to wait for (ECHILD): forget it.
    if (r != 0) {
      it = set.erase(it);
    } else {
      ++it;
    }
  }
}

bool ensure_reaper() {
  if (child_event_fd.load() >= 0) return true;
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return false;
  if (!detail::loop_watch(fd, EPOLLIN, reap_children, nullptr)) {
    ::close(fd);
    return false;
  }
  child_event_fd.store(fd);
  struct sigaction sa{};
  sa.sa_handler = on_sigchld;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  ::sigaction(SIGCHLD, &sa, nullptr);
  return true;
}

void on_termination(int signal_number) {
  if (terminations.fetch_add(1, std::memory_order_relaxed) > 0) ::_exit(128 + signal_number);
  int saved = errno;
  write_event(termination_fd.load(std::memory_order_relaxed));
  errno = saved;
}

void post_close(int fd, std::uint32_t, void*) {
  drain_event(fd);
  post_message(close_target.load(), WM_CLOSE, 0, 0);
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

int start_program(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& working_folder) {
  if (program.empty()) return -1;
  ensure_reaper();
  SpawnSetup setup;
  if (!working_folder.empty() &&
      posix_spawn_file_actions_addchdir_np(&setup.actions, working_folder.c_str()) != 0) {
    return -1;
  }
  // The child starts with no signal blocked and every signal at its default, whatever this
  // process ignores (SIGPIPE, for one).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // A bare name is looked up in PATH; anything with a slash is taken as the path it is.
  bool search = program.find('/') == std::string::npos;
  int r = search ? ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ)
                 : ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  // On failure the C library has already waited for the child it made.
  if (r != 0) return -1;
  children().insert(pid);
  return static_cast<int>(pid);
}

bool shell_open(const std::string& target) {
  if (!has_display() || target.empty()) return false;
  // A target is never an option of xdg-open: a leading "-" becomes a path of the same file.
  std::string argument = target[0] == '-' ? "./" + target : target;
  return start_program("xdg-open", {argument}) > 0;
}

void close_window_on_termination(Hwnd window) {
  close_target.store(window);
  if (termination_fd.load() < 0) {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return;
    if (!detail::loop_watch(fd, EPOLLIN, post_close, nullptr)) {
      ::close(fd);
      return;
    }
    termination_fd.store(fd);
  }
  struct sigaction sa{};
  sa.sa_handler = on_termination;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace qp
