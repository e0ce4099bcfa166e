#include "service_ini.h"

#include <unistd.h>

#include <cctype>

#include "platform/profile.h"

namespace service {
namespace {

constexpr std::size_t TEXT = 1024;
constexpr const char SWITCH[] = " -s";

std::string key(const std::string& file, const char* name) {
  char buffer[TEXT];
  qp::profile_read_text("main", name, "", buffer, sizeof buffer, file.c_str());
  return buffer;
}

// Characters no unit line can carry as they stand: line ends and the continuing backslash.
bool unit_unsafe(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f || c == '\\') return true;
  return false;
}

// Letters, digits and "_" as they are, anything else "-": no unit name can reach outside the
// unit folder.
std::string unit_word(const std::string& text, bool lower) {
  std::string word;
  for (unsigned char c : text) {
    if (std::isalnum(c) && c < 0x80) word += lower ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
    else word += c == '_' ? '_' : '-';
  }
  return word;
}

// The display name, lower case; a system unit adds its program folder, so that it never takes
// the name of the packaged system unit and two folders can each be a service.
std::string unit_name(const std::string& name, const std::string& folder, bool user_unit) {
  std::string unit = unit_word(name, true);
  if (!user_unit) unit += "-" + (folder == "/" ? std::string("root") : unit_word(folder.substr(1), false));
  if (unit.size() > UNIT_NAME_MAX) unit.resize(UNIT_NAME_MAX);
  return unit + ".service";
}

}  // namespace

bool read_service_ini(const std::string& folder, bool need_program, ServiceSpec& spec, std::string& why) {
  std::string file = folder + "/Service.ini";
  if (::access(file.c_str(), R_OK) != 0) {
    why = "cannot read " + file;
    return false;
  }
  spec.folder = folder;
  if (unit_unsafe(folder)) {
    why = "the program folder's path holds a control character or a backslash: " + folder;
    return false;
  }
  spec.name = key(file, "name");
  if (spec.name.empty() || unit_unsafe(spec.name)) {
    why = file + ": \"name\" is missing or holds a control character or a backslash";
    return false;
  }

  std::string gui = key(file, "gui");
  for (char& c : gui) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (gui == "y" || gui == "yes") spec.user_unit = true;
  else if (gui == "n" || gui == "no") spec.user_unit = false;
  else {
    why = file + ": \"gui\" must be y or n";
    return false;
  }
  spec.unit = unit_name(spec.name, folder, spec.user_unit);

  std::string command = key(file, "command");
  spec.arguments.clear();
  if (command.size() > sizeof SWITCH - 1 && command.compare(command.size() - (sizeof SWITCH - 1), std::string::npos,
                                                             SWITCH) == 0) {
    command.resize(command.size() - (sizeof SWITCH - 1));
    spec.arguments.push_back("-s");
  }
  spec.program = command;
  if (command.empty() || command[0] != '/' || unit_unsafe(command)) {
    why = file + ": \"command\" must be the program's full path";
    return false;
  }
  // systemd runs no program whose path holds a quote.
  if (command.find_first_of("\"'") != std::string::npos) {
    why = file + ": systemd cannot run a program whose path holds a quote: " + command;
    return false;
  }
  if (need_program && ::access(command.c_str(), X_OK) != 0) {
    why = file + ": " + command + " is not an executable program";
    return false;
  }
  return true;
}

}  // namespace service
