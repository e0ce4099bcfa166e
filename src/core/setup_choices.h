// What the setup wizard settles for a new installation: how the machine reaches the internet
// (a dial-up profile or a router), the web port, the provider's proxy and SOCKS. The wizard's
// pages open with read_setup_choices and write with the two page writers; a first start
// without a display writes the same through take_unattended_setup, as if every page had been
// passed with Next and Finish untouched.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace qp {

inline constexpr int CONNECT_BY_MODEM = 0;  // [dialup] "type"; the dialler takes any other as LAN
inline constexpr int CONNECT_BY_LAN = 1;
inline constexpr int SETUP_PORT_HIGHEST = 65535;
inline constexpr std::size_t SETUP_TEXT_BUFFER = 512;  // the Services page's buffers
inline constexpr std::size_t SETUP_PROFILE_BUFFER = 1024;

struct SetupChoices {
  int type = CONNECT_BY_LAN;  // [dialup] "type"
  std::string ras;            // [dialup] "ras", the dial-up profile
  std::string web = "80";     // [ProxyServices] "web"
  bool use_proxy = false;     // "useproxy"
  std::string proxy_name;     // "proxyname"
  std::string proxy_port = "8080";
  bool use_socks = true;  // "usesocks"
  std::string socks_port = "1080";
};

// The settings as the pages show them when they open: each key as stored, its default where
// it is missing.
SetupChoices read_setup_choices();

// Why a page's Next keeps the wizard on the page. Each has its message box.
enum class SetupRefusal { none, no_profile, no_web_port, no_proxy_address, no_proxy_port };
struct SetupRefusalBox {
  const char* text;
  const char* caption;
};
SetupRefusalBox setup_refusal_box(SetupRefusal refusal);

// A port as the wizard takes one: 1 to SETUP_PORT_HIGHEST in digits only, else 0. An empty
// field, letters, 0 and 65,536 all give 0 and are refused where a port is needed.
int setup_port(const std::string& text);
// The profile the list selects when it is filled: the one exactly equal to `stored`, else the
// first; "" when there is none.
std::string preselected_profile(const std::vector<std::string>& profiles, const std::string& stored);

// Page 1's Next: "type", then "ras" for a modem (refused when `ras` is empty).
SetupRefusal write_connection_choices(const SetupChoices& choices);
// Page 2's Next: "web", "useproxy", "proxyname" and "proxyport" (each check refuses after
// what came before it is written), then "usesocks" and "socksport" (the port only when it is
// one; an unusable one keeps the stored port, as the Services page does).
SetupRefusal write_service_choices(const SetupChoices& choices);

// The first start without a display: the pages' opening values are taken as if Finish had been
// pressed on them. What the pages would refuse gets its default instead (web port 80, the
// provider's proxy off without an address, its port 8080); a modem takes the stored profile
// when `profiles` lists it, else the first listed, else keeps "ras" as it is. Writes both
// pages' keys and returns the lines that say what was chosen and how to change it.
std::vector<std::string> take_unattended_setup(SetupChoices choices, const std::vector<std::string>& profiles);

}  // namespace qp
