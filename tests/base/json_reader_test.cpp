#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>

#include "base/json_writer.h"

namespace zav::base::json {
namespace {

std::string error_text(std::string_view text) {
  auto v = parse(text);
  return v ? std::string("<ok>") : v.error().to_string();
}

TEST(JsonReader, NumberFormsFollowTheLiteral) {
  using NK = Value::NumberKind;
  struct Case {
    const char* text;
    NK kind;
    double value;  // compared after conversion
  };
  const Case cases[] = {
      {"0", NK::U64, 0},
      {"7", NK::U64, 7},
      {"18446744073709551615", NK::U64, 18446744073709551615.0},
      {"18446744073709551616", NK::F64, 18446744073709551616.0},
      {"-1", NK::I64, -1},
      {"-9223372036854775808", NK::I64, -9223372036854775808.0},
      {"-9223372036854775809", NK::F64, -9223372036854775809.0},
      {"-0", NK::F64, -0.0},
      {"1.0", NK::F64, 1},
      {"1e3", NK::F64, 1000},
      {"1E+2", NK::F64, 100},
      {"2.5e-3", NK::F64, 0.0025},
      {"5e-324", NK::F64, 5e-324},
      {"1e-400", NK::F64, 0},
      {"0e99999999999999", NK::F64, 0},
      {"1e-99999999999999", NK::F64, 0},
      {"1.7976931348623157e308", NK::F64, 1.7976931348623157e308},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v) << v.error().to_string();
    ASSERT_TRUE(v->is_number());
    EXPECT_EQ(v->number_kind(), c.kind);
    switch (c.kind) {
      case NK::U64: EXPECT_EQ(static_cast<double>(*v->as_u64()), c.value); break;
      case NK::I64: EXPECT_EQ(static_cast<double>(*v->as_i64()), c.value); break;
      case NK::F64: EXPECT_EQ(*v->as_f64(), c.value); break;
    }
  }
  EXPECT_TRUE(std::signbit(*parse("-0")->as_f64()));
  EXPECT_TRUE(std::signbit(*parse("-1e-400")->as_f64()));
  EXPECT_EQ(*parse("-9223372036854775808")->as_i64(), INT64_MIN);
  EXPECT_EQ(*parse("18446744073709551615")->as_u64(), UINT64_MAX);
}

// Floats short enough for the exact fast path and those beyond it (more
// than 19 digits, above 2^53, powers of ten past 22) read to the very bits
// of the full conversion, on seeded random literals.
TEST(JsonReader, FloatsMatchTheFullConversion) {
  std::mt19937_64 rng(20261217);
  auto digits = [&](size_t n, bool lead) {
    std::string d;
    for (size_t i = 0; i < n; ++i) d += static_cast<char>('0' + (i == 0 && lead ? 1 + rng() % 9 : rng() % 10));
    return d;
  };
  std::vector<std::string> texts = {"9007199254740992.0", "9007199254740993.0", "9007199254740993e0",
                                    "1e22",  "1e23", "1.5e-22", "1.5e-23", "123456789012345678.9",
                                    "1234567890123456789.0", "0.1", "-0.000", "4.9e-324", "2.2250738585072014e-308"};
  for (int i = 0; i < 20000; ++i) {
    std::string t = rng() % 4 == 0 ? "-" : "";
    t += rng() % 5 == 0 ? "0" : digits(1 + rng() % 20, true);
    if (rng() % 4 != 0) t += "." + digits(1 + rng() % 20, false);
    if (rng() % 3 == 0) t += (rng() % 2 ? "e" : "E") + std::string(rng() % 2 ? "-" : "+") + std::to_string(rng() % 40);
    if (t.find_first_of(".eE") != std::string::npos) texts.push_back(t);
  }
  for (const std::string& t : texts) {
    double want = 0;
    ASSERT_EQ(std::from_chars(t.data(), t.data() + t.size(), want).ec, std::errc()) << t;
    auto v = parse(t);
    ASSERT_TRUE(v) << t << ": " << v.error().to_string();
    ASSERT_EQ(v->number_kind(), Value::NumberKind::F64) << t;
    ASSERT_EQ(std::bit_cast<uint64_t>(*v->as_f64()), std::bit_cast<uint64_t>(want)) << t;
  }
}

// Strings are scanned a word at a time: a quote, escape, control byte or
// multi-byte sequence is found at every offset within and across words.
TEST(JsonReader, StringBytesAreFoundAtEveryOffset) {
  for (size_t k = 0; k < 20; ++k) {
    SCOPED_TRACE(k);
    const std::string lead(k, 'a');
    EXPECT_EQ(*parse("\"" + lead + "\"")->as_string(), lead);
    EXPECT_EQ(*parse("\"" + lead + "\\n" + lead + "\"")->as_string(), lead + "\n" + lead);
    EXPECT_EQ(*parse("\"" + lead + "\xc3\xa9" + lead + "\"")->as_string(), lead + "\xc3\xa9" + lead);
    EXPECT_EQ(*parse("\"" + lead + "\x7f" + "\"")->as_string(), lead + "\x7f");
    EXPECT_EQ(error_text("\"" + lead + "\x1f" + lead + "\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(k + 2));
    EXPECT_EQ(error_text("\"" + lead + "\xff" + lead + "\""),
              "invalid unicode code point at line 1 column " + std::to_string(2 * k + 3));
    EXPECT_EQ(error_text("\"" + lead), "EOF while parsing a string at line 1 column " + std::to_string(k + 1));
  }
}

TEST(JsonReader, ValuesAndStrings) {
  auto v = parse(" \t\r\n{\"s\":\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\",\"raw\":\"é😀\","
                 "\"l\":[null,true,false,[],{}]} \n");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(*v->find("s")->as_string(), "a\"\\/\b\f\n\r\té😀");
  EXPECT_EQ(*v->find("raw")->as_string(), "é😀");
  const Array& l = *v->find("l")->as_array();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_TRUE(l[0].is_null());
  EXPECT_EQ(*l[1].as_bool(), true);
  EXPECT_EQ(*l[2].as_bool(), false);
  EXPECT_TRUE(l[3].as_array()->empty());
  EXPECT_TRUE(l[4].as_object()->empty());
  // NUL through an escape is ordinary content.
  EXPECT_EQ(*parse("\"a\\u0000b\"")->as_string(), std::string("a\0b", 3));
}

TEST(JsonReader, ObjectsKeepTheLastOfRepeatedKeysInByteOrder) {
  auto v = parse(R"({"b":1,"a":2,"B":3,"aa":4,"a":5,"é":6,"b":7})");
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& [k, e] : *v->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "aa", "b", "é"}));
  EXPECT_EQ(*v->find("a")->as_u64(), 5u);
  EXPECT_EQ(*v->find("b")->as_u64(), 7u);
  EXPECT_EQ(v->find("c"), nullptr);
}

TEST(JsonReader, EqualityComparesKindsAndForms) {
  auto eq = [](const char* a, const char* b) { return *parse(a) == *parse(b); };
  EXPECT_FALSE(eq("1", "1.0"));
  EXPECT_FALSE(eq("-0", "0"));
  EXPECT_TRUE(eq("-0", "0.0"));  // IEEE equality between floats
  EXPECT_TRUE(eq("-0", "-0.0"));
  EXPECT_TRUE(eq(R"({"a":1,"b":[2]})", R"({"b":[2],"a":1})"));
  EXPECT_FALSE(eq(R"({"a":1})", R"({"a":1,"b":2})"));
  EXPECT_FALSE(eq("[1,2]", "[2,1]"));
  EXPECT_EQ(Value(5), Value(uint64_t{5}));  // integers normalise to their form
  EXPECT_EQ(Value(-5).number_kind(), Value::NumberKind::I64);
}

// Exact texts and places of syntax errors.
TEST(JsonReader, SyntaxErrorTextsAndPositions) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"+", "expected value at line 1 column 1"},
      {".0", "expected value at line 1 column 1"},
      {"n", "EOF while parsing a value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulla", "trailing characters at line 1 column 5"},
      {"truz", "expected ident at line 1 column 4"},
      {"faz", "expected ident at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"00", "invalid number at line 1 column 2"},
      {"0x80", "trailing characters at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1.e1", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1a", "trailing characters at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"100e777777777777777777777777777", "number out of range at line 1 column 14"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[ ", "EOF while parsing a list at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,]", "expected value at line 1 column 2"},
      {"[]a", "trailing characters at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{ ", "EOF while parsing an object at line 1 column 2"},
      {"{1", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" ", "EOF while parsing an object at line 1 column 5"},
      {"{\"a\" 1", "expected `:` at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1 1", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{}a", "trailing characters at line 1 column 3"},
      {"\"", "EOF while parsing a string at line 1 column 1"},
      {"\"lol", "EOF while parsing a string at line 1 column 4"},
      {"\"lol\"a", "trailing characters at line 1 column 6"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD83C\\uFFFF\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"\x1f\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\n\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
      {"[1,\r\n2,\n\n  ]", "trailing comma at line 4 column 3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(c.text), c.error) << "input: " << c.text;
  }
}

TEST(JsonReader, ErrorKindsSortEofFromSyntax) {
  EXPECT_EQ(parse("[1,").error().kind, JsonErrorKind::Eof);
  EXPECT_EQ(parse("\"ab").error().kind, JsonErrorKind::Eof);
  EXPECT_EQ(parse("[1 2]").error().kind, JsonErrorKind::Syntax);
  EXPECT_EQ(parse("1e400").error().kind, JsonErrorKind::Syntax);
  JsonError e = parse("").error();
  EXPECT_EQ(e.description, "EOF while parsing a value");
  EXPECT_EQ(e.line, 1u);
  EXPECT_EQ(e.column, 0u);
}

TEST(JsonReader, NestingStopsAtTheLimit) {
  auto nested = [](int depth, bool objects) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
    s += "0";
    for (int i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
  };
  EXPECT_TRUE(parse(nested(127, false)));
  EXPECT_TRUE(parse(nested(127, true)));
  EXPECT_EQ(error_text(nested(128, false)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_text(nested(128, true)), "recursion limit exceeded at line 1 column 636");
  // Depth is about open containers, not how many were opened in total.
  std::string wide = "[";
  for (int i = 0; i < 500; ++i) wide += (i ? ",[[]]" : "[[]]");
  wide += "]";
  EXPECT_TRUE(parse(wide));
}

TEST(JsonReader, InvalidUtf8IsRefused) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"ab\xc3\"", "invalid unicode code point at line 1 column 5"},        // truncated
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},      // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},  // surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},  // > U+10FFFF
      {"{\"\xfe\":1}", "invalid unicode code point at line 1 column 4"},
      {"\xc3\xa9", "expected value at line 1 column 1"},
      {"1\xc3\xa9", "trailing characters at line 1 column 2"},
      // An unterminated string is reported before its bad bytes.
      {"\"\xff", "EOF while parsing a string at line 1 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.text), c.error);
  EXPECT_TRUE(parse("\"\xf4\x8f\xbf\xbf \xe0\xa0\x80\""));  // U+10FFFF, U+0800
}

TEST(JsonReader, PiecewiseReadingMatchesTheGenericReader) {
  Reader r(R"( {"a" : [1, "x"], "b": {}} )");
  ASSERT_TRUE(r.begin_object("a map"));
  std::string key;
  ASSERT_EQ(r.next_key(key), true);
  EXPECT_EQ(key, "a");
  ASSERT_TRUE(r.colon());
  ASSERT_TRUE(r.begin_array("a sequence"));
  ASSERT_EQ(r.next_element(), true);
  EXPECT_EQ(r.read_unsigned(UINT64_MAX, "u64"), 1u);
  ASSERT_EQ(r.next_element(), true);
  std::string s;
  ASSERT_TRUE(r.read_string(s));
  EXPECT_EQ(s, "x");
  ASSERT_EQ(r.next_element(), false);
  ASSERT_EQ(r.next_key(key), true);
  ASSERT_TRUE(r.colon());
  ASSERT_TRUE(r.skip_value());
  ASSERT_EQ(r.next_key(key), false);
  EXPECT_TRUE(r.finish());
}

// Hostile input: mutations of valid documents never crash, an accepted text
// writes back to an equal value, and every error is placed inside the text.
TEST(JsonReader, MutatedDocumentsAreHandledSafely) {
  const std::vector<std::string> seeds = {
      R"({"id":"0x1f","n":[1,-2,3.5e-7,18446744073709551615],"s":"a\"\\\u00e9\ud83d\ude00é","o":{"k":null,"t":true}})",
      R"([[[{"a":[]}]],"\t",-0,1e308,{"":{"":""}}])",
      R"("plain text with \n escapes \/ and unicode ☃")",
  };
  std::mt19937 rng(20240611);
  const char alphabet[] = "{}[]\",:\\u0123456789abcdefnulltrue-+.eE \n\t\x80\xbf\xc3\xed\xf4\xff";
  for (int iter = 0; iter < 20000; ++iter) {
    std::string doc = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      size_t at = rng() % doc.size();
      switch (rng() % 4) {
        case 0: doc[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: doc.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        case 2: doc.erase(at, 1); break;
        default: doc.resize(at); break;
      }
    }
    auto v = parse(doc);
    if (v) {
      auto again = parse(to_string(*v));
      ASSERT_TRUE(again) << "seed iteration " << iter << ": " << doc;
      ASSERT_TRUE(*again == *v) << doc;
    } else {
      const JsonError& err = v.error();
      ASSERT_GE(err.line, 1u) << doc;
      ASSERT_LE(err.column, doc.size()) << doc;
    }
  }
}

}  // namespace
}  // namespace zav::base::json
