#pragma once

#include <memory>
#include <string>

#include "platform/system_info.h"

namespace orvo::platform {

// The system facts read below another root folder: its proc/meminfo,
// proc/cpuinfo, proc/self/mounts, sys/class/block and etc/os-release. The
// system calls (uname, statvfs, the host and login names) stay the machine's
// own. For tests that give a source missing or unusual content.
std::shared_ptr<SystemInfo> posix_system_info(const std::string& root);

}  // namespace orvo::platform
