// Directory store and fetch: a local tree becomes one blob per regular file
// plus a manifest blob in a mesh blob store; another node rebuilds the tree
// from the holder over chunk transfers, in a hidden temporary directory
// beside the destination, and swaps it in only once it is complete.
//
// The fetch trusts nothing of the manifest: every entry path and link is
// checked, the tree is built through directory descriptors that never
// follow a link, file modes keep only permission bits under the umask, and
// sizes are checked against the references.
//
// Each call runs as one task on the caller's runtime and hands blocking
// file work to its blocking pool; arguments are taken by value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "brimholt/blob_ref.h"
#include "brimholt/dir/dir_error.h"
#include "brimholt/task.h"

namespace zav::zura {
class ZuraNode;
}

namespace zav::brimholt {

class ZuraBlobAdapter;

struct FetchDirStats {
  uint64_t files_written = 0;
  uint64_t dirs_created = 0;
  uint64_t symlinks_created = 0;
  uint64_t bytes_written = 0;
  friend bool operator==(const FetchDirStats&, const FetchDirStats&) = default;
};

// The manifest's reference.
Task<base::Result<BlobRef, DirError>> store_dir(std::shared_ptr<ZuraBlobAdapter> adapter, std::filesystem::path root);

Task<base::Result<FetchDirStats, DirError>> fetch_dir(std::shared_ptr<zura::ZuraNode> mesh, uint64_t source_id,
                                                      BlobRef manifest_ref, std::filesystem::path dest,
                                                      size_t fetch_concurrency = 0);

// The whole content of a Small or Manifest blob from `source_id`, checked
// against the sizes the reference declares.
Task<base::Result<base::Bytes, BlobError>> transfer_fetch_blob(std::shared_ptr<zura::ZuraNode> mesh,
                                                               uint64_t source_id, BlobRef blob);

// Distinct names for temporary and backup directories.
[[nodiscard]] uint64_t unique_suffix();

}  // namespace zav::brimholt
