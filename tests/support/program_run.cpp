#include "support/program_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "app/stream_capture.h"

namespace varnhold::testing {

Outcome runEntry(int (*entry)(int, char**), const char* name, const std::vector<std::string>& args) {
    std::vector<std::string> storage = {name};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    const int status = entry(static_cast<int>(storage.size()), argv.data());
    return {status, out.text(), err.text()};
}

Outcome runProgram(const std::string& binary, const std::string& args, const std::string& before) {
    // One file per process: test processes run side by side.
    const std::filesystem::path errPath =
        std::filesystem::path(::testing::TempDir()) / ("varnhold-stderr-" + std::to_string(getpid()) + ".txt");
    const std::string command = before + "'" + binary + "' " + args + " 2>'" + errPath.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, "", "popen failed"};
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int raw = pclose(pipe);
    std::ifstream in(errPath, std::ios::binary);
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(errPath);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out, err};
}

}  // namespace varnhold::testing
