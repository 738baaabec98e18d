#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json_reader.h"

namespace zav::base::json {
namespace {

Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << v.error().to_string();
  return v ? *v : Value();
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlBytes) {
  std::string all;
  for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(to_string(Value(all)),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
            "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"");
  EXPECT_EQ(to_string(Value("q\"b\\s/d\x7f é☃😀")), "\"q\\\"b\\\\s/d\x7f é☃😀\"");
  std::string out;
  append_string(out, "");
  EXPECT_EQ(out, "\"\"");
}

TEST(JsonWriter, CompactWithKeysInByteOrderAtEveryLevel) {
  EXPECT_EQ(to_string(parsed(R"({"b":1,"a":2,"B":3,"aa":4})")), R"({"B":3,"a":2,"aa":4,"b":1})");
  EXPECT_EQ(to_string(parsed(R"( { "z" : [ 3 , 1 , { "y" : true , "x" : null } ] , "é" : {} } )")),
            R"({"z":[3,1,{"x":null,"y":true}],"é":{}})");
  EXPECT_EQ(to_string(parsed("[]")), "[]");
  EXPECT_EQ(to_string(parsed("{}")), "{}");
}

TEST(JsonWriter, NumbersKeepTheirForms) {
  EXPECT_EQ(to_string(parsed("[0,18446744073709551615,-1,-9223372036854775808]")),
            "[0,18446744073709551615,-1,-9223372036854775808]");
  EXPECT_EQ(to_string(parsed("[1.0,1e3,-0,18446744073709551616,0.00001,1e16,1e-7,2.5]")),
            "[1.0,1000.0,-0.0,1.8446744073709552e19,0.00001,1e16,1e-7,2.5]");
  EXPECT_EQ(to_string(parsed("[1e16,1.234e33,1e-7,5e-324]"), FloatStyle::Schema),
            "[1e+16,1.234e+33,1e-7,5e-324]");
  // Floats that JSON cannot hold.
  Array special{Value(std::numeric_limits<double>::quiet_NaN()),
                Value(std::numeric_limits<double>::infinity()),
                Value(-std::numeric_limits<double>::infinity())};
  EXPECT_EQ(to_string(Value(special)), "[null,null,null]");
}

TEST(JsonWriter, CanonicalFormRefusesFloats) {
  EXPECT_EQ(to_canonical_string(parsed(R"({"b":"x\u0001\u001f\t/é","a":[0,-1,18446744073709551615]})")),
            "{\"a\":[0,-1,18446744073709551615],\"b\":\"x\\u0001\\u001f\\t/é\"}");
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"1.0", "floats are not representable in payment envelopes (got 1)"},
      {"1e3", "floats are not representable in payment envelopes (got 1000)"},
      {"-0", "floats are not representable in payment envelopes (got -0)"},
      {"18446744073709551616",
       "floats are not representable in payment envelopes (got 18446744073709552000)"},
      // The first float in writing order, keys sorted.
      {R"({"z":1.5,"a":[1,{"k":2.25}]})",
       "floats are not representable in payment envelopes (got 2.25)"},
  };
  for (const Case& c : cases) {
    std::string out = "prefix";
    auto r = write_canonical(parsed(c.text), out);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, CanonicalErrorKind::Float);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(out, "prefix");  // nothing of the failed value is left behind
  }
}

TEST(JsonWriter, CanonicalTextIsAFixedPoint) {
  const char* docs[] = {
      R"({"b":{"d":[3,{"f":null,"e":false}],"c":"\u00e9"},"a":-5})",
      R"(["\u0000",{"":{"":[]}},"\ud83d\ude00"])",
  };
  for (const char* d : docs) {
    auto once = to_canonical_string(parsed(d));
    ASSERT_TRUE(once);
    auto twice = to_canonical_string(parsed(*once));
    ASSERT_TRUE(twice);
    EXPECT_EQ(*once, *twice);
    EXPECT_EQ(*once, to_string(parsed(d)));  // compact sorted writing agrees when no floats
  }
}

TEST(JsonWriter, PiecewiseWriterPlacesCommas) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("z");
  w.u64(1);
  w.key("a");
  w.begin_array();
  w.i64(-2);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.string("s");
  w.f64(0.5);
  w.f32(0.1f);
  w.null();
  w.end_array();
  w.key("v");
  w.value(parsed(R"({"y":1,"x":[true]})"));
  w.key("r");
  w.raw("[1,2]");
  w.end_object();
  EXPECT_EQ(out, R"({"z":1,"a":[-2,{},[],"s",0.5,0.1,null],"v":{"x":[true],"y":1},"r":[1,2]})");
}

TEST(JsonWriter, ObjectEditingKeepsOrder) {
  Object o;
  o.insert_or_assign("m", 1);
  o.insert_or_assign("a", 2);
  o.insert_or_assign("z", 3);
  o.insert_or_assign("m", "x");
  EXPECT_TRUE(o.erase("z"));
  EXPECT_FALSE(o.erase("q"));
  EXPECT_EQ(to_string(Value(o)), R"({"a":2,"m":"x"})");
  Object dup = Object::from_members({{"b", 1}, {"a", 2}, {"b", 3}, {"a", 4}, {"c", 5}});
  EXPECT_EQ(to_string(Value(dup)), R"({"a":4,"b":3,"c":5})");
}

}  // namespace
}  // namespace zav::base::json
