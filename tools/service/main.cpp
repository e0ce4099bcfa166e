// quellport-service: installs (/i) or removes (/u) the systemd unit that runs Quellport as a
// service, as Service.ini in the current folder (the program folder) describes it. The Options
// page starts it there, without a shell. What went wrong goes to standard error, with exit 1.
//
// /i writes the unit, then systemctl daemon-reload, enable and start (not waiting for the
// start: a program already running in the folder holds it until it ends); any failure takes the
// unit away again. /u stops and disables the unit, then removes it.
// "gui" = "y": a user unit (systemctl --user) in $XDG_CONFIG_HOME/systemd/user;
// "gui" = "n": a system unit in /etc/systemd/system. QUELLPORT_UNIT_FOLDER replaces the folder
// (the tests use it, with a systemctl of their own first in PATH).
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/command.h"
#include "platform/files.h"
#include "platform/process.h"
#include "service_ini.h"
#include "unit_file.h"

namespace {

constexpr unsigned SYSTEMCTL_LIMIT_MS = 30000;
constexpr const char* SYSTEM_UNITS = "/etc/systemd/system";

int fail(const std::string& why) {
  std::fprintf(stderr, "quellport-service: %s\n", why.c_str());
  return 1;
}

std::string absolute_env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v == '/' ? v : "";
}

std::string unit_folder(bool user) {
  if (const char* seam = std::getenv("QUELLPORT_UNIT_FOLDER"); seam && *seam) return seam;
  if (!user) return SYSTEM_UNITS;
  std::string config = absolute_env("XDG_CONFIG_HOME");
  if (config.empty()) {
    std::string home = absolute_env("HOME");
    if (home.empty())
      if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    config = home + "/.config";
  }
  return config + "/systemd/user";
}

// The program folder's owner, unless that is root.
service::Account folder_owner(const std::string& folder) {
  service::Account a;
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || st.st_uid == 0) return a;
  const passwd* pw = getpwuid(st.st_uid);
  a.user = pw ? pw->pw_name : std::to_string(st.st_uid);
  const group* gr = getgrgid(st.st_gid);
  a.group = gr ? gr->gr_name : std::to_string(st.st_gid);
  return a;
}

bool systemctl(bool user, std::vector<std::string> arguments, std::string& why) {
  std::vector<std::string> argv = {"systemctl"};
  if (user) argv.emplace_back("--user");
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
  std::string output;
  int status = -1;
  if (!qp::run_command(argv, output, status, SYSTEMCTL_LIMIT_MS)) {
    why = line + ": could not be run, or did not finish";
    return false;
  }
  if (status == 0) return true;
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  why = line + " failed" + (output.empty() ? "" : ": " + output);
  return false;
}

bool write_unit(const std::string& path, const std::string& text, std::string& why) {
  std::string temporary = path + ".new";
  qp::File file(temporary.c_str(), qp::FileMode::create_new);
  bool written = file.is_open() && file.write(text.data(), text.size()) >= 0;
  file.close();
  if (written && ::chmod(temporary.c_str(), 0644) == 0 && qp::rename_file(temporary.c_str(), path.c_str()))
    return true;
  why = "cannot write " + path + ": " + qp::last_file_error();
  qp::remove_file(temporary.c_str());
  return false;
}

// An existing unit of that name that another program folder installed is not ours to touch.
bool another_folders(const std::string& path, const service::ServiceSpec& spec, std::string& why) {
  qp::File file(path.c_str(), qp::FileMode::read);
  std::string text;
  char buffer[4096];
  for (long n; file.is_open() && (n = file.read(buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  if (service::unit_of_folder(text, spec)) return false;
  why = path + " is the service of another program folder";
  return true;
}

int install_unit(const service::ServiceSpec& spec) {
  std::string folder = unit_folder(spec.user_unit);
  std::string path = folder + "/" + spec.unit;
  if (!qp::make_folder(folder.c_str())) return fail("cannot create " + folder + ": " + qp::last_file_error());
  std::string why;
  if (qp::file_exists(path.c_str()) && another_folders(path, spec, why)) return fail(why);
  if (!write_unit(path, service::unit_text(spec, folder_owner(spec.folder)), why)) return fail(why);
  if (systemctl(spec.user_unit, {"daemon-reload"}, why) && systemctl(spec.user_unit, {"enable", spec.unit}, why) &&
      systemctl(spec.user_unit, {"start", "--no-block", spec.unit}, why)) {
    std::printf("%s installed, enabled and started\n", path.c_str());
    return 0;
  }
  // Nothing is left half installed.
  std::string ignored;
  systemctl(spec.user_unit, {"disable", spec.unit}, ignored);
  qp::remove_file(path.c_str());
  systemctl(spec.user_unit, {"daemon-reload"}, ignored);
  return fail(why);
}

int remove_unit(const service::ServiceSpec& spec) {
  std::string path = unit_folder(spec.user_unit) + "/" + spec.unit;
  if (!qp::file_exists(path.c_str())) return fail(spec.unit + " is not installed (no " + path + ")");
  std::string why;
  if (another_folders(path, spec, why)) return fail(why);
  // Stopped and disabled while its file is still there to say what it is.
  if (!systemctl(spec.user_unit, {"disable", "--now", spec.unit}, why)) return fail(why);
  if (!qp::remove_file(path.c_str())) return fail("cannot remove " + path + ": " + qp::last_file_error());
  if (!systemctl(spec.user_unit, {"daemon-reload"}, why)) return fail(why);
  std::printf("%s stopped, disabled and removed\n", path.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qp::ensure_standard_descriptors();
  if (argc != 2 || (std::strcmp(argv[1], "/i") != 0 && std::strcmp(argv[1], "/u") != 0)) {
    std::fprintf(stderr, "usage: quellport-service /i | /u   (in the program folder, beside Service.ini)\n");
    return 2;
  }
  bool installing = argv[1][1] == 'i';
  std::string folder = qp::current_folder();
  service::ServiceSpec spec;
  std::string why;
  if (folder.empty() || !service::read_service_ini(folder, installing, spec, why)) return fail(why);
  return installing ? install_unit(spec) : remove_unit(spec);
}
