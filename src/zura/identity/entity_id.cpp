#include "zura/identity/entity_id.h"

#include <cstring>

#include "base/blake2s.h"
#include "base/byte_io.h"
#include "base/hex.h"
#include "base/json_reader.h"
#include "base/json_value.h"

namespace zav::zura {

EntityId::EntityId(std::span<const uint8_t, kSize> bytes) noexcept {
  std::memcpy(bytes_.data(), bytes.data(), kSize);
}

VerifyOutcome EntityId::verify(std::span<const uint8_t> message,
                               const base::Ed25519Signature& signature) const noexcept {
  return base::ed25519_verify(bytes_, message, signature);
}

VerifyOutcome EntityId::verify_bytes(std::span<const uint8_t> message,
                                     std::span<const uint8_t, 64> signature) const noexcept {
  return base::ed25519_verify(bytes_, message, signature);
}

std::array<uint8_t, 32> EntityId::blake2s_hash(std::string_view label) const {
  auto d = base::blake2s_256_keyed(label, bytes_);
  if (!d) base::fatal("EntityId::blake2s_hash label longer than 32 bytes");
  return *d;
}

uint64_t EntityId::origin_hash() const {
  return base::load_le<uint64_t>(blake2s_hash(kOriginHashLabel).data());
}

uint64_t EntityId::node_id() const {
  return base::load_le<uint64_t>(blake2s_hash(kNodeIdLabel).data());
}

std::string hex_short(const EntityId& id) {
  return base::hex::encode(std::span(id.bytes().data(), 8)) + "...";
}

std::string EntityId::to_string() const { return hex_short(*this); }

std::string EntityId::debug_string() const { return "EntityId(" + hex_short(*this) + ")"; }

base::json::Value EntityId::to_json() const { return base::json::Value(base::hex::encode(bytes_)); }

base::Result<EntityId, base::JsonError> EntityId::read_json(base::json::Reader& r) {
  if (r.peek() != '"') return base::fail(r.invalid_type("a hex string"));
  std::string text;
  if (auto s = r.read_string(text); !s) return base::fail(std::move(s.error()));
  auto bytes = base::hex::decode(text);
  if (!bytes) return base::fail(r.data_error(bytes.error().to_string()));
  if (bytes->size() != kSize) return base::fail(r.data_error("entity_id must be 32 bytes"));
  return EntityId(std::span<const uint8_t, kSize>(bytes->data(), kSize));
}

base::Result<std::optional<EntityId>, base::JsonError> EntityId::read_json_optional(
    base::json::Reader& r) {
  auto null = r.take_null();
  if (!null) return base::fail(std::move(null.error()));
  if (*null) return std::optional<EntityId>();
  auto id = read_json(r);
  if (!id) return base::fail(std::move(id.error()));
  return std::optional<EntityId>(*id);
}

}  // namespace zav::zura
