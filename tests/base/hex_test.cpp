#include "base/hex.h"

#include <gtest/gtest.h>

namespace zav::base {
namespace {

TEST(Hex, EncodesLowerCase) {
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  std::string text = hex::encode(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 6), "000102");
  EXPECT_EQ(text.substr(2 * 0x0a, 2), "0a");
  EXPECT_EQ(text.substr(508), "feff");
  EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(hex::decode(text), all);

  std::string out = "0x";
  hex::encode_to(std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 255}, out);
  EXPECT_EQ(out, "0x00010203040506ff");
  EXPECT_EQ(hex::encode({}), "");
}

TEST(Hex, DecodesEitherCase) {
  EXPECT_EQ(hex::decode("DeadBEEF"), (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(hex::decode("deadbeef"), hex::decode("DEADBEEF"));
  EXPECT_EQ(hex::decode(""), std::vector<uint8_t>{});
}

TEST(Hex, ErrorsNameTheFirstFault) {
  struct Case {
    std::string text;
    HexErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"abc", HexErrorKind::OddLength, "Odd number of digits"},
      {"ggg", HexErrorKind::OddLength, "Odd number of digits"},  // length first
      {std::string(63, 'a'), HexErrorKind::OddLength, "Odd number of digits"},
      {"abg0", HexErrorKind::InvalidCharacter, "Invalid character 'g' at position 2"},
      {"z" + std::string(63, '0'), HexErrorKind::InvalidCharacter,
       "Invalid character 'z' at position 0"},
      {"0x12", HexErrorKind::InvalidCharacter, "Invalid character 'x' at position 1"},
      {"00 1", HexErrorKind::InvalidCharacter, "Invalid character ' ' at position 2"},
      {"1g2h", HexErrorKind::InvalidCharacter, "Invalid character 'g' at position 1"},
      // A multi-byte character is shown whole, at its first byte's position.
      {"a\xC3\xA9" "b", HexErrorKind::InvalidCharacter, "Invalid character '\xC3\xA9' at position 1"},
      // A byte that starts no character shows as U+FFFD.
      {"\xFF" "0", HexErrorKind::InvalidCharacter, "Invalid character '\xEF\xBF\xBD' at position 0"},
      {"0\xC3", HexErrorKind::InvalidCharacter, "Invalid character '\xEF\xBF\xBD' at position 1"},
  };
  for (const auto& c : cases) {
    auto r = hex::decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message) << c.text;
  }
}

TEST(Hex, DecodeArrayChecksDigitsBeforeLength) {
  std::string key(64, 'A');
  auto ok = hex::decode_array<32>(key);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[31], 0xAA);

  for (size_t digits : {62u, 66u, 0u}) {
    auto r = hex::decode_array<32>(std::string(digits, '0'));
    ASSERT_FALSE(r) << digits;
    EXPECT_EQ(r.error().kind, HexErrorKind::InvalidLength) << digits;
  }
  std::string bad(66, '0');
  bad[2] = 'g';
  auto r = hex::decode_array<32>(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid character 'g' at position 2");
  EXPECT_EQ(hex::decode_array<32>(std::string(63, '0')).error().kind, HexErrorKind::OddLength);
}

}  // namespace
}  // namespace zav::base
