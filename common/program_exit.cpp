#include "common/program_exit.h"

#include <cstdio>
#include <iostream>
#include <new>
#include <streambuf>

#include "cluster/cluster.h"
#include "gpu/check.h"

namespace varnhold {

size_t utf8SequenceLength(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    const unsigned lead = byte(i);
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        if (lead == 0xC2) low = 0xA0;  // U+0080 to U+009F are controls
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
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
    std::cout.flush();
    return static_cast<bool>(std::cout) && std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

// The one error line: its text may echo the command line, so control characters and bytes that are not
// UTF-8 are escaped and the line stays one line.
int reportError(const char* program, const std::string& text) {
    std::cerr << program << " error: " << printableText(text) << "\n";
    return 1;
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

namespace {

// Takes whatever is written and keeps none of it.
class DiscardBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// Only rank 0 writes to standard output; the other ranks' output goes nowhere while they run.
class QuietOtherRanks {
  public:
    QuietOtherRanks() {
        if (clusterPlace().rank != 0) saved_ = std::cout.rdbuf(&discard_);
    }
    ~QuietOtherRanks() {
        if (saved_ != nullptr) std::cout.rdbuf(saved_);
    }
    QuietOtherRanks(const QuietOtherRanks&) = delete;
    QuietOtherRanks& operator=(const QuietOtherRanks&) = delete;

  private:
    DiscardBuffer discard_;
    std::streambuf* saved_ = nullptr;
};

}  // namespace

int exitStatusOf(const char* program, const std::function<void()>& body) {
    const ClusterSession session;
    const QuietOtherRanks quiet;
    bool failed = true;
    std::string message;
    try {
        checkDeviceSettings();
        body();
        failed = false;
    } catch (const PeerFailed&) {
        // the rank that failed says why
    } catch (const std::bad_alloc&) {
        message = "out of host memory";
    } catch (const std::exception& error) {
        message = error.what();
    } catch (...) {
        message = "unknown error";
    }
    if (!failed && !standardOutputWritten()) {
        failed = true;
        message = "failed to write standard output";
    }
    return agreeOnExit(failed, message, [program](const std::string& text) { reportError(program, text); });
}

}  // namespace varnhold
