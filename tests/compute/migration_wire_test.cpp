// The migration messages' bytes, every decoder refusal with its text, the
// chunking of snapshots and their reassembly on a stepped clock.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "base/byte_io.h"
#include "base/clock.h"
#include "base/hex.h"
#include "compute/migration_wire.h"

namespace zav::compute {
namespace {

using R = MigrationFailureReason;

std::vector<uint8_t> enc(const MigrationMessage& m) { return wire::encode(m).value(); }
std::string decode_error(std::span<const uint8_t> b) {
  auto r = wire::decode(b);
  return r ? std::string("decoded") : r.error().to_string();
}
base::Bytes bytes_of(size_t n, uint8_t fill = 0x5A) { return base::Bytes(std::vector<uint8_t>(n, fill)); }

std::vector<MigrationMessage> one_of_each() {
  return {
      msg::TakeSnapshot{0x1122, 0x3344},
      msg::SnapshotReady{7, base::Bytes::copy_from("abc"), 9, 1, 4},
      msg::RestoreComplete{7, 9},
      msg::ReplayComplete{7, 10, CausalLink{1, 2, 3, 4}},
      msg::CutoverNotify{7, 0x55},
      msg::CleanupComplete{7},
      msg::MigrationFailed{7, R{R::StateFailed{"boom"}}},
      msg::BufferedEvents{7, {CausalEvent{{1, 2, 3, 4}, base::Bytes::copy_from("pq"), 99}, CausalEvent{{5, 6, 7, 8}, {}, 1}}},
      msg::ActivateTarget{7},
      msg::ActivateAck{7, 12},
  };
}

TEST(MigrationWire, SizesGoldenBytesAndRoundTrips) {
  const std::vector<size_t> sizes = {17, 29 + 3, 17, 49, 17, 9, 13 + 4, 13 + (44 + 2) + 44, 9, 17};
  auto all = one_of_each();
  for (size_t i = 0; i < all.size(); ++i) {
    auto b = enc(all[i]);
    EXPECT_EQ(b.size(), sizes[i]) << "tag " << i;
    EXPECT_EQ(b[0], i);
    auto back = wire::decode(b);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, all[i]) << "tag " << i;
    b.push_back(0xEE);  // trailing bytes are ignored
    EXPECT_EQ(*wire::decode(b), all[i]);
  }
  EXPECT_EQ(base::hex::encode(enc(msg::TakeSnapshot{0x1122, 0x3344})), "002211000000000000" "4433000000000000");
  // SnapshotReady: origin, seq_through, index, total, length, bytes.
  EXPECT_EQ(base::hex::encode(enc(all[1])),
            "01" "0700000000000000" "0900000000000000" "01000000" "04000000" "03000000" "616263");
  EXPECT_EQ(enc(msg::MigrationFailed{1, R{R::NotReady{}}}).size(), 11u);
  EXPECT_EQ(enc(msg::MigrationFailed{1, R{R::NotReadyTimeout{3}}}).size(), 12u);
  for (auto reason : {R{R::NotReady{}}, R{R::FactoryNotFound{}}, R{R::ComputeNotSupported{}}, R{R::AlreadyMigrating{}},
                      R{R::IdentityTransportFailed{"x"}}, R{R::NotReadyTimeout{5}}}) {
    EXPECT_EQ(std::get<msg::MigrationFailed>(*wire::decode(enc(msg::MigrationFailed{1, reason}))).reason, reason);
  }
  EXPECT_EQ(wire::encode(msg::MigrationFailed{1, R{R::StateFailed{std::string(65536, 'x')}}}).error().to_string(),
            "state operation failed: failure reason message length 65536 exceeds u16::MAX");
}

TEST(MigrationWire, EveryTruncationLengthHasItsText) {
  const char* texts[] = {"truncated TakeSnapshot",   "truncated SnapshotReady",  "truncated RestoreComplete",
                         "truncated ReplayComplete", "truncated CutoverNotify",  "truncated CleanupComplete",
                         "truncated MigrationFailed header", "truncated BufferedEvents", "truncated ActivateTarget",
                         "truncated ActivateAck"};
  auto all = one_of_each();
  const std::vector<size_t> fixed = {17, 29, 17, 49, 17, 9, 11, 13, 9, 17};
  for (size_t tag = 0; tag < all.size(); ++tag) {
    const auto b = enc(all[tag]);
    for (size_t n = 1; n < fixed[tag]; ++n) {
      EXPECT_EQ(decode_error(std::span(b).first(n)), std::string("state operation failed: ") + texts[tag])
          << "tag " << tag << " length " << n;
    }
  }
  EXPECT_EQ(decode_error({}), "state operation failed: empty message");
  const uint8_t ten[] = {10};
  EXPECT_EQ(decode_error(ten), "state operation failed: unknown message type: 10");
}

std::vector<uint8_t> ready_header(uint32_t index, uint32_t total, uint32_t len) {
  auto b = enc(msg::SnapshotReady{7, {}, 9, 0, 1});
  base::store_le<uint32_t>(b.data() + 17, index);
  base::store_le<uint32_t>(b.data() + 21, total);
  base::store_le<uint32_t>(b.data() + 25, len);
  return b;
}

TEST(MigrationWire, DecoderCapsAtTheirEdges) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string expected;
  };
  auto with_payload = [](std::vector<uint8_t> b, size_t n) {
    b.resize(b.size() + n, 1);
    return b;
  };
  auto failed_with = [](uint16_t code, std::vector<uint8_t> tail) {
    auto b = enc(msg::MigrationFailed{7, R{R::NotReady{}}});
    base::store_le<uint16_t>(b.data() + 9, code);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const std::string p = "state operation failed: ";
  const std::vector<Case> cases = {
      {ready_header(0, 0, 0), p + "SnapshotReady: total_chunks must be >= 1"},
      {ready_header(699999, 700000, 0), "decoded"},
      {ready_header(0, 700001, 0), p + "SnapshotReady: total_chunks 700001 exceeds MAX_TOTAL_CHUNKS (700000)"},
      {ready_header(3, 3, 0), p + "SnapshotReady: chunk_index 3 out of range for total_chunks 3"},
      {with_payload(ready_header(0, 1, 7000), 7000), "decoded"},
      {with_payload(ready_header(0, 1, 7001), 7001), p + "SnapshotReady: chunk len 7001 exceeds MAX_SNAPSHOT_CHUNK_SIZE (7000)"},
      {with_payload(ready_header(0, 1, 10), 9), p + "truncated snapshot payload"},
      {failed_with(7, {}), p + "unknown MigrationFailureReason code 7"},
      {failed_with(6, {}), p + "truncated NotReadyTimeout attempts field"},
      {failed_with(3, {1}), p + "truncated StateFailed message length prefix"},
      {failed_with(5, {2, 0, 'a'}), p + "truncated IdentityTransportFailed message body"},
      {failed_with(3, {2, 0, 'a', 0xFF}), p + "StateFailed message is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {failed_with(3, {2, 0, 0xE2, 0x82}), p + "StateFailed message is not valid UTF-8: incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), c.expected);
}

TEST(MigrationWire, BufferedEventsAreBoundedBeforeAnythingIsReserved) {
  auto header = [](uint32_t count, size_t extra) {
    auto b = enc(msg::BufferedEvents{7, {}});
    base::store_le<uint32_t>(b.data() + 9, count);
    b.resize(b.size() + extra, 0);
    return b;
  };
  const std::string p = "state operation failed: ";
  EXPECT_EQ(decode_error(header(2, 80)), p + "BufferedEvents: count 2 exceeds bound (remaining=80, min_event_size=44, "
                                                 "max_possible=1, hard_cap=1000000)");
  // A count far above what any input could hold fails without an allocation
  // of that size.
  EXPECT_EQ(decode_error(header(0xFFFFFFFF, 0)), p + "BufferedEvents: count 4294967295 exceeds bound (remaining=0, "
                                                       "min_event_size=44, max_possible=0, hard_cap=1000000)");
  // 1,000,001 minimal events are refused by the hard cap alone.
  EXPECT_NE(decode_error(header(1'000'001, 44 * 1'000'001)).find("hard_cap=1000000"), std::string::npos);
  EXPECT_EQ(decode_error(header(1, 43)), p + "BufferedEvents: count 1 exceeds bound (remaining=43, min_event_size=44, "
                                             "max_possible=0, hard_cap=1000000)");
  auto one = enc(msg::BufferedEvents{7, {CausalEvent{{}, bytes_of(7000), 0}}});
  EXPECT_EQ(decode_error(one), "decoded");
  base::store_le<uint32_t>(one.data() + 13 + 32, 7001);
  one.resize(one.size() + 1);
  EXPECT_EQ(decode_error(one), p + "buffered event payload 7001 exceeds per-event cap 7000");
  auto short_payload = enc(msg::BufferedEvents{7, {CausalEvent{{}, bytes_of(10), 0}}});
  short_payload.resize(short_payload.size() - 1);
  EXPECT_EQ(decode_error(short_payload), p + "truncated event payload");
  auto two = enc(msg::BufferedEvents{7, {CausalEvent{{}, bytes_of(50), 0}, CausalEvent{{}, {}, 0}}});
  two.resize(13 + 44 + 50 + 35);
  EXPECT_EQ(decode_error(two), p + "truncated buffered event");
}

TEST(MigrationWire, ChunkingSplitsAt7000Bytes) {
  struct Case {
    size_t len;
    std::vector<size_t> chunks;
  };
  for (const auto& c : {Case{0, {0}}, Case{7000, {7000}}, Case{7001, {7000, 1}}, Case{14000, {7000, 7000}}}) {
    auto whole = bytes_of(c.len);
    auto chunks = chunk_snapshot(3, whole, 11).value();
    ASSERT_EQ(chunks.size(), c.chunks.size()) << c.len;
    for (size_t i = 0; i < chunks.size(); ++i) {
      const auto& r = std::get<msg::SnapshotReady>(chunks[i]);
      EXPECT_EQ(r.snapshot_bytes.size(), c.chunks[i]);
      EXPECT_EQ(r.chunk_index, i);
      EXPECT_EQ(r.total_chunks, chunks.size());
      EXPECT_EQ(r.seq_through, 11u);
    }
  }
  auto one = bytes_of(10);
  auto single = chunk_snapshot(3, one, 1).value();
  EXPECT_EQ(std::get<msg::SnapshotReady>(single[0]).snapshot_bytes.data(), one.data());  // not copied
}

struct Reassembly : ::testing::Test {
  base::ManualClock clock{std::chrono::nanoseconds(0), base::MonoTime(std::chrono::hours(1))};
  base::ClockOverride guard{clock};
  SnapshotReassembler r;

  std::string feed(uint64_t seq, uint32_t index, uint32_t total, base::Bytes chunk) {
    auto out = r.feed(7, seq, index, total, std::move(chunk));
    if (!out) return out.error().debug_string();
    return *out ? "complete:" + std::string(out->value().as_string_view()) : "pending";
  }
};

TEST_F(Reassembly, JoinsInIndexOrderAndRefusesDefects) {
  EXPECT_EQ(feed(5, 2, 3, base::Bytes::copy_from("c")), "pending");
  EXPECT_EQ(feed(5, 0, 3, base::Bytes::copy_from("a")), "pending");
  EXPECT_EQ(feed(5, 0, 3, base::Bytes::copy_from("A")), "pending");  // replaced, count stays exact
  EXPECT_EQ(r.buffered_bytes(), 2u);
  EXPECT_EQ(feed(5, 1, 3, base::Bytes::copy_from("b")), "complete:Abc");
  EXPECT_EQ(r.buffered_bytes(), 0u);

  EXPECT_EQ(feed(6, 0, 0, bytes_of(1)), "ZeroTotalChunks");
  EXPECT_EQ(feed(6, 5, 3, bytes_of(1)), "ChunkIndexOutOfRange { chunk_index: 5, total_chunks: 3 }");
  EXPECT_EQ(feed(6, 0, 700001, bytes_of(1)), "TotalChunksTooLarge { total_chunks: 700001 }");
  EXPECT_EQ(feed(6, 0, 2, {}), "ChunkTooLarge { len: 0 }");
  EXPECT_EQ(feed(6, 0, 2, bytes_of(7001)), "ChunkTooLarge { len: 7001 }");
  EXPECT_EQ(feed(7, 0, 3, bytes_of(1)), "pending");
  EXPECT_EQ(feed(7, 0, 1, bytes_of(1)), "TotalChunksMismatch { got: 1, expected: 3 }");
  EXPECT_EQ(feed(7, 1, 4, bytes_of(1)), "TotalChunksMismatch { got: 4, expected: 3 }");
  EXPECT_EQ(feed(5, 0, 1, bytes_of(1)), "StaleSeqThrough { got: 5, latest: 7 }");
  EXPECT_EQ(feed(9, 0, 2, bytes_of(1)), "pending");  // drops the pending state of 7
  EXPECT_EQ(r.buffered_bytes(), 1u);
}

TEST_F(Reassembly, HoldsAtMost64MiBPerSnapshot) {
  const uint32_t total = 9600;  // 9586 full chunks reach the cap's edge
  const size_t full = 67'108'864 / 7000;  // 9586 chunks of 7000 bytes
  for (uint32_t i = 0; i < full; ++i) ASSERT_EQ(feed(1, i, total, bytes_of(7000)), "pending");
  const size_t room = 67'108'864 - full * 7000;  // 5864
  EXPECT_EQ(feed(1, uint32_t(full), total, bytes_of(room + 1)),
            fmt::format("TooManyPendingBytes {{ buffered: {}, incoming: {}, cap: 67108864 }}", full * 7000, room + 1));
  EXPECT_EQ(feed(1, uint32_t(full), total, bytes_of(room)), "pending");
  EXPECT_EQ(r.buffered_bytes(), 67'108'864u);
}

TEST_F(Reassembly, StatesExpireAfterFiveQuietMinutes) {
  EXPECT_EQ(feed(1, 0, 2, bytes_of(3)), "pending");
  clock.advance(base::Duration::from_secs(299));
  EXPECT_EQ(feed(1, 0, 2, bytes_of(3)), "pending");  // refreshes the state
  clock.advance(base::Duration::from_secs(299));
  EXPECT_EQ(r.buffered_bytes(), 3u);
  EXPECT_EQ(feed(2, 0, 0, bytes_of(1)), "ZeroTotalChunks");  // refused before expiry runs
  EXPECT_EQ(r.buffered_bytes(), 3u);
  clock.advance(base::Duration::from_secs(1));
  EXPECT_EQ(feed(1, 1, 2, bytes_of(3)), "pending");  // the first chunk expired with its state
  EXPECT_EQ(r.buffered_bytes(), 3u);
}

TEST(MigrationWire, MutatedMessagesNeverReadOutOfBounds) {
  std::mt19937_64 rng(0x0500);
  SCOPED_TRACE("seed 0x0500");
  auto all = one_of_each();
  for (int round = 0; round < 20000; ++round) {
    auto b = enc(all[round % all.size()]);
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0:
          if (!b.empty()) b[rng() % b.size()] = uint8_t(rng());
          break;
        case 1:
          if (!b.empty()) b.resize(rng() % b.size());
          break;
        case 2: b.push_back(uint8_t(rng())); break;
      }
    }
    auto r = wire::decode(b);
    if (r) (void)wire::encode(*r);
  }
}

TEST(MigrationErrors, TextsAndDebugForms) {
  EXPECT_EQ(MigrationError::already_migrating(42).to_string(), "daemon 0x2a already migrating");
  EXPECT_EQ(MigrationError::wrong_phase(MigrationPhase::Cutover, MigrationPhase::Snapshot).to_string(),
            "wrong migration phase: expected Cutover, got Snapshot");
  EXPECT_EQ(MigrationError::state_failed("x").to_string(), "state operation failed: x");
  EXPECT_EQ(R{R::StateFailed{"x"}}.to_string(), "state failed: x");
  EXPECT_EQ(R{R::NotReadyTimeout{5}}.to_string(), "source gave up after 5 NotReady retries");
  EXPECT_EQ(MigrationError::wrong_peer(1, 2, 3).to_string(), "migration 0x1: peer 0x2 not the recorded principal 0x3");
  EXPECT_EQ(MigrationError::buffer_full(1000000, 5).to_string(), "migration buffer full: 1000000 events / 5 bytes");
  EXPECT_EQ(MigrationError::snapshot_too_large(9, 8).to_string(), "snapshot too large: 9 bytes exceeds max 8 bytes");
  EXPECT_EQ(MigrationError::state_failed("q").debug_string(), "StateFailed(\"q\")");
  EXPECT_EQ(MigrationError::wrong_phase(MigrationPhase::Snapshot, MigrationPhase::Replay).debug_string(),
            "WrongPhase { expected: Snapshot, got: Replay }");
  EXPECT_EQ(phase_name(MigrationPhase::Transfer), "transfer");
}

}  // namespace
}  // namespace zav::compute
