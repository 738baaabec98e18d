// DeviceEnrollment: what a joined device keeps across restarts: its own
// identity (seed), its root -> device grant and where to dial to renew. Its
// file holds the secret seed, so it is written owner-only and read only
// from a regular file owned by this process's user with no group or other
// permission bits, checked on the opened descriptor (a path swapped after a
// check cannot fool it; a symbolic link is refused).
//
// File: {"device_seed": hex, "chain": hex, "rendezvous": text,
// "enrolled_at": u64}, pretty-printed. No lock: the record belongs to one
// device process; concurrent saves use distinct temporary names and the
// last rename wins. Plain value type; load and save block on file I/O.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "sdk/delegation.h"
#include "sdk/identity.h"

namespace zav::sdk::enroll {

enum class DeviceEnrollmentErrorKind : uint8_t { Io, Corrupt };

struct DeviceEnrollmentError {
  DeviceEnrollmentErrorKind kind{};
  std::filesystem::path path;
  std::string message;

  // "device enrollment I/O at {}: {}" / "device enrollment at {} is corrupt: {}"
  [[nodiscard]] std::string to_string() const;
};

// An optional "0x", then an even number of hex digits of either case.
[[nodiscard]] std::optional<std::vector<uint8_t>> hex_to_vec(std::string_view text);
[[nodiscard]] std::string hex_lower(std::span<const uint8_t> bytes);

struct DeviceEnrollment {
  Identity device;
  DelegationChain chain;
  std::string rendezvous;
  uint64_t enrolled_at = 0;

  // None when no file exists at `path`.
  [[nodiscard]] static base::Result<std::optional<DeviceEnrollment>, DeviceEnrollmentError> load(
      const std::filesystem::path& path);
  // Mode 0600 whatever the umask, replacing an existing file atomically.
  [[nodiscard]] base::Result<void, DeviceEnrollmentError> save(const std::filesystem::path& path) const;
  [[nodiscard]] std::string to_text() const;

  [[nodiscard]] const zura::EntityId& root() const { return chain.root(); }
  [[nodiscard]] uint64_t expires_at() const { return chain.expires_at(); }
  // now + window (saturating) reaches the chain's expiry.
  [[nodiscard]] bool needs_renewal(uint64_t window_seconds, uint64_t now) const;
  [[nodiscard]] bool is_valid(const zura::RevocationRegistry& registry, uint64_t skew_seconds) const;
};

// Process-wide sequence of save temporary names ("tmp.{pid}.{seq}").
inline std::atomic<uint64_t> SAVE_SEQ{0};

}  // namespace zav::sdk::enroll
