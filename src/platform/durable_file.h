#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace orvo::platform {

// Replaces `target` with `contents` so that, whenever the process or the
// machine stops, the file holds either its old or its new content whole: the
// content goes to a temporary file beside it, is flushed to the disk, and the
// temporary file is renamed over `target`. Throws std::runtime_error (a
// std::system_error where the OS gives a code) naming the file; `target` is
// then as it was and the temporary file is gone.
void replace_file_durably(const std::filesystem::path& target, std::string_view contents);

// Makes the folder entry of a newly created `file` durable, so that a crash of
// the machine right after it was made cannot lose the file itself. Never
// throws; on Windows the file system keeps the entry with the file.
void sync_folder_entry(const std::filesystem::path& file);

// The temporary file of one replacement: "{target}.{16 hex digits}.tmp" in
// the same folder, so the rename never crosses a file system.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Removes the temporary files of replacements of `target` that died halfway
// (the process was killed between create and rename) and are older than
// `min_age`, so no replacement still under way loses its file. Never throws.
void remove_stale_temporaries(const std::filesystem::path& target, std::chrono::seconds min_age);

// Sees, in order, each step that the functions above take on the disk, so a
// test can rebuild what a power cut at any moment would leave (the POSIX
// implementation reports them; the Windows one does not). Unset (the
// default) it costs one atomic load per step.
class DurableFileTrace {
 public:
  virtual ~DurableFileTrace() = default;
  virtual void created(const std::filesystem::path& file) = 0;
  virtual void wrote(const std::filesystem::path& file, std::uint64_t offset, std::string_view bytes) = 0;
  virtual void synced(const std::filesystem::path& file) = 0;
  virtual void synced_folder(const std::filesystem::path& folder) = 0;
  virtual void renamed(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual void removed(const std::filesystem::path& file) = 0;
};

// Null ends the tracing. Not for production code.
void set_durable_file_trace(DurableFileTrace* trace);
DurableFileTrace* durable_file_trace();

}  // namespace orvo::platform
