// The log's append and read paths, each beside its floor in the same run:
// - appends (64 B and 4 KiB payloads; memory and disk files; fsync never,
//   every N in the background, and an explicit sync every N) against a raw
//   write(2) loop of the same bytes (payload plus the 28 bytes of index and
//   timestamp records) to one file, with fsync(2) every N where ours syncs;
// - read_range over retained records against a pread(2) loop over the same
//   payload bytes of "dat".
// Each prints ours and the floor in records per second, and ours / floor.
// Appends also print a second floor, the bare cost of keeping the bytes in
// memory: the same payloads appended to a growing std::vector. Where fresh
// memory is expensive to fault in (virtual machines), it, not the system
// calls, bounds large in-memory appends.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pelox/manager.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace zav::pelox {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBlock = 256;
// Past this much heap the file is replaced (untimed) so that runs of any
// length stay within the 3 GiB heap.
constexpr uint64_t kResetBytes = 256ull << 20;

std::shared_ptr<rt::Runtime> bench_runtime() {
  static auto rt = rt::Runtime::create({.name = "pelox-bench", .threads = 2});
  return rt;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "pelox-bench-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

zura::ChannelName name_of(int n) { return *zura::ChannelName::create("bench/log" + std::to_string(n)); }

enum Mode : int64_t { kMemory = 0, kDiskNever = 1, kDiskEveryN = 2, kDiskSyncEveryN = 3 };
constexpr uint64_t kN = 64;

struct Subject {
  TempDir dir;
  std::shared_ptr<Pelox> pelox;
  std::optional<PeloxFile> file;
  int files = 0;

  void open(Mode mode) {
    file.reset();
    pelox = Pelox::create({.persistent_dir = dir.path});
    PeloxFileConfig c;
    c.persistent = mode != kMemory;
    if (mode == kDiskEveryN) c.fsync_policy = FsyncPolicy::every_n(kN);
    file = rt::block_on(bench_runtime(), pelox->open_file(name_of(files++), c)).value().value();
  }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void report(benchmark::State& st, double ours_s, double floor_s, uint64_t records) {
  st.counters["ours_rec_per_s"] = static_cast<double>(records) / ours_s;
  st.counters["floor_rec_per_s"] = static_cast<double>(records) / floor_s;
  st.counters["ratio"] = floor_s / ours_s;  // ours / floor as rates
}

void BM_Append(benchmark::State& st) {
  const auto size = static_cast<size_t>(st.range(0));
  const auto mode = static_cast<Mode>(st.range(1));
  const std::vector<uint8_t> payload(size, 0x5A);
  std::vector<uint8_t> record(size + 28, 0x5A);  // what one append puts on disk
  Subject ours;
  ours.open(mode);
  TempDir floor_dir;
  const fs::path floor_path = floor_dir.path / "floor";
  const int fd = ::open(floor_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const bool syncs = mode == kDiskEveryN || mode == kDiskSyncEveryN;
  double ours_s = 0, floor_s = 0, mem_s = 0;
  uint64_t records = 0, since_reset = 0;
  std::vector<uint8_t> mem;
  for (auto _ : st) {
    if (since_reset >= kResetBytes) {
      st.PauseTiming();
      ours.open(mode);
      (void)::ftruncate(fd, 0);
      std::vector<uint8_t>().swap(mem);
      since_reset = 0;
      st.ResumeTiming();
    }
    const auto t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      benchmark::DoNotOptimize(ours.file->append(payload));
      if (mode == kDiskSyncEveryN && (i + 1) % kN == 0) {
        benchmark::DoNotOptimize(rt::block_on(bench_runtime(), ours.file->sync()));
      }
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      benchmark::DoNotOptimize(::write(fd, record.data(), record.size()));
      if (syncs && (i + 1) % kN == 0) ::fsync(fd);
    }
    const auto t2 = Clock::now();
    for (int i = 0; i < kBlock; ++i) mem.insert(mem.end(), payload.begin(), payload.end());
    benchmark::DoNotOptimize(mem.data());
    const auto t3 = Clock::now();
    ours_s += seconds(t1 - t0);
    floor_s += seconds(t2 - t1);
    mem_s += seconds(t3 - t2);
    records += kBlock;
    since_reset += kBlock * size;
    st.SetIterationTime(seconds(t1 - t0));
  }
  ::close(fd);
  report(st, ours_s, floor_s, records);
  st.counters["mem_floor_rec_per_s"] = static_cast<double>(records) / mem_s;
  st.counters["ratio_to_mem_floor"] = mem_s / ours_s;
  st.SetItemsProcessed(static_cast<int64_t>(records));
}
BENCHMARK(BM_Append)
    ->ArgNames({"bytes", "mode"})
    ->ArgsProduct({{64, 4096}, {kMemory, kDiskNever, kDiskEveryN, kDiskSyncEveryN}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Reads of 256 consecutive records from a persistent file of 16384, against
// pread of their payload bytes from its "dat" (in the page cache).
void BM_ReadRange(benchmark::State& st) {
  const auto size = static_cast<size_t>(st.range(0));
  constexpr uint64_t kRecords = 16384;
  Subject ours;
  ours.open(kDiskNever);
  const std::vector<uint8_t> payload(size, 0x33);
  for (uint64_t i = 0; i < kRecords; ++i) (void)ours.file->append(payload);
  const fs::path dat = ours.dir.path / "bench" / "log0" / "v0000000001" / "dat";
  const int fd = ::open(dat.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buf(size);
  double ours_s = 0, floor_s = 0;
  uint64_t records = 0, start = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    auto events = ours.file->read_range(start, start + kBlock);
    uint64_t sum = 0;
    for (const auto& e : events) sum += e.payload[e.payload.size() - 1];
    benchmark::DoNotOptimize(sum);
    events.clear();
    const auto t1 = Clock::now();
    for (uint64_t i = start; i < start + kBlock; ++i) {
      benchmark::DoNotOptimize(::pread(fd, buf.data(), size, static_cast<off_t>(i * size)));
      benchmark::DoNotOptimize(buf[size - 1]);
    }
    const auto t2 = Clock::now();
    ours_s += seconds(t1 - t0);
    floor_s += seconds(t2 - t1);
    records += kBlock;
    start = (start + kBlock) % kRecords;
    st.SetIterationTime(seconds(t1 - t0));
  }
  ::close(fd);
  report(st, ours_s, floor_s, records);
  st.SetItemsProcessed(static_cast<int64_t>(records));
}
BENCHMARK(BM_ReadRange)->ArgName("bytes")->Arg(64)->Arg(4096)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zav::pelox
