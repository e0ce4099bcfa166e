/*
 * Runs a child program and collects its standard output and error through one pipe. start() spawns
 * it and keeps the process id and the non-blocking read end; finished() has to be called
 * repeatedly, since it both empties the pipe and reaps the child; stop() ends it early and may
 * wait. run_command() joins these under a time limit.
 */
#include "platform/command.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/clock.h"

extern char** environ;

namespace qp {

namespace {
constexpr std::size_t kMaxOutput = 65536;
constexpr int kStopGraceMs = 5000;  // pppd hangs the modem up on SIGTERM: give it time
}

bool Command::start(const std::vector<std::string>& argv) {
  // Ends an earlier child first, as its process id and pipe would be overwritten below.
  stop();
  if (argv.empty() || argv[0].empty()) return false;
  int pipe_fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child, which gets only the copies
  // made as 1 and 2.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  // Signals back at their defaults and unblocked, whatever this process does with them.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they leave the set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // A bare name is searched for in PATH; one with a slash is taken as a path.
  int r = argv[0].find('/') == std::string::npos
              ? ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ)
              : ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  if (r != 0) {
    ::close(pipe_fds[0]);
    return false;
  }
  ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  pid_ = pid;
  out_ = pipe_fds[0];
  output_.clear();
  status_ = -1;
  return true;
}

void Command::read_output() {
  char buffer[4096];
  while (out_ >= 0) {
    ssize_t n = ::read(out_, buffer, sizeof buffer);
    // Covers the end of the output (0) and nothing to read at present (-1).
    if (n <= 0) break;
    // Past the limit the output is still read but dropped, so the child does not block on a full
    // pipe. With 65000 bytes kept, 536 of the next 4096 are added.
    std::size_t room = kMaxOutput - std::min(kMaxOutput, output_.size());
    output_.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
}

bool Command::finished() {
  if (pid_ <= 0) return true;
  read_output();
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
  // Picks up what the child wrote between the first read and its exit.
  read_output();
  ::close(out_);
  out_ = -1;
  pid_ = -1;
  // A child ended by a signal has no exit code and reports -1.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return true;
}

void Command::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // A command that ignores SIGTERM (or hangs in its clean-up) gets a grace time, then
    // SIGKILL: waiting for it on its own terms could block its caller for good.
    int st = 0;
    pid_t r = 0;
    // 500 rounds of 10 ms make up the grace time.
    for (int i = 0; i < kStopGraceMs / 10; ++i) {
      r = ::waitpid(pid_, &st, WNOHANG);
      if (r < 0 && errno == EINTR) r = 0;
      if (r != 0) break;
      ::usleep(10000);
    }
    // Still 0 means the child outlived the grace time; after SIGKILL the blocking wait reaps it.
    if (r == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    pid_ = -1;
  }
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

bool run_command(const std::vector<std::string>& argv, std::string& output, int& status, unsigned limit_ms) {
  Command c;
  if (!c.start(argv)) return false;
  std::uint64_t until = monotonic_ms() + limit_ms;
  while (!c.finished()) {
    // On timeout `output` and `status` stay untouched, and stop() can add its grace time to the
    // limit.
    if (monotonic_ms() > until) {
      c.stop();
      return false;
    }
    ::usleep(20000);
  }
  output = c.output();
  status = c.status();
  return true;
}

bool program_on_path(const char* name) {
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  path += ":/usr/sbin:/sbin";
  std::size_t from = 0;
  // `from` ends at size + 1 after the last folder, which stops the loop.
  while (from <= path.size()) {
    std::size_t to = path.find(':', from);
    if (to == std::string::npos) to = path.size();
    std::string folder = path.substr(from, to - from);
    if (!folder.empty() && ::access((folder + "/" + name).c_str(), X_OK) == 0) return true;
    from = to + 1;
  }
  return false;
}

}  // namespace qp
