// Scripted mode. Each dial takes the script's next answer line: "OK", "BUSY", "FAIL reason",
// any other text (written as it stands), "WAIT n" (n seconds, then the next line answers),
// "REFUSE" (the dial request is refused) or "EXIT" (the helper dies mid-dial, leaving its
// socket behind). "PROFILE name" lines make the profile list. Past the last line no answer
// comes. The dialler closes and restarts the helper after every failed attempt, so the place
// in the script and the connection state live in "<script>.state", not in the process.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "dialers.h"
#include "platform/clock.h"

namespace dialpilot {
namespace {

struct State {
  std::size_t next_line = 0;
  int connected = 0;
};

class ScriptDialer : public Dialer {
 public:
  explicit ScriptDialer(std::string path) : path_(std::move(path)), state_path_(path_ + ".state") {}

  int start_dial(const std::string&) override {
    State st = load_state();
    std::string line;
    bool have = next_answer(st, line);
    if (have && line == "REFUSE") {
      save_state(st);
      return 1;
    }
    // "WAIT n" puts the next line's answer n seconds off; waits in a row add up.
    ready_at_ = qp::monotonic_ms();
    while (have && line.rfind("WAIT", 0) == 0) {
      ready_at_ += static_cast<std::uint64_t>(std::atoi(line.c_str() + 4)) * 1000u;
      have = next_answer(st, line);
    }
    save_state(st);
    running_ = true;
    pending_ = have;  // past the script's end no answer ever comes
    answer_ = line;
    return 0;
  }

  bool poll(std::string& answer) override {
    if (!running_ || !pending_) return false;
    if (qp::monotonic_ms() < ready_at_) return false;
    if (answer_ == "EXIT") std::_Exit(3);  // no clean-up: the socket file stays behind
    pending_ = false;
    running_ = false;
    if (answer_ == "OK") {
      State st = load_state();
      st.connected = 1;
      save_state(st);
    }
    answer = answer_;
    return true;
  }

  void abandon() override {
    running_ = false;
    pending_ = false;
  }

  bool connected() override { return load_state().connected != 0; }

  void hang_up(const std::string&) override {
    State st = load_state();
    st.connected = 0;
    save_state(st);
  }

  std::vector<std::string> profiles() override {
    std::vector<std::string> names;
    for (const std::string& line : lines()) {
      if (line.rfind("PROFILE ", 0) == 0 && line.size() > 8) names.push_back(line.substr(8));
    }
    return names;
  }

 private:
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(line);
    }
    return out;
  }

  // The next answer line from the state's place on; PROFILE and empty lines are skipped.
  bool next_answer(State& st, std::string& line) const {
    std::vector<std::string> all = lines();
    while (st.next_line < all.size()) {
      line = all[st.next_line++];
      if (line.empty() || line.rfind("PROFILE ", 0) == 0) continue;
      return true;
    }
    return false;
  }

  State load_state() const {
    State st;
    std::ifstream in(state_path_);
    in >> st.next_line >> st.connected;
    return st;
  }

  void save_state(const State& st) const {
    std::ofstream out(state_path_, std::ios::trunc);
    out << st.next_line << ' ' << st.connected << '\n';
  }

  std::string path_;
  std::string state_path_;
  bool running_ = false;
  bool pending_ = false;
  std::string answer_;
  std::uint64_t ready_at_ = 0;
};

}  // namespace

std::unique_ptr<Dialer> make_script_dialer() {
  const char* path = std::getenv("DIALPILOT_SCRIPT");
  if (!path || !*path) return nullptr;
  return std::make_unique<ScriptDialer>(path);
}

}  // namespace dialpilot
