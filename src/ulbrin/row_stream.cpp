#include "ulbrin/row_stream.h"

namespace zav::ulbrin {

std::optional<RowStream::Item> RowStream::next() {
  if (next_ == rows_.size()) return std::nullopt;
  ResultRow row = std::move(rows_[next_++]);
  if (cancelled_ && cancelled_->load(std::memory_order_relaxed)) return Item(std::unexpect, ZuraError::cancelled());
  return Item(std::move(row));
}

}  // namespace zav::ulbrin
