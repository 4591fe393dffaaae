#pragma once
// Running a program's entry point in this process, or its built binary in a shell, and keeping what it
// wrote and its exit status.

#include <string>
#include <vector>

namespace varnhold::testing {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Calls entry(argc, argv) with argv[0] = name and the arguments, standard output and error captured.
Outcome runEntry(int (*entry)(int, char**), const char* name, const std::vector<std::string>& args);

// Runs the binary with a shell-quoted argument string, after the shell commands of `before`.
Outcome runProgram(const std::string& binary, const std::string& args, const std::string& before = "");

}  // namespace varnhold::testing
