#include "brimholt/fs_adapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/clock.h"
#include "base/file.h"
#include "base/fs.h"
#include "base/fs_error.h"
#include "base/text_quote.h"
#include "base/text_utf8.h"
#include "rt/asio.h"
#include "rt/mpsc.h"
#include "rt/semaphore.h"
#include "rt/task.h"

namespace zav::brimholt {

namespace fs = std::filesystem;

// A held root: its directory descriptor, and its canonical path for texts.
struct RootDir {
  base::File dir;
  fs::path canonical;
};

struct FileSystemAdapter::Shared {
  std::string id;
  fs::path root;
  std::mutex mu;
  std::shared_ptr<const RootDir> root_dir;  // under mu; set once the root opened
  rt::Semaphore permits{64};
};

namespace {

using Shared = FileSystemAdapter::Shared;

constexpr size_t kUriShown = 256;
constexpr size_t kStreamChunkBytes = 262'144;
constexpr size_t kStreamQueue = 4;
constexpr const char kSmallOnly[] =
    "FileSystemAdapter operates on Small blobs only; chunked blobs are handled by the layer above";
constexpr const char kEscapes[] = "fs adapter: resolved blob path escapes adapter root";

// Process-wide, shared by every adapter: one number per temporary file.
std::atomic<uint64_t> TMP_COUNTER{0};

BlobError os_error(int err) { return BlobError::backend(base::os_error_text(err)); }

BlobError fs_error(const base::FsError& e) {
  if (e.code) return BlobError::backend(base::os_error_text(e.code.value()));
  return BlobError::backend(e.to_string());
}

struct BlobName {
  std::string shard;  // two hex digits
  std::string file;   // 64 hex digits
};

BlobName name_of(const BlobHash& hash) {
  BlobName n;
  n.file = hex32(hash);
  n.shard = n.file.substr(0, 2);
  return n;
}

// The root, opened on first success and kept; null while it does not exist.
BlobResult<std::shared_ptr<const RootDir>> cached_root_canonical(Shared& sh) {
  {
    std::lock_guard lk(sh.mu);
    if (sh.root_dir) return sh.root_dir;
  }
  int fd = ::open(sh.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::shared_ptr<const RootDir>();
    return base::fail(os_error(errno));
  }
  auto dir = std::make_shared<RootDir>();
  dir->dir = base::File(fd, sh.root);
  std::error_code ec;
  dir->canonical = fs::canonical(sh.root, ec);
  if (ec) dir->canonical = sh.root;
  std::lock_guard lk(sh.mu);
  if (!sh.root_dir) sh.root_dir = std::move(dir);  // a concurrent first caller may have won
  return sh.root_dir;
}

enum class Walk { found, absent, link };

struct Opened {
  Walk walk = Walk::absent;
  base::File file;
};

// Opens `name` in `dir` without following a symbolic link. A link answers
// `link`, a missing name `absent`.
BlobResult<Opened> open_at(const base::File& dir, const std::string& name, int flags) {
  int fd = ::openat(dir.fd(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return Opened{Walk::found, base::File(fd, dir.path() / name)};
  const int err = errno;
  if (err == ENOENT) return Opened{Walk::absent, {}};
  if (err == ELOOP) return Opened{Walk::link, {}};
  if (err == ENOTDIR) {
    // O_DIRECTORY on a link may report ENOTDIR instead.
    struct stat st;
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return Opened{Walk::link, {}};
  }
  return base::fail(os_error(err));
}

BlobResult<Opened> open_shard(const RootDir& root, const BlobName& n) {
  return open_at(root.dir, n.shard, O_RDONLY | O_DIRECTORY);
}

// The blob's file for reading, the containment check included: a link on
// the way is an escape, a missing root, shard or file is absent.
BlobResult<Opened> open_blob(Shared& sh, const BlobName& n) {
  auto root = cached_root_canonical(sh);
  if (!root) return base::fail(std::move(root.error()));
  if (!*root) return Opened{};
  auto shard = open_shard(**root, n);
  if (!shard) return base::fail(std::move(shard.error()));
  if (shard->walk == Walk::link) return base::fail(BlobError::backend(kEscapes));
  if (shard->walk == Walk::absent) return Opened{};
  auto file = open_at(shard->file, n.file, O_RDONLY | O_NONBLOCK);
  if (!file) return base::fail(std::move(file.error()));
  if (file->walk == Walk::link) return base::fail(BlobError::backend(kEscapes));
  return file;
}

// The open blob's size, refusing anything but a regular file.
BlobResult<uint64_t> regular_size(const base::File& f) {
  auto st = f.stat();
  if (!st) return base::fail(fs_error(st.error()));
  if (st->type == base::FileType::directory) return base::fail(os_error(EISDIR));
  if (st->type != base::FileType::regular)
    return base::fail(BlobError::backend("fs adapter: blob path is not a regular file"));
  return st->size;
}

BlobResult<base::Bytes> read_whole(Shared& sh, const BlobName& n, const std::string& shown_uri) {
  auto opened = open_blob(sh, n);
  if (!opened) return base::fail(std::move(opened.error()));
  if (opened->walk != Walk::found) return base::fail(BlobError::not_found(shown_uri));
  if (auto size = regular_size(opened->file); !size) return base::fail(std::move(size.error()));
  auto content = opened->file.read_to_end(MAX_BLOB_SIZE_BYTES);
  if (!content) return base::fail(fs_error(content.error()));
  return base::Bytes(std::move(*content));
}

BlobResult<base::Bytes> read_range(Shared& sh, const BlobName& n, const std::string& shown_uri, uint64_t start,
                                   uint64_t end) {
  auto opened = open_blob(sh, n);
  if (!opened) return base::fail(std::move(opened.error()));
  if (opened->walk != Walk::found) return base::fail(BlobError::not_found(shown_uri));
  auto size = regular_size(opened->file);
  if (!size) return base::fail(std::move(size.error()));
  // Checked before anything is allocated: the range must lie in the file.
  if (end > *size)
    return base::fail(
        BlobError::backend(fmt::format("short read: file ends at byte {} before range end {}", *size, end)));
  std::vector<uint8_t> buf(end - start);
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t r = ::pread(opened->file.fd(), buf.data() + done, buf.size() - done, static_cast<off_t>(start + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::fail(os_error(errno));
    }
    if (r == 0)
      return base::fail(BlobError::backend(
          fmt::format("short read: file ends at byte {} before range end {}", start + done, end)));
    done += static_cast<size_t>(r);
  }
  return base::Bytes(std::move(buf));
}

BlobResult<bool> exists_body(Shared& sh, const BlobName& n) {
  auto opened = open_blob(sh, n);
  if (!opened) return base::fail(std::move(opened.error()));
  if (opened->walk != Walk::found) return false;
  auto st = opened->file.stat();
  if (!st) return base::fail(fs_error(st.error()));
  return st->type == base::FileType::regular;
}

std::string quoted(const fs::path& p) { return base::quoted_form(p.string()); }

// Best effort, for the message only: where a linked shard leads.
fs::path resolved_for_text(const fs::path& p) {
  std::error_code ec;
  auto r = fs::weakly_canonical(p, ec);
  return ec ? p : r;
}

BlobResult<void> store_body(Shared& sh, const BlobHash& hash, const base::Bytes& data) {
  const BlobHash actual = blob_hash(data.span());
  if (actual != hash) return base::fail(BlobError::hash_mismatch(hash, actual));
  const BlobName n = name_of(hash);
  if (auto made = base::create_dirs(sh.root); !made) return base::fail(fs_error(made.error()));
  auto root = cached_root_canonical(sh);
  if (!root) return base::fail(std::move(root.error()));
  if (!*root) return base::fail(BlobError::backend("fs adapter: root vanished between create + canonicalize"));
  const RootDir& r = **root;

  bool created_shard = ::mkdirat(r.dir.fd(), n.shard.c_str(), base::kOwnerOnlyDirMode) == 0;
  if (!created_shard && errno != EEXIST) return base::fail(os_error(errno));
  auto shard = open_shard(r, n);
  if (!shard) return base::fail(std::move(shard.error()));
  if (shard->walk != Walk::found)
    return base::fail(BlobError::backend(fmt::format("fs adapter: shard dir escapes root (parent={} root={})",
                                                     quoted(resolved_for_text(r.canonical / n.shard)),
                                                     quoted(r.canonical))));
  const base::File& dir = shard->file;

  const std::string tmp = fmt::format("{}.{}-{}-{}.tmp", n.file, static_cast<uint32_t>(::getpid()),
                                      TMP_COUNTER.fetch_add(1, std::memory_order_relaxed), base::wall_now_ns());
  int fd = ::openat(dir.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    base::kOwnerOnlyFileMode);
  if (fd < 0) return base::fail(os_error(errno));
  base::File out(fd, dir.path() / tmp);
  if (auto w = out.write_all(data.span()); !w) return base::fail(fs_error(w.error()));
  if (auto s = out.sync(); !s) return base::fail(fs_error(s.error()));
  if (auto c = out.close(); !c) return base::fail(fs_error(c.error()));

  if (::renameat(dir.fd(), tmp.c_str(), dir.fd(), n.file.c_str()) != 0) {
    const int rename_err = errno;
    // Something already holds the final name: it may be this very blob.
    BlobResult<std::string> existing = base::fail(os_error(ENOENT));
    int efd = ::openat(dir.fd(), n.file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int read_err = efd < 0 ? errno : 0;
    if (efd >= 0) {
      base::File f(efd, dir.path() / n.file);
      auto content = f.read_to_end(MAX_BLOB_SIZE_BYTES);
      if (content) existing = std::move(*content);
      else read_err = content.error().code ? content.error().code.value() : EIO;
    }
    (void)::unlinkat(dir.fd(), tmp.c_str(), 0);  // failure ignored: the name is unique
    if (read_err != 0) return base::fail(os_error(read_err == ENOENT ? rename_err : read_err));
    const auto& bytes = *existing;
    if (blob_hash({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}) != hash)
      return base::fail(BlobError::backend(fmt::format(
          "fs adapter: canonical path exists with mismatched content (rename err: {})", base::os_error_text(rename_err))));
  }
  // The rename, and a new shard folder, made durable; failures ignored.
  (void)::fsync(dir.fd());
  if (created_shard) (void)::fsync(r.dir.fd());
  return {};
}

BlobResult<void> delete_body(Shared& sh, const BlobName& n) {
  auto root = cached_root_canonical(sh);
  if (!root) return base::fail(std::move(root.error()));
  if (!*root) return {};
  auto shard = open_shard(**root, n);
  if (!shard) return base::fail(std::move(shard.error()));
  if (shard->walk == Walk::link) return base::fail(BlobError::backend(kEscapes));
  if (shard->walk == Walk::absent) return {};
  // unlinkat removes a link itself, never what it points to.
  if (::unlinkat(shard->file.fd(), n.file.c_str(), 0) != 0 && errno != ENOENT) return base::fail(os_error(errno));
  return {};
}

BlobResult<BlobStat> stat_body(Shared& sh, const BlobName& n, const std::string& shown_uri, const BlobRef& ref) {
  auto root = cached_root_canonical(sh);
  if (!root) return base::fail(std::move(root.error()));
  if (!*root) return base::fail(BlobError::not_found(shown_uri));
  auto shard = open_shard(**root, n);
  if (!shard) return base::fail(std::move(shard.error()));
  if (shard->walk == Walk::link) return base::fail(BlobError::backend(kEscapes));
  if (shard->walk == Walk::absent) return base::fail(BlobError::not_found(shown_uri));
  struct stat st;
  if (::fstatat(shard->file.fd(), n.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return base::fail(BlobError::not_found(shown_uri));
    return base::fail(os_error(errno));
  }
  if (S_ISLNK(st.st_mode)) return base::fail(BlobError::backend(kEscapes));
  BlobStat out = stat_from_ref(ref);
  out.size = std::max<uint64_t>(static_cast<uint64_t>(st.st_size), ref.content_size());
  if (st.st_mtim.tv_sec >= 0 && st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000)
    out.modified_ms = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  return out;
}

// The common shell: a permit, then `body(shared)` on the blocking pool of
// the caller's runtime. The permit travels with the job and is released
// when the job ends, also when the caller stopped waiting. Callers pass a
// named body: g++ 12 mishandles a capturing lambda temporary inside a
// co_await expression.
template <class T, class F>
Task<BlobResult<T>> run_blocking(std::shared_ptr<Shared> sh, F body) {
  auto permit = co_await sh->permits.acquire(1);
  if (!permit) co_return base::fail(BlobError::backend("adapter concurrency semaphore closed"));
  auto ex = co_await rt::this_task::executor;
  auto job = rt::spawn_blocking(ex, [sh, body = std::move(body), p = std::move(*permit)]() mutable {
    BlobResult<T> r = body(*sh);
    p.release();
    return r;
  });
  auto joined = co_await job.join();
  if (!joined) co_return base::fail(BlobError::backend("join error: " + joined.error().message));
  co_return std::move(*joined);
}

// The stream half of fetch_stream: what the blocking reader sends.
class ChannelStream final : public BlobByteStream {
 public:
  explicit ChannelStream(rt::mpsc::Receiver<BlobChunk> rx) : rx_(std::move(rx)) {}
  Task<std::optional<BlobChunk>> next() override { co_return co_await rx_.recv(); }

 private:
  rt::mpsc::Receiver<BlobChunk> rx_;
};

// Runs on the blocking pool: reads the file in 256 KiB pieces into the
// channel, waiting while it is full; ends at the end of the file, on the
// first error (sent as an item) or when the stream has been dropped.
void stream_reader(Shared& sh, const BlobName& n, const std::string& shown_uri, rt::mpsc::Sender<BlobChunk> tx) {
  auto rt = rt::Runtime::current();
  if (!rt) return;
  auto send = [&](BlobChunk item) {
    auto sent = rt::block_on(rt, tx.send(std::move(item)));
    return sent && *sent;
  };
  auto opened = open_blob(sh, n);
  if (!opened) {
    send(base::fail(std::move(opened.error())));
    return;
  }
  if (opened->walk != Walk::found) {
    send(base::fail(BlobError::not_found(shown_uri)));
    return;
  }
  if (auto size = regular_size(opened->file); !size) {
    send(base::fail(std::move(size.error())));
    return;
  }
  std::vector<uint8_t> buf(kStreamChunkBytes);
  for (;;) {
    ssize_t r = ::read(opened->file.fd(), buf.data(), buf.size());
    if (r < 0) {
      send(base::fail(os_error(errno)));
      return;
    }
    if (r == 0) return;
    if (!send(base::Bytes::copy_from(std::span(buf).first(static_cast<size_t>(r))))) return;
  }
}

const BlobRef::Small* small_or_null(const BlobRef& ref) { return ref.as_small(); }

}  // namespace

std::string sanitize_uri_for_error(std::string_view uri) {
  const bool cut = uri.size() > kUriShown;
  std::string_view part = uri;
  if (cut) {
    size_t end = kUriShown;
    while (end > 0 && (static_cast<unsigned char>(uri[end]) & 0xC0) == 0x80) --end;
    part = uri.substr(0, end);
  }
  std::string out;
  out.reserve(part.size() + 8);
  auto p = reinterpret_cast<const unsigned char*>(part.data());
  for (size_t i = 0; i < part.size();) {
    char32_t cp = 0;
    size_t len = base::utf8_decode(p + i, part.size() - i, cp);
    if (len == 0) {  // not UTF-8: the byte as it is
      out.push_back(part[i]);
      ++i;
      continue;
    }
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
    else out.append(part.substr(i, len));
    i += len;
  }
  if (cut) out += "\u2026";
  return out;
}

std::shared_ptr<FileSystemAdapter> FileSystemAdapter::create(std::string adapter_id, fs::path root) {
  auto sh = std::make_shared<Shared>();
  sh->id = std::move(adapter_id);
  sh->root = std::move(root);
  return std::make_shared<FileSystemAdapter>(std::move(sh));
}

FileSystemAdapter::FileSystemAdapter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
FileSystemAdapter::~FileSystemAdapter() = default;

fs::path FileSystemAdapter::path_for(const fs::path& root, const BlobHash& hash) {
  const BlobName n = name_of(hash);
  return root / n.shard / n.file;
}

std::string_view FileSystemAdapter::adapter_id() const { return shared_->id; }

Task<BlobResult<void>> FileSystemAdapter::store(const BlobRef& ref, base::Bytes data) {
  auto s = small_or_null(ref);
  if (!s) co_return base::fail(BlobError::backend(kSmallOnly));
  auto body = [hash = s->hash, data = std::move(data)](Shared& sh) {
    return store_body(sh, hash, data);
  };
  auto result = co_await run_blocking<void>(shared_, std::move(body));
  co_return result;
}

Task<BlobResult<base::Bytes>> FileSystemAdapter::fetch(const BlobRef& ref) {
  auto s = small_or_null(ref);
  if (!s) co_return base::fail(BlobError::backend(kSmallOnly));
  auto body = [n = name_of(s->hash), shown = sanitize_uri_for_error(s->uri)](Shared& sh) {
        return read_whole(sh, n, shown);
      };
  auto result = co_await run_blocking<base::Bytes>(shared_, std::move(body));
  co_return result;
}

Task<BlobResult<base::Bytes>> FileSystemAdapter::fetch_range(const BlobRef& ref, uint64_t start, uint64_t end) {
  if (start > end) co_return base::fail(BlobError::backend(fmt::format("range.start ({}) > range.end ({})", start, end)));
  if (start == end) co_return base::Bytes();
  auto s = small_or_null(ref);
  if (!s) co_return base::fail(BlobError::backend(kSmallOnly));
  auto body = [n = name_of(s->hash), shown = sanitize_uri_for_error(s->uri), start, end](Shared& sh) {
        return read_range(sh, n, shown, start, end);
      };
  auto result = co_await run_blocking<base::Bytes>(shared_, std::move(body));
  co_return result;
}

Task<BlobResult<bool>> FileSystemAdapter::exists(const BlobRef& ref) {
  auto s = small_or_null(ref);
  if (!s) co_return base::fail(BlobError::backend(kSmallOnly));
  auto body = [n = name_of(s->hash)](Shared& sh) { return exists_body(sh, n); };
  auto result = co_await run_blocking<bool>(shared_, std::move(body));
  co_return result;
}

Task<BlobResult<BlobByteStreamBox>> FileSystemAdapter::fetch_stream(const BlobRef& ref) {
  auto s = small_or_null(ref);
  if (!s) co_return base::fail(BlobError::backend(kSmallOnly));
  auto permit = co_await shared_->permits.acquire(1);
  if (!permit) co_return base::fail(BlobError::backend("adapter concurrency semaphore closed"));
  auto [tx, rx] = rt::mpsc::bounded<BlobChunk>(kStreamQueue);
  auto ex = co_await rt::this_task::executor;
  auto reader = rt::spawn_blocking(ex, [sh = shared_, n = name_of(s->hash), shown = sanitize_uri_for_error(s->uri),
                                        tx = std::move(tx), p = std::move(*permit)]() mutable {
    stream_reader(*sh, n, shown, std::move(tx));
    p.release();
  });
  reader.detach();  // it ends by itself: end of file, an error, or the stream dropped
  co_return BlobByteStreamBox(std::make_unique<ChannelStream>(std::move(rx)));
}

Task<BlobResult<void>> FileSystemAdapter::delete_blob(const BlobRef& ref) {
  auto s = small_or_null(ref);
  if (!s) co_return base::fail(BlobError::backend(kSmallOnly));
  auto body = [n = name_of(s->hash)](Shared& sh) { return delete_body(sh, n); };
  auto result = co_await run_blocking<void>(shared_, std::move(body));
  co_return result;
}

Task<BlobResult<BlobStat>> FileSystemAdapter::stat(const BlobRef& ref) {
  auto s = small_or_null(ref);
  if (!s) co_return base::fail(BlobError::backend(kSmallOnly));
  auto body = [n = name_of(s->hash), shown = sanitize_uri_for_error(s->uri), ref](Shared& sh) {
        return stat_body(sh, n, shown, ref);
      };
  auto result = co_await run_blocking<BlobStat>(shared_, std::move(body));
  co_return result;
}

}  // namespace zav::brimholt
