#include "common/version.h"

#ifndef VARNHOLD_VERSION
#define VARNHOLD_VERSION "unknown"
#endif

namespace varnhold {

const char* programVersion() {
    return VARNHOLD_VERSION;
}

}  // namespace varnhold
