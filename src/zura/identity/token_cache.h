// The permission tokens a node has received, keyed by (subject, channel
// hash) or (subject, 0) for wildcard tokens, so that the publish path and
// the bindings find a token for an action without asking anyone. Each cache
// owns the revocation registry its verifications consult.
//
// Limits: at most 32 tokens per key, one per distinct scope value (a token
// with a cached scope replaces that one in place), and at most 65,536 keys.
// A token over either limit is dropped silently. Tokens never leave the
// cache; lookups skip stale ones.
//
// Lock order: a cache shard, then a registry shard, never the reverse.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/sharded_map.h"
#include "zura/identity/detail/token_hash.h"
#include "zura/identity/entity_id.h"
#include "zura/identity/permission_token.h"
#include "zura/identity/revocation_registry.h"

namespace zav::zura {

// Safe for concurrent use.
class TokenCache {
 public:
  static constexpr size_t kMaxTokensPerKey = 32;
  static constexpr size_t kMaxKeys = 65'536;

  TokenCache();
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // Stores the token once its signature verifies (InvalidSignature, and
  // nothing stored, otherwise). Time and floors are not looked at.
  [[nodiscard]] base::Result<void, TokenError> insert(const PermissionToken& token);
  // Stores a token the caller has verified.
  void insert_unchecked(const PermissionToken& token);

  // The first token cached under exactly (subject, channel_hash) whose
  // signature verifies and which is inside its window now; wildcard tokens
  // are not consulted, nor are floors. A token that fails those checks is
  // never returned, so whatever comes back is a signed, current grant.
  [[nodiscard]] std::optional<PermissionToken> get(const EntityId& subject,
                                                   uint64_t channel_hash) const;
  // The first token usable for `action` (non-zero, every bit granted) on
  // `channel_hash`: signature, window within skew, floor, subject, scope,
  // channel. The exact key first, then the wildcard key if a wildcard token
  // was ever cached.
  [[nodiscard]] std::optional<PermissionToken> get_for_action(const EntityId& subject,
                                                              uint64_t channel_hash,
                                                              uint32_t action) const;

  // Tokens over all keys.
  [[nodiscard]] size_t len() const;

  [[nodiscard]] const std::shared_ptr<RevocationRegistry>& revocations() const noexcept {
    return revocations_;
  }
  [[nodiscard]] uint64_t skew_secs() const noexcept { return skew_secs_; }

 private:
  struct Key {
    EntityId subject;
    uint64_t channel = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept {
      return absl::HashOf(k.subject.bytes(), k.channel);
    }
  };

  [[nodiscard]] bool usable(const PermissionToken& t, const EntityId& subject,
                            uint64_t channel_hash, uint32_t action) const;
  [[nodiscard]] std::optional<PermissionToken> find_usable(const Key& key, const EntityId& subject,
                                                           uint64_t channel_hash,
                                                           uint32_t action) const;

  base::ShardedMap<Key, std::vector<PermissionToken>, KeyHash, std::equal_to<Key>> entries_;
  std::atomic<bool> has_wildcard_{false};
  std::shared_ptr<RevocationRegistry> revocations_;
  uint64_t skew_secs_ = 0;
};

}  // namespace zav::zura
