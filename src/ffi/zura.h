// What the mesh family's exports share: the handle payloads, the owning
// cells other families take, the mapping of node errors to codes and the
// JSON writer. Internal to src/ffi; the C side sees opaque pointers only.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <span>

#include "bus/adapter.h"
#include "bus/adapter_error.h"
#include "ffi/codes.h"
#include "ffi/handle.h"
#include "ffi/runtime.h"
#include "zav/zav.h"
#include "zura/node/stream_api.h"

namespace zav::zura {
class ZuraNode;
class ChannelConfigRegistry;
struct CapabilityFilter;
struct PublishReport;
}  // namespace zav::zura

namespace zav::ffi {

struct ZuraBox {
  std::shared_ptr<zura::ZuraNode> node;
  // The registry the node reads its channel rules from; the handle writes it.
  std::shared_ptr<zura::ChannelConfigRegistry> channel_configs;
};
using ZuraHandle = Guarded<ZuraBox>;

struct StreamBox {
  // Keeps the node alive for as long as the stream handle lives.
  std::shared_ptr<zura::ZuraNode> node;
  zura::StreamHandle stream;
};
using StreamHandle = Guarded<StreamBox>;

[[nodiscard]] inline ZuraHandle* as_zura(ZavZura* h) noexcept { return guarded<ZuraHandle>(h); }
[[nodiscard]] inline StreamHandle* as_stream(ZavZuraStream* h) noexcept { return guarded<StreamHandle>(h); }

// A cell owning one counted reference. The block comes from the arena and
// stays after the free, so a second free, or a free after another export
// consumed the reference, finds it empty and does nothing.
template <class T>
class RefCell {
 public:
  [[nodiscard]] static RefCell* make(std::shared_ptr<T> ref) {
    void* at = arena_allocate(sizeof(RefCell), alignof(RefCell));
    return new (at) RefCell(new std::shared_ptr<T>(std::move(ref)));
  }
  // The reference, leaving the cell empty; null when already taken.
  [[nodiscard]] std::shared_ptr<T> take() noexcept {
    std::unique_ptr<std::shared_ptr<T>> held(ref_.exchange(nullptr, std::memory_order_acq_rel));
    return held ? std::move(*held) : nullptr;
  }
  void free() noexcept { (void)take(); }

 private:
  explicit RefCell(std::shared_ptr<T>* ref) noexcept : ref_(ref) {}
  std::atomic<std::shared_ptr<T>*> ref_;
};
using NodeRefCell = RefCell<zura::ZuraNode>;
using ChannelConfigsRefCell = RefCell<zura::ChannelConfigRegistry>;

// For other families that consume a ZavZuraNodeRef: the node, leaving the
// cell empty (its later zav_zura_arc_free does nothing); null for a null or
// already consumed cell.
[[nodiscard]] std::shared_ptr<zura::ZuraNode> take_node_ref(ZavZuraNodeRef* ref) noexcept;

// Connection failures are the peer's or the network's (-111); every other
// kind is the node's (-114).
[[nodiscard]] constexpr int32_t adapter_err_code(const bus::AdapterError& e) noexcept {
  return e.kind == bus::AdapterErrorKind::Connection ? code(MeshCode::ConnectFailed) : code(MeshCode::NodeFailed);
}
// Every failure of a channel operation once it reached the node; a refusal
// as unauthorized is told apart from the acknowledgement's reason, never
// from an error text.
[[nodiscard]] constexpr int32_t adapter_err_to_channel_code(const bus::AdapterError&) noexcept {
  return code(MeshCode::ChannelRefused);
}

// Hands out JSON produced by the JSON writer. The writer escapes every
// control character, so the text never holds a NUL byte and this cannot
// fail once the out-pointers are checked: an export that has already taken
// events from the node never loses them to a -99.
[[nodiscard]] int32_t write_json_out(std::string_view json, char** out, size_t* out_len) noexcept;

// The received events and the publish report as handed out.
[[nodiscard]] std::string recv_events_json(std::span<const bus::StoredEvent> events);
[[nodiscard]] std::string publish_report_json(const zura::PublishReport& report);

// Runs `task` on the mesh runtime with the calling thread parked.
template <class T>
std::optional<T> block_on_mesh(rt::Task<T> task) {
  if (inside_runtime_context()) detail::nested_runtime_fatal(Family::Mesh);
  return block_on(Family::Mesh, family_runtime(Family::Mesh), std::move(task));
}

// The peer's static key: -2 when the text is not UTF-8, -111 unless it is
// exactly 64 hexadecimal digits.
[[nodiscard]] int32_t parse_peer_pubkey_hex(const char* text, std::array<uint8_t, 32>& out);

// The capability filter document, shared with the capability queries.
// Empty when the text does not read or a modality name is refused.
[[nodiscard]] std::optional<zura::CapabilityFilter> capability_filter_from_json(std::string_view text);

}  // namespace zav::ffi
