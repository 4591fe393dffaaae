#pragma once
// The JSON report of a run: every result with the values of its console line and more, and the flags
// that tell whether the run may be quoted as full chess-legal move-counting throughput.

#include <cstdint>
#include <string>
#include <vector>

#include "common/report_file.h"
#include "lab/runner.h"

namespace varnhold {

// What the runs of a report were measured on and with; the report's "context", after the runs.
struct ReportContext {
    std::string backend;  // "host" or "cuda"
    std::string device;   // the device's name
    int multiprocessors = 0;
    int clockKhz = 0;
    uint64_t memoryBytes = 0;
    int computeMajor = 0;
    int computeMinor = 0;
    std::string corpus;  // the corpus kind
    std::string fen;
    uint64_t seed = 0;
    uint32_t walkMax = 0;
    uint32_t boards = 0;
    uint32_t iters = 0;
    uint32_t threads = 0;
    std::string bucketPolicy;
    std::string version;  // programVersion()
    std::string date;     // when the report was written, UTC, ISO 8601
};

// The report file of a run, claimed before the first variant runs and written after the last. The report
// goes to a temporary file of its own beside jsonPath that replaces jsonPath only once it is completely
// written (common/report_file.h), so a failed or interrupted write never leaves a cut report nor destroys the
// previous one. A path that names something other than a regular file (a device such as /dev/stdout) is
// written in place.
class JsonReportFile {
  public:
    // Creates missing parent directories and claims the file to be written. Raises
    // std::filesystem::filesystem_error when a directory cannot be created, and std::runtime_error
    // "failed to open json output: " + jsonPath when the file cannot be claimed. The temporary file is
    // removed when the report is never committed.
    explicit JsonReportFile(const std::string& jsonPath) : file_(jsonPath) {}

    // Writes the document and moves it into place. Raises "failed to write json output: " + jsonPath.
    void commit(const std::vector<RunResult>& results, const ReportContext& context);

  private:
    ReportFile file_;
};

// Claims the file and commits the report at once.
void writeJsonReport(const std::string& jsonPath, const std::vector<RunResult>& results, const ReportContext& context);

}  // namespace varnhold
