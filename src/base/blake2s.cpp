#include "base/blake2s.h"

#include <blake2.h>

#include <string>

namespace zav::base {
namespace {

static_assert(BLAKE2S_OUTBYTES == kBlake2sMaxDigestSize);
static_assert(BLAKE2S_KEYBYTES == kBlake2sMaxKeySize);

HashError key_too_long(std::size_t size) {
  return {HashErrorKind::KeyTooLong,
          "BLAKE2s key must be at most 32 bytes, got " + std::to_string(size)};
}

// Lengths are checked by the callers, so the library cannot fail.
void run(uint8_t* out, std::size_t out_len, std::span<const uint8_t> data,
         const void* key, std::size_t key_len) noexcept {
  ::blake2s(out, data.data(), key, out_len, data.size(), key_len);
}

}  // namespace

Blake2sDigest blake2s_256(std::span<const uint8_t> data) noexcept {
  Blake2sDigest out;
  run(out.data(), out.size(), data, nullptr, 0);
  return out;
}

Result<Blake2sDigest, HashError> blake2s_256_keyed(std::span<const uint8_t> key,
                                                   std::span<const uint8_t> data) {
  if (key.size() > kBlake2sMaxKeySize) return fail(key_too_long(key.size()));
  Blake2sDigest out;
  run(out.data(), out.size(), data, key.data(), key.size());
  return out;
}

Result<Blake2sDigest, HashError> blake2s_256_keyed(std::string_view key,
                                                   std::span<const uint8_t> data) {
  return blake2s_256_keyed({reinterpret_cast<const uint8_t*>(key.data()), key.size()}, data);
}

Result<void, HashError> blake2s(std::span<uint8_t> out, std::span<const uint8_t> data,
                                std::span<const uint8_t> key) {
  if (out.empty() || out.size() > kBlake2sMaxDigestSize) {
    return fail(HashError{HashErrorKind::InvalidDigestLength,
                          "BLAKE2s digest length must be 1 to 32 bytes, got " +
                              std::to_string(out.size())});
  }
  if (key.size() > kBlake2sMaxKeySize) return fail(key_too_long(key.size()));
  run(out.data(), out.size(), data, key.data(), key.size());
  return {};
}

}  // namespace zav::base
