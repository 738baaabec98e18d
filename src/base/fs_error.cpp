#include "base/fs_error.h"

#include <cerrno>

namespace zav::base {

std::string_view fs_error_kind_text(FsErrorKind kind) {
  switch (kind) {
    case FsErrorKind::io: return "I/O error";
    case FsErrorKind::not_found: return "not found";
    case FsErrorKind::is_symlink: return "is a symlink";
    case FsErrorKind::not_regular_file: return "not a regular file";
    case FsErrorKind::wrong_owner: return "wrong owner";
    case FsErrorKind::too_permissive: return "too permissive mode";
    case FsErrorKind::too_large: return "file too large";
  }
  return "I/O error";
}

std::string os_error_text(int err) {
  return std::error_code(err, std::system_category()).message() + " (os error " + std::to_string(err) + ")";
}

FsError FsError::from_errno(const char* op, std::filesystem::path path, int err) {
  FsError e;
  e.kind = err == ENOENT ? FsErrorKind::not_found : FsErrorKind::io;
  e.op = op;
  e.path = std::move(path);
  e.code = std::error_code(err, std::system_category());
  return e;
}

std::string FsError::to_string() const {
  std::string out;
  if (kind == FsErrorKind::io || kind == FsErrorKind::not_found) {
    out += op;
    out += ' ';
    out += path.string();
    out += ": ";
    out += code.message();
  } else {
    out += fs_error_kind_text(kind);
    out += ": ";
    out += path.string();
  }
  if (!detail.empty()) {
    out += " (";
    out += detail;
    out += ')';
  }
  return out;
}

}  // namespace zav::base
