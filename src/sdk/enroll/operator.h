// OperatorEnrollment: the operator side of device enrollment for one mesh
// root. It mints single-use invites, approves signed join requests into
// root -> device delegation chains, records devices, and revokes or
// forgets them; it also answers renewals (renewal_service.h).
//
// Approval is invite-as-authorization: an outstanding invite plus proof of
// the device key. A device that was revoked (a floor above 0 in the
// revocation store, or a `revoked_at` in its record) is refused with
// EnrollmentDenied: a fresh chain would let it back in, since revocation
// raises the device's issuer floor and leaves its own root-issued chain
// valid until that chain's TTL.
//
// Safe for concurrent use and shared by reference counting. The invite
// ledger and the outstanding invites have separate mutexes, never held
// together, nor while signing or doing file I/O. Approval, revocation and
// forgetting block on the trust files' locks: call them from the blocking
// pool. Invites and ledger live in memory only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/clock.h"
#include "base/error.h"
#include "sdk/delegation.h"
#include "sdk/enroll/records.h"
#include "sdk/identity.h"
#include "sdk/trust/device_registry.h"
#include "sdk/trust/revocation_store.h"

namespace zav::sdk::enroll {

inline constexpr size_t kMaxLedgerEntries = 4096;

enum class OperatorErrorKind : uint8_t { NoMatchingInvite, EnrollmentDenied, ZeroFloor, Rejected, Registry, Revocation };

struct OperatorError {
  OperatorErrorKind kind{};
  EnrollmentError enrollment;  // Rejected
  std::string detail;          // Registry, Revocation: the store's own text

  [[nodiscard]] static OperatorError of(OperatorErrorKind k) { return {k, {}, {}}; }
  [[nodiscard]] static OperatorError rejected(EnrollmentError e) { return {OperatorErrorKind::Rejected, std::move(e), {}}; }
  [[nodiscard]] std::string to_string() const;
  // The code of a denied outcome: 2 no invite, 7 denied, 6 operator-side,
  // and by enrollment error 1 malformed, 3 expired, 4 untrusted, 5 used,
  // 8 not renewable.
  [[nodiscard]] uint16_t code() const;
};

struct Enrollment {
  DelegationChain chain;
  std::string name;
  std::vector<std::string> tags;
  zura::EntityId device;
};

class OperatorEnrollment {
 public:
  // `clock` gives "now" (Unix seconds, 0 before 1970) to the operations that
  // read the time themselves; the process clock when null.
  OperatorEnrollment(Identity root, std::filesystem::path registry_path, std::filesystem::path revocation_path,
                     std::shared_ptr<const base::Clock> clock = nullptr);

  [[nodiscard]] const Identity& root() const { return root_; }
  [[nodiscard]] const std::filesystem::path& registry_path() const { return registry_path_; }
  [[nodiscard]] const std::filesystem::path& revocation_path() const { return revocation_path_; }
  [[nodiscard]] uint64_t now() const;

  // Expires `ttl_seconds` from now (saturating); a failing random source
  // ends the process rather than mint a predictable nonce.
  InviteToken invite(std::string rendezvous, uint64_t ttl_seconds);
  // Outstanding invites still valid at `now`; expired ones are dropped.
  [[nodiscard]] std::vector<InviteToken> pending_invites(uint64_t now);

  [[nodiscard]] base::Result<Enrollment, OperatorError> approve_at(const JoinRequest& request, uint64_t now,
                                                                   uint64_t grant_ttl_seconds, uint8_t max_depth);
  // The served form: request bytes in, outcome bytes out; never fails.
  [[nodiscard]] std::vector<uint8_t> handle_join_request(std::span<const uint8_t> request, uint64_t grant_ttl_seconds,
                                                         uint8_t max_depth);
  // `record` with the `revoked_at` of an earlier revoked record, or its own
  // `enrolled_at` when the store holds a floor for the device.
  [[nodiscard]] base::Result<trust::DeviceRecord, OperatorError> carry_forward_revocation(trust::DeviceRecord record) const;
  // Floor 1 for the device (everything it issued at generation 0), then
  // the stamp in its record.
  [[nodiscard]] base::Result<void, OperatorError> revoke(const zura::EntityId& device, uint64_t now);
  [[nodiscard]] base::Result<bool, OperatorError> forget(const zura::EntityId& device);

 private:
  [[nodiscard]] base::Result<void, OperatorError> refuse_revoked(const zura::EntityId& device) const;

  std::filesystem::path registry_path_;
  std::filesystem::path revocation_path_;
  Identity root_;
  std::shared_ptr<const base::Clock> clock_;
  std::mutex ledger_mu_;
  absl::flat_hash_map<Nonce, uint64_t> ledger_;  // under ledger_mu_
  std::mutex outstanding_mu_;
  absl::flat_hash_map<Nonce, InviteToken> outstanding_;  // under outstanding_mu_
};

}  // namespace zav::sdk::enroll
