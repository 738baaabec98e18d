#include "sdk/enroll/device_enrollment.h"

#include <unistd.h>

#include <cstring>

#include "base/fs.h"
#include "base/fs_error.h"
#include "base/hex.h"
#include "base/json_record.h"
#include "base/saturating.h"
#include "base/secure.h"
#include "sdk/pretty_json.h"
#include "sdk/trust/trust_file.h"

namespace zav::sdk::enroll {
namespace fs = std::filesystem;
namespace json = base::json;

namespace {

struct DeviceEnrollmentFile {
  std::string device_seed;
  std::string chain;
  std::string rendezvous;
  uint64_t enrolled_at = 0;
  static constexpr auto json_record() {
    return json::record<DeviceEnrollmentFile>(
        "struct DeviceEnrollmentFile", json::field("device_seed", &DeviceEnrollmentFile::device_seed),
        json::field("chain", &DeviceEnrollmentFile::chain),
        json::with_default("rendezvous", &DeviceEnrollmentFile::rendezvous),
        json::field("enrolled_at", &DeviceEnrollmentFile::enrolled_at));
  }
};

// Wipes the secret texts and bytes it holds when it goes.
struct SecretScope {
  std::string* text = nullptr;
  std::vector<uint8_t>* bytes = nullptr;
  ~SecretScope() {
    if (text) base::secure_zero(std::span(reinterpret_cast<uint8_t*>(text->data()), text->size()));
    if (bytes) base::secure_zero(*bytes);
  }
};

DeviceEnrollmentError file_io(const fs::path& p, std::string m) { return {DeviceEnrollmentErrorKind::Io, p, std::move(m)}; }
DeviceEnrollmentError file_corrupt(const fs::path& p, std::string m) {
  return {DeviceEnrollmentErrorKind::Corrupt, p, std::move(m)};
}

std::string refusal(const fs::path& path, const base::FsError& e) {
  const std::string p = path.string();
  switch (e.kind) {
    case base::FsErrorKind::is_symlink:
    case base::FsErrorKind::not_regular_file:
      return p + " is not a regular file; refusing to read secret material from it (kind: not_regular_file)";
    default:
      return "cannot read " + p + ": " + (e.code ? base::os_error_text(e.code.value()) : e.to_string());
  }
}

}  // namespace

std::string DeviceEnrollmentError::to_string() const {
  if (kind == DeviceEnrollmentErrorKind::Io) return "device enrollment I/O at " + path.string() + ": " + message;
  return "device enrollment at " + path.string() + " is corrupt: " + message;
}

std::optional<std::vector<uint8_t>> hex_to_vec(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  auto v = base::hex::decode(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::string hex_lower(std::span<const uint8_t> bytes) { return base::hex::encode(bytes); }

base::Result<std::optional<DeviceEnrollment>, DeviceEnrollmentError> DeviceEnrollment::load(const fs::path& path) {
  auto opened = base::open_nofollow(path);
  if (!opened) {
    if (opened.error().kind == base::FsErrorKind::not_found) return std::optional<DeviceEnrollment>();
    return base::fail(file_io(path, refusal(path, opened.error())));
  }
  const base::FileStat& st = opened->stat;
  const uid_t euid = ::geteuid();
  if (st.uid != euid) {
    return base::fail(file_io(path, path.string() + " is owned by uid " + std::to_string(st.uid) +
                                   ", not by this process (uid " + std::to_string(euid) +
                                   "); refusing to trust secret material supplied by another user (kind: foreign_owner)"));
  }
  if ((st.mode & 077) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "0o%o", static_cast<unsigned>(st.mode & 0777));
    return base::fail(file_io(path, path.string() + " has mode " + mode +
                                   "; it holds secret material and must not be group- or world-accessible. Run `chmod "
                                   "600 " + path.string() + "` (kind: permissive_mode)"));
  }
  auto text = opened->file.read_to_end(1 << 20);
  if (!text) return base::fail(file_io(path, text.error().code ? base::os_error_text(text.error().code.value())
                                                          : text.error().to_string()));
  SecretScope wipe_text{&*text, nullptr};
  auto file = json::decode<DeviceEnrollmentFile>(*text);
  if (!file) return base::fail(file_corrupt(path, file.error().to_string()));
  SecretScope wipe_seed_text{&file->device_seed, nullptr};
  auto seed = hex_to_vec(file->device_seed);
  if (!seed) return base::fail(file_corrupt(path, "device_seed is not valid hex"));
  SecretScope wipe_seed{nullptr, &*seed};
  auto device = Identity::from_bytes(*seed);
  if (!device) return base::fail(file_corrupt(path, "device_seed is not a 32-byte ed25519 seed"));
  auto chain_bytes = hex_to_vec(file->chain);
  if (!chain_bytes) return base::fail(file_corrupt(path, "chain is not valid hex"));
  auto chain = DelegationChain::from_bytes(*chain_bytes);
  if (!chain) return base::fail(file_corrupt(path, "chain: " + chain.error().to_string()));
  return std::optional<DeviceEnrollment>(
      DeviceEnrollment{std::move(*device), std::move(*chain), std::move(file->rendezvous), file->enrolled_at});
}

std::string DeviceEnrollment::to_text() const {
  auto seed = device.keypair().secret_bytes();
  DeviceEnrollmentFile file;
  file.device_seed = hex_lower(seed.span());
  file.chain = hex_lower(chain.to_bytes());
  file.rendezvous = rendezvous;
  file.enrolled_at = enrolled_at;
  SecretScope wipe{&file.device_seed, nullptr};
  std::string compact = json::encode(file);
  SecretScope wipe_compact{&compact, nullptr};
  return pretty_json(compact);
}

base::Result<void, DeviceEnrollmentError> DeviceEnrollment::save(const fs::path& path) const {
  // Folders made for a file that holds a secret seed are the owner's alone.
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    if (auto made = base::create_dirs(parent, base::kOwnerOnlyDirMode); !made) {
      const auto& e = made.error();
      return base::fail(file_io(path, e.code ? base::os_error_text(e.code.value()) : e.to_string()));
    }
  }
  std::string text = to_text();
  SecretScope wipe{&text, nullptr};
  const std::string ext = trust::pid_temp_extension() + "." + std::to_string(SAVE_SEQ.fetch_add(1));
  auto saved = trust::save_owner_only(path, trust::temp_path_for(path, ext), text);
  if (!saved) return base::fail(file_io(path, saved.error()));
  return {};
}

bool DeviceEnrollment::needs_renewal(uint64_t window_seconds, uint64_t now) const {
  return base::saturating_add(now, window_seconds) >= expires_at();
}

bool DeviceEnrollment::is_valid(const zura::RevocationRegistry& registry, uint64_t skew_seconds) const {
  return DelegationChain::verify(chain, device.entity_id(), root(), registry, skew_seconds).has_value();
}

}  // namespace zav::sdk::enroll
