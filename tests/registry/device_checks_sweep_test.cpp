// A sample of every family's variants run under each of the host backend's device checks gives what it
// gives under the default checks, board by board and in its signal. A kernel that reads device or shared
// memory it never wrote, depends on the order its lanes, threads or blocks run in, or reads a bucket
// stream's results before they are there shows here as a difference from the default run.

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "encodings/geometry_tables.h"
#include "gpu/host/device_checks.h"
#include "gpu/host/fault_injection.h"
#include "gpu/host/test_hooks.h"
#include "nsym/buckets.h"
#include "positions/chess_tables.h"
#include "positions/hexa_board.h"
#include "registry/catalogue.h"
#include "registry/families.h"
#include "registry/family_runs.h"
#include "support/kernel_run.h"
#include "support/registry_run.h"

namespace varnhold {
namespace {

using hostgpu::DeviceChecks;
using hostgpu::ScheduleOrder;
using hostgpu::StreamMode;

// The walk from this position fills every bucket: Black is in check with castling rights it cannot use
// and a king hemmed in by its own pieces (a target board), and the boards after it pin and check.
const char* const WALK_FEN = "rnbqkbnr/ppp2ppp/8/3pp3/Q7/2P5/PP1PPPPP/RNB1KBNR b KQkq - 1 3";
constexpr uint32_t BOARDS = 256;
constexpr uint32_t ITERS = 2;     // a second pass over every board, in other blocks than the first
constexpr uint32_t THREADS = 64;  // small blocks, so that a launch has several for the block order to move

// A variant under a bucket policy (which only the bucket runner reads).
struct Sample {
    const char* name;
    const char* policy = "auto";
};

// Per family row: one thread per board, a middle lane group and a warp per board where the family has
// them, a variant of every representation, and the routes with launches of their own (the piece-task
// queue, the cooperative counters, the bucket runner under every policy, the mix).
const Sample SAMPLES[] = {
    // Square bytes: tight, aligned and wide records, the warp layouts and the structure of arrays.
    {"nb32t-allp-l01"},
    {"nb32a-slider-l08"},
    {"nb64-allpf-l32"},
    {"sq8w-slidt-l32"},
    {"sq8wa-queen-l32"},
    {"sq8s-knight-l01"},
    // Slices: the easy and exact counters, lane groups by square and by piece type, the task queue.
    {"nbs-legalx-l01"},
    {"nbs-legalek-l01"},
    {"nbs-legaleg-l08"},
    {"nbs-legaletg-l32"},
    {"ctb-legalef-l01"},
    {"ctb-allp-l01"},
    {"ept-legalet-l01"},
    // Symbol boards: the one-thread routes, the cooperative counters, the bucket runner and the mix.
    {"nsym-legal-l01"},
    {"nsym-legals-l01"},
    {"nsym-legalx-l01"},
    {"nsym-legalw-l04"},
    {"nsym-legalwd-l32"},
    {"nsym-legalwh-l08"},
    {"nsym-legalwf-l02"},
    {"nsym-legalwf-l08"},
    {"nsym-legalb-l01", "auto"},
    {"nsym-legalb-l01", "split"},
    {"nsym-legalb-l01", "exact"},
    {"nsym-legalb-l01", "streams"},
    {"mix-legalb-l01"},
    // Planes and lists: squares split over the lanes (bp, soa), entries split (pl, ol), whole boards in
    // the group's first lane (cp, ot, ots).
    {"bp-allp-l01"},
    {"bp-rook-l04"},
    {"soa-slider-l16"},
    {"cp-legalek-l01"},
    {"cp-kingf-l04"},
    {"pl-allpf-l08"},
    {"ol-allpt-l32"},
    {"ot-slidt-l02"},
    {"ots-allpf-l16"},
    // The old exact counter: its record and structure of arrays, and its warp form.
    {"oldbb-legal-l01"},
    {"oldbb-legalw-l32"},
    {"oldsoa-legalh-l01"},
};

// The catalogue variant of that name; raises for a name the catalogue lacks, so that a renamed variant
// cannot drop out of the sweep unnoticed.
Variant catalogueVariant(const std::string& name) {
    const std::vector<Variant> found = selectVariants(name);
    if (found.size() != 1 || found.front().name != name) throw std::invalid_argument("no variant " + name);
    return found.front();
}

std::string describe(const Sample& sample) {
    return std::string(sample.name) + " [" + sample.policy + "]";
}

// A walk corpus with the label forEachWalkCorpus gives it.
struct WalkCorpus {
    std::string label;
    Corpus corpus;
};

std::vector<WalkCorpus> walkCorpora() {
    std::vector<WalkCorpus> corpora;
    testing::forEachWalkCorpus({WALK_FEN}, BOARDS, [&](const std::vector<Position>& positions, const std::string& l) {
        WalkCorpus walk{l, {positions, {}}};
        for (const Position& p : positions) walk.corpus.hexaBoards.push_back(hexaFromPosition(p));
        corpora.push_back(std::move(walk));
    });
    return corpora;
}

void loadTables() {
    loadDeviceTables();
}

// Every sample's outputs on every corpus, [corpus][sample], each corpus in a registry run of its own
// built under the checks in force; stops at the first launch that raises and reports it in `error`.
struct SweepRun {
    std::vector<std::vector<testing::KernelOutputs>> outputs;
    std::string error;
};

SweepRun runSamples(const std::vector<WalkCorpus>& corpora) {
    SweepRun sweep;
    for (const WalkCorpus& walk : corpora) {
        std::unique_ptr<testing::RegistryRun> run;
        const Sample* sample = nullptr;
        try {
            run = std::make_unique<testing::RegistryRun>(walk.corpus);
            sweep.outputs.emplace_back();
            for (const Sample& s : SAMPLES) {
                sample = &s;
                sweep.outputs.back().push_back(run->launch(catalogueVariant(s.name), s.policy, ITERS, THREADS));
            }
        } catch (const std::exception& e) {
            sweep.error =
                (sample ? describe(*sample) : std::string("the registry run")) + " on " + walk.label + ": " + e.what();
            // The failure may stick, and the run's release would raise on it: the restart that follows
            // forgets its device resources instead.
            (void)run.release();
            return sweep;
        }
    }
    return sweep;
}

// "" when the outputs are equal; else the signals, how many boards differ and the first of them.
std::string difference(const testing::KernelOutputs& got, const testing::KernelOutputs& expected) {
    std::string text;
    if (got.signal != expected.signal) {
        text = "signal " + std::to_string(got.signal) + ", default " + std::to_string(expected.signal) + "; ";
    }
    if (got.first.size() != expected.first.size()) {
        return text + "first holds " + std::to_string(got.first.size()) + " boards, default " +
               std::to_string(expected.first.size());
    }
    size_t differing = 0, firstBoard = 0;
    for (size_t b = got.first.size(); b-- > 0;) {
        if (got.first[b] == expected.first[b]) continue;
        ++differing;
        firstBoard = b;
    }
    if (differing != 0) {
        text += std::to_string(differing) + " boards differ in first, board " + std::to_string(firstBoard) + ": " +
                std::to_string(got.first[firstBoard]) + ", default " + std::to_string(expected.first[firstBoard]);
    }
    return text;
}

// One setting of the checks, shown as describeChecks shows it.
struct Setting {
    DeviceChecks checks;
};

void PrintTo(const Setting& setting, std::ostream* out) {
    *out << hostgpu::describeChecks(setting.checks);
}

Setting checks(ScheduleOrder order, uint64_t seed, int fill, StreamMode streams) {
    Setting s;
    s.checks.order = order;
    s.checks.seed = seed;
    s.checks.fill = fill;
    s.checks.streams = streams;
    return s;
}

const Setting SETTINGS[] = {
    checks(ScheduleOrder::Reverse, 0, -1, StreamMode::Immediate),
    checks(ScheduleOrder::Shuffle, 1, -1, StreamMode::Immediate),
    checks(ScheduleOrder::Shuffle, 2, -1, StreamMode::Immediate),
    checks(ScheduleOrder::Forward, 0, 0x00, StreamMode::Immediate),
    checks(ScheduleOrder::Forward, 0, 0xff, StreamMode::Immediate),
    checks(ScheduleOrder::Forward, 0, -1, StreamMode::Deferred),
    checks(ScheduleOrder::Shuffle, 3, 0xa5, StreamMode::Deferred),
};

// The outputs under the default checks, against which every setting is compared, are taken once.
class DeviceChecksSweep : public ::testing::TestWithParam<Setting> {
  protected:
    static void SetUpTestSuite() {
        saved_ = hostgpu::deviceChecks();
        corpora_ = new std::vector<WalkCorpus>(walkCorpora());
        hostgpu::setDeviceChecks(DeviceChecks{});
        loadTables();
        defaults_ = new SweepRun(runSamples(*corpora_));
        hostgpu::restartProcess();
    }
    static void TearDownTestSuite() {
        delete defaults_;
        defaults_ = nullptr;
        delete corpora_;
        corpora_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(defaults_, nullptr);
        ASSERT_EQ(defaults_->error, "") << "under the default checks";
        hostgpu::setDeviceChecks(GetParam().checks);
        loadTables();
    }
    void TearDown() override {
        hostgpu::setDeviceChecks(saved_);
        hostgpu::restartProcess();
    }

    static DeviceChecks saved_;  // the checks the process ran under before the sweep
    static std::vector<WalkCorpus>* corpora_;
    static SweepRun* defaults_;
};
DeviceChecks DeviceChecksSweep::saved_;
std::vector<WalkCorpus>* DeviceChecksSweep::corpora_ = nullptr;
SweepRun* DeviceChecksSweep::defaults_ = nullptr;

TEST_P(DeviceChecksSweep, EverySampledVariantMatchesTheDefaultRun) {
    const std::string setting = hostgpu::describeChecks(GetParam().checks);
    const SweepRun sweep = runSamples(*corpora_);
    EXPECT_EQ(sweep.error, "") << "under " << setting;
    for (size_t c = 0; c < sweep.outputs.size(); ++c) {
        for (size_t s = 0; s < sweep.outputs[c].size(); ++s) {
            EXPECT_EQ(difference(sweep.outputs[c][s], defaults_->outputs[c][s]), "")
                << describe(SAMPLES[s]) << " on " << (*corpora_)[c].label << " under " << setting;
        }
    }
}

// "shuffle:3, fill 0xa5, deferred streams" as shuffle_3_fill_0xa5_deferred_streams.
std::string settingName(const ::testing::TestParamInfo<Setting>& info) {
    std::string name;
    for (const char c : hostgpu::describeChecks(info.param.checks)) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name += c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Settings, DeviceChecksSweep, ::testing::ValuesIn(SETTINGS), settingName);

// The sample keeps reaching what the sweep is for: every registry row and representation, one thread per
// board, a middle lane group and a warp per board, every bucket policy, and a walk corpus that fills
// every bucket of the bucket runner and both lists of the mix.
TEST(DeviceChecksSample, ReachesEveryFamilyRepresentationWorkShapeAndBucket) {
    std::set<const Family*> rows;
    std::set<Representation> reps;
    std::set<uint32_t> lanes;
    std::set<std::string> policies;
    for (const Sample& sample : SAMPLES) {
        const Variant v = catalogueVariant(sample.name);
        EXPECT_TRUE(hasKernel(v)) << v.name;
        rows.insert(familyOf(v.rep));
        reps.insert(v.rep);
        lanes.insert(v.lanes);
        if (v.rep == RepNsym && v.mode == ModeLegalb) policies.insert(sample.policy);
    }
    EXPECT_EQ(rows, std::set<const Family*>(families().begin(), families().end()));
    for (uint32_t r = 0; r < REP_COUNT; ++r) EXPECT_EQ(reps.count(Representation(r)), 1u) << repName(Representation(r));
    for (const uint32_t l : {1u, 8u, 32u}) EXPECT_EQ(lanes.count(l), 1u) << l << " lanes";
    EXPECT_EQ(policies, (std::set<std::string>{"auto", "split", "exact", "streams"}));

    const BucketLists lists = classifyBuckets(walkCorpora().front().corpus).lists;
    EXPECT_FALSE(lists.easy.empty());
    EXPECT_FALSE(lists.castleErased.empty());
    EXPECT_FALSE(lists.stateEasy.empty());
    EXPECT_FALSE(lists.target.empty());
    EXPECT_FALSE(lists.exactHard.empty());
}

}  // namespace
}  // namespace varnhold
