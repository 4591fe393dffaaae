#include "common/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace varnhold {
namespace {

TEST(JsonString, EscapesWhatJsonForbidsAndKeepsWellFormedUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"rnbqkbnr/8 w KQkq - 0 1", "\"rnbqkbnr/8 w KQkq - 0 1\""},
        {"say \"hi\" C:\\dir", "\"say \\\"hi\\\" C:\\\\dir\""},
        {std::string("a\0b\n\t\x1F\x7F", 7), "\"a\\u0000b\\u000a\\u0009\\u001f\\u007f\""},
        {"\xC2\xA0\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\"\xC2\xA0\xE2\x82\xAC\xF0\x9F\x98\x80\""},   // U+00A0, U+20AC, U+1F600
        {"\xC2\x85", "\"\\u00c2\\u0085\""},             // C1 control
        {"\xC0\xAF", "\"\\u00c0\\u00af\""},             // overlong "/"
        {"\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},  // surrogate
        {"\xE2\x82", "\"\\u00e2\\u0082\""},             // cut short at the end
        {"caf\xE9", "\"caf\\u00e9\""},                  // Latin-1
    };
    for (const auto& [text, json] : cases) EXPECT_EQ(jsonString(text), json) << json;
}

TEST(JsonString, NoByteOnItsOwnLeavesPrintableAscii) {
    for (int byte = 0; byte < 256; ++byte) {
        const std::string json = jsonString(std::string(1, static_cast<char>(byte)));
        for (const char c : json) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << byte << ": " << json;
    }
}

}  // namespace
}  // namespace varnhold
