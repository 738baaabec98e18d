#include "mirvan/event_meta.h"

#include <fmt/format.h>

#include <array>

#include "base/byte_io.h"
#include "base/xxh3.h"

namespace zav::mirvan {

void EventMeta::encode(std::span<uint8_t, kEventMetaSize> out) const noexcept {
  out[0] = dispatch;
  out[1] = flags;
  base::store_le(out.data() + 2, reserved);
  base::store_le(out.data() + 4, origin_hash);
  base::store_le(out.data() + 12, seq);
  base::store_le(out.data() + 20, checksum);
}

EventMeta EventMeta::decode(std::span<const uint8_t, kEventMetaSize> in) noexcept {
  EventMeta m;
  m.dispatch = in[0];
  m.flags = in[1];
  m.reserved = base::load_le<uint16_t>(in.data() + 2);
  m.origin_hash = base::load_le<uint64_t>(in.data() + 4);
  m.seq = base::load_le<uint64_t>(in.data() + 12);
  m.checksum = base::load_le<uint32_t>(in.data() + 20);
  return m;
}

uint32_t compute_checksum_with_meta(const EventMeta& meta, std::span<const uint8_t> body) noexcept {
  EventMeta image = meta;
  image.reserved = 0;
  image.checksum = 0;
  std::array<uint8_t, kEventMetaSize> head;
  image.encode(head);
  base::Xxh3Hasher h;
  h.update(head).update(body);
  return static_cast<uint32_t>(h.digest());
}

uint32_t compute_checksum_body_only(std::span<const uint8_t> body) noexcept {
  return static_cast<uint32_t>(base::xxh3_64(body));
}

base::Result<EventMeta, pelox::PeloxError> check_event(std::string_view fold, const pelox::PeloxEvent& event) {
  const std::span<const uint8_t> payload = event.payload.span();
  if (payload.size() < kEventMetaSize) {
    return base::fail(pelox::PeloxError::decode(
        fmt::format("{} payload too short: {} bytes (need >= {})", fold, payload.size(), kEventMetaSize)));
  }
  const EventMeta meta = EventMeta::decode(payload.first<kEventMetaSize>());
  const auto body = payload.subspan(kEventMetaSize);
  const uint32_t current = compute_checksum_with_meta(meta, body);
  if (meta.checksum == current || meta.checksum == compute_checksum_body_only(body)) return meta;
  return base::fail(pelox::PeloxError::decode(
      fmt::format("{} fold: EventMeta checksum mismatch at seq {} (got {:#010x}, v2 expected {:#010x})", fold,
                  event.seq(), meta.checksum, current)));
}

EventBuilder::EventBuilder(uint8_t dispatch, uint64_t origin_hash, uint64_t seq, size_t capacity) {
  meta_.dispatch = dispatch;
  meta_.origin_hash = origin_hash;
  meta_.seq = seq;
  buf_.reserve(capacity);
  buf_.resize(kEventMetaSize);
}

std::vector<uint8_t> EventBuilder::finish() && {
  const std::span<const uint8_t> all(buf_);
  meta_.checksum = compute_checksum_with_meta(meta_, all.subspan(kEventMetaSize));
  meta_.encode(std::span<uint8_t>(buf_).first<kEventMetaSize>());
  return std::move(buf_);
}

}  // namespace zav::mirvan
