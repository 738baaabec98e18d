// The file-system adapter on real files in a temporary folder: the atomic,
// verified store; reads, ranges and streams; and containment, including
// links planted under the root that lead outside it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include "brimholt/brimholt_test_util.h"
#include "brimholt/dispatch.h"
#include "brimholt/fs_adapter.h"
#include "support/temp_dir.h"

namespace zav::brimholt {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::run;

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_file(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class FsAdapterTest : public ::testing::Test {
 protected:
  FsAdapterTest() : rt_(testing::small_runtime()), root_(tmp_ / "root"), fsa_(FileSystemAdapter::create("fs", root_)) {}

  BlobRef small(std::string_view content, std::string uri = "file:blob") {
    auto b = bytes_of(content);
    return BlobRef::small(std::move(uri), blob_hash(b), b.size());
  }
  BlobResult<void> store(const BlobRef& ref, std::string_view content) {
    return run(rt_, fsa_->store(ref, base::Bytes::copy_from(content)));
  }
  BlobResult<base::Bytes> fetch(const BlobRef& ref) { return run(rt_, fsa_->fetch(ref)); }
  BlobResult<base::Bytes> range(const BlobRef& ref, uint64_t a, uint64_t b) { return run(rt_, fsa_->fetch_range(ref, a, b)); }
  BlobResult<bool> exists(const BlobRef& ref) { return run(rt_, fsa_->exists(ref)); }
  BlobResult<void> remove(const BlobRef& ref) { return run(rt_, fsa_->delete_blob(ref)); }
  BlobResult<BlobStat> stat(const BlobRef& ref) { return run(rt_, fsa_->stat(ref)); }
  // Every item of the ref's stream; an error of fetch_stream itself is the
  // only item.
  std::vector<BlobChunk> stream(const BlobRef& ref) {
    return run(rt_, [](std::shared_ptr<FileSystemAdapter> a, BlobRef r) -> rt::Task<std::vector<BlobChunk>> {
      std::vector<BlobChunk> items;
      auto s = co_await a->fetch_stream(r);
      if (!s) {
        items.push_back(base::fail(std::move(s.error())));
        co_return items;
      }
      while (auto item = co_await (*s)->next()) items.push_back(std::move(*item));
      co_return items;
    }(fsa_, ref));
  }
  fs::path file_of(const BlobRef& ref) { return FileSystemAdapter::path_for(root_, ref.as_small()->hash); }

  zav::testing::TempDir tmp_;
  std::shared_ptr<rt::Runtime> rt_;
  fs::path root_;
  std::shared_ptr<FileSystemAdapter> fsa_;
};

TEST_F(FsAdapterTest, StoreChecksTheHashBeforeTouchingTheDisk) {
  const BlobRef ref = BlobRef::small("file:x", testing::filled(7), 5);
  auto r = store(ref, "hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BlobError::hash_mismatch(testing::filled(7), blob_hash(bytes_of("hello"))));
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(FsAdapterTest, StoreWritesOneOwnerOnlyFileAndIsIdempotent) {
  const BlobRef ref = small("hello");
  ASSERT_TRUE(store(ref, "hello"));
  ASSERT_TRUE(store(ref, "hello"));
  const fs::path file = file_of(ref);
  EXPECT_EQ(file.parent_path().filename().string(), hex32(ref.as_small()->hash).substr(0, 2));
  EXPECT_EQ(read_file(file), bytes_of("hello"));
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{file.filename().string()});  // no temporary left
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(FileSystemAdapter::path_for("/r", ref.as_small()->hash),
            fs::path("/r") / hex32(ref.as_small()->hash).substr(0, 2) / hex32(ref.as_small()->hash));
}

TEST_F(FsAdapterTest, AFolderAtTheFinalPathFailsAndLeavesNoTemporary) {
  const BlobRef ref = small("data");
  fs::create_directories(file_of(ref));
  auto r = store(ref, "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "blob backend error: Is a directory (os error 21)");
  EXPECT_EQ(names_in(file_of(ref).parent_path()), std::vector<std::string>{file_of(ref).filename().string()});
}

TEST_F(FsAdapterTest, ReadsExistsStatAndDelete) {
  const BlobRef ref = small("0123456789", "file:a\tb");
  auto missing = fetch(ref);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "blob not found: file:a\\x09b");  // no root yet
  EXPECT_FALSE(*exists(ref));
  EXPECT_TRUE(remove(ref));
  EXPECT_EQ(stat(ref).error().kind, BlobErrorKind::NotFound);

  ASSERT_TRUE(store(ref, "0123456789"));
  EXPECT_EQ(fetch(ref)->as_string_view(), "0123456789");
  EXPECT_TRUE(*exists(ref));
  EXPECT_EQ(range(ref, 7, 10)->as_string_view(), "789");
  EXPECT_EQ(range(ref, 0, 1)->as_string_view(), "0");
  auto past = range(ref, 8, 11);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, BlobErrorKind::Backend);

  // A reference claiming more bytes than the file: stat reports the larger.
  const BlobRef larger = BlobRef::small("file:l", ref.as_small()->hash, 99);
  auto st = stat(larger);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 99u);
  EXPECT_FALSE(st->encoding);
  ASSERT_TRUE(st->modified_ms);
  EXPECT_GT(*st->modified_ms, 1'600'000'000'000u);
  struct timeval before_epoch[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimes(file_of(ref).c_str(), before_epoch), 0);
  EXPECT_FALSE(stat(ref)->modified_ms);

  ASSERT_TRUE(remove(ref));
  EXPECT_FALSE(fs::exists(file_of(ref)));
  EXPECT_TRUE(remove(ref));  // already gone
  EXPECT_EQ(fetch(ref).error().kind, BlobErrorKind::NotFound);

  // A folder at the blob's path is not a blob.
  fs::create_directories(file_of(ref));
  EXPECT_FALSE(*exists(ref));
}

TEST_F(FsAdapterTest, RangeEdgesNeedNoFile) {
  const BlobRef ref = small("abc");
  BlobRef::Manifest m{"file:m", Encoding::replicated(), {{testing::filled(1), 5}}, 5};
  EXPECT_TRUE(range(ref, 5, 5)->empty());
  EXPECT_TRUE(range(BlobRef(m), 5, 5)->empty());
  EXPECT_EQ(range(ref, 6, 5).error().to_string(), "blob backend error: range.start (6) > range.end (5)");
  EXPECT_EQ(range(ref, 0, 1).error().to_string(), "blob not found: file:blob");
}

TEST_F(FsAdapterTest, ChunkedReferencesAreRefusedByEveryOperation) {
  const std::string text =
      "blob backend error: FileSystemAdapter operates on Small blobs only; chunked blobs are handled by the layer above";
  BlobRef::Manifest m{"file:m", Encoding::replicated(), {{testing::filled(1), 5}}, 5};
  const std::vector<BlobRef> refs = {BlobRef(m), *BlobRef::tree("file:t", Encoding::replicated(), testing::filled(2), 5, 1)};
  for (const auto& ref : refs) {
    EXPECT_EQ(run(rt_, fsa_->store(ref, base::Bytes::copy_from("x"))).error().to_string(), text);
    EXPECT_EQ(fetch(ref).error().to_string(), text);
    EXPECT_EQ(range(ref, 0, 1).error().to_string(), text);
    EXPECT_EQ(exists(ref).error().to_string(), text);
    EXPECT_EQ(remove(ref).error().to_string(), text);
    EXPECT_EQ(stat(ref).error().to_string(), text);
    auto items = stream(ref);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].error().to_string(), text);
  }
  // The stream store reads the whole stream, then store refuses.
  auto r = run(rt_, fsa_->store_stream(refs[0], stream_of({base::Bytes::copy_from("ab"), base::Bytes::copy_from("c")}), 3));
  EXPECT_EQ(r.error().to_string(), text);
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(FsAdapterTest, StreamsInQuarterMebibytePieces) {
  std::string big(600'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  const BlobRef ref = small(big);
  ASSERT_TRUE(store(ref, big));
  auto items = stream(ref);
  ASSERT_EQ(items.size(), 3u);
  std::string joined;
  std::vector<size_t> sizes;
  for (auto& i : items) {
    ASSERT_TRUE(i);
    sizes.push_back(i->size());
    joined += i->as_string_view();
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{262'144, 262'144, 75'712}));
  EXPECT_EQ(joined, big);

  const BlobRef empty = small("");
  ASSERT_TRUE(store(empty, ""));
  EXPECT_TRUE(stream(empty).empty());
  auto missing = stream(small("nope"));
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].error().kind, BlobErrorKind::NotFound);

  // A stream dropped early lets its reader end and give its permit back.
  ASSERT_TRUE(run(rt_, [](std::shared_ptr<FileSystemAdapter> a, BlobRef r) -> rt::Task<bool> {
    for (int i = 0; i < 80; ++i) {
      auto s = co_await a->fetch_stream(r);
      if (!s || !co_await (*s)->next()) co_return false;
    }
    co_return true;
  }(fsa_, ref)));
  ASSERT_TRUE(fetch(ref));
}

TEST_F(FsAdapterTest, LinkedShardFolderLeadingOutsideIsRefusedEverywhere) {
  const BlobRef ref = small("secret");
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  const fs::path planted = outside / hex32(ref.as_small()->hash);
  write_file(planted, "secret");
  fs::create_directories(root_);
  fs::create_directory_symlink(outside, file_of(ref).parent_path());

  auto stored = store(ref, "secret");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().to_string(), "blob backend error: fs adapter: shard dir escapes root (parent=\"" +
                                            fs::canonical(outside).string() + "\" root=\"" +
                                            fs::canonical(root_).string() + "\")");
  const std::string escape = "blob backend error: fs adapter: resolved blob path escapes adapter root";
  EXPECT_EQ(fetch(ref).error().to_string(), escape);
  EXPECT_EQ(range(ref, 0, 2).error().to_string(), escape);
  EXPECT_EQ(exists(ref).error().to_string(), escape);
  auto items = stream(ref);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].error().to_string(), escape);
  EXPECT_EQ(stat(ref).error().to_string(), escape);
  // The fault this guards against: delete through the link unlinking the
  // file outside the root.
  EXPECT_EQ(remove(ref).error().to_string(), escape);
  EXPECT_EQ(read_file(planted), bytes_of("secret"));
}

TEST_F(FsAdapterTest, LinkedBlobFileIsRefusedAndDeleteRemovesOnlyTheLink) {
  const BlobRef ref = small("payload");
  ASSERT_TRUE(store(ref, "payload"));
  const fs::path outside = tmp_ / "outside.txt";
  write_file(outside, "payload");
  fs::remove(file_of(ref));
  fs::create_symlink(outside, file_of(ref));
  const std::string escape = "blob backend error: fs adapter: resolved blob path escapes adapter root";
  EXPECT_EQ(fetch(ref).error().to_string(), escape);
  EXPECT_EQ(exists(ref).error().to_string(), escape);
  EXPECT_EQ(stat(ref).error().to_string(), escape);
  ASSERT_TRUE(remove(ref));
  EXPECT_FALSE(fs::is_symlink(file_of(ref)));
  EXPECT_EQ(read_file(outside), bytes_of("payload"));
  // Storing again replaces a planted link with the real file.
  fs::create_symlink(outside, file_of(ref));
  ASSERT_TRUE(store(ref, "payload"));
  EXPECT_FALSE(fs::is_symlink(file_of(ref)));
}

TEST_F(FsAdapterTest, PublishAndResolveThroughTheAdapter) {
  auto refused = run(rt_, publish_blob(fsa_, "mesh://x", base::Bytes::copy_from("a")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "blob scheme not supported: mesh://x");
  EXPECT_FALSE(fs::exists(root_));

  auto frame = run(rt_, publish_blob(fsa_, "file:doc", base::Bytes::copy_from("content")));
  ASSERT_TRUE(frame);
  auto back = run(rt_, resolve_payload(fsa_, base::Bytes(std::vector<uint8_t>(*frame))));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_string_view(), "content");
  // Altered bytes on disk are caught by the resolve.
  auto ref = **BlobRef::decode(*frame);
  write_file(file_of(ref), "CONTENT");
  auto altered = run(rt_, resolve_payload(fsa_, base::Bytes(std::vector<uint8_t>(*frame))));
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().kind, BlobErrorKind::HashMismatch);
  EXPECT_EQ(altered.error().expected, ref.as_small()->hash);

  EXPECT_TRUE(run(rt_, fsa_->list())->empty());
  EXPECT_TRUE(run(rt_, fsa_->prefetch(ref)));
  EXPECT_FALSE(fsa_->flag_query());
  EXPECT_EQ(fsa_->accepted_schemes(), std::vector<std::string>{"file"});
}

TEST(SanitizeUri, CutsAndEscapes) {
  EXPECT_EQ(sanitize_uri_for_error(std::string(300, 'a')), std::string(256, 'a') + "\u2026");
  EXPECT_EQ(sanitize_uri_for_error(std::string(256, 'a')), std::string(256, 'a'));
  EXPECT_EQ(sanitize_uri_for_error("file:a\tb\n"), "file:a\\x09b\\x0A");
  EXPECT_EQ(sanitize_uri_for_error("x\u0085y\u007f\u00e9"), "x\\x85y\\x7F\u00e9");
  // A two-byte character across byte 256 is cut before it.
  const std::string split = std::string(255, 'a') + "\u00e9" + "zz";
  EXPECT_EQ(sanitize_uri_for_error(split), std::string(255, 'a') + "\u2026");
}

}  // namespace
}  // namespace zav::brimholt
