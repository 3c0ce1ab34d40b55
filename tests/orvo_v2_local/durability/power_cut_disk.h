#pragma once

// What a power cut leaves on the disk. A recorder sees every step the program
// takes on the files under one folder: through a SQLite VFS that wraps the
// default one (the journal and its -wal file), and through the durable-file
// trace (config.json and its temporary files). A cut state is then built from
// the steps before a chosen moment, as the file system could have left them.
//
// The rules assumed are those of ext4 mounted data=ordered (its default),
// taken conservatively, as POSIX promises them and no more:
// - What a file held when its last fsync/fdatasync returned is kept.
// - Writes and truncations of a file made after its last sync reach the disk
//   each on its own or not at all, in any combination; a write that reaches
//   it may be torn, with only some of its 512-byte sectors written (bytes
//   outside the write are never harmed, SQLite's powersafe-overwrite).
// - Names in a folder (create, rename, unlink) are kept once that folder was
//   synced. The later ones reach the disk in the order they were made (the
//   file system's journal commits metadata in order), so a cut keeps any
//   prefix of them. An fsync of a file is not taken to make its name durable,
//   nor is a rename taken to flush the renamed file's data first.
// - The -shm file is SQLite's memory: it is never part of a cut state, and
//   SQLite rebuilds it from the -wal file.
// - SQLite's unix VFS syncs the folder itself at the first sync of a -wal or
//   rollback journal it created, and at an unlink it asks to sync; the VFS
//   shim records those folder syncs where the unix VFS makes them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace orvo::test {

struct DiskStep {
  enum Kind { Create, Write, Truncate, Sync, SyncFolder, Rename, Unlink, Mark };
  Kind kind = Mark;
  int inode = -1;            // Create, Write, Truncate, Sync, Rename, Unlink
  std::string path;          // relative to the root: Create, Unlink, Rename (from); SyncFolder (folder)
  std::string to;            // Rename
  std::uint64_t offset = 0;  // Write; the new size for Truncate
  std::string bytes;         // Write; the text of a Mark
};

// Records the steps of the files under `root` while it is alive. One at a
// time per process: it installs itself as the default SQLite VFS and the
// durable-file trace, and takes both back when destroyed.
class DiskRecorder {
 public:
  explicit DiskRecorder(std::filesystem::path root);
  ~DiskRecorder();
  DiskRecorder(const DiskRecorder&) = delete;
  DiskRecorder& operator=(const DiskRecorder&) = delete;

  // Stops recording (the checker's own reads and writes are not the run's).
  void stop();
  // A mark in the sequence: something the test learnt at this moment.
  std::size_t mark(const std::string& text);
  std::vector<DiskStep> steps() const;
  // The first step the run made itself: earlier ones stand for the files
  // that were there when recording began.
  std::size_t first_cut() const { return first_cut_; }

  // Used by the VFS shim and the trace.
  bool recording() const { return recording_; }
  int open_file(const std::filesystem::path& path);  // the inode of the name, created when new
  void step(DiskStep s);
  void step_on_path(DiskStep::Kind kind, const std::filesystem::path& path);
  std::string relative(const std::filesystem::path& path) const;
  bool under_root(const std::filesystem::path& path) const;
  int inode_of(const std::string& relative_path);

 private:
  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::vector<DiskStep> steps_;
  std::map<std::string, int> names_;  // the live names
  int next_inode_ = 0;
  std::size_t first_cut_ = 0;
  bool recording_ = true;
};

// The file system as a cut leaves it, built step by step.
class CutStateBuilder {
 public:
  explicit CutStateBuilder(const std::vector<DiskStep>& steps) : steps_(steps) {}

  // Applies the steps before `cut` (which never goes back).
  void advance_to(std::size_t cut);
  // Writes one state the cut may leave into `folder` (emptied first).
  // keep_everything: every step before the cut reached the disk.
  void write_state(const std::filesystem::path& folder, std::mt19937_64& random, bool keep_everything) const;
  std::size_t position() const { return next_; }

 private:
  struct Inode {
    std::string durable;
    std::vector<std::size_t> pending;  // Write and Truncate steps since the last sync
  };
  struct Folder {
    std::map<std::string, int> durable;
    std::vector<std::size_t> pending;  // Create, Rename and Unlink steps since the last sync
  };
  static void apply_name_step(std::map<std::string, int>& names, const DiskStep& s);

  const std::vector<DiskStep>& steps_;
  std::size_t next_ = 0;
  std::map<int, Inode> inodes_;
  std::map<std::string, Folder> folders_;
};

std::string folder_of(const std::string& relative_path);

}  // namespace orvo::test
