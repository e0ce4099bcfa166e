// The administrator password's gate in front of the main window's protected commands.
#pragma once

namespace qp::ui {

// 1 = go on, 0 = stop. With no password stored ([esmtp] "ver" empty) it is 1 at once.
int check_the_password();

}  // namespace qp::ui
