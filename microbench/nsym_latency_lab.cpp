/*
 * Measures the cycle cost of the symbol-board move-counting kernels on a few fixed positions and
 * prints two tables, one with a thread per sample and one with a lane group per sample. Each table
 * row names a kernel and a FEN; measureScenario uploads copies of that board, clears the shared
 * output arrays, launches, waits, copies back and reduces the cycles to statistics. The cycle and
 * signal arrays live for the whole run, while the board planes are uploaded and freed for each
 * row. A failing runtime call raises the label of its step, taken from the label set of the table
 * being run.
 */
#include "microbench/nsym_latency_lab.h"

#include <string>
#include <vector>

#include "microbench/nsym_latency_kernels.h"
#include "nsym/nsym_encoding.h"
#include "positions/fen.h"

namespace varnhold {
namespace {

constexpr const char* S = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
// Same pieces as S with the castling field emptied, so the no-state routes can be compared on an
// otherwise equal board; KN stands to K in the same way.
constexpr const char* SN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w - - 0 1";
constexpr const char* K = "r3k2r/p1ppqpb1/bn2pnp1/2PpP3/1p2P3/2N2N2/PPQBBPPP/R3K2R w KQkq - 0 1";
constexpr const char* KN = "r3k2r/p1ppqpb1/bn2pnp1/2PpP3/1p2P3/2N2N2/PPQBBPPP/R3K2R w - - 0 1";
// Two bare kings, the cheapest board of the set, with no pawn, knight or slider work.
constexpr const char* SP = "8/8/8/3k4/8/4K3/8/8 w - - 0 1";

// One row of the first table. The kind selects the kernel and also supplies the printed route,
// while scenario and note are only printed.
struct NsymScenario {
    const char* scenario;
    NsymCostKind kind;
    const char* fen;
    const char* note;
};

// One row of the second table. Here route is only text: lanes and the three flags choose the
// kernel, so the two have to be kept in agreement by hand.
struct NsymWarpScenario {
    const char* route;
    const char* scenario;
    uint32_t lanes;
    bool flag1, flag2, flag3;
    const char* fen;
    const char* note;
};

// Rows run and print in this order. One kind may appear under several labels: start/target and
// start/nostate_target launch the same kernel and differ only in the FEN.
const NsymScenario FULL_LEGAL[] = {
    {"start/generic", NsymCostGeneric, S, "generic nsym legal dispatch"},
    {"start/target", NsymCostTarget, S, "direct DizuzeRuzeda targeted full legal count"},
    {"start/nostate_target", NsymCostTarget, SN, "targeted full legal count with irreversible state stripped"},
    {"start/nostate_direct", NsymCostNostateTarget, SN, "standalone no-state full legal target"},
    {"start/nostate_proof", NsymCostNostateProof, SN, "standalone no-state check/pin proof only"},
    {"start/exact", NsymCostExact, S, "DizuzeRuzeda decode to old perft count"},
    {"start/state", NsymCostState, S, "state-symbol route with blocked castle rights"},
    {"start/plain_easy", NsymCostEasy, SN, "start position with irreversible state stripped"},
    {"start/decode", NsymCostDecode, SN, "DizuzeRuzeda no-state decode masks only"},
    {"start/pawns", NsymCostPawns, SN, "pawn portion of no-state legal count"},
    {"start/knights", NsymCostKnights, SN, "knight portion of no-state legal count"},
    {"start/sliders", NsymCostSliders, SN, "slider portion of no-state legal count"},
    {"start/king_targets", NsymCostKingTargets, SN, "king target mask only for no-state legal count"},
    {"start/plain_fill", NsymCostEasyFill, SN, "fill-based no-state start position"},
    {"start/plain_fill_break", NsymCostEasyFillBreak, SN, "fill-based no-state start with early-empty breaks"},
    {"kiwi/target", NsymCostTarget, K, "direct targeted tactical/castling stress"},
    {"kiwi/nostate_target", NsymCostTarget, KN, "targeted tactical board with irreversible state stripped"},
    {"kiwi/nostate_direct", NsymCostNostateTarget, KN, "standalone no-state tactical full legal target"},
    {"kiwi/nostate_proof", NsymCostNostateProof, KN, "standalone no-state tactical check/pin proof only"},
    {"kiwi/exact", NsymCostExact, K, "old perft count tactical/castling stress"},
    {"kiwi/state", NsymCostState, K, "state-symbol route with live castle candidates"},
    {"sparse/easy", NsymCostEasy, SP, "easy no-state DizuzeRuzeda count"},
    {"sparse/decode", NsymCostDecode, SP, "sparse decode masks only"},
    {"sparse/king_targets", NsymCostKingTargets, SP, "sparse king target mask only"},
    {"sparse/fill", NsymCostEasyFill, SP, "fill-based easy sparse count"},
    {"sparse/fill_break", NsymCostEasyFillBreak, SP, "fill-based sparse count with early-empty breaks"},
    {"sparse/target", NsymCostTarget, SP, "targeted count on easy sparse board"},
    {"sparse/nostate_direct", NsymCostNostateTarget, SP, "standalone no-state sparse full legal target"},
    {"sparse/nostate_proof", NsymCostNostateProof, SP, "standalone no-state sparse check/pin proof only"},
};

// Each lanes and flags combination must be a shape launchNsymWarpCost is built for; another one
// throws and ends the run with the table half printed. In the family rows flag1 decides alone, so
// their flag2 and flag3 have no effect.
const NsymWarpScenario COOPERATIVE[] = {
    {"warp32", "start/plain_warp", 32, false, false, false, SN,
     "one warp per no-state start board, parallel header/danger"},
    {"warp16", "start/plain_warp", 16, false, false, false, SN,
     "half-warp per no-state start board, parallel header/danger"},
    {"warpf32", "start/plain_family", 32, true, true, true, SN, "family split with scalar header/danger"},
    {"warps32", "start/plain_scalar", 32, false, true, true, SN, "square split with scalar header/danger"},
    {"warp32", "kiwi/nostate_warp", 32, false, false, false, KN,
     "one warp per tactical no-castle board, parallel header/danger"},
    {"warpf32", "kiwi/nostate_family", 32, true, true, true, KN, "family split tactical no-castle board"},
    {"warp32", "sparse/warp", 32, false, false, false, SP, "one warp per sparse no-state board"},
    {"warpf32", "sparse/family", 32, true, true, true, SP, "family split sparse no-state board"},
};

// The labels of one table's steps.
struct TableLabels {
    // Indexed bit0 to bit3, then stm at 4; the constructor and release() of ScenarioPlanes depend
    // on the same order in both arrays.
    const char* planes[5];  // upload
    const char* frees[5];
    const char *clearCycles, *clearSignals, *launch, *sync, *copyCycles, *copySignals;
};

const TableLabels FULL_LEGAL_LABELS = {
    {"nsym cost bit0", "nsym cost bit1", "nsym cost bit2", "nsym cost bit3", "nsym cost stm"},
    {"free nsym cost bit0", "free nsym cost bit1", "free nsym cost bit2", "free nsym cost bit3", "free nsym cost stm"},
    "clear nsym cycles",
    "clear nsym signals",
    "nsym-cost launch",
    "nsym-cost sync",
    "copy nsym cycles",
    "copy nsym signals",
};

// Worded apart from the first set, so an error text tells which table was running.
const TableLabels COOPERATIVE_LABELS = {
    {"nsym warp cost bit0", "nsym warp cost bit1", "nsym warp cost bit2", "nsym warp cost bit3", "nsym warp cost stm"},
    {"free nsym warp cost bit0", "free nsym warp cost bit1", "free nsym warp cost bit2", "free nsym warp cost bit3",
     "free nsym warp cost stm"},
    "clear nsym warp cycles",
    "clear nsym warp signals",
    "nsym-warp-cost launch",
    "nsym-warp-cost sync",
    "copy nsym warp cycles",
    "copy nsym warp signals",
};

// samples copies of one board's planes on the device.
struct ScenarioPlanes {
    // If one upload throws, the planes already uploaded are freed by their own destructors.
    ScenarioPlanes(const NsymHostPlanes& host, const TableLabels& labels)
        : bit0(host.bit0, labels.planes[0]),
          bit1(host.bit1, labels.planes[1]),
          bit2(host.bit2, labels.planes[2]),
          bit3(host.bit3, labels.planes[3]),
          stm(host.stm, labels.planes[4]) {}

    // The view holds bare device pointers and owns nothing; it must not be used after release() or
    // once this object is gone.
    NibbleSymbolSoaDevice view() const { return {bit0.get(), bit1.get(), bit2.get(), bit3.get(), stm.get()}; }

    // The checked way out for a row that succeeded. Should one free raise, the arrays not yet
    // released are still freed by their destructors.
    void release(const TableLabels& labels) {
        bit0.release(labels.frees[0]);
        bit1.release(labels.frees[1]);
        bit2.release(labels.frees[2]);
        bit3.release(labels.frees[3]);
        stm.release(labels.frees[4]);
    }

    LabArray<uint64_t> bit0, bit1, bit2, bit3;
    LabArray<uint8_t> stm;
};

// References to the arrays owned by runNsymLatencyLab, with the sample count they were allocated
// for. The same pair serves every row of both tables.
struct LabBuffers {
    LabArray<uint64_t>& cycles;
    LabArray<uint32_t>& signals;
    uint32_t samples, reps;
};

// Uploads the scenario, clears the outputs, runs launch(view, side), and gives the row's statistics.
template <typename Launch>
CycleStats measureScenario(const char* fen, const TableLabels& labels, LabBuffers& b, Launch&& launch) {
    const Position position = parseFen(fen);
    ScenarioPlanes planes(packNsymBoard(position, b.samples), labels);
    // The arrays still hold the previous row's numbers, so they are cleared to keep an entry the
    // kernel leaves unwritten from passing as a result.
    b.cycles.clear(labels.clearCycles);
    b.signals.clear(labels.clearSignals);
    launch(planes.view(), position.sideToMove);
    // Launching is asynchronous: the copies below and the release of the planes are only valid
    // after this wait.
    checkLaunch(labels.launch, labels.sync);
    const std::vector<uint64_t> cycles = b.cycles.copyOut(labels.copyCycles);
    const std::vector<uint32_t> signals = b.signals.copyOut(labels.copySignals);
    // Every sample holds the same board, so the first signal can stand for all of them. With 8
    // reps, a signal of 160 prints as 20 moves.
    const CycleStats stats = cycleStats(cycles, signals[0], b.reps);
    planes.release(labels);
    return stats;
}

}  // namespace

void runNsymLatencyLab(const LabOptions& options, std::ostream& out) {
    const uint32_t samples = labSamples(options), reps = labReps(options), threads = options.threads;
    const uint32_t mask = samples - 1;
    LabArray<uint64_t> cycles(samples, "alloc nsym cycles");
    LabArray<uint32_t> signals(samples, "alloc nsym signals");
    LabBuffers buffers{cycles, signals, samples, reps};

    // Rounds up so that each sample gets a thread; threads must not be 0. For 1000 samples and 256
    // threads this is 4 blocks, and the 24 surplus threads store nothing.
    const uint32_t blocks = (samples + threads - 1) / threads;
    out << "\nDizuzeRuzeda full-legal latency microbench: samples=" << samples << " reps=" << reps
        << " threads=" << threads << "\n\n"
        << "| route | scenario | moves | cycles_min | cycles_med | cycles_p95 | cycles_max | note |\n"
        << "|---|---|---:|---:|---:|---:|---:|---|\n";
    for (const NsymScenario& row : FULL_LEGAL) {
        const CycleStats stats =
            measureScenario(row.fen, FULL_LEGAL_LABELS, buffers, [&](const NibbleSymbolSoaDevice& view, int side) {
                // The lambda captures by reference, which is fine because measureScenario calls it
                // before returning.
                launchNsymCost(row.kind, side, blocks, threads, view, mask, reps, samples, cycles.get(), signals.get());
            });
        // Written after the measurement, so a row that fails leaves no partial line. The
        // statistics bring their own separators at both ends, hence none after the scenario or
        // before the note.
        out << "| " << nsymCostKindName(row.kind) << " | " << row.scenario;
        writeStatColumns(out, stats);
        out << row.note << " |\n";
    }

    // This table has a lanes column ahead of the statistics, so its header and rows carry one more
    // cell than the first.
    out << "\nDizuzeRuzeda cooperative-warp legal latency microbench: samples=" << samples << " reps=" << reps << "\n\n"
        << "| route | scenario | lanes | moves | cycles_min | cycles_med | cycles_p95 | cycles_max | note |\n"
        << "|---|---|---:|---:|---:|---:|---:|---:|---|\n";
    for (const NsymWarpScenario& row : COOPERATIVE) {
        // A block narrower than one lane group counts as one board, which keeps the next division
        // from dividing by 0. With 256 threads, 32 lanes give 8 boards per block and 65536 samples
        // need 8192 blocks; 16 lanes give 16 boards and 4096 blocks.
        const uint32_t boardsPerBlock = threads / row.lanes == 0 ? 1 : threads / row.lanes;
        const uint32_t warpBlocks = (samples + boardsPerBlock - 1) / boardsPerBlock;
        const CycleStats stats =
            measureScenario(row.fen, COOPERATIVE_LABELS, buffers, [&](const NibbleSymbolSoaDevice& view, int side) {
                launchNsymWarpCost(row.lanes, row.flag1, row.flag2, row.flag3, side, warpBlocks, threads, view, mask,
                                   reps, samples, cycles.get(), signals.get());
            });
        out << "| " << row.route << " | " << row.scenario << " | " << row.lanes;
        writeStatColumns(out, stats);
        out << row.note << " |\n";
    }
    // Freed only after both tables, since the second reuses them; after an error the LabArray
    // destructors do it instead.
    cycles.release("free nsym cycles");
    signals.release("free nsym signals");
}

}  // namespace varnhold
