#pragma once
// The command-line grammar both programs share: flags, options whose value is the next argument whatever
// it looks like, "--help"/"-h", and the one-line errors "unknown option: ", "missing value for " and
// "invalid <option>: ".

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace varnhold {

// One option of a program: a flag when takesValue is false (apply gets an empty value).
template <class Options>
struct CommandOption {
    const char* name;
    bool takesValue;
    void (*apply)(Options& options, const std::string& value);
};

// Applies argv[1..argc) to options in order. Returns false, at once, on "--help" or "-h": the caller shows
// its usage and nothing else. Raises std::runtime_error with one line on an unknown option or a missing value,
// and passes on what an option's apply raises.
template <class Options, size_t N>
bool parseCommandLine(int argc, const char* const* argv, Options& options, const CommandOption<Options> (&table)[N]) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return false;
        const CommandOption<Options>* option = nullptr;
        for (const CommandOption<Options>& candidate : table) {
            if (arg == candidate.name) option = &candidate;
        }
        if (option == nullptr) throw std::runtime_error("unknown option: " + arg);
        if (!option->takesValue) {
            option->apply(options, std::string());
            continue;
        }
        if (i + 1 >= argc) throw std::runtime_error("missing value for " + arg);
        option->apply(options, argv[++i]);
    }
    return true;
}

// A positive count in base 10: leading white space, an optional "+", decimal digits. Raises
// "invalid " + optionName + ": " + text unless the whole text is such a number from 1 to 4294967295 (a
// "-" sign included: a negative count would wrap to a huge one), with " (at most 4294967295)" beyond it.
uint32_t parseCount(const std::string& text, const char* optionName);

// The value of an option naming a file: an empty one would silently write nothing, so it raises
// optionName + " needs a file path".
std::string requirePath(const std::string& value, const char* optionName);

}  // namespace varnhold
