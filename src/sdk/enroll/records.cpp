#include "sdk/enroll/records.h"

#include <cstring>

#include "base/base64.h"
#include "base/blake3.h"
#include "base/hex.h"
#include "base/text_utf8.h"
#include "zura/identity/revocation_registry.h"

namespace zav::sdk::enroll {
namespace {

bool valid_utf8(std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < b.size()) {
    char32_t cp;
    const size_t n = base::utf8_decode(b.data() + i, b.size() - i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

uint32_t get_u32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t get_u64(const uint8_t* p) { return uint64_t(get_u32(p)) | uint64_t(get_u32(p + 4)) << 32; }
uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

class Out {
 public:
  void raw(std::span<const uint8_t> b) { v_.insert(v_.end(), b.begin(), b.end()); }
  void raw(std::string_view s) { raw(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())); }
  void u8(uint8_t x) { v_.push_back(x); }
  void u16(uint16_t x) { for (int i = 0; i < 2; ++i) v_.push_back(static_cast<uint8_t>(x >> (8 * i))); }
  void u32(uint32_t x) { for (int i = 0; i < 4; ++i) v_.push_back(static_cast<uint8_t>(x >> (8 * i))); }
  void u64(uint64_t x) { for (int i = 0; i < 8; ++i) v_.push_back(static_cast<uint8_t>(x >> (8 * i))); }
  void lp(std::span<const uint8_t> b) {
    u32(static_cast<uint32_t>(b.size()));
    raw(b);
  }
  void lp(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    raw(s);
  }
  std::vector<uint8_t> take() { return std::move(v_); }

 private:
  std::vector<uint8_t> v_;
};

bool magic_is(std::span<const uint8_t> b, std::string_view magic) {
  return std::memcmp(b.data(), magic.data(), 4) == 0;
}

}  // namespace

std::string EnrollmentError::to_string() const {
  switch (kind) {
    case EnrollmentErrorKind::MalformedInvite: return "malformed invite token: " + reason;
    case EnrollmentErrorKind::MalformedRequest: return "malformed join request: " + reason;
    case EnrollmentErrorKind::BadSignature:
      return "join request signature invalid: the device does not hold the presented key";
    case EnrollmentErrorKind::InviteExpired: return "invite has expired";
    case EnrollmentErrorKind::WrongNonce: return "join request presents the wrong invite nonce";
    case EnrollmentErrorKind::WrongRoot: return "invite/request targets a different mesh root";
    case EnrollmentErrorKind::InviteUsed: return "invite already used (single-use)";
    case EnrollmentErrorKind::LedgerSaturated: return "invite ledger saturated; retry after outstanding invites expire";
    case EnrollmentErrorKind::NotRenewable:
      return "the presented grant is not renewable (revoked, expired, or wrong mesh)";
    case EnrollmentErrorKind::StaleRenewal: return "renewal request is stale or future-dated; retry with a fresh request";
    case EnrollmentErrorKind::Token: return token.to_string();
  }
  return {};
}

std::string JoinError::to_string() const {
  switch (kind) {
    case JoinErrorKind::Rejected: return "enrollment rejected (code " + std::to_string(code) + "): " + message;
    case JoinErrorKind::MalformedChain: return "the admitted delegation is malformed: " + token.to_string();
    case JoinErrorKind::Untrusted:
      return "the admitted delegation does not anchor at the invited mesh root / this device";
    case JoinErrorKind::MalformedOutcome: return "malformed join outcome: " + message;
  }
  return {};
}

std::optional<uint32_t> Reader::take_u32() {
  if (remaining() < 4) return std::nullopt;
  const uint32_t v = get_u32(b_.data() + at_);
  at_ += 4;
  return v;
}

std::optional<std::string> Reader::take_lp_string() {
  const size_t start = at_;
  auto n = take_u32();
  if (!n || remaining() < *n) {
    at_ = start;
    return std::nullopt;
  }
  const auto bytes = b_.subspan(at_, *n);
  if (!valid_utf8(bytes)) {
    at_ = start;
    return std::nullopt;
  }
  at_ += *n;
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// ---- invite ----

std::vector<uint8_t> InviteToken::to_bytes() const {
  Out o;
  o.raw(kInviteMagic);
  o.raw(root.bytes());
  o.raw(nonce);
  o.u64(expires_at);
  o.lp(rendezvous);
  return o.take();
}

base::Result<InviteToken, EnrollmentError> InviteToken::from_bytes(std::span<const uint8_t> b) {
  const auto bad = [](const char* r) { return base::fail(EnrollmentError::malformed_invite(r)); };
  if (b.size() < 4) return bad("truncated");
  if (!magic_is(b, kInviteMagic)) return bad("bad magic or version");
  if (b.size() < 36) return bad("truncated root");
  if (b.size() < 52) return bad("truncated nonce");
  if (b.size() < 60) return bad("truncated expiry");
  InviteToken t;
  t.root = zura::EntityId(b.subspan<4, 32>());
  std::memcpy(t.nonce.data(), b.data() + 36, 16);
  t.expires_at = get_u64(b.data() + 52);
  Reader r(b.subspan(60));
  auto rv = r.take_lp_string();
  if (!rv) return bad("bad rendezvous");
  if (r.remaining() != 0) return bad("trailing bytes");
  t.rendezvous = std::move(*rv);
  return t;
}

std::string InviteToken::encode() const { return std::string(kInvitePrefix) + base::base64::encode_url(to_bytes()); }

base::Result<InviteToken, EnrollmentError> InviteToken::decode(std::string_view text) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  if (text.size() <= 10 || !text.starts_with(kInvitePrefix)) {
    return base::fail(EnrollmentError::malformed_invite("missing zav-invite: prefix"));
  }
  auto bytes = base::base64::decode_url(text.substr(kInvitePrefix.size()));
  if (!bytes) return base::fail(EnrollmentError::malformed_invite("invalid base64"));
  return from_bytes(*bytes);
}

// ---- join request ----

std::vector<uint8_t> JoinRequest::to_bytes() const {
  Out o;
  o.raw(kJoinMagic);
  o.raw(device.bytes());
  o.raw(nonce);
  o.raw(root.bytes());
  o.raw(signature);
  o.lp(name);
  o.u32(static_cast<uint32_t>(tags.size()));
  for (const auto& t : tags) o.lp(t);
  return o.take();
}

base::Result<JoinRequest, EnrollmentError> JoinRequest::from_bytes(std::span<const uint8_t> b) {
  const auto bad = [](const char* r) { return base::fail(EnrollmentError::malformed_request(r)); };
  if (b.size() < 4) return bad("truncated");
  if (!magic_is(b, kJoinMagic)) return bad("bad magic or version");
  if (b.size() < 36) return bad("truncated device");
  if (b.size() < 52) return bad("truncated nonce");
  if (b.size() < 84) return bad("truncated root");
  if (b.size() < 148) return bad("truncated signature");
  JoinRequest q;
  q.device = zura::EntityId(b.subspan<4, 32>());
  std::memcpy(q.nonce.data(), b.data() + 36, 16);
  q.root = zura::EntityId(b.subspan<52, 32>());
  std::memcpy(q.signature.data(), b.data() + 84, 64);
  Reader r(b.subspan(148));
  auto name = r.take_lp_string();
  if (!name) return bad("bad name");
  q.name = std::move(*name);
  auto count = r.take_u32();
  if (!count) return bad("truncated tag count");
  if (*count > kMaxJoinTags) return bad("too many tags");
  q.tags.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    auto tag = r.take_lp_string();
    if (!tag) return bad("bad tag");
    q.tags.push_back(std::move(*tag));
  }
  if (r.remaining() != 0) return bad("trailing bytes");
  return q;
}

std::vector<uint8_t> join_challenge(const zura::EntityId& device, std::string_view name,
                                    std::span<const std::string> tags, const Nonce& nonce,
                                    const zura::EntityId& root) {
  Out o;
  o.raw(kJoinTag);
  o.lp(device.bytes());
  o.lp(name);
  o.u32(static_cast<uint32_t>(tags.size()));
  for (const auto& t : tags) o.lp(t);
  o.raw(nonce);
  o.lp(root.bytes());
  return o.take();
}

std::vector<uint8_t> renewal_challenge(const zura::EntityId& device, std::span<const uint8_t> chain,
                                       const zura::EntityId& root, uint64_t issued_at) {
  Out o;
  o.raw(kRenewalTag);
  o.lp(device.bytes());
  o.lp(chain);
  o.lp(root.bytes());
  o.u64(issued_at);
  return o.take();
}

bool verify_device_signature(const zura::EntityId& device, std::span<const uint8_t> message,
                             const Signature& signature) {
  return device.verify(message, signature) == base::VerifyOutcome::Valid;
}

base::Result<void, EnrollmentError> JoinRequest::verify_self_signature() const {
  const auto challenge = join_challenge(device, name, tags, nonce, root);
  if (!verify_device_signature(device, challenge, signature)) {
    return base::fail(EnrollmentError::of(EnrollmentErrorKind::BadSignature));
  }
  return {};
}

// ---- renewal request ----

std::vector<uint8_t> RenewalRequest::to_bytes() const {
  Out o;
  o.raw(kRenewalMagic);
  o.raw(device.bytes());
  o.raw(root.bytes());
  o.u64(issued_at);
  o.raw(signature);
  o.lp(chain);
  return o.take();
}

base::Result<RenewalRequest, EnrollmentError> RenewalRequest::from_bytes(std::span<const uint8_t> b) {
  const auto bad = [](const char* r) { return base::fail(EnrollmentError::malformed_request(r)); };
  if (b.size() < 4) return bad("truncated");
  if (!magic_is(b, kRenewalMagic)) return bad("bad magic or version");
  if (b.size() < 36) return bad("truncated device");
  if (b.size() < 68) return bad("truncated root");
  if (b.size() < 76) return bad("truncated issued_at");
  if (b.size() < 140) return bad("truncated signature");
  if (b.size() < 144) return bad("bad chain");
  const uint64_t c = get_u32(b.data() + 140);
  if (b.size() < 144 + c) return bad("bad chain");
  if (b.size() > 144 + c) return bad("trailing bytes");
  RenewalRequest q;
  q.device = zura::EntityId(b.subspan<4, 32>());
  q.root = zura::EntityId(b.subspan<36, 32>());
  q.issued_at = get_u64(b.data() + 68);
  std::memcpy(q.signature.data(), b.data() + 76, 64);
  q.chain.assign(b.begin() + 144, b.end());
  return q;
}

// ---- outcome ----

std::vector<uint8_t> JoinOutcome::to_bytes() const {
  Out o;
  o.raw(kOutcomeMagic);
  if (admitted) {
    o.u8(0);
    o.lp(chain);
  } else {
    o.u8(1);
    o.u16(code);
    o.lp(message);
  }
  return o.take();
}

base::Result<JoinOutcome, JoinError> JoinOutcome::from_bytes(std::span<const uint8_t> b) {
  const auto bad = [](const char* r) { return base::fail(JoinError{JoinErrorKind::MalformedOutcome, 0, r, {}}); };
  if (b.size() < 4) return bad("truncated");
  if (!magic_is(b, kOutcomeMagic)) return bad("bad magic or version");
  if (b.size() == 4) return bad("truncated tag");
  if (b[4] == 0) {
    if (b.size() < 9) return bad("bad chain");
    const uint64_t c = get_u32(b.data() + 5);
    if (b.size() < 9 + c) return bad("bad chain");
    if (b.size() > 9 + c) return bad("trailing bytes");
    return admit(std::vector<uint8_t>(b.begin() + 9, b.end()));
  }
  if (b[4] == 1) {
    if (b.size() < 7) return bad("truncated code");
    const uint16_t code = get_u16(b.data() + 5);
    Reader r(b.subspan(7));
    auto msg = r.take_lp_string();
    if (!msg) return bad("bad message");
    if (r.remaining() != 0) return bad("trailing bytes");
    return reject(code, std::move(*msg));
  }
  return bad("unknown outcome tag");
}

base::Result<DelegationChain, JoinError> JoinOutcome::into_chain(const zura::EntityId& device,
                                                                 const zura::EntityId& invite_root) const {
  if (!admitted) return base::fail(JoinError{JoinErrorKind::Rejected, code, message, {}});
  auto parsed = DelegationChain::from_bytes(chain);
  if (!parsed) return base::fail(JoinError{JoinErrorKind::MalformedChain, 0, {}, parsed.error()});
  const zura::RevocationRegistry none;
  if (!DelegationChain::verify(*parsed, device, invite_root, none, 60)) {
    return base::fail(JoinError{JoinErrorKind::Untrusted, 0, {}, {}});
  }
  return std::move(*parsed);
}

// ---- rendezvous and fingerprint ----

std::optional<Rendezvous> Rendezvous::decode(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t bar = text.find('|', start);
    parts.push_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (parts.size() != 3 || parts[0].empty() || parts[1].size() != 64) return std::nullopt;
  Rendezvous r;
  r.address = std::string(parts[0]);
  if (!base::hex::decode_into(parts[1], r.key)) return std::nullopt;
  std::string_view id = parts[2];
  if (!id.empty() && id.front() == '+') id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  r.node_id = v;
  return r;
}

std::string Rendezvous::to_string() const { return address + "|" + base::hex::encode(key) + "|" + std::to_string(node_id); }

std::string fingerprint(const zura::EntityId& id) {
  std::vector<uint8_t> in(kFingerprintTag.begin(), kFingerprintTag.end());
  in.insert(in.end(), id.bytes().begin(), id.bytes().end());
  const auto digest = base::blake3_hash(in);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    if (i > 0 && i % 2 == 0) out.push_back('-');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace zav::sdk::enroll
