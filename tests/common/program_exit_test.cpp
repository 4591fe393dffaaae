#include "common/program_exit.h"

#include <gtest/gtest.h>

#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/program_run.h"
#include "support/stream_capture.h"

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

TEST(ExitStatus, BothProgramsRefuseASettingTheyDoNotKnow) {
    struct Program {
        const char* binary;
        const char* prefix;
        const char* args;
    };
    const Program programs[] = {
        {VARNHOLD_BINARY, "Varnhold error: ", "--variant nb64-mat-l01 --boards 64 --iters 1 --quiet"},
        {VARNHOLD_PERFT_BINARY, "varnhold-perft error: ", "--depth 2 --quiet"},
    };
    struct Case {
        const char* environment;
        const char* refusal;  // the start of the error text; none: the run succeeds
    };
    const Case cases[] = {
        {"VARNHOLD_SCHEDULE=backwards", "VARNHOLD_SCHEDULE: unknown value 'backwards' ("},
        {"VARNHOLD_FILL=255", "VARNHOLD_FILL: unknown value '255' ("},
        {"VARNHOLD_STREAMS=lazy", "VARNHOLD_STREAMS: unknown value 'lazy' ("},
        {"VARNHOLD_WORKERS=0", "VARNHOLD_WORKERS: unknown value '0' ("},
        {"VARNHOLD_WORKERS=2x", "VARNHOLD_WORKERS: unknown value '2x' ("},
        {"VARNHOLD_WORKERS=4097", "VARNHOLD_WORKERS: unknown value '4097' ("},
        {"VARNHOLD_SCHEDULE=shuffle:3 VARNHOLD_FILL=0xa5 VARNHOLD_STREAMS=deferred VARNHOLD_WORKERS=2", nullptr},
    };
    for (const Program& p : programs) {
        for (const Case& c : cases) {
            const testing::Outcome o = testing::runProgram(p.binary, p.args, std::string(c.environment) + " ");
            const std::string where = std::string(p.binary) + " with " + c.environment;
            if (c.refusal == nullptr) {
                EXPECT_EQ(o.status, 0) << where;
                EXPECT_EQ(o.err, "") << where;
                continue;
            }
            EXPECT_EQ(o.status, 1) << where;
            EXPECT_EQ(o.out, "") << where;
            EXPECT_EQ(o.err.rfind(p.prefix + std::string(c.refusal), 0), 0u) << where << ": " << o.err;
            EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << where << ": one line";
        }
    }
}

}  // namespace
}  // namespace varnhold
