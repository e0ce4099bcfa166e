// The dialler's operations that start-up and the exit steps use.
#pragma once

namespace qp {

// Takes the line down when the installation dials ([dialup] "type" 0); nothing in router mode.
void hang_up();
// Tells a running dial-up helper to close.
void stop_helper();

}  // namespace qp
