/*
 * Turns three environment variables into one DeviceChecks value and keeps the copy the process
 * runs under. checksFromEnvironment hands each variable that is set to its own reader, which
 * either writes its setting or returns an error text. deviceChecks runs that once, at the first
 * use, while setDeviceChecks puts a value in place directly. Both work on one Current under its
 * mutex, and callers get a copy, so a later change does not reach a value already returned.
 */
#include "gpu/host/device_checks.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace varnhold::hostgpu {
namespace {

// An unsigned 64-bit number in decimal or 0x hexadecimal, nothing else around it.
bool parseUnsigned(const std::string& text, uint64_t& value) {
    // strtoull skips leading blanks and takes a sign, and would read "-1" as 18446744073709551615,
    // so such text is turned away before it gets there.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    // errno catches a number beyond 64 bits; end catches leftovers: "7x" stops at the x, and "0xg"
    // reads as 0 and stops at its x.
    if (errno != 0 || end != text.c_str() + text.size()) return false;
    if (!hex && text.size() > 1 && text[0] == '0') return false;  // no octal reading of a leading zero
    value = v;
    return true;
}

std::string unknownValue(const char* name, const std::string& value, const char* forms) {
    return std::string(name) + ": unknown value '" + value + "' (" + forms + ")";
}

// For "shuffle:7" the text after the eight-character prefix goes to parseUnsigned, which writes
// the seed 7. A bare "shuffle:" has no digits and is refused, with order and seed left as they
// were.
std::string readSchedule(const std::string& value, DeviceChecks& checks) {
    static const char* const NAME = "VARNHOLD_SCHEDULE";
    static const char* const FORMS = "forward, reverse or shuffle:SEED";
    const std::string shuffle = "shuffle:";
    if (value == "forward") {
        checks.order = ScheduleOrder::Forward;
    } else if (value == "reverse") {
        checks.order = ScheduleOrder::Reverse;
    } else if (value.compare(0, shuffle.size(), shuffle) == 0 &&
               parseUnsigned(value.substr(shuffle.size()), checks.seed)) {
        checks.order = ScheduleOrder::Shuffle;
    } else {
        return unknownValue(NAME, value, FORMS);
    }
    return "";
}

std::string readFill(const std::string& value, DeviceChecks& checks) {
    uint64_t byte = 0;
    // Three or four characters leave room for one or two hex digits: 0xa gives 10 and 0xa5 gives
    // 165, but a decimal 165 is refused.
    const bool hex = value.size() >= 3 && value.size() <= 4 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    if (!hex || !parseUnsigned(value, byte) || byte > 0xff) {
        return unknownValue("VARNHOLD_FILL", value, "a byte written 0xNN, e.g. 0xa5");
    }
    checks.fill = static_cast<int>(byte);
    return "";
}

std::string readStreams(const std::string& value, DeviceChecks& checks) {
    if (value == "immediate") {
        checks.streams = StreamMode::Immediate;
    } else if (value == "deferred") {
        checks.streams = StreamMode::Deferred;
    } else {
        return unknownValue("VARNHOLD_STREAMS", value, "immediate or deferred");
    }
    return "";
}

struct Current {
    std::mutex mutex;
    bool read = false;
    DeviceChecks checks;
};

Current& current() {
    static Current* instance = new Current();  // never destroyed: worker threads may outlive statics
    return *instance;
}

}  // namespace

std::string checksFromEnvironment(DeviceChecks& checks) {
    checks = DeviceChecks{};
    std::string error;
    struct Variable {
        const char* name;
        std::string (*read)(const std::string&, DeviceChecks&);
    };
    static const Variable VARIABLES[] = {
        {"VARNHOLD_SCHEDULE", readSchedule},
        {"VARNHOLD_FILL", readFill},
        {"VARNHOLD_STREAMS", readStreams},
    };
    for (const Variable& v : VARIABLES) {
        const char* value = std::getenv(v.name);
        if (value == nullptr) continue;
        // Each reader works on a copy that is kept only on success, so a refused value cannot
        // leave a half-written setting. The loop goes on after an error: a bad schedule with fill
        // 0xa5 still yields fill 165, and the schedule's error is the one returned.
        DeviceChecks attempt = checks;
        const std::string e = v.read(value, attempt);
        if (e.empty()) {
            checks = attempt;
        } else if (error.empty()) {
            error = e;
        }
    }
    return error;
}

DeviceChecks deviceChecks() {
    Current& c = current();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.read) {
        checksFromEnvironment(c.checks);
        c.read = true;
    }
    return c.checks;
}

void setDeviceChecks(const DeviceChecks& checks) {
    Current& c = current();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.checks = checks;
    // Marks the checks as read, or the first deviceChecks call would overwrite them from the
    // environment.
    c.read = true;
}

std::string describeChecks(const DeviceChecks& checks) {
    std::string text;
    switch (checks.order) {
        case ScheduleOrder::Forward: text = "forward"; break;
        case ScheduleOrder::Reverse: text = "reverse"; break;
        case ScheduleOrder::Shuffle: text = "shuffle:" + std::to_string(checks.seed); break;
    }
    if (checks.fill >= 0) {
        char byte[16];
        // Two digits at least, so 5 shows as 0x05.
        std::snprintf(byte, sizeof(byte), "0x%02x", checks.fill);
        text += std::string(", fill ") + byte;
    }
    if (checks.streams == StreamMode::Deferred) text += ", deferred streams";
    return text;
}

}  // namespace varnhold::hostgpu
