// Identities, permission tokens, signature checks and the small helpers
// beside them. None of these waits: they run on the calling thread, also
// inside a runtime context.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "base/ed25519.h"
#include "base/hex.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/secure.h"
#include "base/xxh3.h"
#include "ffi/codes.h"
#include "ffi/guard.h"
#include "ffi/handle.h"
#include "ffi/out.h"
#include "ffi/text.h"
#include "zav/zav.h"
#include "zura/capability/capability_names.h"
#include "zura/channel/channel_name.h"
#include "zura/identity/entity_keypair.h"
#include "zura/identity/issuer_state.h"
#include "zura/identity/permission_token.h"
#include "zura/identity/token_cache.h"
#include "zura/identity/token_time.h"
#include "zura/identity/token_wire.h"
#include "zura/transport/noise_handshake.h"

namespace zav::ffi {
namespace {

struct Identity {
  std::shared_ptr<const zura::EntityKeypair> keypair;
  std::shared_ptr<zura::TokenCache> cache;
  uint32_t generation = 0;
};

using IdentityHandle = Guarded<Identity>;
constexpr size_t kTokenSize = zura::token_wire::kTokenSize;
static_assert(kTokenSize == 169);

IdentityHandle* as_guarded(ZavIdentity* h) { return guarded<IdentityHandle>(h); }

int32_t make_identity(zura::EntityKeypair kp, uint32_t generation, ZavIdentity** out) {
  auto id = std::make_unique<Identity>(
      Identity{std::make_shared<const zura::EntityKeypair>(std::move(kp)), std::make_shared<zura::TokenCache>(),
               generation});
  *out = opaque<ZavIdentity>(IdentityHandle::make(std::move(id)));
  return code(MeshCode::Ok);
}

int32_t token_code(zura::TokenErrorKind k) {
  using K = zura::TokenErrorKind;
  switch (k) {
    case K::InvalidSignature:
      return code(MeshCode::BadSignature);
    case K::NotYetValid:
      return code(MeshCode::NotYetValid);
    case K::Expired:
      return code(MeshCode::Expired);
    case K::DelegationExhausted:
      return code(MeshCode::DelegationExhausted);
    case K::DelegationNotAllowed:
      return code(MeshCode::DelegationNotAllowed);
    case K::NotAuthorized:
    case K::Revoked:
      return code(MeshCode::NotAuthorized);
    case K::ReadOnly:
      return code(MeshCode::BadIdentityInput);
    case K::InvalidFormat:
    case K::ZeroTtl:
    case K::TtlTooLong:
      return code(MeshCode::BadToken);
  }
  return code(MeshCode::BadToken);
}

// A JSON array of scope names to the token's bits; empty when refused.
std::optional<uint32_t> scope_bits(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) return std::nullopt;
  const auto* arr = v->as_array();
  if (arr == nullptr) return std::nullopt;
  uint32_t bits = 0;
  for (const auto& e : *arr) {
    const auto* s = e.as_string();
    if (s == nullptr) return std::nullopt;
    auto it = std::find_if(zura::kScopeNames.begin(), zura::kScopeNames.end(),
                           [&](const zura::ScopeName& n) { return n.name == *s; });
    if (it == zura::kScopeNames.end()) return std::nullopt;
    bits |= it->bit;
  }
  return bits;
}

// -2 for a null or non-UTF-8 name, -120 for one the channel rules refuse.
int32_t channel_hash_of(const char* channel, uint64_t& out) {
  auto text = c_text(channel);
  if (!text) return code(MeshCode::NotUtf8);
  auto name = zura::ChannelName::create(*text);
  if (!name) return code(MeshCode::BadIdentityInput);
  out = base::xxh3_64(name->as_str());
  return code(MeshCode::Ok);
}

// -1, -3 or -121 for token bytes the token exports cannot take.
int32_t check_token_bytes(const uint8_t* token, size_t len) {
  if (token == nullptr) return code(MeshCode::NullArgument);
  if (!fits_signed(len)) return code(MeshCode::Invalid);
  if (len != kTokenSize) return code(MeshCode::BadToken);
  return code(MeshCode::Ok);
}

zura::PermissionToken read_token(const uint8_t* token) {
  // Any 169 bytes decode.
  return *zura::PermissionToken::from_bytes(std::span(token, kTokenSize));
}

int32_t hand_out_token(const zura::PermissionToken& t, uint8_t** out, size_t* out_len) {
  auto bytes = t.to_bytes();
  return alloc_bytes(bytes.data(), bytes.size(), out, out_len);
}

bool verifies(std::span<const uint8_t, 32> key, std::span<const uint8_t> message,
              std::span<const uint8_t, 64> signature) {
  return base::ed25519_verify(key, message, signature) == base::VerifyOutcome::Valid;
}

}  // namespace
}  // namespace zav::ffi

using namespace zav::ffi;
namespace zura = zav::zura;

extern "C" {

ZAV_EXPORT int32_t zav_identity_generate(ZavIdentity** out) {
  return catch_all_fatal("zav_identity_generate", [&] {
    if (out == nullptr) return code(MeshCode::NullArgument);
    return make_identity(zura::EntityKeypair::generate(), 0, out);
  });
}

ZAV_EXPORT int32_t zav_identity_from_seed(const uint8_t* seed, size_t seed_len, ZavIdentity** out) {
  return catch_all_fatal("zav_identity_from_seed", [&] {
    if (seed == nullptr || out == nullptr) return code(MeshCode::NullArgument);
    if (seed_len != 32) return code(MeshCode::BadIdentityInput);
    return make_identity(zura::EntityKeypair::from_bytes(std::span<const uint8_t, 32>(seed, 32)), 0, out);
  });
}

ZAV_EXPORT int32_t zav_identity_from_state(const uint8_t* state, size_t state_len, ZavIdentity** out) {
  return catch_all_fatal("zav_identity_from_state", [&] {
    if (state == nullptr || out == nullptr) return code(MeshCode::NullArgument);
    auto r = zura::from_state_bytes(std::span(state, state_len));
    if (!r) return code(MeshCode::BadIdentityInput);
    return make_identity(std::move(r->first), r->second, out);
  });
}

ZAV_EXPORT int32_t zav_identity_at_generation(ZavIdentity* h, uint32_t next, ZavIdentity** out) {
  return catch_all_fatal("zav_identity_at_generation", [&] {
    if (out == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_guarded(h), fail_of<int32_t>(HandleKind::Identity), [&](Identity& id) {
      auto g = zura::at_generation(id.generation, next);
      if (!g) return code(MeshCode::BadIdentityInput);
      auto copy = std::make_unique<Identity>(Identity{id.keypair, std::make_shared<zura::TokenCache>(), *g});
      *out = opaque<ZavIdentity>(IdentityHandle::make(std::move(copy)));
      return code(MeshCode::Ok);
    });
  });
}

ZAV_EXPORT uint32_t zav_identity_generation(ZavIdentity* h) {
  return catch_all_fatal("zav_identity_generation", [&] {
    return with_handle(as_guarded(h), Fail<uint32_t>{0, 0}, [](Identity& id) { return id.generation; });
  });
}

ZAV_EXPORT uint64_t zav_identity_node_id(ZavIdentity* h) {
  return catch_all_fatal("zav_identity_node_id", [&] {
    return with_handle(as_guarded(h), Fail<uint64_t>{0, 0}, [](Identity& id) { return id.keypair->node_id(); });
  });
}

ZAV_EXPORT uint64_t zav_identity_origin_hash(ZavIdentity* h) {
  return catch_all_fatal("zav_identity_origin_hash", [&] {
    return with_handle(as_guarded(h), Fail<uint64_t>{0, 0},
                       [](Identity& id) { return id.keypair->origin_hash(); });
  });
}

ZAV_EXPORT size_t zav_identity_token_cache_len(ZavIdentity* h) {
  return catch_all_fatal("zav_identity_token_cache_len", [&] {
    return with_handle(as_guarded(h), Fail<size_t>{0, 0}, [](Identity& id) { return id.cache->len(); });
  });
}

ZAV_EXPORT size_t zav_identity_state_size(void) { return zura::kIssuerStateSize; }

ZAV_EXPORT int32_t zav_identity_entity_id(ZavIdentity* h, uint8_t* out) {
  return catch_all_fatal("zav_identity_entity_id", [&] {
    if (out == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_guarded(h), fail_of<int32_t>(HandleKind::Identity), [&](Identity& id) {
      const auto& b = id.keypair->entity_id().bytes();
      std::memcpy(out, b.data(), b.size());
      return code(MeshCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_identity_to_seed(ZavIdentity* h, uint8_t* out) {
  return catch_all_fatal("zav_identity_to_seed", [&] {
    if (out == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_guarded(h), fail_of<int32_t>(HandleKind::Identity), [&](Identity& id) {
      auto seed = id.keypair->try_secret_bytes();
      if (!seed) return code(MeshCode::BadIdentityInput);
      std::memcpy(out, seed->span().data(), 32);
      return code(MeshCode::Ok);  // the SecretBytes copy wipes itself
    });
  });
}

ZAV_EXPORT int32_t zav_identity_to_state(ZavIdentity* h, uint8_t* out) {
  return catch_all_fatal("zav_identity_to_state", [&] {
    if (out == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_guarded(h), fail_of<int32_t>(HandleKind::Identity), [&](Identity& id) {
      auto state = zura::to_state_bytes(*id.keypair, id.generation);
      if (!state) return code(MeshCode::BadIdentityInput);
      std::memcpy(out, state->span().data(), zura::kIssuerStateSize);
      return code(MeshCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_identity_sign(ZavIdentity* h, const uint8_t* message, size_t message_len, uint8_t* out) {
  return catch_all_fatal("zav_identity_sign", [&] {
    if (out == nullptr || (message == nullptr && message_len != 0)) return code(MeshCode::NullArgument);
    if (h == nullptr) return code(MeshCode::NullArgument);
    if (!fits_signed(message_len)) return code(MeshCode::Invalid);
    return with_handle(as_guarded(h), fail_of<int32_t>(HandleKind::Identity), [&](Identity& id) {
      std::span<const uint8_t> msg = message_len == 0 ? std::span<const uint8_t>() : std::span(message, message_len);
      auto sig = id.keypair->try_sign(msg);
      if (!sig) return code(MeshCode::BadIdentityInput);
      std::memcpy(out, sig->data(), sig->size());
      return code(MeshCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_identity_issue_token(ZavIdentity* h, const uint8_t* subject, size_t subject_len,
                                            const char* scope, const char* channel, uint32_t ttl_seconds,
                                            uint8_t delegation_depth, uint8_t** out, size_t* out_len) {
  return catch_all_fatal("zav_identity_issue_token", [&] {
    if (out == nullptr || h == nullptr || out_len == nullptr) return code(MeshCode::NullArgument);
    if (subject == nullptr || subject_len != 32) return code(MeshCode::BadIdentityInput);
    auto scope_text = c_text(scope);
    if (!scope_text) return code(MeshCode::NotUtf8);
    auto bits = scope_bits(*scope_text);
    if (!bits) return code(MeshCode::BadIdentityInput);
    uint64_t channel_hash = 0;
    if (int32_t rc = channel_hash_of(channel, channel_hash); rc != 0) return rc;
    return with_handle(as_guarded(h), fail_of<int32_t>(HandleKind::Identity), [&](Identity& id) {
      auto t = zura::PermissionToken::try_issue_with_generation(
          *id.keypair, id.generation, zura::EntityId(std::span<const uint8_t, 32>(subject, 32)), *bits, channel_hash,
          ttl_seconds, delegation_depth);
      if (!t) return token_code(t.error().kind);
      return hand_out_token(*t, out, out_len);
    });
  });
}

ZAV_EXPORT int32_t zav_delegate_token(ZavIdentity* h, const uint8_t* parent, size_t parent_len,
                                      const uint8_t* new_subject, size_t new_subject_len,
                                      const char* restricted_scope, uint8_t** out, size_t* out_len) {
  return catch_all_fatal("zav_delegate_token", [&] {
    if (h == nullptr || parent == nullptr || new_subject == nullptr || restricted_scope == nullptr ||
        out == nullptr || out_len == nullptr)
      return code(MeshCode::NullArgument);
    if (int32_t rc = check_token_bytes(parent, parent_len); rc != 0) return rc;
    if (new_subject_len != 32) return code(MeshCode::BadIdentityInput);
    auto scope_text = c_text(restricted_scope);
    if (!scope_text) return code(MeshCode::NotUtf8);
    auto bits = scope_bits(*scope_text);
    if (!bits) return code(MeshCode::BadIdentityInput);
    return with_handle(as_guarded(h), fail_of<int32_t>(HandleKind::Identity), [&](Identity& id) {
      auto child = zura::PermissionToken::delegate_with_generation(
          read_token(parent), *id.keypair, id.generation,
          zura::EntityId(std::span<const uint8_t, 32>(new_subject, 32)), *bits);
      if (!child) return token_code(child.error().kind);
      return hand_out_token(*child, out, out_len);
    });
  });
}

ZAV_EXPORT int32_t zav_identity_install_token(ZavIdentity* h, const uint8_t* token, size_t token_len) {
  return catch_all_fatal("zav_identity_install_token", [&] {
    if (h == nullptr || token == nullptr) return code(MeshCode::NullArgument);
    if (int32_t rc = check_token_bytes(token, token_len); rc != 0) return rc;
    return with_handle(as_guarded(h), fail_of<int32_t>(HandleKind::Identity), [&](Identity& id) {
      auto t = read_token(token);
      if (!t.verify()) return code(MeshCode::BadSignature);
      id.cache->insert_unchecked(t);
      return code(MeshCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_identity_lookup_token(ZavIdentity* h, const uint8_t* subject, size_t subject_len,
                                             const char* channel, uint8_t** out, size_t* out_len) {
  return catch_all_fatal("zav_identity_lookup_token", [&] {
    if (out == nullptr || h == nullptr || out_len == nullptr) return code(MeshCode::NullArgument);
    if (subject == nullptr || subject_len != 32) return code(MeshCode::BadIdentityInput);
    uint64_t channel_hash = 0;
    if (int32_t rc = channel_hash_of(channel, channel_hash); rc != 0) return rc;
    return with_handle(as_guarded(h), fail_of<int32_t>(HandleKind::Identity), [&](Identity& id) {
      auto t = id.cache->get(zura::EntityId(std::span<const uint8_t, 32>(subject, 32)), channel_hash);
      if (!t) {
        *out = nullptr;
        *out_len = 0;
        return code(MeshCode::Ok);
      }
      return hand_out_token(*t, out, out_len);
    });
  });
}

ZAV_EXPORT void zav_identity_free(ZavIdentity* h) {
  if (h != nullptr) (void)as_guarded(h)->release();
}

ZAV_EXPORT int32_t zav_channel_hash(const char* channel, uint64_t* out) {
  return catch_all_fatal("zav_channel_hash", [&] {
    if (channel == nullptr || out == nullptr) return code(MeshCode::NullArgument);
    uint64_t h = 0;
    if (int32_t rc = channel_hash_of(channel, h); rc != 0) return rc;
    *out = h;
    return code(MeshCode::Ok);
  });
}

ZAV_EXPORT char* zav_generate_keypair(void) {
  return catch_all_fatal("zav_generate_keypair", [&]() -> char* {
    auto kp = zura::StaticKeypair::generate();
    // Built in one buffer, so no temporary copy of the secret is left behind.
    std::string text;
    text.reserve(160);
    text += "{\"public_key\":\"";
    zav::base::hex::encode_to(kp.public_key, text);
    text += "\",\"secret_key\":\"";
    zav::base::hex::encode_to(kp.private_key.span(), text);
    text += "\"}";
    char* s = nullptr;
    size_t len = 0;
    int32_t rc = write_string_out(text, &s, &len);
    zav::base::secure_zero(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
    return rc == 0 ? s : nullptr;
  });
}

ZAV_EXPORT int32_t zav_parse_token(const uint8_t* token, size_t token_len, char** out, size_t* out_len) {
  return catch_all_fatal("zav_parse_token", [&] {
    if (token == nullptr || out == nullptr || out_len == nullptr) return code(MeshCode::NullArgument);
    if (int32_t rc = check_token_bytes(token, token_len); rc != 0) return rc;
    auto t = read_token(token);
    std::string s;
    s.reserve(512);
    s += "{\"issuer_hex\":\"";
    s += zav::base::hex::encode(t.issuer().bytes());
    s += "\",\"subject_hex\":\"";
    s += zav::base::hex::encode(t.subject().bytes());
    s += "\",\"scope\":[";
    bool first = true;
    for (const auto& n : zura::kScopeNames) {
      if ((t.scope() & n.bit) == 0) continue;
      if (!first) s += ',';
      first = false;
      s += '"';
      s += n.name;
      s += '"';
    }
    s += "],\"channel_hash\":" + std::to_string(t.channel_hash());
    s += ",\"not_before\":" + std::to_string(t.not_before());
    s += ",\"not_after\":" + std::to_string(t.not_after());
    s += ",\"delegation_depth\":" + std::to_string(t.delegation_depth());
    s += ",\"issuer_generation\":" + std::to_string(t.issuer_generation());
    s += ",\"nonce\":" + std::to_string(t.nonce());
    s += ",\"signature_hex\":\"";
    s += zav::base::hex::encode(t.signature());
    s += "\"}";
    return write_string_out(s, out, out_len);
  });
}

ZAV_EXPORT int32_t zav_verify_token(const uint8_t* token, size_t token_len, int32_t* verdict) {
  return catch_all_fatal("zav_verify_token", [&] {
    if (token == nullptr || verdict == nullptr) return code(MeshCode::NullArgument);
    if (int32_t rc = check_token_bytes(token, token_len); rc != 0) return rc;
    constexpr size_t kSigned = zura::token_wire::kSignedPayloadSize;
    *verdict = verifies(std::span<const uint8_t, 32>(token, 32), std::span(token, kSigned),
                        std::span<const uint8_t, 64>(token + kSigned, 64))
                   ? 1
                   : 0;
    return code(MeshCode::Ok);
  });
}

ZAV_EXPORT int32_t zav_token_is_expired(const uint8_t* token, size_t token_len, int32_t* verdict) {
  return catch_all_fatal("zav_token_is_expired", [&] {
    if (token == nullptr || verdict == nullptr) return code(MeshCode::NullArgument);
    if (int32_t rc = check_token_bytes(token, token_len); rc != 0) return rc;
    *verdict = zura::token_now_secs() >= read_token(token).not_after() ? 1 : 0;
    return code(MeshCode::Ok);
  });
}

ZAV_EXPORT int32_t zav_verify_signature(const uint8_t* entity_id, size_t entity_id_len, const uint8_t* message,
                                        size_t message_len, const uint8_t* signature, size_t signature_len,
                                        int32_t* verdict) {
  return catch_all_fatal("zav_verify_signature", [&] {
    if (verdict == nullptr) return code(MeshCode::NullArgument);
    if ((message_len != 0 && message == nullptr) || signature == nullptr) return code(MeshCode::NullArgument);
    if (entity_id == nullptr || entity_id_len != 32 || signature_len != 64) return code(MeshCode::BadIdentityInput);
    if (!fits_signed(message_len)) return code(MeshCode::Invalid);
    std::span<const uint8_t> msg = message_len == 0 ? std::span<const uint8_t>() : std::span(message, message_len);
    *verdict = verifies(std::span<const uint8_t, 32>(entity_id, 32), msg,
                        std::span<const uint8_t, 64>(signature, 64))
                   ? 1
                   : 0;
    return code(MeshCode::Ok);
  });
}

ZAV_EXPORT int32_t zav_normalize_gpu_vendor(const char* vendor, char** out, size_t* out_len) {
  return catch_all_fatal("zav_normalize_gpu_vendor", [&] {
    if (vendor == nullptr || out == nullptr || out_len == nullptr) return code(MeshCode::NullArgument);
    auto text = c_text(vendor);
    if (!text) return code(MeshCode::NotUtf8);
    return write_string_out(zura::gpu_vendor_name(zura::parse_gpu_vendor(*text)), out, out_len);
  });
}

}  // extern "C"
