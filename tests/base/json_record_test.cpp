#include "base/json_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace zav::base::json {
namespace {

enum class PinState { Pending, Approved };
inline constexpr std::array<std::string_view, 2> kPinStateNames{"pending", "approved"};

enum class Color { Red, Green, Blue };
inline constexpr std::array<std::string_view, 3> kColorNames{"red", "green", "blue"};

}  // namespace

template <>
struct Codec<PinState> : UnitEnumCodec<PinState, kPinStateNames> {};
template <>
struct Codec<Color> : UnitEnumCodec<Color, kColorNames> {};

namespace {

struct StoredPin {
  std::string id;
  uint32_t n = 0;
  static constexpr auto json_record() {
    return record<StoredPin>("struct StoredPin", field("id", &StoredPin::id),
                             field("n", &StoredPin::n));
  }
};

struct PinFile {
  std::string cap_id;
  PinState state{};
  std::optional<std::vector<StoredPin>> pins;
  static constexpr auto json_record() {
    return record<PinFile>("struct PinFile", field("cap_id", &PinFile::cap_id),
                           field("state", &PinFile::state), opt("pins", &PinFile::pins));
  }
};

struct Nums {
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  double f64 = 0;
  float f32 = 0;
  bool b = false;
  static constexpr auto json_record() {
    return record<Nums>("struct Nums", with_default("u8", &Nums::u8),
                        with_default("u16", &Nums::u16), with_default("u32", &Nums::u32),
                        with_default("u64", &Nums::u64), with_default("i64", &Nums::i64),
                        with_default("f64", &Nums::f64), with_default("f32", &Nums::f32),
                        with_default("b", &Nums::b));
  }
};

struct Strict1 {
  uint32_t x = 0;
  static constexpr auto json_record() {
    return record<Strict1>("struct Strict1", field("x", &Strict1::x)).refuse_unknown();
  }
};

struct Strict3 {
  Color a{}, b{}, c{};
  static constexpr auto json_record() {
    return record<Strict3>("struct Strict3", with_default("a", &Strict3::a),
                           with_default("b", &Strict3::b), with_default("c", &Strict3::c))
        .refuse_unknown();
  }
};

struct Empty {
  static constexpr auto json_record() { return record<Empty>("struct Empty").refuse_unknown(); }
};

struct Envelope {
  std::string object;
  std::optional<std::string> signature;
  Object extra;
  static constexpr auto json_record() {
    return record<Envelope>("struct Envelope", field("object", &Envelope::object),
                            opt("signature", &Envelope::signature))
        .keep_unknown(&Envelope::extra);
  }
};

struct Tail {
  uint32_t a = 0;
  uint32_t b = 7;
  std::optional<uint32_t> c;
  static constexpr auto json_record() {
    return record<Tail>("struct Tail", field("a", &Tail::a), with_default("b", &Tail::b),
                        opt_null("c", &Tail::c));
  }
};

struct One {
  std::string s;
  static constexpr auto json_record() {
    return record<One>("struct One", field("s", &One::s)).objects_only();
  }
};

struct Single {
  bool on = false;
  static constexpr auto json_record() { return record<Single>("struct Single", field("on", &Single::on)); }
};

struct Node {
  std::vector<Node> kids;
  static constexpr auto json_record() {
    return record<Node>("struct Node", with_default("kids", &Node::kids));
  }
};

template <class T>
std::string error_of(std::string_view text) {
  auto r = decode<T>(text);
  return r ? std::string("<ok>") : r.error().to_string();
}

struct HostExact {
  uint32_t a = 0;
  std::optional<uint32_t> b;
  std::optional<bool> flag;
  static constexpr auto json_record() {
    return record<HostExact>("struct HostExact", field("a", &HostExact::a), opt("b", &HostExact::b),
                             opt_not_null("flag", &HostExact::flag))
        .exact_array();
  }
};

struct HostTrailing {
  uint32_t a = 0;
  uint32_t b = 0;
  static constexpr auto json_record() {
    return record<HostTrailing>("struct HostTrailing", field("a", &HostTrailing::a), field("b", &HostTrailing::b))
        .min_array(0);
  }
};

struct HostLoose {
  uint16_t shards = 7;
  std::string name = "n";
  static constexpr auto json_record() {
    return record<HostLoose>("struct HostLoose", lenient("shards", &HostLoose::shards),
                             lenient("name", &HostLoose::name));
  }
};

TEST(JsonRecord, ReadsObjectOrArrayAndWritesInDeclaredOrder) {
  auto a = decode<PinFile>(
      R"({"pins":[{"n":2,"id":"p"},["q",3]],"extra":{"deep":[1,{"x":null}]},"state":"approved","cap_id":"c1"})");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->cap_id, "c1");
  EXPECT_EQ(a->state, PinState::Approved);
  ASSERT_TRUE(a->pins);
  ASSERT_EQ(a->pins->size(), 2u);
  EXPECT_EQ((*a->pins)[1].id, "q");
  EXPECT_EQ((*a->pins)[1].n, 3u);
  EXPECT_EQ(encode(*a), R"({"cap_id":"c1","state":"approved","pins":[{"id":"p","n":2},{"id":"q","n":3}]})");

  auto b = decode<PinFile>(R"(["c2","pending"])");
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_FALSE(b->pins);
  EXPECT_EQ(encode(*b), R"({"cap_id":"c2","state":"pending"})");

  auto c = decode<PinFile>(R"({"cap_id":"c3","state":"pending","pins":null})");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->pins);  // null counts as absent
}

TEST(JsonRecord, ErrorTextsAndPositions) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `cap_id` at line 1 column 2"},
      {R"({"cap_id":"a"} )", "missing field `state` at line 1 column 14"},
      {R"({"cap_id":"a","cap_id":"b","state":"pending"})", "duplicate field `cap_id` at line 1 column 22"},
      {R"({"cap_id":"a","cap_id" :"b"})", "duplicate field `cap_id` at line 1 column 23"},
      {R"({"cap_id":"a","state":"pendingx"})",
       "unknown variant `pendingx`, expected `pending` or `approved` at line 1 column 32"},
      {R"({"cap_id":"a","state":5})", "expected value at line 1 column 23"},
      {R"({"cap_id":5,"state":"pending"})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"cap_id":null})", "invalid type: null, expected a string at line 1 column 14"},
      {"5", "invalid type: integer `5`, expected struct PinFile at line 1 column 1"},
      {"\"hel\\nlo\"", "invalid type: string \"hel\\nlo\", expected struct PinFile at line 1 column 9"},
      {"true", "invalid type: boolean `true`, expected struct PinFile at line 1 column 4"},
      {"null", "invalid type: null, expected struct PinFile at line 1 column 4"},
      {R"(["a"])", "invalid length 1, expected struct PinFile with 3 elements at line 1 column 5"},
      {"[]", "invalid length 0, expected struct PinFile with 3 elements at line 1 column 2"},
      {R"(["a","pending",[],1])", "trailing characters at line 1 column 19"},
      {R"(["a","pending",[],])", "trailing comma at line 1 column 19"},
      {R"({"cap_id":"a","state":"pending","pins":{}})",
       "invalid type: map, expected a sequence at line 1 column 39"},
      {R"({"cap_id":"a","state":"pending","pins":[{"id":"x"}]})",
       "missing field `n` at line 1 column 50"},
      {R"({"cap_id":"a","state":"pending","pins":[["x"]]})",
       "invalid length 1, expected struct StoredPin with 2 elements at line 1 column 45"},
      {R"({"cap_id":"a","state":"pending"} x)", "trailing characters at line 1 column 34"},
      {R"({"cap_id":"a",})", "trailing comma at line 1 column 15"},
      {R"({"cap_id" "a"})", "expected `:` at line 1 column 11"},
      // Syntax errors inside skipped members still count.
      {R"({"other":[1,}, "cap_id":"a"})", "expected value at line 1 column 13"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of<PinFile>(c.text), c.error) << "input: " << c.text;
  EXPECT_EQ(decode<PinFile>("{}").error().kind, JsonErrorKind::Data);
  EXPECT_EQ(error_of<Single>("[]"), "invalid length 0, expected struct Single with 1 element at line 1 column 2");
}

TEST(JsonRecord, NumbersAreCheckedByForm) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"u8":255})", nullptr},
      {R"({"u8":300})", "invalid value: integer `300`, expected u8 at line 1 column 9"},
      {R"({"u16":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 12"},
      {R"({"u32":4294967295})", nullptr},
      {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"u32":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"u32":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 10"},
      {R"({"u32":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 10"},
      {R"({"u32":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 9"},
      {R"({"u32":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 10"},
      {R"({"u32":true})", "invalid type: boolean `true`, expected u32 at line 1 column 11"},
      {R"({"u32":[1]})", "invalid type: sequence, expected u32 at line 1 column 7"},
      {R"({"u32":{}})", "invalid type: map, expected u32 at line 1 column 7"},
      {R"({"u32":nul})", "expected ident at line 1 column 11"},
      {R"({"u64":18446744073709551615})", nullptr},
      {R"({"u64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {R"({"u64":1e400})", "number out of range at line 1 column 12"},
      {R"({"i64":-9223372036854775808})", nullptr},
      {R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"f64":5})", nullptr},
      {R"({"f64":-5})", nullptr},
      {R"({"f64":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 10"},
      {R"({"f32":0.1})", nullptr},
      {R"({"b":1})", "invalid type: integer `1`, expected a boolean at line 1 column 6"},
      {R"({"b":false})", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of<Nums>(c.text), c.error ? c.error : "<ok>") << "input: " << c.text;
  }
  auto n = decode<Nums>(R"({"u8":1,"u16":2,"u32":3,"u64":4,"i64":-5,"f64":-5,"f32":0.1,"b":true})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->i64, -5);
  EXPECT_EQ(n->f64, -5.0);
  EXPECT_EQ(n->f32, 0.1f);
  EXPECT_EQ(encode(*n), R"({"u8":1,"u16":2,"u32":3,"u64":4,"i64":-5,"f64":-5.0,"f32":0.1,"b":true})");
}

TEST(JsonRecord, UnknownMembersSkippedRefusedOrKept) {
  EXPECT_EQ(error_of<Strict1>(R"({"x":1,"y":2})"), "unknown field `y`, expected `x` at line 1 column 10");
  EXPECT_EQ(error_of<Strict3>(R"({"d":1})"),
            "unknown field `d`, expected one of `a`, `b`, `c` at line 1 column 4");
  EXPECT_EQ(error_of<Strict3>(R"({"a":"purple"})"),
            "unknown variant `purple`, expected one of `red`, `green`, `blue` at line 1 column 13");
  EXPECT_EQ(error_of<Empty>(R"({"a":1})"), "unknown field `a`, there are no fields at line 1 column 4");
  EXPECT_TRUE(decode<Empty>("{}"));

  // Skipped members may repeat and hold anything.
  auto s = decode<StoredPin>(R"({"z":1,"id":"p","z":[{}],"n":0,"q":"\u00e9"})");
  ASSERT_TRUE(s) << s.error().to_string();

  // Kept members are written back after the named ones, in key order; the
  // last of a repeated unknown key wins.
  auto e = decode<Envelope>(R"({"zeta":[1,2.5],"object":"zav.x@1","alpha":{"b":1,"a":0},"zeta":true})");
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->extra.size(), 2u);
  EXPECT_FALSE(e->signature);
  EXPECT_EQ(encode(*e), R"({"object":"zav.x@1","alpha":{"a":0,"b":1},"zeta":true})");
  EXPECT_EQ(to_canonical_string(*to_value(*e)), R"({"alpha":{"a":0,"b":1},"object":"zav.x@1","zeta":true})");
}

TEST(JsonRecord, ArrayFormMayDropOptionalTail) {
  auto t = decode<Tail>("[1]");
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->a, 1u);
  EXPECT_EQ(t->b, 7u);
  EXPECT_FALSE(t->c);
  EXPECT_EQ(encode(*t), R"({"a":1,"b":7,"c":null})");  // opt_null writes the empty value
  auto full = decode<Tail>("[1, 2, 3]");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->c, 3u);
  EXPECT_EQ(error_of<Tail>("[1,2,3,4]"), "trailing characters at line 1 column 8");
  EXPECT_EQ(error_of<Tail>("[1,2,null"), "EOF while parsing a list at line 1 column 9");
  EXPECT_EQ(error_of<One>(R"(["x"])"), "invalid type: sequence, expected struct One at line 1 column 0");
  EXPECT_TRUE(decode<One>(R"({"s":"x"})"));
}

TEST(JsonRecord, GenericValuesAndMaps) {
  auto v = *to_value(PinFile{"c", PinState::Pending, std::vector<StoredPin>{{"p", 1}}});
  EXPECT_EQ(to_string(v), R"({"cap_id":"c","pins":[{"id":"p","n":1}],"state":"pending"})");
  auto back = from_value<PinFile>(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pins->at(0).id, "p");
  // Errors out of a value carry no position.
  auto bad = from_value<PinFile>(Value(Object{}));
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().has_position());
  EXPECT_EQ(bad.error().to_string(), "missing field `cap_id`");
  auto not_utf8 = to_value(StoredPin{"\xff", 1});
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().to_string(), "invalid unicode code point");

  auto m = decode<std::map<std::string, uint32_t>>(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("b"), 3u);
  EXPECT_EQ(encode(*m), R"({"a":2,"b":3})");
  EXPECT_EQ((error_of<std::map<std::string, uint32_t>>("[]")),
            "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(error_of<std::vector<uint8_t>>("[1,256]"),
            "invalid value: integer `256`, expected u8 at line 1 column 6");

  Nums special;
  special.f64 = std::numeric_limits<double>::infinity();
  special.f32 = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(encode(special), R"({"u8":0,"u16":0,"u32":0,"u64":0,"i64":0,"f64":null,"f32":null,"b":false})");
  // A non-finite float written as null does not read back as a float.
  EXPECT_EQ(error_of<Nums>(R"({"f64":null})"), "invalid type: null, expected f64 at line 1 column 11");
}

TEST(JsonRecord, RecordsCountTowardsTheNestingLimit) {
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "{\"kids\":[";
    for (int i = 0; i < levels; ++i) s += "]}";
    return s;
  };
  EXPECT_TRUE(decode<Node>(nested(63)));  // 126 levels
  auto deep = decode<Node>(nested(64));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().description, "recursion limit exceeded");
}

// Hostile input through the typed path: no crash, and every failure is a
// positioned error; an accepted record writes back to text it accepts again.
TEST(JsonRecord, MutatedRecordsAreHandledSafely) {
  const std::string seed =
      R"({"cap_id":"c\u00e9","state":"approved","pins":[{"id":"p","n":4294967295},["q",0]],"x":[{}]})";
  const char alphabet[] = "{}[]\",:\\u019-.eE nulltrue\x80\xff";
  std::mt19937 rng(99);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string doc = seed;
    for (int e = 0; e < 1 + static_cast<int>(rng() % 3); ++e) {
      size_t at = rng() % doc.size();
      switch (rng() % 3) {
        case 0: doc[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: doc.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        default: doc.erase(at, 1); break;
      }
      if (doc.empty()) doc = "[";
    }
    auto r = decode<PinFile>(doc);
    if (r) {
      ASSERT_TRUE(decode<PinFile>(encode(*r))) << doc;
    } else {
      ASSERT_TRUE(r.error().has_position()) << doc;
      ASSERT_LE(r.error().column, doc.size()) << doc;
    }
  }
}

}  // namespace
}  // namespace zav::base::json

namespace zav::base::json {
namespace {

TEST(JsonRecord, RulesForHostDocuments) {
  // Exact array length; an optional that may be absent but not null.
  EXPECT_TRUE(decode<HostExact>("[1,null,true]"));
  EXPECT_FALSE(decode<HostExact>("[1,null]"));
  EXPECT_FALSE(decode<HostExact>("[1,null,true,4]"));
  EXPECT_TRUE(decode<HostExact>(R"({"a":1,"b":null})"));
  EXPECT_FALSE(decode<HostExact>(R"({"a":1,"flag":null})"));
  EXPECT_FALSE(decode<HostExact>("[1,null,null]"));
  EXPECT_EQ(decode<HostExact>(R"({"a":1,"flag":false})")->flag, false);

  // Any tail of the array may go, required fields included.
  EXPECT_EQ(decode<HostTrailing>("[]")->a, 0u);
  EXPECT_EQ(decode<HostTrailing>("[3]")->a, 3u);
  EXPECT_FALSE(decode<HostTrailing>("{}"));

  // Wrong types and ranges leave the default; a broken document still fails.
  auto loose = decode<HostLoose>(R"({"shards":"4","name":5})");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->shards, 7);
  EXPECT_EQ(loose->name, "n");
  EXPECT_EQ(decode<HostLoose>(R"({"shards":65536})")->shards, 7);
  EXPECT_EQ(decode<HostLoose>(R"({"shards":-1})")->shards, 7);
  EXPECT_EQ(decode<HostLoose>(R"({"shards":12,"name":"x"})")->shards, 12);
  EXPECT_FALSE(decode<HostLoose>(R"({"shards":[1,})"));
  EXPECT_FALSE(decode<HostLoose>(R"({"shards":1,"shards":2})"));

  // Maps keep the last value of a repeated key.
  auto m = decode<std::map<std::string, std::string>>(R"({"k":"a","k":"b"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("k"), "b");
}

}  // namespace
}  // namespace zav::base::json
