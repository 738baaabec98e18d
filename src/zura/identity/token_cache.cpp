#include "zura/identity/token_cache.h"

#include "zura/identity/detail/token_checks.h"
#include "zura/identity/token_time.h"

namespace zav::zura {

TokenCache::TokenCache() : revocations_(std::make_shared<RevocationRegistry>()) {}

base::Result<void, TokenError> TokenCache::insert(const PermissionToken& token) {
  if (auto v = token.verify(); !v) return v;
  insert_unchecked(token);
  return {};
}

void TokenCache::insert_unchecked(const PermissionToken& token) {
  const bool wildcard = (token.scope() & kScopeWildcard) != 0;
  Key key{token.subject(), wildcard ? 0 : token.channel_hash()};
  if (wildcard) has_wildcard_.store(true, std::memory_order_relaxed);

  const bool new_key = entries_.upsert(
      key, [] { return std::vector<PermissionToken>(); },
      [&](std::vector<PermissionToken>& list) {
        const bool was_empty = list.empty();
        for (auto& cached : list) {
          if (cached.scope() == token.scope()) {
            cached = token;
            return was_empty;
          }
        }
        if (list.size() < kMaxTokensPerKey) list.push_back(token);
        return was_empty;
      });

  // The count visits the shards one after another, so under concurrent
  // inserts it is approximate; it only has to stop unbounded growth.
  if (new_key && entries_.size() > kMaxKeys) {
    // Dropped outside the shard lock when the optional goes.
    (void)entries_.remove(key);
  }
}

// The sound form of the plain lookup: only a token that verifies now comes
// back. Handing out the first cached token when none qualifies would give a
// caller an expired or forged grant that looks like any other.
std::optional<PermissionToken> TokenCache::get(const EntityId& subject,
                                               uint64_t channel_hash) const {
  auto found = entries_.read(Key{subject, channel_hash},
                             [](const std::vector<PermissionToken>& list)
                                 -> std::optional<PermissionToken> {
    for (const auto& t : list) {
      if (!t.verify()) continue;
      const uint64_t now = token_now_secs();
      if (t.not_before() <= now && now < t.not_after() && !detail::window_too_long(t)) return t;
    }
    return std::nullopt;
  });
  return found ? *found : std::nullopt;
}

bool TokenCache::usable(const PermissionToken& t, const EntityId& subject, uint64_t channel_hash,
                        uint32_t action) const {
  if (!t.verify()) return false;
  const uint64_t now = token_now_secs();
  if (base::saturating_sub(t.not_before(), skew_secs_) > now) return false;
  if (now >= base::saturating_add(t.not_after(), skew_secs_)) return false;
  if (detail::window_too_long(t)) return false;
  if (t.issuer_generation() < revocations_->floor(t.issuer())) return false;
  if (t.subject() != subject) return false;
  if (action == 0 || (action & ~t.scope()) != 0) return false;
  return t.channel_hash() == channel_hash || (t.scope() & kScopeWildcard) != 0;
}

std::optional<PermissionToken> TokenCache::find_usable(const Key& key, const EntityId& subject,
                                                       uint64_t channel_hash,
                                                       uint32_t action) const {
  auto found = entries_.read(key, [&](const std::vector<PermissionToken>& list)
                                      -> std::optional<PermissionToken> {
    for (const auto& t : list)
      if (usable(t, subject, channel_hash, action)) return t;
    return std::nullopt;
  });
  return found ? *found : std::nullopt;
}

std::optional<PermissionToken> TokenCache::get_for_action(const EntityId& subject,
                                                          uint64_t channel_hash,
                                                          uint32_t action) const {
  if (auto t = find_usable(Key{subject, channel_hash}, subject, channel_hash, action)) return t;
  if (channel_hash == 0 || !has_wildcard_.load(std::memory_order_relaxed)) return std::nullopt;
  return find_usable(Key{subject, 0}, subject, channel_hash, action);
}

size_t TokenCache::len() const {
  size_t n = 0;
  entries_.for_each([&n](const Key&, const std::vector<PermissionToken>& list) { n += list.size(); });
  return n;
}

}  // namespace zav::zura
