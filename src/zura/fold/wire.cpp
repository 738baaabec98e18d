#include "zura/fold/wire.h"

#include <bit>
#include <cstring>

namespace zav::zura {

namespace {

using base::CompactError;
using base::CompactErrorKind;
using base::compact::Reader;
using base::compact::Writer;
template <class T>
using R = base::Result<T, CompactError>;

std::unexpected<CompactError> bad(CompactErrorKind k) { return std::unexpected(CompactError{k}); }

#define ZAV_TRY(var, expr)                           \
  auto var = (expr);                                 \
  if (!var) return std::unexpected(var.error())

R<std::string> read_string(Reader& r) { return r.str(); }
R<uint64_t> read_u64(Reader& r) { return r.u64(); }
R<uint32_t> read_u32(Reader& r) { return r.u32(); }

R<HardwareSummary> read_hardware(Reader& r) {
  HardwareSummary h;
  ZAV_TRY(vendor, r.option(read_string));
  ZAV_TRY(count, r.u8());
  ZAV_TRY(mem, r.option(read_u32));
  ZAV_TRY(vram, r.option(read_u32));
  h.gpu_vendor = std::move(*vendor);
  h.gpu_count = *count;
  h.memory_gb = *mem;
  h.total_vram_gb = *vram;
  return h;
}

void write_hardware(Writer& w, const HardwareSummary& h) {
  w.option(h.gpu_vendor, [](Writer& w, const std::string& s) { w.str(s); });
  w.u8(h.gpu_count);
  w.option(h.memory_gb, &Writer::u32);
  w.option(h.total_vram_gb, &Writer::u32);
}

}  // namespace

bool operator==(const IslandRecord& a, const IslandRecord& b) {
  return a.id == b.id && a.units == b.units && a.host == b.host && a.capabilities == b.capabilities &&
         std::bit_cast<uint32_t>(a.load) == std::bit_cast<uint32_t>(b.load) &&
         a.p50_latency_us == b.p50_latency_us;
}

void encode_socket_addr(Writer& w, const base::SocketAddr& a) {
  if (a.family == base::SocketAddr::Family::V4) {
    w.enum_index(0);
    w.raw(std::span(a.ip.data(), fold_wire::kIpv4Size));
  } else {
    w.enum_index(1);
    w.raw(std::span(a.ip.data(), fold_wire::kIpv6Size));
  }
  w.u16(a.port);
}

R<base::SocketAddr> decode_socket_addr(Reader& r) {
  ZAV_TRY(family, r.enum_index());
  if (*family == 0) {
    ZAV_TRY(ip, r.fixed<fold_wire::kIpv4Size>());
    ZAV_TRY(port, r.u16());
    return base::SocketAddr::v4(*ip, *port);
  }
  if (*family == 1) {
    ZAV_TRY(ip, r.fixed<fold_wire::kIpv6Size>());
    ZAV_TRY(port, r.u16());
    return base::SocketAddr::v6(*ip, *port);
  }
  return bad(CompactErrorKind::InvalidValue);
}

void encode_payload(Writer& w, const CapabilityMembership& p) {
  w.u64(p.member_id);
  w.seq(p.tags, [](Writer& w, const std::string& s) { w.str(s); });
  w.option(p.hardware, write_hardware);
  w.enum_index(static_cast<uint32_t>(p.state));
  w.option(p.region, [](Writer& w, const std::string& s) { w.str(s); });
  w.option(p.aux_id, &Writer::u64);
  w.option(p.reflex_addr, encode_socket_addr);
  w.seq(p.allowed_nodes, &Writer::u64);
  write_subnet_ids(w, p.allowed_subnets);
  write_group_ids(w, p.allowed_groups);
  w.map(
      p.metadata, [](Writer& w, const std::string& s) { w.str(s); },
      [](Writer& w, const std::string& s) { w.str(s); });
}

void encode_payload(Writer& w, const ReservationAnnouncement& p) {
  w.u64(p.island_id);
  w.enum_index(static_cast<uint32_t>(p.state.tag));
  if (p.state.tag != ReservationState::Tag::Released) {
    w.u64(p.state.holder);
    w.u64(p.state.value);
  }
}

void encode_payload(Writer& w, const IslandRecord& p) {
  w.u64(p.id);
  w.seq(p.units, &Writer::u32);
  w.u64(p.host);
  w.seq(p.capabilities, [](Writer& w, const std::string& s) { w.str(s); });
  w.f32(p.load);
  w.u32(p.p50_latency_us);
}

std::vector<uint8_t> encode_payload_bytes(const ReservationAnnouncement& p) {
  std::vector<uint8_t> out;
  Writer w(out);
  encode_payload(w, p);
  return out;
}

std::vector<uint8_t> encode_payload_bytes(const IslandRecord& p) {
  std::vector<uint8_t> out;
  Writer w(out);
  encode_payload(w, p);
  return out;
}

template <>
R<CapabilityMembership> decode_payload<CapabilityMembership>(Reader& r) {
  CapabilityMembership m;
  ZAV_TRY(member, r.u64());
  ZAV_TRY(tags, r.seq(read_string));
  ZAV_TRY(hw, r.option(read_hardware));
  ZAV_TRY(state, r.enum_index());
  if (*state >= fold_wire::kNodeStates) return bad(CompactErrorKind::InvalidValue);
  ZAV_TRY(region, r.option(read_string));
  ZAV_TRY(aux, r.option(read_u64));
  ZAV_TRY(addr, r.option(decode_socket_addr));
  ZAV_TRY(nodes, r.seq(read_u64));
  ZAV_TRY(subnets, read_subnet_ids(r));
  ZAV_TRY(groups, read_group_ids(r));
  ZAV_TRY(meta, (r.map<std::map<std::string, std::string>>(read_string, read_string)));
  m.member_id = *member;
  m.tags = std::move(*tags);
  m.hardware = std::move(*hw);
  m.state = static_cast<NodeState>(*state);
  m.region = std::move(*region);
  m.aux_id = *aux;
  m.reflex_addr = *addr;
  m.allowed_nodes = std::move(*nodes);
  m.allowed_subnets = std::move(*subnets);
  m.allowed_groups = std::move(*groups);
  m.metadata = std::move(*meta);
  return m;
}

template <>
R<ReservationAnnouncement> decode_payload<ReservationAnnouncement>(Reader& r) {
  ReservationAnnouncement a;
  ZAV_TRY(island, r.u64());
  ZAV_TRY(state, r.enum_index());
  if (*state >= fold_wire::kReservationStates) return bad(CompactErrorKind::InvalidValue);
  a.island_id = *island;
  a.state.tag = static_cast<ReservationState::Tag>(*state);
  if (a.state.tag != ReservationState::Tag::Released) {
    ZAV_TRY(holder, r.u64());
    ZAV_TRY(value, r.u64());
    a.state.holder = *holder;
    a.state.value = *value;
  }
  return a;
}

template <>
R<IslandRecord> decode_payload<IslandRecord>(Reader& r) {
  IslandRecord rec;
  ZAV_TRY(id, r.u64());
  ZAV_TRY(units, r.seq(read_u32));
  ZAV_TRY(host, r.u64());
  ZAV_TRY(caps, r.seq(read_string));
  ZAV_TRY(load, r.f32());
  ZAV_TRY(p50, r.u32());
  rec.id = *id;
  rec.units = std::move(*units);
  rec.host = *host;
  rec.capabilities = std::move(*caps);
  rec.load = *load;
  rec.p50_latency_us = *p50;
  return rec;
}

template <class P>
std::vector<uint8_t> to_sign(uint16_t kind, uint64_t reserved, uint64_t node_id, uint64_t generation,
                             uint64_t timestamp_us, std::optional<uint32_t> ttl_secs,
                             uint8_t reserved_byte, const P& payload) {
  std::vector<uint8_t> out;
  Writer w(out);
  w.u16(kind);
  w.u64(reserved);
  w.u64(node_id);
  w.u64(generation);
  w.u64(timestamp_us);
  w.option(ttl_secs, &Writer::u32);
  w.u8(reserved_byte);
  encode_payload(w, payload);
  return out;
}

template <class P>
std::vector<uint8_t> encode_envelope(const SignedAnnouncement<P>& env) {
  auto out = to_sign(env);
  Writer w(out);
  w.bytes(env.signature);
  return out;
}

template <class P>
base::Result<SignedAnnouncement<P>, CompactError> decode_envelope(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  SignedAnnouncement<P> env;
  ZAV_TRY(kind, r.u16());
  ZAV_TRY(reserved, r.u64());
  ZAV_TRY(node, r.u64());
  ZAV_TRY(gen, r.u64());
  ZAV_TRY(ts, r.u64());
  ZAV_TRY(ttl, r.option(read_u32));
  ZAV_TRY(rb, r.u8());
  ZAV_TRY(payload, decode_payload<P>(r));
  ZAV_TRY(sig, r.bytes());
  env.kind = *kind;
  env.reserved = *reserved;
  env.node_id = *node;
  env.generation = *gen;
  env.timestamp_us = *ts;
  env.ttl_secs = *ttl;
  env.reserved_byte = *rb;
  env.payload = std::move(*payload);
  env.signature.assign(sig->begin(), sig->end());
  return env;
}

#define ZAV_FOLD_WIRE_INSTANTIATE(P)                                                                \
  template std::vector<uint8_t> to_sign<P>(uint16_t, uint64_t, uint64_t, uint64_t, uint64_t,         \
                                           std::optional<uint32_t>, uint8_t, const P&);              \
  template std::vector<uint8_t> encode_envelope<P>(const SignedAnnouncement<P>&);                    \
  template base::Result<SignedAnnouncement<P>, CompactError> decode_envelope<P>(std::span<const uint8_t>);

ZAV_FOLD_WIRE_INSTANTIATE(CapabilityMembership)
ZAV_FOLD_WIRE_INSTANTIATE(ReservationAnnouncement)
ZAV_FOLD_WIRE_INSTANTIATE(IslandRecord)

}  // namespace zav::zura
