// The program's start-up and exit: above every subsystem, since it starts and stops them all.
#pragma once

namespace qp {

// The whole program: start-up, the loop, the exit. Returns the exit code.
int run_program(int argc, char** argv);
// The exit steps' third: " Terminated", every pooled record released, the listener destroyed.
void stop_http_proxy();

}  // namespace qp
