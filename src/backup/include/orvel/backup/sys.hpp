#pragma once
// The backup code makes its file system calls through the platform's seam.
#include "orvel/platform/sys.hpp"

namespace orvel::backup {
namespace sys = platform::sys;
}  // namespace orvel::backup
