#include "platform/places.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/files.h"

// The install's folders relative to its prefix, as the build's install rules place them.
#ifndef QP_INSTALL_BINDIR
#define QP_INSTALL_BINDIR "bin"
#endif
#ifndef QP_INSTALL_DATADIR
#define QP_INSTALL_DATADIR "share/quellport"
#endif
#ifndef QP_INSTALL_HELPERDIR
#define QP_INSTALL_HELPERDIR "libexec/quellport"
#endif

namespace qp {
namespace {

struct Layout {
  std::string own_folder;
  std::string prefix;  // "" for a build
};

std::string folder_of_own_file() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return current_folder();
  return exe.parent_path().string();
}

// The program file never moves while it runs, so the layout is worked out once.
const Layout& layout() {
  static const Layout known = [] {
    Layout l;
    l.own_folder = folder_of_own_file();
    const std::string bin = std::string("/") + QP_INSTALL_BINDIR;
    const std::string& own = l.own_folder;
    if (own.size() >= bin.size() && own.compare(own.size() - bin.size(), bin.size(), bin) == 0) {
      std::string prefix = own.substr(0, own.size() - bin.size());
      if (folder_exists((prefix + "/" + QP_INSTALL_DATADIR).c_str())) l.prefix = prefix;
    }
    return l;
  }();
  return known;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string home_folder() {
  std::string home = environment("HOME");
  if (!home.empty()) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "";
}

std::string existing(const std::string& path) {
  return file_exists(path.c_str()) || folder_exists(path.c_str()) ? path : "";
}

}  // namespace

std::string choose_program_home(const HomeChoice& choice) {
  if (!choice.quellport_home.empty()) return choice.quellport_home;
  if (!choice.installed && choice.own_folder_writable) return choice.own_folder;
  // systemd lists one folder per StateDirectory= entry, separated by colons; ours is the first.
  if (!choice.state_directory.empty()) return choice.state_directory.substr(0, choice.state_directory.find(':'));
  // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
  if (!choice.xdg_data_home.empty() && choice.xdg_data_home.front() == '/') return choice.xdg_data_home + "/quellport";
  if (choice.home.empty()) return "";
  return choice.home + "/.local/share/quellport";
}

std::string program_home() {
  HomeChoice choice;
  choice.quellport_home = environment("QUELLPORT_HOME");
  choice.own_folder = layout().own_folder;
  choice.installed = !layout().prefix.empty();
  // The probe writes a file: only where its answer counts.
  choice.own_folder_writable =
      choice.quellport_home.empty() && !choice.installed && folder_writable(choice.own_folder.c_str());
  choice.state_directory = environment("STATE_DIRECTORY");
  choice.xdg_data_home = environment("XDG_DATA_HOME");
  choice.home = home_folder();
  return choose_program_home(choice);
}

std::string find_data_file(const char* name) {
  const Layout& l = layout();
  if (l.prefix.empty()) return existing(l.own_folder + "/" + name);
  return existing(l.prefix + "/" + QP_INSTALL_DATADIR + "/" + name);
}

std::string find_helper_program(const char* name) {
  const Layout& l = layout();
  if (l.prefix.empty()) return existing(l.own_folder + "/" + name);
  return existing(l.prefix + "/" + QP_INSTALL_HELPERDIR + "/" + name);
}

}  // namespace qp
