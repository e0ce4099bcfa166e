#include "unit_file.h"

namespace service {
namespace {

// "%" starts a specifier in every unit setting; a literal one is doubled.
std::string without_specifiers(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string working_directory(const std::string& folder) {
  return "WorkingDirectory=" + without_specifiers(folder) + "\n";
}

}  // namespace

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  out += '"';
  return out;
}

bool unit_of_folder(const std::string& text, const ServiceSpec& spec) {
  return text.find("\n" + working_directory(spec.folder)) != std::string::npos;
}

std::string unit_text(const ServiceSpec& spec, const Account& account) {
  // ":" turns "$" substitution off: the path and the arguments are taken as they stand.
  std::string exec = ":" + quoted(spec.program);
  for (const std::string& a : spec.arguments) exec += " " + quoted(a);
  std::string t;
  t += "# Written by quellport-service /i from " + without_specifiers(spec.folder) +
       "/Service.ini; quellport-service /u removes it.\n";
  t += "[Unit]\n";
  t += "Description=" + without_specifiers(spec.name) + "\n";
  if (!spec.user_unit) {
    // The listeners bind to this machine's LAN address, which must exist first.
    t += "Wants=network-online.target\nAfter=network-online.target\n";
  }
  t += "\n[Service]\nType=exec\n";
  if (!spec.user_unit && !account.user.empty()) {
    t += "User=" + account.user + "\n";
    if (!account.group.empty()) t += "Group=" + account.group + "\n";
    t += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
  }
  t += working_directory(spec.folder);
  t += "Environment=" + quoted("QUELLPORT_HOME=" + spec.folder) + "\n";
  t += "ExecStart=" + exec + "\n";
  t += "Restart=on-failure\nRestartSec=10s\n";
  t += "\n[Install]\n";
  t += spec.user_unit ? "WantedBy=default.target\n" : "WantedBy=multi-user.target\n";
  return t;
}

}  // namespace service
