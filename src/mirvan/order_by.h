// The result orders of task and memory queries, with their host spellings,
// and the stable sort behind them. A descending order sorts on the reversed
// key (it is not the ascending result read backwards), so records with
// equal keys keep the same relative order both ways.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zav::mirvan {

enum class ResultOrder : uint8_t {
  IdAsc = 0,        // "id_asc"
  IdDesc = 1,       // "id_desc"
  CreatedAsc = 2,   // "created_asc"
  CreatedDesc = 3,  // "created_desc"
  UpdatedAsc = 4,   // "updated_asc"
  UpdatedDesc = 5,  // "updated_desc"
};

using TasksOrderBy = ResultOrder;
using MemoriesOrderBy = ResultOrder;

[[nodiscard]] std::string_view to_string(ResultOrder order);
[[nodiscard]] std::optional<ResultOrder> parse_result_order(std::string_view text);

// Sorts `items` stably by `order`; `record(item)` gives the record with `id`,
// `created_ns` and `updated_ns`.
template <class T, class Record>
void sort_by_order(std::vector<T>& items, ResultOrder order, Record record) {
  auto key = [order, &record](const T& item) -> uint64_t {
    const auto& r = record(item);
    switch (order) {
      case ResultOrder::IdAsc:
      case ResultOrder::IdDesc:
        return r.id;
      case ResultOrder::CreatedAsc:
      case ResultOrder::CreatedDesc:
        return r.created_ns;
      case ResultOrder::UpdatedAsc:
      case ResultOrder::UpdatedDesc:
        return r.updated_ns;
    }
    return r.id;
  };
  const bool descending = order == ResultOrder::IdDesc || order == ResultOrder::CreatedDesc ||
                          order == ResultOrder::UpdatedDesc;
  if (descending) {
    std::stable_sort(items.begin(), items.end(), [&key](const T& a, const T& b) { return key(a) > key(b); });
  } else {
    std::stable_sort(items.begin(), items.end(), [&key](const T& a, const T& b) { return key(a) < key(b); });
  }
}

}  // namespace zav::mirvan
