// How dialpilot dials: a scripted answerer for tests, pppd's pon/poff, or NetworkManager.
#pragma once
#include <memory>
#include <string>
#include <vector>

namespace dialpilot {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // 0 when the dial of `profile` has started, else non-zero (refused).
  virtual int start_dial(const std::string& profile) = 0;
  // Called often while a dial runs: true once the answer ("OK", "FAIL <reason>", "BUSY", or
  // whatever a script says) is in `answer`.
  virtual bool poll(std::string& answer) = 0;
  // The attempt is over: whatever still runs for it is stopped.
  virtual void abandon() = 0;
  virtual bool connected() = 0;
  virtual void hang_up(const std::string& profile) = 0;
  virtual std::vector<std::string> profiles() = 0;
};

// DIALPILOT_SCRIPT names the script; nullptr when it is not set.
std::unique_ptr<Dialer> make_script_dialer();
// pppd when pon and /etc/ppp/peers exist, else NetworkManager when nmcli exists, else nullptr.
std::unique_ptr<Dialer> make_system_dialer();

}  // namespace dialpilot
