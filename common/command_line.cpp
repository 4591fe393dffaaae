/*
 * Turns option text into checked values, raising std::runtime_error with a one-line message that
 * names the option when the text cannot be used.
 */
#include "common/command_line.h"

namespace varnhold {
namespace {

constexpr uint32_t U32_MAX = 0xFFFFFFFFu;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

uint32_t parseCount(const std::string& text, const char* optionName) {
    const std::string invalid = std::string("invalid ") + optionName + ": " + text;
    size_t pos = 0;
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    if (pos < text.size() && text[pos] == '+') ++pos;
    const size_t digitsBegin = pos;
    uint64_t value = 0;
    bool beyond = false;
    // Clamping to U32_MAX at each step keeps value * 10 + 9 well inside 64 bits however many
    // digits follow, so 4294967296 sets beyond and further digits cannot wrap back into range.
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
        if (value > U32_MAX) {
            beyond = true;
            value = U32_MAX;
        }
    }
    // Malformed text is tested first, so "99999999999x" gets the plain message without the limit.
    if (pos == digitsBegin || pos != text.size() || value == 0) throw std::runtime_error(invalid);
    if (beyond) throw std::runtime_error(invalid + " (at most " + std::to_string(U32_MAX) + ")");
    return static_cast<uint32_t>(value);
}

std::string requirePath(const std::string& value, const char* optionName) {
    if (value.empty()) throw std::runtime_error(std::string(optionName) + " needs a file path");
    return value;
}

}  // namespace varnhold
