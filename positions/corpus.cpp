#include "positions/corpus.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "gpu/host_cores.h"

namespace varnhold {
namespace {

constexpr uint64_t WALK_MULTIPLIER = 0x5851F42D4C957F2Dull;
constexpr uint64_t WALK_INCREMENT = 0x14057B7EF767814Full;

// The random state `steps` plies of the walk later: the walk's step x -> a x + c applied steps times.
uint64_t advanceState(uint64_t state, uint64_t steps) {
    uint64_t a = WALK_MULTIPLIER, c = WALK_INCREMENT;  // the step applied 2^k times
    while (steps > 0) {
        if (steps & 1) state = a * state + c;
        c = a * c + c;
        a *= a;
        steps >>= 1;
    }
    return state;
}

// Plies of a game that reaches the reset length: the walk plays two plies per stored board and starts
// again once it has played walkMax.
uint64_t fullGamePlies(uint32_t walkMax) {
    return std::max<uint64_t>(2, (static_cast<uint64_t>(walkMax) + 1) / 2 * 2);
}

// Games played one after another from one random state: what they store, in order, with the attempt
// (one per stored-or-filtered board) at which each board was stored.
struct GameRun {
    uint64_t startState = 0;
    uint64_t endState = 0;
    uint64_t plies = 0;
    uint64_t attempts = 0;
    std::vector<HexaBitBoardPosition> hexaBoards;
    std::vector<Position> positions;
    std::vector<uint64_t> storedAt;
};

class Walk {
  public:
    Walk(const CorpusSettings& settings, const HexaBitBoardPosition& start)
        : start_(start),
          walkMax_(settings.walkMax),
          walkEasy_(settings.corpus == "walk-easy"),
          noState_(walkEasy_ || settings.corpus == "walk-nostate") {}

    bool passes(const HexaBitBoardPosition& b) const {
        return (!noState_ || (b.pawns & HEXA_STATE_BITS) == 0) && (!walkEasy_ || isEasyPosition(b));
    }

    // Plays `games` games from run.startState, each from the start position until it has played
    // walkMax plies or reaches a mate or a stalemate.
    void play(GameRun& run, uint32_t games) const {
        uint64_t state = run.startState;
        for (uint32_t game = 0; game < games; ++game) {
            HexaBitBoardPosition board = start_;
            uint32_t plies = 0;
            for (;;) {
                ++run.attempts;
                if (passes(board)) {
                    run.hexaBoards.push_back(board);
                    run.positions.push_back(positionFromHexa(board));
                    run.storedAt.push_back(run.attempts);
                }
                bool restarted = false;
                for (int ply = 0; ply < 2 && !restarted; ++ply) {
                    if (walkStep(board, state)) {
                        ++plies;
                    } else {
                        restarted = true;
                    }
                }
                if (restarted || plies >= walkMax_) break;
            }
            run.plies += plies;
        }
        run.endState = state;
    }

  private:
    HexaBitBoardPosition start_;
    uint32_t walkMax_;
    bool walkEasy_;
    bool noState_;
};

// Walks on several threads with the same result as one. Each run of GAMES_PER_RUN games starts where the
// previous one would end if all its games reached the reset length, which most do; a run that held a
// shorter game (a mate or a stalemate) makes the runs issued after it wrong, and they are played again from
// its true end. Runs are taken into the corpus in walk order.
class ParallelWalk {
  public:
    ParallelWalk(const Walk& walk, const CorpusSettings& settings, Corpus& corpus)
        : walk_(walk),
          corpus_(corpus),
          boards_(settings.boards),
          maxAttempts_(static_cast<uint64_t>(settings.boards) * 10000),
          runPlies_(fullGamePlies(settings.walkMax) * GAMES_PER_RUN),
          nextStart_(settings.seed) {}

    void run(unsigned threads) {
        std::vector<std::thread> helpers;
        try {
            helpers.reserve(threads - 1);
            for (unsigned i = 1; i < threads; ++i) helpers.emplace_back([this] { work(); });
        } catch (...) {  // a thread that cannot start (its stack does not fit, say) leaves the walk to fewer
        }
        work();
        for (std::thread& helper : helpers) helper.join();
        if (error_) std::rethrow_exception(error_);
    }

  private:
    static constexpr uint32_t GAMES_PER_RUN = 4;

    struct Issued {
        GameRun run;
        uint64_t generation = 0;
        bool done = false;
    };

    void work() {
        try {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stopped_) {
                if (issued_.size() >= MAX_ISSUED) {
                    changed_.wait(lock);
                    continue;
                }
                const auto slot = issued_.emplace(issued_.end());
                slot->run.startState = nextStart_;
                slot->generation = generation_;
                nextStart_ = advanceState(nextStart_, runPlies_);
                lock.unlock();
                walk_.play(slot->run, GAMES_PER_RUN);
                lock.lock();
                slot->done = true;
                takeFinishedRuns();
                changed_.notify_all();
            }
        } catch (...) {
            stopWith(std::current_exception());
        }
    }

    // Called under the lock: takes the finished runs of this generation, in issue order, into the corpus,
    // and drops the finished runs of earlier ones. A run of an earlier generation still being played is
    // passed over; its thread drops it when it ends.
    void takeFinishedRuns() {
        for (auto it = issued_.begin(); it != issued_.end() && !stopped_;) {
            if (it->generation != generation_) {
                it = it->done ? issued_.erase(it) : std::next(it);
                continue;
            }
            if (!it->done) break;
            take(it->run);
            if (it->run.plies != runPlies_) {  // every run issued after this one started from a wrong state
                ++generation_;
                nextStart_ = it->run.endState;
            }
            it = issued_.erase(it);
        }
    }

    // The boards of one run, up to the corpus size. A walk fails once it has made more attempts than it
    // is allowed without filling the corpus.
    void take(const GameRun& run) {
        const size_t wanted = std::min<size_t>(run.hexaBoards.size(), boards_ - corpus_.hexaBoards.size());
        if (wanted > 0 && attempts_ + run.storedAt[wanted - 1] > maxAttempts_ + 1) {
            throw std::runtime_error("failed to build enough corpus positions");
        }
        corpus_.hexaBoards.insert(corpus_.hexaBoards.end(), run.hexaBoards.begin(), run.hexaBoards.begin() + wanted);
        corpus_.positions.insert(corpus_.positions.end(), run.positions.begin(), run.positions.begin() + wanted);
        attempts_ += run.attempts;
        if (corpus_.hexaBoards.size() == boards_) {
            stopped_ = true;
        } else if (attempts_ > maxAttempts_) {
            throw std::runtime_error("failed to build enough corpus positions");
        }
    }

    void stopWith(std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = error;
        stopped_ = true;
        changed_.notify_all();
    }

    static constexpr size_t MAX_ISSUED = 16;

    const Walk& walk_;
    Corpus& corpus_;
    const size_t boards_;
    const uint64_t maxAttempts_;
    const uint64_t runPlies_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Issued> issued_;
    uint64_t nextStart_;
    uint64_t generation_ = 0;
    uint64_t attempts_ = 0;
    bool stopped_ = false;
    std::exception_ptr error_;
};

}  // namespace

bool walkStep(HexaBitBoardPosition& board, uint64_t& state) {
    MoveRuns moves;
    const uint32_t count = generateLegalMoveRuns(board, moves);
    if (count == 0) return false;
    state = state * WALK_MULTIPLIER + WALK_INCREMENT;
    applyMove(board, moves.at(static_cast<uint32_t>(state % count)));
    return true;
}

Corpus buildCorpus(const CorpusSettings& settings, const Position& start) {
    const uint32_t boards = settings.boards;
    Corpus corpus;
    corpus.positions.reserve(boards);
    corpus.hexaBoards.reserve(boards);
    const HexaBitBoardPosition board0 = hexaFromPosition(start);

    if (settings.corpus == "repeat") {
        corpus.positions.assign(boards, start);
        corpus.hexaBoards.assign(boards, board0);
        return corpus;
    }
    const bool noState = settings.corpus == "walk-easy" || settings.corpus == "walk-nostate";
    if (!noState && settings.corpus != "walk") throw std::runtime_error("unknown corpus: " + settings.corpus);
    const Walk walk(settings, board0);
    // A walk that never leaves its start position stores nothing else: when the filter refuses the start,
    // no number of attempts can fill the corpus, so it is refused before it is walked.
    if (boards > 0 && !walk.passes(board0)) {
        HexaBitBoardPosition probe = board0;
        uint64_t probeState = settings.seed;
        if (!walkStep(probe, probeState)) {
            throw std::runtime_error("--corpus " + settings.corpus +
                                     " can never be built from this --fen: it has no legal move, and the filter "
                                     "leaves it out");
        }
        if (settings.walkMax <= 2) {
            throw std::runtime_error("--corpus " + settings.corpus + " can never be built with --walk-max " +
                                     std::to_string(settings.walkMax) +
                                     ": the walk stores a board every two plies, so it keeps only the --fen "
                                     "position, which the filter leaves out");
        }
    }
    if (boards == 0) return corpus;
    // A small corpus is walked before a second thread would have started.
    const unsigned cores = settings.walkThreads > 0 ? settings.walkThreads : hostThreads();
    const unsigned threads = boards < 4096 && settings.walkThreads == 0 ? 1 : std::max(1u, cores);
    ParallelWalk(walk, settings, corpus).run(threads);
    return corpus;
}

}  // namespace varnhold
