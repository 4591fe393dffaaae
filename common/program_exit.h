#pragma once
// How a command-line program of this project ends: status 0 once everything it wrote reached standard
// output, or one "<program> error: <text>" line on standard error and status 1.

#include <cstddef>
#include <functional>
#include <string>

namespace varnhold {

// The length of the well-formed UTF-8 sequence of two to four bytes that starts at text[i], without C1
// controls, overlong forms, surrogates or code points beyond U+10FFFF; 0 when there is none.
size_t utf8SequenceLength(const std::string& text, size_t i);

// The text as the error line shows it: line feed, carriage return and tab as \n, \r and \t, other control
// characters and bytes that are not part of well-formed UTF-8 as \xHH; everything else unchanged.
std::string printableText(const std::string& text);

// Runs body and returns the exit status. Whatever body raises becomes the one error line: its message,
// "out of host memory" for a failed allocation, "unknown error" for an exception of no standard type. A
// failed write to standard output is such an error too.
int exitStatusOf(const char* program, const std::function<void()>& body);

}  // namespace varnhold
