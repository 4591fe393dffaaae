#include "common/report_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <locale>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/program_run.h"
#include "support/test_folder.h"

namespace varnhold {
namespace {

namespace fs = std::filesystem;

const char* const REPORT = "<one complete report>";

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What a folder holds, by name: a link as "-> target", a folder as "<folder>", a file that is one whole
// report of the lab as REPORT, any other file as its contents.
std::map<std::string, std::string> folder(const fs::path& dir) {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        std::string& shown = entries[entry.path().filename().string()];
        if (entry.is_symlink()) {
            shown = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            shown = "<folder>";
        } else {
            shown = readFile(entry.path());
            const std::string head = "{\n  \"engine_lab\": \"Varnhold\",\n";
            const bool whole = shown.rfind(head, 0) == 0 &&
                               shown.find("\"engine_lab\"", head.size()) == std::string::npos && shown.size() > 2 &&
                               shown.compare(shown.size() - 2, 2, "}\n") == 0;
            if (whole) shown = REPORT;
        }
    }
    return entries;
}

class ReportFileTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directory(dir_); }

    const testing::TestFolder folder_;
    const fs::path dir_ = folder_ / "reports";                   // the folder the reports are written in
    const std::string errPath_ = (folder_ / "stderr").string();  // a started program's standard error
};

TEST_F(ReportFileTest, NewReportHasTheModeOfANewFile) {
    const fs::path path = dir_ / "report.json";
    for (const mode_t mask : {022, 027, 0}) {
        const mode_t saved = umask(mask);
        writeReportFile(path.string(), "{}\n");
        umask(saved);
        struct stat written;
        ASSERT_EQ(stat(path.c_str(), &written), 0);
        EXPECT_EQ(written.st_mode & 0777, 0666 & ~mask) << "umask " << mask;
    }
}

TEST_F(ReportFileTest, WriterStreamIgnoresTheGlobalLocale) {
    struct Grouping : std::numpunct<char> {
        char do_thousands_sep() const override { return ','; }
        std::string do_grouping() const override { return "\3"; }
    };
    const fs::path path = dir_ / "report.json";
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new Grouping));
    writeReportFile(path.string(), [](std::ostream& out) { out << 1234567 << "\n"; });
    std::locale::global(saved);
    EXPECT_EQ(readFile(path), "1234567\n");
}

TEST_F(ReportFileTest, TwoClaimsOfOnePathEachReplaceItWhole) {
    const fs::path path = dir_ / "report.json";
    ReportFile first(path.string());
    ReportFile second(path.string());
    EXPECT_EQ(folder(dir_), (std::map<std::string, std::string>{})) << "a claim leaves no file before its commit";
    first.commit("first\n");
    EXPECT_EQ(folder(dir_), (std::map<std::string, std::string>{{"report.json", "first\n"}}));
    second.commit([](std::ostream& out) { out << "second\n"; });
    EXPECT_EQ(folder(dir_), (std::map<std::string, std::string>{{"report.json", "second\n"}}));
}

TEST_F(ReportFileTest, FailedCommitKeepsThePreviousFileAndLeavesNoTemporary) {
    const fs::path path = dir_ / "report.json";
    const std::string document(64 * 1024, 'x');
    struct Case {
        const char* name;
        rlim_t sizeLimit;  // 0: none
        ReportFile::Writer writer;
        std::string message;
    };
    const Case cases[] = {
        {"the writer raises", 0, [](std::ostream&) { throw std::runtime_error("no document"); }, "no document"},
        // SIGXFSZ keeps its default action here: the write must fail rather than end the process.
        {"a file-size limit", 4096, [&](std::ostream& out) { out << document; },
         "failed to write json output: " + path.string()},
    };
    for (const Case& c : cases) {
        std::ofstream(path) << "previous\n";
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit limited = saved;
        if (c.sizeLimit != 0) limited.rlim_cur = c.sizeLimit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        std::string message = "no error";
        try {
            writeReportFile(path.string(), c.writer);
        } catch (const std::runtime_error& error) {
            message = error.what();
        }
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(message, c.message) << c.name;
        EXPECT_EQ(folder(dir_), (std::map<std::string, std::string>{{"report.json", "previous\n"}})) << c.name;
    }
}

TEST_F(ReportFileTest, TargetNameOfTheLongestLengthStillGetsItsTemporaryBeside) {
    const fs::path path = dir_ / std::string(255, 'r');
    ReportFile claimed(path.string());
    claimed.commit("long\n");
    EXPECT_EQ(folder(dir_), (std::map<std::string, std::string>{{path.filename().string(), "long\n"}}));
}

// What the file system can answer is asked at the claim, before any work: a name longer than it holds, a
// folder that is a file.
TEST_F(ReportFileTest, PathsThatCanNeverBeWrittenAreRefusedAtTheClaim) {
    std::ofstream(dir_ / "file") << "a file\n";
    const std::pair<fs::path, const char*> cases[] = {
        {dir_ / std::string(256, 'r'), ": File name too long"},
        {dir_ / "file" / "report.json", ""},
    };
    for (const auto& [path, reason] : cases) {
        try {
            ReportFile claimed(path.string());
            ADD_FAILURE() << "claimed " << path;
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(folder(dir_), (std::map<std::string, std::string>{{"file", "a file\n"}}));
}

// The lab run as a process, its report in the test's folder.
struct RunCase {
    const char* name;
    void (*prepare)(const fs::path& dir);
    const char* json;       // within the folder, or an absolute path
    const char* selection;  // the --variant value; the run is 16 boards, one pass
    bool limitsFileSize;    // run under `ulimit -f 1`, 512 or 1024 bytes by the shell
    int status;
    const char* error;  // the error line before the --json path; nullptr: none
    std::map<std::string, std::string> left;
};

void PrintTo(const RunCase& c, std::ostream* out) {
    *out << c.name;
}

class ReportRun : public ReportFileTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(ReportRun, StatusErrorLineAndWhatTheFolderHolds) {
    const RunCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (c.limitsFileSize) GTEST_SKIP() << "the sanitizers' files do not fit under a file-size limit";
#endif
    c.prepare(dir_);
    const std::string json = (dir_ / c.json).string();
    const testing::Outcome run = testing::runProgram(
        VARNHOLD_BINARY,
        std::string("--variant ") + c.selection + " --boards 16 --iters 1 --quiet --json '" + json + "'",
        c.limitsFileSize ? "ulimit -f 1; " : "");
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err, c.error == nullptr ? "" : std::string("Varnhold error: ") + c.error + json + "\n");
    EXPECT_EQ(folder(dir_), c.left);
}

void prepareNothing(const fs::path&) {}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportRun,
    ::testing::Values(RunCase{"UserFileAtTheOldTemporaryNameIsKept",
                              [](const fs::path& dir) { std::ofstream(dir / "rep.json.tmp") << "mine\n"; },
                              "rep.json",
                              "nb32t-scan-l01",
                              false,
                              0,
                              nullptr,
                              {{"rep.json", REPORT}, {"rep.json.tmp", "mine\n"}}},
                      RunCase{"LinkAtTheOldTemporaryNameIsNotFollowed",
                              [](const fs::path& dir) {
                                  std::ofstream(dir / "victim") << "victim\n";
                                  fs::create_symlink("victim", dir / "x.json.tmp");
                              },
                              "x.json",
                              "nb32t-scan-l01",
                              false,
                              0,
                              nullptr,
                              {{"victim", "victim\n"}, {"x.json", REPORT}, {"x.json.tmp", "-> victim"}}},
                      RunCase{"LinkToAReportReplacesTheFileItLeadsTo",
                              [](const fs::path& dir) {
                                  std::ofstream(dir / "real.json") << "old\n";
                                  fs::create_symlink("real.json", dir / "link.json");
                              },
                              "link.json",
                              "nb32t-scan-l01",
                              false,
                              0,
                              nullptr,
                              {{"real.json", REPORT}, {"link.json", "-> real.json"}}},
                      RunCase{"DirectoryIsRefused",
                              [](const fs::path& dir) { fs::create_directory(dir / "taken.json"); },
                              "taken.json",
                              "nb32t-scan-l01",
                              false,
                              1,
                              "failed to open json output: ",
                              {{"taken.json", "<folder>"}}},
                      RunCase{"FullDeviceIsAWriteError",
                              prepareNothing,
                              "/dev/full",
                              "nb32t-scan-l01",
                              false,
                              1,
                              "failed to write json output: ",
                              {}},
                      RunCase{"FileSizeLimitKeepsThePreviousReport",
                              [](const fs::path& dir) { std::ofstream(dir / "rep.json") << "previous\n"; },
                              "rep.json",
                              "sq8",
                              true,
                              1,
                              "failed to write json output: ",
                              {{"rep.json", "previous\n"}}}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// A run of the whole catalogue: long enough (about a second and a half on the host backend) to be caught
// in the middle of it, and killed long before its end.
std::vector<std::string> longRun(const fs::path& json, bool quiet = true) {
    std::vector<std::string> args = {"--variant", "all", "--boards", "16", "--iters", "1", "--json", json.string()};
    if (quiet) args.push_back("--quiet");
    return args;
}

// A run that is let finish: still long next to starting a program and claiming a file (about half a second).
std::vector<std::string> shortRun(const fs::path& json, bool quiet = true) {
    std::vector<std::string> args = {"--variant", "nb32", "--boards", "16", "--iters", "1", "--json", json.string()};
    if (quiet) args.push_back("--quiet");
    return args;
}

// A started run whose standard output is a pipe: once its first byte has come, the run has claimed its
// report and works on. The pipe stays open (and unread) until the run is waited for.
struct PipedRun {
    pid_t pid = -1;
    int out = -1;

    PipedRun(const std::vector<std::string>& args, const std::string& errPath) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        pid = testing::startProgram(args.front(), {args.begin() + 1, args.end()}, ends[1], errPath);
        close(ends[1]);
        out = ends[0];
    }
    ~PipedRun() {
        if (out >= 0) close(out);
    }
    // Whether the run wrote its first byte.
    bool started() const {
        char first = 0;
        return pid > 0 && read(out, &first, 1) == 1;
    }
    int wait() {
        const int status = testing::waitProgram(pid);
        close(out);
        out = -1;
        return status;
    }
};

std::vector<std::string> withBinary(const char* binary, std::vector<std::string> args) {
    args.insert(args.begin(), binary);
    return args;
}

// Ends a started run that a failed check left behind.
void stop(pid_t pid) {
    kill(pid, SIGKILL);
    testing::waitProgram(pid);
}

class KilledRun : public ReportFileTest, public ::testing::WithParamInterface<int> {};

TEST_P(KilledRun, LeavesThePreviousReportAndNoTemporaryFile) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer runs a signal's handler at a point of its own choosing, on any thread that takes the
    // signal, so when a kill lands is not the run's: the other builds hold the timing.
    GTEST_SKIP() << "ThreadSanitizer defers signal handlers";
#endif
    const int signal = GetParam();
    rlimit noCore{0, 0};  // SIGQUIT would dump core
    getrlimit(RLIMIT_CORE, &noCore);
    noCore.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &noCore);
    const fs::path json = dir_ / "rep.json";
    std::ofstream(json) << "previous\n";

    PipedRun run(withBinary(VARNHOLD_BINARY, longRun(json, false)), errPath_);
    ASSERT_GT(run.pid, 0);
    if (!run.started()) {
        stop(run.pid);
        FAIL() << "the run never started";
    }
    kill(run.pid, signal);
    EXPECT_EQ(run.wait(), 128 + signal);
    EXPECT_EQ(readFile(errPath_), "");
    EXPECT_EQ(folder(dir_), (std::map<std::string, std::string>{{"rep.json", "previous\n"}}));
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledRun, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             switch (info.param) {
                                 case SIGTERM: return "TERM";
                                 case SIGINT: return "INT";
                                 case SIGHUP: return "HUP";
                                 default: return "QUIT";
                             }
                         });

TEST_F(ReportFileTest, IgnoredHangupStaysIgnored) {
    // As under nohup: the run goes on and writes its report.
    const fs::path json = dir_ / "rep.json";
    std::vector<std::string> args = {"/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\"", VARNHOLD_BINARY};
    for (const std::string& arg : shortRun(json, false)) args.push_back(arg);
    PipedRun run(args, errPath_);
    ASSERT_GT(run.pid, 0);
    if (!run.started()) {
        stop(run.pid);
        FAIL() << "the run never started";
    }
    kill(run.pid, SIGHUP);
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(readFile(errPath_), "");
    EXPECT_EQ(folder(dir_), (std::map<std::string, std::string>{{"rep.json", REPORT}}));
}

TEST_F(ReportFileTest, ClosedOutputPipeLeavesNoTemporaryFile) {
    // `varnhold ... | head -c1`: the reader goes after the first byte, and the next write ends the run.
    const fs::path json = dir_ / "rep.json";
    std::ofstream(json) << "previous\n";
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    const pid_t pid = testing::startProgram(VARNHOLD_BINARY, longRun(json, false), pipeEnds[1], errPath_);
    close(pipeEnds[1]);
    ASSERT_GT(pid, 0);
    char first = 0;
    EXPECT_EQ(read(pipeEnds[0], &first, 1), 1);
    close(pipeEnds[0]);
    EXPECT_EQ(testing::waitProgram(pid), 128 + SIGPIPE);
    EXPECT_EQ(readFile(errPath_), "");
    EXPECT_EQ(folder(dir_), (std::map<std::string, std::string>{{"rep.json", "previous\n"}}));
}

TEST_F(ReportFileTest, ConcurrentRunsToOnePathLeaveOneWholeReportAndBothSucceed) {
    const fs::path json = dir_ / "rep.json";
    const std::string secondErr = errPath_ + "2";
    const pid_t first = testing::startProgram(VARNHOLD_BINARY, shortRun(json), -1, errPath_);
    const pid_t second = testing::startProgram(VARNHOLD_BINARY, shortRun(json), -1, secondErr);
    ASSERT_GT(first, 0);
    EXPECT_EQ(testing::waitProgram(first), 0);
    if (second > 0) {
        EXPECT_EQ(testing::waitProgram(second), 0);
    }
    EXPECT_EQ(readFile(errPath_), "");
    EXPECT_EQ(readFile(secondErr), "");
    fs::remove(secondErr);
    EXPECT_EQ(folder(dir_), (std::map<std::string, std::string>{{"rep.json", REPORT}}));
}

}  // namespace
}  // namespace varnhold
