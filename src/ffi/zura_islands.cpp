// Islands from C: matching and claiming them by criteria, publishing this
// node's own island record, and reserving or releasing one island.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "ffi/guard.h"
#include "ffi/text.h"
#include "ffi/zura.h"
#include "zura/fold/island_match.h"
#include "zura/fold/wire.h"
#include "zura/node/zura_node.h"

namespace zav::ffi {

namespace json = base::json;

namespace {

struct GangCriteriaJson {
  std::vector<std::string> tags_all;
  std::vector<std::string> tags_any;
  std::vector<std::vector<std::string>> tag_groups_all;
  std::optional<std::string> region;
  uint64_t min_units = 0;
  std::optional<float> max_load;
  std::optional<uint32_t> max_p50_latency_us;
  std::vector<std::string> require_all;
  std::vector<std::string> require_any;
  std::optional<std::string> selection;
  std::optional<float> load_band_target;
  std::optional<std::string> prefer_capability;
  static constexpr auto json_record() {
    using D = GangCriteriaJson;
    return json::record<D>("struct GangCriteriaJson", json::with_default("tags_all", &D::tags_all),
                           json::with_default("tags_any", &D::tags_any),
                           json::with_default("tag_groups_all", &D::tag_groups_all), json::opt("region", &D::region),
                           json::with_default("min_units", &D::min_units), json::opt("max_load", &D::max_load),
                           json::opt("max_p50_latency_us", &D::max_p50_latency_us),
                           json::with_default("require_all", &D::require_all),
                           json::with_default("require_any", &D::require_any),
                           json::opt("selection", &D::selection),
                           json::opt("load_band_target", &D::load_band_target),
                           json::opt("prefer_capability", &D::prefer_capability))
        .min_array(0);
  }
};

struct IslandRecordJson {
  uint64_t id = 0;
  std::vector<uint32_t> units;
  std::vector<std::string> capabilities;
  float load = 0;
  uint32_t p50_latency_us = 0;
  static constexpr auto json_record() {
    using D = IslandRecordJson;
    return json::record<D>("struct IslandRecordJson", json::field("id", &D::id), json::with_default("units", &D::units),
                           json::with_default("capabilities", &D::capabilities), json::with_default("load", &D::load),
                           json::with_default("p50_latency_us", &D::p50_latency_us))
        .min_array(1);
  }
};

constexpr Fail<int32_t> kZuraFail = fail_of<int32_t>(HandleKind::Zura);

[[nodiscard]] std::optional<zura::MatchCriteria> criteria_from_json(std::string_view text) {
  auto j = json::decode<GangCriteriaJson>(text);
  if (!j) return std::nullopt;
  zura::MatchCriteria c;
  if (j->selection) {
    auto policy = zura::selection_policy_from_name(*j->selection);
    if (!policy) return std::nullopt;
    c.selection = *policy;
    if (*policy == zura::SelectionPolicy::LoadBand && j->load_band_target) c.load_band_target = *j->load_band_target;
  }
  c.tags_all = std::move(j->tags_all);
  c.tags_any = std::move(j->tags_any);
  c.tag_groups_all = std::move(j->tag_groups_all);
  c.region = std::move(j->region);
  c.min_units = static_cast<size_t>(j->min_units);
  c.max_load = j->max_load;
  c.max_p50_latency_us = j->max_p50_latency_us;
  c.require_all = std::move(j->require_all);
  c.require_any = std::move(j->require_any);
  c.prefer_capability = std::move(j->prefer_capability);
  return c;
}

// Reads the criteria of a match or claim: -2 or -140 on a refused text.
int32_t read_criteria(const char* text, std::optional<zura::MatchCriteria>& out) {
  auto t = c_text(text);
  if (!t) return code(MeshCode::NotUtf8);
  out = criteria_from_json(*t);
  return out ? code(MeshCode::Ok) : code(MeshCode::BadIsland);
}

rt::Task<base::Result<std::optional<uint64_t>, bus::AdapterError>> claim_task(std::shared_ptr<zura::ZuraNode> node,
                                                                              zura::MatchCriteria criteria,
                                                                              uint64_t until_unix_us) {
  co_return co_await node->claim_island(std::move(criteria), until_unix_us);
}

rt::Task<base::Result<size_t, bus::AdapterError>> publish_task(std::shared_ptr<zura::ZuraNode> node,
                                                               zura::IslandRecord record) {
  co_return co_await node->publish_island_topology(std::move(record));
}

// A reservation (or, without a deadline, a release) and its outcome.
rt::Task<base::Result<zura::ReservationOutcome, bus::AdapterError>> reservation_task(
    std::shared_ptr<zura::ZuraNode> node, uint64_t island, std::optional<uint64_t> until_unix_us) {
  if (until_unix_us) co_return co_await node->reserve_island(island, *until_unix_us);
  co_return co_await node->release_island(island);
}

int32_t reservation(ZavZura* zura, uint64_t island, std::optional<uint64_t> until_unix_us, int32_t* out_outcome) {
  if (zura == nullptr || out_outcome == nullptr) return code(MeshCode::NullArgument);
  return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
    auto r = block_on_mesh(reservation_task(b.node, island, until_unix_us));
    if (!r) return code(MeshCode::NodeFailed);
    if (!*r) return adapter_err_code(r->error());
    *out_outcome = static_cast<int32_t>(r->value());
    return code(MeshCode::Ok);
  });
}

}  // namespace
}  // namespace zav::ffi

using namespace zav::ffi;
namespace zura = zav::zura;
namespace json = zav::base::json;

extern "C" {

ZAV_EXPORT int32_t zav_zura_match_islands(ZavZura* zura, const char* criteria_json, uint64_t* out_ids,
                                          size_t capacity, size_t* out_count) {
  return catch_all_fatal("zav_zura_match_islands", [&] {
    if (zura == nullptr || criteria_json == nullptr || out_count == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      std::optional<zura::MatchCriteria> criteria;
      if (int32_t rc = read_criteria(criteria_json, criteria); rc != 0) return rc;
      const std::vector<uint64_t> ids = b.node->match_islands(*criteria);
      if (out_ids != nullptr) std::copy_n(ids.begin(), std::min(capacity, ids.size()), out_ids);
      *out_count = ids.size();
      return code(MeshCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_zura_claim_island(ZavZura* zura, const char* criteria_json, uint64_t until_unix_us,
                                         int32_t* out_claimed, uint64_t* out_island_id) {
  return catch_all_fatal("zav_zura_claim_island", [&] {
    if (zura == nullptr || criteria_json == nullptr || out_claimed == nullptr || out_island_id == nullptr)
      return code(MeshCode::NullArgument);
    *out_claimed = 0;
    *out_island_id = 0;
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      std::optional<zura::MatchCriteria> criteria;
      if (int32_t rc = read_criteria(criteria_json, criteria); rc != 0) return rc;
      auto r = block_on_mesh(claim_task(b.node, std::move(*criteria), until_unix_us));
      if (!r) return code(MeshCode::NodeFailed);
      if (!*r) return adapter_err_code(r->error());
      if (r->value()) {
        *out_claimed = 1;
        *out_island_id = *r->value();
      }
      return code(MeshCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_zura_publish_island_topology(ZavZura* zura, const char* record_json, size_t* out_peer_count) {
  return catch_all_fatal("zav_zura_publish_island_topology", [&] {
    if (zura == nullptr || record_json == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      auto text = c_text(record_json);
      if (!text) return code(MeshCode::NotUtf8);
      auto j = json::decode<IslandRecordJson>(*text);
      if (!j) return code(MeshCode::BadIsland);
      zura::IslandRecord record;
      record.id = j->id;
      record.units = std::move(j->units);
      std::sort(record.units.begin(), record.units.end());
      record.units.erase(std::unique(record.units.begin(), record.units.end()), record.units.end());
      record.capabilities = std::move(j->capabilities);
      record.load = j->load;
      record.p50_latency_us = j->p50_latency_us;
      auto r = block_on_mesh(publish_task(b.node, std::move(record)));
      if (!r) return code(MeshCode::NodeFailed);
      if (!*r) return adapter_err_code(r->error());
      if (out_peer_count != nullptr) *out_peer_count = r->value();
      return code(MeshCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_zura_reserve_island(ZavZura* zura, uint64_t island, uint64_t until_unix_us,
                                           int32_t* out_outcome) {
  return catch_all_fatal("zav_zura_reserve_island", [&] { return reservation(zura, island, until_unix_us, out_outcome); });
}

ZAV_EXPORT int32_t zav_zura_release_island(ZavZura* zura, uint64_t island, int32_t* out_outcome) {
  return catch_all_fatal("zav_zura_release_island", [&] { return reservation(zura, island, std::nullopt, out_outcome); });
}

}  // extern "C"
