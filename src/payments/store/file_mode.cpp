#include "payments/store/file_mode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

namespace zav::payments {
namespace fs = std::filesystem;

base::Result<base::File, base::FsError> migrate_to_a_fresh_owner_only_file(const fs::path& path,
                                                                           base::File file) {
  fs::path temp = path;
  temp.replace_extension("owner-only-migrate." + std::to_string(::getpid()));
  ::unlink(temp.c_str());  // a leftover of an earlier migration; a failure shows at the create
  int fd = ::open(temp.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::FsError::from_errno("create", temp, errno));
  base::File fresh(fd, temp);
  if (::lseek(file.fd(), 0, SEEK_SET) < 0) return base::fail(base::FsError::from_errno("seek", path, errno));
  auto bytes = file.read_to_end(std::numeric_limits<uint64_t>::max());
  if (!bytes) return base::fail(std::move(bytes.error()));
  (void)file.close();  // only read from: nothing of ours can be lost
  if (auto ok = fresh.write_all(*bytes); !ok) return base::fail(std::move(ok.error()));
  if (auto ok = fresh.sync(); !ok) return base::fail(std::move(ok.error()));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return base::fail(base::FsError::from_errno("rename", path, err));
  }
  return base::File(fresh.release(), path);
}

}  // namespace zav::payments
