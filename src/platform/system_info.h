#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvo::platform {

// The raw facts about the machine that the inventory is made of, each as the
// operating system reports it. No fact is interpreted here; what counts as a
// usable value is decided by the caller. A fact the system cannot tell is
// empty (nullopt, an empty text or list), never an error.

struct MemoryStatus {
  std::uint64_t total_bytes = 0;      // physical memory
  std::uint64_t available_bytes = 0;  // physical memory available now
};

// Drive kinds with the values of GetDriveTypeW.
enum class DriveType : unsigned {
  unknown = 0,
  no_root_dir = 1,
  removable = 2,
  fixed = 3,
  remote = 4,
  cdrom = 5,
  ramdisk = 6,
};

struct LogicalDrive {
  std::string root;  // Windows: "C:\"; elsewhere a mount point such as "/"
  DriveType type = DriveType::unknown;
};

struct VolumeSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;  // all free bytes of the volume, not only the caller's quota
};

struct OsRelease {
  std::string name;     // "Windows", "Linux"
  std::string release;  // "10", "11"; a kernel release such as "6.1.0-18-amd64"
  // "10.0.19045"; the distribution's name from os-release ("Debian GNU/Linux 12
  // (bookworm)"), the kernel's build text when there is none
  std::string version;
  std::string machine;  // "AMD64", "ARM64"; "x86_64", "aarch64"
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;

  virtual std::optional<MemoryStatus> memory_status() = 0;
  // Windows: the drive letters A to Z in order, each with its kind. Elsewhere:
  // the mounted file systems, one per device, with a kind derived the same way
  // (block device: fixed or removable; network, optical, memory file systems).
  virtual std::vector<LogicalDrive> logical_drives() = 0;
  virtual std::optional<VolumeSpace> volume_space(const std::string& root) = 0;
  // Windows: the registry's ProcessorNameString of processor 0. Elsewhere: the
  // first "model name" of /proc/cpuinfo.
  virtual std::optional<std::string> processor_name() = 0;
  virtual std::string host_name() = 0;
  // The login name of the user running this program.
  virtual std::optional<std::string> login_name() = 0;
  virtual OsRelease os_release() = 0;
  virtual std::optional<unsigned> logical_processor_count() = 0;
  // nullopt when the variable is not set; it may be set and empty.
  virtual std::optional<std::string> environment_variable(const std::string& name) = 0;
};

std::shared_ptr<SystemInfo> system_info();

}  // namespace orvo::platform
