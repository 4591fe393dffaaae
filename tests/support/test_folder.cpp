#include "support/test_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace varnhold::testing {
namespace {

// A name as one safe path component: parameterised tests hold '/', and names are cut short enough that
// the whole folder name stays well inside NAME_MAX.
std::string component(const char* name) {
    std::string safe = name == nullptr || *name == '\0' ? "none" : name;
    for (char& c : safe) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '.' || c == '-';
        if (!plain) c = '_';
    }
    return safe.substr(0, 96);
}

std::filesystem::path temporaryRoot() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && *tmpdir != '\0' ? std::filesystem::path(tmpdir) : std::filesystem::path("/tmp");
}

}  // namespace

TestFolder::TestFolder() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = "varnhold-" + component(test != nullptr ? test->test_suite_name() : nullptr) + "-" +
                             component(test != nullptr ? test->name() : nullptr) + "-" + std::to_string(getpid()) +
                             "-XXXXXX";
    std::string pattern = (temporaryRoot() / name).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("cannot make a test folder " + pattern + ": " + std::strerror(errno));
    }
    path_ = buffer.data();
}

TestFolder::~TestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace varnhold::testing
