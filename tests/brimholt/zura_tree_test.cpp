// Tree blobs in the mesh blob store: the streamed store and its refusals,
// the ranged walk with its shape checks, Reed-Solomon stripes read and
// repaired after losses and corruption, the auto-repair cooldown, and a
// store killed mid-way.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>

#include "base/clock.h"
#include "brimholt/tree_builder.h"
#include "brimholt/zura_fixture.h"

namespace zav::brimholt {
namespace {

using testing::bytes;
using testing::filled;
using testing::seeded_bytes;
using testing::ZuraStore;

// A stream that fails the test when it is read.
class UntouchedStream final : public BlobByteStream {
 public:
  Task<std::optional<BlobChunk>> next() override {
    ADD_FAILURE() << "stream read before the refusal";
    co_return std::nullopt;
  }
};

BlobByteStreamBox pieces(std::span<const uint8_t> data, size_t piece) {
  std::vector<BlobChunk> items;
  for (size_t i = 0; i < data.size(); i += piece) items.emplace_back(bytes(data.subspan(i, std::min(piece, data.size() - i))));
  return stream_of(std::move(items));
}

// Every stripe of a tree, in content order.
std::vector<StripeBlock> stripes_of(ZuraStore& s, const BlobRef& ref) {
  std::vector<StripeBlock> out;
  std::vector<BlobHash> todo{ref.as_tree()->root_hash};
  for (size_t i = 0; i < todo.size(); ++i) {
    auto body = s.go(s.a().fetch_chunk(todo[i]));
    EXPECT_TRUE(body);
    auto node = TreeNode::decode(body->span());
    EXPECT_TRUE(node);
    if (const auto* in = node->as_internal()) {
      for (const auto& c : in->children) todo.push_back(c.hash);
    } else if (const auto* el = node->as_erasure_leaf()) {
      out.insert(out.end(), el->stripes.begin(), el->stripes.end());
    }
  }
  return out;
}

TEST(ZuraTreeStore, RefusalsBeforeTheStreamIsRead) {
  ZuraStore s(false);
  struct Case {
    ChunkingStrategy chunking;
    Encoding encoding;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ChunkingStrategy::fixed(1'048'576), Encoding::replicated(),
       "blob backend error: store_stream_tree: ChunkingStrategy::Fixed { size: 1048576 } does not match "
       "v0.2-compatible BLOB_CHUNK_SIZE_BYTES (4194304); other fixed sizes break chunk-level dedup with v0.2 blobs"},
      {ChunkingStrategy::content_defined({1024, 4096, 16384}), Encoding::replicated(),
       "blob backend error: store_stream_tree: ChunkingStrategy::Cdc { min: 1024, avg: 4096, max: 16384 } does not "
       "match the v0.3 production parameter triple (min=1048576, avg=4194304, max=16777216); arbitrary CDC params "
       "break cross-blob dedup on the cluster"},
      {ChunkingStrategy::fixed(0), Encoding::reed_solomon(3, 2),
       "blob backend error: store_stream_tree_rs_internal: Fixed chunk size must be > 0"},
      // No erasure leaf holds these stripes: refused up front rather than
      // after data and parity were written.
      {ChunkingStrategy::fixed(1000), Encoding::reed_solomon(100, 29),
       "blob backend error: store_stream_tree_rs_internal: k + m = 129 exceeds the erasure leaf limit of 128 shards"},
      {ChunkingStrategy::fixed(16'777'217), Encoding::reed_solomon(3, 2),
       "blob backend error: store_stream_tree_rs_internal: chunks of up to 16777217 bytes exceed the stripe shard "
       "limit of 16777216"},
  };
  for (const auto& c : cases) {
    auto r = s.go(s.a().store_stream_tree(std::make_unique<UntouchedStream>(), c.chunking, c.encoding));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  const std::vector<std::pair<Encoding, std::string>> empty = {
      {Encoding::replicated(), "store_stream_tree: empty stream; use BlobRef::Small for zero-byte payloads"},
      {Encoding::reed_solomon(3, 2), "store_stream_tree_rs_internal: empty stream; use BlobRef::Small for zero-byte payloads"}};
  for (const auto& [enc, text] : empty) {
    std::vector<BlobChunk> items;
    items.emplace_back(base::Bytes());
    const auto chunking = ChunkingStrategy::fixed(enc.is_replicated() ? BLOB_CHUNK_SIZE_BYTES : 100);
    auto r = s.go(s.a().store_stream_tree(stream_of(std::move(items)), chunking, enc));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "blob backend error: " + text);
  }
  EXPECT_EQ(s.logs().file_count(), 0u);
}

TEST(ZuraTreeStore, ShapesRoundTripAndDedup) {
  ZuraStore s(false);
  auto one = s.go(s.a().store_stream_tree_from_bytes(bytes(std::vector<uint8_t>{42})));
  ASSERT_TRUE(one) << one.error().to_string();
  EXPECT_EQ(one->as_tree()->depth, 1);
  EXPECT_EQ(one->as_tree()->total_size, 1u);
  EXPECT_EQ(one->uri(), "zura://" + hex32(one->as_tree()->root_hash));

  // Cut the same way whatever the stream's item sizes; stored once.
  const auto data = seeded_bytes(2 * BLOB_CHUNK_SIZE_BYTES + 17, 11);
  auto whole = s.go(s.a().store_stream_tree_from_bytes(bytes(data)));
  ASSERT_TRUE(whole) << whole.error().to_string();
  const size_t files = s.logs().file_count();
  auto piecewise = s.go(s.a().store_stream_tree(pieces(data, 1'000'003), ChunkingStrategy::fixed(BLOB_CHUNK_SIZE_BYTES),
                                                Encoding::replicated()));
  ASSERT_TRUE(piecewise);
  EXPECT_EQ(*whole, *piecewise);
  EXPECT_EQ(s.logs().file_count(), files);
  auto back = s.go(s.a().fetch_range(*whole, 0, data.size()));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(std::ranges::equal(back->span(), data));
  auto cut = s.go(s.a().fetch_range(*whole, BLOB_CHUNK_SIZE_BYTES - 5, BLOB_CHUNK_SIZE_BYTES + 5));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(std::ranges::equal(cut->span(), std::span(data).subspan(BLOB_CHUNK_SIZE_BYTES - 5, 10)));

  // Content-defined with the production triple.
  auto cdc = s.go(s.a().store_stream_tree(pieces(data, 777'777), ChunkingStrategy::content_defined(PRODUCTION_CDC_PARAMS),
                                          Encoding::replicated()));
  ASSERT_TRUE(cdc) << cdc.error().to_string();
  EXPECT_TRUE(std::ranges::equal(s.go(s.a().fetch_range(*cdc, 0, data.size()))->span(), data));

  auto rs = s.go(s.a().store_stream_tree(pieces(data, 5000), ChunkingStrategy::fixed(1000), Encoding::reed_solomon(10, 4)));
  ASSERT_TRUE(rs);
  const uint64_t registered = s.a().stripes_registered();
  EXPECT_EQ(registered, data.size() / 10'000);
  // Twelve chunks of content already striped: one full stripe, known
  // already, and a replicated rest.
  auto twelve = s.go(s.a().store_stream_tree(pieces(std::span(data).first(12'000), 5000), ChunkingStrategy::fixed(1000),
                                             Encoding::reed_solomon(10, 4)));
  ASSERT_TRUE(twelve);
  EXPECT_EQ(twelve->encoding(), Encoding::reed_solomon(10, 4));
  EXPECT_EQ(s.a().stripes_registered(), registered);
  auto rep = s.go(s.a().repair_blob(*twelve));
  ASSERT_TRUE(rep);
  EXPECT_EQ(*rep, (RepairReport{.stripes_walked = 2, .stripes_already_healthy = 1, .replicated_stripes_skipped = 1}));
}

TEST(ZuraTreeStore, WalkChecksTheShapeItIsPromised) {
  ZuraStore s(false, {.tree_node_cache_bytes = 0});
  const auto chunk = seeded_bytes(100, 2);
  const BlobHash ch = blob_hash(chunk);
  ASSERT_TRUE(s.go(s.a().store_chunk_prehashed(ch, bytes(chunk))));
  auto put = [&](const TreeNode& n) {
    auto enc = n.encode();
    EXPECT_TRUE(enc);
    const BlobHash h = blob_hash(*enc);
    EXPECT_TRUE(s.go(s.a().store_chunk_prehashed(h, bytes(*enc))));
    return h;
  };
  const BlobHash leaf = put(TreeNode::Leaf{{ChunkRefV3{ch, 100, ChunkRole::data()}}});
  const BlobHash root = put(TreeNode::Internal{{ChildRef{leaf, 100}, ChildRef{leaf, 100}}});
  // A graph whose children are all one node: 128 references to the same
  // leaf under each of 128 references to the same internal node.
  std::vector<ChildRef> wide(128, ChildRef{leaf, 100});
  const BlobHash mid = put(TreeNode::Internal{wide});
  const BlobHash top = put(TreeNode::Internal{std::vector<ChildRef>(128, ChildRef{mid, 128 * 100})});
  auto size_of = [&](const BlobHash& h) -> uint64_t { return h == leaf ? 100 : h == root ? 200 : 128ull * 128 * 100; };
  struct Case {
    BlobHash root;
    uint8_t depth;
    std::string text;
  };
  const std::vector<Case> cases = {
      {leaf, 2, "blob ref decode failed: tree walk: Leaf at residual_depth=2 — actual tree depth disagrees with "
                "BlobRef::Tree.depth"},
      {root, 1, "blob ref decode failed: tree walk: Leaf at residual_depth=0 — actual tree depth disagrees with "
                "BlobRef::Tree.depth"},
      {top, 1, "blob ref decode failed: tree walk: internal node at residual_depth=0 — actual tree deeper than "
                "BlobRef::Tree.depth claims"},
  };
  for (const auto& c : cases) {
    auto ref = BlobRef::tree("t", Encoding::replicated(), c.root, size_of(c.root), c.depth);
    ASSERT_TRUE(ref) << ref.error().to_string();
    auto r = s.go(s.a().fetch_range(*ref, 0, 10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
    auto rep = s.go(s.a().repair_blob(*ref));
    ASSERT_FALSE(rep);
    EXPECT_EQ(rep.error().to_string(), c.text);
  }
  auto good = *BlobRef::tree("t", Encoding::replicated(), root, 200, 2);
  auto r = s.go(s.a().fetch_range(good, 50, 150));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->size(), 100u);
  EXPECT_EQ(s.a().tree_node_cache_stats()->entries, 0u);
  EXPECT_GT(s.a().tree_node_cache_stats()->misses, 0u);

  // The repair walks each node of the shared graph once.
  auto rep = s.go(s.a().repair_blob(*BlobRef::tree("t", Encoding::replicated(), top, 128ull * 128 * 100, 3)));
  ASSERT_TRUE(rep) << rep.error().to_string();
  EXPECT_EQ(rep->replicated_leaves_skipped, 1u);
}

struct LossCase {
  const char* name;
  size_t stripe;
  std::vector<size_t> lost;   // positions in the stripe
  bool corrupt = false;       // same-length bytes instead of absence
};

RepairReport expected(const LossCase& c, uint8_t k, bool second) {
  RepairReport r{.stripes_walked = 2};
  size_t data_lost = 0;
  for (size_t p : c.lost) data_lost += p < k;
  if (data_lost == 0 || second) {
    r.stripes_already_healthy = 2;
  } else {
    r.stripes_already_healthy = 1;
    r.stripes_repaired = 1;
    r.chunks_restored = data_lost;
  }
  return r;
}

TEST(ZuraErasure, LossAndCorruptionTable) {
  for (auto [k, m] : std::vector<std::pair<uint8_t, uint8_t>>{{3, 2}, {10, 4}, {4, 1}}) {
    const size_t S = 1000;
    // Two full stripes, the very last chunk short.
    const auto data = seeded_bytes(2 * k * S - 300, k * 16 + m);
    std::vector<size_t> parity, first_data, last_data, mix;
    for (size_t i = 0; i < m; ++i) parity.push_back(k + i);
    for (size_t i = 0; i < m; ++i) last_data.push_back(k - m + i);
    for (size_t i = 0; i < size_t{m + 1u} / 2; ++i) mix.push_back(i);
    for (size_t i = 0; i < size_t{m} / 2; ++i) mix.push_back(k + i);
    for (size_t i = 0; i <= m; ++i) first_data.push_back(i);
    const std::vector<LossCase> cases = {
        {"parity", 0, parity},
        {"m data with the short chunk", 1, last_data},
        {"mix", 0, mix},
        {"m+1", 0, first_data},
        {"same-length corruption", 1, {0}, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "RS(" << int{k} << "," << int{m} << ") " << c.name);
      ZuraStore s(false);
      auto ref = s.go(s.a().store_stream_tree(pieces(data, 4096), ChunkingStrategy::fixed(S), Encoding::reed_solomon(k, m)));
      ASSERT_TRUE(ref) << ref.error().to_string();
      const auto stripes = stripes_of(s, *ref);
      ASSERT_EQ(stripes.size(), 2u);
      for (size_t p : c.lost) {
        const auto& ch = stripes[c.stripe].chunks[p];
        if (c.corrupt) s.corrupt(ch.hash, ch.size);
        else s.lose(ch.hash);
      }
      const bool unrecoverable = c.lost.size() > m;
      auto read = s.go(s.a().fetch_range(*ref, 0, data.size()));
      if (unrecoverable) {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().to_string(),
                  fmt::format("blob backend error: erasure: stripe unrecoverable — {} chunks survive, need {} (k); "
                              "lost {} of {}",
                              k - 1, k, m + 1, k + m));
      } else {
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_TRUE(std::ranges::equal(read->span(), data));
      }
      for (bool second : {false, true}) {
        auto rep = s.go(s.a().repair_blob(*ref));
        ASSERT_TRUE(rep) << rep.error().to_string();
        RepairReport want = expected(c, k, second);
        if (unrecoverable) want = RepairReport{.stripes_walked = 2, .stripes_already_healthy = 1, .stripes_unrecoverable = 1};
        EXPECT_EQ(*rep, want) << (second ? "second" : "first") << " repair: healthy " << rep->stripes_already_healthy
                              << " repaired " << rep->stripes_repaired << " restored " << rep->chunks_restored
                              << " unrecoverable " << rep->stripes_unrecoverable;
      }
      if (!unrecoverable) {
        // Repaired chunks read back through the plain path.
        for (size_t p : c.lost) {
          if (p < k) {
            EXPECT_TRUE(s.go(s.a().fetch_chunk(stripes[c.stripe].chunks[p].hash)));
          }
        }
      }
    }
  }
}

TEST(ZuraErasure, AutoRepairCooldown) {
  base::ManualClock clock;
  base::ClockOverride on(clock);
  ZuraStore s(false, {.auto_repair = true});
  const auto data = seeded_bytes(3000, 8);
  auto ref = s.go(s.a().store_stream_tree(pieces(data, 3000), ChunkingStrategy::fixed(1000), Encoding::reed_solomon(3, 2)));
  ASSERT_TRUE(ref);
  const BlobHash d0 = stripes_of(s, *ref)[0].chunks[0].hash;
  auto read_then_present = [&] {
    auto r = s.go(s.a().fetch_range(*ref, 0, 10));
    EXPECT_TRUE(r && std::ranges::equal(r->span(), std::span(data).first(10)));
    return *s.go(s.a().chunk_exists(d0));
  };
  s.lose_keeping_adapter(d0);
  EXPECT_TRUE(read_then_present());
  s.lose_keeping_adapter(d0);
  clock.advance(base::Duration::from_secs(59));
  EXPECT_FALSE(read_then_present());
  clock.advance(base::Duration::from_secs(1));
  EXPECT_TRUE(read_then_present());
}

TEST(ZuraTreeStore, KilledMidStoreThenReopened) {
  zav::testing::TempDir dir;
  const auto logs = dir / "logs";
  const auto marker = dir / "first-ref";
  const auto data = seeded_bytes(300'000, 21);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Stores the same content over and over, then others, until killed.
    auto rt = testing::small_runtime();
    auto adapter = ZuraBlobAdapter::create(pelox::Pelox::create({.persistent_dir = logs}), "z", {.persistent = true});
    for (uint64_t round = 0;; ++round) {
      auto content = round == 0 ? data : seeded_bytes(300'000, 100 + round);
      auto r = rt::block_on(rt, adapter->store_stream_tree(pieces(content, 7000), ChunkingStrategy::fixed(999),
                                                           Encoding::reed_solomon(4, 2)));
      if (!r || !*r) _exit(3);
      if (round == 0) {
        auto enc = (*r)->encode();
        std::ofstream(marker.string() + ".tmp", std::ios::binary).write(reinterpret_cast<const char*>(enc.data()),
                                                                        static_cast<std::streamsize>(enc.size()));
        std::filesystem::rename(marker.string() + ".tmp", marker);
      }
    }
  }
  for (int i = 0; i < 6000 && !std::filesystem::exists(marker); ++i) usleep(10'000);
  // Let it get well into the next stores before the kill.
  usleep(50'000);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(std::filesystem::exists(marker));
  std::ifstream in(marker, std::ios::binary);
  std::vector<uint8_t> enc{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto ref = BlobRef::decode(enc);
  ASSERT_TRUE(ref && *ref);

  pelox::PeloxOptions po;
  po.persistent_dir = logs;
  auto rt = testing::small_runtime();
  auto adapter = ZuraBlobAdapter::create(pelox::Pelox::create(po), "z", {.persistent = true});
  auto back = testing::run(rt, adapter->fetch_range(**ref, 0, data.size()));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(std::ranges::equal(back->span(), data));
  auto rep = testing::run(rt, adapter->repair_blob(**ref));
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->stripes_unrecoverable, 0u);
  // A store cut off by the kill completes when made again.
  for (uint64_t round = 1; round <= 3; ++round) {
    auto content = seeded_bytes(300'000, 100 + round);
    auto again = testing::run(rt, adapter->store_stream_tree(pieces(content, 7000), ChunkingStrategy::fixed(999),
                                                             Encoding::reed_solomon(4, 2)));
    ASSERT_TRUE(again) << again.error().to_string();
    auto got = testing::run(rt, adapter->fetch_range(*again, 0, content.size()));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(std::ranges::equal(got->span(), content));
  }
}

}  // namespace
}  // namespace zav::brimholt
