// Commands whose output and exit status matter (the dial-up helper's pon, poff and nmcli).
// Started directly with their arguments, never through a shell; standard input is /dev/null,
// standard output and error are collected together.
#pragma once
#include <string>
#include <vector>

namespace qp {

class Command {
 public:
  Command() = default;
  ~Command() { stop(); }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // argv[0] is looked up in PATH when it has no slash. False when it could not be started.
  bool start(const std::vector<std::string>& argv);
  // Collects what the command wrote so far; true once it has ended (or never ran).
  bool finished();
  // Ends it (SIGTERM, SIGKILL when it has not ended within 5 s) and waits for it.
  void stop();
  bool running() const { return pid_ > 0; }
  // At most 64 KiB of its output.
  const std::string& output() const { return output_; }
  // Its exit status once ended; -1 when a signal ended it.
  int status() const { return status_; }

 private:
  void read_output();
  int pid_ = -1;
  int out_ = -1;
  std::string output_;
  int status_ = -1;
};

// Runs a command to its end, at most `limit_ms`; false when it could not be started or ran over.
bool run_command(const std::vector<std::string>& argv, std::string& output, int& status,
                 unsigned limit_ms = 15000);
// True when an executable `name` is in PATH, /usr/sbin or /sbin.
bool program_on_path(const char* name);

}  // namespace qp
