#include "base/byte_io.h"

#include <gtest/gtest.h>

#include <memory>

namespace zav::base {
namespace {

using Buf = std::vector<uint8_t>;

// A heap copy of exactly `n` bytes, so that AddressSanitizer catches a read
// one byte past the end.
struct ExactCopy {
  explicit ExactCopy(std::span<const uint8_t> src, size_t n)
      : data(new uint8_t[n]), size(n) {
    std::copy_n(src.begin(), n, data.get());
  }
  std::span<const uint8_t> span() const { return {data.get(), size}; }
  std::unique_ptr<uint8_t[]> data;
  size_t size;
};

TEST(ByteWriter, WritesEveryFieldInItsByteOrder) {
  struct Case {
    const char* name;
    void (*write)(ByteWriter&);
    Buf want;
  };
  const Case cases[] = {
      {"u8", [](ByteWriter& w) { w.u8(0xAB); }, {0xAB}},
      {"u16le", [](ByteWriter& w) { w.u16le(0x1234); }, {0x34, 0x12}},
      {"u16be", [](ByteWriter& w) { w.u16be(0x1234); }, {0x12, 0x34}},
      {"u32le", [](ByteWriter& w) { w.u32le(0x01020304); }, {4, 3, 2, 1}},
      {"u32be", [](ByteWriter& w) { w.u32be(0x01020304); }, {1, 2, 3, 4}},
      {"u64le", [](ByteWriter& w) { w.u64le(0x0102030405060708); }, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"u64be", [](ByteWriter& w) { w.u64be(0x0102030405060708); }, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"i8", [](ByteWriter& w) { w.i8(-1); }, {0xFF}},
      {"i16le", [](ByteWriter& w) { w.i16le(-2); }, {0xFE, 0xFF}},
      {"i16be", [](ByteWriter& w) { w.i16be(-2); }, {0xFF, 0xFE}},
      {"i32le", [](ByteWriter& w) { w.i32le(INT32_MIN); }, {0, 0, 0, 0x80}},
      {"i32be", [](ByteWriter& w) { w.i32be(-3); }, {0xFF, 0xFF, 0xFF, 0xFD}},
      {"i64le", [](ByteWriter& w) { w.i64le(-1); }, Buf(8, 0xFF)},
      {"i64be", [](ByteWriter& w) { w.i64be(INT64_MIN); }, {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"bytes", [](ByteWriter& w) { w.bytes(std::string_view("ab")); }, {'a', 'b'}},
      {"zeros", [](ByteWriter& w) { w.zeros(3); }, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    Buf out{0xEE};  // the writer appends after what is there
    ByteWriter w(out);
    c.write(w);
    Buf want{0xEE};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(out, want) << c.name;
    EXPECT_EQ(w.size(), want.size()) << c.name;
  }
}

// A record with one field of every width in both orders, 45 bytes.
struct Record {
  uint8_t a = 0xA1;
  uint16_t b = 0xB1B2;
  uint32_t c = 0xC1C2C3C4;
  uint64_t d = 0xD1D2D3D4D5D6D7D8;
  int16_t e = -12345;
  int32_t f = -123456789;
  int64_t g = INT64_MIN + 7;
  std::array<uint8_t, 4> h{1, 2, 3, 4};
};
constexpr size_t kRecordSize = 1 + 2 + 4 + 8 + 2 + 4 + 8 + 2 + 4 + 8 + 2;

Buf write_record(const Record& r) {
  Buf out;
  ByteWriter w(out);
  w.u8(r.a);
  w.u16le(r.b);
  w.u32le(r.c);
  w.u64le(r.d);
  w.u16be(r.b);
  w.u32be(r.c);
  w.u64be(r.d);
  w.i16le(r.e);
  w.i32be(r.f);
  w.i64le(r.g);
  w.i16be(r.e);
  return out;
}

Result<Record, ByteIoError> read_record(ByteReader& rd) {
  Record r;
  auto a = rd.u8();
  if (!a) return fail(a.error());
  auto b1 = rd.u16le();
  if (!b1) return fail(b1.error());
  auto c1 = rd.u32le();
  if (!c1) return fail(c1.error());
  auto d1 = rd.u64le();
  if (!d1) return fail(d1.error());
  auto b2 = rd.u16be();
  if (!b2) return fail(b2.error());
  auto c2 = rd.u32be();
  if (!c2) return fail(c2.error());
  auto d2 = rd.u64be();
  if (!d2) return fail(d2.error());
  auto e1 = rd.i16le();
  if (!e1) return fail(e1.error());
  auto f = rd.i32be();
  if (!f) return fail(f.error());
  auto g = rd.i64le();
  if (!g) return fail(g.error());
  auto e2 = rd.i16be();
  if (!e2) return fail(e2.error());
  if (*b1 != *b2 || *c1 != *c2 || *d1 != *d2 || *e1 != *e2) ADD_FAILURE() << "orders disagree";
  r.a = *a, r.b = *b1, r.c = *c1, r.d = *d1, r.e = *e1, r.f = *f, r.g = *g;
  return r;
}

TEST(ByteReader, ReadsBackWhatTheWriterWrote) {
  Record in;
  Buf bytes = write_record(in);
  ASSERT_EQ(bytes.size(), kRecordSize);
  auto rd = ByteReader::exact(bytes, kRecordSize);
  ASSERT_TRUE(rd);
  auto out = read_record(*rd);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->a, in.a);
  EXPECT_EQ(out->b, in.b);
  EXPECT_EQ(out->c, in.c);
  EXPECT_EQ(out->d, in.d);
  EXPECT_EQ(out->e, in.e);
  EXPECT_EQ(out->f, in.f);
  EXPECT_EQ(out->g, in.g);
  EXPECT_TRUE(rd->expect_end());
}

TEST(ByteReader, TruncationAtEveryByteFailsWithoutReadingPastTheEnd) {
  Buf bytes = write_record(Record{});
  for (size_t n = 0; n < bytes.size(); ++n) {
    ExactCopy cut(bytes, n);
    ByteReader rd(cut.span());
    auto out = read_record(rd);
    ASSERT_FALSE(out) << n;
    EXPECT_EQ(out.error().kind, ByteIoErrorKind::Truncated);
    // The failing read left the cursor at the start of its field.
    EXPECT_EQ(out.error().offset, rd.offset());
    EXPECT_EQ(out.error().available, n - rd.offset());
    EXPECT_GT(out.error().wanted, out.error().available);
  }
}

TEST(ByteReader, ViewsArraysAndSkips) {
  Buf bytes{1, 2, 3, 4, 5, 6, 7, 8, 9};
  ByteReader rd(bytes);
  auto view = rd.bytes(3);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->data(), bytes.data());  // a view, not a copy
  auto arr = rd.array<4>();
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (std::array<uint8_t, 4>{4, 5, 6, 7}));
  EXPECT_EQ(rd.remaining(), 2u);
  EXPECT_EQ(rd.rest().data(), bytes.data() + 7);
  EXPECT_FALSE(rd.skip(3));
  EXPECT_FALSE(rd.array<3>());
  EXPECT_EQ(rd.offset(), 7u);
  EXPECT_TRUE(rd.skip(2));
  EXPECT_TRUE(rd.bytes(0));
  EXPECT_TRUE(rd.array<0>());
  EXPECT_TRUE(rd.expect_end());
}

TEST(ByteReader, ExactLengthAndEndChecks) {
  Buf token(169, 0);
  EXPECT_TRUE(ByteReader::exact(token, 169));
  for (size_t n : {168u, 170u}) {
    Buf other(n, 0);
    auto r = ByteReader::exact(other, 169);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ByteIoErrorKind::WrongLength);
    EXPECT_EQ(r.error().to_string(),
              "wrong length: expected 169 bytes, got " + std::to_string(n));
  }

  Buf header(71, 0);
  ByteReader rd(header);
  ASSERT_TRUE(rd.skip(68));
  auto end = rd.expect_end();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), (ByteIoError{ByteIoErrorKind::TrailingBytes, 68, 0, 3}));
  EXPECT_EQ(end.error().to_string(), "trailing bytes: 3 after offset 68");

  ASSERT_TRUE(rd.skip(1));
  auto cut = rd.u32le();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(), "truncated: wanted 4 bytes at offset 69, 2 left");
}

TEST(ByteIo, RawLoadsAndStores) {
  uint8_t buf[8] = {};
  store_be<uint32_t>(buf + 1, 0xDEADBEEF);
  EXPECT_EQ(buf[1], 0xDE);
  EXPECT_EQ(buf[4], 0xEF);
  EXPECT_EQ(load_be<uint32_t>(buf + 1), 0xDEADBEEFu);
  EXPECT_EQ(load_le<uint32_t>(buf + 1), 0xEFBEADDEu);
  store_le<int16_t>(buf, -2);
  EXPECT_EQ(load_le<int16_t>(buf), -2);
  EXPECT_EQ(buf[0], 0xFE);
}

}  // namespace
}  // namespace zav::base
