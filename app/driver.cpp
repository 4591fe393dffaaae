#include "app/driver.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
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

// Five non-blocking streams: 0 to 3 of the least priority, 4 of the greatest.
void createBucketStreams(RunState& state) {
    int least = 0, greatest = 0;
    checkCuda(cudaDeviceGetStreamPriorityRange(&least, &greatest), "get stream priority range");
    for (int i = 0; i < BUCKET_STREAM_COUNT; ++i) {
        const int priority = i == BUCKET_STREAM_COUNT - 1 ? greatest : least;
        checkCuda(cudaStreamCreateWithPriority(&state.context.streams[i], cudaStreamNonBlocking, priority),
                  "create bucket stream");
    }
    state.streamsCreated = true;
}

void destroyBucketStreams(RunState& state) {
    for (cudaStream_t& stream : state.context.streams) {
        checkCuda(cudaStreamDestroy(stream), "destroy bucket stream");
        stream = nullptr;
    }
    state.streamsCreated = false;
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
    requireLaunchableBlocks(state.options, state.device);
    loadGeometryTables();
    // A failed copy has printed its line; counting on a partial table would report wrong counts as exact.
    if (!InitOldPerftTables()) throw std::runtime_error("old perft tables not copied to the device");

    // Claimed before the runs, so that a report that cannot be written ends the run before it starts.
    std::optional<JsonReportFile> report;
    if (!state.options.jsonPath.empty()) report.emplace(state.options.jsonPath);
    readStartAndBuildCorpus(state);
    packCorpus(state);
    uploadCorpus(state);
    if (!state.options.quiet) printBanner(state, std::cout);
    if (state.options.bucketPolicy == "streams") createBucketStreams(state);
    runVariants(state);
    if (report) report->commit(state.results);
    if (state.streamsCreated) destroyBucketStreams(state);
    state.buffers.releaseAll();
}

// The length of the well-formed UTF-8 sequence of two to four bytes that starts at text[i], without C1
// controls, overlong forms, surrogates or code points beyond U+10FFFF; 0 when there is none.
size_t utf8SequenceLength(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    const unsigned lead = byte(i);
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        if (lead == 0xC2) low = 0xA0;  // U+0080 to U+009F are controls
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

// The one error line: its text may echo the command line, so control characters and bytes that are not
// UTF-8 are escaped and the line stays one line.
int reportError(const std::string& text) {
    std::cerr << "Varnhold error: " << printableText(text) << "\n";
    return 1;
}

// Whatever was written to standard output reached it: a full disk or a closed stream is an error too.
bool standardOutputWritten() {
    std::cout.flush();
    return static_cast<bool>(std::cout) && std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

}  // namespace

std::string printableText(const std::string& text) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    const auto escapeByte = [&](unsigned char byte) {
        out += "\\x";
        out += HEX[byte >> 4];
        out += HEX[byte & 15];
    };
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            escapeByte(c);
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            const size_t length = utf8SequenceLength(text, i);
            if (length == 0) {
                escapeByte(c);
            } else {
                out.append(text, i, length);
                i += length;
                continue;
            }
        }
        ++i;
    }
    return out;
}

int varnholdMain(int argc, char** argv) {
    int status = 0;
    try {
        run(argc, argv);
    } catch (const UsageShown&) {
    } catch (const std::exception& error) {
        status = reportError(error.what());
    } catch (...) {
        status = reportError("unknown error");
    }
    if (!standardOutputWritten() && status == 0) status = reportError("failed to write standard output");
    return status;
}

}  // namespace varnhold
