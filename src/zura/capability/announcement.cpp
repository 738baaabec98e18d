#include "zura/capability/announcement.h"

#include <limits>

#include "base/hex.h"
#include "base/json_reader.h"
#include "base/json_record.h"
#include "base/json_writer.h"

namespace zav::zura {
namespace {

namespace json = base::json;
using base::JsonError;
using R = base::Result<void, JsonError>;

std::vector<uint8_t> write(const CapabilityAnnouncement& a, bool signed_only) {
  std::string out;
  out.reserve(256);
  json::Writer w(out);
  w.begin_object();
  w.key("node_id");
  w.u64(a.node_id);
  w.key("entity_id");
  w.string(base::hex::encode(a.entity_id.bytes()));
  w.key("version");
  w.u64(a.version);
  w.key("timestamp_ns");
  w.u64(a.timestamp_ns);
  w.key("ttl_secs");
  w.u64(a.ttl_secs);
  w.key("capabilities");
  a.capabilities.write_json(w);
  if (!signed_only) {
    if (a.signature) {
      w.key("signature");
      w.string(base::hex::encode(*a.signature));
    }
    if (a.hop_count != 0) {
      w.key("hop_count");
      w.u64(a.hop_count);
    }
  }
  if (a.reflex_addr) {
    w.key("reflex_addr");
    w.string(a.reflex_addr->to_string());
  }
  if (!a.allowed_nodes.empty()) {
    w.key("allowed_nodes");
    w.begin_array();
    for (uint64_t n : a.allowed_nodes) w.u64(n);
    w.end_array();
  }
  if (!a.allowed_subnets.empty()) {
    w.key("allowed_subnets");
    w.begin_array();
    for (const auto& id : a.allowed_subnets) write_json(w, id);
    w.end_array();
  }
  if (!a.allowed_groups.empty()) {
    w.key("allowed_groups");
    w.begin_array();
    for (const auto& id : a.allowed_groups) write_json(w, id);
    w.end_array();
  }
  if (a.owner_cert) {
    w.key("owner_cert");
    w.string(a.owner_cert->to_hex());
  }
  w.end_object();
  return std::vector<uint8_t>(out.begin(), out.end());
}

template <class T>
R read_unsigned(json::Reader& r, T& out, std::string_view name) {
  auto v = r.read_unsigned(std::numeric_limits<T>::max(), name);
  if (!v) return base::fail(std::move(v.error()));
  out = static_cast<T>(*v);
  return {};
}

template <class T, class E>
R assign(base::Result<T, E> v, T& out) {
  if (!v) return base::fail(std::move(v.error()));
  out = std::move(*v);
  return {};
}

constexpr std::string_view kFields[] = {
    "node_id", "entity_id", "version", "timestamp_ns", "ttl_secs", "capabilities", "signature",
    "hop_count", "reflex_addr", "allowed_nodes", "allowed_subnets", "allowed_groups", "owner_cert"};
using Pr = json::Presence;
constexpr Pr kPresence[] = {Pr::Required, Pr::Required, Pr::Required, Pr::Required, Pr::Required,
                            Pr::Required, Pr::Optional, Pr::Default,  Pr::Optional, Pr::Default,
                            Pr::Default,  Pr::Default,  Pr::Optional};
constexpr json::RecordShape kShape{"struct CapabilityAnnouncement", kFields, kPresence,
                                   std::size(kFields), json::Unknown::Skip, true};

R read_optional_text(json::Reader& r, std::optional<std::string>& out) {
  auto null = r.take_null();
  if (!null) return base::fail(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  return r.read_string(out.emplace());
}

R read_field(void* ctx, size_t i, json::Reader& r) {
  auto& a = *static_cast<CapabilityAnnouncement*>(ctx);
  switch (i) {
    case 0: return read_unsigned(r, a.node_id, "u64");
    case 1: return assign(EntityId::read_json(r), a.entity_id);
    case 2: return read_unsigned(r, a.version, "u64");
    case 3: return read_unsigned(r, a.timestamp_ns, "u64");
    case 4: return read_unsigned(r, a.ttl_secs, "u32");
    case 5: return assign(CapabilitySet::read_json(r), a.capabilities);
    case 6: return assign(read_signature_json(r), a.signature);
    case 7: return read_unsigned(r, a.hop_count, "u8");
    case 8: {
      std::optional<std::string> text;
      if (auto ok = read_optional_text(r, text); !ok) return ok;
      a.reflex_addr.reset();
      if (!text) return {};
      a.reflex_addr = base::SocketAddr::parse(*text);
      if (!a.reflex_addr) return base::fail(r.data_error("invalid socket address syntax"));
      return {};
    }
    case 9: {
      if (auto ok = r.begin_array("a sequence"); !ok) return ok;
      a.allowed_nodes.clear();
      for (;;) {
        auto more = r.next_element();
        if (!more) return base::fail(std::move(more.error()));
        if (!*more) return {};
        if (auto ok = read_unsigned(r, a.allowed_nodes.emplace_back(), "u64"); !ok) return ok;
      }
    }
    case 10: return assign(read_subnet_ids_json(r), a.allowed_subnets);
    case 11: return assign(read_group_ids_json(r), a.allowed_groups);
    default: {
      std::optional<std::string> text;
      if (auto ok = read_optional_text(r, text); !ok) return ok;
      a.owner_cert.reset();
      if (!text) return {};
      auto cert = org::OrgMembershipCert::from_hex(*text);
      if (!cert) return base::fail(r.data_error(cert.error()));
      a.owner_cert = *cert;
      return {};
    }
  }
}

}  // namespace

std::vector<uint8_t> CapabilityAnnouncement::signed_payload() const { return write(*this, true); }

std::vector<uint8_t> CapabilityAnnouncement::to_bytes() const { return write(*this, false); }

base::Result<void, EntityError> CapabilityAnnouncement::sign(const EntityKeypair& keypair) {
  auto sig = keypair.try_sign(signed_payload());
  if (!sig) return base::fail(std::move(sig.error()));
  signature = *sig;
  return {};
}

AnnouncementVerification CapabilityAnnouncement::verify() const {
  if (!signature) return AnnouncementVerification::BadSignature;
  switch (entity_id.verify(signed_payload(), *signature)) {
    case VerifyOutcome::Valid: return AnnouncementVerification::Valid;
    case VerifyOutcome::KeyInvalid: return AnnouncementVerification::BadKey;
    default: return AnnouncementVerification::BadSignature;
  }
}

void CapabilityAnnouncement::strip_reserved_metadata() {
  for (std::string_view k : kReservedMetadataKeys) {
    if (auto it = capabilities.metadata.find(k); it != capabilities.metadata.end())
      capabilities.metadata.erase(it);
  }
}

base::Result<CapabilityAnnouncement, JsonError> CapabilityAnnouncement::from_json(std::string_view text) {
  json::Reader r(text);
  CapabilityAnnouncement a;
  if (auto ok = json::read_record(r, kShape, &a, &read_field, nullptr); !ok)
    return base::fail(std::move(ok.error()));
  if (auto ok = r.finish(); !ok) return base::fail(std::move(ok.error()));
  return a;
}

}  // namespace zav::zura
