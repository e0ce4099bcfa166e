#include "ui/service_registration.h"

#include <QCoreApplication>
#include <cstdlib>
#include <vector>

#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/settings.h"
#include "platform/command.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/places.h"
#include "platform/profile.h"
#include "platform/window.h"

namespace qp::ui {
namespace {

// sd_booted()'s test: the folder exists only while systemd is the init.
constexpr const char* SYSTEMD_MARKER = "/run/systemd/system";
constexpr const char* AUTOSTART_ENTRY = "quellportd.desktop";
constexpr unsigned POLL_MS = 20;

std::string systemd_marker = SYSTEMD_MARKER;
std::string helper_override;

std::string helper_program() {
  if (!helper_override.empty()) return helper_override;
  return find_helper_program(SERVICE_HELPER);
}

std::string own_program() { return QCoreApplication::applicationFilePath().toStdString(); }

std::string environment(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v == '/' ? std::string(v) : fallback;
}

// Runs the helper with `action` in the program folder (its current folder too) and waits for
// it while the engine goes on. The helper's own words when it failed, "" when it succeeded.
std::string run_helper(const char* action) {
  std::string program = helper_program();
  if (program.empty()) return std::string(SERVICE_HELPER) + " was not found among the program's helpers";
  Command helper;
  if (!helper.start({program, action})) return "cannot start " + program;
  dialog_backend().wait_cursor(true);
  std::uint64_t until = monotonic_ms() + SERVICE_HELPER_LIMIT_MS;
  bool ended = false;
  while (!(ended = helper.finished()) && monotonic_ms() < until) {
    sleep_ms(POLL_MS);
    if (!pump_messages()) break;  // the program is ending
  }
  dialog_backend().wait_cursor(false);
  std::string said = helper.output();
  if (!ended) {
    helper.stop();
    return SERVICE_HELPER + std::string(" did not finish");
  }
  trace_linef("%s %s: exit %d", SERVICE_HELPER, action, helper.status());
  if (helper.status() == 0) return "";
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  return said.empty() ? SERVICE_HELPER + std::string(" failed") : said;
}

bool report_failure(const char* what, const std::string& why) {
  if (why.empty()) return false;
  std::string text = std::string(what) + "\r\n" + why;
  message_box(text.c_str(), "Error", MB_OK | MB_ICONERROR);
  return true;
}

bool unsupported() {
  if (services_supported()) return false;
  message_box("Your system does not support services: systemd is not running", "Error", MB_OK | MB_ICONERROR);
  return true;
}

// The desktop session's autostart entry stands for the machine-wide Run value: a service must
// not be started a second time at login. The user's own entry goes; one the machine starts for
// every user is hidden for this one, as the autostart rules provide. False when neither can be
// done.
bool stop_starting_at_login() {
  std::string home = environment("HOME", "");
  std::string config = environment("XDG_CONFIG_HOME", home.empty() ? "" : home + "/.config");
  if (config.empty()) return true;  // no session of a user to start anything
  std::string user_folder = config + "/autostart";
  std::string user_entry = user_folder + "/" + AUTOSTART_ENTRY;
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  std::string machine_folders = dirs && *dirs ? dirs : "/etc/xdg";
  bool machine_wide = false;
  for (std::size_t from = 0; from <= machine_folders.size();) {
    std::size_t to = machine_folders.find(':', from);
    if (to == std::string::npos) to = machine_folders.size();
    std::string folder = machine_folders.substr(from, to - from);
    if (!folder.empty() && file_exists((folder + "/autostart/" + AUTOSTART_ENTRY).c_str())) machine_wide = true;
    from = to + 1;
  }
  if (!machine_wide) return !file_exists(user_entry.c_str()) || remove_file(user_entry.c_str());
  if (!make_folder(user_folder.c_str())) return false;
  File entry(user_entry.c_str(), FileMode::create_new);
  static constexpr char HIDDEN[] = "[Desktop Entry]\nType=Application\nName=Quellport\nHidden=true\n";
  return entry.is_open() && entry.write(HIDDEN, sizeof HIDDEN - 1) >= 0;
}

}  // namespace

bool services_supported() { return folder_exists(systemd_marker.c_str()); }

bool write_service_ini(const std::string& command, bool gui) {
  std::string file = program_path("Service.ini");
  return profile_write("main", "name", "Quellport", file.c_str()) &&
         profile_write("main", "command", command.c_str(), file.c_str()) &&
         profile_write("main", "gui", gui ? "y" : "n", file.c_str());
}

void install_as_service() {
  if (unsupported()) return;
  if (!write_service_ini(own_program() + " -s", true)) {
    report_failure("The service could not be installed:", "cannot write " + program_path("Service.ini"));
    return;
  }
  if (report_failure("The service could not be installed:", run_helper("/i"))) return;
  if (!stop_starting_at_login()) return;
  message_box("Quellport will start as a service the next time you reboot", "Information",
              MB_OK | MB_ICONINFORMATION);
}

void uninstall_as_service(bool interact) {
  if (unsupported()) return;
  if (!write_service_ini(own_program(), interact)) {
    report_failure("The service could not be removed:", "cannot write " + program_path("Service.ini"));
    return;
  }
  if (report_failure("The service could not be removed:", run_helper("/u"))) return;
  message_box("Quellport has been removed from the service list", "Information", MB_OK | MB_ICONINFORMATION);
}

void set_systemd_marker(const std::string& path) { systemd_marker = path.empty() ? SYSTEMD_MARKER : path; }
void set_service_helper(const std::string& path) { helper_override = path; }

}  // namespace qp::ui
