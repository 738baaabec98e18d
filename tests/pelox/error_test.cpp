#include <gtest/gtest.h>

#include <cerrno>

#include "base/fs_error.h"
#include "pelox/error.h"
#include "pelox/write_token.h"

namespace zav::pelox {
namespace {

TEST(PeloxErrorTest, TextsOfEveryKind) {
  struct Case {
    PeloxError error;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {PeloxError::payload_too_large(10, 4), "payload too large: 10 bytes (max 4)",
       "PayloadTooLarge { size: 10, max: 4 }"},
      {PeloxError::segment_offset_overflow(4'294'967'296),
       "segment offset overflow: offset 4294967296 exceeds u32::MAX", "SegmentOffsetOverflow { offset: 4294967296 }"},
      {PeloxError::seq_out_of_range(9, 3, 7), "sequence 9 is outside the retained range [3, 7)",
       "SeqOutOfRange { seq: 9, lo: 3, hi: 7 }"},
      {PeloxError::seq_mismatch(4, 5), "seq guard failed: expected next_seq 4, found 5",
       "SeqMismatch { expected: 4, actual: 5 }"},
      {PeloxError::channel("x"), "channel error: x", "Channel(\"x\")"},
      {PeloxError::encode("e"), "encode failed: e", "Encode(\"e\")"},
      {PeloxError::decode("d"), "decode failed: d", "Decode(\"d\")"},
      {PeloxError::unauthorized(), "unauthorized", "Unauthorized"},
      {PeloxError::io("disk \"full\""), "io: disk \"full\"", "Io(\"disk \\\"full\\\"\")"},
      {PeloxError::closed(), "file closed", "Closed"},
      {PeloxError::lagged(), "tail subscriber lagged; stream disconnected", "Lagged"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(PeloxErrorTest, IoCarriesTheOperatingSystemText) {
  const auto fs_error = base::FsError::from_errno("open", "/x/idx", ENOSPC);
  const PeloxError e = PeloxError::io(fs_error);
  EXPECT_EQ(e.kind, PeloxErrorKind::Io);
  EXPECT_EQ(e.to_string(), "io: " + fs_error.to_string());
  EXPECT_NE(e.to_string().find("No space left on device"), std::string::npos) << e.to_string();
}

TEST(WriteTokenTest, ParsesItsOwnTextForm) {
  const WriteToken t{0x00ab00000000ff01, 18446744073709551615ull};
  EXPECT_EQ(t.to_string(), "00ab00000000ff01:18446744073709551615");
  EXPECT_EQ(WriteToken::parse(t.to_string()), t);
  EXPECT_EQ(WriteToken::parse("0000000000000000:0"), (WriteToken{0, 0}));
}

TEST(WriteTokenTest, RefusalsAndTheirTexts) {
  struct Case {
    const char* text;
    WriteTokenParseError error;
  };
  const Case cases[] = {
      {"00000000000000010", WriteTokenParseError::MissingSeparator},
      {"", WriteTokenParseError::MissingSeparator},
      {"abcd:1", WriteTokenParseError::BadOrigin},
      {"00000000000000AB:1", WriteTokenParseError::BadOrigin},  // upper case
      {"000000000000000g:1", WriteTokenParseError::BadOrigin},
      {"00000000000000001:1", WriteTokenParseError::BadOrigin},  // 17 digits
      {"0000000000000001:x", WriteTokenParseError::BadSeq},
      {"0000000000000001:", WriteTokenParseError::BadSeq},
      {"0000000000000001:-1", WriteTokenParseError::BadSeq},
      {"0000000000000001:+1", WriteTokenParseError::BadSeq},
      {"0000000000000001:18446744073709551616", WriteTokenParseError::BadSeq},  // 2^64
      {"0000000000000001:1:2", WriteTokenParseError::BadSeq},
  };
  for (const Case& c : cases) {
    auto r = WriteToken::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_EQ(to_string(WriteTokenParseError::MissingSeparator), "expected `<origin_hex>:<seq>`");
  EXPECT_EQ(to_string(WriteTokenParseError::BadOrigin), "origin must be 16 lowercase hex chars");
  EXPECT_EQ(to_string(WriteTokenParseError::BadSeq), "seq must be a decimal u64");
}

}  // namespace
}  // namespace zav::pelox
