// Helpers for the log tests: a small runtime, bounded waits, opening files
// by name, payloads derived from their seq, and raw access to the files of a
// channel directory.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/xxh3.h"
#include "pelox/detail/file_inner.h"
#include "pelox/disk_format.h"
#include "pelox/file.h"
#include "pelox/manager.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "zura/channel/channel_name.h"

extern char** environ;

namespace zav::pelox::testing {

namespace fs = std::filesystem;
using zav::testing::TempDir;

inline constexpr uint64_t kLimitMs = 30'000;

inline std::shared_ptr<rt::Runtime> make_runtime(unsigned threads = 2) {
  return zav::testing::small_runtime("pelox-test", threads);
}

// Runs `task` on `rt` within kLimitMs; a refusal or the limit fails the test.
template <class T>
T run(const std::shared_ptr<rt::Runtime>& rt, rt::Task<T> task) {
  return zav::testing::run_within(rt, base::Duration::from_millis(kLimitMs), std::move(task));
}

inline zura::ChannelName channel(std::string_view text) {
  auto n = zura::ChannelName::create(text);
  if (!n) throw std::runtime_error("bad channel name in test");
  return *n;
}

inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string text_of(const base::Bytes& b) { return std::string(b.as_string_view()); }

// A payload whose length and bytes follow from `seq`, so a reader can
// check any record on its own.
inline std::vector<uint8_t> seq_payload(uint64_t seq, size_t max_len = 300) {
  const uint64_t h = base::xxh3_64(std::string_view(reinterpret_cast<const char*>(&seq), sizeof seq));
  std::vector<uint8_t> out(static_cast<size_t>(h % (max_len + 1)));
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>((h >> (i % 7 * 8)) + i);
  return out;
}

inline PeloxFileConfig persistent(FsyncPolicy policy = FsyncPolicy::never()) {
  PeloxFileConfig c;
  c.persistent = true;
  c.fsync_policy = policy;
  return c;
}

inline PeloxFileConfig memory(size_t tail_buffer = kDefaultTailBuffer) {
  PeloxFileConfig c;
  c.heap_initial_capacity = 0;
  c.tail_buffer = tail_buffer;
  return c;
}

inline base::Result<PeloxFile, PeloxError> open(const std::shared_ptr<rt::Runtime>& rt,
                                                const std::shared_ptr<Pelox>& pelox, std::string_view name,
                                                PeloxFileConfig config) {
  return run(rt, pelox->open_file(channel(name), std::move(config)));
}

inline PeloxFile must_open(const std::shared_ptr<rt::Runtime>& rt, const std::shared_ptr<Pelox>& pelox,
                           std::string_view name, PeloxFileConfig config) {
  auto f = open(rt, pelox, name, std::move(config));
  if (!f) {
    ADD_FAILURE() << "open_file " << name << ": " << f.error().to_string();
    throw std::runtime_error("open failed");
  }
  return *f;
}

inline void must_sync(const std::shared_ptr<rt::Runtime>& rt, const PeloxFile& f) {
  auto r = run(rt, f.sync());
  ASSERT_TRUE(r) << r.error().to_string();
}

inline void must_close(const std::shared_ptr<rt::Runtime>& rt, const PeloxFile& f) {
  auto r = run(rt, f.close());
  ASSERT_TRUE(r) << r.error().to_string();
}

inline std::vector<uint64_t> seqs_of(const std::vector<PeloxEvent>& events) {
  std::vector<uint64_t> out;
  for (const auto& e : events) out.push_back(e.seq());
  return out;
}

inline std::vector<uint64_t> all_seqs(const PeloxFile& f) { return seqs_of(f.read_range(0, ~uint64_t{0})); }

// Waits (bounded) for the next tail item; nullopt when the stream ended.
inline std::optional<TailItem> next_item(const std::shared_ptr<rt::Runtime>& rt, TailReceiver& rx) {
  return run(rt, rx.recv());
}

// Everything a subscriber can take without waiting, then whether the
// stream has ended.
struct Drained {
  std::vector<uint64_t> seqs;
  std::vector<PeloxErrorKind> errors;
  bool ended = false;
};
inline Drained drain(TailReceiver& rx) {
  Drained d;
  for (;;) {
    auto item = rx.try_recv();
    if (!item) {
      d.ended = item.error().kind == rt::RecvErrorKind::closed;
      return d;
    }
    if (*item) {
      d.seqs.push_back((*item)->seq());
    } else {
      d.errors.push_back(item->error().kind);
    }
  }
}

inline std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, std::span<const uint8_t> bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint64_t size_of(const fs::path& p) { return fs::file_size(p); }

inline uint32_t mode_of(const fs::path& p) {
  struct ::stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

inline const std::shared_ptr<detail::PeloxFileInner>& inner(const PeloxFile& f) { return detail::inner_of(f); }

// Runs this test binary again as a child process that runs only `test`
// (a gtest filter), with `env` ("NAME=value") added to its environment and
// `actions` applied; its pid, or -1.
inline pid_t spawn_test_child(const std::string& test, std::string env, const posix_spawn_file_actions_t* actions) {
  std::string filter = "--gtest_filter=" + test;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, filter.data(), nullptr};
  pid_t pid = -1;
  return posix_spawn(&pid, exe, actions, nullptr, argv, envp.data()) == 0 ? pid : -1;
}

}  // namespace zav::pelox::testing
