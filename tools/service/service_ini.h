// Service.ini, as the Options page writes it into the program folder: [main] "name" (the
// service's display name), "command" (the program's full path, " -s" appended when installing)
// and "gui" ("y": a user unit of the desktop session, "n": a system unit).
#pragma once
#include <string>
#include <vector>

namespace service {

struct ServiceSpec {
  std::string name;        // display name, as given
  std::string unit;        // "quellport.service"; a system unit "quellport-srv-proxy.service"
  std::string program;     // absolute path of an executable file
  std::vector<std::string> arguments;
  bool user_unit = true;   // gui = "y"
  std::string folder;      // the program folder: where Service.ini is
};

// systemd takes names of up to 255 characters, ".service" included.
inline constexpr std::size_t UNIT_NAME_MAX = 240;

// Reads folder/Service.ini. False with `why` set when it is missing or a key is unusable.
// The command is taken as a path, with a trailing " -s" as its one argument: never split at
// spaces or handed to a shell. `need_program`: the program must exist (installing).
bool read_service_ini(const std::string& folder, bool need_program, ServiceSpec& spec, std::string& why);

}  // namespace service
