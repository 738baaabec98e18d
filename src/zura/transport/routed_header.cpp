#include "zura/transport/routed_header.h"

#include <cstring>
#include <vector>

#include "base/byte_io.h"

namespace zav::zura {

std::optional<RoutedHeader> RoutedHeader::read(std::span<const uint8_t> d) noexcept {
  if (d.size() < kSize || base::load_le<uint16_t>(d.data()) != kMagic) return std::nullopt;
  RoutedHeader h;
  h.hops_remaining = d[2];
  h.hop_count = d[3];
  h.flags = d[4];
  h.carried = d[5];
  h.source_low32 = base::load_le<uint32_t>(d.data() + 6);
  h.destination = base::load_le<uint64_t>(d.data() + 10);
  return h;
}

void RoutedHeader::write(std::span<uint8_t, kSize> out) const noexcept {
  base::store_le<uint16_t>(out.data(), kMagic);
  out[2] = hops_remaining;
  out[3] = hop_count;
  out[4] = flags;
  out[5] = carried;
  base::store_le<uint32_t>(out.data() + 6, source_low32);
  base::store_le<uint64_t>(out.data() + 10, destination);
}

base::Bytes wrap_routed(const RoutedHeader& header, std::span<const uint8_t> packet) {
  std::vector<uint8_t> out(RoutedHeader::kSize + packet.size());
  header.write(std::span<uint8_t, RoutedHeader::kSize>(out.data(), RoutedHeader::kSize));
  if (!packet.empty()) std::memcpy(out.data() + RoutedHeader::kSize, packet.data(), packet.size());
  return base::Bytes(std::move(out));
}

}  // namespace zav::zura
