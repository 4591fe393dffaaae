#pragma once
// The program's entry point: one benchmark run from the command line to the exit status.

namespace varnhold {

// Runs the program on the argument vector and returns its exit status: 0 after a complete run, --list
// or --help; 1 after any error, which is reported as one "Varnhold error: " line on standard error. A
// failed write to standard output is such an error.
int varnholdMain(int argc, char** argv);

}  // namespace varnhold
