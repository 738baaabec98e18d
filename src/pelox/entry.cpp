#include "pelox/entry.h"

#include "base/byte_io.h"
#include "base/xxh3.h"

namespace zav::pelox {

uint32_t payload_checksum(std::span<const uint8_t> payload) noexcept {
  return static_cast<uint32_t>(base::xxh3_64(payload)) & kChecksumMask;
}

PeloxEntry PeloxEntry::inline_payload(uint64_t seq, std::span<const uint8_t, kInlinePayloadSize> payload) noexcept {
  return {seq, base::load_le<uint32_t>(payload.data()), base::load_le<uint32_t>(payload.data() + 4),
          payload_checksum(payload) | kInlineFlag};
}

std::array<uint8_t, kInlinePayloadSize> PeloxEntry::inline_bytes() const noexcept {
  std::array<uint8_t, kInlinePayloadSize> out;
  base::store_le(out.data(), payload_offset);
  base::store_le(out.data() + 4, payload_len);
  return out;
}

void PeloxEntry::encode(std::span<uint8_t, kIndexRecordSize> out) const noexcept {
  base::store_le(out.data(), seq);
  base::store_le(out.data() + 8, payload_offset);
  base::store_le(out.data() + 12, payload_len);
  base::store_le(out.data() + 16, flags);
}

PeloxEntry PeloxEntry::decode(std::span<const uint8_t, kIndexRecordSize> in) noexcept {
  return {base::load_le<uint64_t>(in.data()), base::load_le<uint32_t>(in.data() + 8),
          base::load_le<uint32_t>(in.data() + 12), base::load_le<uint32_t>(in.data() + 16)};
}

}  // namespace zav::pelox
