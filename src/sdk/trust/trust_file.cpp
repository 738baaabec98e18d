#include "sdk/trust/trust_file.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "base/fs.h"
#include "base/fs_error.h"

namespace zav::sdk::trust {
namespace fs = std::filesystem;

fs::path sidecar_lock_path(const fs::path& path) { return fs::path(path.string() + ".lock"); }

fs::path temp_path_for(const fs::path& path, std::string_view ext) {
  fs::path t = path;
  t.replace_extension(std::string(ext));
  return t;
}

std::string pid_temp_extension() { return "tmp." + std::to_string(::getpid()); }

base::Result<std::optional<std::string>, std::string> read_if_exists(const fs::path& path) {
  auto text = base::read_file(path, UINT64_MAX);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().kind == base::FsErrorKind::not_found) return std::optional<std::string>();
  const auto& e = text.error();
  return base::fail(e.code ? base::os_error_text(e.code.value()) : e.to_string());
}

base::Result<void, std::string> make_parent_dirs(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return base::fail(base::os_error_text(ec.value()));
  return {};
}

base::Result<void, std::string> save_owner_only(const fs::path& path, const fs::path& temp, std::string_view text) {
  base::ReplaceOptions o;
  o.mode = base::kOwnerOnlyFileMode;
  o.exact_mode = true;
  o.sync_dir = true;
  o.temp_path = temp;
  auto r = base::atomic_replace(path, text, o);
  if (!r) {
    const auto& e = r.error();
    // The folder sync comes after the rename: the new file is in place.
    if (std::string_view(e.op) == "fsync" && e.path == path.parent_path()) return {};
    return base::fail(e.code ? base::os_error_text(e.code.value()) : e.to_string());
  }
  return {};
}

std::optional<fs::path> data_base_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home) / ".local" / "share";
}

base::Result<zura::EntityId, std::string> decode_entity_hex(std::string_view text, std::string_view what) {
  if (text.size() >= 2 && text.starts_with("0x")) text.remove_prefix(2);
  if (text.size() != 64) {
    return base::fail(std::string(what) + " must be 64 hex chars, got " + std::to_string(text.size()));
  }
  std::array<uint8_t, 32> bytes{};
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 64; ++i) {
    const int n = nibble(text[i]);
    if (n < 0) return base::fail(std::string(what) + " has non-hex char at " + std::to_string(i));
    bytes[i / 2] = static_cast<uint8_t>(bytes[i / 2] | (i % 2 == 0 ? n << 4 : n));
  }
  return zura::EntityId(bytes);
}

}  // namespace zav::sdk::trust
