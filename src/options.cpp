/*
 * Answers --version and --help on standard output and tells the caller whether to go on. The first
 * of the two found decides, and the result is 0 after an answer or -1 for a normal run.
 */
#include "options.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/places.h"

#ifndef QUELLPORT_VERSION
// Used when the build defines no version, so the file still compiles.
#define QUELLPORT_VERSION "unknown"
#endif

namespace qp {
namespace {

constexpr const char* USAGE =
    "Usage: quellport [--hidden]\n"
    "       quellport --help | --version\n"
    "\n"
    "A proxy server for a small local network: an HTTP proxy with a cache and filters, mail and\n"
    "news relays, port mappings, SOCKS, a DNS proxy and dial-up on demand.\n"
    "\n"
    "Any argument but these two starts it hidden: no splash, the main window off screen until the\n"
    "tray icon is clicked (the service passes -s). Without a display it runs headless and writes\n"
    "each status line to standard output.\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "The program folder holds ps.ini and the data folders. It is $QUELLPORT_HOME when set; else the\n"
    "folder of a build's program file when writable; else $STATE_DIRECTORY (a systemd service);\n"
    "else $XDG_DATA_HOME/quellport, by default ~/.local/share/quellport.\n";

}  // namespace

int answer_information_options(int argc, char** argv) {
  // Starts at 1 to pass over the program's name; arguments that match neither option are skipped.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("quellport %s\n", QUELLPORT_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0) {
      // Looked up at the time of asking, so the text names the folder this very environment leads
      // to; an empty result prints advice instead.
      std::string home = program_home();
      std::printf("%s\nThis run's program folder: %s\n\n"
                  "See quellport(1) for the files, the environment and the signals.\n",
                  USAGE, home.empty() ? "(none: set QUELLPORT_HOME)" : home.c_str());
      return 0;
    }
  }
  return -1;
}

}  // namespace qp
