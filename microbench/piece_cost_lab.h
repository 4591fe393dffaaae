#pragma once
// The --piece-cost laboratories: the piece-cost and state-split tables, then the symbol-board latency
// tables, printed to standard output.

#include <ostream>
#include <string>
#include <vector>

#include "microbench/lab_common.h"
#include "microbench/piece_cost_kinds.h"

namespace varnhold {

// One table row: its scenario name, route, FEN and note.
struct PieceScenario {
    const char* name;
    PieceCostKind kind;
    const char* fen;
    const char* note;
};

const std::vector<PieceScenario>& pieceCostScenarios();   // 31 rows
const std::vector<PieceScenario>& stateSplitScenarios();  // 9 rows

// Raises "--piece-cost --boards must be a power of two" unless max(boards, 32) is one.
void requirePieceCostSamples(const LabOptions& options);

// Both piece-cost tables, then runNsymLatencyLab. Runtime failures raise the step's label and the
// runtime's text.
void runPieceCostLab(const LabOptions& options, std::ostream& out);

}  // namespace varnhold
