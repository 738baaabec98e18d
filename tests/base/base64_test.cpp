#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace zav::base {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string_view plain, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.plain), c.standard);
    EXPECT_EQ(base64::encode_url(bytes_of(c.plain)), c.url);
    EXPECT_EQ(base64::decode(c.standard), bytes_of(c.plain)) << c.standard;
    EXPECT_EQ(base64::decode_url(c.url), bytes_of(c.plain)) << c.url;
  }
}

TEST(Base64, CursorExamples) {
  EXPECT_EQ(base64::encode(std::string_view("{}")), "e30=");
  EXPECT_EQ(base64::encode(std::string_view(R"({"3":"1700000000000-0"})")),
            "eyIzIjoiMTcwMDAwMDAwMDAwMC0wIn0=");
  EXPECT_EQ(base64::decode("eyIwNSI6IjEtMCJ9"), bytes_of(R"({"05":"1-0"})"));
}

TEST(Base64, AlphabetsDifferInTheLastTwoSymbols) {
  std::vector<uint8_t> b{0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64::encode(b), "+/+/");
  EXPECT_EQ(base64::encode_url(b), "-_-_");
  EXPECT_EQ(base64::decode("+/+/"), b);
  EXPECT_EQ(base64::decode_url("-_-_"), b);
  EXPECT_EQ(base64::decode("-_-_").error().to_string(), "Invalid symbol 45, offset 0.");
  EXPECT_EQ(base64::decode_url("+/+/").error().to_string(), "Invalid symbol 43, offset 0.");
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 rng(20240613);
  for (size_t n = 0; n < 70; ++n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    std::string s = base64::encode(b), u = base64::encode_url(b);
    EXPECT_EQ(s.size() % 4, 0u);
    EXPECT_EQ(u.find('='), std::string::npos);
    EXPECT_EQ(base64::decode(s), b) << s;
    EXPECT_EQ(base64::decode_url(u), b) << u;
  }
}

TEST(Base64, StrictDecodingMessages) {
  struct Case {
    bool url;
    std::string text;
    Base64ErrorKind kind;
    std::string message;
  };
  using K = Base64ErrorKind;
  const Case cases[] = {
      {false, "Zm 9v", K::InvalidSymbol, "Invalid symbol 32, offset 2."},
      {false, "Zm9v\n", K::InvalidSymbol, "Invalid symbol 10, offset 4."},
      {false, "Zm9v!", K::InvalidSymbol, "Invalid symbol 33, offset 4."},
      {false, "Z=g=", K::InvalidSymbol, "Invalid symbol 61, offset 1."},
      {false, "Zg==Zg==", K::InvalidSymbol, "Invalid symbol 61, offset 2."},
      {false, "Zg=!", K::InvalidSymbol, "Invalid symbol 61, offset 2."},
      {false, "\xC3\xA9", K::InvalidSymbol, "Invalid symbol 195, offset 0."},
      {false, "Z", K::InvalidLength, "Invalid input length: 1"},
      {false, "Zm9vY", K::InvalidLength, "Invalid input length: 5"},
      {false, "Zm9vY===", K::InvalidLength, "Invalid input length: 8"},
      {false, "Zg", K::InvalidPadding, "Invalid padding"},
      {false, "Zg=", K::InvalidPadding, "Invalid padding"},
      {false, "Zg===", K::InvalidPadding, "Invalid padding"},
      {false, "e30", K::InvalidPadding, "Invalid padding"},
      {false, "e30==", K::InvalidPadding, "Invalid padding"},
      {false, "Zm9v=", K::InvalidPadding, "Invalid padding"},
      {false, "====", K::InvalidPadding, "Invalid padding"},
      {false, "Zh==", K::InvalidLastSymbol, "Invalid last symbol 104, offset 1, decoded bits 0b100001."},
      {false, "Zm9=", K::InvalidLastSymbol, "Invalid last symbol 57, offset 2, decoded bits 0b111101."},
      {true, "Zg==", K::InvalidPadding, "Invalid padding"},
      {true, "Zm8=", K::InvalidPadding, "Invalid padding"},
      {true, "Zm9v=", K::InvalidPadding, "Invalid padding"},
      {true, "Z=g", K::InvalidSymbol, "Invalid symbol 61, offset 1."},
      {true, "Z", K::InvalidLength, "Invalid input length: 1"},
      {true, "Zh", K::InvalidLastSymbol, "Invalid last symbol 104, offset 1, decoded bits 0b100001."},
      {true, "Zm9", K::InvalidLastSymbol, "Invalid last symbol 57, offset 2, decoded bits 0b111101."},
  };
  for (const auto& c : cases) {
    auto r = c.url ? base64::decode_url(c.text) : base64::decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message) << c.text;
  }
}

// Every text of one or two trailing groups that decodes is exactly what the
// encoder writes for its bytes: canonical form is unique.
TEST(Base64, AcceptedTextsAreCanonical) {
  const std::string sym = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t accepted = 0;
  for (char a : sym) {
    for (char b : sym) {
      std::string two = {a, b, '=', '='};
      if (auto r = base64::decode(two)) {
        ++accepted;
        EXPECT_EQ(base64::encode(*r), two);
      }
      for (char c : sym) {
        std::string three = {a, b, c, '='};
        if (auto r = base64::decode(three)) {
          ++accepted;
          EXPECT_EQ(base64::encode(*r), three);
        }
      }
    }
  }
  EXPECT_EQ(accepted, 256u + 65536u);  // one text per 1- and 2-byte value
}

}  // namespace
}  // namespace zav::base
