#include "pelox/disk_format.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/byte_io.h"
#include "base/file.h"
#include "base/fs.h"
#include "base/xxh3.h"
#include "pelox/entry.h"
#include "zura/channel/channel_name.h"

namespace zav::pelox {
namespace fs = std::filesystem;

fs::path channel_dir(const fs::path& persistent_dir, const zura::ChannelName& name) {
  fs::path out = persistent_dir;
  std::string_view rest = name.as_str();
  // A valid channel name has no empty, "." or ".." segment, so every
  // segment is one directory level inside the persistent directory.
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    out /= fs::path(std::string(rest.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::string generation_dir_name(uint32_t gen) {
  std::string digits = std::to_string(gen);
  return "v" + std::string(10 - digits.size(), '0') + digits;
}

fs::path generation_dir(const fs::path& chan_dir, uint32_t gen) { return chan_dir / generation_dir_name(gen); }

Manifest encode_manifest(uint32_t live_gen) {
  Manifest m{};
  std::copy(kManifestMagic.begin(), kManifestMagic.end(), m.begin());
  m[4] = kManifestVersion;
  base::store_le(m.data() + 5, live_gen);
  const uint64_t h = base::xxh3_64(std::span<const uint8_t>(m.data(), kManifestChecksumOffset));
  base::store_le(m.data() + kManifestChecksumOffset, static_cast<uint32_t>(h));
  return m;
}

std::optional<uint32_t> decode_manifest(std::span<const uint8_t> b) {
  if (b.size() != kManifestSize) return std::nullopt;
  if (!std::equal(kManifestMagic.begin(), kManifestMagic.end(), b.begin())) return std::nullopt;
  if (b[4] != kManifestVersion || b[9] != 0 || b[10] != 0 || b[11] != 0) return std::nullopt;
  const uint64_t h = base::xxh3_64(b.first(kManifestChecksumOffset));
  if (static_cast<uint32_t>(h) != base::load_le<uint32_t>(b.data() + kManifestChecksumOffset)) return std::nullopt;
  const uint32_t gen = base::load_le<uint32_t>(b.data() + 5);
  if (gen == 0) return std::nullopt;
  return gen;
}

base::Result<ManifestWritten, base::FsError> write_manifest_atomic(const fs::path& chan_dir, uint32_t gen) {
  const Manifest m = encode_manifest(gen);
  base::ReplaceOptions o;
  o.mode = kFileMode;
  o.exact_mode = true;
  o.sync_dir = false;
  o.temp_path = chan_dir / kManifestTmpName;
  if (auto r = base::atomic_replace(chan_dir / kManifestName, std::span<const uint8_t>(m), o); !r) {
    return base::fail(std::move(r.error()));
  }
  return ManifestWritten{fsync_dir(chan_dir).has_value()};
}

base::Result<void, base::FsError> fsync_dir(const fs::path& dir) { return base::sync_dir(dir); }

base::Result<std::vector<uint8_t>, PeloxError> read_payload(const fs::path& path) {
  struct ::stat st;
  if (::stat(path.c_str(), &st) != 0) return std::vector<uint8_t>{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(PeloxError::io(base::FsError::from_errno("open", path, errno)));
  base::File f(fd, path);
  auto text = f.read_to_end(~uint64_t{0});
  if (!text) return base::fail(PeloxError::io(text.error()));
  return std::vector<uint8_t>(text->begin(), text->end());
}

std::optional<std::vector<uint64_t>> parse_timestamps(std::span<const uint8_t> bytes, uint64_t n) {
  if (bytes.size() / kTimestampSize < n) return std::nullopt;
  std::vector<uint64_t> out(static_cast<size_t>(n));
  for (size_t i = 0; i < out.size(); ++i) out[i] = base::load_le<uint64_t>(bytes.data() + i * kTimestampSize);
  return out;
}

base::Result<std::optional<std::vector<uint64_t>>, PeloxError> read_timestamps(const fs::path& path, uint64_t n) {
  struct ::stat st;
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::vector<uint64_t>>{};
  auto bytes = read_payload(path);
  if (!bytes) return base::fail(std::move(bytes.error()));
  return parse_timestamps(*bytes, n);
}

bool generation_is_complete(const fs::path& chan_dir, uint32_t gen) {
  const fs::path dir = generation_dir(chan_dir, gen);
  for (std::string_view name : {kIdxName, kDatName, kTsName}) {
    struct ::stat st;
    if (::stat((dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  return true;
}

namespace {

std::optional<uint32_t> parse_generation_name(std::string_view name) {
  if (name.size() != 11 || name[0] != 'v') return std::nullopt;
  uint64_t v = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0 || v > kMaxGeneration) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

base::Result<std::vector<uint32_t>, base::FsError> enumerate_generations(const fs::path& chan_dir) {
  DIR* d = ::opendir(chan_dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<uint32_t>{};
    return base::fail(base::FsError::from_errno("opendir", chan_dir, errno));
  }
  std::vector<uint32_t> out;
  const int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    const auto gen = parse_generation_name(name);
    if (!gen) continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct ::stat st;
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) out.push_back(*gen);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

}  // namespace zav::pelox
