#include "zura/transport/event_frame.h"

#include <algorithm>

#include "base/byte_io.h"
#include "zura/transport/zav_header.h"

namespace zav::zura {

std::vector<base::Bytes> EventFrame::read_events(const base::Bytes& payload,
                                                 uint16_t event_count) {
  std::vector<base::Bytes> out;
  out.reserve(std::min<size_t>(payload.size() / kFrameLenSize, event_count));
  if (event_count == 0) return out;
  size_t pos = 0;
  const size_t n = payload.size();
  while (n - pos >= kFrameLenSize && out.size() < event_count) {
    uint32_t len = base::load_le<uint32_t>(payload.data() + pos);
    pos += kFrameLenSize;
    if (n - pos < len) break;
    out.push_back(payload.slice(pos, len));
    pos += len;
  }
  return out;
}

}  // namespace zav::zura
