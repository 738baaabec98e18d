// SensingNodePort: what the sensing tables' callers need of the mesh node
// to put a sensing frame on the wire. The node implements it; sensing code
// holds it by shared pointer and never reaches the node any other way.
//
// Implementations are safe for concurrent use and never make the caller
// wait: callers may hold sensing locks (though they should not).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace zav::zura::sensing {

class SensingNodePort {
 public:
  virtual ~SensingNodePort() = default;

  // One encoded frame (an interest frame on 0x0C02, an attestation on
  // 0x0C03) towards a node id, as the single event of one sealed packet of
  // `subprotocol` on session stream `stream_id`. Returns at once; delivery
  // is best effort and nothing is reported back. False when the frame was
  // dropped before a send was started (no address, a partitioned or own
  // address, no session), true when a send task was started.
  virtual bool spawn_sensing_frame_send(uint64_t destination, uint16_t subprotocol, std::vector<uint8_t> frame,
                                        uint64_t stream_id) = 0;

  // On the stream numbered by the subprotocol, as interest frames and live
  // attestations travel.
  bool spawn_sensing_frame_send(uint64_t destination, uint16_t subprotocol, std::vector<uint8_t> frame) {
    return spawn_sensing_frame_send(destination, subprotocol, std::move(frame), subprotocol);
  }
};

}  // namespace zav::zura::sensing
