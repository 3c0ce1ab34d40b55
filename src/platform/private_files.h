#pragma once

// Files of the per-user data folder that no other local user may read: the
// attendance history and the account are in them.

#include <filesystem>
#include <string_view>

namespace orvo::platform {

// Creates `folder` with any missing parents. On POSIX the folder itself is
// made 0700, and an existing one of this user with wider rights is narrowed
// to it; on Windows the per-user folder already carries the user's ACL and
// the folder is only created. Throws std::filesystem::filesystem_error.
void create_private_folder(const std::filesystem::path& folder);

// Makes `file` readable and writable by this user alone before its first
// use: a missing file is created empty with 0600, an existing regular file
// with wider rights (one written by an earlier version under the umask's
// 0644) is narrowed to its owner's bits. A link is never followed to create
// one. Files a program such as SQLite makes beside it (its -wal and -shm)
// take these rights from it. On Windows the file inherits the per-user
// folder's ACL and nothing is done. Never throws: whatever fails here is left
// to the caller's own open, which names it.
void make_private_file(const std::filesystem::path& file);

// Appends `bytes` to `file` in one write, creating it readable and writable by
// this user alone (0600 on POSIX). Throws std::system_error whose message
// names the file and gives the system's reason.
void append_to_private_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace orvo::platform
