#pragma once
// The few file calls whose POSIX and Windows forms differ, for the state
// files and the ledger. Descriptors are the C runtime's on both systems;
// failures are errno values, which os_error_text turns into the texts users
// see.
#include <filesystem>
#include <span>
#include <string_view>

namespace varn::util {

// An existing file for reading, never inherited by children. Opening never
// waits: a FIFO under the name is opened, not waited on. -1 with errno set.
int open_for_reading(const std::filesystem::path& file);

// A new file only this user may read or write, refusing an existing name (a
// link planted there is not followed). -1 with errno set.
int create_private_file(const std::filesystem::path& file);

// Each answers 0 or an errno value.
// Writes every byte of the pieces in order, in few system calls: gathered
// from where they lie where the system can (no copy, no buffer), joined into
// large writes where it cannot.
int write_pieces(int fd, std::span<const std::string_view> pieces);
int sync_file(int fd);
// Makes the renames and removals inside `dir` durable (a no-op where the
// rename itself is written through).
int sync_directory(const std::filesystem::path& dir);
// Renames `from` over `to`, replacing it at once.
int replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
int hard_link(const std::filesystem::path& existing, const std::filesystem::path& link);
// Removes a file; a name that is not there is no failure.
int remove_file(const std::filesystem::path& file);

}  // namespace varn::util
