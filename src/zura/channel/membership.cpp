#include "zura/channel/membership.h"

#include <algorithm>

#include "base/byte_io.h"
#include "base/text_utf8.h"
#include "zura/channel/membership_wire.h"

namespace zav::zura::membership {

namespace w = membership_wire;

namespace {

std::unexpected<MembershipError> refuse(MembershipErrorKind kind, std::string message) {
  return base::fail(MembershipError{kind, std::move(message), std::nullopt});
}

bool is_utf8(std::span<const uint8_t> b) {
  for (size_t i = 0; i < b.size();) {
    char32_t c;
    size_t len = base::utf8_decode(b.data() + i, b.size() - i, c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The longest prefix of at most `max` bytes that ends on a character
// boundary of well-formed text.
size_t cut_length(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

void write_header(base::ByteWriter& w, uint8_t tag, uint64_t request_id) {
  w.u8(tag);
  w.u64le(request_id);
}

void write_name(base::ByteWriter& w, const ChannelName& name) {
  // Names are at most 255 bytes, so the length always fits the byte.
  static_assert(ChannelName::kMaxLength <= UINT8_MAX);
  w.u8(static_cast<uint8_t>(name.size()));
  w.bytes(name.as_str());
}

std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

base::Result<ChannelName, MembershipError> read_name(base::ByteReader& r) {
  auto length = r.u8();
  if (!length) return refuse(MembershipErrorKind::Truncated, "membership: message truncated");
  const size_t n = *length;
  if (n == 0) return refuse(MembershipErrorKind::EmptyChannel, "membership: empty channel name");
  auto bytes = r.bytes(n);
  if (!bytes)
    return refuse(MembershipErrorKind::Truncated, "membership: channel name truncated");
  if (!is_utf8(*bytes))
    return refuse(MembershipErrorKind::NotUtf8, "membership: channel name is not UTF-8");
  auto name = ChannelName::create(as_text(*bytes));
  if (!name) {
    return base::fail(MembershipError{MembershipErrorKind::InvalidChannel,
                                      "membership: " + name.error().to_string(), name.error()});
  }
  return *std::move(name);
}

base::Result<MembershipMsg, MembershipError> read_ack(std::span<const uint8_t> in) {
  if (in.size() < w::kAckSize)
    return refuse(MembershipErrorKind::AckLength,
                  "membership: ack must be 11 bytes, got " + std::to_string(in.size()));
  const uint8_t accepted = in[w::kAccepted];
  if (accepted > 1)
    return refuse(MembershipErrorKind::AckAccepted,
                  "membership: ack accepted byte must be 0 or 1, got " + std::to_string(accepted));
  const uint8_t reason = in[w::kReason];
  if (reason > w::kMaxReasonByte)
    return refuse(MembershipErrorKind::AckReason,
                  "membership: ack reason byte " + std::to_string(reason) + " out of range");
  if (in.size() > w::kAckSize)
    return refuse(MembershipErrorKind::AckLength,
                  "membership: ack must be 11 bytes, got " + std::to_string(in.size()));
  Ack ack;
  ack.request_id = base::load_le<uint64_t>(in.data() + w::kRequestId);
  ack.accepted = accepted == 1;
  if (reason != 0) ack.reason = static_cast<AckReason>(reason - 1);
  return ack;
}

std::unexpected<MembershipError> trailing() {
  return refuse(MembershipErrorKind::TrailingBytes, "membership: trailing bytes");
}

base::Result<MembershipMsg, MembershipError> read_subscribe(base::ByteReader& r,
                                                            uint64_t request_id,
                                                            ChannelName name) {
  Subscribe sub{request_id, std::move(name), std::nullopt, std::nullopt};
  if (r.remaining() == 0) return sub;
  auto t = r.u16le();
  if (!t) return refuse(MembershipErrorKind::Truncated, "membership: token length truncated");
  if (*t != 0) {
    auto token = r.bytes(*t);
    if (!token) return refuse(MembershipErrorKind::Truncated, "membership: token truncated");
    sub.token.emplace(token->begin(), token->end());
  }
  if (r.remaining() == 0) return sub;
  const size_t g = *r.u8();
  if (g == 0) {
    if (r.remaining() != 0) return trailing();
    return sub;
  }
  auto group = r.bytes(g);
  if (!group) return refuse(MembershipErrorKind::Truncated, "membership: queue group truncated");
  if (!is_utf8(*group))
    return refuse(MembershipErrorKind::NotUtf8, "membership: queue group is not UTF-8");
  if (r.remaining() != 0) return trailing();
  sub.queue_group.emplace(as_text(*group));
  return sub;
}

}  // namespace

std::vector<uint8_t> encode(const MembershipMsg& msg) {
  std::vector<uint8_t> out;
  out.reserve(w::kInitialCapacity);
  base::ByteWriter wr(out);
  std::visit(
      [&wr](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Subscribe>) {
          write_header(wr, w::kTagSubscribe, m.request_id);
          write_name(wr, m.channel);
          const size_t t = m.token ? std::min(m.token->size(), w::kMaxTokenLength) : 0;
          wr.u16le(static_cast<uint16_t>(t));
          if (t != 0) wr.bytes(std::span(m.token->data(), t));
          if (m.queue_group) {
            const size_t g = cut_length(*m.queue_group, w::kMaxQueueGroupLength);
            wr.u8(static_cast<uint8_t>(g));
            wr.bytes(std::string_view(*m.queue_group).substr(0, g));
          }
        } else if constexpr (std::is_same_v<T, Unsubscribe>) {
          write_header(wr, w::kTagUnsubscribe, m.request_id);
          write_name(wr, m.channel);
        } else {
          write_header(wr, w::kTagAck, m.request_id);
          wr.u8(m.accepted ? 1 : 0);
          wr.u8(m.reason ? static_cast<uint8_t>(1 + static_cast<uint8_t>(*m.reason)) : 0);
        }
      },
      msg);
  return out;
}

base::Result<MembershipMsg, MembershipError> decode(std::span<const uint8_t> in) {
  if (in.empty()) return refuse(MembershipErrorKind::Truncated, "membership: message truncated");
  const uint8_t tag = in[w::kTag];
  if (tag > w::kTagAck)
    return refuse(MembershipErrorKind::UnknownTag,
                  "membership: unknown tag " + std::to_string(tag));
  if (tag == w::kTagAck) return read_ack(in);

  if (in.size() < w::kNameHeaderSize)
    return refuse(MembershipErrorKind::Truncated, "membership: message truncated");
  base::ByteReader r(in);
  (void)r.skip(w::kRequestId);
  const uint64_t request_id = *r.u64le();
  auto name = read_name(r);
  if (!name) return base::fail(std::move(name.error()));
  if (tag == w::kTagUnsubscribe) {
    if (r.remaining() != 0) return trailing();
    return Unsubscribe{request_id, *std::move(name)};
  }
  return read_subscribe(r, request_id, *std::move(name));
}

}  // namespace zav::zura::membership
