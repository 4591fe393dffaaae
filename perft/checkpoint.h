#pragma once
// The perft tool's record of finished subtrees, so that a count that is stopped (killed, a machine that
// goes down, Ctrl-C) resumes where it stopped. The tree is cut at one ply into subtrees (the root moves of
// one process, the pieces rank 0 hands out over MPI); each finished subtree is appended to the file as one
// line, written and synced to the disk before the count goes on. Run again with the same file, the count
// takes those subtrees from it and counts only the rest.
//
// The file is text: a header naming the program version, the FEN, the depth, the route and the cut, then
// one line per finished subtree, "done <subtree> <root move> <leaves> <check>", where the check is a hash
// of the rest of the line and of the header. A file of another count (FEN, depth or cut) is refused, as is
// a damaged line; a last line cut short by a crash is the one thing dropped, with a note.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "positions/hexa_board.h"

namespace varnhold {

// What a checkpoint belongs to: the count and its cut.
struct CheckpointKey {
    std::string fen;              // as given on the command line
    HexaBitBoardPosition root{};  // the position the FEN gate made of it: what is compared
    uint32_t depth = 0;
    std::string route;
    uint32_t cutPly = 1;
    std::vector<std::string> subtreeMoves;  // the root move each subtree lies under, in coordinate notation
};

class Checkpoint {
  public:
    // Opens the file at path for the count `key`, creating it with its header when it does not exist or is
    // empty, and reads the subtrees it holds. Raises std::runtime_error with one line when the file is of
    // another count, is damaged, or cannot be read, written or synced. `note` receives the line that says
    // a last line cut short was dropped.
    Checkpoint(const std::string& path, const CheckpointKey& key, void (*note)(const std::string&) = nullptr);
    ~Checkpoint();
    Checkpoint(const Checkpoint&) = delete;
    Checkpoint& operator=(const Checkpoint&) = delete;

    // Per subtree, its leaf count when the file holds it.
    const std::vector<std::optional<uint64_t>>& finished() const { return finished_; }
    // Subtrees and leaves taken from the file when it was opened.
    size_t takenSubtrees() const { return takenSubtrees_; }
    uint64_t takenLeaves() const { return takenLeaves_; }
    size_t subtrees() const { return finished_.size(); }
    const std::string& path() const { return path_; }

    // Appends the leaf count of a finished subtree, written and synced before it returns.
    void record(size_t subtree, uint64_t leaves);

  private:
    std::string header() const;
    std::string line(size_t subtree, uint64_t leaves) const;
    void read(const std::string& text, void (*note)(const std::string&));

    std::string path_;
    CheckpointKey key_;
    int fd_ = -1;
    std::vector<std::optional<uint64_t>> finished_;
    size_t takenSubtrees_ = 0;
    uint64_t takenLeaves_ = 0;
};

}  // namespace varnhold
