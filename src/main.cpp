#include "core/runtime.h"

int main(int argc, char** argv) { return qp::run_program(argc, argv); }
