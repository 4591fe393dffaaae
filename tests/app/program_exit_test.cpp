#include "app/program_exit.h"

#include <gtest/gtest.h>

#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/stream_capture.h"

namespace varnhold {
namespace {

TEST(PrintableText, EscapesControlsAndBytesOutsideWellFormedUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain C:\\dir/f.json", "plain C:\\dir/f.json"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x7F", "\\x7F"},
        {"\xC2\x85", "\\xC2\\x85"},                                                        // C1 control
        {"\xC2\xA0\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC2\xA0\xE2\x82\xAC\xF0\x9F\x98\x80"},  // U+00A0, U+20AC, U+1F600
        {"\xC0\xAF", "\\xC0\\xAF"},                                                        // overlong "/"
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},                                               // surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},                                      // beyond U+10FFFF
        {"\xE2\x82", "\\xE2\\x82"},                                                        // cut short at the end
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(printableText(text), shown) << shown;
}

TEST(ExitStatus, WhatTheBodyRaisesIsOneErrorLine) {
    struct Case {
        void (*body)();
        int status;
        const char* err;
    };
    const Case cases[] = {
        {[] {}, 0, ""},
        {[] { throw std::runtime_error("bad\nline"); }, 1, "tool error: bad\\nline\n"},
        {[] { throw std::bad_alloc(); }, 1, "tool error: out of host memory\n"},
        {[] { throw 7; }, 1, "tool error: unknown error\n"},
    };
    for (const Case& c : cases) {
        testing::StreamCapture err(std::cerr);
        EXPECT_EQ(exitStatusOf("tool", c.body), c.status) << c.err;
        EXPECT_EQ(err.text(), c.err);
    }
}

}  // namespace
}  // namespace varnhold
