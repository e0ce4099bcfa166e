// The systemd unit that runs the program as a service, written from Service.ini.
#pragma once
#include <string>

#include "service_ini.h"

namespace service {

// The account a system unit runs as: the owner of the program folder, whose files ps.ini and
// the data folders are. Empty user: root (no User= line).
struct Account {
  std::string user, group;
};

// The unit's text; `spec` has passed read_service_ini, so the folder and the name hold no
// control character or backslash (WorkingDirectory= and Description= are not quoted). A user unit starts with the user's session manager; a system unit at boot,
// as `account`, able to bind the low service ports (web 80, DNS 53) without being root. Both
// run headless in the program folder, with QUELLPORT_HOME naming it.
std::string unit_text(const ServiceSpec& spec, const Account& account);
// Whether a unit's text is the one of spec's program folder (unit names are cut and simplified,
// so two folders can meet in one name).
bool unit_of_folder(const std::string& text, const ServiceSpec& spec);

// A text (without control characters) as systemd reads a quoted word back unchanged: in double
// quotes, with backslash and quote escaped and "%" doubled. "$" is left alone: command lines
// written with it have substitution turned off.
std::string quoted(const std::string& text);

}  // namespace service
