// The exports the tasks and memories stores share, over one store's types:
//
//   struct Store {
//     using Adapter;                  // TasksAdapter, MemoriesAdapter
//     using List;                     // a query's result
//     static int32_t filter(const char* json, Builder&);   // a query or a watcher
//     static std::string render(const List&);
//   };
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "ffi/codes.h"
#include "ffi/fold_waits.h"
#include "ffi/handle.h"
#include "ffi/out.h"
#include "ffi/state.h"
#include "ffi/stream.h"
#include "mirvan/error.h"
#include "pelox/config.h"

namespace zav::ffi {

template <class Adapter>
struct AdapterPayload {
  Adapter adapter;
};
template <class Adapter>
using AdapterHandleOf = Guarded<AdapterPayload<Adapter>>;

inline constexpr int32_t kAdapterFailed = code(StateCode::AdapterFailed);

template <class Adapter, class C, class F>
int32_t on_adapter(C* h, F&& body) {
  return with_handle(guarded<AdapterHandleOf<Adapter>>(h), fail_of<int32_t>(HandleKind::StateAdapter),
                     [&](AdapterPayload<Adapter>& p) -> int32_t { return body(p.adapter); });
}

// A command's outcome: the log seq through `out_seq`, or -101.
inline int32_t command_out(const base::Result<uint64_t, mirvan::MirvanAdapterError>& r, uint64_t* out_seq) {
  if (!r) return kAdapterFailed;
  *out_seq = *r;
  return code(StateCode::Ok);
}

// Opening, wrapping, releasing and waiting, for every state adapter.
template <class Adapter>
struct AdapterExports {
  template <class C>
  static int32_t open(ZavPelox* pelox, uint64_t origin_hash, int32_t persistent, C** out_handle) {
    if (pelox == nullptr || out_handle == nullptr) return code(StateCode::NullArgument);
    return on_manager(pelox, [&](const std::shared_ptr<pelox::Pelox>& core) -> int32_t {
      pelox::PeloxFileConfig config;
      config.persistent = persistent != 0;
      auto opened = state_block_on(Adapter::open_with_config(core, origin_hash, std::move(config)));
      if (!opened || !*opened) return kAdapterFailed;
      *out_handle = wrap<C>(std::move(**opened));
      return code(StateCode::Ok);
    });
  }

  template <class C>
  static C* wrap(Adapter adapter) {
    auto payload = std::make_unique<AdapterPayload<Adapter>>(AdapterPayload<Adapter>{std::move(adapter)});
    return opaque<C>(AdapterHandleOf<Adapter>::make(std::move(payload)));
  }

  template <class C>
  static void free(C* h) {
    if (h != nullptr) (void)guarded<AdapterHandleOf<Adapter>>(h)->release();
  }

  template <class C>
  static int32_t close(C* h) {
    return on_adapter<Adapter>(h, [](const Adapter& a) {
      a.close();
      return code(StateCode::Ok);
    });
  }

  template <class C>
  static int32_t wait_seq(C* h, uint64_t seq, uint32_t timeout_ms) {
    return on_adapter<Adapter>(h, [&](const Adapter& a) { return wait_for_seq(a.adapter(), seq, timeout_ms); });
  }

  template <class C>
  static int32_t wait_token(C* h, uint64_t origin_hash, uint64_t seq, uint32_t timeout_ms) {
    return on_adapter<Adapter>(
        h, [&](const Adapter& a) { return wait_for_token(a.adapter(), origin_hash, seq, timeout_ms); });
  }

};

template <class Store>
struct StoreExports : AdapterExports<typename Store::Adapter> {
  using Adapter = typename Store::Adapter;
  using List = typename Store::List;

  template <class C>
  static int32_t list(C* h, const char* filter_json, char** out_json, size_t* out_len) {
    if (h == nullptr || out_json == nullptr || out_len == nullptr) return code(StateCode::NullArgument);
    *out_json = nullptr;
    *out_len = 0;
    return on_adapter<Adapter>(h, [&](const Adapter& a) -> int32_t {
      auto query = a.query();
      if (int32_t rc = Store::filter(filter_json, query); rc != 0) return rc;
      return write_string_out(Store::render(query.execute()), out_json, out_len);
    });
  }

  template <class C, class W>
  static int32_t snapshot_and_watch(C* h, const char* filter_json, char** out_json, size_t* out_len, W** out_watch) {
    if (h == nullptr || out_json == nullptr || out_len == nullptr || out_watch == nullptr)
      return code(StateCode::NullArgument);
    *out_json = nullptr;
    *out_len = 0;
    return on_adapter<Adapter>(h, [&](const Adapter& a) -> int32_t {
      auto watcher = a.watch();
      if (int32_t rc = Store::filter(filter_json, watcher); rc != 0) return rc;
      auto started = state_block_on(start_watch(a, std::move(watcher)));
      if (!started) return kAdapterFailed;
      if (int32_t rc = write_string_out(Store::render(started->first), out_json, out_len); rc != 0) return rc;
      auto stream = std::make_unique<Stream>(std::make_unique<WatchSource>(std::move(started->second)));
      *out_watch = opaque<W>(StreamHandle::make(std::move(stream)));
      return code(StateCode::Ok);
    });
  }

 private:
  using Watcher = decltype(std::declval<const Adapter&>().watch());
  using ResultStream = decltype(std::declval<const Adapter&>().snapshot_and_watch(std::declval<Watcher>()).second);

  // On the runtime, so that the watch's task starts there.
  static rt::Task<std::pair<List, ResultStream>> start_watch(Adapter a, Watcher w) {
    co_return a.snapshot_and_watch(std::move(w));
  }

  class WatchSource final : public StreamSource {
   public:
    explicit WatchSource(ResultStream s) : stream_(std::move(s)) {}
    rt::Task<StreamStep> next() override {
      auto list = co_await stream_.next();
      if (!list) co_return StreamStep::ended();
      co_return StreamStep::item([l = std::move(*list)] { return Store::render(l); });
    }

   private:
    ResultStream stream_;
  };
};

}  // namespace zav::ffi
