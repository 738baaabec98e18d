// Capability ids: the parser's split, the provider canonicalisation and
// the error texts, as a table.
#include <gtest/gtest.h>

#include "sdk/capability_id.h"

namespace zav::sdk {
namespace {

TEST(CapabilityIdParse, ProvidersAreCanonicalAndCapabilitiesVerbatim) {
  struct Row {
    std::string input, provider, capability;
  };
  const std::vector<Row> rows = {
      {"a/b", "a", "b"},
      {"a/b/c", "a", "b/c"},
      {" 0x1F /tool", "31", "tool"},
      {"0X1f/tool", "31", "tool"},
      {"31/tool", "31", "tool"},
      {"+31/tool", "31", "tool"},
      {"0031/tool", "31", "tool"},
      {"\u00a031\u3000/tool", "31", "tool"},
      {"0x/tool", "0x", "tool"},
      {"0x+/tool", "0x+", "tool"},
      {"0xg1/tool", "0xg1", "tool"},
      {"0x-1/tool", "0x-1", "tool"},
      {"-5/tool", "-5", "tool"},
      {"1f/tool", "1f", "tool"},
      {"1_0/tool", "1_0", "tool"},
      {"18446744073709551615/x", "18446744073709551615", "x"},
      {"18446744073709551616/x", "18446744073709551616", "x"},
      {"0xFFFFFFFFFFFFFFFF/x", "18446744073709551615", "x"},
      {"0x0FFFFFFFFFFFFFFFF/x", "18446744073709551615", "x"},
      {"0x10000000000000000/x", "0x10000000000000000", "x"},
      {"0x+ff/x", "255", "x"},
      {"Host.Name/x", "Host.Name", "x"},
      {"a/ ", "a", " "},
  };
  for (const auto& row : rows) {
    auto id = CapabilityId::parse(row.input);
    ASSERT_TRUE(id) << row.input << ": " << id.error().to_string();
    EXPECT_EQ(id->provider, row.provider) << row.input;
    EXPECT_EQ(id->capability, row.capability) << row.input;
    auto again = CapabilityId::parse(id->to_string());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *id) << "the display form parses back to the same id";
  }
}

TEST(CapabilityIdParse, RefusalsNameTheInputAsGiven) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"ab", "capability id `ab` must be `provider/capability` (missing `/`)"},
      {" a", "capability id ` a` must be `provider/capability` (missing `/`)"},
      {"/b", "capability id `/b` has an empty provider or capability"},
      {"   /b", "capability id `   /b` has an empty provider or capability"},
      {"a/", "capability id `a/` has an empty provider or capability"},
  };
  for (const auto& [input, text] : rows) {
    auto id = CapabilityId::parse(input);
    ASSERT_FALSE(id) << input;
    EXPECT_EQ(id.error().to_string(), text);
  }
}

}  // namespace
}  // namespace zav::sdk
