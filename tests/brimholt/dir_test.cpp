// Directories between two real nodes: the manifest's bytes and decoder
// texts, the path rules, a round trip checked with the system's own tools,
// hostile manifests that must not reach outside the destination, a link
// planted in the tree being built, and a failed fetch that leaves nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "brimholt/brimholt_test_util.h"
#include "brimholt/dir/dir_fs.h"
#include "brimholt/dir/dir_store.h"
#include "brimholt/dir/manifest.h"
#include "brimholt/dir/path_safety.h"
#include "brimholt/zura/zura_blob_adapter.h"
#include "pelox/manager.h"
#include "support/temp_dir.h"
#include "zura/node/blob_transfer_engine.h"
#include "zura/node/node_fixture.h"

namespace zav::brimholt {
namespace {

namespace fs = std::filesystem;
using testing::unhex;

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = ::pclose(p);
  if (rc != 0) out += "[exit " + std::to_string(rc) + "]";
  return out;
}

void write(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

DirEntry file_entry(std::string path, uint32_t mode, const BlobRef& ref) {
  return DirEntry{std::move(path), {DirEntryKind::File{mode, ref.encode()}}};
}
DirEntry dir_entry(std::string path) { return DirEntry{std::move(path), {DirEntryKind::Dir{040755}}}; }
DirEntry link_entry(std::string path, std::string target) {
  return DirEntry{std::move(path), {DirEntryKind::Symlink{std::move(target)}}};
}

TEST(DirManifest, BytesAndDecoderTexts) {
  const DirManifest m{1, {dir_entry("a"), link_entry("a/l", "../b")}};
  const auto golden = unhex("01 02 01 61 01 ED 83 01 03 61 2F 6C 02 04 2E 2E 2F 62");
  EXPECT_EQ(encode_manifest(m), golden);
  EXPECT_EQ(*decode_manifest(golden), m);
  auto trailing = golden;
  trailing.push_back(0x77);
  EXPECT_EQ(*decode_manifest(trailing), m);
  EXPECT_EQ(encode_manifest(DirManifest{}), unhex("01 00"));
  EXPECT_TRUE(decode_manifest(unhex("02 00"))->entries.empty());
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "Hit the end of buffer, expected more data"},
      {"01 80 80 80 80 80 10 01 61", "Hit the end of buffer, expected more data"},  // 2^40 entries
      {"01 01 01 61 03", "invalid value"},
      {"01 01 01 61 01 80 80 80 80 10", "Found a varint that didn't terminate. Is the usize too big for this platform?"},
      {"01 01 01 FF 01 00", "Tried to parse invalid utf-8"},
  };
  for (const auto& [hex, text] : bad) {
    auto r = decode_manifest(unhex(hex));
    ASSERT_FALSE(r) << hex;
    if (text != "invalid value") {
      EXPECT_EQ(r.error(), text) << hex;
    }
  }
  EXPECT_EQ(DirError::unsafe_path("../x").to_string(), "dir transfer: unsafe manifest path \"../x\"");
  EXPECT_EQ(DirError::unsafe_path("").to_string(), "dir transfer: unsafe manifest path \"\"");
  EXPECT_EQ(DirError::unsafe_path(std::string("q\0/l", 4)).to_string(), "dir transfer: unsafe manifest path \"q\\0/l\"");
}

TEST(DirPaths, JoinAndLinkRules) {
  const fs::path root = "/r";
  EXPECT_EQ(*safe_join(root, "a//b/"), fs::path("/r/a/b"));
  EXPECT_EQ(*safe_join(root, "a/./b"), fs::path("/r/a/b"));
  for (const std::string& bad : std::vector<std::string>{"", "./a", "a/../b", "..", "/a", ".", std::string("q\0/l", 4)}) {
    auto r = safe_join(root, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), DirError::unsafe_path(bad));
  }
  const auto links = symlink_paths_of({"x", std::string_view("s")});
  struct Case {
    std::string path, target;
    std::optional<std::string> refused;  // the text carried
  };
  const std::vector<Case> cases = {
      {"a/l", "../b", std::nullopt},   {"l", "..", ".."},
      {"l", "/etc/passwd", "/etc/passwd"}, {"X/l", "y", "X/l"},
      {"m", "x/f", "x/f"},             {"m", "x", std::nullopt},
      {"m", "", std::nullopt},         {"a/b/l", "../../x/../c", "../../x/../c"},
      {"a/l", "../../b", "../../b"},   {std::string("q\0/l", 4), "../x", std::string("q\0/l", 4)},
      {"l", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    auto r = check_link_target(c.path, c.target, links);
    if (!c.refused) {
      EXPECT_TRUE(r) << c.path << " -> " << c.target << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.path << " -> " << c.target;
      EXPECT_EQ(r.error(), DirError::unsafe_path(*c.refused));
    }
  }
  EXPECT_EQ(fold_component("Caf\u00C9"), fold_component("cafe\u0301"));
  EXPECT_EQ(fold_component("CAFE\u0301"), "caf\u00e9");
}

TEST(DirFs, APlantedLinkIsNeverFollowed) {
  zav::testing::TempDir t;
  fs::create_directories(t / "root");
  fs::create_directories(t / "outside");
  fs::create_directory_symlink(t / "outside", t / "root" / "d");
  auto root = dirfs::open_dir((t / "root").string());
  ASSERT_TRUE(root);
  const std::vector<std::string> names = {"d", "x"};
  auto r = dirfs::open_beneath(root->get(), names, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error, ELOOP);
  auto f = dirfs::create_file(root->get(), "d", 0644);
  ASSERT_FALSE(f);
  EXPECT_TRUE(fs::is_empty(t / "outside"));

  // Removal goes through the tree without following its links.
  fs::create_directories(t / "root" / "e" / "f");
  write(t / "outside" / "keep", "k");
  fs::create_directory_symlink(t / "outside", t / "root" / "e" / "f" / "out");
  dirfs::remove_tree(root->get(), "e");
  EXPECT_FALSE(fs::exists(t / "root" / "e"));
  EXPECT_TRUE(fs::exists(t / "outside" / "keep"));
}

class DirFetchTest : public zura::testing::NodeTest {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    pelox::PeloxOptions po;
    po.persistent_dir = tmp_ / "logs";
    adapter_ = ZuraBlobAdapter::create(pelox::Pelox::create(po), "zura", {.persistent = true});
    a_ = build(config_on(1));
    b_ = build(config_on(2));
    auto accepting = rt::spawn(rt_, b_->accept(a_->node_id));
    ASSERT_TRUE(zura::testing::eventually([&] { return b_->lifecycle->pending_accepts.load() == 1; }));
    auto c = run(a_->connect(b_->socket->local_addr(), b_->noise_static.public_key, b_->node_id));
    ASSERT_TRUE(c) << c.error().to_string();
    auto accepted = run(accepting.join());
    ASSERT_TRUE(accepted && *accepted);
    zura::ChunkTransferEngine::install(a_, adapter_);
    zura::ChunkTransferEngine::install(b_, adapter_);
    start(a_);
    start(b_);
    fs::create_directories(tmp_ / "sandbox");
  }
  void TearDown() override {
    shutdown(a_);
    shutdown(b_);
    ::umask(old_umask_);
  }
  static zura::ZuraNodeConfig config_on(uint8_t last) {
    auto c = zura::testing::loopback_config();
    c.bind_addr = base::SocketAddr::v4({127, 0, 0, last}, 0);
    return c;
  }
  template <class T>
  T go(rt::Task<T> t) {
    return zav::testing::run_within(rt_, base::Duration::from_secs(120), std::move(t));
  }
  BlobRef put(std::string_view content) {
    std::vector<uint8_t> b(content.begin(), content.end());
    auto ref = BlobRef::small("zura://" + hex32(blob_hash(b)), blob_hash(b), b.size());
    EXPECT_TRUE(go(adapter_->store(ref, base::Bytes(std::move(b)))));
    return ref;
  }
  BlobRef put_manifest(const std::vector<DirEntry>& entries) {
    auto bytes = encode_manifest(DirManifest{1, entries});
    return put(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  base::Result<FetchDirStats, DirError> fetch(const BlobRef& ref, const fs::path& dest) {
    return go(fetch_dir(b_, a_->node_id, ref, dest));
  }
  std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
      out.insert(fs::relative(it->path(), dir).string());
    return out;
  }

  zav::testing::TempDir tmp_;
  mode_t old_umask_ = 0;
  std::shared_ptr<ZuraBlobAdapter> adapter_;
  std::shared_ptr<zura::ZuraNode> a_, b_;
};

TEST_F(DirFetchTest, RoundTripBetweenNodes) {
  const fs::path src = tmp_ / "src";
  fs::create_directories(src / "sub" / "deep");
  write(src / "empty", "");
  write(src / "small", "hello");
  write(src / "a-b", std::string(1024, 'x'));
  write(src / "sub" / "big", std::string(262'145, 'y'));
  std::string huge(BLOB_CHUNK_SIZE_BYTES + 1, 'z');
  huge[17] = 'q';
  write(src / "sub" / "deep" / "huge", huge);
  fs::permissions(src / "small", fs::perms(0755));
  fs::create_symlink("../small", src / "sub" / "up");
  fs::create_symlink("nowhere", src / "dangling");
  ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0644), 0);

  auto ref = go(store_dir(adapter_, src));
  ASSERT_TRUE(ref) << ref.error().to_string();
  fs::remove(src / "fifo");  // stored as nothing

  const fs::path dest = tmp_ / "sandbox" / "out";
  auto stats = fetch(*ref, dest);
  ASSERT_TRUE(stats) << stats.error().to_string();
  EXPECT_EQ(stats->files_written, 5u);
  EXPECT_EQ(stats->symlinks_created, 2u);
  EXPECT_EQ(stats->bytes_written, 5 + 1024 + 262'145 + huge.size());
  EXPECT_EQ(sh("diff -r --no-dereference '" + src.string() + "' '" + dest.string() + "'"), "");
  EXPECT_EQ(sh("stat -c %a '" + (dest / "small").string() + "' '" + (dest / "a-b").string() + "'"), "755\n644\n");
  EXPECT_EQ(sh("readlink '" + (dest / "sub" / "up").string() + "'"), "../small\n");
  EXPECT_EQ(listing(tmp_ / "sandbox").size(), listing(dest).size() + 1) << "nothing beside the destination";

  // Each file's reference names its content's BLAKE3 hash.
  auto bytes = go(transfer_fetch_blob(b_, a_->node_id, *ref));
  ASSERT_TRUE(bytes);
  auto manifest = decode_manifest(bytes->span());
  ASSERT_TRUE(manifest);
  std::vector<std::string> paths;
  for (const auto& e : manifest->entries) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a-b", "dangling", "empty", "small", "sub", "sub/big", "sub/deep",
                                             "sub/deep/huge", "sub/up"}));
  for (const auto& e : manifest->entries) {
    const auto* f = std::get_if<DirEntryKind::File>(&e.kind.v);
    if (!f) continue;
    auto r = BlobRef::decode(f->blob);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(sh("b3sum --no-names '" + (dest / e.path).string() + "'"), (*r)->uri().substr(7) + "\n") << e.path;
  }

  // Fetched again over the first copy: replaced whole, no backup left.
  write(dest / "stale", "old");
  auto again = fetch(*ref, dest);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_FALSE(fs::exists(dest / "stale"));
  EXPECT_EQ(listing(tmp_ / "sandbox").size(), listing(dest).size() + 1) << sh("find '" + (tmp_ / "sandbox").string() + "'");
}

TEST_F(DirFetchTest, HostileManifestsStayInsideTheDestination) {
  const auto one = put("1"), two = put("2");
  const auto absent = BlobRef::small("zura://absent", testing::filled(0xEE), 1);
  fs::create_directories(tmp_ / "sandbox" / "victim");
  write(tmp_ / "sandbox" / "victim" / "keep", "k");
  struct Case {
    std::string name;
    std::vector<DirEntry> entries;
    std::optional<DirError> error;
  };
  const std::vector<Case> cases = {
      {"climbing file", {file_entry("../x", 0100644, one)}, DirError::unsafe_path("../x")},
      {"absolute file", {file_entry("/a", 0100644, one)}, DirError::unsafe_path("/a")},
      {"empty path", {file_entry("", 0100644, one)}, DirError::unsafe_path("")},
      {"dot dot inside", {file_entry("a/../b", 0100644, one)}, DirError::unsafe_path("a/../b")},
      {"absolute link", {link_entry("l", "/etc/passwd")}, DirError::unsafe_path("/etc/passwd")},
      {"climbing link", {link_entry("l", "../victim")}, DirError::unsafe_path("../victim")},
      {"link beneath a link", {link_entry("x", "."), link_entry("X/l", "../../victim")}, DirError::unsafe_path("X/l")},
      {"target through a link", {link_entry("x", "."), link_entry("m", "x/f")}, DirError::unsafe_path("x/f")},
      {"NUL in a link path", {dir_entry("q"), link_entry(std::string("q\0/l", 4), "../victim")},
       DirError::unsafe_path(std::string("q\0/l", 4))},
      {"NUL in a file path", {file_entry(std::string("f\0x", 3), 0100644, one)}, DirError::unsafe_path(std::string("f\0x", 3))},
      {"duplicate files", {file_entry("a", 0100644, one), file_entry("a", 0100644, two)}, std::nullopt},
      {"set-id and world-writable", {file_entry("s", 0104777, one)}, std::nullopt},
      {"link and file on one path", {link_entry("x", "y"), file_entry("x/f", 0100644, one)}, std::nullopt},
      {"three bad bytes for a blob", {DirEntry{"f", {DirEntryKind::File{0100644, {1, 2, 3}}}}},
       DirError::bad_manifest("entry f has no blob ref")},
      {"second of three files missing",
       {file_entry("f1", 0100644, one), file_entry("f2", 0100644, absent), file_entry("f3", 0100644, two)},
       DirError::from_blob(BlobError::not_found("transfer: holder NotFound"))},
  };
  const auto before = listing(tmp_ / "sandbox");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = tmp_ / "sandbox" / "dest";
    auto r = fetch(put_manifest(c.entries), dest);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error) << r.error().to_string();
      EXPECT_EQ(listing(tmp_ / "sandbox"), before) << "nothing left behind, nothing outside";
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_symlink()) continue;
      const auto real = fs::weakly_canonical(it->path());
      EXPECT_TRUE(real.string().starts_with(fs::canonical(dest).string())) << it->path() << " -> " << real;
    }
    auto after = listing(tmp_ / "sandbox");
    for (const auto& p : before) EXPECT_TRUE(after.contains(p)) << p;
    EXPECT_EQ(sh("cat '" + (tmp_ / "sandbox" / "victim" / "keep").string() + "'"), "k");
    fs::remove_all(dest);
  }
  const fs::path dest = tmp_ / "sandbox" / "dest";
  ASSERT_TRUE(fetch(put_manifest({file_entry("a", 0100644, one), file_entry("a", 0100600, two)}), dest));
  EXPECT_EQ(sh("cat '" + (dest / "a").string() + "'; stat -c %a '" + (dest / "a").string() + "'"), "2600\n");
  fs::remove_all(dest);
  ASSERT_TRUE(fetch(put_manifest({file_entry("s", 0104777, one)}), dest));
  EXPECT_EQ(sh("stat -c %a '" + (dest / "s").string() + "'"), "755\n");
  fs::remove_all(dest);
  auto mixed = fetch(put_manifest({link_entry("x", "y"), file_entry("x/f", 0100644, one)}), dest);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->symlinks_created, 0u);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest / "x")));
}

TEST_F(DirFetchTest, ReplacingATreeLeavesWhatItsLinksPointAt) {
  const fs::path dest = tmp_ / "sandbox" / "dest";
  fs::create_directories(dest);
  fs::create_directories(tmp_ / "outside" / "inner");
  write(tmp_ / "outside" / "inner" / "precious", "p");
  fs::create_directory_symlink(tmp_ / "outside", dest / "out");
  const auto one = put("1");
  auto r = fetch(put_manifest({file_entry("f", 0100644, one)}), dest);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(fs::exists(tmp_ / "outside" / "inner" / "precious"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "out")));
  EXPECT_EQ(listing(tmp_ / "sandbox"), (std::set<std::string>{"dest", "dest/f"}));
  // Destinations without a final name.
  for (std::string bad : {"/", ".", "a/.."}) {
    auto e = fetch(put_manifest({}), bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error(), DirError::unsafe_path(bad));
  }
  auto tree = fetch(*BlobRef::tree("t", Encoding::replicated(), testing::filled(1), 1, 1), dest);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().to_string(),
            "dir transfer blob: blob backend error: dir transfer: BlobRef::Tree not supported by the directory wrapper");
}

}  // namespace
}  // namespace zav::brimholt
