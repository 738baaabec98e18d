#include <gtest/gtest.h>

#include <random>

#include "base/base64.h"
#include "bus/consumer/cursor.h"

namespace zav::bus {
namespace {

std::string b64(std::string_view json) { return base::base64::encode(json); }

TEST(Cursor, EncodesByteForByte) {
  CompositeCursor empty;
  EXPECT_EQ(empty.encode().value(), "e30=");
  CompositeCursor one;
  one.set(3, std::make_shared<const std::string>("1700000000000-0"));
  EXPECT_EQ(one.encode().value(), "eyIzIjoiMTcwMDAwMDAwMDAwMC0wIn0=");
  CompositeCursor esc;
  esc.set(0, std::make_shared<const std::string>(std::string("q\"b\\n\nt\tc\x01/\xc3\xa9", 13)));
  auto text = esc.encode().value();
  auto bytes = base::base64::decode(text).value();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "{\"0\":\"q\\\"b\\\\n\\nt\\tc\\u0001/\xc3\xa9\"}");
  auto back = CompositeCursor::decode(text).value();
  EXPECT_EQ(back, esc);
}

TEST(Cursor, DecodeAcceptsAndRefuses) {
  struct Row {
    std::string text;
    const char* error;  // display text; empty: accepted
  };
  const std::vector<Row> rows = {
      {"e30=", ""},
      {b64(R"( { "1" : "a" , "1":"b" } )"), ""},
      {"eyIwNSI6IjEtMCJ9", "invalid cursor: non-canonical shard key \"05\" (parses to 5, canonical form is 5)"},
      {b64(R"({"+5":"x"})"), "invalid cursor: non-canonical shard key \"+5\" (parses to 5, canonical form is 5)"},
      {b64(R"({"007":"x"})"), "invalid cursor: non-canonical shard key \"007\" (parses to 7, canonical form is 7)"},
      {b64(R"({"70000":"x"})"), "invalid cursor: shard key \"70000\" is not a valid u16"},
      {b64(R"({"-1":"x"})"), "invalid cursor: shard key \"-1\" is not a valid u16"},
      {b64(R"({"+":"x"})"), "invalid cursor: shard key \"+\" is not a valid u16"},
      {b64(R"({"":"x"})"), "invalid cursor: shard key \"\" is not a valid u16"},
      {b64(R"({"a\tb":"x"})"), "invalid cursor: shard key \"a\\tb\" is not a valid u16"},
      {b64("42"), "invalid cursor: invalid type: integer `42`, expected a map at line 1 column 2"},
      {b64(R"({"1":2})"), "invalid cursor: invalid type: integer `2`, expected a string at line 1 column 6"},
      {b64(R"({"1":"a"} x)"), "invalid cursor: trailing characters at line 1 column 11"},
      {b64(R"({"1":"a)"), "invalid cursor: EOF while parsing a string at line 1 column 7"},
      {"", "invalid cursor: EOF while parsing a value at line 1 column 0"},
      {"e30", "invalid cursor: Invalid padding"},
      {"e30=\n", "invalid cursor: Invalid symbol 61, offset 3."},
      {"e3 0=", "invalid cursor: Invalid symbol 32, offset 2."},
      {"e31=", "invalid cursor: Invalid last symbol 49, offset 2, decoded bits 0b110111110111110101."},
      {"e", "invalid cursor: Invalid input length: 1"},
  };
  for (const auto& row : rows) {
    auto r = CompositeCursor::decode(row.text);
    if (std::string(row.error).empty()) {
      EXPECT_TRUE(r) << row.text << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << row.text;
      EXPECT_EQ(r.error().kind, ConsumerErrorKind::InvalidCursor);
      if (row.text == "e31=") {
        EXPECT_TRUE(r.error().to_string().starts_with("invalid cursor: Invalid last symbol 49, offset 2"))
            << r.error().to_string();
      } else {
        EXPECT_EQ(r.error().to_string(), row.error) << row.text;
      }
    }
  }
  auto dup = CompositeCursor::decode(b64(R"({"1":"a","1":"b"})")).value();
  EXPECT_EQ(**dup.find(1), "b");
  EXPECT_TRUE(CompositeCursor::decode("e30=").value().positions().empty());
}

TEST(Cursor, SetCheckedKeepsTheFormOfIds) {
  CompositeCursor c;
  EXPECT_TRUE(c.set_checked(1, "1700000000000-5"));
  EXPECT_TRUE(c.set_checked(1, "1700000000000-2")) << "positions may move back";
  EXPECT_FALSE(c.set_checked(1, "42"));
  EXPECT_EQ(**c.find(1), "1700000000000-2");
  EXPECT_TRUE(c.set_checked(2, "42"));
  EXPECT_TRUE(c.set_checked(2, "7"));
  EXPECT_TRUE(c.set_checked(2, "340282366920938463463374607431768211455")) << "2^128 - 1 is an integer";
  EXPECT_FALSE(c.set_checked(2, "340282366920938463463374607431768211456"));
  EXPECT_FALSE(c.set_checked(2, "shard-a"));
  EXPECT_TRUE(c.set_checked(3, ""));
  EXPECT_TRUE(c.set_checked(3, "x-y"));
  EXPECT_FALSE(c.set_checked(3, "1-1"));
}

TEST(Cursor, IdFormsAndOrder) {
  EXPECT_EQ(split_redis_id("1700000000000-0"), std::make_optional(std::pair<uint64_t, uint64_t>{1700000000000, 0}));
  EXPECT_EQ(split_redis_id("+1-+2"), std::make_optional(std::pair<uint64_t, uint64_t>{1, 2}));
  for (const char* bad : {"5-", "-5", "1-2-3", "5", "18446744073709551616-0", "a-1", "1- 2"})
    EXPECT_FALSE(split_redis_id(bad)) << bad;
  using std::strong_ordering;
  struct Row {
    const char* a;
    const char* b;
    strong_ordering want;
  };
  const Row rows[] = {{"9-5", "10-0", strong_ordering::less},     {"2-10", "2-9", strong_ordering::greater},
                      {"99", "100", strong_ordering::less},       {"18446744073709551616", "9", strong_ordering::greater},
                      {"1-0", "2", strong_ordering::less},        {"abc", "abd", strong_ordering::less},
                      {"ab", "abc", strong_ordering::less},       {"007", "7", strong_ordering::equal},
                      {"+3-0", "3-0", strong_ordering::equal}};
  for (const auto& r : rows) EXPECT_EQ(compare_stream_ids(r.a, r.b), r.want) << r.a << " " << r.b;
}

TEST(Cursor, HostileTextNeverBreaksTheDecoder) {
  std::mt19937_64 rng(20240601);
  SCOPED_TRACE("seed 20240601");
  CompositeCursor seed;
  seed.set(1, std::make_shared<const std::string>("1-0"));
  seed.set(65535, std::make_shared<const std::string>("x\"\\y"));
  const std::string base_text = seed.encode().value();
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n {}\"";
  for (int i = 0; i < 20000; ++i) {
    std::string t = base_text;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !t.empty(); ++e) {
      size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0: t[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: t.erase(at, 1 + rng() % 3); break;
        default: t.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
    }
    auto r = CompositeCursor::decode(t);
    if (r) {
      auto again = CompositeCursor::decode(r->encode().value());
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *r);
    }
  }
  // Raw JSON mutations under valid Base64.
  const std::string json = R"({"1":"1-0","2":"a\"b"})";
  for (int i = 0; i < 20000; ++i) {
    std::string j = json;
    size_t at = rng() % j.size();
    j[at] = static_cast<char>(rng() % 256);
    if (rng() % 2) j.resize(rng() % j.size());
    (void)CompositeCursor::decode(b64(j));
  }
}

}  // namespace
}  // namespace zav::bus
