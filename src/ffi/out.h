// Handing results to a C caller: texts as NUL-terminated heap strings that
// zav_free_string releases, byte buffers of exact length that zav_free_bytes
// releases. Both allocate with the C allocator; an allocation failure aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zav::ffi {

// Codes shared by every family that hands out texts or buffers.
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kNullArgument = -1;
inline constexpr int32_t kUnrepresentable = -99;  // the text holds a NUL byte

// Stores a NUL-terminated copy of `text` in *out and its length without the
// NUL in *out_len. -1 when either out-pointer is null, -99 when the text holds
// a NUL byte; nothing is written then. An empty text is a one-byte string.
[[nodiscard]] int32_t write_string_out(std::string_view text, char** out, size_t* out_len) noexcept;

// Stores an exact-length copy of `len` bytes at `src` in *out and `len` in
// *out_len; an empty source gives a null pointer and 0, allocating nothing.
// -1 when either out-pointer is null.
[[nodiscard]] int32_t alloc_bytes(const void* src, size_t len, void** out, size_t* out_len) noexcept;

// The same for callers that hold their out-pointer as uint8_t**.
[[nodiscard]] inline int32_t alloc_bytes(const void* src, size_t len, uint8_t** out,
                                         size_t* out_len) noexcept {
  void* p = nullptr;
  int32_t rc = alloc_bytes(src, len, out ? &p : nullptr, out_len);
  if (rc == kOk) *out = static_cast<uint8_t*>(p);
  return rc;
}

}  // namespace zav::ffi
