#pragma once
// The bucket runner of mode legalb: which kernels count a classified corpus under a bucket policy, and
// their launches over the bucket buffers on the bucket streams. Also the two-kernel mix (the "bucket"
// representation): the nibble-slice easy counter on the easy list and the old exact counter on the rest.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "gpu/runtime.h"
#include "kernels/family.h"
#include "kernels/launch_shape.h"
#include "nsym/buckets.h"

namespace varnhold {

// The streams of the policy "streams".
constexpr int BUCKET_STREAM_COUNT = 5;

// Block size of the launches over a bucket list, whatever the run's block size.
constexpr uint32_t BUCKET_BLOCK = 128;

enum class BucketKernel {
    ExactFixed,           // the exact counter over the whole corpus
    TargetFixed,          // the targeted counter over the whole corpus
    EasyKoggeFixed,       // the easy counter over the whole corpus
    EasyKoggeMapped,      // the easy counter over the easy buffer (easy, then castle-erased boards)
    StateEasyMapped,      // the state-easy counter over the state-easy buffer
    StateNoCastleMapped,  // the state counter without castling over the state en-passant buffer
    ExactMapped,          // the exact counter over the tail buffer
};
const char* bucketKernelName(BucketKernel kernel);

// One launch: a whole-corpus launch on the run's grid, or a launch over `count` boards of a bucket on
// its own grid, on bucket stream `stream`, writing partials from entry `partialsOffset`.
struct BucketLaunch {
    BucketKernel kernel;
    uint32_t count;  // boards of the bucket; 0 for a whole-corpus launch
    int stream;
    uint32_t partialsOffset;
};

struct BucketPlan {
    std::vector<BucketLaunch> launches;
    // The launches go to non-blocking streams, which do not wait for the default stream's work: wait for
    // the whole device before them (the caller's clearing of first and partials) and after them.
    bool syncStreams = false;
};

// The launches of legalb for a policy ("auto", "split", "exact" or "streams"): one whole-corpus counter
// when the corpus allows it, else one mapped launch per non-empty bucket, in the order easy, state-easy,
// state en passant, tail.
BucketPlan planBucketLaunches(const std::string& policy, const BucketLists& lists);

// Queues the plan's launches; shape is the run's whole-corpus launch.
void launchBucketPlan(const BucketPlan& plan, int side, const NsymBucketDevice& boards,
                      const BucketIndexDevice& indices, const LaunchShape& shape,
                      const std::array<cudaStream_t, BUCKET_STREAM_COUNT>& streams, uint32_t* first,
                      uint64_t* partials);

// The mix: the nibble-slice easy counter over the easy list ("easy index", whose first entries are the
// easy list) from partials entry 0, and the old exact counter over the hard list ("hard index") from entry
// MAX_BLOCKS, each on a grid of the run's block size sized by its list.
void launchBucketMix(int side, const BucketLists& lists, const BucketIndexDevice& indices,
                     const SharedDeviceViews& shared, const LaunchShape& shape, uint32_t* first, uint64_t* partials);

// Five non-blocking streams for the policy "streams": 0 to 3 of the least priority, 4 of the greatest.
void createBucketStreams(std::array<cudaStream_t, BUCKET_STREAM_COUNT>& streams);
void destroyBucketStreams(std::array<cudaStream_t, BUCKET_STREAM_COUNT>& streams);

}  // namespace varnhold
