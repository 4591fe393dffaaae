#pragma once
// The JSON report of a run: every result with the values of its console line and more, and the flags
// that tell whether the run may be quoted as full chess-legal move-counting throughput.

#include <fstream>
#include <string>
#include <vector>

#include "app/runner.h"

namespace varnhold {

// The report file of a run, claimed before the first variant runs and written after the last. The report
// goes to a temporary file beside jsonPath that replaces jsonPath only once it is completely written, so a
// failed write never leaves a cut report nor destroys the previous one. A path that names something other
// than a regular file (a device such as /dev/stdout) is written in place.
class JsonReportFile {
  public:
    // Creates missing parent directories and opens the file to be written. Raises
    // std::filesystem::filesystem_error when a directory cannot be created, and std::runtime_error
    // "failed to open json output: " + jsonPath when the file cannot be opened.
    explicit JsonReportFile(const std::string& jsonPath);
    // Removes the temporary file unless the report was committed.
    ~JsonReportFile();
    JsonReportFile(const JsonReportFile&) = delete;
    JsonReportFile& operator=(const JsonReportFile&) = delete;

    // Writes the document and moves it into place. Raises "failed to write json output: " + jsonPath.
    void commit(const std::vector<RunResult>& results);

  private:
    std::string path_;
    std::string writtenPath_;  // the temporary file, or path_ itself when written in place
    std::ofstream out_;
    bool committed_ = false;
};

// Claims the file and commits the report at once.
void writeJsonReport(const std::string& jsonPath, const std::vector<RunResult>& results);

}  // namespace varnhold
