// The options that answer at once and end the program, before anything starts.
#pragma once

namespace qp {

// When the command line asks for --help or --version: prints the answer on standard output and
// returns the exit code. Otherwise -1, and the program runs (any other argument starts it hidden).
int answer_information_options(int argc, char** argv);

}  // namespace qp
