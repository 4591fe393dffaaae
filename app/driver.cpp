#include "app/driver.h"

#include <array>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "app/catalogue.h"
#include "app/json_report.h"
#include "app/launchers.h"
#include "app/options.h"
#include "app/runner.h"
#include "encodings/geometry_tables.h"
#include "encodings/square_bytes.h"
#include "gpu/check.h"
#include "gpu/runtime.h"
#include "gpu/upload.h"
#include "nsym/buckets.h"
#include "oldperft/hexa_board.h"
#include "oldperft/old_perft_tables.h"
#include "positions/corpus.h"
#include "positions/fen.h"

namespace varnhold {
namespace {

constexpr int BUCKET_STREAM_COUNT = 5;

// Host arrays packed from the corpus, one per encoding.
struct HostPacks {
    SquareBytePacks squareBytes;
    BucketClassification buckets;
    NsymBucketPlanes nsym;
    OldHexaSoaLanes oldSoa;
};

// What the run keeps from one stage to the next.
struct RunState {
    Options options;
    std::vector<Variant> variants;
    cudaDeviceProp device{};
    Corpus corpus;
    HostPacks packs;
    DeviceBuffers buffers;
    DeviceCorpus deviceCorpus;
    std::array<cudaStream_t, BUCKET_STREAM_COUNT> streams{};
    bool streamsCreated = false;
    std::vector<RunResult> results;
};

void listCatalogue(std::ostream& out) {
    for (const Variant& variant : selectVariants("all")) out << variant.name << '\n';
}

cudaDeviceProp openDevice() {
    checkCuda(cudaSetDevice(0), "set device");
    cudaDeviceProp device{};
    checkCuda(cudaGetDeviceProperties(&device, 0), "device properties");
    return device;
}

void readStartAndBuildCorpus(RunState& state) {
    const Position start = parseFen(state.options.fen);
    requirePlayable(start);
    state.corpus = buildCorpus(state.options, start);
    state.deviceCorpus.firstPosition = state.corpus.positions.empty() ? start : state.corpus.positions.front();
    state.deviceCorpus.repeatTarget =
        state.options.corpus == "repeat" && isTargetPosition(state.deviceCorpus.firstPosition);
}

void packCorpus(RunState& state) {
    state.packs.squareBytes = packSquareBytes(state.corpus.positions);
    state.packs.buckets = classifyBuckets(state.corpus);
    state.packs.nsym = packNsymBuckets(state.corpus, state.packs.buckets);
    state.packs.oldSoa = packOldHexaSoa(state.corpus.hexaBoards);
}

void uploadCorpus(RunState& state) {
    DeviceCorpus& device = state.deviceCorpus;
    device.squareBytes = uploadSquareBytes(state.packs.squareBytes, state.buffers);
    device.bucketIndices = uploadBucketIndices(state.packs.buckets.lists, state.buffers);
    device.nsym = uploadNsymBuckets(state.packs.nsym, state.buffers);
    device.oldHexa = state.buffers.upload(state.corpus.hexaBoards, "old hexa bitboard");
    device.oldSoa = uploadOldHexaSoa(state.packs.oldSoa, state.buffers);
}

void printBanner(const RunState& state, std::ostream& out) {
    const Options& o = state.options;
    out << "Varnhold blank-slate GPU chess lab\n";
    out << "Device: " << state.device.name << " cc " << state.device.major << "." << state.device.minor
        << " sms=" << state.device.multiProcessorCount << "\n";
    out << "Variants: " << state.variants.size() << " boards=" << o.boards << " iters=" << o.iters
        << " threads=" << o.threads;
    writeBucketCounters(out, state.packs.buckets);
}

// Five non-blocking streams: 0 to 3 of the least priority, 4 of the greatest.
void createBucketStreams(RunState& state) {
    int least = 0, greatest = 0;
    checkCuda(cudaDeviceGetStreamPriorityRange(&least, &greatest), "get stream priority range");
    for (int i = 0; i < BUCKET_STREAM_COUNT; ++i) {
        const int priority = i == BUCKET_STREAM_COUNT - 1 ? greatest : least;
        checkCuda(cudaStreamCreateWithPriority(&state.streams[i], cudaStreamNonBlocking, priority),
                  "create bucket stream");
    }
    state.streamsCreated = true;
}

void destroyBucketStreams(RunState& state) {
    for (cudaStream_t& stream : state.streams) {
        checkCuda(cudaStreamDestroy(stream), "destroy bucket stream");
        stream = nullptr;
    }
    state.streamsCreated = false;
}

void runVariants(RunState& state) {
    const Options& o = state.options;
    state.results.reserve(state.variants.size());
    for (const Variant& variant : state.variants) {
        const uint32_t blocks = gridBlocks(variant.lanes, o.boards, o.iters, o.threads);
        state.results.push_back(runVariant(o, variant, makeLauncher(variant, o, blocks, state.deviceCorpus)));
    }
}

void run(int argc, char** argv) {
    RunState state;
    state.options = parseOptions(argc, argv);
    state.variants = selectVariants(state.options.variant);
    if (state.options.list) {
        listCatalogue(std::cout);
        return;
    }
    if (state.variants.empty()) throw std::runtime_error("no variants selected; use --list");
    state.device = openDevice();
    loadGeometryTables();
    InitOldPerftTables();

    readStartAndBuildCorpus(state);
    packCorpus(state);
    uploadCorpus(state);
    if (!state.options.quiet) printBanner(state, std::cout);
    if (state.options.bucketPolicy == "streams") createBucketStreams(state);
    runVariants(state);
    if (!state.options.jsonPath.empty()) writeJsonReport(state.options.jsonPath, state.results);
    if (state.streamsCreated) destroyBucketStreams(state);
    state.buffers.releaseAll();
}

}  // namespace

int varnholdMain(int argc, char** argv) {
    try {
        run(argc, argv);
        return 0;
    } catch (const UsageShown&) {
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "Varnhold error: " << error.what() << "\n";
        return 1;
    } catch (...) {
        std::cerr << "Varnhold error: unknown error\n";
        return 1;
    }
}

}  // namespace varnhold
