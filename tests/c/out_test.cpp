// The writers that hand results to C callers, and the export boundary.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "ffi/guard.h"
#include "ffi/out.h"
#include "zav/zav.h"

namespace zav::ffi {
namespace {

TEST(WriteStringOut, HandsOutATerminatedCopyWithItsLength) {
  for (std::string text : {std::string("hello"), std::string(), std::string(4096, 'x'),
                           std::string("caf\xc3\xa9")}) {
    char* out = nullptr;
    size_t len = 99;
    ASSERT_EQ(write_string_out(text, &out, &len), kOk);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(len, text.size());
    EXPECT_EQ(std::strlen(out), text.size());
    EXPECT_EQ(std::string(out, len), text);
    zav_free_string(out);
  }
}

TEST(WriteStringOut, RefusesWithoutWritingAnything) {
  struct Case {
    std::string_view text;
    bool null_out;
    bool null_len;
    int32_t code;
  };
  const Case cases[] = {
      {"abc", true, false, kNullArgument},
      {"abc", false, true, kNullArgument},
      {"abc", true, true, kNullArgument},
      {std::string_view("a\0b", 3), false, false, kUnrepresentable},
      {std::string_view("\0", 1), false, false, kUnrepresentable},
      {std::string_view("abc\0", 4), false, false, kUnrepresentable},
  };
  for (const auto& c : cases) {
    char* sentinel = reinterpret_cast<char*>(0x1);
    char* out = sentinel;
    size_t len = 77;
    EXPECT_EQ(write_string_out(c.text, c.null_out ? nullptr : &out, c.null_len ? nullptr : &len), c.code);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(len, 77u);
  }
}

TEST(AllocBytes, ExactLengthCopyOrNullWhenEmpty) {
  const uint8_t src[] = {0, 1, 2, 0xff, 0};
  void* out = nullptr;
  size_t len = 0;
  ASSERT_EQ(alloc_bytes(src, sizeof src, &out, &len), kOk);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(len, sizeof src);
  EXPECT_EQ(std::memcmp(out, src, sizeof src), 0);
  zav_free_bytes(static_cast<uint8_t*>(out), len);

  uint8_t* typed = reinterpret_cast<uint8_t*>(0x1);
  len = 5;
  ASSERT_EQ(alloc_bytes(src, 0, &typed, &len), kOk);
  EXPECT_EQ(typed, nullptr);
  EXPECT_EQ(len, 0u);
  zav_free_bytes(typed, len);

  // A null source is fine when there is nothing to copy.
  ASSERT_EQ(alloc_bytes(nullptr, 0, &out, &len), kOk);
  EXPECT_EQ(out, nullptr);
}

TEST(AllocBytes, NullOutPointersAreRefused) {
  const uint8_t src[] = {7};
  void* out = reinterpret_cast<void*>(0x1);
  size_t len = 3;
  EXPECT_EQ(alloc_bytes(src, 1, static_cast<void**>(nullptr), &len), kNullArgument);
  EXPECT_EQ(alloc_bytes(src, 1, &out, nullptr), kNullArgument);
  EXPECT_EQ(alloc_bytes(src, 1, static_cast<uint8_t**>(nullptr), &len), kNullArgument);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
  EXPECT_EQ(len, 3u);
}

TEST(CatchAll, PassesResultsAndTurnsExceptionsIntoTheCode) {
  EXPECT_EQ(catch_all("zav_t", int32_t{-99}, [] { return int32_t{5}; }), 5);
  EXPECT_EQ(catch_all("zav_t", int32_t{-99}, []() -> int32_t { throw std::runtime_error("x"); }), -99);
  EXPECT_EQ(catch_all("zav_t", int32_t{-7}, []() -> int32_t { throw 42; }), -7);
  EXPECT_EQ(catch_all_fatal("zav_t", [] { return 3; }), 3);
}

TEST(CatchAllDeathTest, AllocationFailureAndFatalBoundaryStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(catch_all("zav_alloc", int32_t{-99}, []() -> int32_t { throw std::bad_alloc(); }),
               "FATAL: zav_alloc: out of memory");
  EXPECT_DEATH(catch_all_fatal("zav_boom", []() -> int { throw std::logic_error("broken invariant"); }),
               "FATAL: zav_boom: broken invariant");
  EXPECT_DEATH(catch_all_fatal("zav_odd", []() -> int { throw 1; }), "FATAL: zav_odd: unknown exception");
}

}  // namespace
}  // namespace zav::ffi
