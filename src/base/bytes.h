// Byte buffers: `Bytes`, a shared immutable buffer whose copies and slices
// share one allocation, and `BytesMut`, the growable buffer that builds one.
//
// A `Bytes` is a pointer and a length into storage owned by a reference count:
// copying it costs one atomic increment, slicing it copies nothing, and the
// storage lives until the last copy or slice lets go (a small slice therefore
// keeps its whole parent alive).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zav::base {

// Immutable; safe for concurrent use.
class Bytes {
 public:
  Bytes() noexcept = default;
  // Take over the storage of `v` or `s`; the bytes are not copied.
  explicit Bytes(std::vector<uint8_t>&& v);
  explicit Bytes(std::string&& s);

  [[nodiscard]] static Bytes copy_from(std::span<const uint8_t> src);
  [[nodiscard]] static Bytes copy_from(std::string_view src);
  // A view of storage that `owner` keeps alive, sharing it without a copy.
  // The viewed bytes must not change while any copy of the result lives.
  [[nodiscard]] static Bytes from_owner(std::shared_ptr<const void> owner,
                                        std::span<const uint8_t> view) noexcept {
    return view.empty() ? Bytes() : Bytes(std::move(owner), view.data(), view.size());
  }

  [[nodiscard]] const uint8_t* data() const noexcept { return ptr_; }
  [[nodiscard]] size_t size() const noexcept { return len_; }
  [[nodiscard]] bool empty() const noexcept { return len_ == 0; }
  [[nodiscard]] std::span<const uint8_t> span() const noexcept { return {ptr_, len_}; }
  [[nodiscard]] std::string_view as_string_view() const noexcept {
    return {reinterpret_cast<const char*>(ptr_), len_};
  }
  [[nodiscard]] const uint8_t* begin() const noexcept { return ptr_; }
  [[nodiscard]] const uint8_t* end() const noexcept { return ptr_ + len_; }
  // Unchecked, like a span's.
  [[nodiscard]] uint8_t operator[](size_t i) const noexcept { return ptr_[i]; }

  // The `len` bytes from `off`, sharing this buffer's storage. A range outside
  // the buffer is a caller's bug and ends the process.
  [[nodiscard]] Bytes slice(size_t off, size_t len) const;
  // The bytes from `off` to the end.
  [[nodiscard]] Bytes slice(size_t off) const;
  // The sub-range `sub`, which must lie within this buffer (typically a span a
  // reader handed out), as a `Bytes` sharing the storage.
  [[nodiscard]] Bytes slice_ref(std::span<const uint8_t> sub) const;

  [[nodiscard]] std::vector<uint8_t> to_vec() const { return {begin(), end()}; }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept;

 private:
  Bytes(std::shared_ptr<const void> owner, const uint8_t* ptr, size_t len) noexcept
      : owner_(std::move(owner)), ptr_(ptr), len_(len) {}

  std::shared_ptr<const void> owner_;
  const uint8_t* ptr_ = nullptr;
  size_t len_ = 0;
};

// A growable buffer; `freeze` turns it into a `Bytes` without copying.
// Not thread-safe.
class BytesMut {
 public:
  BytesMut() = default;
  [[nodiscard]] static BytesMut with_capacity(size_t n) {
    BytesMut m;
    m.buf_.reserve(n);
    return m;
  }

  // Capacity of at least `n` bytes in total, as std::vector::reserve.
  void reserve(size_t n) { buf_.reserve(n); }
  void push_back(uint8_t b) { buf_.push_back(b); }
  void append(std::span<const uint8_t> src) { buf_.insert(buf_.end(), src.begin(), src.end()); }
  void append(std::string_view src) {
    auto p = reinterpret_cast<const uint8_t*>(src.data());
    buf_.insert(buf_.end(), p, p + src.size());
  }
  void clear() noexcept { buf_.clear(); }

  [[nodiscard]] size_t size() const noexcept { return buf_.size(); }
  [[nodiscard]] size_t capacity() const noexcept { return buf_.capacity(); }
  [[nodiscard]] bool empty() const noexcept { return buf_.empty(); }
  [[nodiscard]] uint8_t* data() noexcept { return buf_.data(); }
  [[nodiscard]] const uint8_t* data() const noexcept { return buf_.data(); }
  [[nodiscard]] std::span<uint8_t> span() noexcept { return buf_; }
  [[nodiscard]] std::span<const uint8_t> span() const noexcept { return buf_; }

  // The underlying vector, for writers that append to one (ByteWriter,
  // compact::Writer).
  [[nodiscard]] std::vector<uint8_t>& buffer() noexcept { return buf_; }

  // Hands the storage to a `Bytes`; this buffer is left empty.
  [[nodiscard]] Bytes freeze() && { return Bytes(std::move(buf_)); }

 private:
  std::vector<uint8_t> buf_;
};

}  // namespace zav::base
