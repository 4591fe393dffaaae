// The command line: the input is split at zero bytes into arguments after the program name.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lab/options.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::cout.rdbuf(nullptr);  // -h prints the usage; nothing needs to see it
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args = {"varnhold"};
    std::string arg;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(arg);
            arg.clear();
        } else {
            arg += static_cast<char>(data[i]);
        }
    }
    if (size > 0) args.push_back(arg);
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    try {
        const varnhold::Options options = varnhold::parseOptions(static_cast<int>(args.size()), argv.data());
        if (options.threads == 0 || options.threads % 32 != 0 || options.boards == 0) __builtin_trap();
    } catch (const std::runtime_error&) {
    } catch (const varnhold::UsageShown&) {
    }
    return 0;
}
