/*
 * Loads the dial-up, web, proxy and SOCKS settings from ps.ini into one SetupChoices, checks them
 * and writes them back key by key. The two page writers stop at the first value they refuse, and
 * setup_refusal_box turns the reason they return into the text of a message box.
 * take_unattended_setup mends its own copy of the choices first, then runs both writers and
 * reports from that same copy. No state is held here between calls.
 */
#include "core/setup_choices.h"

#include <algorithm>

#include "core/event_log.h"
#include "core/settings.h"

namespace qp {
namespace {

constexpr const char* DIALUP = "dialup";
constexpr const char* SERVICES = "ProxyServices";

std::string service_text(const char* key, const char* fallback) {
  return read_text(SERVICES, key, fallback, SETUP_TEXT_BUFFER);
}

const char* one_or_zero(bool on) { return on ? "1" : "0"; }

}  // namespace

SetupChoices read_setup_choices() {
  SetupChoices c;
  // Only 0 means modem: a missing key and a stored 7 both come out as LAN, so the type read here
  // is one of two values.
  c.type = read_int(DIALUP, "type", CONNECT_BY_LAN) == CONNECT_BY_MODEM ? CONNECT_BY_MODEM : CONNECT_BY_LAN;
  c.ras = read_text(DIALUP, "ras", "", SETUP_PROFILE_BUFFER);
  c.web = service_text("web", "80");
  c.use_proxy = read_int(SERVICES, "useproxy", 0) != 0;
  c.proxy_name = service_text("proxyname", "");
  c.proxy_port = service_text("proxyport", "8080");
  c.use_socks = read_int(SERVICES, "usesocks", 1) != 0;
  c.socks_port = service_text("socksport", "1080");
  return c;
}

SetupRefusalBox setup_refusal_box(SetupRefusal refusal) {
  switch (refusal) {
    case SetupRefusal::no_profile: return {"Please enter a dial up connection...", "Warning"};
    case SetupRefusal::no_web_port: return {"Please enter a port for web requests", "Error"};
    case SetupRefusal::no_proxy_address: return {"Please enter the address of your ISP's proxy server", "Error"};
    case SetupRefusal::no_proxy_port: return {"Please enter the port number for your ISP's proxy server", "Error"};
    case SetupRefusal::none: break;
  }
  return {"", ""};
}

// The length test keeps the sum small: five digits reach 99999 at most, so the int cannot
// overflow. "65536" therefore passes the loop and is refused by the range test, "080" gives 80,
// and "+80" or " 80" gives 0 because a sign or a space is not a digit.
int setup_port(const std::string& text) {
  if (text.empty() || text.size() > 5) return 0;
  int port = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return 0;
    port = port * 10 + (ch - '0');
  }
  return port <= SETUP_PORT_HIGHEST ? port : 0;
}

std::string preselected_profile(const std::vector<std::string>& profiles, const std::string& stored) {
  if (profiles.empty()) return "";
  return std::find(profiles.begin(), profiles.end(), stored) != profiles.end() ? stored : profiles.front();
}

// The type is saved before the profile is checked, so a refusal leaves type=0 with the stored
// "ras" untouched. Choosing the LAN leaves "ras" alone too, and a later change back to the modem
// finds it again.
SetupRefusal write_connection_choices(const SetupChoices& c) {
  if (c.type != CONNECT_BY_MODEM) {
    write_text(DIALUP, "type", "1");
    return SetupRefusal::none;
  }
  write_text(DIALUP, "type", "0");
  if (c.ras.empty()) return SetupRefusal::no_profile;
  write_text(DIALUP, "ras", c.ras.c_str());
  return SetupRefusal::none;
}

// With a proxy name given and the proxy port "99999", "web", useproxy=1 and "proxyname" are saved
// before no_proxy_port is returned, while "proxyport" and both SOCKS keys keep their stored
// values.
SetupRefusal write_service_choices(const SetupChoices& c) {
  if (setup_port(c.web) == 0) return SetupRefusal::no_web_port;
  write_text(SERVICES, "web", c.web.c_str());
  if (!c.use_proxy) {
    // The stored proxy name and port stay in the file, ready for when the proxy is turned on
    // again.
    write_text(SERVICES, "useproxy", "0");
  } else {
    write_text(SERVICES, "useproxy", "1");
    if (c.proxy_name.empty()) return SetupRefusal::no_proxy_address;
    write_text(SERVICES, "proxyname", c.proxy_name.c_str());
    if (setup_port(c.proxy_port) == 0) return SetupRefusal::no_proxy_port;
    write_text(SERVICES, "proxyport", c.proxy_port.c_str());
  }
  // SOCKS is on the page and can be changed there, so it is kept like the rest.
  write_text(SERVICES, "usesocks", one_or_zero(c.use_socks));
  if (setup_port(c.socks_port) != 0) write_text(SERVICES, "socksport", c.socks_port.c_str());
  return SetupRefusal::none;
}

std::vector<std::string> take_unattended_setup(SetupChoices c, const std::vector<std::string>& profiles) {
  // Without the test for an empty list, preselected_profile would return "" and the stored profile
  // would be lost.
  if (c.type == CONNECT_BY_MODEM && !profiles.empty()) c.ras = preselected_profile(profiles, c.ras);
  if (setup_port(c.web) == 0) c.web = "80";
  if (c.use_proxy && c.proxy_name.empty()) c.use_proxy = false;
  if (c.use_proxy && setup_port(c.proxy_port) == 0) c.proxy_port = "8080";
  // With SOCKS off an unusable port may stay in the copy, since write_service_choices does not
  // save it.
  if (c.use_socks && setup_port(c.socks_port) == 0) c.socks_port = "1080";
  // Both pages are written even when the first refuses: the services do not hang on a profile.
  bool profile_missing = write_connection_choices(c) == SetupRefusal::no_profile;
  // The result can be ignored: the changes to web, use_proxy and proxy_port above leave nothing
  // for this writer to refuse.
  write_service_choices(c);
  trace_line("Setup wizard: no display, its settings taken as they stand");

  std::vector<std::string> lines;
  lines.push_back("No display to run the setup wizard on: its settings were taken as they stand.");
  if (c.type != CONNECT_BY_MODEM) {
    lines.push_back("  Internet over the LAN (a router or a permanent connection): [dialup] type=1");
  } else if (profile_missing) {
    lines.push_back("  Internet by dial-up, but no dial-up profile was found: [dialup] type=0, ras is not set");
  } else {
    lines.push_back("  Internet by dial-up with the profile " + c.ras + ": [dialup] type=0, ras=" + c.ras);
  }
  lines.push_back("  Web proxy on port " + c.web + ": [ProxyServices] web=" + c.web);
  if (c.use_proxy) {
    lines.push_back("  Through the provider's proxy " + c.proxy_name + " port " + c.proxy_port +
                    ": [ProxyServices] useproxy=1, proxyname=" + c.proxy_name + ", proxyport=" + c.proxy_port);
  } else {
    lines.push_back("  No provider's proxy: [ProxyServices] useproxy=0");
  }
  lines.push_back(c.use_socks ? "  SOCKS proxy on port " + c.socks_port + ": [ProxyServices] usesocks=1, socksport=" +
                                    c.socks_port
                              : std::string("  SOCKS proxy off: [ProxyServices] usesocks=0"));
  lines.push_back("To change them, stop Quellport, edit " + settings_file_path() +
                  " and start it again, or use Help, Run Wizard... when it runs on a desktop.");
  return lines;
}

}  // namespace qp
