#pragma once
// The version of the programs, fixed when the build is configured.

namespace varnhold {

// The project's version, followed by `git describe` of the source tree when it was configured from a
// repository ("0.1.0+6c035cf-dirty"); the project's version alone otherwise.
const char* programVersion();

}  // namespace varnhold
