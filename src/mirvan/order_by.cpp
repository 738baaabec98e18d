#include "mirvan/order_by.h"

#include <array>
#include <utility>

namespace zav::mirvan {

namespace {

constexpr std::array<std::pair<ResultOrder, std::string_view>, 6> kSpellings{{
    {ResultOrder::IdAsc, "id_asc"},
    {ResultOrder::IdDesc, "id_desc"},
    {ResultOrder::CreatedAsc, "created_asc"},
    {ResultOrder::CreatedDesc, "created_desc"},
    {ResultOrder::UpdatedAsc, "updated_asc"},
    {ResultOrder::UpdatedDesc, "updated_desc"},
}};

}  // namespace

std::string_view to_string(ResultOrder order) { return kSpellings[static_cast<size_t>(order)].second; }

std::optional<ResultOrder> parse_result_order(std::string_view text) {
  for (const auto& [order, name] : kSpellings) {
    if (name == text) return order;
  }
  return std::nullopt;
}

}  // namespace zav::mirvan
