// Start-up, the hidden main window and the exit steps. Start-up runs in the order below; after
// it everything happens in window procedures called from the one message loop. It sits above
// the subsystems because it starts and stops each of them; core/ stays below them.
#include "startup.h"

#include <cstdio>
#include <string>
#include <vector>

#include "access/restrictions.h"
#include "core/dialogs.h"
#include "core/event_log.h"
#include "core/frontend.h"
#include "core/pools.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/setup_choices.h"
#include "core/status_list.h"
#include "dialup/dialler.h"
#include "dialup/helper.h"
#include "dialup/inactivity.h"
#include "http/http_proxy.h"
#include "platform/files.h"
#include "platform/places.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/socket.h"
#include "platform/window.h"
#include "services/service_table.h"

namespace qp {
namespace {

constexpr const char* MAIN_CLASS = "quellport";
constexpr const char* DATA_FOLDERS[] = {"event log", "web root", "cache root", "log files"};

bool exiting = false;

void run_exit_steps() {
  if (exiting) return;  // a second close while the steps run changes nothing
  exiting = true;
  stop_inactivity_countdown();
  hang_up();
  stop_helper();
  stop_http_proxy();
  frontend().remove_tray_icon();
  if (service_window) {
    destroy_window(service_window);
    service_window = 0;
  }
  if (runtime.main_window) {
    destroy_window(runtime.main_window);
    runtime.main_window = 0;
  }
  status_list().detach();
  Hwnd hidden = runtime.hidden_main_window;
  runtime.hidden_main_window = 0;
  destroy_window(hidden);
}

LResult hidden_main_window_proc(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  switch (message) {
    case WM_TIMER:
      inactivity_tick();
      return 0;
    case MSG_TRAY:
      frontend().tray_notification(wparam, lparam);
      return 0;
    case WM_COMMAND: {
      unsigned id = static_cast<unsigned>(wparam & 0xFFFF);
      if (id != 2 && id != 1025) break;
      run_exit_steps();
      return 1;
    }
    case WM_CLOSE:
      run_exit_steps();
      return 1;
    case WM_DESTROY:
      post_quit_message(0);
      return 0;
    default:
      break;
  }
  return default_window_proc(window, message, wparam, lparam);
}

// One program per program folder: a second one would rewrite the first's settings (a web
// port found taken, moved and written for good). It stops before it touches anything.
bool hold_program_folder(const std::string& folder) {
  int held = lock_folder(folder.c_str());
  if (held == 1) return true;
  if (held < 0) {
    // A folder that cannot be locked (a file system without locks) still runs, unguarded.
    std::fprintf(stderr, "quellport: cannot lock the program folder %s: %s\n", folder.c_str(),
                 last_file_error().c_str());
    return true;
  }
  std::string text = "Quellport is already running in " + folder;
  std::fprintf(stderr, "quellport: %s\n", text.c_str());
  std::fflush(stderr);
  if (has_display()) message_box(text.c_str(), "Information", MB_OK | MB_ICONINFORMATION);
  return false;
}

// The program folder must exist and take files before anything else runs; a half set-up
// program would lose its settings and traces silently. The folders it makes are private: they
// hold the settings with their passwords, the traces and the logs.
bool prepare_program_folder(std::string& folder) {
  folder = program_home();
  if (folder.empty()) {
    std::fprintf(stderr, "quellport: no program folder: neither QUELLPORT_HOME nor a home folder is known\n");
    return false;
  }
  if (!make_folder(folder.c_str(), 0700)) {
    std::fprintf(stderr, "quellport: cannot create the program folder %s: %s\n", folder.c_str(),
                 last_file_error().c_str());
    return false;
  }
  if (!set_current_folder(folder.c_str())) {
    std::fprintf(stderr, "quellport: cannot enter the program folder %s: %s\n", folder.c_str(),
                 last_file_error().c_str());
    return false;
  }
  folder = current_folder();
  if (!hold_program_folder(folder)) return false;
  std::string why;
  if (!folder_writable(folder.c_str(), &why)) {
    std::fprintf(stderr, "quellport: cannot write in the program folder %s: %s\n", folder.c_str(), why.c_str());
    return false;
  }
  for (const char* name : DATA_FOLDERS) {
    std::string path = program_path(name);
    if (!make_folder(path.c_str(), 0700)) {
      std::fprintf(stderr, "quellport: cannot create the folder %s: %s\n", path.c_str(),
                   folder_exists(path.c_str()) ? "not writable" : "a file of that name is in the way");
      return false;
    }
    if (!folder_writable(path.c_str(), &why)) {
      std::fprintf(stderr, "quellport: cannot write in the folder %s: %s\n", path.c_str(), why.c_str());
      return false;
    }
  }
  return true;
}

void take_fallback_address() {
  std::snprintf(runtime.machine_address.data(), runtime.machine_address.size(), "127.0.0.1");
  std::snprintf(runtime.machine_name.data(), runtime.machine_name.size(), "localhost");
}

void open_first_run_page() {
  std::string page = program_path("configuring_internet_e.htm");
  if (!file_exists(page.c_str())) page = find_data_file("configuring_internet_e.htm");
  if (page.empty() || !shell_open(page)) trace_line("First-run page not opened (no display or no page)");
}

// Without a display nobody can answer the wizard, and a cancelled one would end every start:
// its settings are taken as they stand, as if Finish had been pressed, and standard output
// (a service's log) says which and how to change them.
void take_setup_defaults() {
  SetupChoices choices = read_setup_choices();
  std::vector<std::string> profiles;
  if (choices.type == CONNECT_BY_MODEM) profiles = list_dialup_profiles();
  for (const std::string& line : take_unattended_setup(choices, profiles)) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Returns the exit code when the first run ends the program, -1 to go on.
int first_run_path() {
  runtime.web_port = read_int("ProxyServices", "web", 80);
  if (!choose_machine_address(0, runtime.machine_address.data(), runtime.machine_address.size(),
                              runtime.machine_name.data(), runtime.machine_name.size())) {
    take_fallback_address();
    message_box("Your machine does not have an IP address assigned. Quellport will use the local address of 127.0.0.1",
                "Warning", MB_OK);
  }
  std::string words = program_path("profanity.txt");
  if (!file_exists(words.c_str())) words = find_data_file("profanity.txt");
  import_word_list(words.c_str());
  if (!has_display()) take_setup_defaults();
  else if (!frontend().run_setup_wizard()) return 0;
  write_text("main", "started", "1");
  open_first_run_page();
  return -1;
}

}  // namespace

void stop_http_proxy() {
  status_list_line(" Terminated", CAT_GENERAL);
  release_everything();
  destroy_http_listener();
}

int run_program(int argc, char** argv) {
  (void)argv;
  ensure_standard_descriptors();
  exiting = false;
  runtime.started_hidden = argc > 1 ? 1 : 0;

  std::string folder;
  if (!prepare_program_folder(folder)) return 1;
  set_trace_folder(folder);
  trace_line("STARTUP");
  // Settings writes a crash interrupted left whole copies of ps.ini behind, passwords included;
  // with the folder held nobody else can be writing one.
  if (int stale = profile_remove_stale_temporaries(settings_file_path().c_str()); stale > 0)
    trace_linef("removed %d unfinished copies of the settings", stale);

  runtime.startup_flag = 1;
  inactivity.running = 0;
  service_window = 0;

  if (read_int("main", "started", 0) == 0) {
    int code = first_run_path();
    if (code >= 0) return code;
  }

  if (!runtime.started_hidden) frontend().show_splash();

  runtime.open_http_sessions = 0;
  inactivity.length = 0;

  if (!register_class(MAIN_CLASS, hidden_main_window_proc)) {
    message_box("Cannot register main window class", "", MB_OK);
    return 1;
  }
  runtime.hidden_main_window = create_window(MAIN_CLASS, 0, "");
  if (!runtime.hidden_main_window) {
    message_box("Cannot create main window", "", MB_OK);
    return 1;
  }
  set_window_text(runtime.hidden_main_window, "Quellport");
  close_window_on_termination(runtime.hidden_main_window);

  load_disallowed_lists();
  runtime.web_port = read_int("ProxyServices", "web", 80);
  set_timer(0, 0, 2000, frontend().tray_timer);

  if (!choose_machine_address(0, runtime.machine_address.data(), runtime.machine_address.size(),
                              runtime.machine_name.data(), runtime.machine_name.size())) {
    take_fallback_address();
    write_text("ProxyServices", "usedns", "0");
  }

  runtime.main_window = frontend().create_main_window(runtime.hidden_main_window);

  int http = start_http_proxy();
  if (http < 0) {
    frontend().remove_tray_icon();
    destroy_window(runtime.hidden_main_window);
    runtime.hidden_main_window = 0;
    // On a desktop the user was told why and answered. Headless (a service, -s) nobody was:
    // only a failure code lets the service manager see it and start the program again.
    return has_display() ? 0 : 1;
  }
  if (http == 0) status_list_linef(CAT_HTTP, " HTTP proxy service started on port %d", runtime.web_port);

  start_all_services();
  runtime.startup_flag = 0;

  frontend().show_main_window(runtime.main_window, runtime.started_hidden != 0);

  return frontend().run_main_loop();
}

}  // namespace qp
