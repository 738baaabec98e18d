// A mesh blob store on a real log manager (memory-only, or persistent in a
// temporary folder) with small verbs for the tests: store, fetch, drop a
// chunk's log as a node that lost it would, and count what is registered.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "brimholt/brimholt_test_util.h"
#include "brimholt/zura/zura_blob_adapter.h"
#include "pelox/manager.h"
#include "support/temp_dir.h"
#include "zura/channel/channel_name.h"

namespace zav::brimholt::testing {

inline zura::ChannelName chunk_name(const BlobHash& h) {
  return zura::ChannelName::create(std::string(CHUNK_CHANNEL_PREFIX) + hex32(h)).value();
}

inline base::Bytes bytes(std::span<const uint8_t> b) { return base::Bytes::copy_from(b); }

class ZuraStore {
 public:
  explicit ZuraStore(bool persistent, ZuraBlobAdapterOptions opts = {}) : rt_(small_runtime()), persistent_(persistent) {
    pelox::PeloxOptions po;
    if (persistent) po.persistent_dir = dir_ / "logs";
    pelox_ = pelox::Pelox::create(std::move(po));
    opts.persistent = persistent;
    opts_ = opts;
    adapter_ = ZuraBlobAdapter::create(pelox_, "zura", opts);
  }

  ZuraBlobAdapter& a() { return *adapter_; }
  const std::shared_ptr<ZuraBlobAdapter>& adapter() { return adapter_; }
  pelox::Pelox& logs() { return *pelox_; }
  const std::shared_ptr<rt::Runtime>& runtime() { return rt_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  template <class T>
  T go(rt::Task<T> t) {
    return run(rt_, std::move(t));
  }

  // A new adapter over the same logs: empty caches, as after a restart of
  // the store but not of the log manager.
  void reopen_adapter() { adapter_ = ZuraBlobAdapter::create(pelox_, "zura", opts_); }

  // Loses a chunk as a node that lost it would: no log holds it any more.
  // The adapter's open-file cache lets go of it first (fresh adapter).
  void lose(const BlobHash& h) {
    reopen_adapter();
    if (persistent_) {
      (void)pelox_->release_file(chunk_name(h));
      std::error_code ec;
      std::filesystem::remove_all(dir_ / "logs" / "brimholt" / "blob" / hex32(h), ec);
    } else {
      ASSERT_TRUE(pelox_->release_file(chunk_name(h))) << hex32(h);
    }
  }
  // Loses a chunk while this adapter lives on: 64 other chunks are read so
  // that its open-file cache lets go of it, then its log is dropped.
  void lose_keeping_adapter(const BlobHash& h) {
    if (fillers_.empty()) {
      for (int i = 0; i < static_cast<int>(CHUNK_FILE_CACHE_CAPACITY); ++i) {
        std::vector<uint8_t> b = {static_cast<uint8_t>(i), 0xF1};
        fillers_.push_back(blob_hash(b));
        ASSERT_TRUE(go(a().store_chunk_prehashed(fillers_.back(), bytes(b))));
      }
    }
    for (const auto& f : fillers_) ASSERT_TRUE(*go(a().chunk_exists(f)));
    ASSERT_TRUE(pelox_->release_file(chunk_name(h))) << hex32(h);
  }
  // Replaces a chunk's content with other bytes of the same length.
  void corrupt(const BlobHash& h, size_t len) {
    lose(h);
    std::vector<uint8_t> junk(len, 0x5A);
    ASSERT_TRUE(go(a().store_chunk_prehashed(h, bytes(junk))));
  }

 private:
  zav::testing::TempDir dir_;
  std::shared_ptr<rt::Runtime> rt_;
  bool persistent_;
  ZuraBlobAdapterOptions opts_;
  std::shared_ptr<pelox::Pelox> pelox_;
  std::shared_ptr<ZuraBlobAdapter> adapter_;
  std::vector<BlobHash> fillers_;
};

}  // namespace zav::brimholt::testing
