#pragma once
// Latency of the symbol-board legal-count routes and their parts, in clock cycles per board.

#include <ostream>

#include "microbench/lab_common.h"

namespace varnhold {

// The full-legal latency table (one thread per sample), then the cooperative-warp table (one lane group
// per sample). Runtime failures raise the step's label and the runtime's text.
void runNsymLatencyLab(const LabOptions& options, std::ostream& out);

}  // namespace varnhold
