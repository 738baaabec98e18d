#include <gtest/gtest.h>

#include "base/xxh3.h"
#include "zura/channel/channel_id.h"
#include "zura/channel/channel_name.h"

namespace zav::zura {
namespace {

using K = ChannelErrorKind;

TEST(ChannelName, RulesInOrder) {
  struct Case {
    std::string name;
    std::optional<K> kind;  // nullopt: valid
    std::string text;
  };
  const Case cases[] = {
      {"a", std::nullopt, ""},
      {std::string(255, 'a'), std::nullopt, ""},
      {"a/.b/c..d", std::nullopt, ""},
      {"svc.requests/x_y-z/0-9", std::nullopt, ""},
      {"", K::Empty, "channel name is empty"},
      {std::string(256, 'a'), K::TooLong, "channel name too long (256 > 255)"},
      // Length is checked before any character.
      {std::string(300, 'A'), K::TooLong, "channel name too long (300 > 255)"},
      {"/a", K::InvalidFormat, "invalid channel name format: must not start or end with '/'"},
      {"a/", K::InvalidFormat, "invalid channel name format: must not start or end with '/'"},
      {"/", K::InvalidFormat, "invalid channel name format: must not start or end with '/'"},
      {"/A b", K::InvalidFormat, "invalid channel name format: must not start or end with '/'"},
      {"a//b", K::InvalidFormat, "invalid channel name format: must not contain '//'"},
      {"A//b", K::InvalidFormat, "invalid channel name format: must not contain '//'"},
      {"Chat", K::InvalidFormat,
       "invalid channel name format: uppercase character 'C' not allowed \u2014 channel names are "
       "lowercase only"},
      {"a b", K::InvalidChar, "invalid character ' ' in channel name"},
      {"\xc3\xa9", K::InvalidChar, "invalid character '\xc3\xa9' in channel name"},
      {"x\xf0\x9f\x98\x80", K::InvalidChar, "invalid character '\xf0\x9f\x98\x80' in channel name"},
      {"a\xff", K::InvalidChar, "invalid character '\xef\xbf\xbd' in channel name"},
      // Characters are scanned before segments.
      {"../A", K::InvalidFormat,
       "invalid channel name format: uppercase character 'A' not allowed \u2014 channel names are "
       "lowercase only"},
      {"a/../b", K::InvalidFormat, "invalid channel name format: segment \"..\" is reserved"},
      {".", K::InvalidFormat, "invalid channel name format: segment \".\" is reserved"},
      {"a/.", K::InvalidFormat, "invalid channel name format: segment \".\" is reserved"},
  };
  for (const auto& c : cases) {
    auto n = ChannelName::create(c.name);
    if (!c.kind) {
      ASSERT_TRUE(n) << c.name << ": " << n.error().to_string();
      EXPECT_EQ(n->as_str(), c.name);
      continue;
    }
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error().kind, *c.kind) << c.name;
    EXPECT_EQ(n.error().to_string(), c.text) << c.name;
  }
  EXPECT_EQ(channel_already_exists("x").to_string(), "channel 'x' already exists");
}

TEST(ChannelId, HashesAreXxh3OfTheExactBytes) {
  const ChannelId a(*ChannelName::create("a"));
  const uint8_t one[] = {0x61};
  EXPECT_EQ(a.hash(), base::xxh3_64(std::span<const uint8_t>(one)));
  const uint8_t jobs_w[] = {'j', 'o', 'b', 's', '#', 'w'};
  EXPECT_EQ(queue_group_hash("jobs", "w"), base::xxh3_64(std::span<const uint8_t>(jobs_w)));
  EXPECT_NE(queue_group_hash("jobs", "w"), queue_group_hash("jobs#", "w"));
  EXPECT_EQ(queue_group_hash("jobs", ""), base::xxh3_64("jobs#"));

  const ChannelId a2(*ChannelName::create("a"));
  const ChannelId b(*ChannelName::create("b"));
  EXPECT_EQ(a, a2);
  EXPECT_NE(a, b);
  EXPECT_EQ(std::hash<ChannelId>{}(a), a.hash());
}

}  // namespace
}  // namespace zav::zura
