// Canonical JSON against Python's json.dumps(sort_keys, compact,
// ensure_ascii=False), the envelope contract (sign, verify, byte views),
// object tags and the transcript hash.
#include "payments/canonical.h"

#include <gtest/gtest.h>

#include <random>

#include "base/json_writer.h"
#include "base/text_utf8.h"
#include "payments/quote_request.h"
#include "payments_test_util.h"

namespace zav::payments {
namespace {

using testing::keypair;
using testing::parse_json;

// ---- canonical writing ----

std::string canonical_of_text(std::string_view text) {
  auto bytes = canonical_string(parse_json(text));
  EXPECT_TRUE(bytes) << bytes.error().to_string();
  return bytes ? *bytes : std::string();
}

TEST(CanonicalJson, WritesTheOneByteForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"[0, 18446744073709551615, -1, -9223372036854775808]",
       "[0,18446744073709551615,-1,-9223372036854775808]"},
      {R"({"b":1,"a":2,"B":3,"aa":4})", R"({"B":3,"a":2,"aa":4,"b":1})"},
      {"\"\\u0001\\u001F\\t/\x7f\u00e9\"", "\"\\u0001\\u001f\\t/\x7f\u00e9\""},
      {R"({"z":{"y":[3,1,{"q":null,"p":true}],"x":{}},"é":[],"a":"\"\\"})",
       R"({"a":"\"\\","z":{"x":{},"y":[3,1,{"p":true,"q":null}]},"é":[]})"},
      // A non-ASCII key sorts after every ASCII key, and by UTF-8 bytes, not
      // UTF-16 units: U+FFFD (EF BF BD) before U+1F600 (F0 9F 98 80).
      {"{\"\xf0\x9f\x98\x80\":1,\"\xef\xbf\xbd\":2,\"~\":3}",
       "{\"~\":3,\"\xef\xbf\xbd\":2,\"\xf0\x9f\x98\x80\":1}"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_of_text(c.in), c.out) << c.in;
}

TEST(CanonicalJson, ReadingTheBytesBackGivesTheSameBytes) {
  for (const char* doc : {R"({"b":[{"d":1,"c":"\u0000"}],"a":-5})", "[[],{},\"\\ud83d\\ude00\"]"}) {
    std::string once = canonical_of_text(doc);
    EXPECT_EQ(canonical_of_text(once), once);
  }
}

TEST(CanonicalJson, RefusesEveryFloatWithTheFirstInWritingOrder) {
  struct Case {
    const char* in;
    const char* text;
  };
  const Case cases[] = {
      {"1.0", "floats are not representable in payment envelopes (got 1)"},
      {"[1e3]", "floats are not representable in payment envelopes (got 1000)"},
      {"-0", "floats are not representable in payment envelopes (got -0)"},
      {"[18446744073709551616]",
       "floats are not representable in payment envelopes (got 18446744073709552000)"},
      {"[-9223372036854775809]",
       "floats are not representable in payment envelopes (got -9223372036854776000)"},
      // Keys are written in order, so "a" comes before "b".
      {R"({"b":[2.5],"a":{"x":[0,1.5]}})", "floats are not representable in payment envelopes (got 1.5)"},
  };
  for (const Case& c : cases) {
    auto r = canonical_string(parse_json(c.in));
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().kind, EnvelopeErrorKind::Float);
    EXPECT_EQ(r.error().to_string(), c.text);
    std::string out = "kept";
    EXPECT_FALSE(base::json::write_canonical(parse_json(c.in), out));
    EXPECT_EQ(out, "kept") << "a refused value writes nothing";
  }
}

// ---- differential against Python ----

// Random documents and a noisy text for each: shuffled keys, whitespace,
// escapes of every kind. Both sides read the text and write it canonically.
class DocGen {
 public:
  explicit DocGen(uint64_t seed) : rng_(seed) {}

  base::json::Value value(int depth) {
    switch (pick(depth > 3 ? 5 : 7)) {
      case 0: return base::json::Value(nullptr);
      case 1: return base::json::Value(pick(2) == 0);
      case 2: return base::json::Value(number_u64());
      case 3: return base::json::Value(number_i64());
      case 4: return base::json::Value(text());
      case 5: {
        base::json::Array a;
        for (int n = pick(4); n > 0; --n) a.push_back(value(depth + 1));
        return base::json::Value(std::move(a));
      }
      default: {
        base::json::Object o;
        for (int n = pick(5); n > 0; --n) o.insert_or_assign(text(), value(depth + 1));
        return base::json::Value(std::move(o));
      }
    }
  }

  // The value as JSON text that no canonical writer would produce.
  void noisy(const base::json::Value& v, std::string& out) {
    space(out);
    if (const auto* s = v.as_string()) {
      noisy_string(*s, out);
    } else if (const auto* a = v.as_array()) {
      out += '[';
      for (size_t i = 0; i < a->size(); ++i) {
        if (i) out += ',';
        noisy((*a)[i], out);
      }
      space(out);
      out += ']';
    } else if (const auto* o = v.as_object()) {
      std::vector<const base::json::Object::Member*> members;
      for (const auto& m : *o) members.push_back(&m);
      std::shuffle(members.begin(), members.end(), rng_);
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        space(out);
        noisy_string(members[i]->first, out);
        space(out);
        out += ':';
        noisy(members[i]->second, out);
      }
      space(out);
      out += '}';
    } else {
      base::json::write(v, out);
    }
    space(out);
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  uint64_t number_u64() {
    switch (pick(3)) {
      case 0: return static_cast<uint64_t>(pick(10));
      case 1: return UINT64_MAX;
      default: return rng_();
    }
  }
  int64_t number_i64() {
    if (pick(3) == 0) return INT64_MIN;
    return -1 - static_cast<int64_t>(rng_() >> 1);
  }

  std::string text() {
    // ASCII, the escaped bytes, "/", DEL, two- and three-byte characters
    // (one above the surrogate range) and astral ones.
    static constexpr char32_t kPool[] = {U'a',    U'Z',    U'0',    U' ',    U'/',     U'"',
                                         U'\\',   0x00,    0x01,    0x08,    0x09,     0x0A,
                                         0x0C,    0x0D,    0x1F,    0x7F,    U'\u00e9', U'\u2603',
                                         0xE000,  0xFFFD,  0x1F600, 0x10FFFF};
    std::string s;
    for (int n = pick(6); n > 0; --n) base::append_utf8(s, kPool[pick(std::size(kPool))]);
    return s;
  }

  void space(std::string& out) {
    static constexpr const char* kSpace[] = {"", "", " ", "\n", "\t ", "\r\n  "};
    out += kSpace[pick(std::size(kSpace))];
  }

  void noisy_string(std::string_view s, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdefABCDEF";
    auto u_escape = [&](uint32_t unit) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned d = (unit >> shift) & 0xF;
        // Either letter case for the hex digits.
        out += d < 10 || pick(2) == 0 ? kHex[d] : kHex[d + 6];
      }
    };
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
      char32_t cp = 0;
      size_t len = base::utf8_decode(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, cp);
      bool must = cp < 0x20 || cp == U'"' || cp == U'\\';
      if (must || pick(3) == 0) {
        if (cp == U'/' && pick(2) == 0) {
          out += "\\/";
        } else if (cp == U'\n' && pick(2) == 0) {
          out += "\\n";
        } else if (cp == U'"' && pick(2) == 0) {
          out += "\\\"";
        } else if (cp >= 0x10000) {
          u_escape(0xD800 + ((cp - 0x10000) >> 10));
          u_escape(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
          u_escape(cp);
        }
      } else {
        out.append(s, i, len);
      }
      i += len;
    }
    out += '"';
  }

  std::mt19937_64 rng_;
};

constexpr const char* kPythonCanonical = R"(import json, sys
docs = sys.stdin.buffer.read().decode("utf-8").split("\0")[:-1]
out = [json.dumps(json.loads(d), sort_keys=True, separators=(",", ":"), ensure_ascii=False) for d in docs]
sys.stdout.buffer.write("".join(o + "\0" for o in out).encode("utf-8"))
)";

TEST(CanonicalJson, AgreesWithPythonOnGeneratedDocuments) {
  constexpr const char* kPython = "/usr/bin/python3";
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is missing";
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  DocGen gen(seed);
  constexpr int kDocs = 400;
  std::string input;
  std::vector<std::string> ours;
  for (int i = 0; i < kDocs; ++i) {
    base::json::Value v = gen.value(0);
    std::string text;
    gen.noisy(v, text);
    input += text;
    input += '\0';
    auto read = base::json::parse(text);
    ASSERT_TRUE(read) << text << ": " << read.error().to_string();
    EXPECT_EQ(*read, v) << text;
    auto bytes = canonical_string(*read);
    ASSERT_TRUE(bytes);
    ours.push_back(*bytes);
  }

  zav::testing::TempDir dir;
  testing::write_file(dir / "canonical.py", kPythonCanonical);
  testing::write_file(dir / "in", input);
  std::string cmd = std::string("timeout 120 ") + kPython + " '" + (dir / "canonical.py").string() +
                    "' < '" + (dir / "in").string() + "' > '" + (dir / "out").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string theirs = testing::read_file(dir / "out");
  size_t pos = 0;
  for (int i = 0; i < kDocs; ++i) {
    size_t end = theirs.find('\0', pos);
    ASSERT_NE(end, std::string::npos) << "python wrote " << i << " documents";
    EXPECT_EQ(ours[i], theirs.substr(pos, end - pos)) << "document " << i;
    pos = end + 1;
  }
}

// ---- object tags ----

TEST(ObjectTag, EnsureTagAgainstTheQuoteTag) {
  using K = VersionErrorKind;
  struct Case {
    const char* actual;
    std::optional<K> kind;
    const char* text;
  };
  const Case cases[] = {
      {"zav.payment.quote@1", std::nullopt, ""},
      {"zav.payment.quote@01", std::nullopt, ""},
      {"zav.payment.quote@+1", std::nullopt, ""},
      {"zav.payment.quote@2", K::UnsupportedTagVersion,
       "unsupported_version: zav.payment.quote got @2, this build speaks @1"},
      {"zav.billing.event@1", K::WrongObject,
       "wrong_object: expected `zav.payment.quote@1`, got `zav.billing.event@1`"},
      {"zav.payment.quote", K::MalformedTag, "malformed_tag: `zav.payment.quote`"},
      {"@1", K::MalformedTag, "malformed_tag: `@1`"},
      {"zav.payment.quote@", K::MalformedTag, "malformed_tag: `zav.payment.quote@`"},
      {"zav.payment.quote@-1", K::MalformedTag, "malformed_tag: `zav.payment.quote@-1`"},
      {"zav.payment.quote@+", K::MalformedTag, "malformed_tag: `zav.payment.quote@+`"},
      {"zav.payment.quote@++1", K::MalformedTag, "malformed_tag: `zav.payment.quote@++1`"},
      {"zav.payment.quote@4294967296", K::MalformedTag,
       "malformed_tag: `zav.payment.quote@4294967296`"},
  };
  for (const Case& c : cases) {
    auto r = ensure_tag("zav.payment.quote@1", c.actual);
    if (!c.kind) {
      EXPECT_TRUE(r) << c.actual << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << c.actual;
    EXPECT_EQ(r.error().kind, *c.kind) << c.actual;
    EXPECT_EQ(r.error().to_string(), c.text);
    auto wrapped = check_tag("zav.payment.quote@1", c.actual);
    EXPECT_EQ(wrapped.error().to_string(), std::string("envelope object tag mismatch: ") + c.text);
  }
}

TEST(ObjectTag, ParseTagSplitsAtTheLastAt) {
  auto t = parse_tag("a@b@0004294967295");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "a@b");
  EXPECT_EQ(t->version, 4294967295u);
  // A malformed expected tag is reported before the actual one is looked at.
  EXPECT_EQ(ensure_tag("broken", "also@x").error().to_string(), "malformed_tag: `broken`");
}

// ---- transcript hash ----

TEST(TranscriptHash, LengthsSeparateTheFields) {
  std::string a = transcript_hash("t@1", {"ab", "c"});
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, transcript_hash("t@1", {"ab", "c"}));
  EXPECT_NE(a, transcript_hash("t@1", {"a", "bc"}));
  EXPECT_NE(a, transcript_hash("t@2", {"ab", "c"}));
  EXPECT_NE(transcript_hash("t", {""}), transcript_hash("t", {}));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// ---- SignatureHex ----

TEST(SignatureHex, ReadsEitherCaseAndWritesLowerCase) {
  std::string lower(128, 'a');
  auto sig = base::json::decode<SignatureHex>("\"" + std::string(128, 'A') + "\"");
  ASSERT_TRUE(sig);
  EXPECT_EQ(base::json::encode(*sig), "\"" + lower + "\"");
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"\"" + std::string(126, 'a') + "\"", "signature must be 64 bytes at line 1 column 128"},
      {"\"" + std::string(130, 'a') + "\"", "signature must be 64 bytes at line 1 column 132"},
      {"\"" + std::string(127, 'a') + "\"", "Odd number of digits at line 1 column 129"},
      {"\"" + std::string(127, 'a') + "g\"", "Invalid character 'g' at position 127 at line 1 column 130"},
      {"64", "invalid type: integer `64`, expected a string at line 1 column 2"},
  };
  for (const Case& c : cases) {
    auto r = base::json::decode<SignatureHex>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// ---- signed envelopes (on quote requests, the smallest) ----

class EnvelopeTest : public ::testing::Test {
 protected:
  zura::EntityKeypair caller_ = keypair(2);
  zura::EntityKeypair provider_ = keypair(1);

  QuoteRequest request() const {
    QuoteRequest r = QuoteRequest::create(provider_.entity_id(), caller_.entity_id(), "cap.echo",
                                          "{}", 1'700'000'000'000'000'000, "nonce-1");
    r.extensions.insert_or_assign("note", parse_json(R"({"z":[1,2,3],"a":"x"})"));
    return r;
  }
  QuoteRequest signed_request() const {
    QuoteRequest r = request();
    EXPECT_TRUE(sign(r, caller_));
    return r;
  }
  // The request read back from JSON text.
  static QuoteRequest reread(std::string_view text) {
    auto r = QuoteRequest::from_json_bytes(text);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : QuoteRequest();
  }
};

TEST_F(EnvelopeTest, ByteViewsDifferOnlyByTheSignature) {
  QuoteRequest unsigned_req = request();
  QuoteRequest signed_req = signed_request();
  EXPECT_EQ(*signed_payload_bytes(signed_req), *canonical_bytes(unsigned_req));
  EXPECT_EQ(*canonical_bytes(unsigned_req), *signed_payload_bytes(unsigned_req));
  std::string whole = *canonical_bytes(signed_req);
  EXPECT_NE(whole.find("\"signature\":\""), std::string::npos);
  EXPECT_NE(whole.find(R"("note":{"a":"x","z":[1,2,3]})"), std::string::npos) << whole;
  EXPECT_EQ(canonical_bytes(unsigned_req)->find("signature"), std::string::npos);
  // Signing again gives the same signature.
  QuoteRequest again = signed_req;
  ASSERT_TRUE(sign(again, caller_));
  EXPECT_EQ(again.signature, signed_req.signature);
}

TEST_F(EnvelopeTest, SignatureCoversEveryFieldButNotTheTextLayout) {
  std::string text = *canonical_bytes(signed_request());
  EXPECT_TRUE(verify_signature(reread(text)));

  // Key order and whitespace are not signed.
  const std::string note = R"(,"note":{"a":"x","z":[1,2,3]})";
  std::string reordered = R"( { "note" : { "z" : [1, 2, 3], "a" : "x" } , )" + text.substr(1);
  reordered.erase(reordered.find(note), note.size());
  EXPECT_TRUE(verify_signature(reread(reordered))) << reordered;

  struct Mutation {
    const char* what;
    std::string from, to;
  };
  const Mutation mutations[] = {
      {"a named field", "\"nonce\":\"nonce-1\"", "\"nonce\":\"nonce-2\""},
      {"an extension field", "\"a\":\"x\"", "\"a\":\"y\""},
      {"array order", "[1,2,3]", "[3,2,1]"},
      {"an added extension", "{\"caller\"", "{\"added\":0,\"caller\""},
      {"a removed extension", R"(,"note":{"a":"x","z":[1,2,3]})", ""},
  };
  for (const Mutation& m : mutations) {
    std::string changed = text;
    size_t at = changed.find(m.from);
    ASSERT_NE(at, std::string::npos) << m.what;
    changed.replace(at, m.from.size(), m.to);
    auto r = verify_signature(reread(changed));
    ASSERT_FALSE(r) << m.what;
    EXPECT_EQ(r.error().kind, EnvelopeErrorKind::BadSignature) << m.what;
    EXPECT_EQ(r.error().to_string(), "envelope signature does not verify against the signer identity");
  }
}

TEST_F(EnvelopeTest, RefusalsOfSigningAndVerifying) {
  QuoteRequest r = request();
  auto unsigned_verify = verify_signature(r);
  EXPECT_EQ(unsigned_verify.error().to_string(), "envelope is unsigned");

  r.signature = SignatureHex{};
  EXPECT_EQ(verify_signature(r).error().kind, EnvelopeErrorKind::BadSignature);

  QuoteRequest other = request();
  EXPECT_EQ(sign(other, provider_).error().to_string(),
            "signing failed: keypair does not match the envelope's signer identity");
  EXPECT_EQ(sign(other, zura::EntityKeypair::public_only(caller_.entity_id())).error().to_string(),
            "signing failed: keypair is public-only; signing is not available");
  EXPECT_FALSE(other.signature);

  // A signer that is not a curve point verifies nothing.
  QuoteRequest off_curve = signed_request();
  std::array<uint8_t, 32> ff;
  ff.fill(0xFF);
  off_curve.caller = zura::EntityId(ff);
  EXPECT_EQ(verify_signature(off_curve).error().kind, EnvelopeErrorKind::BadSignature);
}

TEST_F(EnvelopeTest, AFloatAnywhereRefusesTheWholeEnvelope) {
  QuoteRequest r = request();
  r.extensions.insert_or_assign("deep", parse_json(R"({"x":[{"y":1.5}]})"));
  auto s = sign(r, caller_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "floats are not representable in payment envelopes (got 1.5)");
  r.signature = SignatureHex{};
  EXPECT_EQ(verify_signature(r).error().kind, EnvelopeErrorKind::Float);
  EXPECT_EQ(canonical_bytes(r).error().kind, EnvelopeErrorKind::Float);
}

TEST(EnvelopeError, Texts) {
  VersionError v{VersionErrorKind::MalformedTag, "x", {}, 0, 0};
  EXPECT_EQ(EnvelopeError::not_canonical("t").to_string(), "envelope does not canonicalize: t");
  EXPECT_EQ(EnvelopeError::float_value(100.0).to_string(),
            "floats are not representable in payment envelopes (got 100)");
  EXPECT_EQ(EnvelopeError::float_value(-0.0).to_string(),
            "floats are not representable in payment envelopes (got -0)");
  EXPECT_EQ(EnvelopeError::signing("t").to_string(), "signing failed: t");
  EXPECT_EQ(EnvelopeError::tag_mismatch(v).to_string(), "envelope object tag mismatch: malformed_tag: `x`");
  EXPECT_EQ(EnvelopeError::field_invalid("t").to_string(), "envelope field invalid: t");
}

}  // namespace
}  // namespace zav::payments
