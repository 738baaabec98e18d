#include "payments/store/store_error.h"

#include "base/fs_error.h"
#include "payments/text_lossy.h"

namespace zav::payments {

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string fs_error_text(const base::FsError& e) {
  if (e.code) return base::os_error_text(e.code.value());
  return e.to_string();
}

StoreError StoreError::io(const std::filesystem::path& path, std::string message) {
  return {StoreErrorKind::Io, path_text(path), std::move(message)};
}

StoreError StoreError::io(const std::filesystem::path& path, const base::FsError& e) {
  return io(path, fs_error_text(e));
}

StoreError StoreError::corrupt(const std::filesystem::path& path, std::string message) {
  return {StoreErrorKind::Corrupt, path_text(path), std::move(message)};
}

std::string StoreError::to_string() const {
  if (kind == StoreErrorKind::Io) return "payment store I/O error at " + path + ": " + message;
  return "payment store at " + path + " is corrupt: " + message;
}

}  // namespace zav::payments
