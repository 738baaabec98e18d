// RowStream: the rows of a finished query, handed out one poll at a time.
//
// The rows are complete before the stream exists. Each poll consumes one
// row: while the shared cancel flag is clear it yields that row, once the
// flag is set it yields "query cancelled" in its place, so the stream always
// ends after exactly as many items as there were rows. The flag is read
// afresh on every poll.
//
// Confined to one thread at a time; the flag may be set from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ulbrin/error.h"
#include "ulbrin/result_row.h"

namespace zav::ulbrin {

class RowStream {
 public:
  using Item = base::Result<ResultRow, ZuraError>;

  RowStream(std::vector<ResultRow> rows, std::shared_ptr<const std::atomic<bool>> cancelled)
      : rows_(std::move(rows)), cancelled_(std::move(cancelled)) {}

  // The next item, or nothing once every row has been consumed.
  [[nodiscard]] std::optional<Item> next();
  // (lower, upper) bounds of the items left; both are exact.
  [[nodiscard]] std::pair<size_t, size_t> size_hint() const noexcept {
    return {rows_.size() - next_, rows_.size() - next_};
  }

 private:
  std::vector<ResultRow> rows_;
  size_t next_ = 0;
  std::shared_ptr<const std::atomic<bool>> cancelled_;
};

[[nodiscard]] inline RowStream stream_from_vec(std::vector<ResultRow> rows,
                                               std::shared_ptr<const std::atomic<bool>> cancelled) {
  return RowStream(std::move(rows), std::move(cancelled));
}

}  // namespace zav::ulbrin
