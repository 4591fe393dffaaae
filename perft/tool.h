#pragma once
// varnhold-perft as a program.

namespace varnhold {

// The tool: parse, gate the FEN, count, print, write the JSON report. Returns the exit status; errors
// are one "varnhold-perft error: " line on standard error and status 1, a failed write to standard
// output included.
int perftMain(int argc, char** argv);

}  // namespace varnhold
