#pragma once
// Redirects a standard stream into a string for the lifetime of the object.

#include <ostream>
#include <sstream>
#include <string>

namespace varnhold::testing {

class StreamCapture {
  public:
    explicit StreamCapture(std::ostream& stream) : stream_(stream), saved_(stream.rdbuf(buffer_.rdbuf())) {}
    ~StreamCapture() { stream_.rdbuf(saved_); }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    std::string text() const { return buffer_.str(); }

  private:
    std::ostream& stream_;
    std::ostringstream buffer_;
    std::streambuf* saved_;
};

}  // namespace varnhold::testing
