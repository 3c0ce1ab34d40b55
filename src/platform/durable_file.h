#pragma once

#include <chrono>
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

}  // namespace orvo::platform
