// The adapter registry, publish and resolve over an in-memory adapter, the
// interface defaults, manifest verification, refcounts and metrics text.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "brimholt/brimholt_test_util.h"
#include "brimholt/chunking.h"
#include "brimholt/dispatch.h"
#include "brimholt/metrics.h"
#include "brimholt/refcount.h"
#include "brimholt/registry.h"
#include "brimholt/transfer_wire.h"

namespace zav::brimholt {
namespace {

using testing::bytes_of;
using testing::filled;
using testing::run;

// Keeps blobs in a map by hash; counts fetches; only the required slots.
class MemoryAdapter final : public BlobAdapter {
 public:
  MemoryAdapter(std::string id, std::vector<std::string> schemes = {}) : id_(std::move(id)), schemes_(std::move(schemes)) {}
  std::string_view adapter_id() const override { return id_; }
  std::vector<std::string> accepted_schemes() const override { return schemes_; }
  Task<BlobResult<void>> store(const BlobRef& ref, base::Bytes data) override {
    std::lock_guard lk(mu_);
    ++stores;
    key_[key(ref)] = std::move(data);
    co_return BlobResult<void>{};
  }
  Task<BlobResult<base::Bytes>> fetch(const BlobRef& ref) override {
    std::lock_guard lk(mu_);
    ++fetches;
    auto it = key_.find(key(ref));
    if (it == key_.end()) co_return base::fail(BlobError::not_found(ref.uri()));
    co_return it->second;
  }
  Task<BlobResult<base::Bytes>> fetch_range(const BlobRef&, uint64_t, uint64_t) override {
    co_return base::fail(BlobError::backend("unused"));
  }
  Task<BlobResult<bool>> exists(const BlobRef& ref) override {
    std::lock_guard lk(mu_);
    co_return key_.contains(key(ref));
  }
  Task<BlobResult<BlobByteStreamBox>> fetch_stream(const BlobRef&) override {
    co_return base::fail(BlobError::backend("unused"));
  }
  void put(const BlobRef& ref, std::string_view bytes) {
    std::lock_guard lk(mu_);
    key_[key(ref)] = base::Bytes::copy_from(bytes);
  }
  base::Bytes stored(const BlobRef& ref) {
    std::lock_guard lk(mu_);
    return key_[key(ref)];
  }
  int stores = 0, fetches = 0;

 private:
  static std::vector<uint8_t> key(const BlobRef& ref) { return ref.encode(); }
  std::string id_;
  std::vector<std::string> schemes_;
  std::mutex mu_;
  std::map<std::vector<uint8_t>, base::Bytes> key_;
};

TEST(AdapterRegistry, RegisterGetUnregister) {
  BlobAdapterRegistry reg;
  auto a = std::make_shared<MemoryAdapter>("cache");
  auto b = std::make_shared<MemoryAdapter>("cache");
  ASSERT_TRUE(reg.register_adapter(a));
  auto dup = reg.register_adapter(b);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(), "blob adapter id already registered: cache");
  EXPECT_EQ(reg.get("cache"), a);
  EXPECT_EQ(b.use_count(), 1);  // the refused adapter was released
  ASSERT_TRUE(reg.register_adapter(std::make_shared<MemoryAdapter>("Cache")));
  ASSERT_TRUE(reg.register_adapter(std::make_shared<MemoryAdapter>("")));
  auto ids = reg.ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"", "Cache", "cache"}));
  EXPECT_EQ(reg.unregister("cache"), a);
  EXPECT_EQ(reg.unregister("cache"), nullptr);
  EXPECT_EQ(reg.unregister("nothing"), nullptr);
  EXPECT_EQ(reg.get("cache"), nullptr);
  EXPECT_EQ(a.use_count(), 1);  // still alive for its holder
}

TEST(AdapterRegistry, OneProcessWideInstance) {
  const std::string id = "registry-test-global";
  EXPECT_EQ(global_registry().get(id), nullptr);
  std::vector<std::thread> threads;
  std::vector<BlobAdapterRegistry*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &global_registry(); });
  for (auto& t : threads) t.join();
  for (auto* r : seen) EXPECT_EQ(r, &global_registry());
  ASSERT_TRUE(global_registry().register_adapter(std::make_shared<MemoryAdapter>(id)));
  EXPECT_NE(global_registry().get(id), nullptr);
  EXPECT_NE(global_registry().unregister(id), nullptr);
}

TEST(Dispatch, SchemeRule) {
  EXPECT_EQ(uri_scheme("file:/a:b"), "file");
  EXPECT_EQ(uri_scheme("noscheme"), "");
  EXPECT_EQ(uri_scheme(":x"), "");
  MemoryAdapter any("any"), file("f", {"file"}), blank("b", {""});
  EXPECT_TRUE(accepts_uri(any, "whatever"));
  EXPECT_TRUE(accepts_uri(file, "file:x"));
  EXPECT_FALSE(accepts_uri(file, "FILE:x"));
  EXPECT_FALSE(accepts_uri(file, "file"));
  EXPECT_TRUE(accepts_uri(blank, "file"));
}

TEST(Dispatch, PublishAndResolve) {
  auto rt = testing::small_runtime();
  auto a = std::make_shared<MemoryAdapter>("m", std::vector<std::string>{"file"});
  auto empty = run(rt, publish_blob_ref(a, "file:e", base::Bytes()));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, BlobRef::small("file:e", blob_hash({}), 0));

  auto frame = run(rt, publish_blob(a, "file:x", base::Bytes::copy_from("payload")));
  ASSERT_TRUE(frame);
  EXPECT_EQ(**BlobRef::decode(*frame), BlobRef::small("file:x", blob_hash(bytes_of("payload")), 7));
  auto back = run(rt, resolve_payload(a, base::Bytes(std::vector<uint8_t>(*frame))));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_string_view(), "payload");

  // Inline payloads come back unchanged; the magic alone is a decode error.
  for (std::string_view inline_payload : {"", "\xB0\xB1\xB2", "{\"k\": 1}"})
    EXPECT_EQ(run(rt, resolve_payload(a, base::Bytes::copy_from(inline_payload)))->as_string_view(), inline_payload);
  EXPECT_EQ(run(rt, resolve_payload(a, base::Bytes::copy_from("\xB0\xB1\xB2\xB3"))).error().to_string(),
            "blob ref decode failed: frame too short for version byte: 4 bytes");

  // A scheme the adapter refuses: no fetch.
  const int fetches = a->fetches;
  auto mesh = BlobRef::small("mesh://h", filled(1), 1);
  auto refused = run(rt, resolve_payload(a, base::Bytes(mesh.encode())));
  EXPECT_EQ(refused.error().to_string(), "blob scheme not supported: mesh://h");
  EXPECT_EQ(a->fetches, fetches);

  // Altered content fails with the reference's hash as expected.
  auto ref = **BlobRef::decode(*frame);
  a->put(ref, "PAYLOAD");
  auto altered = run(rt, resolve_payload(a, base::Bytes(std::vector<uint8_t>(*frame))));
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().kind, BlobErrorKind::HashMismatch);
  EXPECT_EQ(altered.error().expected, ref.as_small()->hash);
}

TEST(Dispatch, ManifestVerification) {
  auto data = testing::seeded_bytes(4'194'304 + 10, 5);
  auto ref = *std::move(*chunk_payload(data)).into_blob_ref("x");
  EXPECT_TRUE(verify_manifest_chunks(ref, data));
  auto longer = data;
  longer.push_back(0);
  EXPECT_EQ(verify_manifest_chunks(ref, longer).error().to_string(),
            "blob backend error: manifest reassembled length 4194315 != sum of chunk sizes 4194314");
  auto shorter = data;
  shorter.resize(4'194'304 + 5);
  EXPECT_EQ(verify_manifest_chunks(ref, shorter).error().to_string(),
            "blob backend error: manifest chunk layout overruns fetched buffer: offset 4194304 + size 10 > len 4194309");
  auto flipped = data;
  flipped[4'194'310] ^= 1;
  auto bad = verify_manifest_chunks(ref, flipped);
  EXPECT_EQ(bad.error().kind, BlobErrorKind::HashMismatch);
  EXPECT_EQ(bad.error().expected, ref.as_manifest()->chunks[1].hash);
  EXPECT_TRUE(verify_manifest_chunks(BlobRef::small("", filled(0), 9), flipped));
  EXPECT_EQ(verify_manifest_chunks(*BlobRef::tree("", Encoding::replicated(), filled(0), 1, 1), data).error().to_string(),
            "blob backend error: resolve_payload: BlobRef::Tree cannot be resolved through a flat fetch — route "
            "through a tree-walking fetch_range so per-chunk verification runs along the descent");
}

TEST(AdapterDefaults, StreamStoreStatAndTheRest) {
  auto rt = testing::small_runtime();
  auto a = std::make_shared<MemoryAdapter>("m");
  const BlobRef ref = BlobRef::small("u", filled(3), 6);
  for (std::optional<uint64_t> hint : {std::optional<uint64_t>(), std::optional<uint64_t>(0),
                                       std::optional<uint64_t>(20u << 20), std::optional<uint64_t>(6)}) {
    ASSERT_TRUE(run(rt, a->store_stream(ref, stream_of({base::Bytes::copy_from("abc"), base::Bytes::copy_from("def")}), hint)));
    EXPECT_EQ(a->stored(ref).as_string_view(), "abcdef");
  }
  const int stores = a->stores;
  auto failed = run(rt, a->store_stream(ref, stream_of({base::Bytes::copy_from("abc"), base::fail(BlobError::cancelled())}), {}));
  EXPECT_EQ(failed.error(), BlobError::cancelled());
  EXPECT_EQ(a->stores, stores);  // nothing stored
  ASSERT_TRUE(run(rt, a->store_stream(ref, stream_of({}), {})));
  EXPECT_TRUE(a->stored(ref).empty());

  // The cap counts the bytes gathered before the chunk that would pass it.
  auto capped = run(rt, [](BlobByteStreamBox s) -> rt::Task<BlobResult<base::Bytes>> {
    co_return co_await collect_stream(*s, {}, 5);
  }(stream_of({base::Bytes::copy_from("abc"), base::Bytes::copy_from("de"), base::Bytes::copy_from("f")})));
  EXPECT_EQ(capped.error().to_string(), "blob backend error: store_stream: accumulated 5 bytes exceeds 5 cap");

  BlobRef::Manifest m{"", Encoding::reed_solomon(3, 2), {{filled(1), 9}}, 9};
  EXPECT_EQ(*run(rt, a->stat(BlobRef(m))), (BlobStat{std::nullopt, 9, Encoding::reed_solomon(3, 2), 0, 0}));
  EXPECT_EQ(*run(rt, a->stat(ref)), (BlobStat{std::nullopt, 6, std::nullopt, 0, 0}));
  EXPECT_TRUE(run(rt, a->delete_blob(ref)));
  EXPECT_TRUE(run(rt, a->prefetch(ref)));
  EXPECT_TRUE(run(rt, a->list())->empty());
  EXPECT_FALSE(a->flag_query());
}

TEST(Refcounts, FirstSizeStaysAndCountsPending) {
  auto t = BlobRefcountTable::create();
  EXPECT_EQ(t->zero_refcount_count(), 0u);
  t->store_observed(filled(1), 100, 1'000);
  t->store_observed(filled(1), 200, 2'000);
  EXPECT_EQ(*t->get(filled(1)), (RefcountEntry{100, 1'000, 2'000, 0}));
  t->store_observed(filled(2), 5, 3'000);
  EXPECT_EQ(t->zero_refcount_count(), 2u);
  EXPECT_FALSE(t->get(filled(3)));
}

TEST(Refcounts, ConcurrentReportsOfOneHash) {
  auto t = BlobRefcountTable::create();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 1'000; ++j) t->store_observed(filled(static_cast<uint8_t>(j % 7)), 10, 1 + i * 1'000 + j);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(t->zero_refcount_count(), 7u);
  EXPECT_EQ(t->get(filled(0))->size_bytes, 10u);
}

size_t count_lines(const std::string& text, std::string_view prefix) {
  size_t n = 0, pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (text.compare(pos, prefix.size(), prefix) == 0) ++n;
    pos = end + 1;
  }
  return n;
}

TEST(MetricsText, FreshSnapshotAndEscapes) {
  BlobMetrics live;
  const std::string text = live.snapshot().to_prometheus_text("a", 0);
  EXPECT_EQ(count_lines(text, "# HELP "), 16u);
  EXPECT_EQ(count_lines(text, "# TYPE "), 16u);
  EXPECT_EQ(count_lines(text, "brimholt_"), 21u);
  EXPECT_TRUE(text.ends_with("# TYPE brimholt_blob_overflow_disk_ratio gauge\n"
                             "brimholt_blob_overflow_disk_ratio{adapter=\"a\"} 0.000\n"));
  EXPECT_NE(text.find("# HELP brimholt_blob_gc_pending Zero-refcount blobs waiting on retention floor.\n"
                      "# TYPE brimholt_blob_gc_pending gauge\n"
                      "brimholt_blob_gc_pending{adapter=\"a\"} 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("brimholt_blob_overflow_rejected_total{adapter=\"a\",reason=\"no_storage_cap\"} 0\n"
                      "brimholt_blob_overflow_rejected_total{adapter=\"a\",reason=\"not_participating\"} 0\n"
                      "brimholt_blob_overflow_rejected_total{adapter=\"a\",reason=\"sender_not_overflowing\"} 0\n"
                      "brimholt_blob_overflow_rejected_total{adapter=\"a\",reason=\"unhealthy\"} 0\n"
                      "brimholt_blob_overflow_rejected_total{adapter=\"a\",reason=\"scope_mismatch\"} 0\n"
                      "brimholt_blob_overflow_rejected_total{adapter=\"a\",reason=\"insufficient_disk\"} 0\n"),
            std::string::npos);
  EXPECT_TRUE(text.starts_with("# HELP brimholt_blobs_stored_total Successful blob stores.\n"
                               "# TYPE brimholt_blobs_stored_total counter\n"
                               "brimholt_blobs_stored_total{adapter=\"a\"} 0\n"
                               "# HELP brimholt_blobs_fetched_total"));

  live.add(BlobMetric::BlobsStored, 3);
  live.add(BlobMetric::BytesStored, 4096);
  live.set(BlobMetric::OverflowDiskRatioMilli, 873);
  live.set(BlobMetric::OverflowActive, 1);
  live.add(BlobMetric::RejectedUnhealthy, 2);
  const auto snap = live.snapshot();
  EXPECT_EQ(snap.blobs_stored, 3u);
  EXPECT_EQ(snap.overflow_rejected[3], 2u);
  const std::string t2 = snap.to_prometheus_text("we\"ird\\id\nx\r", 5);
  const std::string label = "{adapter=\"we\\\"ird\\\\id\\nx\\r\"}";
  EXPECT_NE(t2.find("brimholt_blobs_stored_total" + label + " 3\n"), std::string::npos);
  EXPECT_NE(t2.find("brimholt_blob_bytes_stored_total" + label + " 4096\n"), std::string::npos);
  EXPECT_NE(t2.find("brimholt_blob_gc_pending" + label + " 5\n"), std::string::npos);
  EXPECT_NE(t2.find("brimholt_blob_overflow_active" + label + " 1\n"), std::string::npos);
  EXPECT_NE(t2.find("brimholt_blob_overflow_disk_ratio" + label + " 0.873\n"), std::string::npos);
  EXPECT_EQ(count_lines(t2, "brimholt_"), 21u);  // still one line per sample
}

TEST(TransferWire, RequestAndHeaderBytes) {
  EXPECT_EQ(testing::hex(TransferControl::request(filled(0)).encode()), "00" + std::string(64, '0'));
  EXPECT_EQ(TransferControl::request(filled(9)).encode().size(), 33u);
  struct Case {
    TransferHeader h;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {TransferHeader::not_found(), "01"},
      {TransferHeader::found_blob(0), "0000"},
      {TransferHeader::found_blob(127), "007f"},
      {TransferHeader::found_blob(128), "008001"},
      {TransferHeader::found_blob(300), "00ac02"},
      {TransferHeader::found_blob(4'194'304), "0080808002"},
      {TransferHeader::found_blob(UINT64_MAX), "00ffffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    auto ev = encode_event(c.h);
    EXPECT_EQ(testing::hex(ev.span()), c.hex);
    EXPECT_EQ(*TransferHeader::decode(ev.span()), c.h);
  }
  auto req = TransferControl::request(filled(4));
  EXPECT_EQ(*TransferControl::decode(req.encode()), req);
  EXPECT_EQ(TransferControl::decode(testing::unhex("01")).error().to_string(),
            "blob ref decode failed: transfer control decode failed: Found an unknown enum variant or an invalid value");
  EXPECT_EQ(TransferControl::decode(testing::unhex("00aa")).error().to_string(),
            "blob ref decode failed: transfer control decode failed: Hit the end of buffer, expected more data");
  EXPECT_EQ(TransferHeader::decode(testing::unhex("02")).error().kind, BlobErrorKind::Decode);
  EXPECT_EQ(TransferHeader::decode(testing::unhex("00ffffffffffffffffff02")).error().kind, BlobErrorKind::Decode);
}

}  // namespace
}  // namespace zav::brimholt
