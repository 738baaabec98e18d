// The enrollment records a device and an operator exchange, their byte
// forms, the bytes their signatures cover, the rendezvous locator, the
// root fingerprint people compare, and the area's two error types.
//
// Every record starts with a 4-byte magic whose last character is the
// version, uses little-endian integers and u32 length prefixes, and must
// be consumed exactly. Readers are total: any input yields a record or an
// error, and none allocates more than its input's length (the join
// request's tag list is capped at 64 before it is read).
//
// All types here are immutable value types.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/delegation.h"
#include "zura/identity/entity_id.h"
#include "zura/identity/token_error.h"

namespace zav::sdk::enroll {

using Nonce = std::array<uint8_t, 16>;
using Signature = std::array<uint8_t, 64>;

inline constexpr std::string_view kInviteMagic = "ZMI1";
inline constexpr std::string_view kJoinMagic = "ZMJ1";
inline constexpr std::string_view kRenewalMagic = "ZMR1";
inline constexpr std::string_view kOutcomeMagic = "ZMO1";
inline constexpr std::string_view kInvitePrefix = "zav-invite:";
inline constexpr std::string_view kJoinTag = "zav-mesh enrollment join-request v1";
inline constexpr std::string_view kRenewalTag = "zav-mesh enrollment renewal-request v1";
inline constexpr std::string_view kFingerprintTag = "zav-mesh root-fingerprint v1";
static_assert(kJoinTag.size() == 35 && kRenewalTag.size() == 38 && kFingerprintTag.size() == 28);
inline constexpr size_t kMaxJoinTags = 64;

enum class EnrollmentErrorKind : uint8_t {
  MalformedInvite,   // "malformed invite token: {}"
  MalformedRequest,  // "malformed join request: {}"
  BadSignature,
  InviteExpired,
  WrongNonce,
  WrongRoot,
  InviteUsed,
  LedgerSaturated,
  NotRenewable,
  StaleRenewal,
  Token,  // the token error's own text
};

struct EnrollmentError {
  EnrollmentErrorKind kind{};
  std::string reason;            // MalformedInvite, MalformedRequest
  zura::TokenError token{};      // Token

  [[nodiscard]] static EnrollmentError of(EnrollmentErrorKind k) { return {k, {}, {}}; }
  [[nodiscard]] static EnrollmentError malformed_invite(std::string r) { return {EnrollmentErrorKind::MalformedInvite, std::move(r), {}}; }
  [[nodiscard]] static EnrollmentError malformed_request(std::string r) {
    return {EnrollmentErrorKind::MalformedRequest, std::move(r), {}};
  }
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const EnrollmentError&, const EnrollmentError&) = default;
};

enum class JoinErrorKind : uint8_t { Rejected, MalformedChain, Untrusted, MalformedOutcome };

struct JoinError {
  JoinErrorKind kind{};
  uint16_t code = 0;          // Rejected
  std::string message;        // Rejected: the operator's text; MalformedOutcome: the reason
  zura::TokenError token{};   // MalformedChain

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const JoinError&, const JoinError&) = default;
};

// A cursor over a record's bytes.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  [[nodiscard]] size_t remaining() const { return b_.size() - at_; }
  [[nodiscard]] std::optional<uint32_t> take_u32();
  // A u32 length and that many bytes, checked as UTF-8.
  [[nodiscard]] std::optional<std::string> take_lp_string();

 private:
  std::span<const uint8_t> b_;
  size_t at_ = 0;
};

struct InviteToken {
  zura::EntityId root;
  Nonce nonce{};
  uint64_t expires_at = 0;
  std::string rendezvous;

  [[nodiscard]] std::vector<uint8_t> to_bytes() const;
  [[nodiscard]] static base::Result<InviteToken, EnrollmentError> from_bytes(std::span<const uint8_t> bytes);
  // "zav-invite:" and the URL-safe, unpadded Base64 of the bytes.
  [[nodiscard]] std::string encode() const;
  [[nodiscard]] static base::Result<InviteToken, EnrollmentError> decode(std::string_view text);
  friend bool operator==(const InviteToken&, const InviteToken&) = default;
};

struct JoinRequest {
  zura::EntityId device;
  Nonce nonce{};
  zura::EntityId root;
  Signature signature{};
  std::string name;
  std::vector<std::string> tags;

  [[nodiscard]] std::vector<uint8_t> to_bytes() const;
  [[nodiscard]] static base::Result<JoinRequest, EnrollmentError> from_bytes(std::span<const uint8_t> bytes);
  // Strict Ed25519 of the device key over the join challenge: proves only
  // that the sender holds the device key. BadSignature otherwise.
  [[nodiscard]] base::Result<void, EnrollmentError> verify_self_signature() const;
  friend bool operator==(const JoinRequest&, const JoinRequest&) = default;
};

struct RenewalRequest {
  zura::EntityId device;
  zura::EntityId root;
  uint64_t issued_at = 0;
  Signature signature{};
  std::vector<uint8_t> chain;

  [[nodiscard]] std::vector<uint8_t> to_bytes() const;
  // MalformedRequest with the renewal reader's reasons.
  [[nodiscard]] static base::Result<RenewalRequest, EnrollmentError> from_bytes(std::span<const uint8_t> bytes);
  friend bool operator==(const RenewalRequest&, const RenewalRequest&) = default;
};

struct JoinOutcome {
  bool admitted = false;
  std::vector<uint8_t> chain;  // admitted: token-chain bytes, parsed only by into_chain
  uint16_t code = 0;           // rejected
  std::string message;         // rejected

  [[nodiscard]] static JoinOutcome admit(std::vector<uint8_t> chain) { return {true, std::move(chain), 0, {}}; }
  [[nodiscard]] static JoinOutcome reject(uint16_t code, std::string message) {
    return {false, {}, code, std::move(message)};
  }
  [[nodiscard]] std::vector<uint8_t> to_bytes() const;
  [[nodiscard]] static base::Result<JoinOutcome, JoinError> from_bytes(std::span<const uint8_t> bytes);
  // The granted chain once it verifies for `device` under `invite_root`
  // (no floors, 60 s of skew): a device never keeps a grant rooted elsewhere
  // or made out to another key.
  [[nodiscard]] base::Result<DelegationChain, JoinError> into_chain(const zura::EntityId& device,
                                                                    const zura::EntityId& invite_root) const;
  friend bool operator==(const JoinOutcome&, const JoinOutcome&) = default;
};

// "address|64 hex digits|decimal node id".
struct Rendezvous {
  std::string address;
  std::array<uint8_t, 32> key{};
  uint64_t node_id = 0;

  [[nodiscard]] static std::optional<Rendezvous> decode(std::string_view text);
  [[nodiscard]] std::string to_string() const;
};

[[nodiscard]] std::vector<uint8_t> join_challenge(const zura::EntityId& device, std::string_view name,
                                                  std::span<const std::string> tags, const Nonce& nonce,
                                                  const zura::EntityId& root);
[[nodiscard]] std::vector<uint8_t> renewal_challenge(const zura::EntityId& device, std::span<const uint8_t> chain,
                                                     const zura::EntityId& root, uint64_t issued_at);
// Strict Ed25519 of `device` over `message`.
[[nodiscard]] bool verify_device_signature(const zura::EntityId& device, std::span<const uint8_t> message,
                                           const Signature& signature);

// "A1B2-C3D4-E5F6-0789": the first 8 bytes of BLAKE3(tag || id), upper hex.
[[nodiscard]] std::string fingerprint(const zura::EntityId& id);

}  // namespace zav::sdk::enroll
