#include "base/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/byte_io.h"

namespace zav::base {
namespace {

std::vector<uint8_t> iota_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::ranges::equal(a, b);
}

TEST(Bytes, TakesOverVectorAndStringWithoutCopying) {
  auto v = iota_bytes(100);
  const uint8_t* storage = v.data();
  Bytes b(std::move(v));
  EXPECT_EQ(b.data(), storage);
  EXPECT_EQ(b.size(), 100u);
  EXPECT_EQ(b[99], 99);

  std::string long_text(200, 'x');
  const char* text_storage = long_text.data();
  Bytes t(std::move(long_text));
  EXPECT_EQ(reinterpret_cast<const char*>(t.data()), text_storage);
  EXPECT_EQ(t.as_string_view(), std::string(200, 'x'));
}

TEST(Bytes, ShortStringOutlivesTheOriginal) {
  Bytes b;
  {
    std::string s = "abc";  // held inline by the string object
    b = Bytes(std::move(s));
    s = "zzz";
  }
  EXPECT_EQ(b.as_string_view(), "abc");
}

TEST(Bytes, CopyFromIsIndependentOfTheSource) {
  auto v = iota_bytes(10);
  Bytes b = Bytes::copy_from(std::span<const uint8_t>(v));
  v[0] = 0xFF;
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(Bytes::copy_from(std::string_view("hi")).as_string_view(), "hi");
  EXPECT_TRUE(Bytes::copy_from(std::string_view()).empty());
}

TEST(Bytes, SlicesShareStorageAndOutliveTheParent) {
  Bytes part;
  Bytes tail;
  const uint8_t* base = nullptr;
  {
    Bytes whole(iota_bytes(64));
    base = whole.data();
    part = whole.slice(10, 20);
    tail = whole.slice(60);
    EXPECT_EQ(part.data(), base + 10);
  }
  // The parent is gone; the slices keep the storage alive.
  EXPECT_EQ(part.size(), 20u);
  EXPECT_EQ(part[0], 10);
  EXPECT_EQ(part[19], 29);
  Bytes inner = part.slice(5, 3);
  EXPECT_EQ(inner.data(), base + 15);
  EXPECT_TRUE(same(inner.span(), std::vector<uint8_t>{15, 16, 17}));
  EXPECT_TRUE(same(tail.span(), std::vector<uint8_t>{60, 61, 62, 63}));
  EXPECT_TRUE(part.slice(20).empty());
  EXPECT_TRUE(part.slice(20, 0).empty());
}

TEST(Bytes, SliceRefTurnsAReaderViewIntoBytes) {
  Bytes whole(iota_bytes(32));
  ByteReader r(whole.span());
  ASSERT_TRUE(r.skip(4));
  auto view = r.bytes(8);
  ASSERT_TRUE(view);
  Bytes b = whole.slice_ref(*view);
  EXPECT_EQ(b.data(), whole.data() + 4);
  EXPECT_EQ(b.size(), 8u);
  EXPECT_EQ(whole.slice_ref(whole.span()), whole);
}

TEST(BytesDeathTest, OutOfRangeSlicesEndTheProcess) {
  Bytes b(iota_bytes(8));
  EXPECT_DEATH((void)b.slice(9), "FATAL: Bytes::slice out of range");
  EXPECT_DEATH((void)b.slice(4, 5), "FATAL: Bytes::slice out of range");
  EXPECT_DEATH((void)b.slice(1, SIZE_MAX), "FATAL: Bytes::slice out of range");
  std::vector<uint8_t> other(4);
  EXPECT_DEATH((void)b.slice_ref(other), "FATAL: Bytes::slice_ref");
  // Starts inside the buffer but runs past its end.
  EXPECT_DEATH((void)b.slice_ref(std::span<const uint8_t>(b.data() + 6, 4)),
               "FATAL: Bytes::slice_ref");
}

TEST(Bytes, EqualityComparesContents) {
  Bytes a = Bytes::copy_from(std::string_view("abc"));
  Bytes b(std::string("abc"));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, Bytes::copy_from(std::string_view("abd")));
  EXPECT_NE(a, a.slice(0, 2));
  EXPECT_EQ(Bytes(), Bytes(std::vector<uint8_t>{}));
  EXPECT_EQ(Bytes(), a.slice(3));
}

TEST(Bytes, CopiesAndSlicesAcrossThreads) {
  Bytes shared(iota_bytes(256));
  std::atomic<uint64_t> sum{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([shared, &sum, t] {
      uint64_t local = 0;
      for (int i = 0; i < 2000; ++i) {
        Bytes copy = shared;
        Bytes s = copy.slice(static_cast<size_t>((i + t) % 200), 50);
        local += s[0];
      }
      sum += local;
    });
  }
  for (auto& th : threads) th.join();
  uint64_t want = 0;
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 2000; ++i) want += static_cast<uint64_t>((i + t) % 200);
  EXPECT_EQ(sum.load(), want);
}

TEST(BytesMut, GrowsAndFreezesWithoutCopying) {
  BytesMut m = BytesMut::with_capacity(16);
  EXPECT_GE(m.capacity(), 16u);
  m.append(std::string_view("head"));
  m.push_back(0);
  ByteWriter w(m.buffer());
  w.u32le(0x01020304);
  m.append(std::vector<uint8_t>{9, 9});
  m.data()[0] = 'H';
  ASSERT_EQ(m.size(), 11u);
  const uint8_t* storage = m.data();

  Bytes frozen = std::move(m).freeze();
  EXPECT_EQ(frozen.data(), storage);
  EXPECT_TRUE(same(frozen.span(),
                   std::vector<uint8_t>{'H', 'e', 'a', 'd', 0, 4, 3, 2, 1, 9, 9}));
  EXPECT_TRUE(m.empty());  // freezing leaves the buffer empty and usable
  m.append(std::string_view("again"));
  EXPECT_EQ(std::move(m).freeze().as_string_view(), "again");
  EXPECT_EQ(frozen.size(), 11u);
}

}  // namespace
}  // namespace zav::base
