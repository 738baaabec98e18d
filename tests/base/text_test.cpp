#include <gtest/gtest.h>

#include "base/text_case.h"
#include "base/text_debug.h"
#include "base/text_quote.h"
#include "base/text_utf8.h"

namespace zav::base {
namespace {

TEST(TextQuote, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"05", R"("05")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"é☃😀 ü", "\"é☃😀 ü\""},
      {"e\xcc\x81", R"("e\u{301}")"},                 // combining acute accent
      {"\xc2\xa0", R"("\u{a0}")"},                    // no-break space
      {"\xe2\x80\x8b\xe2\x80\xa8", R"("\u{200b}\u{2028}")"},  // format char, line separator
      {"\xef\xbb\xbf", R"("\u{feff}")"},
      {"\xee\x80\x80", R"("\u{e000}")"},              // private use
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "\"👍🏽\""},   // skin-tone modifier stays
      {"\xcd\xb8", R"("\u{378}")"},                   // unassigned
      {"\xf3\xa0\x80\x81", R"("\u{e0001}")"},         // language tag
      {"a\xffz", "\"a\xef\xbf\xbdz\""},               // invalid byte shown as U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_form(c.in), c.out) << c.out;
  std::string out = "key ";
  append_quoted(out, "x");
  EXPECT_EQ(out, "key \"x\"");
}

TEST(TextDebug, StructTupleListAndOption) {
  std::string key = DebugStruct("TagKey").field("axis", "Brimholt").field("key", quoted_form("gpu")).finish();
  EXPECT_EQ(key, R"(TagKey { axis: Brimholt, key: "gpu" })");
  EXPECT_EQ(DebugStruct("Unit").finish(), "Unit");
  EXPECT_EQ(DebugStruct("Name").field("a", "1").field("b", "[1, 2]").finish(), "Name { a: 1, b: [1, 2] }");
  EXPECT_EQ(debug_tuple("Not", {key}), "Not(TagKey { axis: Brimholt, key: \"gpu\" })");
  EXPECT_EQ(debug_tuple("Pair", {"1", "2"}), "Pair(1, 2)");
  std::vector<std::string> items{quoted_form("seq"), quoted_form("origin")};
  EXPECT_EQ(debug_list(items), R"(["seq", "origin"])");
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_some("5"), "Some(5)");
  EXPECT_EQ(kDebugNone, "None");
}

TEST(TextDebug, DurationForms) {
  struct Case {
    Duration d;
    const char* text;
  };
  const Case cases[] = {
      {Duration::zero(), "0ns"},
      {Duration::from_nanos(1), "1ns"},
      {Duration::from_nanos(999), "999ns"},
      {Duration::from_micros(500), "500µs"},
      {Duration::from_nanos(1500), "1.5µs"},
      {Duration::from_nanos(1001), "1.001µs"},
      {Duration::from_millis(5), "5ms"},
      {Duration::from_micros(9500), "9.5ms"},
      {Duration::from_nanos(10'000'001), "10.000001ms"},
      {Duration::from_secs(5), "5s"},
      {Duration::from_secs(30), "30s"},
      {Duration::from_millis(1500), "1.5s"},
      {Duration(1, 1), "1.000000001s"},
      {Duration::from_secs(300), "300s"},
      {Duration::never(), "18446744073709551615.999999999s"},
  };
  for (const Case& c : cases) EXPECT_EQ(duration_debug(c.d), c.text);
}

TEST(TextDebug, HexIds) {
  EXPECT_EQ(hex_id(0), "0x0");
  EXPECT_EQ(hex_id(0x1f), "0x1f");
  EXPECT_EQ(hex_id(UINT64_MAX), "0xffffffffffffffff");
  EXPECT_EQ(hex_id16(0x1f), "0x000000000000001f");
  EXPECT_EQ(hex_id16(0), "0x0000000000000000");
  EXPECT_EQ(hex_id16(0xABCDEF0123456789), "0xabcdef0123456789");
}

}  // namespace
}  // namespace zav::base

namespace zav::base {
namespace {

TEST(Utf8Lossy, ReplacesEachBadByteAndKeepsValidText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                      // truncated sequence
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(TextCase, LowersInFull) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"MiXeD 09 _-", "mixed 09 _-"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                      // ÉTÉ
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                         // İ: i and a combining dot
      {"\xE2\x84\xAA", "k"},                                           // the Kelvin sign lowers to k
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
      {"\xCE\xA3", "\xCF\x83"},                                         // a lone Σ is no word end
      {"A\xCE\xA3 B", "a\xCF\x82 b"},                                   // word end before a space
      {"A\xCE\xA3'", "a\xCF\x82'"},                                     // case-ignorable after it
      {"A\xCE\xA3" "B", "a\xCF\x83" "b"},                                     // inside a word
      {"A\xFF" "B", "a\xFF" "b"},                                             // invalid bytes kept
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zav::base
