// Where the program's own files are, for a build and for an install.
//
// A build keeps everything beside its program file: the read-only files, the helper programs
// and, when that folder can be written, the program folder. An install is a program file in
// <prefix>/bin with <prefix>/share/quellport beside it (any prefix, so a package unpacked into
// a scratch root works too); its read-only files are in share/quellport, its helpers in
// libexec/quellport, and its program folder is never the bin folder.
#pragma once
#include <string>

namespace qp {

// What the program folder is chosen from; the environment's values are "" when unset.
struct HomeChoice {
  std::string quellport_home;   // QUELLPORT_HOME: always wins
  std::string own_folder;       // the folder of the program file
  bool installed = false;       // the program file belongs to an install
  bool own_folder_writable = false;
  std::string state_directory;  // STATE_DIRECTORY: systemd's StateDirectory= of a service
  std::string xdg_data_home;    // XDG_DATA_HOME (ignored unless absolute)
  std::string home;             // the user's home folder
};

// The program folder for those surroundings: QUELLPORT_HOME; a build's own folder when it can
// be written; a service's state folder; otherwise <XDG data folder>/quellport. "" when none
// can be named (no home folder at all).
std::string choose_program_home(const HomeChoice& choice);

// The program folder before anything else uses it, chosen from this process's surroundings.
// Nothing is created.
std::string program_home();
// The path of one of the program's read-only files (help pages, pictures, the first-run page,
// the word list), or "" if absent.
std::string find_data_file(const char* name);
// The path of one of the suite's helper programs (dialpilot, the service helper), or "" if absent.
std::string find_helper_program(const char* name);

}  // namespace qp
