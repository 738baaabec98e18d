// The directory fetch: manifest, checks, the tree built beneath a private
// temporary directory through descriptors, and the swap into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <bit>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "brimholt/dir/detail/dir_blocking.h"
#include "brimholt/dir/dir_fs.h"
#include "brimholt/dir/dir_store.h"
#include "brimholt/dir/manifest.h"
#include "brimholt/dir/path_safety.h"
#include "rt/semaphore.h"
#include "rt/task.h"
#include "zura/node/blob_transfer_engine.h"
#include "zura/node/zura_node.h"

namespace zav::brimholt {

namespace {

constexpr size_t kDefaultFileSlots = 16;
constexpr int kNameAttempts = 8;

BlobError size_mismatch(std::string_view what, uint64_t got, uint64_t declared) {
  return BlobError::backend(fmt::format("dir transfer: {} fetched size {} != declared {}", what, got, declared));
}

// Where the tree is built: the destination's parent, held open, and the
// temporary directory's name in it.
struct Place {
  std::shared_ptr<dirfs::Fd> parent;
  std::string dest_name;
  std::string temp_name;
  std::shared_ptr<dirfs::Fd> temp;
};

// Admits file writes into the temporary tree until it is closed; closing
// waits for the writes under way, so nothing is written once its removal
// begins.
class WriteGate {
 public:
  bool enter() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    ++active_;
    return true;
  }
  void leave() {
    std::lock_guard lk(mu_);
    --active_;
    cv_.notify_all();
  }
  // Blocking.
  void close_and_wait() {
    std::unique_lock lk(mu_);
    closed_ = true;
    cv_.wait(lk, [this] { return active_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  size_t active_ = 0;
};

DirResult<std::pair<std::filesystem::path, std::string>> split_dest(const std::filesystem::path& dest) {
  const std::string text = dest.string();
  const auto parts = split_path(text);
  if (parts.empty() || parts.back().kind != PathComponent::Kind::Name) {
    return base::fail(DirError::unsafe_path(lossy_utf8(text)));
  }
  std::filesystem::path parent = dest.parent_path();
  if (parent.empty()) parent = ".";
  return std::pair{parent, std::string(parts.back().name)};
}

std::string hidden_name(const std::string& n, std::string_view what) {
  return fmt::format(".{}.{}_{:016x}", n, what, unique_suffix());
}

DirResult<Place> alloc_temp_dir(std::filesystem::path parent, std::string name) {
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return base::fail(DirError::from_errno(ec.value()));
  auto p = dirfs::open_dir(parent.string());
  if (!p) {
    // The caller's own parent may itself be reached through a link.
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::fail(DirError::from_errno(errno));
    p = dirfs::Fd(fd);
  }
  auto pfd = std::make_shared<dirfs::Fd>(std::move(*p));
  for (int i = 0; i < kNameAttempts; ++i) {
    std::string temp = hidden_name(name, "fetch");
    if (::mkdirat(pfd->get(), temp.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return base::fail(DirError::from_errno(errno));
    }
    auto t = dirfs::open_beneath(pfd->get(), std::span(&temp, 1), false);
    if (!t) return base::fail(std::move(t.error()));
    return Place{pfd, name, temp, std::make_shared<dirfs::Fd>(std::move(*t))};
  }
  return base::fail(DirError::io("fetch_dir: could not allocate a unique temp directory"));
}

bool exists_following(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, 0) == 0;
}

DirResult<void> install_tree(const Place& at) {
  const int p = at.parent->get();
  if (!exists_following(p, at.dest_name)) {
    if (::renameat(p, at.temp_name.c_str(), p, at.dest_name.c_str()) != 0) {
      const int err = errno;
      dirfs::remove_tree(p, at.temp_name);
      return base::fail(DirError::from_errno(err));
    }
    return {};
  }
  std::optional<std::string> backup;
  for (int i = 0; i < kNameAttempts && !backup; ++i) {
    std::string b = hidden_name(at.dest_name, "replaced");
    if (!exists_following(p, b)) backup = std::move(b);
  }
  if (!backup) return base::fail(DirError::io("fetch_dir: could not allocate a backup path"));
  if (::renameat(p, at.dest_name.c_str(), p, backup->c_str()) != 0) return base::fail(DirError::from_errno(errno));
  if (::renameat(p, at.temp_name.c_str(), p, at.dest_name.c_str()) != 0) {
    const int err = errno;
    (void)::renameat(p, backup->c_str(), p, at.dest_name.c_str());
    dirfs::remove_tree(p, at.temp_name);
    return base::fail(DirError::from_errno(err));
  }
  // The old tree may hold links and folders others can write: removed
  // through descriptors, never by path.
  dirfs::remove_tree(p, *backup);
  return {};
}

struct FileJob {
  std::vector<std::string> names;
  BlobRef ref;
  uint32_t mode = 0;
  uint64_t weight = 1;
};

struct FetchShared {
  std::shared_ptr<zura::ZuraNode> mesh;
  uint64_t source = 0;
  std::shared_ptr<dirfs::Fd> temp;
  std::shared_ptr<WriteGate> gate = std::make_shared<WriteGate>();
  std::shared_ptr<rt::Semaphore> slots;
  std::shared_ptr<rt::Semaphore> bytes = std::make_shared<rt::Semaphore>(kByteBudget);
  // Requests in flight to the holder, within what it serves one peer.
  std::shared_ptr<rt::Semaphore> requests = std::make_shared<rt::Semaphore>(zura::kServingPerPeer);
  mode_t umask = 0;
};

Task<base::Result<base::Bytes, BlobError>> fetch_chunk_from(std::shared_ptr<FetchShared> sh, BlobHash hash) {
  auto permit = co_await sh->requests->acquire(1);
  if (!permit) co_return base::fail(BlobError::backend("dir fetch: request semaphore closed"));
  co_return co_await sh->mesh->transfer_fetch_chunk(sh->source, hash);
}

// The file's open descriptor, created on the first write.
struct OpenFile {
  std::optional<dirfs::Fd> fd;
};

// The whole content of a Small or Manifest blob, sizes checked against
// the reference.
Task<base::Result<base::Bytes, BlobError>> fetch_blob_from(std::shared_ptr<FetchShared> sh, BlobRef blob) {
  if (blob.as_tree()) {
    co_return base::fail(BlobError::backend("dir transfer: BlobRef::Tree not supported by the directory wrapper"));
  }
  if (const auto* s = blob.as_small()) {
    auto r = co_await fetch_chunk_from(sh, s->hash);
    if (r && r->size() != s->size) co_return base::fail(size_mismatch("blob", r->size(), s->size));
    co_return r;
  }
  const auto& m = *blob.as_manifest();
  // Grown as chunks arrive: the declared total is not trusted for memory.
  std::vector<uint8_t> out;
  for (const auto& c : m.chunks) {
    auto r = co_await fetch_chunk_from(sh, c.hash);
    if (!r) co_return base::fail(std::move(r.error()));
    if (r->size() != c.size) co_return base::fail(size_mismatch("chunk " + hex32(c.hash), r->size(), c.size));
    out.insert(out.end(), r->begin(), r->end());
  }
  if (out.size() != m.total_size) co_return base::fail(size_mismatch("blob", out.size(), m.total_size));
  co_return base::Bytes(std::move(out));
}

DirResult<void> write_piece(const FetchShared& sh, const FileJob& job, OpenFile& f, std::span<const uint8_t> data,
                            bool last) {
  if (!sh.gate->enter()) return base::fail(DirError::io("dir fetch: the temporary tree is being removed"));
  struct Leave {
    WriteGate& g;
    ~Leave() { g.leave(); }
  } leave{*sh.gate};
  if (!f.fd) {
    std::span<const std::string> parent(job.names.data(), job.names.size() - 1);
    auto dir = dirfs::open_beneath(sh.temp->get(), parent, false);
    if (!dir) return base::fail(std::move(dir.error()));
    const mode_t perm = job.mode & 0777;
    auto fd = dirfs::create_file(dir->get(), job.names.back(), perm == 0 ? 0666 : perm);
    if (!fd) return base::fail(std::move(fd.error()));
    f.fd = std::move(*fd);
  }
  if (auto w = dirfs::write_all(f.fd->get(), data); !w) return w;
  if (last) {
    // Only permission bits, and never more than the umask lets through:
    // a peer's manifest cannot plant world-writable or set-id files.
    const mode_t perm = job.mode & 0777 & ~sh.umask;
    if ((job.mode & 0777) != 0 && ::fchmod(f.fd->get(), perm) != 0) return base::fail(DirError::from_errno(errno));
    f.fd.reset();
  }
  return {};
}

Task<DirResult<void>> write_step(std::shared_ptr<FetchShared> sh, std::shared_ptr<FileJob> job,
                                 std::shared_ptr<OpenFile> f, base::Bytes data, bool last) {
  if (data.size() <= kInlineIoBytes) co_return write_piece(*sh, *job, *f, data.span(), last);
  auto job0 = [sh, job, f, data, last] { return write_piece(*sh, *job, *f, data.span(), last); };
  co_return co_await blocking(std::move(job0));
}

Task<DirResult<uint64_t>> file_task(std::shared_ptr<FetchShared> sh, std::shared_ptr<FileJob> job) {
  auto slot = co_await sh->slots->acquire(1);
  if (!slot) co_return base::fail(DirError::from_blob(BlobError::backend("dir fetch: semaphore closed")));
  auto budget = co_await sh->bytes->acquire(job->weight);
  if (!budget) co_return base::fail(DirError::from_blob(BlobError::backend("dir fetch: byte semaphore closed")));
  auto f = std::make_shared<OpenFile>();
  if (const auto* m = job->ref.as_manifest()) {
    uint64_t total = 0;
    if (m->chunks.empty()) {
      if (auto w = co_await write_step(sh, job, f, base::Bytes(), true); !w) co_return base::fail(std::move(w.error()));
    }
    for (size_t i = 0; i < m->chunks.size(); ++i) {
      auto chunk = co_await fetch_chunk_from(sh, m->chunks[i].hash);
      if (!chunk) co_return base::fail(DirError::from_blob(std::move(chunk.error())));
      if (chunk->size() != m->chunks[i].size) {
        co_return base::fail(DirError::from_blob(size_mismatch("chunk " + hex32(m->chunks[i].hash), chunk->size(), m->chunks[i].size)));
      }
      total += chunk->size();
      const bool last = i + 1 == m->chunks.size();
      if (last && total != m->total_size) {
        co_return base::fail(DirError::from_blob(size_mismatch("file", total, m->total_size)));
      }
      if (auto w = co_await write_step(sh, job, f, std::move(*chunk), last); !w) co_return base::fail(std::move(w.error()));
    }
    co_return total;
  }
  auto data = co_await fetch_blob_from(sh, job->ref);
  if (!data) co_return base::fail(DirError::from_blob(std::move(data.error())));
  const uint64_t n = data->size();
  if (auto w = co_await write_step(sh, job, f, std::move(*data), true); !w) co_return base::fail(std::move(w.error()));
  co_return n;
}

Task<DirResult<FetchDirStats>> reconstruct_tree(std::shared_ptr<FetchShared> sh, std::vector<DirEntry> entries,
                                                size_t fetch_concurrency) {
  FetchDirStats stats;
  // Phase 1: every path checked, then every directory.
  std::set<std::vector<std::string>> dirs;
  std::vector<std::vector<std::string>> names(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    auto parts = safe_components(entries[i].path);
    if (!parts) co_return base::fail(std::move(parts.error()));
    names[i] = std::move(*parts);
    if (std::holds_alternative<DirEntryKind::Dir>(entries[i].kind.v)) {
      dirs.insert(names[i]);
    } else {
      dirs.insert(std::vector<std::string>(names[i].begin(), names[i].end() - 1));
    }
  }
  auto job1 = [sh, dirs] {
    uint64_t created = 0;
    for (const auto& d : dirs) {
      uint64_t n = 0;
      auto r = dirfs::open_beneath(sh->temp->get(), d, true, &n);
      if (!r) return DirResult<uint64_t>(base::fail(std::move(r.error())));
      created += n > 0 ? 1 : 0;
    }
    return DirResult<uint64_t>(created);
  };
  auto made = co_await blocking(std::move(job1));
  if (!made) co_return base::fail(std::move(made.error()));
  stats.dirs_created = *made;

  // Phase 2: the files, the last of several entries of one path winning.
  std::map<std::string, size_t> last_of;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (std::holds_alternative<DirEntryKind::File>(entries[i].kind.v)) last_of[entries[i].path] = i;
  }
  std::vector<std::shared_ptr<FileJob>> jobs;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto* f = std::get_if<DirEntryKind::File>(&entries[i].kind.v);
    if (!f || last_of[entries[i].path] != i) continue;
    auto ref = BlobRef::decode(f->blob);
    if (!ref) co_return base::fail(DirError::from_blob(std::move(ref.error())));
    if (!*ref) co_return base::fail(DirError::bad_manifest("entry " + entries[i].path + " has no blob ref"));
    const uint64_t declared = (*ref)->content_size();
    jobs.push_back(std::make_shared<FileJob>(
        FileJob{names[i], std::move(**ref), f->mode, std::clamp<uint64_t>(declared, 1, kMaxWeight)}));
  }
  sh->slots = std::make_shared<rt::Semaphore>(fetch_concurrency == 0 ? kDefaultFileSlots : fetch_concurrency);
  auto ex = co_await rt::this_task::executor;
  std::vector<rt::TaskHandle<DirResult<uint64_t>>> tasks;
  tasks.reserve(jobs.size());
  for (auto& j : jobs) tasks.push_back(rt::spawn(ex, file_task(sh, j)));
  std::optional<DirError> failure;
  for (auto& t : tasks) {
    if (failure) {
      t.abort();
      continue;
    }
    auto r = co_await t.join();
    if (!r) {
      failure = DirError::from_blob(BlobError::backend("dir fetch task panicked: " + r.error().to_string()));
    } else if (!*r) {
      failure = std::move(r->error());
    } else {
      stats.files_written += 1;
      stats.bytes_written += **r;
    }
  }
  if (failure) {
    // Every task ends before the caller removes the tree.
    for (auto& t : tasks) (void)co_await t.join();
    co_return base::fail(std::move(*failure));
  }

  // Phase 3: links, all checked before any is made.
  std::vector<std::string_view> link_paths;
  for (const auto& e : entries)
    if (std::holds_alternative<DirEntryKind::Symlink>(e.kind.v)) link_paths.push_back(e.path);
  const auto symlinks = symlink_paths_of(link_paths);
  std::vector<std::pair<std::string, std::vector<std::string>>> links;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto* l = std::get_if<DirEntryKind::Symlink>(&entries[i].kind.v);
    if (!l) continue;
    if (auto c = check_link_target(entries[i].path, l->target, symlinks); !c) co_return base::fail(std::move(c.error()));
    links.emplace_back(l->target, names[i]);
  }
  auto job2 = [sh, links] {
    uint64_t n = 0;
    for (const auto& [target, at] : links) {
      std::span<const std::string> parent(at.data(), at.size() - 1);
      auto dir = dirfs::open_beneath(sh->temp->get(), parent, false);
      if (dir && ::symlinkat(target.c_str(), dir->get(), at.back().c_str()) == 0) ++n;
    }
    return DirResult<uint64_t>(n);
  };
  auto linked = co_await blocking(std::move(job2));
  if (!linked) co_return base::fail(std::move(linked.error()));
  stats.symlinks_created = *linked;
  co_return stats;
}

}  // namespace

uint64_t unique_suffix() {
  static std::atomic<uint64_t> seq{0};
  uint64_t n = seq.fetch_add(1, std::memory_order_relaxed);
  n ^= std::rotl(base::wall_now_ns(), 17);
  return n ^ std::rotl(static_cast<uint64_t>(::getpid()), 43);
}

Task<base::Result<base::Bytes, BlobError>> transfer_fetch_blob(std::shared_ptr<zura::ZuraNode> mesh,
                                                               uint64_t source_id, BlobRef blob) {
  auto sh = std::make_shared<FetchShared>();
  sh->mesh = std::move(mesh);
  sh->source = source_id;
  co_return co_await fetch_blob_from(sh, std::move(blob));
}

Task<base::Result<FetchDirStats, DirError>> fetch_dir(std::shared_ptr<zura::ZuraNode> mesh, uint64_t source_id,
                                                      BlobRef manifest_ref, std::filesystem::path dest,
                                                      size_t fetch_concurrency) {
  auto bytes = co_await transfer_fetch_blob(mesh, source_id, manifest_ref);
  if (!bytes) co_return base::fail(DirError::from_blob(std::move(bytes.error())));
  auto manifest = decode_manifest(bytes->span());
  if (!manifest) co_return base::fail(DirError::bad_manifest("decode: " + manifest.error()));
  if (manifest->version != kDirManifestVersion) {
    co_return base::fail(DirError::bad_manifest(fmt::format("unsupported manifest version {}", manifest->version)));
  }
  auto where = split_dest(dest);
  if (!where) co_return base::fail(std::move(where.error()));
  auto job3 = [where = *where] { return alloc_temp_dir(where.first, where.second); };
  auto place = co_await blocking(std::move(job3));
  if (!place) co_return base::fail(std::move(place.error()));
  auto sh = std::make_shared<FetchShared>();
  sh->mesh = mesh;
  sh->source = source_id;
  sh->temp = place->temp;
  sh->umask = dirfs::current_umask();
  auto built = co_await reconstruct_tree(sh, std::move(manifest->entries), fetch_concurrency);
  if (!built) {
    auto job4 = [sh, at = *place] {
      sh->gate->close_and_wait();
      dirfs::remove_tree(at.parent->get(), at.temp_name);
      return DirResult<bool>(true);
    };
    (void)co_await blocking(std::move(job4));
    co_return base::fail(std::move(built.error()));
  }
  place->temp.reset();
  sh->temp.reset();
  auto job5 = [at = *place] { return install_tree(at); };
  auto installed = co_await blocking(std::move(job5));
  if (!installed) co_return base::fail(std::move(installed.error()));
  co_return *built;
}

}  // namespace zav::brimholt
