#include "app/driver.h"

#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "app/catalogue.h"
#include "app/families.h"
#include "app/json_report.h"
#include "app/options.h"
#include "app/runner.h"
#include "encodings/geometry_tables.h"
#include "gpu/check.h"
#include "gpu/runtime.h"
#include "gpu/upload.h"
#include "microbench/piece_cost_lab.h"
#include "nsym/bucket_runner.h"
#include "nsym/buckets.h"
#include "positions/chess_tables.h"
#include "positions/corpus.h"
#include "positions/fen.h"

namespace varnhold {
namespace {

// What the run keeps from one stage to the next.
struct RunState {
    Options options;
    std::vector<Variant> variants;
    cudaDeviceProp device{};
    Corpus corpus;
    std::vector<std::unique_ptr<FamilyRun>> families;  // one per registry row, in its order
    DeviceBuffers buffers;
    RunContext context;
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
    const Position start = requirePlayable(parseFen(state.options.fen));
    state.corpus = buildCorpus(corpusSpec(state.options), start);
    RunContext& context = state.context;
    context.firstPosition = state.corpus.positions.empty() ? start : state.corpus.positions.front();
    context.repeatTarget = state.options.corpus == "repeat" && isTargetPosition(context.firstPosition);
    context.bucketPolicy = state.options.bucketPolicy;
}

void packCorpus(RunState& state) {
    for (const Family* family : families()) {
        state.families.push_back(family->start());
        state.families.back()->pack(state.corpus);
    }
}

void uploadCorpus(RunState& state) {
    for (UploadStage stage : UPLOAD_STAGES) {
        for (const auto& family : state.families) family->upload(stage, state.buffers, state.context.shared);
    }
}

void printBanner(const RunState& state, std::ostream& out) {
    const Options& o = state.options;
    out << "Varnhold blank-slate GPU chess lab\n";
    out << "Device: " << state.device.name << " cc " << state.device.major << "." << state.device.minor
        << " sms=" << state.device.multiProcessorCount << "\n";
    out << "Variants: " << state.variants.size() << " boards=" << o.boards << " iters=" << o.iters
        << " threads=" << o.threads;
    for (const auto& family : state.families) family->writeBanner(out);
}

// The family run that serves the variant; null when this build has no kernel for it.
const FamilyRun* runFor(const RunState& state, const Variant& variant) {
    if (!hasKernel(variant)) return nullptr;
    const auto& rows = families();
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i]->serves(variant.rep)) return state.families[i].get();
    }
    return nullptr;
}

// Variants without a kernel in this build are named and skipped: no result, nothing in the report.
void runVariants(RunState& state) {
    const Options& o = state.options;
    state.results.reserve(state.variants.size());
    for (const Variant& variant : state.variants) {
        const FamilyRun* family = runFor(state, variant);
        if (family == nullptr) {
            if (!o.quiet) std::cout << variant.name << " not built yet\n";
            continue;
        }
        const LaunchShape shape{gridBlocks(variant.lanes, o.boards, o.iters, o.threads), o.threads, o.boards, o.iters};
        const Launcher launcher = family->launcher(variant.rep, variant.mode, variant.lanes, shape, state.context);
        state.results.push_back(runVariant(o, variant, launcher));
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
    if (state.options.pieceCost) {  // the laboratories replace the variant runs; the FEN is never read
        runPieceCostLab(LabOptions{state.options.boards, state.options.iters, state.options.threads}, std::cout);
        return;
    }

    readStartAndBuildCorpus(state);
    packCorpus(state);
    uploadCorpus(state);
    if (!state.options.quiet) printBanner(state, std::cout);
    if (state.options.bucketPolicy == "streams") {
        createBucketStreams(state.context.streams);
        state.streamsCreated = true;
    }
    runVariants(state);
    if (!state.options.jsonPath.empty()) writeJsonReport(state.options.jsonPath, state.results);
    if (state.streamsCreated) destroyBucketStreams(state.context.streams);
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
