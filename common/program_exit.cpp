/*
 * Runs a program's body and turns the way it ends into an outcome, an error line and an exit
 * status. runProgramBody catches what the body raises and, after a normal return, checks that
 * standard output was written. exitStatusOf prints the message, if there is one, through
 * printErrorLine, which escapes it with printableText. That escaping relies on utf8SequenceLength
 * to tell which bytes from 0x80 up may pass unchanged.
 */
#include "common/program_exit.h"

#include <cstdio>
#include <iostream>
#include <new>
#include <streambuf>

namespace varnhold {

size_t utf8SequenceLength(const std::string& text, size_t i) {
    // Reading past the end gives 0, which lies outside every continuation range, so a sequence cut
    // short by the end of the text is rejected without a separate length check.
    const auto byte = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    const unsigned lead = byte(i);
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        if (lead == 0xC2) low = 0xA0;  // U+0080 to U+009F are controls
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Narrowing the second byte is enough to exclude the bad forms: E0 80 80 would be an
        // overlong U+0000, and ED A0 80 the surrogate U+D800.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

namespace {

// Whatever was written to standard output reached it: a full disk or a closed stream is an error too.
bool standardOutputWritten() {
    // std::cout hands its text on first, then fflush pushes out what stdio still buffers; the
    // other order could miss text.
    std::cout.flush();
    return static_cast<bool>(std::cout) && std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

}  // namespace

std::string printableText(const std::string& text) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    const auto escapeByte = [&](unsigned char byte) {
        out += "\\x";
        out += HEX[byte >> 4];
        out += HEX[byte & 15];
    };
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            escapeByte(c);
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            const size_t length = utf8SequenceLength(text, i);
            if (length == 0) {
                escapeByte(c);
            } else {
                out.append(text, i, length);
                i += length;
                continue;
            }
        }
        ++i;
    }
    return out;
}

void printErrorLine(const char* program, const std::string& text) {
    // The text may echo the command line, so control characters and bytes that are not UTF-8 are escaped
    // and the line stays one line.
    std::cerr << program << " error: " << printableText(text) << "\n";
}

ProgramOutcome runProgramBody(const std::function<void()>& body) {
    ProgramOutcome outcome;
    try {
        body();
        // Reached only when body returns. The outcome starts as failed, so the FailedElsewhere
        // handler can stay empty; it must precede the std::exception one, which would otherwise
        // catch it and set a message.
        outcome.failed = false;
    } catch (const FailedElsewhere&) {
    } catch (const std::bad_alloc&) {
        outcome.message = "out of host memory";
    } catch (const std::exception& error) {
        outcome.message = error.what();
    } catch (...) {
        outcome.message = "unknown error";
    }
    // Skipped after a failure, so the body's own message is not replaced.
    if (!outcome.failed && !standardOutputWritten()) {
        outcome.failed = true;
        outcome.message = "failed to write standard output";
    }
    return outcome;
}

int exitStatusOf(const char* program, const std::function<void()>& body) {
    const ProgramOutcome outcome = runProgramBody(body);
    if (!outcome.failed) return 0;
    if (!outcome.message.empty()) printErrorLine(program, outcome.message);
    return 1;
}

}  // namespace varnhold
