#pragma once
// The ranks a program runs as when an MPI launcher (mpirun, a cluster scheduler's srun) starts it: each
// rank a process with a device of its own, rank 0 the one that prints and writes reports. A program
// started any other way, or built without MPI, is rank 0 of 1 and makes no MPI call at all.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/program_exit.h"
#include "gpu/traffic.h"

namespace varnhold {

struct ClusterPlace {
    int rank = 0;
    int size = 1;
    int localRank = 0;  // among the ranks of this machine
};

// Starts MPI when the build has it and a launcher started the process, and ends it when it goes away.
class ClusterSession {
  public:
    ClusterSession();
    ~ClusterSession();
    ClusterSession(const ClusterSession&) = delete;
    ClusterSession& operator=(const ClusterSession&) = delete;

  private:
    bool started_ = false;
};

// This process's place; rank 0 of 1 outside a session.
const ClusterPlace& clusterPlace();

// Selects this rank's device and returns its ordinal: device 0 for a single process, whose first runtime
// call is then the selection ("set device"); under a launcher, local rank modulo the devices there are
// ("device count").
int selectRankDevice();

// Ends a rank whose run another rank made fail: it fails too, without a line of its own.
struct PeerFailed : FailedElsewhere {
    PeerFailed() : FailedElsewhere("another rank failed") {}
};

// Whether any rank passes true. Every rank calls it at the same point of the run.
bool anyRankFailed(bool failedHere);

// Rank 0 receives every rank's text, in rank order; the others receive nothing. Every rank calls it at the
// same point of the run, a rank that failed before it with failedHere (its text is not read). Rank 0
// raises PeerFailed when another rank failed and it did not.
std::vector<std::string> gatherTexts(const std::string& mine, bool failedHere = false);

// With several ranks, work items (the lab's variants) are dealt out in turn: the kth to rank k % size.
inline int rankDealt(size_t k) {
    return static_cast<int>(k % static_cast<size_t>(clusterPlace().size));
}

// A program's whole run as one of the ranks: starts the session (MPI when a launcher started the
// process), sends standard output nowhere on every rank but 0, checks the device check settings, runs
// body and returns the exit status every rank agrees on (agreeOnExit): 0, or 1 with the one error line of
// the lowest rank that failed with a message.
int runAsRanks(const char* program, const std::function<void()>& body);

// At the end of a run with several ranks: the lowest rank that failed with a message prints it, and every
// rank gets status 1 when any failed. Returns the status; print(message) writes the error line.
int agreeOnExit(bool failed, const std::string& message, const std::function<void(const std::string&)>& print);

// Counters a rank keeps of its count, sent to rank 0 with every value: the latest of each rank, summed.
struct WorkTallies {
    uint64_t frontierBoards = 0;  // boards the route counted
    uint64_t launches = 0;        // the route's launches
    uint64_t hashHits = 0;        // boards whose count the host's table gave
    uint64_t batches = 0;         // lists of tasks the device counted
    DeviceTraffic traffic;        // launches, waits and copies of the device walk
    uint64_t deviceHashHits = 0;  // boards whose count the device's table gave
};

// Items 0..count-1 handed out on request by rank 0, which takes some itself between its calls to serve().
// The other ranks ask for their next item while they still work on one, so that an answer that waits for
// rank 0's next call to serve() costs them nothing.
class WorkDealer {
  public:
    // Items whose `done` flag is set are never handed out: their values are the caller's to record.
    explicit WorkDealer(size_t count, std::vector<bool> done = {});
    // The next item for rank 0, or false when none is left or a rank failed.
    bool take(size_t& item);
    // Answers the requests and takes the values that have come in; rank 0 calls it often while it works.
    void serve();
    // Rank 0's own failure: the others are told to stop.
    void fail() { failed_ = true; }
    // Serves until every other rank has stopped and sent the value of every item it had; then every
    // item's value is known, unless a rank failed (raises PeerFailed then, or nothing when rank 0 itself
    // failed).
    void finish();
    void record(size_t item, uint64_t value) { values_[item] = value; }
    // Told each value another rank sends, as it comes in.
    std::function<void(size_t item, uint64_t value)> onValue;
    const std::vector<uint64_t>& values() const { return values_; }
    // The sums of the latest tallies of the other ranks.
    const WorkTallies& tallies() const { return tallies_; }

  private:
    void answer(int rank);
    bool waiting() const;
    // The next item not done, or false when none is left.
    bool nextItem(size_t& item);

    size_t next_ = 0;
    std::vector<bool> done_;
    std::vector<uint64_t> values_;
    std::vector<bool> stopped_;     // per rank: told to stop, or failed
    std::vector<size_t> unvalued_;  // per rank: items given whose value has not come
    std::vector<WorkTallies> rankTallies_;
    WorkTallies tallies_;
    bool failed_ = false;
    bool peerFailed_ = false;
};

// A rank other than 0: takes items from rank 0 and sends back their values.
class WorkTaker {
  public:
    // The next item, or false when there is none; raises PeerFailed when a rank failed.
    bool next(size_t& item);
    // The value of the item last given, with this rank's tallies.
    void done(size_t item, uint64_t value, const WorkTallies& tallies);
    // This rank's failure, told to rank 0.
    void fail();

  private:
    bool asked_ = false;  // a request is on its way
};

}  // namespace varnhold
