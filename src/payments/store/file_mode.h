// Owner-only migration: replaces a file whose permission bits let the group
// or others in by an owner-only copy of it at the same path.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "base/file.h"
#include "base/fs_error.h"

namespace zav::payments {

// Takes the open `file` (found too permissive at `path`), copies its bytes
// to a fresh 0600 file beside it, syncs that and renames it over `path`.
// Returns the new file, opened for reading and appending. Synchronous: run
// it on the blocking pool. The caller holds the file's store lock.
[[nodiscard]] base::Result<base::File, base::FsError> migrate_to_a_fresh_owner_only_file(
    const std::filesystem::path& path, base::File file);

}  // namespace zav::payments
