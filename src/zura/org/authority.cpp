#include "zura/org/authority.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/blake3.h"
#include "base/json_record.h"

namespace zav::base::json {
template <>
struct Codec<zura::org::OrgId> {
  static Result<void, JsonError> read(Reader& r, zura::org::OrgId& out) {
    auto id = zura::org::OrgId::read_json(r);
    if (!id) return fail(std::move(id.error()));
    out = *id;
    return {};
  }
  static void write(Writer& w, const zura::org::OrgId& v) { w.string(v.to_string()); }
};
template <>
struct Codec<zura::org::OrgMembershipCert> {
  static Result<void, JsonError> read(Reader& r, zura::org::OrgMembershipCert& out) {
    auto c = zura::org::OrgMembershipCert::read_json(r);
    if (!c) return fail(std::move(c.error()));
    out = *c;
    return {};
  }
  static void write(Writer& w, const zura::org::OrgMembershipCert& v) { w.string(v.to_hex()); }
};
}  // namespace zav::base::json

namespace zav::zura::org {

namespace fs = std::filesystem;

namespace {

using AK = OrgAuthorityErrorKind;

OrgAuthorityError auth_error(AK k, std::string m) { return OrgAuthorityError{k, std::move(m)}; }
std::string sys_text(int e) { return std::system_category().message(e); }

OrgAuthorityError authority_io(const fs::path& p, std::string_view detail) {
  return auth_error(AK::AuthorityIo, fmt::format("authority I/O at {}: {}", p.string(), detail));
}
OrgAuthorityError file_missing(const fs::path& p) {
  return auth_error(AK::FileMissing,
                    fmt::format("authority file missing: {}; run `zav node adopt` to provision", p.string()));
}
OrgAuthorityError file_corrupt(std::string_view p, std::string_view detail) {
  return auth_error(AK::FileCorrupt, fmt::format("authority file corrupt: {} ({})", p, detail));
}
OrgAuthorityError version_unsupported(std::string_view p, uint32_t v) {
  return auth_error(AK::FileVersionUnsupported, fmt::format("authority file {} has unsupported version {}", p, v));
}
OrgAuthorityError untrusted(const fs::path& p, std::string_view reason) {
  return auth_error(AK::UntrustedDirectory,
                    fmt::format("authority directory {} is not a trusted local boundary: {}; it must be a directory "
                                "owned by the current user and not group/other-writable (owner-only 0700) \u2014 "
                                "refusing to provision or open authority state inside it",
                                p.string(), reason));
}
OrgAuthorityError permissive_mode(const fs::path& p, unsigned mode) {
  return auth_error(AK::PermissiveKeyMode,
                    fmt::format("owner audience key {} has permissive mode 0o{:o} (group/other readable); tighten "
                                "to 0600 \u2014 refusing to treat a possibly-disclosed audience key as installed",
                                p.string(), mode));
}
OrgAuthorityError cert_invalid(OrgError e) {
  return auth_error(AK::OwnerCertInvalid, fmt::format("owner certificate invalid: {}", to_string(e)));
}

struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads into a buffer that is wiped on every path out.
struct WipedBuffer {
  std::vector<uint8_t> bytes;
  ~WipedBuffer() { base::secure_zero(bytes); }
};

base::Result<void, std::string> read_all(int fd, std::vector<uint8_t>& out) {
  uint8_t buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      base::secure_zero(buf);
      return base::fail(sys_text(e));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  base::secure_zero(buf);
  return {};
}

base::Result<fs::path, OrgAuthorityError> absolute_normal(const fs::path& given, std::string_view what) {
  fs::path abs = given;
  if (!given.is_absolute()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return base::fail(authority_io(given, fmt::format("{}: {}", what, ec.message())));
    abs = cwd / given;
  }
  fs::path out;
  for (const auto& part : abs) {
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out;
}

struct MembershipJson {
  uint32_t version = 0;
  OrgId owner_org;
  OrgMembershipCert owner_cert;
  uint64_t verification_skew_secs = 0;
  static constexpr auto json_record() {
    namespace json = base::json;
    return json::record<MembershipJson>("struct NodeAuthorityConfig", json::field("version", &MembershipJson::version),
                                        json::field("owner_org", &MembershipJson::owner_org),
                                        json::field("owner_cert", &MembershipJson::owner_cert),
                                        json::with_default("verification_skew_secs",
                                                           &MembershipJson::verification_skew_secs))
        .refuse_unknown();
  }
};

// The directory itself: opened without following a link, then examined and
// tightened through that descriptor, so nothing can swap it in between.
base::Result<void, OrgAuthorityError> ensure_secure_authority_dir(const fs::path& dir) {
  auto tighten_open = [&]() -> base::Result<void, OrgAuthorityError> {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == ELOOP || e == ENOTDIR) return base::fail(untrusted(dir, "path exists but is not a directory"));
      return base::fail(authority_io(dir, "authority directory: " + sys_text(e)));
    }
    OwnedFd d(fd);
    struct stat st {};
    if (::fstat(d.fd, &st) != 0) return base::fail(authority_io(dir, "authority directory: " + sys_text(errno)));
    if (!S_ISDIR(st.st_mode)) return base::fail(untrusted(dir, "path exists but is not a directory"));
    const uid_t euid = ::geteuid();
    if (st.st_uid != euid)
      return base::fail(
          untrusted(dir, fmt::format("owned by uid {}, not the current effective user {}", st.st_uid, euid)));
    if (st.st_mode & 022)
      return base::fail(untrusted(dir, fmt::format("group/other-writable (mode {:04o})", st.st_mode & 0777)));
    if (::fchmod(d.fd, 0700) != 0) return base::fail(authority_io(dir, "authority directory: " + sys_text(errno)));
    return {};
  };

  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) return tighten_open();
  if (errno != ENOENT) return base::fail(authority_io(dir, "authority directory: " + sys_text(errno)));
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty();) {
    struct stat s {};
    if (::stat(p.c_str(), &s) == 0) break;
    missing.push_back(p);
    const fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return base::fail(authority_io(dir, "authority directory: " + sys_text(errno)));
  if (auto v = validate_unix_ancestor_chain(dir); !v) return v;
  return tighten_open();
}

}  // namespace

OrgAuthorityError already_owned(const OrgId& installed, const OrgId& candidate) {
  return auth_error(AK::AlreadyOwned,
                    fmt::format("node already owned by org {}; refusing adoption by {} (one node one owner). To "
                                "transfer, remove the WHOLE authority directory and re-adopt \u2014 deleting only "
                                "the membership file leaves the previous org's audience key in place, and the new "
                                "org's private capabilities would be sealed under a key that org does not control",
                                installed.to_string(), candidate.to_string()));
}

OrgAuthorityError emission_without_authority() {
  return auth_error(AK::EmissionWithoutAuthority,
                    "owner-cert emission requires an installed node authority; run `zav node adopt` and configure "
                    "the authority directory first");
}

OrgAuthorityError sensing_root_collision(const OrgId& org) {
  return auth_error(AK::SensingRootCollision,
                    fmt::format("explicit sensing fleet root collides with the canonical sensing commitment for org "
                                "{}; installing this authority would let legacy sensing registrations coalesce with "
                                "organization rows on a shared interest key \u2014 refusing (clear or reconfigure "
                                "sensing_owner_root before adopting this org)",
                                org.to_string()));
}

OrgAuthorityError revocation_refusal(const OrgRevocationError& inner) {
  return auth_error(AK::Revocation, inner.message);
}

Bytes32 canonical_sensing_commitment(const OrgId& org) {
  return base::blake3_derive_key(kSensingCommitmentTag, org.bytes);
}

base::Result<void, OrgAuthorityError> validate_unix_ancestor_chain(const fs::path& path) {
  fs::path start;
  for (fs::path p = path.parent_path(); !p.empty(); p = p.parent_path()) {
    struct stat s {};
    if (::stat(p.c_str(), &s) == 0) {
      start = p;
      break;
    }
    if (p == p.parent_path()) break;
  }
  if (start.empty()) return {};
  std::error_code ec;
  const fs::path canon = fs::canonical(start, ec);
  if (ec) return base::fail(authority_io(path, "authority directory ancestor: " + ec.message()));
  const uid_t euid = ::geteuid();
  for (fs::path a = canon;; a = a.parent_path()) {
    struct stat st {};
    if (::lstat(a.c_str(), &st) != 0) return base::fail(authority_io(path, "authority directory ancestor: " + sys_text(errno)));
    std::string reason;
    if (st.st_uid != 0 && st.st_uid != euid)
      reason = fmt::format("owned by uid {}, neither the current user {} nor root", st.st_uid, euid);
    else if ((st.st_mode & 022) && !(st.st_mode & 01000))
      reason = fmt::format("group/other-writable without the sticky bit (mode {:04o})", st.st_mode & 06777);
    if (!reason.empty())
      return base::fail(untrusted(
          path, fmt::format("ancestor {} {} \u2014 another account could replace the authority directory entry "
                            "through it",
                            a.string(), reason)));
    if (a == a.root_path() || a.parent_path() == a) break;
  }
  return {};
}

base::Result<void, OrgAuthorityError> NodeAuthorityConfig::self_verify_at(const EntityId& node,
                                                                          const OrgRevocationState& floors,
                                                                          uint64_t now) const {
  if (version != 1) return base::fail(version_unsupported(kOwnerMembershipFile, version));
  if (owner_org != owner_cert.org_id)
    return base::fail(auth_error(AK::OwnerOrgMismatch,
                                 fmt::format("owner-membership.json declares org {} but its certificate was issued by {}",
                                             owner_org.to_string(), owner_cert.org_id.to_string())));
  if (owner_cert.member != node)
    return base::fail(auth_error(AK::OwnerNodeMismatch, fmt::format("owner certificate names {}, but this node is {}",
                                                                    owner_cert.member.to_string(), node.to_string())));
  // The shape and signature are judged before the skew, so a bad
  // certificate reports that even when its skew is also out of range.
  if (owner_cert.not_before >= owner_cert.not_after) return base::fail(cert_invalid(OrgError::CertWindowReversed));
  if (owner_cert.not_after - owner_cert.not_before > kMaxOrgCertTtlSecs)
    return base::fail(cert_invalid(OrgError::CertWindowTooLong));
  if (auto v = owner_cert.org_id.verify(owner_cert.signing_input(), owner_cert.signature); !v)
    return base::fail(cert_invalid(v.error()));
  if (auto v = owner_cert.is_valid_at_with_skew(now, verification_skew_secs); !v)
    return base::fail(cert_invalid(v.error()));
  const uint32_t floor = floors.floor_for(owner_cert.org_id, owner_cert.member);
  if (owner_cert.member_generation < floor)
    return base::fail(auth_error(AK::OwnerCertBelowFloor,
                                 fmt::format("owner certificate generation {} is below the persisted revocation floor {}",
                                             owner_cert.member_generation, floor)));
  return {};
}

base::Result<void, OrgAuthorityError> NodeAuthorityConfig::self_verify(const EntityId& node,
                                                                       const OrgRevocationState& floors) const {
  return self_verify_at(node, floors, current_timestamp());
}

base::Result<OwnerAudienceCredential, OrgAuthorityError> OwnerAudienceCredential::decode_config(
    std::span<const uint8_t> b) {
  if (b.size() != kFileSize)
    return base::fail(
        file_corrupt(kOwnerAudienceFile, fmt::format("expected exactly {} bytes, found {}", kFileSize, b.size())));
  if (b[0] != kVersion) return base::fail(version_unsupported(kOwnerAudienceFile, b[0]));
  OwnerAudienceCredential c;
  std::memcpy(c.grant_id.data(), b.data() + 1, 32);
  std::memcpy(c.audience_id.data(), b.data() + 33, 32);
  c.secret = base::SecretBytes<32>(std::span<const uint8_t, 32>(b.data() + 65, 32));
  return c;
}

base::Result<std::shared_ptr<const NodeAuthority>, OrgAuthorityError> NodeAuthority::open(const fs::path& given,
                                                                                         const EntityId& node) {
  auto normal = absolute_normal(given, "normalize authority directory");
  if (!normal) return base::fail(std::move(normal.error()));
  const fs::path& dir = *normal;
  const fs::path membership_path = dir / kOwnerMembershipFile;
  const fs::path audience_path = dir / kOwnerAudienceFile;
  const fs::path state_path = dir / kRevocationStateFile;
  if (auto v = validate_unix_ancestor_chain(dir); !v) return base::fail(std::move(v.error()));
  if (auto v = ensure_secure_authority_dir(dir); !v) return base::fail(std::move(v.error()));

  auto raw = read_regular_nofollow(membership_path);
  if (!raw) {
    if (raw.error().err == ENOENT) return base::fail(file_missing(membership_path));
    return base::fail(authority_io(membership_path, raw.error().message));
  }
  auto parsed =
      base::json::decode<MembershipJson>(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!parsed) return base::fail(file_corrupt(membership_path.string(), parsed.error().to_string()));
  if (parsed->version != 1) return base::fail(version_unsupported(membership_path.string(), parsed->version));
  NodeAuthorityConfig config{parsed->version, parsed->owner_org, parsed->owner_cert, parsed->verification_skew_secs};

  auto key_fd = open_regular_nofollow(audience_path);
  if (!key_fd) {
    if (key_fd.error().err == ENOENT) return base::fail(file_missing(audience_path));
    return base::fail(authority_io(audience_path, key_fd.error().message));
  }
  OwnedFd key(*key_fd);
  struct stat st {};
  if (::fstat(key.fd, &st) != 0) return base::fail(authority_io(audience_path, sys_text(errno)));
  if (st.st_mode & 077) return base::fail(permissive_mode(audience_path, st.st_mode & 0777));
  WipedBuffer key_bytes;
  if (auto r = read_all(key.fd, key_bytes.bytes); !r) return base::fail(authority_io(audience_path, r.error()));
  auto credential = OwnerAudienceCredential::decode_config(key_bytes.bytes);
  if (!credential) return base::fail(std::move(credential.error()));

  auto store = OrgRevocationStore::open_existing(state_path);
  if (!store) return base::fail(auth_error(AK::Revocation, store.error().message));
  if (auto v = config.self_verify(node, *(*store)->snapshot()); !v) return base::fail(std::move(v.error()));
  return std::make_shared<const NodeAuthority>(std::move(*store), std::move(config), std::move(*credential));
}

base::Result<OrgAudienceSecret, OrgAuthorityError> load_grant_audience_secret(const fs::path& path) {
  fs::path parent = path.parent_path();
  fs::path dir;
  if (parent.empty()) {
    std::error_code ec;
    dir = fs::current_path(ec);
    if (ec) return base::fail(authority_io(path, "resolve audience secret parent: " + ec.message()));
  } else {
    auto abs = absolute_normal(parent, "resolve audience secret parent");
    if (!abs) return base::fail(authority_io(path, abs.error().message));
    dir = *abs;
  }
  if (auto v = validate_unix_ancestor_chain(dir); !v) return base::fail(std::move(v.error()));
  auto fd = open_regular_nofollow(path);
  if (!fd) return base::fail(authority_io(path, "open audience secret: " + fd.error().message));
  OwnedFd file(*fd);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return base::fail(authority_io(path, "stat audience secret: " + sys_text(errno)));
  if (!S_ISREG(st.st_mode)) return base::fail(authority_io(path, "audience secret is not a regular file"));
  if (st.st_mode & 077) return base::fail(permissive_mode(path, st.st_mode & 0777));
  std::array<uint8_t, OrgAudienceSecret::kFileSize> buf{};
  struct Wipe {
    std::span<uint8_t> b;
    ~Wipe() { base::secure_zero(b); }
  } wipe{buf};
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(file.fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return base::fail(authority_io(path, fmt::format("audience secret is shorter than {} bytes: {}", buf.size(),
                                                       n < 0 ? sys_text(errno) : std::string("failed to fill whole buffer"))));
    got += static_cast<size_t>(n);
  }
  uint8_t extra = 0;
  ssize_t n;
  do n = ::read(file.fd, &extra, 1);
  while (n < 0 && errno == EINTR);
  if (n < 0) return base::fail(authority_io(path, "audience secret trailing-byte probe: " + sys_text(errno)));
  if (n > 0)
    return base::fail(
        file_corrupt(path.string(), fmt::format("audience secret has trailing bytes after {}", buf.size())));
  auto secret = OrgAudienceSecret::decode_config(buf);
  if (!secret) return base::fail(file_corrupt(path.string(), "audience secret failed to decode"));
  return std::move(*secret);
}

}  // namespace zav::zura::org
