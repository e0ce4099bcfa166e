// Dialling for real: pppd through pon/poff and the peers of /etc/ppp/peers, or NetworkManager
// through nmcli. Commands are started directly with their arguments, never through a shell,
// and a profile name is used only when it is one of the listed profiles, so it can be neither
// an option nor a path.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "dialers.h"
#include "platform/command.h"
#include "platform/net_interfaces.h"

namespace dialpilot {
namespace {

namespace fs = std::filesystem;
using qp::Command;
using qp::run_command;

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
    if (ppp_up()) return 0;  // already connected: the first poll answers OK
    child_.stop();
    return child_.start({"pon", profile}) ? 0 : 1;
  }

  // pppd leaves pon's place as soon as it runs in the background: the answer is the ppp
  // interface coming up, or pppd's failure status.
  bool poll(std::string& answer) override {
    if (ppp_up()) {
      answer = "OK";
      return true;
    }
    if (child_.running() && child_.finished() && child_.status() != 0) {
      answer = "FAIL pppd ended with status " + std::to_string(child_.status()) + reason(child_.status());
      return true;
    }
    return false;
  }

  // A pppd that has brought the line up is the connection itself: only poff ends it.
  void abandon() override {
    if (!ppp_up()) child_.stop();
  }
  bool connected() override { return ppp_up(); }

  void hang_up(const std::string& profile) override {
    std::string output;
    int status = 0;
    if (listed(profiles(), profile)) run_command({"poff", profile}, output, status);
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
  Command child_;
};

class NetworkManagerDialer : public Dialer {
 public:
  int start_dial(const std::string& profile) override {
    if (!listed(profiles(), profile)) return 1;
    child_.stop();
    profile_ = profile;
    return child_.start({"nmcli", "connection", "up", "id", profile}) ? 0 : 1;
  }

  bool poll(std::string& answer) override {
    if (!child_.running() || !child_.finished()) return false;
    if (child_.status() == 0) {
      answer = "OK";
      return true;
    }
    std::string why = last_line(child_.output());
    std::string lower = why;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer = lower.find("busy") != std::string::npos ? "BUSY" : "FAIL " + why;
    return true;
  }

  void abandon() override { child_.stop(); }

  bool connected() override {
    std::string output;
    int status = 0;
    if (!run_command({"nmcli", "-t", "-f", "NAME", "connection", "show", "--active"}, output, status) || status != 0)
      return ppp_up();
    std::vector<std::string> active = split_names(output);
    if (!profile_.empty()) return listed(active, profile_);
    return ppp_up();
  }

  void hang_up(const std::string& profile) override {
    std::string output;
    int status = 0;
    if (listed(profiles(), profile)) run_command({"nmcli", "connection", "down", "id", profile}, output, status);
  }

  std::vector<std::string> profiles() override {
    std::string output;
    int status = 0;
    if (!run_command({"nmcli", "-t", "-f", "NAME", "connection", "show"}, output, status) || status != 0) return {};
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
  Command child_;
  std::string profile_;
};

}  // namespace

std::unique_ptr<Dialer> make_system_dialer() {
  std::error_code ec;
  if (qp::program_on_path("pon") && fs::is_directory("/etc/ppp/peers", ec)) return std::make_unique<PppDialer>();
  if (qp::program_on_path("nmcli")) return std::make_unique<NetworkManagerDialer>();
  return nullptr;
}

}  // namespace dialpilot
