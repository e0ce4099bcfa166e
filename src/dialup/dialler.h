// The dialler: brings the internet line up on demand through the dial-up helper program and
// takes it down again.
#pragma once
#include <cstddef>

namespace qp {

// Results of bring_line_up.
inline constexpr int LINE_UP = 1;
inline constexpr int NO_LINE = 0;
inline constexpr int DIAL_IN_PROGRESS = -2;

int bring_line_up();
// Takes the line down when the installation dials ([dialup] "type" 0); nothing in router mode.
void hang_up();
// Restarts every HTTP session and relay circuit waiting for the line.
void resume_waiting_requests();
// Closes every HTTP session and relay circuit waiting for the line.
void fail_waiting_requests();
// Tells a running dial-up helper to close.
void stop_helper();
// The dial-up connection's own IPv4 address; 1 when one was found.
int line_address(char* out, std::size_t size);

}  // namespace qp
