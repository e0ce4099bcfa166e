// Other programs and the process itself. Programs are started directly, never through a
// shell, so no text from a setting or a request reaches one.
#pragma once
#include <string>
#include <vector>

#include "platform/window.h"

namespace qp {

// Starts `program` with `arguments` in `working_folder` ("" keeps ours). The process id, or -1.
// Children are reaped by the message loop.
int start_program(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& working_folder = "");
// The shell's "open" action for a document, folder or URL: xdg-open. False when it could not
// be started or no display exists to show it on.
bool shell_open(const std::string& target);
// True when the program has a display (DISPLAY or WAYLAND_DISPLAY is set).
bool has_display();
// The first SIGTERM or SIGINT posts WM_CLOSE to `window`; a second ends the process at once.
void close_window_on_termination(Hwnd window);
// Makes sure descriptors 0, 1 and 2 are open (on /dev/null) so that no socket is ever 0.
void ensure_standard_descriptors();

}  // namespace qp
