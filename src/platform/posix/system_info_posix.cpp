#include "platform/system_info.h"

#include <limits.h>
#include <mntent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

namespace orvo::platform {
namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The value of "key: value" lines in /proc files, such as "MemTotal" or
// "model name".
std::optional<std::string> proc_value(const char* path, const std::string& key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (trimmed(line.substr(0, colon)) == key) return trimmed(line.substr(colon + 1));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> meminfo_bytes(const std::string& key) {
  const auto value = proc_value("/proc/meminfo", key);  // "16318712 kB"
  if (!value) return std::nullopt;
  char* end = nullptr;
  const unsigned long long kib = std::strtoull(value->c_str(), &end, 10);
  if (end == value->c_str()) return std::nullopt;
  return static_cast<std::uint64_t>(kib) * 1024;
}

bool is_removable_block_device(const std::string& device) {
  // /dev/sdb1 -> /sys/class/block/sdb1 -> its disk's "removable" flag
  const auto slash = device.rfind('/');
  const std::string name = device.substr(slash + 1);
  for (const std::string& path :
       {"/sys/class/block/" + name + "/removable", "/sys/class/block/" + name + "/../removable"}) {
    std::ifstream flag(path);
    int value = 0;
    if (flag >> value) return value == 1;
  }
  return false;
}

// The Windows kind of a mounted file system; nullopt for the kernel's own file
// systems (proc, sysfs, cgroup, ...), which are not drives at all.
std::optional<DriveType> drive_type(const mntent& entry) {
  const std::string type = entry.mnt_type;
  const std::string source = entry.mnt_fsname;
  static const std::set<std::string> remote = {"nfs",        "nfs4", "cifs", "smb3", "smbfs",    "sshfs",
                                               "fuse.sshfs", "9p",   "afs",  "ceph", "glusterfs"};
  static const std::set<std::string> optical = {"iso9660", "udf"};
  if (remote.count(type)) return DriveType::remote;
  if (type == "tmpfs" || type == "ramfs") return DriveType::ramdisk;
  if (source.rfind("/dev/", 0) != 0) return std::nullopt;
  if (optical.count(type)) return DriveType::cdrom;
  if (source.rfind("/dev/loop", 0) == 0) return std::nullopt;  // disk images of snaps and the like
  return is_removable_block_device(source) ? DriveType::removable : DriveType::fixed;
}

class PosixSystemInfo final : public SystemInfo {
 public:
  std::optional<MemoryStatus> memory_status() override {
    const auto total = meminfo_bytes("MemTotal");
    const auto available = meminfo_bytes("MemAvailable");
    if (!total || !available) return std::nullopt;
    return MemoryStatus{*total, *available};
  }

  std::vector<LogicalDrive> logical_drives() override {
    std::vector<LogicalDrive> drives;
    FILE* mounts = setmntent("/proc/self/mounts", "r");
    if (!mounts) return drives;
    std::set<dev_t> seen;  // a device mounted twice (bind mounts) is one drive
    mntent entry{};
    char buffer[4096];
    while (getmntent_r(mounts, &entry, buffer, sizeof buffer)) {
      const auto type = drive_type(entry);
      if (!type) continue;
      struct stat info {};
      if (stat(entry.mnt_dir, &info) != 0 || !seen.insert(info.st_dev).second) continue;
      drives.push_back({entry.mnt_dir, *type});
    }
    endmntent(mounts);
    return drives;
  }

  std::optional<VolumeSpace> volume_space(const std::string& root) override {
    struct statvfs info {};
    if (statvfs(root.c_str(), &info) != 0) return std::nullopt;
    const std::uint64_t unit = info.f_frsize ? info.f_frsize : info.f_bsize;
    return VolumeSpace{static_cast<std::uint64_t>(info.f_blocks) * unit,
                       static_cast<std::uint64_t>(info.f_bfree) * unit};
  }

  std::optional<std::string> processor_name() override {
    auto name = proc_value("/proc/cpuinfo", "model name");
    if (!name || name->empty()) return std::nullopt;
    return name;
  }

  std::string host_name() override {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
  }

  std::optional<std::string> login_name() override {
    // The account the program runs as; the session's login name only when the
    // account has no entry.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
        found->pw_name[0]) {
      return std::string(found->pw_name);
    }
    char name[LOGIN_NAME_MAX + 1] = {};
    if (getlogin_r(name, sizeof name) == 0 && name[0]) return std::string(name);
    return std::nullopt;
  }

  OsRelease os_release() override {
    utsname names{};
    if (uname(&names) != 0) return {};
    return {names.sysname, names.release, names.version, names.machine};
  }

  std::optional<unsigned> logical_processor_count() override {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    if (count <= 0) return std::nullopt;
    return static_cast<unsigned>(count);
  }

  std::optional<std::string> environment_variable(const std::string& name) override {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  }
};

}  // namespace

std::shared_ptr<SystemInfo> system_info() {
  static const auto info = std::make_shared<PosixSystemInfo>();
  return info;
}

}  // namespace orvo::platform
