#include <gtest/gtest.h>

#include <algorithm>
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
      {b64(R"({"65535":"x"})"), ""},
      {b64(R"({"65536":"x"})"), "invalid cursor: shard key \"65536\" is not a valid u16"},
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
  EXPECT_EQ(**CompositeCursor::decode(b64(R"({"65535":"x"})")).value().find(65535), "x");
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
                      {"ab", "abc", strong_ordering::less},       {"3-0", "3-0", strong_ordering::equal},
                      // Across forms: stream ids, then integers, then text,
                      // so that 3 < 10 < 2x and 3 < 2x alike.
                      {"3", "10", strong_ordering::less},         {"10", "2x", strong_ordering::less},
                      {"3", "2x", strong_ordering::less},         {"5-0", "2", strong_ordering::less},
                      // Equal numbers in different spellings: by bytes.
                      {"007", "7", strong_ordering::less},        {"+3-0", "3-0", strong_ordering::less}};
  for (const auto& r : rows) {
    EXPECT_EQ(compare_stream_ids(r.a, r.b), r.want) << r.a << " " << r.b;
    EXPECT_EQ(compare_stream_ids(r.b, r.a), 0 <=> (r.want <=> 0)) << r.b << " " << r.a;
  }
}

// Ids of every form, and texts that are nearly one of them.
std::string random_id(std::mt19937_64& rng) {
  auto digits = [&](int max_len) {
    std::string d;
    int n = 1 + static_cast<int>(rng() % static_cast<uint64_t>(max_len));
    for (int i = 0; i < n; ++i) d.push_back(static_cast<char>('0' + rng() % (i == 0 && rng() % 4 ? 3 : 10)));
    return d;
  };
  auto sign = [&] { return rng() % 6 == 0 ? std::string("+") : std::string(); };
  switch (rng() % 6) {
    case 0:
    case 1:
      return sign() + digits(rng() % 5 == 0 ? 22 : 3) + "-" + sign() + digits(3);
    case 2:
    case 3:
      return sign() + digits(rng() % 5 == 0 ? 42 : 3);  // some beyond 2^128
    case 4: {
      const char* near[] = {"", "-", "1-", "-1", "1-2-3", "2x", "x2", "a-1", "+", "++1", " 1", "1 "};
      return near[rng() % std::size(near)];
    }
    default: {
      std::string t;
      for (int i = static_cast<int>(rng() % 4); i >= 0; --i) t.push_back("09-+ax"[rng() % 6]);
      return t;
    }
  }
}

TEST(Cursor, IdOrderIsATotalOrder) {
  std::mt19937_64 rng(424242);
  SCOPED_TRACE("seed 424242");
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) ids.push_back(random_id(rng));
  auto less = [](const std::string& x, const std::string& y) { return compare_stream_ids(x, y) < 0; };
  for (const auto& a : ids) {
    for (const auto& b : ids) {
      auto ab = compare_stream_ids(a, b);
      ASSERT_EQ(ab, 0 <=> compare_stream_ids(b, a)) << "antisymmetry: " << a << " " << b;
      ASSERT_EQ(ab == 0, a == b) << "totality: only equal texts are equal: " << a << " " << b;
    }
  }
  for (size_t i = 0; i < ids.size(); ++i)
    for (size_t j = 0; j < ids.size(); ++j) {
      if (!less(ids[i], ids[j])) continue;
      for (size_t k = 0; k < ids.size(); k += 3) {
        if (less(ids[j], ids[k])) {
          ASSERT_TRUE(less(ids[i], ids[k])) << ids[i] << " < " << ids[j] << " < " << ids[k];
        }
      }
    }
  // A sort with it is well defined: every neighbour pair is in order.
  std::sort(ids.begin(), ids.end(), less);
  for (size_t i = 1; i < ids.size(); ++i) ASSERT_FALSE(less(ids[i], ids[i - 1])) << ids[i - 1] << " " << ids[i];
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
