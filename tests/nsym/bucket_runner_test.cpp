/*
 * These tests check how a corpus of chess positions is split into buckets and counted by one or
 * more kernel launches under each policy. Plans are first compared as text, without launching
 * anything. The launch tests then build a corpus, run it through a RegistryRun and compare
 * per-board counts and the signal with the host generator and with the plain legal variant. The
 * last tests look at side effects: which partials entries a launch writes and when it waits for
 * the device. They launch into marked buffers and synchronize before reading them.
 */
#include "nsym/bucket_runner.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "encodings/geometry_tables.h"
#include "gpu/check.h"
#include "gpu/host/fault_injection.h"
#include "kernels/launch_limits.h"
#include "positions/chess_tables.h"
#include "positions/fen.h"
#include "support/registry_run.h"
#include "support/route_check.h"

namespace varnhold {
namespace {

// The order matters: the plan test pairs POLICIES[p] with plans[p] of its expectations.
const char* const POLICIES[] = {"auto", "split", "exact", "streams"};

const char* const START = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
const char* const START_NO_RIGHTS = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w - - 0 1";
const char* const CASTLING = "r3k2r/p1ppqpb1/bn2pnp1/2PpP3/1p2P3/2N2N2/PPQBBPPP/R3K2R w KQkq - 0 1";
// The bishop on b4 looks through c3 at the d2 pawn with the king on e1 behind it, so that pawn is
// pinned. The next board differs only in having no castling rights, which is enough to change its
// bucket.
const char* const PIN_CASTLING = "rnbqk1nr/pppp1ppp/8/4p3/1b6/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";  // target
const char* const PIN = "rnbqk1nr/pppp1ppp/8/4p3/1b6/8/PPPPPPPP/RNBQKBNR w - - 0 1";              // exact-hard
// The two walk starts are the same board with the side to move swapped, so both colours' kernels
// are exercised.
const char* const WALK_START = "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2N2/PPPBBPPP/R3K2R w KQkq - 0 1";
const char* const WALK_START_BLACK = "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2N2/PPPBBPPP/R3K2R b KQkq - 0 1";

// A corpus as the driver builds it.
struct CorpusCase {
    const char* name;
    const char* fen;
    const char* kind;  // repeat, walk or walk-easy
    uint32_t boards;
};

void PrintTo(const CorpusCase& c, std::ostream* out) {
    *out << c.name;
}

// Only the kind and the board count are set; every other setting keeps its default, so equal cases
// give equal settings.
Corpus build(const CorpusCase& c) {
    CorpusSettings settings;
    settings.corpus = c.kind;
    settings.boards = c.boards;
    return buildCorpus(settings, parseFen(c.fen));
}

// The plan in a few words: each launch as its kernel, board count, stream and partials offset.
std::string describe(const BucketPlan& plan) {
    // For example, one launch of 8 boards on stream 1 reads "NibbleSymbolStateEasyMappedKernel 8
    // s1 @65535". The suffix ", sync" is added once for the whole plan, not per launch.
    std::string text;
    for (const BucketLaunch& l : plan.launches) {
        if (!text.empty()) text += ", ";
        text += std::string(bucketKernelName(l.kernel)) + " " + std::to_string(l.count) + " s" +
                std::to_string(l.stream) + " @" + std::to_string(l.partialsOffset);
    }
    return plan.syncStreams ? text + ", sync" : text;
}

// A count of 0 in the expected texts marks a launch over the whole buffer, without an index list.
// The offsets follow the stream number in steps of 65535: stream 1 starts at 65535 and stream 4 at
// 4 * 65535 = 262140.
TEST(BucketPlan, TakesEachShortcutExactlyWhenTheCorpusAllowsIt) {
    const std::string exactFixed = "NibbleSymbolExactFixedKernel 0 s0 @0";
    const std::string targetFixed = "NibbleSymbolTargetFixedKernel 0 s0 @0";
    const std::string easyFixed = "NibbleSymbolEasyNoStateKoggeFixedKernel 0 s0 @0";
    const std::string easyMapped = "NibbleSymbolEasyNoStateKoggeMappedKernel 8 s0 @0";
    const std::string stateEasy = "NibbleSymbolStateEasyMappedKernel 8 s1 @65535";
    const std::string tail = "NibbleSymbolExactMappedKernel 8 s4 @262140";
    struct Case {
        CorpusCase corpus;
        std::string plans[4];  // auto, split, exact, streams
    };
    // Under "streams" only the plans made of mapped launches end in ", sync"; a single
    // whole-buffer launch does not. For the exact-hard corpus, "split" alone keeps the mapped tail
    // launch where the other policies use the whole buffer.
    const Case cases[] = {
        // Every board castle-erased: the easy counter over the stripped buffer.
        {{"start", START, "repeat", 8}, {easyMapped, easyMapped, exactFixed, easyMapped + ", sync"}},
        {{"start_no_rights", START_NO_RIGHTS, "repeat", 8}, {easyFixed, easyFixed, exactFixed, easyFixed}},
        {{"state_easy", CASTLING, "repeat", 8}, {stateEasy, stateEasy, exactFixed, stateEasy + ", sync"}},
        {{"target", PIN_CASTLING, "repeat", 8}, {targetFixed, targetFixed, exactFixed, targetFixed}},
        {{"exact_hard", PIN, "repeat", 8}, {exactFixed, tail, exactFixed, exactFixed}},
    };
    for (const Case& c : cases) {
        // One classification serves all four policies, because the policy matters only when
        // launches are planned from the lists.
        const BucketClassification buckets = classifyBuckets(build(c.corpus));
        for (int p = 0; p < 4; ++p) {
            EXPECT_EQ(describe(planBucketLaunches(POLICIES[p], buckets.lists)), c.plans[p])
                << c.corpus.name << " " << POLICIES[p];
        }
    }
}

TEST(BucketPlan, MixedCorpusLaunchesEveryNonEmptyBucket) {
    const BucketClassification buckets = classifyBuckets(build({"walk", WALK_START, "walk", 2000}));
    const BucketLists& l = buckets.lists;
    // These guards keep the test meaningful: with an empty list the text below would expect a
    // launch of 0 boards. Castle-erased boards must also be present, although no launch of their
    // own is expected for them.
    ASSERT_FALSE(l.easyRoute.empty() || l.stateEasy.empty() || l.tail.empty());
    ASSERT_GT(l.castleErased.size(), 0u);
    const std::string mapped = "NibbleSymbolEasyNoStateKoggeMappedKernel " + std::to_string(l.easyRoute.size()) +
                               " s0 @0, NibbleSymbolStateEasyMappedKernel " + std::to_string(l.stateEasy.size()) +
                               " s1 @65535, NibbleSymbolExactMappedKernel " + std::to_string(l.tail.size()) +
                               " s4 @262140";
    EXPECT_EQ(describe(planBucketLaunches("auto", l)), mapped);
    EXPECT_EQ(describe(planBucketLaunches("split", l)), mapped);
    EXPECT_EQ(describe(planBucketLaunches("streams", l)), mapped + ", sync");
    EXPECT_EQ(describe(planBucketLaunches("exact", l)), "NibbleSymbolExactFixedKernel 0 s0 @0");
}

// The fixture serves both TEST_P and TEST_F tests. The TEST_F ones have no parameter, so they must
// build their own corpus and not call GetParam().
class BucketRunner : public ::testing::TestWithParam<CorpusCase> {
  protected:
    static void SetUpTestSuite() {
        loadGeometryTables();
        InitOldPerftTables();
    }
};

// legalb under every policy and the mix count every board as the host generator and as nsym-legal do.
TEST_P(BucketRunner, EveryPolicyAndTheMixCountEveryBoard) {
    const Corpus corpus = build(GetParam());
    testing::RegistryRun run(corpus);
    const testing::KernelOutputs legal = run.launch(makeVariant(RepNsym, ModeLegal, 1), "auto", 3);
    // The reference run is itself checked against the host first, so the signal comparisons below
    // rest on a verified value.
    testing::expectHostCounts(legal, corpus.positions, 3, "nsym-legal");
    for (const char* policy : POLICIES) {
        const testing::KernelOutputs out = run.launch(makeVariant(RepNsym, ModeLegalb, 1), policy, 3);
        EXPECT_EQ(out.signal, legal.signal) << policy;
        testing::expectHostCounts(out, corpus.positions, 3, std::string("nsym-legalb ") + policy);
    }
    const testing::KernelOutputs mix = run.launch(makeVariant(RepMix, ModeLegalb, 1), "auto", 3);
    EXPECT_EQ(mix.signal, legal.signal);
    testing::expectHostCounts(mix, corpus.positions, 3, "mix-legalb");
}

// The repeat corpora hold one kind of board each and so reach the single-launch shortcuts, while
// the walks can spread boards over several buckets.
const CorpusCase CORPORA[] = {
    {"start", START, "repeat", 40},
    {"start_no_rights", START_NO_RIGHTS, "repeat", 40},
    {"state_easy", CASTLING, "repeat", 40},
    {"target", PIN_CASTLING, "repeat", 40},
    {"exact_hard", PIN, "repeat", 40},
    {"walk_start_position", START, "walk", 3000},
    {"walk", WALK_START, "walk", 3000},
    {"walk_black", WALK_START_BLACK, "walk", 3000},
    {"walk_easy", WALK_START, "walk-easy", 1500},
};
INSTANTIATE_TEST_SUITE_P(Corpora, BucketRunner, ::testing::ValuesIn(CORPORA),
                         [](const ::testing::TestParamInfo<CorpusCase>& info) { return std::string(info.param.name); });

// Device outputs filled with a marker, so that what a launch wrote shows.
struct MarkedOutputs {
    uint32_t* first = nullptr;
    uint64_t* partials = nullptr;
    MarkedOutputs(uint32_t boards) {
        checkCuda(cudaMalloc(&first, boards * sizeof(uint32_t)), "alloc first");
        checkCuda(cudaMalloc(&partials, PARTIAL_SLOTS * sizeof(uint64_t)), "alloc partials");
        // Filling every byte with 0xff makes each 64-bit entry read as ~0ull, the value written()
        // takes to mean untouched. The per-board counts are left unmarked.
        checkCuda(cudaMemset(partials, 0xff, PARTIAL_SLOTS * sizeof(uint64_t)), "mark partials");
    }
    ~MarkedOutputs() {
        cudaFree(first);
        cudaFree(partials);
    }
    // The partials entries the launches wrote.
    std::vector<uint32_t> written() const {
        std::vector<uint64_t> host(PARTIAL_SLOTS);
        checkCuda(cudaMemcpy(host.data(), partials, host.size() * sizeof(uint64_t), cudaMemcpyDeviceToHost), "copy");
        std::vector<uint32_t> entries;
        for (uint32_t i = 0; i < PARTIAL_SLOTS; ++i) {
            // Entries come out in ascending order, so an expected list must be built in ascending
            // order too.
            if (host[i] != ~0ull) entries.push_back(i);
        }
        return entries;
    }
};

TEST_F(BucketRunner, LaunchesWriteThePartialsRangesOfThePlan) {
    const Corpus corpus = build({"walk", WALK_START, "walk", 1000});
    const BucketClassification buckets = classifyBuckets(corpus);
    testing::RegistryRun run(corpus);
    constexpr uint32_t iters = 2, threads = 64;
    for (const char* policy : POLICIES) {
        // Fresh buffers for each policy, so that entries written under the previous one cannot
        // show up here.
        MarkedOutputs out(1000);
        run.launcher(makeVariant(RepNsym, ModeLegalb, 1), policy, iters, threads)(out.first, out.partials);
        // Kernel launches return before the work is done, so the device must finish before the
        // partials are read.
        checkCuda(cudaDeviceSynchronize(), "sync");
        std::vector<uint32_t> expected;
        for (const BucketLaunch& l : planBucketLaunches(policy, buckets.lists).launches) {
            // One entry is expected per block. A whole-buffer launch, with count 0, has its grid
            // sized from all 1000 boards and the caller's 64 threads; a bucket launch uses its own
            // board count and BUCKET_BLOCK instead.
            const uint32_t blocks =
                l.count == 0 ? gridBlocks(1, 1000, iters, threads) : gridBlocks(1, l.count, iters, BUCKET_BLOCK);
            for (uint32_t b = 0; b < blocks; ++b) expected.push_back(l.partialsOffset + b);
        }
        EXPECT_EQ(out.written(), expected) << policy;
    }
    // The mix: the easy list's grid from entry 0, the hard list's from MAX_BLOCKS, both of the run's size.
    MarkedOutputs mix(1000);
    run.launcher(makeVariant(RepMix, ModeLegalb, 1), "auto", iters, threads)(mix.first, mix.partials);
    checkCuda(cudaDeviceSynchronize(), "sync");
    std::vector<uint32_t> expected;
    for (uint32_t b = 0; b < gridBlocks(1, buckets.lists.easy.size(), iters, threads); ++b) expected.push_back(b);
    for (uint32_t b = 0; b < gridBlocks(1, buckets.lists.hard.size(), iters, threads); ++b)
        expected.push_back(MAX_BLOCKS + b);
    EXPECT_EQ(mix.written(), expected);
}

// Under "streams" the bucket launches wait for the clearing of the outputs on the default stream, and the
// runner's stop event for the launches: the whole device is waited for before and after them.
TEST_F(BucketRunner, OnlyTheStreamsPolicyWaitsForTheDevice) {
    const Corpus corpus = build({"walk", WALK_START, "walk", 500});
    testing::RegistryRun run(corpus);
    MarkedOutputs out(500);
    const Variant legalb = makeVariant(RepNsym, ModeLegalb, 1);
    for (const char* policy : {"auto", "split", "exact"}) {
        // The first device-wide wait would now fail, so finishing without an exception shows that
        // the launcher made none.
        hostgpu::injectFault(hostgpu::RuntimeOp::DeviceSynchronize, 1, cudaErrorInvalidValue);
        EXPECT_NO_THROW(run.launcher(legalb, policy, 1)(out.first, out.partials)) << policy;
        hostgpu::clearFaults();
    }
    const struct {
        unsigned nth;
        // The position of the failing call picks the wait: the first comes before the bucket
        // launches, the second after them. The distinct messages show which one reported the
        // error.
        const char* error;
    } waits[] = {{1, "sync before bucket streams: invalid argument"}, {2, "sync bucket streams: invalid argument"}};
    for (const auto& wait : waits) {
        hostgpu::injectFault(hostgpu::RuntimeOp::DeviceSynchronize, wait.nth, cudaErrorInvalidValue);
        try {
            run.launcher(legalb, "streams", 1)(out.first, out.partials);
            ADD_FAILURE() << "the failing wait was not reported: " << wait.error;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), wait.error);
        }
        // The fault is removed after each round, so it cannot hit the next launch or the final
        // wait.
        hostgpu::clearFaults();
    }
    // Any error still recorded from the injected failures is dropped first. The real wait then
    // lets launches already started finish before the output buffers are freed; when the second
    // wait failed, they had been issued without being waited for.
    cudaGetLastError();
    checkCuda(cudaDeviceSynchronize(), "sync");
}

}  // namespace
}  // namespace varnhold
