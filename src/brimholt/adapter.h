// BlobAdapter: the interface of every blob back end, held as a shared object
// by the registry and by everything that uses it. Implementations are safe
// for concurrent use.
//
// Every asynchronous operation yields its result once; the adapter and the
// reference passed in must stay alive until it completes (callers hold the
// adapter's shared handle and await at once). The defaults are those an
// adapter keeps when it has nothing better to do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "brimholt/blob_ref.h"
#include "brimholt/byte_stream.h"
#include "brimholt/encoding.h"
#include "brimholt/error.h"
#include "brimholt/task.h"

namespace zav::brimholt {

struct BlobStat {
  std::optional<uint64_t> modified_ms;  // since the Unix epoch, when the back end knows it
  uint64_t size = 0;
  std::optional<Encoding> encoding;  // absent for Small
  // Two small counters every adapter of the system leaves at 0.
  uint32_t counter32 = 0;
  uint8_t counter8 = 0;
  friend bool operator==(const BlobStat&, const BlobStat&) = default;
};

// The cap of the default stream store.
inline constexpr uint64_t kStoreStreamCapBytes = 17'179'869'184;

template <class T>
using BlobResult = base::Result<T, BlobError>;

class BlobAdapter {
 public:
  virtual ~BlobAdapter() = default;

  [[nodiscard]] virtual std::string_view adapter_id() const = 0;
  // Empty: every scheme is accepted.
  [[nodiscard]] virtual std::vector<std::string> accepted_schemes() const { return {}; }
  virtual Task<BlobResult<void>> store(const BlobRef& ref, base::Bytes data) = 0;
  virtual Task<BlobResult<base::Bytes>> fetch(const BlobRef& ref) = 0;
  // Bytes [start, end).
  virtual Task<BlobResult<base::Bytes>> fetch_range(const BlobRef& ref, uint64_t start, uint64_t end) = 0;
  virtual Task<BlobResult<bool>> exists(const BlobRef& ref) = 0;
  virtual Task<BlobResult<BlobByteStreamBox>> fetch_stream(const BlobRef& ref) = 0;
  // Default: gathers the stream in memory (capped at kStoreStreamCapBytes),
  // then calls this adapter's `store`.
  virtual Task<BlobResult<void>> store_stream(const BlobRef& ref, BlobByteStreamBox stream,
                                              std::optional<uint64_t> size_hint);
  // The interface's `delete`. Default: succeeds doing nothing.
  virtual Task<BlobResult<void>> delete_blob(const BlobRef& ref);
  // Default: succeeds doing nothing.
  virtual Task<BlobResult<void>> prefetch(const BlobRef& ref);
  // Default: what the reference alone says (its size and encoding).
  virtual Task<BlobResult<BlobStat>> stat(const BlobRef& ref);
  // Default: empty.
  virtual Task<BlobResult<std::vector<BlobRef>>> list();
  // The interface's last yes/no query; every adapter of the system answers
  // false and nothing asks it.
  [[nodiscard]] virtual bool flag_query() const { return false; }
};

// The BlobStat a reference alone gives.
[[nodiscard]] BlobStat stat_from_ref(const BlobRef& ref);

}  // namespace zav::brimholt
