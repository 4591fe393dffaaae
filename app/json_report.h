#pragma once
// The JSON report of a run: every result with the values of its console line and more, and the flags
// that tell whether the run may be quoted as full chess-legal move-counting throughput.

#include <string>
#include <vector>

#include "app/runner.h"

namespace varnhold {

// Writes the report to jsonPath, creating missing parent directories and replacing an existing file.
// Raises std::filesystem::filesystem_error when a directory cannot be created, and std::runtime_error
// when the file cannot be opened or written.
void writeJsonReport(const std::string& jsonPath, const std::vector<RunResult>& results);

}  // namespace varnhold
