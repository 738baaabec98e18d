#include "base/blake3.h"

#include <blake3.h>

namespace zav::base {
namespace {

static_assert(sizeof(blake3_hasher) == Blake3Hasher::kStateSize);
static_assert(alignof(blake3_hasher) <= 8);
static_assert(BLAKE3_KEY_LEN == kBlake3KeySize && BLAKE3_OUT_LEN == sizeof(Blake3Digest));

blake3_hasher* raw(unsigned char* state) { return reinterpret_cast<blake3_hasher*>(state); }
const blake3_hasher* raw(const unsigned char* state) {
  return reinterpret_cast<const blake3_hasher*>(state);
}

void finish(blake3_hasher& h, std::span<const uint8_t> data, std::span<uint8_t> out) noexcept {
  blake3_hasher_update(&h, data.data(), data.size());
  blake3_hasher_finalize(&h, out.data(), out.size());
}

}  // namespace

void blake3_hash(std::span<const uint8_t> data, std::span<uint8_t> out) noexcept {
  blake3_hasher h;
  blake3_hasher_init(&h);
  finish(h, data, out);
}

Blake3Digest blake3_hash(std::span<const uint8_t> data) noexcept {
  Blake3Digest out;
  blake3_hash(data, out);
  return out;
}

void blake3_keyed_hash(std::span<const uint8_t, kBlake3KeySize> key,
                       std::span<const uint8_t> data, std::span<uint8_t> out) noexcept {
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, key.data());
  finish(h, data, out);
}

Blake3Digest blake3_keyed_hash(std::span<const uint8_t, kBlake3KeySize> key,
                               std::span<const uint8_t> data) noexcept {
  Blake3Digest out;
  blake3_keyed_hash(key, data, out);
  return out;
}

void blake3_derive_key(std::string_view context, std::span<const uint8_t> material,
                       std::span<uint8_t> out) noexcept {
  blake3_hasher h;
  blake3_hasher_init_derive_key_raw(&h, context.data(), context.size());
  finish(h, material, out);
}

Blake3Digest blake3_derive_key(std::string_view context,
                               std::span<const uint8_t> material) noexcept {
  Blake3Digest out;
  blake3_derive_key(context, material, out);
  return out;
}

Blake3Hasher::Blake3Hasher() noexcept { blake3_hasher_init(raw(state_)); }

Blake3Hasher Blake3Hasher::keyed(std::span<const uint8_t, kBlake3KeySize> key) noexcept {
  Blake3Hasher h{Uninit{}};
  blake3_hasher_init_keyed(raw(h.state_), key.data());
  return h;
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) noexcept {
  Blake3Hasher h{Uninit{}};
  blake3_hasher_init_derive_key_raw(raw(h.state_), context.data(), context.size());
  return h;
}

Blake3Hasher& Blake3Hasher::update(std::span<const uint8_t> data) noexcept {
  blake3_hasher_update(raw(state_), data.data(), data.size());
  return *this;
}

Blake3Digest Blake3Hasher::finalize() const noexcept {
  Blake3Digest out;
  blake3_hasher_finalize(raw(state_), out.data(), out.size());
  return out;
}

void Blake3Hasher::finalize(std::span<uint8_t> out) const noexcept {
  blake3_hasher_finalize(raw(state_), out.data(), out.size());
}

void Blake3Hasher::reset() noexcept { blake3_hasher_reset(raw(state_)); }

}  // namespace zav::base
