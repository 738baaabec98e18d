#include "payments/spend/spend_policy_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/base64.h"
#include "payments/canonical.h"
#include "payments/quote.h"
#include "payments/registry.h"
#include "payments/spend/spend_policy_file.h"
#include "payments/store/json_store.h"

namespace zav::payments {

base::Result<SpendProfile, std::string> parse_spend_profile(std::string_view text) {
  if (text == "production") return SpendProfile::Production;
  if (text == "dev_test" || text == "dev-test" || text == "devtest") return SpendProfile::DevTest;
  return base::fail(std::string(text));
}

std::string unknown_profile_text(std::string_view given) {
  return fmt::format("unknown payment profile \"{}\" (expected \"production\" or \"dev_test\")", given);
}

SpendError SpendError::from_store(StoreError e) {
  SpendError out;
  out.kind = SpendErrorKind::Store;
  out.store = std::move(e);
  return out;
}

SpendError SpendError::malformed(std::string message) {
  SpendError out;
  out.kind = SpendErrorKind::Malformed;
  out.message = std::move(message);
  return out;
}

std::string SpendError::to_string() const {
  if (kind == SpendErrorKind::Store && store) return store->to_string();
  return "spend state malformed: " + message;
}

namespace {

constexpr std::string_view kMockPrefix = "mock:";

std::string approval_hint(std::string_view quote_id) {
  return fmt::format("approve quote {} via the payments consent API (operator surface)", quote_id);
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Drops reservations (and, with `counters`, day counters) older than the day
// before yesterday; counters whose key carries no day go too. Entries dated
// in the future stay.
bool prune(SpendPolicyFile& doc, uint64_t today, bool counters) {
  const uint64_t oldest = today >= 2 ? today - 2 : 0;
  bool changed = false;
  if (counters) {
    changed |= std::erase_if(doc.counters, [&](const auto& kv) {
                 auto day = counter_day(kv.first);
                 return !day || *day < oldest;
               }) > 0;
  }
  changed |= std::erase_if(doc.reservations, [&](const auto& kv) { return kv.second.day < oldest; }) > 0;
  return changed;
}

// The asset field of a counter key, as the per-day text names it.
std::string_view key_asset(std::string_view key) {
  const size_t a = key.find('|');
  if (a == std::string_view::npos) return "?";
  const size_t b = key.find('|', a + 1);
  if (b == std::string_view::npos) return "?";
  return key.substr(b + 1);
}

// The result of the locked step: a decision, or the quote that would not
// take its canonical form for its approval record.
using CheckOutcome = std::variant<SpendDecision, EnvelopeError>;

}  // namespace

rt::Task<SpendResult<SpendDecision>> SpendPolicyEngine::check_and_reserve(const PaymentQuote& quote,
                                                                          const AssetRegistry& registry,
                                                                          uint64_t now_ns) const {
  const PaymentRequirements& req = quote.requirements.document();
  auto amount = AtomicAmount::parse(req.amount);
  if (!amount) co_return base::fail(SpendError::malformed(amount.error().to_string()));
  auto entry = registry.check_requirements(req);
  if (!entry) co_return SpendDecision{SpendDenied{entry.error().to_string()}};

  const bool mock = req.network.starts_with(kMockPrefix);
  const bool mock_may_pass = profile_ == SpendProfile::DevTest || unsafe_mock_auto_allow_;
  const uint64_t today = day_number(now_ns);
  const std::string key = counter_key(today, req.network, req.asset);
  const PaymentQuote* q = &quote;
  const std::string asset_id = entry->id.as_str();

  auto change = [=, amount = *amount](SpendPolicyFile& doc) -> std::pair<CheckOutcome, bool> {
    bool changed = prune(doc, today, true);
    auto require_approval = [&](std::string reason) -> std::pair<CheckOutcome, bool> {
      if (!doc.approvals.contains(q->quote_id)) {
        auto bytes = canonical_bytes(*q);
        if (!bytes) return {bytes.error(), changed};
        doc.approvals[q->quote_id] = ApprovalRecord{ApprovalState::Pending, q->capability, base::base64::encode(*bytes)};
        changed = true;
      }
      return {SpendDecision{SpendRequiresApproval{q->quote_id, std::move(reason), approval_hint(q->quote_id)}},
              changed};
    };
    auto deny = [&](std::string reason) -> std::pair<CheckOutcome, bool> {
      return {SpendDecision{SpendDenied{std::move(reason)}}, changed};
    };

    auto rec = doc.approvals.find(q->quote_id);
    const bool approved = rec != doc.approvals.end() && rec->second.state == ApprovalState::Approved;
    auto per = doc.per_capability.find(q->capability);
    const SpendLimits& limits = per != doc.per_capability.end() ? per->second : doc.defaults;

    if (mock) {
      if (!approved) {
        if (!mock_may_pass)
          return require_approval(
              "mock-network auto-allow requires a dev/test profile or the explicit unsafe flag; production "
              "profile requires approval per spend");
        if (!limits.allowed_networks.empty() && !contains(limits.allowed_networks, req.network))
          return require_approval(fmt::format("network `{}` is not in allowed_networks", req.network));
      }
    } else if (!contains(limits.allowed_networks, req.network)) {
      return deny(fmt::format(
          "real network `{}` is not enabled for `{}` — add it to allowed_networks (plus a signer + facilitator "
          "config) to enable; the default is deny",
          req.network, q->capability));
    }
    if (!approved) {
      if (!limits.allowed_assets.empty() && !contains(limits.allowed_assets, asset_id))
        return require_approval(fmt::format("asset `{}` is not in allowed_assets", asset_id));
      if (limits.max_per_call && amount > *limits.max_per_call)
        return require_approval(fmt::format("amount {} exceeds max_per_call {} for `{}`", amount.to_string(),
                                            limits.max_per_call->to_string(), q->capability));
    }

    if (auto held = doc.reservations.find(q->quote_id); held != doc.reservations.end()) {
      if (held->second.holders < std::numeric_limits<uint32_t>::max()) ++held->second.holders;
      return {SpendDecision{SpendReserved{}}, true};
    }
    AtomicAmount total;
    if (auto c = doc.counters.find(key); c != doc.counters.end()) {
      auto current = AtomicAmount::parse(c->second);
      if (!current) return deny("spend counter corrupt: " + current.error().to_string());
      total = *current;
    }
    auto sum = total.checked_add(amount);
    if (!sum) return deny("per-day counter overflow");
    if (!approved && limits.max_per_day && *sum > *limits.max_per_day)
      return require_approval(fmt::format("spending {} would take today's `{}` total on `{}` to {}, over max_per_day {}",
                                          amount.to_string(), key_asset(key), req.network, sum->to_string(),
                                          limits.max_per_day->to_string()));
    doc.counters[key] = sum->to_string();
    doc.reservations[q->quote_id] = Reservation{today, req.network, req.asset, amount, 1};
    return {SpendDecision{SpendReserved{}}, true};
  };
  auto task = mutate_json_if_changed<SpendPolicyFile>(path_, std::move(change));
  auto r = co_await std::move(task);
  if (!r) co_return base::fail(SpendError::from_store(std::move(r.error())));
  if (auto* e = std::get_if<EnvelopeError>(&*r)) co_return base::fail(SpendError::malformed(e->to_string()));
  co_return std::get<SpendDecision>(std::move(*r));
}

rt::Task<SpendResult<void>> SpendPolicyEngine::release_reservation(std::string quote_id, uint64_t now_ns) const {
  const uint64_t today = day_number(now_ns);
  auto change = [today, quote_id = std::move(quote_id)](SpendPolicyFile& doc) -> std::pair<int, bool> {
    bool changed = prune(doc, today, false);
    auto held = doc.reservations.find(quote_id);
    if (held == doc.reservations.end()) return {0, changed};
    if (held->second.holders > 1) {
      --held->second.holders;
      return {0, true};
    }
    const Reservation r = std::move(held->second);
    doc.reservations.erase(held);
    if (auto c = doc.counters.find(counter_key(r.day, r.network, r.asset)); c != doc.counters.end()) {
      if (auto current = AtomicAmount::parse(c->second)) {
        c->second = current->value() > r.amount.value() ? AtomicAmount(current->value() - r.amount.value()).to_string()
                                                        : std::string("0");
      }
    }
    return {0, true};
  };
  auto task = mutate_json_if_changed<SpendPolicyFile>(path_, std::move(change));
  auto r = co_await std::move(task);
  if (!r) co_return base::fail(SpendError::from_store(std::move(r.error())));
  co_return base::Result<void, SpendError>{};
}

rt::Task<SpendResult<bool>> SpendPolicyEngine::approve(std::string quote_id) const {
  auto change = [quote_id = std::move(quote_id)](SpendPolicyFile& doc) -> std::pair<bool, bool> {
    auto rec = doc.approvals.find(quote_id);
    if (rec == doc.approvals.end() || rec->second.state != ApprovalState::Pending) return {false, false};
    rec->second.state = ApprovalState::Approved;
    return {true, true};
  };
  auto task = mutate_json_if_changed<SpendPolicyFile>(path_, std::move(change));
  auto r = co_await std::move(task);
  if (!r) co_return base::fail(SpendError::from_store(std::move(r.error())));
  co_return *r;
}

rt::Task<SpendResult<bool>> SpendPolicyEngine::reject(std::string quote_id) const {
  auto change = [quote_id = std::move(quote_id)](SpendPolicyFile& doc) { return doc.approvals.erase(quote_id) > 0; };
  auto task = mutate_json<SpendPolicyFile>(path_, std::move(change));
  auto r = co_await std::move(task);
  if (!r) co_return base::fail(SpendError::from_store(std::move(r.error())));
  co_return *r;
}

rt::Task<SpendResult<void>> SpendPolicyEngine::clear_approval(std::string quote_id) const {
  auto task = reject(std::move(quote_id));
  auto r = co_await std::move(task);
  if (!r) co_return base::fail(std::move(r.error()));
  co_return base::Result<void, SpendError>{};
}

rt::Task<SpendResult<std::vector<std::string>>> SpendPolicyEngine::pending() const {
  auto task = load_json<SpendPolicyFile>(path_);
  auto doc = co_await std::move(task);
  if (!doc) co_return base::fail(SpendError::from_store(std::move(doc.error())));
  std::vector<std::string> out;
  for (const auto& [id, rec] : doc->approvals)
    if (rec.state == ApprovalState::Pending) out.push_back(id);
  co_return out;
}

rt::Task<SpendResult<std::optional<std::pair<std::string, std::vector<uint8_t>>>>> SpendPolicyEngine::approved_quote(
    std::string capability) const {
  auto task = load_json<SpendPolicyFile>(path_);
  auto doc = co_await std::move(task);
  if (!doc) co_return base::fail(SpendError::from_store(std::move(doc.error())));
  for (const auto& [id, rec] : doc->approvals) {
    if (rec.state != ApprovalState::Approved || rec.capability != capability || rec.quote_b64.empty()) continue;
    auto bytes = base::base64::decode(rec.quote_b64);
    if (!bytes) co_return base::fail(SpendError::malformed(bytes.error().to_string()));
    co_return std::make_optional(std::make_pair(id, std::move(*bytes)));
  }
  co_return std::nullopt;
}

rt::Task<SpendResult<AtomicAmount>> SpendPolicyEngine::spent_today(std::string network, std::string asset,
                                                                   uint64_t now_ns) const {
  auto task = load_json<SpendPolicyFile>(path_);
  auto doc = co_await std::move(task);
  if (!doc) co_return base::fail(SpendError::from_store(std::move(doc.error())));
  auto c = doc->counters.find(counter_key(day_number(now_ns), network, asset));
  if (c == doc->counters.end()) co_return AtomicAmount();
  auto v = AtomicAmount::parse(c->second);
  if (!v) co_return base::fail(SpendError::malformed(v.error().to_string()));
  co_return *v;
}

}  // namespace zav::payments
