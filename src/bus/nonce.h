// Producer nonces: the 64-bit number every batch carries so that batches of
// one producer can be told from another's (and copies of one batch from
// each other's originals do not differ).
//
// `batch_process_nonce` is drawn once per process. `PersistentProducerNonce`
// keeps one in a file across restarts: exactly 9 bytes, the version byte
// 0x01 and the nonce as a little-endian u64. Both are safe for concurrent use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace zav::bus {

// Computed on first use, from the clocks, the process id, an address and the
// thread; never 0.
[[nodiscard]] uint64_t batch_process_nonce();

struct NonceFileError {
  std::string message;
  [[nodiscard]] const std::string& to_string() const { return message; }
};

inline constexpr uint8_t kNonceFileVersion = 0x01;
inline constexpr size_t kNonceFileSize = 9;

class PersistentProducerNonce {
 public:
  // A fresh non-zero nonce written to `path` through a uniquely named
  // temporary file, synced and renamed into place.
  [[nodiscard]] static base::Result<PersistentProducerNonce, NonceFileError> create_new(
      const std::filesystem::path& path);
  // The nonce in the file at `path`; creates the file when it does not exist.
  // An existing file is never rewritten, whatever it holds.
  [[nodiscard]] static base::Result<uint64_t, NonceFileError> load_or_create(
      const std::filesystem::path& path);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] uint64_t nonce() const { return nonce_; }

 private:
  PersistentProducerNonce(std::filesystem::path p, uint64_t n) : path_(std::move(p)), nonce_(n) {}
  std::filesystem::path path_;
  uint64_t nonce_;
};

// A path as text, invalid UTF-8 sequences replaced by U+FFFD.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

}  // namespace zav::bus
