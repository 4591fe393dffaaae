/*
 * Keeps finished subtree counts in a locked, append-only text file. The constructor opens and
 * locks the file and hands its content to read, which either writes a fresh header or checks the
 * old one and replays the finished lines into finished_. After that, record appends one synced
 * line at a time. The functions header and line produce the text both for writing and for
 * checking, so a change to either changes which files are accepted. The lock lasts as long as the
 * descriptor, which the destructor closes.
 */
#include "perft/checkpoint.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/version.h"
#include "positions/fen.h"

namespace varnhold {
namespace {

const char* const MAGIC = "varnhold-perft checkpoint";

std::string reasonOf(int error) {
    return std::generic_category().message(error);
}

// FNV-1a over the text: a check word that tells a damaged line from a whole one.
uint64_t checkOf(const std::string& text) {
    uint64_t h = 0xcbf29ce484222325ull;
    // The bytes are taken as unsigned, so text beyond ASCII hashes the same whether or not plain
    // char is signed.
    for (const unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

bool writeAll(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        // A signal may interrupt a write before anything is written, and a write may take only
        // part of the data; both continue from where they stood.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// A whole number of plain decimal digits, as the file writes it.
bool readNumber(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before it can happen. At 1844674407370955161 a next digit 5 gives
        // exactly UINT64_MAX and passes, while 6 lowers the bound to 1844674407370955160 and is
        // refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

std::vector<std::string> wordsOf(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

Checkpoint::Checkpoint(const std::string& path, const CheckpointKey& key, void (*note)(const std::string&))
    : path_(path), key_(key), finished_(key.subtreeMoves.size()) {
    const std::string where = "checkpoint " + path;
    const std::filesystem::path file(path);
    // A failure here is not reported, because the open that follows fails then and gives the
    // reason.
    std::error_code ignored;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
    // With O_APPEND every write lands at the current end of the file, also after read has
    // truncated it, so no code here has to seek.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd_ < 0) throw std::runtime_error("cannot open " + where + ": " + reasonOf(errno));
    struct stat info;
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd_);
        throw std::runtime_error(where + " is not a regular file");
    }
    // Two runs appending to one file would interleave their lines.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        throw std::runtime_error(where + " is in use by another run");
    }
    // The destructor does not run for an object whose constructor throws, so the descriptor, and
    // the lock with it, has to be released by hand.
    try {
        std::string text(static_cast<size_t>(info.st_size), '\0');
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::pread(fd_, text.data() + got, text.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            // An end of file before the expected size leaves no errno, so it is reported as an
            // input error.
            if (n <= 0) throw std::runtime_error("cannot read " + where + ": " + reasonOf(n < 0 ? errno : EIO));
            got += static_cast<size_t>(n);
        }
        read(text, note);
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

Checkpoint::~Checkpoint() {
    if (fd_ >= 0) ::close(fd_);
}

std::string Checkpoint::header() const {
    // The order of these six lines is fixed: read finds the FEN, depth and cut by their line
    // index.
    return std::string(MAGIC) + "\nversion " + programVersion() + "\nfen " + key_.fen + "\ndepth " +
           std::to_string(key_.depth) + "\nroute " + key_.route + "\ncut ply " + std::to_string(key_.cutPly) +
           " subtrees " + std::to_string(key_.subtreeMoves.size()) + "\n";
}

// The check covers what a line must agree with: the position, the depth, the cut and the line itself.
std::string Checkpoint::line(size_t subtree, uint64_t leaves) const {
    // The index is not checked here, so subtree must be below the number of subtree moves.
    const std::string body =
        "done " + std::to_string(subtree) + " " + key_.subtreeMoves[subtree] + " " + std::to_string(leaves);
    char check[17];
    std::snprintf(check, sizeof check, "%016llx",
                  static_cast<unsigned long long>(checkOf(std::to_string(key_.depth) + "/" +
                                                          std::to_string(key_.cutPly) + "/" + key_.fen + "/" + body)));
    return body + " " + check + "\n";
}

void Checkpoint::read(const std::string& text, void (*note)(const std::string&)) {
    const std::string where = "checkpoint " + path_;
    const std::string expected = header();
    // A new file, or one whose header a crash cut short: the header is written whole, and synced.
    if (expected.compare(0, text.size(), text) == 0 && text.size() < expected.size()) {
        // The fragment is removed first, because an append would put the whole header behind it.
        if (::ftruncate(fd_, 0) != 0 || !writeAll(fd_, expected) || ::fdatasync(fd_) != 0) {
            throw std::runtime_error("cannot write " + where + ": " + reasonOf(errno));
        }
        return;
    }

    std::vector<std::string> lines;
    size_t start = 0;
    // Only text ended by a newline becomes a line. Afterwards start stands just past the last
    // newline, and whatever follows it is an unfinished line.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    const auto refuse = [&](const std::string& why) { throw std::runtime_error(where + " " + why); };
    // The header: the same position, depth and cut; the version and route may differ.
    std::vector<std::string> head = {MAGIC, "version ", "fen ", "depth ", "route ", "cut ply "};
    if (lines.size() < head.size() || lines[0] != MAGIC) refuse("is not a checkpoint of varnhold-perft");
    for (size_t i = 1; i < head.size(); ++i) {
        if (lines[i].rfind(head[i], 0) != 0) refuse("is not a checkpoint of varnhold-perft");
    }
    const std::string fen = lines[2].substr(4);
    bool samePosition = false;
    try {
        // The boards are compared, not the texts, so a differently written FEN of the same
        // position is accepted. A FEN that does not parse leaves the flag false and ends in the
        // same refusal.
        samePosition = hexaFromPosition(requirePlayable(parseFen(fen))) == key_.root;
    } catch (const std::exception&) {
    }
    if (!samePosition) refuse("is of another position: " + fen);
    if (lines[3] != "depth " + std::to_string(key_.depth)) {
        refuse("is of depth " + lines[3].substr(6) + ", not " + std::to_string(key_.depth));
    }
    const std::string cut =
        "cut ply " + std::to_string(key_.cutPly) + " subtrees " + std::to_string(key_.subtreeMoves.size());
    if (lines[5] != cut) {
        refuse("cuts the tree otherwise (" + lines[5].substr(4) + ", this count " + cut.substr(4) +
               "; another number of ranks can cut it otherwise)");
    }
    key_.fen = fen;  // later lines carry the check of the header's own text

    for (size_t i = head.size(); i < lines.size(); ++i) {
        const std::vector<std::string> words = wordsOf(lines[i]);
        uint64_t subtree = 0, leaves = 0;
        // The order of the tests matters: the range check must pass before line uses subtree as an
        // index. Building the line anew and comparing it whole also covers the root move, the
        // check word, the spacing and any leading zeros.
        const bool parsed = words.size() == 5 && words[0] == "done" && readNumber(words[1], subtree) &&
                            subtree < finished_.size() && readNumber(words[3], leaves) &&
                            line(subtree, leaves) == lines[i] + "\n";
        // A subtree listed twice is accepted when both counts agree; two different counts cannot
        // both be right.
        if (!parsed || (finished_[subtree] && *finished_[subtree] != leaves)) {
            refuse("has a damaged line " + std::to_string(i + 1) + " (remove the file to count everything again)");
        }
        // Only the first mention counts, so a repeated line does not add its leaves twice.
        if (!finished_[subtree]) {
            finished_[subtree] = leaves;
            ++takenSubtrees_;
            takenLeaves_ += leaves;
        }
    }
    // The fragment has to go before the first record, or the next line would be glued to it and be
    // refused as damaged at the next start.
    if (start < text.size()) {
        // A line cut short: the crash that stopped the count came while it was written.
        if (::ftruncate(fd_, static_cast<off_t>(start)) != 0 || ::fdatasync(fd_) != 0) {
            throw std::runtime_error("cannot write " + where + ": " + reasonOf(errno));
        }
        if (note) note(where + ": its last line was cut short and is dropped; that subtree is counted again");
    }
}

void Checkpoint::record(size_t subtree, uint64_t leaves) {
    // The new count is not entered in finished_ or the taken totals, which keep describing what
    // the file held at opening.
    if (!writeAll(fd_, line(subtree, leaves)) || ::fdatasync(fd_) != 0) {
        throw std::runtime_error("cannot write checkpoint " + path_ + ": " + reasonOf(errno));
    }
}

}  // namespace varnhold
