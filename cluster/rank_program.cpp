#include <iostream>
#include <streambuf>

#include "cluster/cluster.h"
#include "common/program_exit.h"
#include "gpu/check.h"

namespace varnhold {
namespace {

// Takes whatever is written and keeps none of it.
class DiscardBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// Only rank 0 writes to standard output; the other ranks' output goes nowhere while they run.
class QuietOtherRanks {
  public:
    QuietOtherRanks() {
        if (clusterPlace().rank != 0) saved_ = std::cout.rdbuf(&discard_);
    }
    ~QuietOtherRanks() {
        if (saved_ != nullptr) std::cout.rdbuf(saved_);
    }
    QuietOtherRanks(const QuietOtherRanks&) = delete;
    QuietOtherRanks& operator=(const QuietOtherRanks&) = delete;

  private:
    DiscardBuffer discard_;
    std::streambuf* saved_ = nullptr;
};

}  // namespace

int runAsRanks(const char* program, const std::function<void()>& body) {
    const ClusterSession session;
    const QuietOtherRanks quiet;
    const ProgramOutcome outcome = runProgramBody([&] {
        checkDeviceSettings();
        body();
    });
    return agreeOnExit(outcome.failed, outcome.message,
                       [program](const std::string& text) { printErrorLine(program, text); });
}

}  // namespace varnhold
