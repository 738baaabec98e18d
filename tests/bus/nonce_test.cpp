#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "bus/nonce.h"
#include "support/temp_dir.h"

namespace zav::bus {
namespace {

std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
void write_bytes(const std::filesystem::path& p, std::string_view b) {
  std::ofstream(p, std::ios::binary) << b;
}

TEST(ProducerNonce, CreatedOnceThenReadBack) {
  zav::testing::TempDir dir;
  auto path = dir / "producer.nonce";
  auto first = PersistentProducerNonce::load_or_create(path);
  ASSERT_TRUE(first) << first.error().to_string();
  std::string bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 9u);
  EXPECT_EQ(bytes[0], '\x01');
  uint64_t stored = 0;
  for (int i = 8; i >= 1; --i) stored = (stored << 8) | static_cast<uint8_t>(bytes[i]);
  EXPECT_EQ(stored, *first);
  EXPECT_NE(stored, 0u);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  EXPECT_EQ(PersistentProducerNonce::load_or_create(path).value(), *first);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "an existing file is never rewritten";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary left";
}

TEST(ProducerNonce, RefusesFilesItDidNotWrite) {
  zav::testing::TempDir dir;
  const auto p = dir / "n";
  const std::string shown = p.string();
  struct Row {
    std::string content;
    std::string text;
  };
  const Row rows[] = {
      {"12345678", "producer-nonce file at " + shown + " has length 8 (expected 9 for v1)"},
      {"1234567890", "producer-nonce file at " + shown + " has length 10 (expected 9 for v1)"},
      {"", "producer-nonce file at " + shown + " has length 0 (expected 9 for v1)"},
      {std::string("\x02", 1) + "12345678",
       "producer-nonce file at " + shown + " has unknown version byte 0x02 (expected 0x01 for v1)"},
  };
  for (const auto& row : rows) {
    write_bytes(p, row.content);
    auto r = PersistentProducerNonce::load_or_create(p);
    ASSERT_FALSE(r) << row.text;
    EXPECT_EQ(r.error().to_string(), row.text);
    EXPECT_EQ(read_bytes(p), row.content) << "never repaired";
  }
  write_bytes(p, std::string("\x01\0\0\0\0\0\0\0\0", 9));
  EXPECT_EQ(PersistentProducerNonce::load_or_create(p).value(), 0u);
  auto missing_dir = PersistentProducerNonce::load_or_create(dir / "no" / "such" / "n");
  EXPECT_FALSE(missing_dir);
  EXPECT_FALSE(PersistentProducerNonce::load_or_create(dir.path())) << "a folder is not a nonce file";
}

TEST(ProducerNonce, ProcessNonceIsOneValue) {
  std::vector<uint64_t> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = batch_process_nonce(); });
  for (auto& t : threads) t.join();
  for (uint64_t v : seen) {
    EXPECT_EQ(v, seen[0]);
    EXPECT_NE(v, 0u);
  }
  EXPECT_EQ(batch_process_nonce(), seen[0]);
}

TEST(ProducerNonce, DisplayReplacesInvalidUtf8) {
  EXPECT_EQ(display_path(std::filesystem::path(std::string("/tmp/a\xff" "b"))), "/tmp/a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace zav::bus
