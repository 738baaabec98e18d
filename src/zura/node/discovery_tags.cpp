// Chain ("causal:") and heat ("heat:") tags of the baseline set, written
// for the replicated log. Each operation copies the baseline, edits the
// tags of one chain and announces the copy; the tag editors take
// `baseline_edit_mu` from the copy to the end of the announcement, so two
// edits running at once cannot overwrite each other's change.
#include <cmath>
#include <cstdio>
#include <string>

#include <absl/container/flat_hash_set.h>

#include "zura/capability/capability_set.h"
#include "zura/node/announcements.h"
#include "zura/node/zura_node.h"

namespace zav::zura {

namespace {

using Done = base::Result<void, bus::AdapterError>;

std::string chain_hex(uint64_t chain_id) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(chain_id));
  return std::string(buf, 16);
}

std::optional<Tag> causal_tag(uint64_t chain_id, uint64_t seq) {
  auto t = Tag::parse("causal:" + chain_hex(chain_id) + ":" + std::to_string(seq));
  if (!t) return std::nullopt;
  return std::move(*t);
}

// Precondition: `ratio` is finite.
std::optional<Tag> heat_tag(uint64_t chain_id, double ratio) {
  const double clamped = std::min(1.0, std::max(0.0, ratio));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", clamped);
  auto t = Tag::parse("heat:" + chain_hex(chain_id) + "=" + buf);
  if (!t) return std::nullopt;
  return std::move(*t);
}

bool is_reserved(const Tag& t, std::string_view prefix) {
  return t.form() == Tag::Form::Reserved && t.prefix() == prefix;
}

template <class Edit>
rt::Task<Done> edit_and_announce(std::shared_ptr<ZuraNode> node, Edit edit) {
  auto held = co_await node->announcements->baseline_edit_mu.lock();
  CapabilitySet copy = node->user_caps_snapshot();
  edit(copy);
  auto r = co_await node->announce_capabilities(std::move(copy));
  if (!r) co_return base::fail(std::move(r.error()));
  co_return Done{};
}

}  // namespace

void ZuraNode::replace_causal_tags(CapabilitySet& set, uint64_t chain_id, const std::optional<Tag>& tag) {
  const std::string h = chain_hex(chain_id);
  absl::erase_if(set.tags, [&](const Tag& t) {
    if (!is_reserved(t, "causal:")) return false;
    const std::string_view v = t.rest();
    if (!v.starts_with(h)) return false;
    return v.size() == h.size() || v[h.size()] == ':' || v[h.size()] == '[';
  });
  if (tag) set.tags.insert(*tag);
}

void ZuraNode::replace_heat_tags(CapabilitySet& set, uint64_t chain_id, const std::optional<Tag>& tag) {
  const std::string h = chain_hex(chain_id);
  absl::erase_if(set.tags, [&](const Tag& t) {
    if (!is_reserved(t, "heat:")) return false;
    const std::string_view v = t.rest();
    return v.size() > h.size() && v.starts_with(h) && v[h.size()] == '=';
  });
  if (tag) set.tags.insert(*tag);
}

rt::Task<Done> ZuraNode::announce_chain(uint64_t chain_id, uint64_t seq) {
  auto tag = causal_tag(chain_id, seq);
  return edit_and_announce(shared_from_this(),
                           [chain_id, tag](CapabilitySet& s) { replace_causal_tags(s, chain_id, tag); });
}

rt::Task<Done> ZuraNode::withdraw_chain(uint64_t chain_id) {
  return edit_and_announce(shared_from_this(),
                           [chain_id](CapabilitySet& s) { replace_causal_tags(s, chain_id, std::nullopt); });
}

rt::Task<Done> ZuraNode::announce_heat(uint64_t chain_id, double ratio) {
  if (!std::isfinite(ratio)) {
    return []() -> rt::Task<Done> { co_return base::fail(bus::AdapterError::fatal("heat rate must be finite")); }();
  }
  auto tag = heat_tag(chain_id, ratio);
  return edit_and_announce(shared_from_this(),
                           [chain_id, tag](CapabilitySet& s) { replace_heat_tags(s, chain_id, tag); });
}

rt::Task<Done> ZuraNode::withdraw_heat(uint64_t chain_id) {
  return edit_and_announce(shared_from_this(),
                           [chain_id](CapabilitySet& s) { replace_heat_tags(s, chain_id, std::nullopt); });
}

rt::Task<Done> ZuraNode::announce_heat_batch(std::vector<HeatItem> items) {
  if (items.empty()) {
    return []() -> rt::Task<Done> { co_return Done{}; }();
  }
  return edit_and_announce(shared_from_this(), [items = std::move(items)](CapabilitySet& s) {
    for (const auto& item : items) {
      if (!item.ratio) {
        replace_heat_tags(s, item.chain_id, std::nullopt);
      } else if (std::isfinite(*item.ratio)) {
        replace_heat_tags(s, item.chain_id, heat_tag(item.chain_id, *item.ratio));
      }
      // A ratio that is not finite leaves the chain's heat tag as it was.
    }
  });
}

}  // namespace zav::zura
