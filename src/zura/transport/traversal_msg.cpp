#include "zura/transport/traversal_msg.h"

#include <cstring>

#include "base/byte_io.h"

namespace zav::zura {

using base::ByteReader;
using base::ByteWriter;

namespace {

enum Tag : uint8_t { kRequest = 1, kIntroduce = 2, kAck = 3, kReject = 4 };

std::optional<base::SocketAddr> read_addr(ByteReader& r) {
  auto form = r.bytes(kAddrFormSize);
  if (!form) return std::nullopt;
  return decode_addr(*form);
}

}  // namespace

std::string_view punch_reject_reason_text(uint8_t reason) noexcept {
  switch (reason) {
    case 1: return "rate-limited";
    case 2: return "unknown-target-reflex";
    case 3: return "no-session-with-target";
    case 4: return "reflex-mismatch";
    default: return "unspecified";
  }
}

void encode_addr(std::vector<uint8_t>& buffer, const base::SocketAddr& addr) {
  ByteWriter w(buffer);
  w.u8(static_cast<uint8_t>(addr.family));
  if (addr.is_v4()) {
    w.bytes(std::span(addr.ip.data(), 4));
    w.zeros(12);
  } else {
    w.bytes(addr.ip);
  }
  w.u16be(addr.port);
}

std::optional<base::SocketAddr> decode_addr(std::span<const uint8_t> form) {
  if (form.size() != kAddrFormSize) return std::nullopt;
  uint16_t port = base::load_be<uint16_t>(form.data() + 17);
  if (form[0] == 4) {
    std::array<uint8_t, 4> o;
    std::memcpy(o.data(), form.data() + 1, 4);
    return base::SocketAddr::v4(o, port);
  }
  if (form[0] == 6) {
    std::array<uint8_t, 16> o;
    std::memcpy(o.data(), form.data() + 1, 16);
    return base::SocketAddr::v6(o, port);
  }
  return std::nullopt;
}

std::vector<uint8_t> RendezvousMsg::encode() const {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  if (auto* m = std::get_if<PunchRequest>(&msg)) {
    out.reserve(kPunchRequestSize);
    w.u8(kRequest);
    w.u64be(m->target);
    w.u32be(m->nonce);
    encode_addr(out, m->requester_reflex);
  } else if (auto* m = std::get_if<PunchIntroduce>(&msg)) {
    out.reserve(kPunchIntroduceSize);
    w.u8(kIntroduce);
    w.u64be(m->peer);
    encode_addr(out, m->peer_reflex);
    w.u64be(m->fire_at_ms);
  } else if (auto* m = std::get_if<PunchAck>(&msg)) {
    out.reserve(kPunchAckSize);
    w.u8(kAck);
    w.u64be(m->from);
    w.u64be(m->to);
    w.u32be(m->nonce);
  } else if (auto* m = std::get_if<PunchReject>(&msg)) {
    out.reserve(kPunchRejectSize);
    w.u8(kReject);
    w.u64be(m->target);
    w.u32be(m->nonce);
    w.u8(m->reason);
  }
  return out;
}

std::optional<RendezvousMsg> RendezvousMsg::decode(std::span<const uint8_t> payload) {
  if (payload.empty()) return std::nullopt;
  static constexpr size_t kLen[] = {0, kPunchRequestSize, kPunchIntroduceSize, kPunchAckSize,
                                    kPunchRejectSize};
  const uint8_t tag = payload[0];
  if (tag < kRequest || tag > kReject || payload.size() != kLen[tag]) return std::nullopt;
  // The exact length is checked above, so the field reads below cannot fail.
  ByteReader r(payload.subspan(1));
  switch (tag) {
    case kRequest: {
      PunchRequest m;
      m.target = *r.u64be();
      m.nonce = *r.u32be();
      auto a = read_addr(r);
      if (!a) return std::nullopt;
      m.requester_reflex = *a;
      return RendezvousMsg{m};
    }
    case kIntroduce: {
      PunchIntroduce m;
      m.peer = *r.u64be();
      auto a = read_addr(r);
      if (!a) return std::nullopt;
      m.peer_reflex = *a;
      m.fire_at_ms = *r.u64be();
      return RendezvousMsg{m};
    }
    case kAck: {
      PunchAck m;
      m.from = *r.u64be();
      m.to = *r.u64be();
      m.nonce = *r.u32be();
      return RendezvousMsg{m};
    }
    default: {
      PunchReject m;
      m.target = *r.u64be();
      m.nonce = *r.u32be();
      m.reason = *r.u8();
      return RendezvousMsg{m};
    }
  }
}

namespace reflex {

std::vector<uint8_t> encode_response(const base::SocketAddr& addr) {
  std::vector<uint8_t> out;
  out.reserve(kAddrFormSize);
  encode_addr(out, addr);
  return out;
}

std::optional<base::SocketAddr> decode_response(std::span<const uint8_t> payload) {
  return decode_addr(payload);
}

}  // namespace reflex
}  // namespace zav::zura
