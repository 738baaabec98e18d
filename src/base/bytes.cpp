#include "base/bytes.h"

#include <cstring>
#include <functional>

#include "base/error.h"

namespace zav::base {

Bytes::Bytes(std::vector<uint8_t>&& v) {
  if (v.empty()) return;
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(v));
  ptr_ = owner->data();
  len_ = owner->size();
  owner_ = std::move(owner);
}

Bytes::Bytes(std::string&& s) {
  if (s.empty()) return;
  // The pointer is taken after the move: a short string's characters live
  // inside the string object, which now sits in the shared allocation.
  auto owner = std::make_shared<const std::string>(std::move(s));
  ptr_ = reinterpret_cast<const uint8_t*>(owner->data());
  len_ = owner->size();
  owner_ = std::move(owner);
}

Bytes Bytes::copy_from(std::span<const uint8_t> src) {
  if (src.empty()) return {};
  auto owner = std::make_shared_for_overwrite<uint8_t[]>(src.size());
  std::memcpy(owner.get(), src.data(), src.size());
  const uint8_t* p = owner.get();
  return Bytes(std::move(owner), p, src.size());
}

Bytes Bytes::copy_from(std::string_view src) {
  return copy_from(std::span(reinterpret_cast<const uint8_t*>(src.data()), src.size()));
}

Bytes Bytes::slice(size_t off, size_t len) const {
  if (off > len_ || len > len_ - off) fatal("Bytes::slice out of range");
  return Bytes(owner_, ptr_ + off, len);
}

Bytes Bytes::slice(size_t off) const {
  if (off > len_) fatal("Bytes::slice out of range");
  return Bytes(owner_, ptr_ + off, len_ - off);
}

Bytes Bytes::slice_ref(std::span<const uint8_t> sub) const {
  if (sub.empty()) return {};
  // Compared as addresses through std::less, which orders unrelated pointers.
  std::less<const uint8_t*> lt;
  if (lt(sub.data(), ptr_) || lt(ptr_ + len_, sub.data()) ||
      static_cast<size_t>(sub.data() - ptr_) + sub.size() > len_)
    fatal("Bytes::slice_ref of a range outside the buffer");
  return Bytes(owner_, sub.data(), sub.size());
}

bool operator==(const Bytes& a, const Bytes& b) noexcept {
  if (a.len_ != b.len_) return false;
  if (a.ptr_ == b.ptr_ || a.len_ == 0) return true;
  return std::memcmp(a.ptr_, b.ptr_, a.len_) == 0;
}

}  // namespace zav::base
