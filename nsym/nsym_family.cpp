#include "nsym/nsym_family.h"

#include "nsym/bucket_runner.h"
#include "nsym/buckets.h"
#include "nsym/nsym_frontier.h"
#include "nsym/nsym_kernels.h"
#include "nsym/warp_kernels.h"

namespace varnhold {
namespace {

// The bucket routes read the classification's lists: the mix its easy and hard lists alone, the bucket
// runner every bucket's planes too.
bool readsBuckets(const PackSelection& selection) {
    return selection.reads(RepMix) || selection.reads(RepNsym, ModeLegalb);
}

class NsymRun : public FamilyRun {
  public:
    ~NsymRun() override {
        if (!streamsMade_) return;
        cudaDeviceSynchronize();
        for (cudaStream_t stream : streams_) cudaStreamDestroy(stream);
    }

    // The banner's counters are counted whatever the selection; the lists and planes only for the
    // routes that read them.
    void pack(const Corpus& corpus, const PackSelection& selection) override {
        if (readsBuckets(selection)) {
            buckets_ = classifyBuckets(corpus);
            if (selection.reads(RepNsym, ModeLegalb)) planes_ = packNsymBuckets(corpus, buckets_);
            buckets_.castleErasedPositions = std::vector<Position>();
            buckets_.tailPositions = std::vector<Position>();
        } else {
            buckets_.counters = countBuckets(corpus);
        }
        if (selection.reads(RepNsym) && !selection.reads(RepNsym, ModeLegalb)) {
            planes_.full = packNsymCorpus(corpus.hexaBoards);
        }
    }

    // The buckets' planes hold the corpus at most twice (the tail repeats the target and exact-hard
    // boards), the uploaded index lists at most three times. On the host the lists hold at most four times
    // the corpus's indices (twice that with the room they grow into), and the classification copies the
    // tail and castle-erased positions while it packs.
    PackedBytes packedBytes(const PackSelection& selection) const override {
        constexpr uint64_t PLANES = bytesPerBoard(RepNsym), INDEX = sizeof(uint32_t);
        PackedBytes bytes;
        if (selection.reads(RepNsym)) bytes.device += PLANES;
        if (selection.reads(RepNsym, ModeLegalb)) bytes.device += 2 * PLANES;
        if (readsBuckets(selection)) {
            bytes.device += 3 * INDEX;
            bytes.host = 8 * INDEX + sizeof(Position);
        }
        bytes.host += bytes.device;
        return bytes;
    }

    void upload(UploadStage stage, DeviceBuffers& buffers, SharedDeviceViews&) override {
        if (stage == UploadStage::BucketIndices) indices_ = uploadBucketIndices(buckets_.lists, buffers);
        if (stage == UploadStage::Nsym) {
            device_ = uploadNsymBuckets(planes_, buffers);
            planes_ = NsymBucketPlanes{};
        }
    }

    // Every route over the full planes counts them as the expansion writes them; the bucket routes need
    // their classification.
    bool reserveFrontier(Representation rep, WorkMode mode, uint32_t capacity, DeviceBuffers& buffers) override {
        if (rep != RepNsym || mode == ModeLegalb) return false;
        frontier_ = {buffers.allocate<uint64_t>(capacity, "frontier nsym bit0"),
                     buffers.allocate<uint64_t>(capacity, "frontier nsym bit1"),
                     buffers.allocate<uint64_t>(capacity, "frontier nsym bit2"),
                     buffers.allocate<uint64_t>(capacity, "frontier nsym bit3"),
                     buffers.allocate<uint8_t>(capacity, "frontier nsym stm")};
        device_.full = {frontier_.bit0, frontier_.bit1, frontier_.bit2, frontier_.bit3, frontier_.stm};
        return true;
    }

    void writeFrontier(const FrontierSource& source) override { launchNsymFrontier(source, frontier_); }

    Launcher launcher(Representation rep, WorkMode mode, uint32_t lanes, const LaunchShape& shape,
                      const RunContext& run) const override {
        if (rep == RepMix) {
            return [this, shape, &run](uint32_t* first, uint64_t* partials) {
                launchBucketMix(run.firstPosition.sideToMove, buckets_.lists, indices_, run.shared, shape, first,
                                partials);
            };
        }
        if (mode == ModeLegalb) {
            const bool onStreams = run.bucketPolicy == "streams";
            if (onStreams && !streamsMade_) {
                createBucketStreams(streams_);
                streamsMade_ = true;
            }
            return [this, plan = planBucketLaunches(run.bucketPolicy, buckets_.lists), shape, &run,
                    streams = onStreams ? streams_ : std::array<cudaStream_t, BUCKET_STREAM_COUNT>{}](
                       uint32_t* first, uint64_t* partials) {
                launchBucketPlan(plan, run.firstPosition.sideToMove, device_, indices_, shape, streams, first,
                                 partials);
            };
        }
        if (isWarpLegalMode(mode)) {
            return [this, mode, lanes, shape, &run](uint32_t* first, uint64_t* partials) {
                launchNsymWarpVariant(mode, run.firstPosition.sideToMove, lanes, device_.full, shape, first, partials);
            };
        }
        return [this, mode, shape, &run](uint32_t* first, uint64_t* partials) {
            launchNsymVariant(mode, run.firstPosition.sideToMove, run.repeatTarget, device_.full, shape, first,
                              partials);
        };
    }

    void writeBanner(std::ostream& out) const override { writeBucketCounters(out, buckets_.counters); }

    void release() override {
        if (!streamsMade_) return;
        streamsMade_ = false;
        destroyBucketStreams(streams_);
    }

  private:
    BucketClassification buckets_;
    NsymBucketPlanes planes_;
    BucketIndexDevice indices_;
    NsymBucketDevice device_;
    NsymFrontierPlanes frontier_{};
    // The policy "streams" launches on streams of the run's own, made for the first launcher that needs them.
    mutable std::array<cudaStream_t, BUCKET_STREAM_COUNT> streams_{};
    mutable bool streamsMade_ = false;
};

bool hasKernel(Representation rep, WorkMode mode) {
    if (rep == RepMix) return mode == ModeLegalb;
    return rep == RepNsym && ((mode >= ModeLegal && mode <= ModeLegalc) || mode == ModeLegalb || isWarpLegalMode(mode));
}

bool fullChessLegal(Representation rep, WorkMode mode) {
    if (rep == RepMix) return mode == ModeLegalb;
    return (mode >= ModeLegal && mode <= ModeLegalc) || (mode >= ModeLegalb && mode <= ModeLegalwf);
}

std::unique_ptr<FamilyRun> start() {
    return std::make_unique<NsymRun>();
}

}  // namespace

// The mix counts its easy boards on the slice family's nibble slices and the rest on the old family's records.
const Family NSYM_FAMILY = {"nsym", (1u << RepNsym) | (1u << RepMix), hasKernel, fullChessLegal, start, 1u << RepMix};

}  // namespace varnhold
