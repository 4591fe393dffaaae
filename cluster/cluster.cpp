#include "cluster/cluster.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

#include "gpu/check.h"
#include "gpu/runtime.h"

#if VARNHOLD_MPI
#include <mpi.h>
#endif

namespace varnhold {
namespace {

ClusterPlace& place() {
    static ClusterPlace current;
    return current;
}

#if VARNHOLD_MPI
// What a launcher puts into the environment of every process it starts.
bool startedByLauncher() {
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_SIZE", "SLURM_STEP_NUM_TASKS"}) {
        if (std::getenv(name) != nullptr) return true;
    }
    return false;
}

enum Tag : int { TagRequest = 1, TagValue = 2, TagFailed = 3, TagItem = 4, TagStop = 5, TagAbort = 6 };

void check(int code, const char* what) {
    if (code != MPI_SUCCESS) throw std::runtime_error(std::string("MPI ") + what + " failed");
}
#endif

}  // namespace

ClusterSession::ClusterSession() {
#if VARNHOLD_MPI
    int initialized = 0;
    MPI_Initialized(&initialized);
    if (initialized || !startedByLauncher()) return;
    if (MPI_Init(nullptr, nullptr) != MPI_SUCCESS) return;
    started_ = true;
    ClusterPlace& p = place();
    MPI_Comm_rank(MPI_COMM_WORLD, &p.rank);
    MPI_Comm_size(MPI_COMM_WORLD, &p.size);
    MPI_Comm local;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, p.rank, MPI_INFO_NULL, &local);
    MPI_Comm_rank(local, &p.localRank);
    MPI_Comm_free(&local);
#endif
}

ClusterSession::~ClusterSession() {
#if VARNHOLD_MPI
    if (started_) MPI_Finalize();
    place() = ClusterPlace{};
#endif
}

const ClusterPlace& clusterPlace() {
    return place();
}

int selectRankDevice() {
    int device = 0;
    if (place().size > 1) {
        int devices = 0;
        checkCuda(cudaGetDeviceCount(&devices), "device count");
        if (devices > 0) device = place().localRank % devices;
    }
    checkCuda(cudaSetDevice(device), "set device");
    return device;
}

bool anyRankFailed(bool failedHere) {
#if VARNHOLD_MPI
    if (place().size > 1) {
        int mine = failedHere ? 1 : 0;
        int any = 0;
        check(MPI_Allreduce(&mine, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD), "allreduce");
        return any != 0;
    }
#endif
    return failedHere;
}

std::vector<std::string> gatherTexts(const std::string& mine, bool failedHere) {
#if VARNHOLD_MPI
    if (place().size > 1) {
        const int size = place().size;
        // A failed rank sends the length -1 and no text.
        int length = failedHere ? -1 : static_cast<int>(mine.size());
        std::vector<int> lengths(size), displacements(size);
        check(MPI_Gather(&length, 1, MPI_INT, lengths.data(), 1, MPI_INT, 0, MPI_COMM_WORLD), "gather");
        bool peerFailed = false;
        int total = 0;
        for (int r = 0; r < size; ++r) {
            peerFailed = peerFailed || lengths[r] < 0;
            lengths[r] = std::max(lengths[r], 0);
            displacements[r] = total;
            total += lengths[r];
        }
        length = std::max(length, 0);
        std::string all(place().rank == 0 ? static_cast<size_t>(total) : 0, '\0');
        check(MPI_Gatherv(mine.data(), length, MPI_CHAR, all.data(), lengths.data(), displacements.data(), MPI_CHAR, 0,
                          MPI_COMM_WORLD),
              "gather");
        std::vector<std::string> texts;
        if (place().rank == 0) {
            for (int r = 0; r < size; ++r) texts.push_back(all.substr(displacements[r], lengths[r]));
            if (peerFailed && !failedHere) throw PeerFailed();
        }
        return texts;
    }
#endif
    (void)failedHere;
    return {mine};
}

int agreeOnExit(bool failed, const std::string& message, const std::function<void(const std::string&)>& print) {
#if VARNHOLD_MPI
    if (place().size > 1) {
        int mine = failed && !message.empty() ? place().rank : INT_MAX;
        int first = INT_MAX;
        int anyFailed = 0;
        int failedInt = failed ? 1 : 0;
        MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
        MPI_Allreduce(&failedInt, &anyFailed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
        if (first == place().rank) print("rank " + std::to_string(place().rank) + ": " + message);
        return anyFailed != 0 ? 1 : 0;
    }
#endif
    if (failed && !message.empty()) print(message);
    return failed ? 1 : 0;
}

// A value message: the item, its value, the sender's tallies.
constexpr int VALUE_WORDS = 11;

WorkDealer::WorkDealer(size_t count, std::vector<bool> done)
    : done_(std::move(done)),
      values_(count, 0),
      stopped_(static_cast<size_t>(place().size), false),
      unvalued_(static_cast<size_t>(place().size), 0),
      rankTallies_(static_cast<size_t>(place().size)) {
    stopped_[0] = true;
}

bool WorkDealer::nextItem(size_t& item) {
    while (next_ < values_.size() && next_ < done_.size() && done_[next_]) ++next_;
    if (next_ >= values_.size()) return false;
    item = next_++;
    return true;
}

bool WorkDealer::take(size_t& item) {
    serve();
    if (failed_ || peerFailed_) return false;
    return nextItem(item);
}

void WorkDealer::serve() {
#if VARNHOLD_MPI
    if (place().size < 2) return;
    for (;;) {
        int arrived = 0;
        MPI_Status status;
        check(MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &arrived, &status), "probe");
        if (!arrived) return;
        const int rank = status.MPI_SOURCE;
        const size_t r = static_cast<size_t>(rank);
        uint64_t message[VALUE_WORDS] = {};
        check(MPI_Recv(message, VALUE_WORDS, MPI_UINT64_T, rank, status.MPI_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE),
              "receive");
        if (status.MPI_TAG == TagFailed) {
            peerFailed_ = true;
            stopped_[r] = true;
        } else if (status.MPI_TAG == TagValue) {
            if (message[0] < values_.size()) {
                values_[message[0]] = message[1];
                if (onValue && !failed_) onValue(static_cast<size_t>(message[0]), message[1]);
            }
            if (unvalued_[r] > 0) --unvalued_[r];
            const WorkTallies latest{
                message[2], message[3], message[4], message[5], {message[6], message[7], message[8], message[9]},
                message[10]};
            WorkTallies& last = rankTallies_[r];
            tallies_.frontierBoards += latest.frontierBoards - last.frontierBoards;
            tallies_.launches += latest.launches - last.launches;
            tallies_.hashHits += latest.hashHits - last.hashHits;
            tallies_.deviceHashHits += latest.deviceHashHits - last.deviceHashHits;
            tallies_.batches += latest.batches - last.batches;
            tallies_.traffic += latest.traffic - last.traffic;
            last = latest;
        } else if (!stopped_[r]) {
            answer(rank);
        }
    }
#endif
}

void WorkDealer::answer([[maybe_unused]] int rank) {
#if VARNHOLD_MPI
    const size_t r = static_cast<size_t>(rank);
    size_t next = 0;
    int tag = TagStop;
    if (failed_ || peerFailed_) {
        tag = TagAbort;
    } else if (nextItem(next)) {
        tag = TagItem;
        ++unvalued_[r];
    }
    uint64_t item = next;
    if (tag != TagItem) stopped_[r] = true;
    check(MPI_Send(&item, 1, MPI_UINT64_T, rank, tag, MPI_COMM_WORLD), "send");
#endif
}

// Whether some rank may still send something rank 0 needs: a request, or the value of an item. After a
// failure the values no longer matter, only that every rank hears of it.
bool WorkDealer::waiting() const {
    for (size_t r = 1; r < stopped_.size(); ++r) {
        if (!stopped_[r]) return true;
        if (unvalued_[r] > 0 && !failed_ && !peerFailed_) return true;
    }
    return false;
}

void WorkDealer::finish() {
#if VARNHOLD_MPI
    while (waiting()) {
        MPI_Status status;
        check(MPI_Probe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &status), "probe");
        serve();
    }
#endif
    if (peerFailed_ && !failed_) throw PeerFailed();
}

bool WorkTaker::next([[maybe_unused]] size_t& item) {
#if VARNHOLD_MPI
    const uint64_t none = 0;
    if (!asked_) check(MPI_Send(&none, 1, MPI_UINT64_T, 0, TagRequest, MPI_COMM_WORLD), "send");
    asked_ = false;
    uint64_t given = 0;
    MPI_Status status;
    check(MPI_Recv(&given, 1, MPI_UINT64_T, 0, MPI_ANY_TAG, MPI_COMM_WORLD, &status), "receive");
    if (status.MPI_TAG == TagAbort) throw PeerFailed();
    if (status.MPI_TAG != TagItem) return false;
    item = static_cast<size_t>(given);
    // The next request goes now, to be answered while this item is counted.
    check(MPI_Send(&none, 1, MPI_UINT64_T, 0, TagRequest, MPI_COMM_WORLD), "send");
    asked_ = true;
    return true;
#else
    return false;
#endif
}

void WorkTaker::done([[maybe_unused]] size_t item, [[maybe_unused]] uint64_t value,
                     [[maybe_unused]] const WorkTallies& tallies) {
#if VARNHOLD_MPI
    const DeviceTraffic& t = tallies.traffic;
    uint64_t message[VALUE_WORDS] = {
        item,    value,    tallies.frontierBoards, tallies.launches,      tallies.hashHits, tallies.batches, t.launches,
        t.waits, t.copies, t.copiedBytes,          tallies.deviceHashHits};
    check(MPI_Send(message, VALUE_WORDS, MPI_UINT64_T, 0, TagValue, MPI_COMM_WORLD), "send");
#endif
}

void WorkTaker::fail() {
#if VARNHOLD_MPI
    uint64_t message[VALUE_WORDS] = {};
    MPI_Send(message, VALUE_WORDS, MPI_UINT64_T, 0, TagFailed, MPI_COMM_WORLD);
#endif
}

}  // namespace varnhold
