#include "base/compact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>

namespace zav::base {
namespace {

using Buf = std::vector<uint8_t>;
using compact::Reader;
using compact::Writer;
using K = CompactErrorKind;

// A heap copy of exactly the input, so AddressSanitizer sees any over-read.
struct ExactCopy {
  explicit ExactCopy(std::span<const uint8_t> src)
      : data(new uint8_t[src.size()]), size(src.size()) {
    std::copy(src.begin(), src.end(), data.get());
  }
  std::span<const uint8_t> span() const { return {data.get(), size}; }
  std::unique_ptr<uint8_t[]> data;
  size_t size;
};

template <class F>
Buf written(F&& fn) {
  Buf out;
  Writer w(out);
  fn(w);
  return out;
}

enum class Width { U16, U32, U64, Usize };

Result<uint64_t, CompactError> read_width(Reader& r, Width w) {
  auto widen = [](auto v) -> Result<uint64_t, CompactError> {
    if (!v) return fail(v.error());
    return uint64_t{*v};
  };
  switch (w) {
    case Width::U16:
      return widen(r.u16());
    case Width::U32:
      return widen(r.u32());
    case Width::U64:
      return r.u64();
    case Width::Usize:
      return widen(r.usize());
  }
  return fail(CompactError{K::InvalidValue});
}

TEST(CompactVarint, GoldenVectors) {
  struct Case {
    uint64_t value;
    Buf bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {3, {0x03}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {4660, {0xB4, 0x24}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {65535, {0xFF, 0xFF, 0x03}},
      {UINT32_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {1'700'000'000'000'000, {0x80, 0x80, 0xF9, 0xC0, 0xC1, 0xC4, 0x82, 0x03}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written([&](Writer& w) { w.u64(c.value); }), c.bytes) << c.value;
    if (c.value <= UINT32_MAX) {
      EXPECT_EQ(written([&](Writer& w) { w.u32(static_cast<uint32_t>(c.value)); }), c.bytes);
    }
    if (c.value <= UINT16_MAX) {
      EXPECT_EQ(written([&](Writer& w) { w.u16(static_cast<uint16_t>(c.value)); }), c.bytes);
    }
    ExactCopy in(c.bytes);
    Reader r(in.span());
    EXPECT_EQ(r.u64(), c.value);
    EXPECT_TRUE(r.finish());
  }
}

TEST(CompactVarint, WriterEmitsShortestFormAtEverySevenBitBoundary) {
  for (unsigned groups = 1; groups <= 9; ++groups) {
    uint64_t top = (uint64_t{1} << (7 * groups)) - 1;  // last value that fits
    EXPECT_EQ(written([&](Writer& w) { w.u64(top); }).size(), groups);
    EXPECT_EQ(written([&](Writer& w) { w.u64(top + 1); }).size(), groups + 1);
    for (uint64_t v : {top, top + 1}) {
      Buf b = written([&](Writer& w) { w.u64(v); });
      Reader r(b);
      EXPECT_EQ(r.u64(), v);
    }
  }
}

// Longest forms, last-byte limits and non-minimal forms, per width.
TEST(CompactVarint, ReaderLimits) {
  struct Case {
    Width width;
    Buf bytes;
    std::optional<uint64_t> value;  // else the error
    K kind = K::BadVarint;
  };
  const Buf nine_ff(9, 0xFF), nine_80(9, 0x80);
  auto cat = [](Buf a, std::initializer_list<uint8_t> b) {
    a.insert(a.end(), b);
    return a;
  };
  const Case cases[] = {
      {Width::U16, {0xFF, 0xFF, 0x03}, 65535},
      {Width::U16, {0x80, 0x80, 0x04}, {}},
      {Width::U16, {0xFF, 0xFF, 0x83}, {}},
      {Width::U16, {0x80, 0x80, 0x80}, {}},
      {Width::U16, {0x80, 0x80, 0x00}, 0},
      {Width::U16, {0x81, 0x00}, 1},
      {Width::U32, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, UINT32_MAX},
      {Width::U32, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, {}},
      {Width::U32, {0x80, 0x80, 0x80, 0x80, 0x80}, {}},
      {Width::U32, {0x80, 0x80, 0x80, 0x80, 0x00}, 0},
      {Width::U32, {0xFF, 0xFF, 0x03}, 65535},
      {Width::U64, cat(nine_ff, {0x01}), UINT64_MAX},
      {Width::U64, cat(nine_ff, {0x02}), {}},
      {Width::U64, cat(nine_80, {0x80}), {}},
      {Width::U64, cat(nine_80, {0x00}), 0},
      {Width::U64, cat(nine_80, {0x01}), uint64_t{1} << 63},
      {Width::Usize, cat(nine_ff, {0x01}), UINT64_MAX},
      {Width::Usize, cat(nine_ff, {0x02}), {}},
      {Width::U16, {}, {}, K::UnexpectedEnd},
      {Width::U16, {0xFF, 0xFF}, {}, K::UnexpectedEnd},
      {Width::U32, {0xFF, 0xFF, 0xFF, 0xFF}, {}, K::UnexpectedEnd},
      {Width::U64, nine_ff, {}, K::UnexpectedEnd},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ExactCopy in(c.bytes);
    Reader r(in.span());
    auto v = read_width(r, c.width);
    if (c.value) {
      ASSERT_TRUE(v) << "case " << i << ": " << v.error().to_string();
      EXPECT_EQ(*v, *c.value) << "case " << i;
      EXPECT_EQ(r.offset(), c.bytes.size()) << "case " << i;
    } else {
      ASSERT_FALSE(v) << "case " << i;
      EXPECT_EQ(v.error().kind, c.kind) << "case " << i;
      EXPECT_EQ(r.offset(), 0u) << "case " << i;
    }
  }
}

TEST(CompactVarint, TruncationAtEveryByteIsEndOfBuffer) {
  for (Width w : {Width::U16, Width::U32, Width::U64}) {
    uint64_t max = w == Width::U16 ? UINT16_MAX : w == Width::U32 ? UINT32_MAX : UINT64_MAX;
    Buf full = written([&](Writer& wr) { wr.u64(max); });
    for (size_t n = 0; n < full.size(); ++n) {
      ExactCopy in{std::span(full).first(n)};
      Reader r(in.span());
      auto v = read_width(r, w);
      ASSERT_FALSE(v) << n;
      EXPECT_EQ(v.error().kind, K::UnexpectedEnd) << n;
    }
  }
}

TEST(CompactScalars, ZigzagPairs) {
  struct Case32 {
    int32_t v;
    uint32_t z;
  };
  for (auto c : {Case32{0, 0}, Case32{-1, 1}, Case32{1, 2}, Case32{-2, 3}, Case32{2, 4},
                 Case32{INT32_MAX, UINT32_MAX - 1}, Case32{INT32_MIN, UINT32_MAX}}) {
    Buf b = written([&](Writer& w) { w.i32(c.v); });
    EXPECT_EQ(b, written([&](Writer& w) { w.u32(c.z); })) << c.v;
    Reader r(b);
    EXPECT_EQ(r.i32(), c.v);
  }
  struct Case64 {
    int64_t v;
    uint64_t z;
  };
  for (auto c : {Case64{0, 0}, Case64{-1, 1}, Case64{1, 2}, Case64{-64, 127},
                 Case64{64, 128}, Case64{INT64_MAX, UINT64_MAX - 1}, Case64{INT64_MIN, UINT64_MAX}}) {
    Buf b = written([&](Writer& w) { w.i64(c.v); });
    EXPECT_EQ(b, written([&](Writer& w) { w.u64(c.z); })) << c.v;
    Reader r(b);
    EXPECT_EQ(r.i64(), c.v);
  }
  // An i32 is read with the u32 limits.
  Buf over{0xFF, 0xFF, 0xFF, 0xFF, 0x1F};
  Reader r(over);
  EXPECT_EQ(r.i32().error().kind, K::BadVarint);
}

TEST(CompactScalars, FloatsRawBytesAndFlags) {
  EXPECT_EQ(written([](Writer& w) { w.f32(0.5f); }), (Buf{0x00, 0x00, 0x00, 0x3F}));
  EXPECT_EQ(written([](Writer& w) { w.f64(1.0); }), (Buf{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  Buf nan = written([](Writer& w) {
    w.f32(std::nanf(""));
    w.f64(-0.0);
  });
  Reader r(nan);
  EXPECT_TRUE(std::isnan(*r.f32()));
  auto z = r.f64();
  EXPECT_TRUE(*z == 0.0 && std::signbit(*z));

  Buf three{0, 0, 0};
  Reader short_f(three);
  EXPECT_EQ(short_f.f32().error().kind, K::UnexpectedEnd);
  Reader short_d(three);
  EXPECT_EQ(short_d.f64().error().kind, K::UnexpectedEnd);

  Buf flags{0x00, 0x01, 0x02};
  Reader f(flags);
  EXPECT_EQ(f.boolean(), false);
  EXPECT_EQ(f.boolean(), true);
  EXPECT_EQ(f.boolean().error().kind, K::BadBool);
  EXPECT_EQ(f.offset(), 2u);
  EXPECT_EQ(f.option(&Reader::u8).error().kind, K::BadOption);
  EXPECT_EQ(written([](Writer& w) { w.boolean(true); w.u8(0xFE); }), (Buf{0x01, 0xFE}));

  Reader empty(std::span<const uint8_t>{});
  EXPECT_EQ(empty.u8().error().kind, K::UnexpectedEnd);
  EXPECT_EQ(empty.boolean().error().kind, K::UnexpectedEnd);
  EXPECT_EQ(empty.option(&Reader::u8).error().kind, K::UnexpectedEnd);
}

TEST(CompactScalars, FixedArraysAndDurations) {
  std::array<uint8_t, 4> id{1, 2, 3, 4};
  Buf b = written([&](Writer& w) {
    w.fixed(id);
    w.duration(Duration(5, 500));
  });
  EXPECT_EQ(b, (Buf{1, 2, 3, 4, 0x05, 0xF4, 0x03}));
  Reader r(b);
  EXPECT_EQ(r.fixed<4>(), id);
  EXPECT_EQ(r.duration(), Duration(5, 500));
  EXPECT_EQ(r.fixed<1>().error().kind, K::UnexpectedEnd);

  // Nanoseconds past a second carry; a carry beyond the largest second count
  // is refused rather than clamped.
  Buf carry = written([](Writer& w) {
    w.u64(1);
    w.u32(1'500'000'000);
    w.u64(UINT64_MAX);
    w.u32(999'999'999);
    w.u64(UINT64_MAX);
    w.u32(1'000'000'000);
  });
  Reader c(carry);
  EXPECT_EQ(c.duration(), Duration(2, 500'000'000));
  EXPECT_EQ(c.duration(), Duration::never());
  size_t at = c.offset();
  EXPECT_EQ(c.duration().error().kind, K::InvalidValue);
  EXPECT_EQ(c.offset(), at);
}

TEST(CompactStrings, CountedStringsAndBytes) {
  EXPECT_EQ(written([](Writer& w) { w.str("gpu"); }), (Buf{0x03, 'g', 'p', 'u'}));
  EXPECT_EQ(written([](Writer& w) { w.str(""); }), (Buf{0x00}));
  EXPECT_EQ(written([](Writer& w) { w.bytes(Buf{9, 8}); }), (Buf{0x02, 9, 8}));

  Buf in{0x03, 'a', 'b', 'c', 0x02, 0xFF, 0x00};
  Reader r(in);
  auto view = r.str_view();
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, "abc");
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(view->data()), in.data() + 1);
  auto raw = r.bytes();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->data(), in.data() + 5);  // bytes need not be UTF-8
  EXPECT_TRUE(r.finish());

  // Counts beyond the input fail before anything is allocated or read.
  const Buf short_inputs[] = {
      {0x05, 'a', 'b'},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'a'},
      {0x80},
  };
  for (const auto& b : short_inputs) {
    ExactCopy copy(b);
    Reader s(copy.span());
    EXPECT_EQ(s.str().error().kind, K::UnexpectedEnd);
    EXPECT_EQ(s.offset(), 0u);
    EXPECT_EQ(s.bytes().error().kind, K::UnexpectedEnd);
    EXPECT_EQ(s.offset(), 0u);
  }
}

TEST(CompactStrings, Utf8EdgeCases) {
  struct Case {
    Buf text;
    bool valid;
  };
  const Case cases[] = {
      {{'a', 0x00, 'b'}, true},                        // NUL is a character
      {{0xC3, 0xA9}, true},                            // é
      {{0xE2, 0x82, 0xAC}, true},                      // €
      {{0xED, 0x9F, 0xBF}, true},                      // U+D7FF
      {{0xEE, 0x80, 0x80}, true},                      // U+E000
      {{0xEF, 0xBF, 0xBF}, true},                      // U+FFFF
      {{0xF0, 0x90, 0x80, 0x80}, true},                // U+10000
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},                // U+10FFFF
      {{0xC0, 0x80}, false},                           // overlong NUL
      {{0xC1, 0xBF}, false},                           // overlong
      {{0xE0, 0x9F, 0xBF}, false},                     // overlong
      {{0xF0, 0x8F, 0xBF, 0xBF}, false},               // overlong
      {{0xED, 0xA0, 0x80}, false},                     // surrogate U+D800
      {{0xED, 0xBF, 0xBF}, false},                     // surrogate U+DFFF
      {{0xF4, 0x90, 0x80, 0x80}, false},               // above U+10FFFF
      {{0xF5, 0x80, 0x80, 0x80}, false},
      {{0xFF}, false},
      {{0x80}, false},                                 // lone continuation
      {{'a', 0xC3}, false},                            // cut short
      {{0xE2, 0x82}, false},
      {{0xC3, 0x28}, false},                           // bad continuation
      {{0xE2, 0x28, 0xAC}, false},
      {{0xF0, 0x90, 0x80, 0x28}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Buf b = written([&](Writer& w) { w.bytes(cases[i].text); });
    ExactCopy copy(b);
    Reader r(copy.span());
    auto s = r.str();
    if (cases[i].valid) {
      EXPECT_TRUE(s) << "case " << i;
    } else {
      ASSERT_FALSE(s) << "case " << i;
      EXPECT_EQ(s.error().kind, K::InvalidUtf8) << "case " << i;
      EXPECT_EQ(r.offset(), 0u);
    }
  }
}

TEST(CompactStrings, Utf8FaultsOnEitherSideOfAsciiRuns) {
  // The validator skips ASCII eight bytes at a time; put the fault at every
  // position around those steps.
  for (size_t len = 1; len <= 24; ++len) {
    for (size_t at = 0; at < len; ++at) {
      Buf text(len, 'x');
      text[at] = 0xFF;
      EXPECT_FALSE(compact::detail::valid_utf8(text.data(), text.size())) << len << "/" << at;
      text[at] = 0x7F;
      EXPECT_TRUE(compact::detail::valid_utf8(text.data(), text.size())) << len << "/" << at;
    }
  }
}

// A plain decoder used as the reference: decode by the lead byte's pattern,
// then require the sequence to be the one encoding of a scalar value.
bool reference_utf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint8_t b = p[i];
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    size_t shortest = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (shortest != len || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

TEST(CompactStrings, Utf8AgreesWithReferenceExhaustively) {
  uint8_t s[4];
  for (unsigned a = 0; a < 256; ++a) {
    s[0] = static_cast<uint8_t>(a);
    ASSERT_EQ(compact::detail::valid_utf8(s, 1), reference_utf8(s, 1)) << a;
    for (unsigned b = 0; b < 256; ++b) {
      s[1] = static_cast<uint8_t>(b);
      ASSERT_EQ(compact::detail::valid_utf8(s, 2), reference_utf8(s, 2)) << a << " " << b;
      if (a < 0xE0) continue;
      for (unsigned c = 0; c < 256; ++c) {
        s[2] = static_cast<uint8_t>(c);
        if (a < 0xF0) {
          ASSERT_EQ(compact::detail::valid_utf8(s, 3), reference_utf8(s, 3)) << a << " " << b << " " << c;
          continue;
        }
        if (c != 0x80 && c != 0xBF && c != 0x7F && c != 0xC0) continue;
        for (uint8_t d : {0x80, 0xBF, 0x7F, 0xC0}) {
          s[3] = d;
          ASSERT_EQ(compact::detail::valid_utf8(s, 4), reference_utf8(s, 4));
        }
      }
    }
  }
}

TEST(CompactCompound, OptionsSequencesAndMaps) {
  std::optional<uint32_t> some = 300, none;
  std::vector<uint32_t> units{0, 1, 300};
  std::map<std::string, std::string> meta{{"b", "2"}, {"a", "1"}};
  Buf b = written([&](Writer& w) {
    w.option(some, &Writer::u32);
    w.option(none, &Writer::u32);
    w.seq(units, &Writer::u32);
    w.map(meta, &Writer::str, &Writer::str);
    w.enum_index(2);
  });
  EXPECT_EQ(b, (Buf{0x01, 0xAC, 0x02, 0x00, 0x03, 0x00, 0x01, 0xAC, 0x02,  //
                    0x02, 0x01, 'a', 0x01, '1', 0x01, 'b', 0x01, '2', 0x02}));
  Reader r(b);
  EXPECT_EQ(r.option(&Reader::u32).value(), some);
  EXPECT_EQ(r.option(&Reader::u32).value(), none);
  EXPECT_EQ(r.seq(&Reader::u32), units);
  auto m = r.map<std::map<std::string, std::string>>(&Reader::str, &Reader::str);
  EXPECT_EQ(m, meta);
  EXPECT_EQ(r.enum_index(), 2u);
  EXPECT_TRUE(r.finish());
}

TEST(CompactCompound, MapsAcceptKeysOutOfOrderAndRepeatedWithLastWins) {
  Buf b{0x03, 0x01, 'b', 0x01, 0x01, 'a', 0x02, 0x01, 'b', 0x03};
  Reader r(b);
  auto m = r.map<std::map<std::string, uint32_t>>(&Reader::str, &Reader::u32);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::map<std::string, uint32_t>{{"a", 2}, {"b", 3}}));
}

TEST(CompactCompound, SequencesStopAtTheFirstFaultAndBoundPreallocation) {
  Buf bad{0x03, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  Reader r(bad);
  EXPECT_EQ(r.seq(&Reader::u32).error().kind, K::BadVarint);

  // A huge announced count with a short input fails at the end of the input
  // without reserving room for the count.
  Buf huge = written([](Writer& w) { w.u64(UINT64_MAX); w.u8(1); });
  ExactCopy copy(huge);
  Reader h(copy.span());
  EXPECT_EQ(h.seq(&Reader::u64).error().kind, K::UnexpectedEnd);

  Buf sixteen(16, 0);
  Reader p(sixteen);
  EXPECT_EQ(p.prealloc(17, 8), 0u);  // more than the input could hold
  EXPECT_EQ(p.prealloc(16, 8), 16u);
  Buf big(3 << 20, 0);
  Reader q(big);
  EXPECT_EQ(q.prealloc(3 << 20, 1), size_t{1} << 20);
  EXPECT_EQ(q.prealloc(3 << 20, 32), (size_t{1} << 20) / 32);

  // A long sequence still decodes in full.
  Buf many = written([](Writer& w) {
    w.usize(200'000);
    for (int i = 0; i < 200'000; ++i) w.u8(static_cast<uint8_t>(i));
  });
  Reader m(many);
  auto v = m.seq(&Reader::u8);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 200'000u);
  EXPECT_EQ((*v)[1000], static_cast<uint8_t>(1000));
}

TEST(CompactCompound, SeqEachFeedsOtherContainers) {
  Buf b = written([](Writer& w) { w.seq(std::vector<uint16_t>{7, 8, 7}, &Writer::u16); });
  Reader r(b);
  std::set<uint16_t> seen;
  auto n = r.seq_each([&](Reader& rd, size_t) -> Result<void, CompactError> {
    auto v = rd.u16();
    if (!v) return fail(v.error());
    seen.insert(*v);
    return {};
  });
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(seen, (std::set<uint16_t>{7, 8}));
}

TEST(Compact, ErrorTexts) {
  const std::pair<K, std::string_view> texts[] = {
      {K::UnexpectedEnd, "Hit the end of buffer, expected more data"},
      {K::BadVarint, "Found a varint that didn't terminate. Is the usize too big for this platform?"},
      {K::BadBool, "Found a bool that wasn't 0 or 1"},
      {K::BadOption, "Found an Option discriminant that wasn't 0 or 1"},
      {K::InvalidUtf8, "Tried to parse invalid utf-8"},
      {K::InvalidValue, "Found an unknown enum variant or an invalid value"},
      {K::TrailingBytes, "Found trailing bytes after the value"},
  };
  for (auto [kind, text] : texts) EXPECT_EQ(CompactError{kind}.to_string(), text);
}

TEST(Compact, ExactModeRefusesTrailingBytes) {
  auto read = [](Reader& r) { return r.u16(); };
  Buf one{0xAC, 0x02}, extra{0xAC, 0x02, 0x00};
  EXPECT_EQ(compact::decode(one, read), 300);
  EXPECT_EQ(compact::decode(extra, read), 300);
  EXPECT_EQ(compact::decode_exact(one, read), 300);
  EXPECT_EQ(compact::decode_exact(extra, read).error().kind, K::TrailingBytes);
  EXPECT_EQ(compact::decode_exact(Buf{0x80}, read).error().kind, K::UnexpectedEnd);

  // Looking ahead: a copy of the reader reads the kind without consuming it.
  Reader r(extra);
  Reader peek = r;
  EXPECT_EQ(peek.u16(), 300);
  EXPECT_EQ(r.offset(), 0u);
}

}  // namespace
}  // namespace zav::base
