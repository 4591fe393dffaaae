#include "common/report_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <locale>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/splitmix64.h"

namespace varnhold {
namespace {

// The temporary files that exist now, for the signal handlers. A handler may run at any instruction of
// any thread, so the records are fixed storage whose state word is the only thing it synchronises on: a
// record is Claimed before its file is created, filled, and read by the handlers only once Armed. The
// claiming thread holds the ending signals back meanwhile, so a handler that finds a record Claimed runs
// on another thread and waits for it to be Armed: a signal that lands just after the file appears, on any
// of the run's threads, still removes it.
enum PendingState : int { Free, Claimed, Armed };

struct PendingTemporary {
    std::atomic<int> state{Free};
    int directory = -1;
    dev_t device = 0;
    ino_t inode = 0;
    char name[NAME_MAX + 1] = {};
};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handlers read the state word");

// More reports than this at once are still written; only the signal handlers do not know of the rest.
constexpr int PENDING_SLOTS = 8;
PendingTemporary g_pending[PENDING_SLOTS];

// Removes name from directory only while it is still the file that was created there.
void unlinkIfSame(int directory, const char* name, dev_t device, ino_t inode) {
    struct stat now;
    if (fstatat(directory, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == device && now.st_ino == inode) {
        unlinkat(directory, name, 0);
    }
}

// Async-signal-safe: removes every armed temporary file, then the default action (restored by
// SA_RESETHAND) ends the process with the signal, so the exit status is the usual one.
extern "C" void removeTemporariesAndResignal(int signal) {
    const int savedErrno = errno;
    for (PendingTemporary& p : g_pending) {
        // A record is Claimed only for the few system calls that create its file; the wait is bounded
        // (about a second) so that a claiming thread that never gets the processor cannot hold the end.
        const timespec pause = {0, 100 * 1000};
        for (int waited = 0; p.state.load() == Claimed && waited < 10000; ++waited) nanosleep(&pause, nullptr);
        if (p.state.load() == Armed) unlinkIfSame(p.directory, p.name, p.device, p.inode);
    }
    raise(signal);
    errno = savedErrno;  // reached only where the signal is held back, as under a sanitizer
}

void installSignalCleanup() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) {
            struct sigaction current;
            if (sigaction(signal, nullptr, &current) != 0) continue;
            // An ignored signal (nohup, a background job) or another handler is left as it is.
            if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
            struct sigaction action = {};
            action.sa_handler = removeTemporariesAndResignal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESETHAND | SA_NODEFER;
            sigaction(signal, &action, nullptr);
        }
    });
}

// A Claimed record's index, or -1 when every record is taken. Called with the ending signals held back.
int claimPending() {
    for (int i = 0; i < PENDING_SLOTS; ++i) {
        int expected = Free;
        if (g_pending[i].state.compare_exchange_strong(expected, Claimed)) return i;
    }
    return -1;
}

// Fills a claimed record and arms it: its index, or -1 when there was none or the name does not fit.
int armPending(int slot, int directory, const std::string& name, dev_t device, ino_t inode) {
    if (slot < 0) return -1;
    PendingTemporary& p = g_pending[slot];
    if (name.size() > NAME_MAX) {
        p.state.store(Free);
        return -1;
    }
    p.directory = directory;
    p.device = device;
    p.inode = inode;
    std::memcpy(p.name, name.c_str(), name.size() + 1);
    p.state.store(Armed);
    return slot;
}

// Straight from Armed (or Claimed) to Free: a handler never waits on a record being released.
void releasePending(int slot) {
    if (slot >= 0) g_pending[slot].state.store(Free);
}

// Six name characters that differ between processes and between calls; a name that exists anyway is
// skipped by the exclusive create.
std::string randomSuffix() {
    static std::atomic<uint64_t> counter{0};
    uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 (static_cast<uint64_t>(getpid()) << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (int i = 0; i < 6; ++i) {
        suffix += ALPHABET[splitmix64(x) % (sizeof ALPHABET - 1)];
    }
    return suffix;
}

// Writes all of text to fd. A file-size limit makes the write fail with EFBIG; the SIGXFSZ it also sends
// this thread is blocked meanwhile and then taken back, so it never ends the process.
bool writeAll(int fd, const std::string& text) {
    sigset_t xfsz, saved;
    sigemptyset(&xfsz);
    sigaddset(&xfsz, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &xfsz, &saved);
    const bool wasBlocked = sigismember(&saved, SIGXFSZ) == 1;

    const char* data = text.data();
    size_t left = text.size();
    bool written = true;
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            break;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (!written && errno == EFBIG && !wasBlocked) {
        sigset_t pending;
        const timespec now = {0, 0};
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1) sigtimedwait(&xfsz, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return written;
}

bool closeChecked(int fd) {
    return ::close(fd) == 0 || errno == EINTR;  // after EINTR the descriptor is closed on Linux
}

// The errors of a report file; with a reason, the system's text of it is appended.
std::runtime_error openError(const std::string& path, int reason = 0) {
    return std::runtime_error("failed to open json output: " + path +
                              (reason != 0 ? ": " + std::generic_category().message(reason) : ""));
}

std::runtime_error writeError(const std::string& path, int reason = 0) {
    return std::runtime_error("failed to write json output: " + path +
                              (reason != 0 ? ": " + std::generic_category().message(reason) : ""));
}

}  // namespace

ReportFile::ReportFile(const std::string& path) : path_(path) {
    installSignalCleanup();
    const std::filesystem::path target(path);
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());

    struct stat resolved;
    const bool exists = ::stat(path.c_str(), &resolved) == 0;
    if (exists && S_ISDIR(resolved.st_mode)) throw openError(path);
    if (exists && !S_ISREG(resolved.st_mode)) {  // a device or a FIFO: there is no file to replace
        fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) throw openError(path);
        return;
    }

    // A link to a regular file: the file it leads to is replaced, in its own directory.
    std::filesystem::path replaced = target;
    struct stat link;
    if (exists && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            replaced = real;
            std::free(real);
        }
    }
    targetName_ = replaced.filename().string();
    if (targetName_.empty() || targetName_ == "." || targetName_ == "..") throw openError(path);
    const std::string directory = replaced.has_parent_path() ? replaced.parent_path().string() : ".";
    directory_ = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory_ < 0) throw openError(path, errno);

    // What the file system can tell before the work: a name it holds, and a directory this process can
    // create a file in (a temporary file made and removed at once; permission bits alone do not tell, as
    // for root or on a file system mounted read-only). The report's temporary file is made only when the
    // report is written.
    const long nameMax = ::fpathconf(directory_, _PC_NAME_MAX);
    int reason = targetName_.size() > static_cast<size_t>(nameMax > 0 ? nameMax : NAME_MAX) ? ENAMETOOLONG : 0;
    if (reason == 0 && (reason = createTemporary()) == 0) {
        ::close(fd_);
        fd_ = -1;
        removeTemporary();
    }
    if (reason != 0) {
        ::close(directory_);
        directory_ = -1;
        throw openError(path, reason);
    }
}

ReportFile::~ReportFile() {
    if (fd_ >= 0) ::close(fd_);
    removeTemporary();  // and its record for the signal handlers
    if (directory_ >= 0) ::close(directory_);
}

void ReportFile::removeTemporary() noexcept {
    if (!tempName_.empty()) unlinkIfSame(directory_, tempName_.c_str(), tempDevice_, tempInode_);
    tempName_.clear();
    releasePending(pendingSlot_);
    pendingSlot_ = -1;
}

// Creates the temporary file beside the target, open in fd_, and records it for the signal handlers;
// returns 0, or the system's reason it could not. The ending signals wait in this thread from the claim of
// the handlers' record until the file is recorded in it; one that reaches another thread meanwhile waits
// in its handler for the record.
int ReportFile::createTemporary() {
    sigset_t ending, previous;
    sigemptyset(&ending);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&ending, signal);
    pthread_sigmask(SIG_BLOCK, &ending, &previous);
    struct Unblock {
        const sigset_t& previous;
        ~Unblock() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    } unblock{previous};

    const int slot = claimPending();
    // The suffix keeps the temporary name within NAME_MAX however long the target's name is.
    const std::string stem = targetName_.substr(0, NAME_MAX - 11);
    std::string name;
    int fd = -1;
    int reason = 0;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        name = stem + "." + randomSuffix() + ".tmp";
        fd = ::openat(directory_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        reason = errno;
        if (fd < 0 && reason != EEXIST) break;
    }
    struct stat created;
    if (fd >= 0 && ::fstat(fd, &created) != 0) {
        reason = errno;
        ::close(fd);
        ::unlinkat(directory_, name.c_str(), 0);
        fd = -1;
    }
    if (fd < 0) {
        releasePending(slot);
        return reason != 0 ? reason : EIO;
    }
    fd_ = fd;
    tempName_ = name;
    tempDevice_ = created.st_dev;
    tempInode_ = created.st_ino;
    pendingSlot_ = armPending(slot, directory_, tempName_, tempDevice_, tempInode_);
    return 0;
}

void ReportFile::commit(const std::string& document) {
    if (committed_) throw writeError(path_);
    committed_ = true;  // one attempt per claim, whatever becomes of it
    const bool inPlace = directory_ < 0;
    if (!inPlace) {
        if (const int reason = createTemporary(); reason != 0) throw writeError(path_, reason);
    }
    if (fd_ < 0) throw writeError(path_);
    const bool written = writeAll(fd_, document);
    const bool closed = closeChecked(fd_);
    fd_ = -1;
    if (!written || !closed) {
        removeTemporary();
        throw writeError(path_);
    }
    if (!inPlace && ::renameat(directory_, tempName_.c_str(), directory_, targetName_.c_str()) != 0) {
        const int reason = errno;
        removeTemporary();
        throw writeError(path_, reason);
    }
    tempName_.clear();  // renamed into place: the record goes, the file stays
    releasePending(pendingSlot_);
    pendingSlot_ = -1;
}

void ReportFile::commit(const Writer& write) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    write(out);
    if (!out) throw writeError(path_);
    commit(out.str());
}

void writeReportFile(const std::string& path, const std::string& document) {
    ReportFile(path).commit(document);
}

void writeReportFile(const std::string& path, const ReportFile::Writer& write) {
    ReportFile(path).commit(write);
}

}  // namespace varnhold
