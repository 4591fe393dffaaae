#pragma once
// How a command-line program of this project ends: status 0 once everything it wrote reached standard
// output, or one "<program> error: <text>" line on standard error and status 1.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace varnhold {

// The length of the well-formed UTF-8 sequence of two to four bytes that starts at text[i], without C1
// controls, overlong forms, surrogates or code points beyond U+10FFFF; 0 when there is none.
size_t utf8SequenceLength(const std::string& text, size_t i);

// The text as the error line shows it: line feed, carriage return and tab as \n, \r and \t, other control
// characters and bytes that are not part of well-formed UTF-8 as \xHH; everything else unchanged.
std::string printableText(const std::string& text);

// A failure whose line another party prints (another rank of the run): the program fails without a line
// of its own.
struct FailedElsewhere : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How a program's body ended: whether it failed, and the text of its error line (empty for a failure
// raised as FailedElsewhere).
struct ProgramOutcome {
    bool failed = true;
    std::string message;
};

// Runs body. Whatever it raises becomes the outcome's message: its text, "out of host memory" for a
// failed allocation, "unknown error" for an exception of no standard type. A failed write to standard
// output is such a failure too.
ProgramOutcome runProgramBody(const std::function<void()>& body);

// Writes the one error line, "<program> error: <text>" with the text made printable, to standard error.
void printErrorLine(const char* program, const std::string& text);

// Runs body in one process and returns the exit status: 0, or 1 after the error line.
int exitStatusOf(const char* program, const std::function<void()>& body);

}  // namespace varnhold
