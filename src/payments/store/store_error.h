// StoreError: the failure of the locked JSON file store, an I/O problem or
// a document that does not read. Both kinds carry the path concerned and
// the underlying error's text, never the error object. Plain value type.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace zav::base {
struct FsError;
}

namespace zav::payments {

enum class StoreErrorKind : uint8_t {
  Io,       // "payment store I/O error at {path}: {message}"
  Corrupt,  // "payment store at {path} is corrupt: {message}"
};

struct StoreError {
  StoreErrorKind kind{};
  std::string path;
  std::string message;

  static StoreError io(const std::filesystem::path& path, std::string message);
  // From a file helper's failure: the operating system's own text when
  // there is one.
  static StoreError io(const std::filesystem::path& path, const base::FsError& e);
  static StoreError corrupt(const std::filesystem::path& path, std::string message);

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const StoreError&, const StoreError&) = default;
};

// A path as text, bytes that are not UTF-8 shown as U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);
// The text of a file helper's failure, as the store and the billing log
// show it: the operating system's text when there is one.
[[nodiscard]] std::string fs_error_text(const base::FsError& e);

}  // namespace zav::payments
