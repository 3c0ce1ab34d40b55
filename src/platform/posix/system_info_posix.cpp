#include "platform/posix/system_info_posix.h"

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
std::optional<std::string> proc_value(const std::string& path, const std::string& key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (trimmed(line.substr(0, colon)) == key) return trimmed(line.substr(colon + 1));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> meminfo_bytes(const std::string& path, const std::string& key) {
  const auto value = proc_value(path, key);  // "16318712 kB"
  if (!value) return std::nullopt;
  char* end = nullptr;
  const unsigned long long kib = std::strtoull(value->c_str(), &end, 10);
  if (end == value->c_str()) return std::nullopt;
  return static_cast<std::uint64_t>(kib) * 1024;
}

bool is_removable_block_device(const std::string& root, const std::string& device) {
  // /dev/sdb1 -> /sys/class/block/sdb1 -> its disk's "removable" flag
  const auto slash = device.rfind('/');
  const std::string name = device.substr(slash + 1);
  const std::string block = root + "/sys/class/block/" + name;
  for (const std::string& path : {block + "/removable", block + "/../removable"}) {
    std::ifstream flag(path);
    int value = 0;
    if (flag >> value) return value == 1;
  }
  return false;
}

// The Windows kind of a mounted file system; nullopt for the kernel's own file
// systems (proc, sysfs, cgroup, ...), which are not drives at all.
std::optional<DriveType> drive_type(const std::string& root, const mntent& entry) {
  const std::string type = entry.mnt_type;
  const std::string source = entry.mnt_fsname;
  // Never destroyed: an inventory may still be collected while the process exits.
  static const auto& remote = *new std::set<std::string>{"nfs",        "nfs4", "cifs", "smb3", "smbfs",    "sshfs",
                                                         "fuse.sshfs", "9p",   "afs",  "ceph", "glusterfs"};
  static const auto& optical = *new std::set<std::string>{"iso9660", "udf"};
  if (remote.count(type)) return DriveType::remote;
  if (type == "tmpfs" || type == "ramfs") return DriveType::ramdisk;
  if (source.rfind("/dev/", 0) != 0) return std::nullopt;
  if (optical.count(type)) return DriveType::cdrom;
  if (source.rfind("/dev/loop", 0) == 0) return std::nullopt;  // disk images of snaps and the like
  return is_removable_block_device(root, source) ? DriveType::removable : DriveType::fixed;
}

// One value of an os-release file: KEY=value, the value possibly quoted with
// backslash escapes inside.
std::optional<std::string> os_release_value(const std::string& path, const std::string& key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = trimmed(line.substr(key.size() + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      const char quote = value.front();
      std::string unquoted;
      for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
        unquoted += value[i];
      }
      value = unquoted;
    }
    return trimmed(value);
  }
  return std::nullopt;
}

class PosixSystemInfo final : public SystemInfo {
 public:
  explicit PosixSystemInfo(std::string root) : root_(std::move(root)) {}

  std::optional<MemoryStatus> memory_status() override {
    const std::string path = root_ + "/proc/meminfo";
    const auto total = meminfo_bytes(path, "MemTotal");
    const auto available = meminfo_bytes(path, "MemAvailable");
    if (!total || !available) return std::nullopt;
    return MemoryStatus{*total, *available};
  }

  std::vector<LogicalDrive> logical_drives() override {
    std::vector<LogicalDrive> drives;
    FILE* mounts = setmntent((root_ + "/proc/self/mounts").c_str(), "r");
    if (!mounts) return drives;
    std::set<dev_t> seen;  // a device mounted twice (bind mounts) is one drive
    mntent entry{};
    char buffer[4096];
    while (getmntent_r(mounts, &entry, buffer, sizeof buffer)) {
      const auto type = drive_type(root_, entry);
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
    auto name = proc_value(root_ + "/proc/cpuinfo", "model name");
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

  // The kernel's name and release, and as the version the distribution's own
  // name for itself ("Debian GNU/Linux 12 (bookworm)"), which says more to a
  // person than the kernel's build text; that text only when no os-release
  // file names the system.
  OsRelease os_release() override {
    OsRelease release;
    utsname names{};
    if (uname(&names) == 0) release = {names.sysname, names.release, names.version, names.machine};
    for (const std::string& path : {root_ + "/etc/os-release", root_ + "/usr/lib/os-release"}) {
      const auto pretty = os_release_value(path, "PRETTY_NAME");
      if (pretty && !pretty->empty()) {
        release.version = *pretty;
        break;
      }
    }
    return release;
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

 private:
  std::string root_;
};

}  // namespace

std::shared_ptr<SystemInfo> system_info() {
  // Never destroyed: threads still running while the process exits use it.
  static const auto& info = *new std::shared_ptr<SystemInfo>(std::make_shared<PosixSystemInfo>(""));
  return info;
}

std::shared_ptr<SystemInfo> posix_system_info(const std::string& root) {
  return std::make_shared<PosixSystemInfo>(root);
}

}  // namespace orvo::platform
