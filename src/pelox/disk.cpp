#include "pelox/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/byte_io.h"
#include "base/clock.h"
#include "base/fs.h"
#include "pelox/detail/recovery.h"
#include "pelox/disk_format.h"
#include "zura/channel/channel_name.h"

namespace zav::pelox {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kFileNames = {kIdxName, kDatName, kTsName};

PeloxError os_error(const char* op, const fs::path& path, int err) {
  return PeloxError::io(base::FsError::from_errno(op, path, err));
}

size_t index_of(SegmentFile f) { return static_cast<size_t>(f); }

// Opens for reading and appending, creating the file (0600) when missing;
// `created` says whether it did.
base::Result<base::File, PeloxError> open_append(const fs::path& path, bool& created) {
  const int flags = O_RDWR | O_APPEND | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, kFileMode);
  created = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), flags);
  if (fd < 0) return base::fail(os_error("open", path, errno));
  return base::File(fd, path);
}

base::Result<base::File, PeloxError> duplicate(const base::File& f) {
  const int fd = ::fcntl(f.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::fail(os_error("dup", f.path(), errno));
  return base::File(fd, f.path());
}

// Sets the length of an existing file and makes it durable.
base::Result<void, PeloxError> set_len_durably(const fs::path& path, uint64_t len) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(os_error("open", path, errno));
  base::File f(fd, path);
  if (::ftruncate(fd, static_cast<off_t>(len)) != 0) return base::fail(os_error("truncate", path, errno));
  if (auto r = f.sync(); !r) return base::fail(PeloxError::io(r.error()));
  if (auto r = f.close(); !r) return base::fail(PeloxError::io(r.error()));
  return {};
}

// Replaces a file's content with `bytes`, durably (file only).
base::Result<void, PeloxError> write_whole(const fs::path& path, std::span<const uint8_t> bytes) {
  auto f = base::create_owner_only(path, base::CreateDisposition::truncate);
  if (!f) return base::fail(PeloxError::io(f.error()));
  if (auto r = f->write_all(bytes); !r) return base::fail(PeloxError::io(r.error()));
  if (auto r = f->sync(); !r) return base::fail(PeloxError::io(r.error()));
  if (auto r = f->close(); !r) return base::fail(PeloxError::io(r.error()));
  return {};
}

// Writes every part, in order, with as few writev(2) calls as the kernel
// allows.
base::Result<void, base::FsError> write_all_parts(const base::File& f, std::span<const std::span<const uint8_t>> parts) {
  if (parts.size() == 1) {
    // The single append's case: no vector to fill.
    std::span<const uint8_t> rest = parts[0];
    while (!rest.empty()) {
      const ssize_t n = ::write(f.fd(), rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(base::FsError::from_errno("write", f.path(), errno));
      }
      if (n == 0) return base::fail(base::FsError::from_errno("write", f.path(), EIO));
      rest = rest.subspan(static_cast<size_t>(n));
    }
    return {};
  }
  std::vector<iovec> iov;
  iov.reserve(std::min<size_t>(parts.size(), IOV_MAX));
  size_t next = 0;
  while (next < parts.size() || !iov.empty()) {
    while (next < parts.size() && iov.size() < IOV_MAX) {
      if (!parts[next].empty()) {
        iov.push_back({const_cast<uint8_t*>(parts[next].data()), parts[next].size()});
      }
      ++next;
    }
    if (iov.empty()) break;
    ssize_t n = ::writev(f.fd(), iov.data(), static_cast<int>(iov.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::FsError::from_errno("write", f.path(), errno));
    }
    if (n == 0) return base::fail(base::FsError::from_errno("write", f.path(), EIO));
    // Drop what was written, keeping a partly written buffer's rest.
    auto done = static_cast<size_t>(n);
    size_t i = 0;
    while (i < iov.size() && done >= iov[i].iov_len) done -= iov[i++].iov_len;
    iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(i));
    if (done > 0) {
      iov.front().iov_base = static_cast<uint8_t*>(iov.front().iov_base) + done;
      iov.front().iov_len -= done;
    }
  }
  return {};
}

bool path_exists(const fs::path& p) {
  struct ::stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_regular(const fs::path& p) {
  struct ::stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<uint32_t> read_manifest(const fs::path& chan_dir) {
  const fs::path path = chan_dir / kManifestName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  base::File f(fd, path);
  Manifest m{};
  size_t got = 0;
  while (got < m.size()) {
    const ssize_t n = ::read(fd, m.data() + got, m.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return decode_manifest(m);
}

std::vector<uint8_t> encode_index(std::span<const PeloxEntry> entries, uint64_t dat_base) {
  std::vector<uint8_t> out(entries.size() * kIndexRecordSize);
  for (size_t i = 0; i < entries.size(); ++i) {
    PeloxEntry e = entries[i];
    if (!e.is_inline()) e.payload_offset = static_cast<uint32_t>(e.payload_offset - dat_base);
    e.encode(std::span<uint8_t>(out).subspan(i * kIndexRecordSize).first<kIndexRecordSize>());
  }
  return out;
}

std::vector<uint8_t> encode_timestamps(std::span<const uint64_t> ts) {
  std::vector<uint8_t> out(ts.size() * kTimestampSize);
  for (size_t i = 0; i < ts.size(); ++i) base::store_le(out.data() + i * kTimestampSize, ts[i]);
  return out;
}

// Writes a whole new generation: its directory (and the channel
// directory's entry for it), its three files, each fsynced, then the
// generation directory, so that the manifest may name it.
base::Result<void, PeloxError> write_generation(const fs::path& chan_dir, uint32_t gen, std::span<const uint8_t> idx,
                                                std::span<const uint8_t> dat, std::span<const uint8_t> ts) {
  const fs::path dir = generation_dir(chan_dir, gen);
  if (auto r = base::create_dirs(dir, kDirMode, true); !r) return base::fail(PeloxError::io(r.error()));
  if (auto r = write_whole(dir / kIdxName, idx); !r) return r;
  if (auto r = write_whole(dir / kDatName, dat); !r) return r;
  if (auto r = write_whole(dir / kTsName, ts); !r) return r;
  if (auto r = fsync_dir(dir); !r) return base::fail(PeloxError::io(r.error()));
  return {};
}

// After the manifest names a new generation: the old one may go only once
// the rename is known to be durable; otherwise it stays as an orphan for
// the next open's sweep, which is safe either way.
void retire_generation(const fs::path& chan_dir, uint32_t old_gen, const ManifestWritten& written) {
  if (written.dir_synced || fsync_dir(chan_dir)) delete_generation(chan_dir, old_gen);
}

}  // namespace

void delete_generation(const fs::path& chan_dir, uint32_t gen) {
  std::error_code ec;
  fs::remove_all(generation_dir(chan_dir, gen), ec);  // best effort, as the sweep retries
}

void sweep_orphan_generations(const fs::path& chan_dir, uint32_t live_gen) {
  auto gens = enumerate_generations(chan_dir);
  if (!gens) return;
  for (uint32_t g : *gens) {
    if (g != live_gen) delete_generation(chan_dir, g);
  }
  ::unlink((chan_dir / kManifestTmpName).c_str());  // a missing file is fine
}

DiskSegment::DiskSegment(fs::path dir, uint32_t live_gen, Handles handles, uint64_t every_n, uint64_t max_bytes)
    : dir_(std::move(dir)),
      live_gen_(live_gen),
      lens_(handles.lens),
      fsync_every_n_(every_n),
      fsync_max_bytes_(max_bytes) {
  for (size_t i = 0; i < 3; ++i) {
    append_[i].file = std::move(handles.append[i]);
    clone_[i].file = std::move(handles.clone[i]);
  }
}

DiskSegment::~DiskSegment() = default;

base::Result<DiskSegment::Handles, PeloxError> DiskSegment::open_handles(const fs::path& gen_dir) {
  Handles h;
  bool any_created = false;
  for (size_t i = 0; i < 3; ++i) {
    bool created = false;
    auto f = open_append(gen_dir / kFileNames[i], created);
    if (!f) return base::fail(std::move(f.error()));
    any_created = any_created || created;
    auto c = duplicate(*f);
    if (!c) return base::fail(std::move(c.error()));
    auto st = f->stat();
    if (!st) return base::fail(PeloxError::io(st.error()));
    h.lens[i] = st->size;
    h.append[i] = std::move(*f);
    h.clone[i] = std::move(*c);
  }
  // A file just created is reachable after a crash only once its directory
  // entry is durable.
  if (any_created) {
    if (auto r = fsync_dir(gen_dir); !r) return base::fail(PeloxError::io(r.error()));
  }
  return h;
}

base::Result<DiskSegment::Opened, PeloxError> DiskSegment::open(const fs::path& persistent_dir,
                                                                const zura::ChannelName& name, uint64_t fsync_every_n,
                                                                uint64_t fsync_max_bytes) {
  const fs::path chan = channel_dir(persistent_dir, name);
  if (auto r = base::create_dirs(chan, kDirMode, true); !r) return base::fail(PeloxError::io(r.error()));

  std::optional<uint32_t> live;
  std::optional<detail::GenerationScan> scan;
  if (auto g = read_manifest(chan); g && generation_is_complete(chan, *g)) live = g;
  // Without a usable manifest the choice of generation is a guess: the
  // others stay on disk for this open instead of being swept.
  const bool fallback = !live;
  if (!live) {
    auto gens = enumerate_generations(chan);
    if (!gens) return base::fail(PeloxError::io(gens.error()));
    // The newest complete generation that needs no repair (a compaction
    // cut off before its manifest leaves a newer one that does), else the
    // newest complete one.
    std::optional<uint32_t> newest;
    for (uint32_t g : *gens) {
      if (!generation_is_complete(chan, g)) continue;
      if (!newest) newest = g;
      auto s = detail::scan_generation(generation_dir(chan, g));
      if (s && s->clean()) {
        live = g;
        scan = std::move(*s);
        break;
      }
    }
    if (!live) live = newest;
    if (live) {
      (void)write_manifest_atomic(chan, *live);  // a failed rewrite is retried by the next open
    }
  }
  if (!live) {
    const fs::path gen1 = generation_dir(chan, 1);
    bool legacy = false;
    for (std::string_view f : kFileNames) legacy = legacy || is_regular(chan / f);
    if (auto r = base::create_dirs(gen1, kDirMode, true); !r) return base::fail(PeloxError::io(r.error()));
    if (legacy) {
      for (std::string_view f : kFileNames) {
        if (!path_exists(chan / f)) continue;
        if (::rename((chan / f).c_str(), (gen1 / f).c_str()) != 0) {
          return base::fail(os_error("rename", chan / f, errno));
        }
      }
      if (auto r = fsync_dir(gen1); !r) return base::fail(PeloxError::io(r.error()));
    }
    if (auto r = fsync_dir(chan); !r) return base::fail(PeloxError::io(r.error()));
    if (auto r = write_manifest_atomic(chan, 1); !r) return base::fail(PeloxError::io(r.error()));
    live = 1;
  }

  uint32_t gen = *live;
  fs::path gen_dir = generation_dir(chan, gen);
  if (auto r = base::create_dirs(gen_dir, kDirMode, true); !r) return base::fail(PeloxError::io(r.error()));
  if (!scan) {
    auto s = detail::scan_generation(gen_dir);
    if (!s) return base::fail(std::move(s.error()));
    scan = std::move(*s);
  }
  detail::GenerationScan& s = *scan;

  if (s.idx_torn || s.payload_torn) {
    if (auto r = set_len_durably(gen_dir / kIdxName, s.indexed * kIndexRecordSize); !r) return base::fail(r.error());
  }
  if (s.trailing_data) {
    if (auto r = set_len_durably(gen_dir / kDatName, s.dat.size()); !r) return base::fail(r.error());
  }

  RecoveredState rec;
  rec.entries = std::move(s.entries);
  rec.timestamps = std::move(s.timestamps);
  const bool ts_recovered = rec.timestamps.has_value();
  if (!rec.timestamps) {
    // Unknown timestamps are stamped now, and written back below so that
    // "ts" lines up with "idx" again for every later append.
    rec.timestamps.emplace(rec.entries.size(), base::wall_now_ns());
  }

  const bool dropped_inside = s.verify_dropped > 0 || s.order_dropped_inside;
  if (dropped_inside && gen < kMaxGeneration) {
    // Records dropped from the middle: "idx" would keep them and every later
    // open would lose the timestamps again (and a damaged seq would keep
    // being weighed against the records appended from now on). Write what
    // was kept as the next generation, atomically through the manifest;
    // offsets stay as they are.
    const auto idx = encode_index(rec.entries, 0);
    const auto ts = encode_timestamps(*rec.timestamps);
    if (auto r = write_generation(chan, gen + 1, idx, s.dat, ts); !r) return base::fail(r.error());
    auto written = write_manifest_atomic(chan, gen + 1);
    if (!written) return base::fail(PeloxError::io(written.error()));
    retire_generation(chan, gen, *written);
    gen = gen + 1;
    gen_dir = generation_dir(chan, gen);
  } else if (dropped_inside) {
    // No generation number left: keep the records in place and rewrite "ts"
    // for those kept, as a failed repair of it changes nothing else.
    (void)write_whole(gen_dir / kTsName, encode_timestamps(*rec.timestamps));
  } else {
    if (s.order_dropped > 0) {
      if (auto r = set_len_durably(gen_dir / kIdxName, rec.entries.size() * kIndexRecordSize); !r) {
        return base::fail(r.error());
      }
    }
    if (!ts_recovered) {
      (void)write_whole(gen_dir / kTsName, encode_timestamps(*rec.timestamps));  // best effort, like any ts repair
    } else if (s.ts_file_len != rec.entries.size() * kTimestampSize && path_exists(gen_dir / kTsName)) {
      (void)set_len_durably(gen_dir / kTsName, rec.entries.size() * kTimestampSize);
    }
  }
  rec.payload = std::move(s.dat);

  auto handles = open_handles(gen_dir);
  if (!handles) return base::fail(std::move(handles.error()));
  if (!fallback) sweep_orphan_generations(chan, gen);

  std::shared_ptr<DiskSegment> seg(
      new DiskSegment(chan, gen, std::move(*handles), fsync_every_n, fsync_max_bytes));
  return Opened{std::move(seg), std::move(rec)};
}

base::Result<void, PeloxError> DiskSegment::write_records(std::span<const std::span<const uint8_t>> dat,
                                                          std::span<const uint8_t> idx, std::span<const uint8_t> ts,
                                                          uint64_t records) {
  if (poisoned()) return base::fail(PeloxError::io(std::string(kPoisonedText)));
  if (fsync_failed_.load(std::memory_order_acquire)) {
    const auto failure = fsync_failure();
    return base::fail(PeloxError::io("pelox segment is poisoned (an fsync failed: " +
                                     (failure ? failure->text : std::string()) +
                                     "); close and re-open the channel to recover"));
  }
  uint64_t dat_bytes = 0;
  for (const auto& p : dat) dat_bytes += p.size();
  const std::array<std::span<const uint8_t>, 1> idx_part = {idx};
  const std::array<std::span<const uint8_t>, 1> ts_part = {ts};
  // In write order; a failure cuts the failed file and those written before
  // it back, last first. Only one handle lock is held at a time.
  struct Step {
    SegmentFile file;
    std::span<const std::span<const uint8_t>> parts;
    uint64_t bytes;
    uint64_t old_len = 0;
  };
  std::array<Step, 3> steps = {Step{SegmentFile::Dat, dat, dat_bytes}, Step{SegmentFile::Idx, idx_part, idx.size()},
                               Step{SegmentFile::Ts, ts_part, ts.size()}};
  for (size_t i = 0; i < steps.size(); ++i) {
    Step& step = steps[i];
    if (step.bytes == 0) continue;  // a batch of empty payloads writes no data
    step.old_len = lens_[index_of(step.file)];
    Handle& h = append_[index_of(step.file)];
    base::Result<void, base::FsError> r;
    {
      std::lock_guard lk(h.mu);
      r = write_all_parts(h.file, step.parts);
    }
    if (!r) {
      for (size_t j = i + 1; j-- > 0;) {
        if (steps[j].bytes > 0) rollback_truncate(steps[j].file, steps[j].old_len);
      }
      return base::fail(PeloxError::io(r.error()));
    }
    lens_[index_of(step.file)] += step.bytes;
  }
  account_fsync(records, dat_bytes + records * kRecordOverhead);
  return {};
}

void DiskSegment::account_fsync(uint64_t k, uint64_t bytes) {
  auto add_sat = [](std::atomic<uint64_t>& c, uint64_t v) {
    uint64_t cur = c.load(std::memory_order_relaxed);
    uint64_t next;
    do {
      next = cur > ~uint64_t{0} - v ? ~uint64_t{0} : cur + v;
    } while (!c.compare_exchange_weak(cur, next, std::memory_order_relaxed));
    return next;
  };
  if (fsync_every_n_ != 0 && add_sat(appends_since_fsync_, k) >= fsync_every_n_) {
    appends_since_fsync_.store(0, std::memory_order_relaxed);
    if (fsync_max_bytes_ != 0 && add_sat(bytes_since_fsync_, bytes) >= fsync_max_bytes_) {
      bytes_since_fsync_.store(0, std::memory_order_relaxed);
    }
    fsync_notify_.notify_one();
    return;
  }
  if (fsync_max_bytes_ != 0 && add_sat(bytes_since_fsync_, bytes) >= fsync_max_bytes_) {
    bytes_since_fsync_.store(0, std::memory_order_relaxed);
    fsync_notify_.notify_one();
  }
}

std::optional<PeloxError> DiskSegment::fsync_failure() const {
  std::lock_guard lk(failure_mu_);
  return fsync_failure_;
}

void DiskSegment::latch_fsync_failure(const PeloxError& e) {
  std::lock_guard lk(failure_mu_);
  if (!fsync_failure_) fsync_failure_ = e;
  fsync_failed_.store(true, std::memory_order_release);
}

base::Result<void, PeloxError> DiskSegment::sync() {
  if (fsync_failed_.load(std::memory_order_acquire)) return base::fail(*fsync_failure());
  auto sync_one = [this](SegmentFile f) {
    Handle& h = clone_[index_of(f)];
    std::lock_guard lk(h.mu);
    return h.file.sync();
  };
  // The three fsyncs run side by side: each mostly waits on the device, and
  // the filesystem serves waiters that overlap with one journal commit
  // where three in turn would each pay their own. "dat" goes on this
  // thread; when no helper thread can be had, its file is synced here too.
  std::array<base::Result<void, base::FsError>, 3> results;
  std::array<std::thread, 2> helpers;
  for (size_t i = 0; i < helpers.size(); ++i) {
    const SegmentFile f = i == 0 ? SegmentFile::Idx : SegmentFile::Ts;
    try {
      helpers[i] = std::thread([&results, &sync_one, f] { results[index_of(f)] = sync_one(f); });
    } catch (const std::system_error&) {
    }
  }
  results[index_of(SegmentFile::Dat)] = sync_one(SegmentFile::Dat);
  for (size_t i = 0; i < helpers.size(); ++i) {
    const SegmentFile f = i == 0 ? SegmentFile::Idx : SegmentFile::Ts;
    if (helpers[i].joinable()) {
      helpers[i].join();
    } else {
      results[index_of(f)] = sync_one(f);
    }
  }
  // Failures are reported in the order the files were synced in before:
  // "dat", "idx", then "ts".
  for (SegmentFile f : {SegmentFile::Dat, SegmentFile::Idx, SegmentFile::Ts}) {
    if (!results[index_of(f)]) {
      latch_fsync_failure(PeloxError::io(results[index_of(f)].error()));
      return base::fail(*fsync_failure());
    }
  }
  bytes_since_fsync_.store(0, std::memory_order_relaxed);
  return {};
}

void DiskSegment::rollback_truncate(SegmentFile file, uint64_t len) {
  const fs::path path = generation_dir(dir_, live_gen_) / kFileNames[index_of(file)];
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    poisoned_.store(true, std::memory_order_release);
    return;
  }
  const bool ok = ::ftruncate(fd, static_cast<off_t>(len)) == 0;
  ::close(fd);  // nothing was written through it
  if (!ok) {
    poisoned_.store(true, std::memory_order_release);
    return;
  }
  lens_[index_of(file)] = len;
}

base::Result<void, PeloxError> DiskSegment::compact_to(std::span<const PeloxEntry> entries, uint64_t dat_base,
                                                       std::span<const uint64_t> timestamps) {
  if (poisoned()) return base::fail(PeloxError::io("pelox segment is poisoned; refusing compact_to"));
  if (entries.size() != timestamps.size()) {
    return base::fail(PeloxError::io("compact_to: index/timestamp length mismatch (" + std::to_string(entries.size()) +
                                     " vs " + std::to_string(timestamps.size()) + ")"));
  }
  if (live_gen_ == kMaxGeneration) {
    return base::fail(PeloxError::io(
        "compact_to: live_gen at u32::MAX; refusing further compactions (re-create the channel to reset)"));
  }
  const uint32_t next = live_gen_ + 1;
  for (const PeloxEntry& e : entries) {
    if (!e.is_inline() && e.payload_offset < dat_base) {
      return base::fail(PeloxError::encode("compact_to: heap entry with payload_offset=" +
                                           std::to_string(e.payload_offset) + " below dat_base=" +
                                           std::to_string(dat_base) + " would corrupt the new dat layout"));
    }
  }
  const auto idx = encode_index(entries, dat_base);
  const auto ts = encode_timestamps(timestamps);
  auto live_dat = read_payload(generation_dir(dir_, live_gen_) / kDatName);
  if (!live_dat) return base::fail(std::move(live_dat.error()));
  std::span<const uint8_t> dat;
  if (dat_base < live_dat->size()) dat = std::span<const uint8_t>(*live_dat).subspan(static_cast<size_t>(dat_base));

  if (auto r = write_generation(dir_, next, idx, dat, ts); !r) return r;
  auto handles = open_handles(generation_dir(dir_, next));
  if (!handles) return base::fail(std::move(handles.error()));

  const uint32_t old = live_gen_;
  ManifestWritten written;
  {
    // Fixed order: the dat, idx and ts append handles, then their clones,
    // so that no append or fsync uses the old generation once the new one
    // is live.
    std::array<std::unique_lock<std::mutex>, 6> locks;
    size_t held = 0;
    for (SegmentFile f : {SegmentFile::Dat, SegmentFile::Idx, SegmentFile::Ts}) {
      locks[held++] = std::unique_lock(append_[index_of(f)].mu);
    }
    for (SegmentFile f : {SegmentFile::Dat, SegmentFile::Idx, SegmentFile::Ts}) {
      locks[held++] = std::unique_lock(clone_[index_of(f)].mu);
    }
    auto w = write_manifest_atomic(dir_, next);
    if (!w) return base::fail(PeloxError::io(w.error()));
    written = *w;
    for (size_t i = 0; i < 3; ++i) {
      append_[i].file = std::move(handles->append[i]);
      clone_[i].file = std::move(handles->clone[i]);
    }
    lens_ = handles->lens;
    live_gen_ = next;
    while (held > 0) locks[--held].unlock();
  }
  retire_generation(dir_, old, written);
  return {};
}

}  // namespace zav::pelox
