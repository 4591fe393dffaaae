#pragma once
// Report files written whole or not at all. A report goes to a temporary file of its own, made beside its
// target when the report is written, and replaces the target only once it is completely written: a failed
// or interrupted run never leaves a cut report, never destroys the previous one, and two runs writing one
// path each leave a complete report (the last to finish wins). The temporary file exists only while the
// report is written, and is removed on every way out then: an error, or the signals SIGTERM, SIGINT,
// SIGHUP, SIGQUIT and SIGPIPE (a closed standard output pipe). A run killed outright (SIGKILL) during the
// work leaves nothing behind.
//
// Use: claim the file before the work, so that a path that can never be written ends the run before it
// starts, then commit the document once it is known:
//
//     ReportFile report(path);                 // before the work
//     ...
//     report.commit([&](std::ostream& out) { out << "{\n" ... << "}\n"; });
//
// or, when there is nothing to check first, writeReportFile(path, document) in one call.

#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string>

namespace varnhold {

class ReportFile {
  public:
    // Writes the document to the stream it is given: a fresh stream of the classic "C" locale with the
    // default format flags, so the document's numbers never carry a locale's separators.
    using Writer = std::function<void(std::ostream&)>;

    // Claims the report file at path:
    // - missing parent directories are created; one that cannot be raises std::filesystem::filesystem_error;
    // - a directory is refused;
    // - a path that names something other than a regular file (a device such as /dev/stdout, /dev/null or
    //   /dev/full, a FIFO) is opened now and written in place at commit;
    // - otherwise the file's name must fit the file system and this process must be able to create a file
    //   in its directory (tried with a temporary file, removed at once); at commit a temporary file "<name>.XXXXXX.tmp"
    //   is created beside the file to be replaced, never over an existing name and never through a link, with the mode
    //   of a new file (0666 less the umask). A path that is a symbolic link to a regular file replaces the file it
    //   leads to, and the link stays.
    // Raises std::runtime_error "failed to open json output: " + path when the file cannot be claimed, with
    // the system's reason when there is one (": File name too long", ": Permission denied").
    // Also installs, once per process, the handlers that remove temporary files on the signals above;
    // a signal that was ignored or handled when the first file is claimed keeps its disposition.
    explicit ReportFile(const std::string& path);
    // Removes the temporary file unless the report was committed.
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Writes the document and moves it into place; at most one commit per claim. Every write and the
    // close are checked: a short write, a full disk or a file-size limit (SIGXFSZ does not end the process
    // here) raises std::runtime_error "failed to write json output: " + path, as does a failed rename, with
    // the system's reason appended. After a failure the previous file at path is unchanged, except in place.
    void commit(const std::string& document);
    void commit(const Writer& write);

    const std::string& path() const { return path_; }

  private:
    int createTemporary();
    void removeTemporary() noexcept;

    std::string path_;        // as given: the messages name it
    std::string targetName_;  // the name replaced in directory_
    std::string tempName_;    // the temporary file while the report is written, else empty
    int directory_ = -1;      // the directory of the temporary file and of the file it replaces; -1 in place
    int fd_ = -1;
    dev_t tempDevice_ = 0;
    ino_t tempInode_ = 0;
    int pendingSlot_ = -1;  // the signal handlers' record of the temporary file, or -1
    bool committed_ = false;
};

// Claims path and commits the document at once.
void writeReportFile(const std::string& path, const std::string& document);
void writeReportFile(const std::string& path, const ReportFile::Writer& write);

}  // namespace varnhold
