// FileSystemAdapter: the BlobAdapter that keeps whole Small blobs as files
// under a root directory, at root/XX/H (H the 64 hex digits of the hash, XX
// its first two). Writes are verified, atomic and durable; all file work runs
// on the runtime's blocking pool, at most 64 operations of one adapter at a
// time. Manifest and Tree references are refused.
//
// The root is opened once and held as a directory descriptor; every
// operation walks from it one component at a time without following
// symbolic links (the layout holds none), so no link planted under the root
// can lead an operation outside it. Files and folders it creates are
// owner-only.
//
// Safe for concurrent use; each blocking job holds its own reference to the
// adapter's shared state, so it finishes even if the caller goes away.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brimholt/adapter.h"

namespace zav::brimholt {

// How a URI is shown in error texts: at most its first 256 bytes (cut back
// to a character boundary), control characters as \xHH, and "…" when cut.
[[nodiscard]] std::string sanitize_uri_for_error(std::string_view uri);

class FileSystemAdapter final : public BlobAdapter {
 public:
  // Touches nothing on disk.
  [[nodiscard]] static std::shared_ptr<FileSystemAdapter> create(std::string adapter_id, std::filesystem::path root);

  // root/XX/H.
  [[nodiscard]] static std::filesystem::path path_for(const std::filesystem::path& root, const BlobHash& hash);

  [[nodiscard]] std::string_view adapter_id() const override;
  [[nodiscard]] std::vector<std::string> accepted_schemes() const override { return {"file"}; }
  Task<BlobResult<void>> store(const BlobRef& ref, base::Bytes data) override;
  Task<BlobResult<base::Bytes>> fetch(const BlobRef& ref) override;
  Task<BlobResult<base::Bytes>> fetch_range(const BlobRef& ref, uint64_t start, uint64_t end) override;
  Task<BlobResult<bool>> exists(const BlobRef& ref) override;
  Task<BlobResult<BlobByteStreamBox>> fetch_stream(const BlobRef& ref) override;
  Task<BlobResult<void>> delete_blob(const BlobRef& ref) override;
  Task<BlobResult<BlobStat>> stat(const BlobRef& ref) override;

  struct Shared;
  explicit FileSystemAdapter(std::shared_ptr<Shared> shared);
  ~FileSystemAdapter() override;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace zav::brimholt
