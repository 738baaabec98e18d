// A value alone on its own cache line pair, so that writers on different
// cores never contend on one line. 128 bytes covers the adjacent-line
// prefetcher of current x86-64 parts and the line size of Apple silicon.
#pragma once

#include <cstddef>
#include <utility>

namespace zav::base {

inline constexpr std::size_t kCacheLine = 128;

template <class T>
struct alignas(kCacheLine) CachePadded {
  T value{};

  CachePadded() = default;
  template <class... A>
  explicit CachePadded(A&&... args) : value(std::forward<A>(args)...) {}

  T& operator*() { return value; }
  const T& operator*() const { return value; }
  T* operator->() { return &value; }
  const T* operator->() const { return &value; }
};

static_assert(sizeof(CachePadded<char>) == kCacheLine);
static_assert(alignof(CachePadded<char>) == kCacheLine);

}  // namespace zav::base
