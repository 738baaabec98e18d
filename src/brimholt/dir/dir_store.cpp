#include "brimholt/dir/dir_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "brimholt/chunking.h"
#include "brimholt/dir/dir_fs.h"
#include "brimholt/dir/manifest.h"
#include "brimholt/dir/path_safety.h"
#include "brimholt/zura/zura_blob_adapter.h"
#include "rt/select.h"
#include "rt/semaphore.h"
#include "rt/task.h"
#include "brimholt/dir/detail/dir_blocking.h"

namespace zav::brimholt {

namespace {

constexpr size_t kEntriesInFlight = 16;

// ---- store ----

struct Walked {
  std::string rel;                 // "/"-joined text
  std::vector<std::string> names;  // raw names from the root
  struct stat st {};
};

// Every object below the root, links not followed, iteratively.
DirResult<std::vector<Walked>> walk_tree(int root) {
  std::vector<Walked> out;
  std::vector<std::vector<std::string>> todo{{}};
  while (!todo.empty()) {
    auto names = std::move(todo.back());
    todo.pop_back();
    auto dir = dirfs::open_beneath(root, names, false);
    if (!dir) return base::fail(std::move(dir.error()));
    DIR* d = ::fdopendir(::dup(dir->get()));
    if (!d) return base::fail(DirError::from_errno(errno));
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      Walked w;
      w.names = names;
      w.names.push_back(n);
      if (::fstatat(dir->get(), n.c_str(), &w.st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        ::closedir(d);
        return base::fail(DirError::from_errno(err));
      }
      for (const auto& part : w.names) w.rel += (w.rel.empty() ? "" : "/") + lossy_utf8(part);
      if ((w.st.st_mode & S_IFMT) == S_IFDIR) todo.push_back(w.names);
      out.push_back(std::move(w));
      errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return base::fail(DirError::from_errno(err));
  }
  return out;
}

// The file the walk saw, read whole: opened without following a link or
// blocking on a FIFO, and refused unless it is still that regular file.
DirResult<std::vector<uint8_t>> read_walked(int root, const Walked& w) {
  std::span<const std::string> parent(w.names.data(), w.names.size() - 1);
  auto dir = dirfs::open_beneath(root, parent, false);
  if (!dir) return base::fail(std::move(dir.error()));
  dirfs::Fd f(::openat(dir->get(), w.names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f) return base::fail(DirError::from_errno(errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return base::fail(DirError::from_errno(errno));
  if (!S_ISREG(st.st_mode) || st.st_dev != w.st.st_dev || st.st_ino != w.st.st_ino) {
    return base::fail(DirError::io("file replaced during the walk: " + w.rel));
  }
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(std::max<off_t>(st.st_size, 0)));
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(DirError::from_errno(errno));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

DirResult<std::string> readlink_walked(int root, const Walked& w) {
  std::span<const std::string> parent(w.names.data(), w.names.size() - 1);
  auto dir = dirfs::open_beneath(root, parent, false);
  if (!dir) return base::fail(std::move(dir.error()));
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlinkat(dir->get(), w.names.back().c_str(), buf.data(), buf.size());
    if (n < 0) return base::fail(DirError::from_errno(errno));
    if (static_cast<size_t>(n) < buf.size()) return lossy_utf8(std::string_view(buf.data(), static_cast<size_t>(n)));
    buf.resize(buf.size() * 2);
  }
}

// Content as a blob: a Small or Manifest reference named by its hash.
Task<DirResult<BlobRef>> store_content(std::shared_ptr<ZuraBlobAdapter> adapter, base::Bytes data) {
  auto cut = chunk_payload(data.span());
  if (!cut) co_return base::fail(DirError::from_blob(std::move(cut.error())));
  const auto whole = std::holds_alternative<ChunkedPayload::Small>(cut->value)
                         ? std::get<ChunkedPayload::Small>(cut->value).hash
                         : blob_hash(data.span());
  auto ref = std::move(*cut).into_blob_ref("zura://" + hex32(whole));
  if (!ref) co_return base::fail(DirError::from_blob(std::move(ref.error())));
  if (auto r = co_await adapter->store(*ref, std::move(data)); !r) co_return base::fail(DirError::from_blob(std::move(r.error())));
  co_return std::move(*ref);
}

struct StoreCall {
  std::shared_ptr<ZuraBlobAdapter> adapter;
  std::shared_ptr<dirfs::Fd> root;
  std::shared_ptr<rt::Semaphore> bytes = std::make_shared<rt::Semaphore>(kByteBudget);
};

Task<DirResult<std::optional<DirEntry>>> store_entry(std::shared_ptr<StoreCall> call, Walked w) {
  const auto type = w.st.st_mode & S_IFMT;
  const auto mode = static_cast<uint32_t>(w.st.st_mode);
  if (type == S_IFDIR) co_return std::optional<DirEntry>(DirEntry{w.rel, {DirEntryKind::Dir{mode}}});
  if (type == S_IFLNK) {
    auto job0 = [root = call->root, w] { return readlink_walked(root->get(), w); };
    auto target = co_await blocking(std::move(job0));
    if (!target) co_return base::fail(std::move(target.error()));
    co_return std::optional<DirEntry>(DirEntry{w.rel, {DirEntryKind::Symlink{std::move(*target)}}});
  }
  if (type != S_IFREG) co_return std::optional<DirEntry>();
  const uint64_t size = static_cast<uint64_t>(std::max<off_t>(w.st.st_size, 0));
  auto permit = co_await call->bytes->acquire(std::clamp<uint64_t>(size, 1, kMaxWeight));
  if (!permit) co_return base::fail(DirError::io("store_dir: byte semaphore closed"));
  DirResult<std::vector<uint8_t>> data = std::vector<uint8_t>();
  if (size <= kInlineIoBytes) {
    data = read_walked(call->root->get(), w);
  } else {
    auto job1 = [root = call->root, w] { return read_walked(root->get(), w); };
    data = co_await blocking(std::move(job1));
  }
  if (!data) co_return base::fail(std::move(data.error()));
  auto blob = co_await store_content(call->adapter, base::Bytes(std::move(*data)));
  if (!blob) co_return base::fail(std::move(blob.error()));
  co_return std::optional<DirEntry>(DirEntry{w.rel, {DirEntryKind::File{mode, blob->encode()}}});
}

}  // namespace

Task<base::Result<BlobRef, DirError>> store_dir(std::shared_ptr<ZuraBlobAdapter> adapter, std::filesystem::path root) {
  auto job2 = [root] {
    // The root itself may be a link to the directory to store.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return DirResult<std::shared_ptr<dirfs::Fd>>(base::fail(DirError::from_errno(errno)));
    return DirResult<std::shared_ptr<dirfs::Fd>>(std::make_shared<dirfs::Fd>(fd));
  };
  auto opened = co_await blocking(std::move(job2));
  if (!opened) co_return base::fail(std::move(opened.error()));
  auto call = std::make_shared<StoreCall>(StoreCall{adapter, *opened});
  auto job3 = [root = call->root] { return walk_tree(root->get()); };
  auto walked = co_await blocking(std::move(job3));
  if (!walked) co_return base::fail(std::move(walked.error()));
  std::stable_sort(walked->begin(), walked->end(), [](const Walked& a, const Walked& b) { return a.rel < b.rel; });
  std::vector<DirEntry> entries;
  std::optional<DirError> first_failure;
  for (size_t i = 0; i < walked->size() && !first_failure; i += kEntriesInFlight) {
    std::vector<Task<DirResult<std::optional<DirEntry>>>> batch;
    for (size_t j = i; j < std::min(walked->size(), i + kEntriesInFlight); ++j) batch.push_back(store_entry(call, (*walked)[j]));
    for (auto& r : co_await rt::join_all(std::move(batch))) {
      if (!r) {
        if (!first_failure) first_failure = std::move(r.error());
      } else if (*r) {
        entries.push_back(std::move(**r));
      }
    }
  }
  if (first_failure) co_return base::fail(std::move(*first_failure));
  std::stable_sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.path < b.path; });
  auto bytes = encode_manifest(DirManifest{kDirManifestVersion, std::move(entries)});
  co_return co_await store_content(adapter, base::Bytes(std::move(bytes)));
}

}  // namespace zav::brimholt
