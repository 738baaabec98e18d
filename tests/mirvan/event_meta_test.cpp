// The 24-byte event header, its checksum in both forms, the check every
// fold makes, and the event bodies commands write, byte for byte.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>

#include "base/byte_io.h"
#include "base/xxh3.h"
#include "mirvan/memories/fold.h"
#include "mirvan/tasks/fold.h"
#include "mirvan/workflow/fold.h"
#include "mirvan_test_util.h"

namespace zav::mirvan {
namespace {

using namespace testing;

pelox::PeloxEvent event_at(uint64_t log_seq, std::vector<uint8_t> payload) {
  pelox::PeloxEvent e;
  e.entry.seq = log_seq;
  e.payload = base::Bytes(std::move(payload));
  return e;
}

TEST(EventMeta, LayoutIsLittleEndianAndUnaligned) {
  EventMeta m{0x07, 0x01, 0xBEEF, 0x0102030405060708ull, 0x1112131415161718ull, 0xA1A2A3A4u};
  std::array<uint8_t, kEventMetaSize> b{};
  m.encode(b);
  EXPECT_EQ(base::hex::encode(b), "0701efbe" "0807060504030201" "1817161514131211" "a4a3a2a1");
  EXPECT_EQ(EventMeta::decode(b), m);
}

TEST(EventMeta, ChecksumCoversTheHeaderImageWithReservedAndChecksumZeroed) {
  const std::vector<uint8_t> body = {0xac, 0x02, 0x03, 0x61, 0x62, 0x63, 0xe8, 0x07};
  EventMeta m{1, 0, 0, 0x42, 7, 0};
  // The image by hand: code, flags, two zero bytes, origin, seq, four zero bytes.
  std::vector<uint8_t> image = {1, 0, 0, 0};
  for (uint64_t v : {uint64_t{0x42}, uint64_t{7}}) {
    for (int i = 0; i < 8; ++i) image.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  image.insert(image.end(), 4, 0);
  image.insert(image.end(), body.begin(), body.end());
  const auto expected = static_cast<uint32_t>(base::xxh3_64(image));
  EXPECT_EQ(compute_checksum_with_meta(m, body), expected);
  m.reserved = 0xFFFF;
  m.checksum = 0xDEADBEEF;
  EXPECT_EQ(compute_checksum_with_meta(m, body), expected);
  m.flags = 1;
  EXPECT_NE(compute_checksum_with_meta(m, body), expected);
  // The earlier form: XXH3-64 of the empty input is 0x2d06800538d394c2.
  EXPECT_EQ(compute_checksum_body_only({}), 0x38d394c2u);
}

TEST(EventMeta, BuilderWritesOneChecksummedEvent) {
  auto e = make_event(tasks_code::kDelete, 0x1122, 9, [](base::compact::Writer& w) { w.u64(300); });
  ASSERT_EQ(e.size(), kEventMetaSize + 2);
  const EventMeta m = EventMeta::decode(std::span<const uint8_t>(e).first<kEventMetaSize>());
  EXPECT_EQ(m.dispatch, tasks_code::kDelete);
  EXPECT_EQ(m.flags, 0);
  EXPECT_EQ(m.reserved, 0);
  EXPECT_EQ(m.origin_hash, 0x1122u);
  EXPECT_EQ(m.seq, 9u);
  EXPECT_EQ(m.checksum, compute_checksum_with_meta(m, std::span<const uint8_t>(e).subspan(kEventMetaSize)));
  EXPECT_EQ(base::hex::encode(std::span<const uint8_t>(e).subspan(kEventMetaSize)), "ac02");
}

TEST(EventMeta, CheckAcceptsBothFormsAndNamesTheFaults) {
  struct Case {
    std::string what;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"intact", [](auto&) {}, ""},
      {"reserved changed", [](auto& b) { b[2] = 0x55; b[3] = 0xAA; }, ""},
      {"earlier form",
       [](auto& b) {
         base::store_le(b.data() + 20, compute_checksum_body_only(std::span<const uint8_t>(b).subspan(24)));
       },
       ""},
      {"flags changed", [](auto& b) { b[1] = 1; }, "mismatch"},
      {"body changed", [](auto& b) { b.back() ^= 1; }, "mismatch"},
      {"stored checksum 1", [](auto& b) { base::store_le(b.data() + 20, uint32_t{1}); }, "mismatch"},
      {"23 bytes", [](auto& b) { b.resize(23); }, "decode failed: tasks payload too short: 23 bytes (need >= 24)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = make_event(tasks_code::kCreate, 5, 0, [](auto& w) {
      w.u64(1);
      w.str("x");
      w.u64(2);
    });
    c.damage(bytes);
    auto r = check_event("tasks", event_at(41, bytes));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else if (c.error == "mismatch") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, pelox::PeloxErrorKind::Decode);
      const EventMeta m = EventMeta::decode(std::span<const uint8_t>(bytes).first<kEventMetaSize>());
      EXPECT_EQ(r.error().to_string(),
                fmt::format("decode failed: tasks fold: EventMeta checksum mismatch at seq 41 (got {:#010x}, v2 "
                            "expected {:#010x})",
                            m.checksum,
                            compute_checksum_with_meta(m, std::span<const uint8_t>(bytes).subspan(kEventMetaSize))));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  // The stored checksum 1 prints zero-padded.
  auto bytes = make_event(9, 5, 0);
  base::store_le(bytes.data() + 20, uint32_t{1});
  auto r = check_event("memories", event_at(3, bytes));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("at seq 3 (got 0x00000001, v2 expected 0x"), std::string::npos) << r.error().text;
  EXPECT_EQ(r.error().text.rfind("memories fold: EventMeta checksum mismatch", 0), 0u);
}

// The body of every command, from the commands themselves through a log.
class CommandBytes : public MirvanTest {
 protected:
  std::string body_of(const pelox::PeloxFile& f, uint64_t seq) {
    auto events = f.read_range(seq, seq + 1);
    if (events.size() != 1) return "missing";
    return base::hex::encode(events[0].payload.span().subspan(kEventMetaSize));
  }
  static uint8_t code_of(const pelox::PeloxFile& f, uint64_t seq) { return f.read_range(seq, seq + 1)[0].payload[0]; }
};

TEST_F(CommandBytes, TaskBodies) {
  auto t = open_tasks();
  const auto& f = t.adapter().file();
  EXPECT_EQ(body_of(f, seq_of(t.create(300, "abc", 1000))), "ac0203616263e807");
  EXPECT_EQ(body_of(f, seq_of(t.rename(300, "", 1))), "ac020001");
  EXPECT_EQ(body_of(f, seq_of(t.complete(300, 2))), "ac0202");
  EXPECT_EQ(body_of(f, seq_of(t.delete_(300))), "ac02");
  for (uint64_t s = 0; s < 4; ++s) EXPECT_EQ(code_of(f, s), s + 1);
}

TEST_F(CommandBytes, MemoryBodies) {
  auto m = open_memories();
  const auto& f = m.adapter().file();
  EXPECT_EQ(body_of(f, seq_of(m.store(1, "hi", {"a", "b"}, "s", 1000))), "0102686902016101620173e807");
  EXPECT_EQ(body_of(f, seq_of(m.retag(1, {}, 5))), "010005");
  EXPECT_EQ(body_of(f, seq_of(m.pin(1, 3000))), "01b817");
  EXPECT_EQ(body_of(f, seq_of(m.unpin(1, 3000))), "01b817");
  EXPECT_EQ(body_of(f, seq_of(m.delete_(300))), "ac02");
  for (uint64_t s = 0; s < 5; ++s) EXPECT_EQ(code_of(f, s), 0x10 + s);
}

TEST_F(CommandBytes, WorkflowBodies) {
  auto w = open_workflow();
  const auto& f = w.adapter().file();
  EXPECT_EQ(body_of(f, seq_of(w.submit(300))), "ac02");
  EXPECT_EQ(body_of(f, seq_of(w.transition(300, WorkflowStatus::Running))), "ac0201");
  EXPECT_EQ(body_of(f, seq_of(w.advance(300))), "ac02");
  EXPECT_EQ(body_of(f, seq_of(w.retry(300))), "ac02");
  EXPECT_EQ(body_of(f, seq_of(w.delete_(300))), "ac02");
  EXPECT_EQ(body_of(f, seq_of(w.request_cancel(300))), "ac02");
  EXPECT_EQ(body_of(f, seq_of(w.link(7, 300))), "07ac02");
  for (uint64_t s = 0; s < 7; ++s) EXPECT_EQ(code_of(f, s), s + 1);
}

TEST_F(CommandBytes, HeaderSeqsCountFromZeroAndFailedCommandsLeaveGaps) {
  auto t = open_tasks(0xAB);
  const auto& f = t.adapter().file();
  auto header = [&](uint64_t log_seq) {
    auto p = f.read_range(log_seq, log_seq + 1)[0].payload;
    return EventMeta::decode(p.span().first<kEventMetaSize>());
  };
  ASSERT_EQ(seq_of(t.create(1, "a", 1)), 0u);
  EXPECT_EQ(header(0).seq, 0u);
  EXPECT_EQ(header(0).origin_hash, 0xABu);
  t.close();
  auto refused = t.create(2, "b", 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "adapter closed");
  EXPECT_EQ(f.next_seq(), 1u);  // nothing written
  // A new adapter on the same log numbers on after the last own event; the
  // refused command's number (1) was consumed by the closed adapter only.
  EXPECT_EQ(t.adapter().next_origin_seq(), 2u);
  auto again = open_tasks(0xAB);
  EXPECT_EQ(again.adapter().next_origin_seq(), 1u);
}

}  // namespace
}  // namespace zav::mirvan
