#pragma once
// A folder of the running test's own for every file it writes: nothing a test writes is shared with
// another test, another process of the suite, or another suite running on the same machine.

#include <filesystem>
#include <string>

namespace varnhold::testing {

// Makes $TMPDIR/varnhold-<suite>-<test>-<pid>-XXXXXX (mkdtemp; /tmp when TMPDIR is unset) and removes it,
// with everything in it, when it goes. Outside a test the suite and test are "none". Throws when the
// folder cannot be made.
class TestFolder {
  public:
    TestFolder();
    ~TestFolder();
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

}  // namespace varnhold::testing
