// What the three model adapters share: opening (plain and from a snapshot,
// each followed by the initial catch-up) and taking a snapshot. For the
// models' own .cpp files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/compact.h"
#include "mirvan/adapter.h"
#include "mirvan/model_snapshot.h"

namespace zav::mirvan::detail {

// The channel name, refusals as `Pelox` / channel error.
[[nodiscard]] base::Result<zura::ChannelName, MirvanAdapterError> model_channel(std::string_view text);

// After the fold task has started: waits until it has folded every event
// the log held at this moment (its next seq minus one), so that an open
// returns with the whole log in the state. `FoldStoppedBefore` when the fold
// task ends first.
[[nodiscard]] rt::Task<base::Result<void, MirvanAdapterError>> initial_catch_up(AdapterHandle adapter);

// counter ++ length-prefixed state.
[[nodiscard]] std::vector<uint8_t> wrap_snapshot(uint64_t counter, std::span<const uint8_t> state);
struct Unwrapped {
  uint64_t counter = 0;
  std::span<const uint8_t> state;
};
[[nodiscard]] base::Result<Unwrapped, base::CompactError> unwrap_snapshot(std::span<const uint8_t> bytes);

template <class State>
using StateDecoder = base::Result<State, base::CompactError> (*)(std::span<const uint8_t>);
template <class State>
using StateEncoder = void (*)(base::compact::Writer&, const State&);

template <class State, class Fold>
rt::Task<base::Result<MirvanAdapter<State>, MirvanAdapterError>> open_model(std::shared_ptr<pelox::Pelox> pelox,
                                                                            std::string_view channel,
                                                                            uint64_t origin_hash,
                                                                            pelox::PeloxFileConfig file_config) {
  auto name = model_channel(channel);
  if (!name) co_return base::fail(std::move(name.error()));
  // Arguments of awaited calls are named locals: g++ 12 mishandles
  // temporaries that live across a suspension.
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  std::unique_ptr<pelox::PeloxFold<State>> fold = std::make_unique<Fold>();
  const MirvanAdapterConfig config{};
  State empty{};
  auto adapter = co_await MirvanAdapter<State>::open_unchecked(std::move(pelox), std::move(*name),
                                                               std::move(file_config), config, std::move(counter),
                                                               origin_hash, std::move(empty), std::move(fold));
  if (!adapter) co_return base::fail(std::move(adapter.error()));
  AdapterHandle handle = *adapter;
  if (auto r = co_await initial_catch_up(std::move(handle)); !r) co_return base::fail(std::move(r.error()));
  co_return std::move(*adapter);
}

// `model` names the model in the unwrap message ("tasks snapshot unwrap: …").
template <class State, class Fold>
rt::Task<base::Result<MirvanAdapter<State>, MirvanAdapterError>> open_model_from_snapshot(
    std::shared_ptr<pelox::Pelox> pelox, std::string_view channel, std::string_view model, StateDecoder<State> decode,
    uint64_t origin_hash, std::vector<uint8_t> state_bytes, std::optional<uint64_t> last_seq,
    pelox::PeloxFileConfig file_config) {
  auto encode_failure = [](std::string_view prefix, const base::CompactError& e) {
    return MirvanAdapterError::from_pelox(pelox::PeloxError::encode(base::wrap(prefix, e.text())));
  };
  auto unwrapped = unwrap_snapshot(state_bytes);
  if (!unwrapped) {
    co_return base::fail(encode_failure(std::string(model) + " snapshot unwrap", unwrapped.error()));
  }
  auto name = model_channel(channel);
  if (!name) co_return base::fail(std::move(name.error()));
  auto counter = std::make_shared<std::atomic<uint64_t>>(unwrapped->counter);
  auto state = decode(unwrapped->state);
  if (!state) co_return base::fail(encode_failure("deserialize snapshot", state.error()));
  std::unique_ptr<pelox::PeloxFold<State>> fold = std::make_unique<Fold>();
  const MirvanAdapterConfig config{};
  auto adapter = co_await MirvanAdapter<State>::open_from_snapshot(std::move(pelox), std::move(*name),
                                                                   std::move(file_config), config, std::move(counter),
                                                                   origin_hash, std::move(*state), last_seq,
                                                                   std::move(fold));
  if (!adapter) co_return base::fail(std::move(adapter.error()));
  AdapterHandle handle = *adapter;
  if (auto r = co_await initial_catch_up(std::move(handle)); !r) co_return base::fail(std::move(r.error()));
  co_return std::move(*adapter);
}

// The state and applied_through under one read lock; the counter after it.
template <class State>
ModelSnapshot take_snapshot(const MirvanAdapter<State>& adapter, StateEncoder<State> encode) {
  std::vector<uint8_t> state;
  std::optional<uint64_t> last_seq;
  {
    std::shared_lock lk(adapter.state()->mu);
    base::compact::Writer w(state);
    encode(w, adapter.state()->value);
    last_seq = adapter.applied_through();
  }
  return ModelSnapshot{wrap_snapshot(adapter.next_origin_seq(), state), last_seq};
}

}  // namespace zav::mirvan::detail
