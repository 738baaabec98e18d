#include "ffi/out.h"

#include <cstdlib>
#include <cstring>

#include "base/error.h"

namespace zav::ffi {
namespace {

void* allocate(size_t n) noexcept {
  void* p = std::malloc(n);
  if (p == nullptr) base::fatal("out of memory handing a result to the C caller");
  return p;
}

}  // namespace

int32_t write_string_out(std::string_view text, char** out, size_t* out_len) noexcept {
  if (out == nullptr || out_len == nullptr) return kNullArgument;
  if (text.find('\0') != std::string_view::npos) return kUnrepresentable;
  auto* s = static_cast<char*>(allocate(text.size() + 1));
  if (!text.empty()) std::memcpy(s, text.data(), text.size());
  s[text.size()] = '\0';
  *out = s;
  *out_len = text.size();
  return kOk;
}

int32_t alloc_bytes(const void* src, size_t len, void** out, size_t* out_len) noexcept {
  if (out == nullptr || out_len == nullptr) return kNullArgument;
  void* buf = nullptr;
  if (len != 0) {
    buf = allocate(len);
    std::memcpy(buf, src, len);
  }
  *out = buf;
  *out_len = len;
  return kOk;
}

}  // namespace zav::ffi
