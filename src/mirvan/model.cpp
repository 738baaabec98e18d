#include "mirvan/detail/model.h"

namespace zav::mirvan::detail {

base::Result<zura::ChannelName, MirvanAdapterError> model_channel(std::string_view text) {
  auto name = zura::ChannelName::create(text);
  if (!name) return base::fail(MirvanAdapterError::from_pelox(pelox::PeloxError::channel(name.error().to_string())));
  return std::move(*name);
}

rt::Task<base::Result<void, MirvanAdapterError>> initial_catch_up(AdapterHandle adapter) {
  const uint64_t next = adapter.file().next_seq();
  if (next == 0) co_return base::Result<void, MirvanAdapterError>{};
  auto r = co_await adapter.wait_for_seq(next - 1);
  if (!r) {
    co_return base::fail(MirvanAdapterError::fold_stopped_before(next - 1, r.error().applied_through));
  }
  co_return base::Result<void, MirvanAdapterError>{};
}

std::vector<uint8_t> wrap_snapshot(uint64_t counter, std::span<const uint8_t> state) {
  std::vector<uint8_t> out;
  out.reserve(state.size() + 20);
  base::compact::Writer w(out);
  w.u64(counter);
  w.bytes(state);
  return out;
}

base::Result<Unwrapped, base::CompactError> unwrap_snapshot(std::span<const uint8_t> bytes) {
  base::compact::Reader r(bytes);
  auto counter = r.u64();
  if (!counter) return base::fail(counter.error());
  auto state = r.bytes();
  if (!state) return base::fail(state.error());
  return Unwrapped{*counter, *state};
}

}  // namespace zav::mirvan::detail
