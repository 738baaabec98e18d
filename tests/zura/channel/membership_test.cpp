#include <gtest/gtest.h>

#include "base/hex.h"
#include "zura/channel/membership.h"

namespace zav::zura {
namespace {

using membership::Ack;
using membership::Subscribe;
using membership::Unsubscribe;
using K = MembershipErrorKind;

ChannelName name(std::string_view s) { return *ChannelName::create(s); }

std::vector<uint8_t> unhex(std::string_view s) { return *base::hex::decode(s); }

TEST(Membership, GoldenBytes) {
  struct Case {
    const char* what;
    MembershipMsg msg;
    std::string hex;
  };
  const Case cases[] = {
      {"subscribe, no token, no group", Subscribe{7, name("x"), {}, {}}, "00070000000000000001780000"},
      {"subscribe with token and group",
       Subscribe{0x0102030405060708, name("ab"), std::vector<uint8_t>{0xAA, 0xBB, 0xCC}, "w1"},
       "000807060504030201" "02" "6162" "0300" "aabbcc" "02" "7731"},
      {"subscribe with group only", Subscribe{1, name("x"), {}, "g"}, "0001000000000000000178" "0000" "0167"},
      {"unsubscribe", Unsubscribe{7, name("x")}, "01070000000000000001" "78"},
      {"ack accepted", Ack{7, true, {}}, "02070000000000000001" "00"},
      {"ack refused, unknown channel", Ack{7, false, AckReason::UnknownChannel}, "02070000000000000000" "02"},
      {"ack refused, too many", Ack{UINT64_MAX, false, AckReason::TooManyChannels}, "02ffffffffffffffff00" "04"},
  };
  for (const auto& c : cases) {
    const auto bytes = membership::encode(c.msg);
    EXPECT_EQ(base::hex::encode(bytes), c.hex) << c.what;
    auto back = membership::decode(bytes);
    ASSERT_TRUE(back) << c.what << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.msg) << c.what;
  }
  // An empty token travels as absent.
  auto empty = membership::encode(Subscribe{7, name("x"), std::vector<uint8_t>{}, {}});
  EXPECT_EQ(base::hex::encode(empty), "00070000000000000001780000");
}

TEST(Membership, WriterCutsAnOverlongGroupAtACharacter) {
  // 256 bytes; the last character straddles the 255-byte limit.
  std::string group(256, 'g');
  group[254] = '\xc3';
  group[255] = '\xa9';
  const auto bytes = membership::encode(Subscribe{1, name("x"), {}, group});
  auto back = membership::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<Subscribe>(*back).queue_group, std::string(254, 'g'));
  const auto plain = membership::encode(Subscribe{1, name("x"), {}, std::string(300, 'q')});
  EXPECT_EQ(std::get<Subscribe>(*membership::decode(plain)).queue_group, std::string(255, 'q'));
}

TEST(Membership, ReaderIsStrict) {
  const std::string hdr = "000700000000000000";  // Subscribe, request id 7
  struct Case {
    const char* what;
    std::string hex;
    std::optional<K> kind;  // nullopt: accepted
  };
  const Case cases[] = {
      {"empty", "", K::Truncated},
      {"tag 3", "030700000000000000", K::UnknownTag},
      {"tag 255", "ff", K::UnknownTag},
      {"ack of 10 bytes", "02070000000000000001", K::AckLength},
      {"ack of 12 bytes", "020700000000000000010000", K::AckLength},
      {"ack accepted 2", "020700000000000000" "0200", K::AckAccepted},
      {"ack reason 5", "020700000000000000" "0105", K::AckReason},
      {"ack reason 4", "020700000000000000" "0104", std::nullopt},
      {"ack, bad byte beats length", "020700000000000000" "020000", K::AckAccepted},
      {"ack of 1 byte", "02", K::AckLength},
      {"subscribe of 9 bytes", hdr, K::Truncated},
      {"empty name", hdr + "00", K::EmptyChannel},
      {"name cut short", hdr + "0378", K::Truncated},
      {"name not utf-8", hdr + "01ff", K::NotUtf8},
      {"name invalid", hdr + "0141", K::InvalidChannel},
      {"ends after the name", hdr + "0178", std::nullopt},
      {"one byte of token length", hdr + "017800", K::Truncated},
      {"token length 0, nothing more", hdr + "01780000", std::nullopt},
      {"token longer than what is left", hdr + "01780300aabb", K::Truncated},
      {"ends after the token", hdr + "01780200aabb", std::nullopt},
      {"group length 0 then end", hdr + "0178000000", std::nullopt},
      {"group length 0 then more", hdr + "017800000041", K::TrailingBytes},
      {"group cut short", hdr + "017800000267", K::Truncated},
      {"group not utf-8", hdr + "01780000" "01c3", K::NotUtf8},
      {"byte after the group", hdr + "01780000" "016767", K::TrailingBytes},
      {"unsubscribe exact", "010700000000000000" "0178", std::nullopt},
      {"unsubscribe, one more byte", "010700000000000000" "017800", K::TrailingBytes},
      {"unsubscribe, empty name", "010700000000000000" "00", K::EmptyChannel},
  };
  for (const auto& c : cases) {
    auto r = membership::decode(unhex(c.hex));
    if (!c.kind) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, *c.kind) << c.what << ": " << r.error().to_string();
  }
  auto invalid = membership::decode(unhex(hdr + "0141"));
  ASSERT_TRUE(invalid.error().channel);
  EXPECT_EQ(invalid.error().channel->kind, ChannelErrorKind::InvalidFormat);
}

// Hostile input: mutated, cut and extended forms of valid messages. The
// reader never reads out of bounds (AddressSanitizer builds), and what it
// accepts re-encodes to exactly the input, up to the two spellings of an
// absent field the writer never uses: a trailing zero group length, and a
// Subscribe that ends right after the name (no token length at all).
TEST(Membership, SeededMutationLoop) {
  const std::vector<std::vector<uint8_t>> seeds = {
      membership::encode(Subscribe{7, name("chat/room-1"), std::vector<uint8_t>(169 + 1, 0x01), "workers"}),
      membership::encode(Subscribe{9, name("x"), {}, {}}),
      membership::encode(Unsubscribe{3, name("a.b_c")}),
      membership::encode(Ack{5, false, AckReason::RateLimited}),
  };
  uint64_t state = 0x2545F4914F6CDD1D;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  SCOPED_TRACE("seed 0x2545F4914F6CDD1D");
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    auto b = seeds[next() % seeds.size()];
    const int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      switch (next() % 4) {
        case 0: if (!b.empty()) b[next() % b.size()] = static_cast<uint8_t>(next()); break;
        case 1: b.resize(next() % (b.size() + 1)); break;
        case 2: b.push_back(static_cast<uint8_t>(next() % 3 == 0 ? 0 : next())); break;
        default: if (!b.empty()) b[next() % b.size()] ^= static_cast<uint8_t>(1u << (next() % 8)); break;
      }
    }
    auto r = membership::decode(b);
    if (!r) continue;
    ++accepted;
    const auto again = membership::encode(*r);
    if (again == b) continue;
    ASSERT_TRUE(std::holds_alternative<Subscribe>(*r)) << "round " << round;
    auto with_zero = again;
    with_zero.push_back(0);
    auto without_length = b;
    without_length.insert(without_length.end(), {0, 0});
    EXPECT_TRUE(with_zero == b || without_length == again)
        << "round " << round << ": " << base::hex::encode(b);
  }
  EXPECT_GT(accepted, 100u);
}

}  // namespace
}  // namespace zav::zura
