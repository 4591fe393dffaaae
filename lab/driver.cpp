#include "lab/driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "common/program_exit.h"
#include "common/version.h"
#include "gpu/check.h"
#include "gpu/host_memory.h"
#include "gpu/runtime.h"
#include "gpu/upload.h"
#include "kernels/launch_limits.h"
#include "lab/json_report.h"
#include "lab/options.h"
#include "lab/runner.h"
#include "microbench/piece_cost_lab.h"
#include "nsym/buckets.h"
#include "positions/corpus.h"
#include "positions/fen.h"
#include "positions/hexa_board.h"
#include "positions/position.h"
#include "registry/catalogue.h"
#include "registry/families.h"
#include "registry/family_runs.h"

namespace varnhold {
namespace {

// What the run keeps from one stage to the next.
struct RunState {
    Options options;
    std::vector<Variant> variants;
    std::vector<Variant> dealtHere;  // the variants this rank runs
    cudaDeviceProp device{};
    int deviceClockKhz = 0;
    Corpus corpus;
    PackSelection selection;  // what the selected variants with a kernel read
    FamilyRuns families;
    DeviceBuffers buffers;
    RunContext context;
    std::vector<RunResult> results;
};

void listCatalogue(std::ostream& out) {
    for (const Variant& variant : selectVariants("all")) out << variant.name << '\n';
}

// Opens this rank's device and reads its properties and clock.
void openDevice(RunState& state) {
    const int ordinal = selectRankDevice();
    checkCuda(cudaGetDeviceProperties(&state.device, ordinal), "device properties");
    checkCuda(cudaDeviceGetAttribute(&state.deviceClockKhz, cudaDevAttrClockRate, ordinal), "device clock");
}

// The present moment in UTC, ISO 8601, to the second.
std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// What the report says the runs were measured on and with.
ReportContext reportContext(const RunState& state) {
    const Options& o = state.options;
    ReportContext c;
    c.backend = VARNHOLD_HOST_BACKEND ? "host" : "cuda";
    c.device = state.device.name;
    c.multiprocessors = state.device.multiProcessorCount;
    c.clockKhz = state.deviceClockKhz;
    c.memoryBytes = state.device.totalGlobalMem;
    c.computeMajor = state.device.major;
    c.computeMinor = state.device.minor;
    c.corpus = o.corpus;
    c.fen = o.fen;
    c.seed = o.seed;
    c.walkMax = o.walkMax;
    c.boards = o.boards;
    c.iters = o.iters;
    c.threads = o.threads;
    c.bucketPolicy = o.bucketPolicy;
    c.version = programVersion();
    c.date = utcNow();
    return c;
}

// The variants dealt to this rank, which are all it packs and runs.
std::vector<Variant> variantsOfThisRank(const std::vector<Variant>& variants) {
    std::vector<Variant> mine;
    for (size_t k = 0; k < variants.size(); ++k) {
        if (rankDealt(k) == clusterPlace().rank) mine.push_back(variants[k]);
    }
    return mine;
}

// Bytes per corpus board a run of the selection takes at most: the corpus keeps each board as a position
// and a bitboard record while the families pack it, the families' arrays take what they say on the host
// and on the device, and the runner's `first` holds a u32 per board. On the host backend the device's
// buffers live in host memory too.
struct BoardBytes {
    uint64_t host = sizeof(Position) + sizeof(HexaBitBoardPosition);
    uint64_t device = sizeof(uint32_t);
};

BoardBytes bytesPerBoard(const RunState& state) {
    BoardBytes bytes;
    const PackedBytes packed = state.families.packedBytes(state.selection);
    bytes.host += packed.host;
    bytes.device += packed.device;
    if (VARNHOLD_HOST_BACKEND) bytes.host += bytes.device;
    return bytes;
}

// Device bytes a run takes whatever its corpus: the runner's block partials, and room for every buffer's
// size to be rounded up to the device's allocation granule.
constexpr uint64_t FIXED_DEVICE_BYTES = uint64_t{PARTIAL_SLOTS} * sizeof(uint64_t) + (64 << 10);

// The device memory not yet taken, as the runtime reports it.
uint64_t freeDeviceBytes() {
    size_t free = 0, total = 0;
    checkCuda(cudaMemGetInfo(&free, &total), "device memory info");
    return free;
}

// Host bytes the corpus of the run takes at most, the device's buffers included on the host backend.
uint64_t hostBytesOfCorpus(const RunState& state) {
    const uint64_t fixed = VARNHOLD_HOST_BACKEND ? FIXED_DEVICE_BYTES : 0;
    return fixed + bytesPerBoard(state).host * state.options.boards;
}

// Fits the host backend's workers to the run's blocks beside its corpus, before the device's facts (one
// multiprocessor per worker there) are read. A corpus that leaves no room for one worker is refused by
// requireMemoryForBoards.
void fitWorkersToRun(const RunState& state) {
    (void)fitBackendWorkers(state.options.threads, state.options.pieceCost ? 0 : hostBytesOfCorpus(state));
}

// Refuses a corpus that cannot fit, before it is built, naming the largest board count that does for the
// selection. On the host backend the device's buffers live in host memory too, and under an address-space
// limit one worker's thread stacks need room beside them.
void requireMemoryForBoards(const RunState& state) {
    const Options& o = state.options;
    const BoardBytes perBoard = bytesPerBoard(state);
    const uint64_t fixedHost = VARNHOLD_HOST_BACKEND ? FIXED_DEVICE_BYTES : 0;
    const auto fitting = [](uint64_t available, uint64_t fixed, uint64_t bytes) {
        return available > fixed ? (available - fixed) / bytes : 0;
    };
    const HostRoom room = hostRoom();
    const uint64_t stacks = backendWorkerBytes(o.threads);
    const uint64_t besideStacks = room.addressSpace > stacks ? room.addressSpace - stacks : 0;
    const uint64_t hostAvailable = std::min(room.memory, besideStacks);
    const uint64_t deviceAvailable = freeDeviceBytes();
    const uint64_t hostFitting = fitting(hostAvailable, fixedHost, perBoard.host);
    const uint64_t fits = std::min(hostFitting, fitting(deviceAvailable, FIXED_DEVICE_BYTES, perBoard.device));
    if (o.boards <= fits) return;
    constexpr uint64_t MIB = 1 << 20;
    const bool hostShort = hostFitting < o.boards;
    const uint64_t needed =
        hostShort ? fixedHost + perBoard.host * o.boards : FIXED_DEVICE_BYTES + perBoard.device * o.boards;
    // When the stacks of one worker are what leaves too little, fewer --threads is what helps, not fewer
    // boards.
    const bool stacksShort = hostShort && stacks > 0 &&
                             fitting(std::min(room.memory, room.addressSpace), fixedHost, perBoard.host) >= o.boards;
    throw std::runtime_error("--boards " + std::to_string(o.boards) + " needs about " + std::to_string(needed / MIB) +
                             " MiB of " + (hostShort ? "host" : "device") + " memory, " +
                             std::to_string((hostShort ? hostAvailable : deviceAvailable) / MIB) +
                             " MiB available; at most " + std::to_string(fits) + " boards fit" +
                             (stacksShort ? "; the thread stacks of --threads " + std::to_string(o.threads) + " hold " +
                                                std::to_string(stacks / MIB) +
                                                " MiB of address space, and fewer --threads hold less"
                                          : std::string()));
}

// Every variant launches blocks of `threads` threads with 8 bytes of dynamic shared memory per thread: a
// block the device cannot run is refused here, before the corpus is built, not at the first launch.
void requireLaunchableBlocks(const Options& o, const cudaDeviceProp& device) {
    const uint64_t sharedBytes = static_cast<uint64_t>(o.threads) * sizeof(uint64_t);
    if (o.threads > static_cast<uint32_t>(device.maxThreadsPerBlock)) {
        throw std::runtime_error("--threads " + std::to_string(o.threads) + " exceeds the device's " +
                                 std::to_string(device.maxThreadsPerBlock) + " threads per block");
    }
    if (sharedBytes > device.sharedMemPerBlock) {
        throw std::runtime_error("--threads " + std::to_string(o.threads) + " needs " + std::to_string(sharedBytes) +
                                 " bytes of shared memory per block; the device has " +
                                 std::to_string(device.sharedMemPerBlock));
    }
}

void readStartAndBuildCorpus(RunState& state) {
    const Position start = requirePlayable(parseFen(state.options.fen));
    state.corpus = buildCorpus(corpusSettings(state.options), start);
    RunContext& context = state.context;
    context.firstPosition = state.corpus.positions.empty() ? start : state.corpus.positions.front();
    context.repeatTarget = state.options.corpus == "repeat" && isTargetPosition(context.firstPosition);
    context.bucketPolicy = state.options.bucketPolicy;
}

// Packs what the selection reads; the families keep nothing of the corpus's positions.
void packCorpus(RunState& state) {
    state.families.pack(state.corpus, state.selection);
    releaseHost(state.corpus.positions);
}

// Uploads the packs in the upload order; the families let go of their host arrays as they go, and the
// corpus is not read again.
void uploadCorpus(RunState& state) {
    state.families.upload(state.buffers, state.context.shared);
    releaseHost(state.corpus.hexaBoards);
}

void printBanner(const RunState& state, std::ostream& out) {
    const Options& o = state.options;
    out << "Varnhold blank-slate GPU chess lab\n";
    out << "Device: " << state.device.name << " cc " << state.device.major << "." << state.device.minor
        << " sms=" << state.device.multiProcessorCount << "\n";
    out << "Variants: " << state.variants.size() << " boards=" << o.boards << " iters=" << o.iters
        << " threads=" << o.threads;
    state.families.writeBanner(out);
}

// With several ranks the variants are dealt out in turn and each rank runs its own quietly; the lines are
// written once the results are gathered (printResults).
void runVariants(RunState& state) {
    const Options& o = state.options;
    Options ranked = o;
    ranked.quiet = o.quiet || clusterPlace().size > 1;
    state.results.reserve(state.dealtHere.size());
    for (const Variant& variant : state.dealtHere) {
        const FamilyRun* family = state.families.runFor(variant);
        const LaunchShape shape{gridBlocks(variant.lanes, o.boards, o.iters, o.threads), o.threads, o.boards, o.iters};
        const Launcher launcher = family->launcher(variant.rep, variant.mode, variant.lanes, shape, state.context);
        state.results.push_back(runVariant(ranked, variant, launcher));
    }
}

// A rank's results as text: per result its signal, first value and timings, the times exact.
std::string resultsText(const std::vector<RunResult>& results) {
    std::string text;
    char line[256];
    for (const RunResult& r : results) {
        std::snprintf(line, sizeof line, "%llu %u %a %u %a %a %a\n", static_cast<unsigned long long>(r.signal),
                      r.firstSignal, static_cast<double>(r.kernelMs), r.repeat, static_cast<double>(r.kernelMsMin),
                      static_cast<double>(r.kernelMsMedian), static_cast<double>(r.kernelMsMax));
        text += line;
    }
    return text;
}

// Rank 0: every rank's results back in catalogue order, as one process would have them, and their lines.
void printResults(RunState& state, const std::vector<std::string>& texts) {
    std::vector<std::istringstream> ranks;
    for (const std::string& text : texts) ranks.emplace_back(text);
    std::vector<RunResult> results;
    for (size_t k = 0; k < state.variants.size(); ++k) {
        const Variant& variant = state.variants[k];
        std::istringstream& in = ranks[rankDealt(k)];
        unsigned long long signal = 0;
        uint32_t first = 0, repeat = 1;
        std::string ms, min, median, max;
        if (!(in >> signal >> first >> ms >> repeat >> min >> median >> max)) {
            throw std::runtime_error("a rank sent fewer results than it was dealt");
        }
        RunResult r = makeRunResult(state.options, variant, signal, first, std::strtof(ms.c_str(), nullptr));
        r.repeat = repeat;
        r.kernelMsMin = std::strtof(min.c_str(), nullptr);
        r.kernelMsMedian = std::strtof(median.c_str(), nullptr);
        r.kernelMsMax = std::strtof(max.c_str(), nullptr);
        if (!state.options.quiet) writeResultLine(std::cout, r);
        results.push_back(r);
    }
    state.results = std::move(results);
}

// Everything up to the results: the same on every rank, each running its share of the variants. Returns
// false when the run ends before any variant runs (the list, the laboratories).
bool runUpToResults(RunState& state, std::optional<JsonReportFile>& report, int argc, char** argv) {
    state.options = parseOptions(argc, argv);
    state.variants = selectVariants(state.options.variant);
    if (state.options.list) {
        listCatalogue(std::cout);
        return false;
    }
    if (state.variants.empty()) throw std::runtime_error("no variants selected; use --list");
    state.dealtHere = variantsOfThisRank(state.variants);
    state.selection = selectionOf(state.dealtHere);
    const LabOptions lab{state.options.boards, state.options.iters, state.options.threads};
    if (state.options.pieceCost) requirePieceCostSamples(lab);  // the laboratories' own errors come first
    fitWorkersToRun(state);
    openDevice(state);
    requireLaunchableBlocks(state.options, state.device);
    requireMemoryForBoards(state);
    loadDeviceTables();
    if (state.options.pieceCost) {  // the laboratories replace the variant runs; the FEN is never read
        runPieceCostLab(lab, std::cout);
        return false;
    }

    // Claimed before the runs, so that a report that cannot be written ends the run before it starts.
    if (!state.options.jsonPath.empty() && clusterPlace().rank == 0) report.emplace(state.options.jsonPath);
    readStartAndBuildCorpus(state);
    packCorpus(state);
    uploadCorpus(state);
    if (!state.options.quiet) printBanner(state, std::cout);
    runVariants(state);
    return true;
}

void run(int argc, char** argv) {
    RunState state;
    std::optional<JsonReportFile> report;
    bool ran = false;
    if (clusterPlace().size == 1) {
        ran = runUpToResults(state, report, argc, argv);
    } else {
        // Every rank reaches the one exchange of the run, a failed one too, so that none waits for it.
        std::exception_ptr error;
        try {
            ran = runUpToResults(state, report, argc, argv);
        } catch (const UsageShown&) {
        } catch (...) {
            error = std::current_exception();
        }
        const std::vector<std::string> texts =
            gatherTexts(ran && !error ? resultsText(state.results) : "", error != nullptr);
        if (error) std::rethrow_exception(error);
        if (clusterPlace().rank != 0) return;
        if (ran) printResults(state, texts);
    }
    if (!ran) return;
    if (report) report->commit(state.results, reportContext(state));
    state.families.release();
    state.buffers.releaseAll();
}

}  // namespace

int varnholdMain(int argc, char** argv) {
    return runAsRanks("Varnhold", [&] {
        try {
            run(argc, argv);
        } catch (const UsageShown&) {
        }
    });
}

}  // namespace varnhold
