#include "brimholt/dir/dir_error.h"

#include <system_error>

#include "base/text_quote.h"

namespace zav::brimholt {

DirError DirError::from_errno(int err) {
  DirError e = io(std::error_code(err, std::system_category()).message() + " (os error " + std::to_string(err) + ")");
  e.os_error = err;
  return e;
}

std::string DirError::to_string() const {
  switch (kind) {
    case DirErrorKind::Io: return "dir transfer io: " + text;
    case DirErrorKind::Blob: return "dir transfer blob: " + blob.to_string();
    case DirErrorKind::UnsafePath: return "dir transfer: unsafe manifest path " + base::quoted_form(text);
    case DirErrorKind::BadManifest: return "dir transfer: bad manifest: " + text;
  }
  return {};
}

}  // namespace zav::brimholt
