// The bus handle: configuration, lifecycle, ingest, poll and statistics.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "bus/backends/adapter_factory.h"
#include "bus/consumer/filter.h"
#include "bus/event_bus.h"
#include "ffi/arena.h"
#include "ffi/bus_config.h"
#include "ffi/codes.h"
#include "ffi/guard.h"
#include "ffi/handle.h"
#include "ffi/runtime.h"
#include "ffi/text.h"
#include "zav/zav.h"

namespace zav::ffi {
namespace {

namespace json = base::json;

// The handle a host holds: 128-aligned, so an address that is not cannot be
// one and is refused without being read. The gate's flag is the closing
// flag; the bus and its runtime are moved out by the one shutdown that
// claims `shutdown_started`.
struct alignas(128) BusBlock {
  std::shared_ptr<bus::EventBus> bus;
  std::shared_ptr<rt::Runtime> runtime;
  Gate gate;
  std::atomic<uint8_t> shutdown_started{0};
  std::atomic<uint8_t> shutdown_finished{0};
};
static_assert(alignof(BusBlock) == 128);

constexpr int32_t kBusNull = code(BusCode::NullArgument);

bool plausible(const ZavBus* h) {
  return h != nullptr && reinterpret_cast<uintptr_t>(h) % alignof(BusBlock) == 0;
}
BusBlock* block(ZavBus* h) { return reinterpret_cast<BusBlock*>(h); }

// Enters the bus handle; on refusal returns the export's failure value.
template <class R, class F>
R with_bus(ZavBus* h, Fail<R> fail, F&& body) {
  if (!plausible(h)) return fail.on_null;
  BusBlock* b = block(h);
  if (!b->gate.enter()) return fail.on_released;
  struct Leave {
    BusBlock* b;
    ~Leave() { b->gate.leave(); }
  } leave{b};
  if (b->shutdown_started.load() != 0) return fail.on_released;
  return body(*b);
}

constexpr Fail<int32_t> kBusFail = fail_of<int32_t>(HandleKind::Bus);

int32_t count_result(size_t n) {
  return n > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ? code(BusCode::TooLarge)
                                                                        : static_cast<int32_t>(n);
}

bool is_json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && is_json_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_json_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Exactly one JSON value with white space around it allowed.
bool one_json_value(std::string_view s) {
  json::Reader r(s);
  return r.skip_value() && r.finish();
}

// The poll request: at most the five known keys, each null or of its type.
std::optional<bus::ConsumeRequest> read_poll_request(std::string_view text) {
  bus::ConsumeRequest req;
  req.limit = 100;
  json::Reader r(text);
  if (r.peek() != '{') return std::nullopt;
  if (!r.begin_object("a poll request")) return std::nullopt;
  std::string key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return std::nullopt;
    if (!*more) break;
    if (!r.colon()) return std::nullopt;
    auto null = r.take_null();
    if (!null) return std::nullopt;
    if (key == "limit") {
      if (*null) continue;
      auto v = r.read_unsigned(std::numeric_limits<uint64_t>::max(), "u64");
      if (!v) return std::nullopt;
      req.limit = static_cast<size_t>(*v);
    } else if (key == "cursor") {
      if (*null) continue;
      std::string c;
      if (!r.read_string(c)) return std::nullopt;
      req.cursor = std::move(c);
    } else if (key == "filter") {
      if (*null) continue;
      if (r.peek() != '{') return std::nullopt;
      auto f = bus::Filter::read(r);
      if (!f) return std::nullopt;
      req.filter = std::move(*f);
    } else if (key == "ordering") {
      if (*null) continue;
      std::string o;
      if (!r.read_string(o)) return std::nullopt;
      if (o == "none") {
        req.ordering = bus::PollOrdering::None;
      } else if (o == "insertion_ts") {
        req.ordering = bus::PollOrdering::InsertionTs;
      } else {
        return std::nullopt;
      }
    } else if (key == "shards") {
      if (*null) continue;
      if (!r.begin_array("shard ids")) return std::nullopt;
      std::vector<uint16_t> ids;
      for (;;) {
        auto el = r.next_element();
        if (!el) return std::nullopt;
        if (!*el) break;
        auto id = r.read_unsigned(65535, "u16");
        if (!id) return std::nullopt;
        ids.push_back(static_cast<uint16_t>(*id));
      }
      req.shards = std::move(ids);
    } else {
      return std::nullopt;
    }
  }
  if (!r.finish()) return std::nullopt;
  return req;
}

std::string render_poll_answer(const bus::ConsumeResponse& resp) {
  std::string out;
  out.reserve(64 + resp.events.size() * 64);
  uint64_t count = 0;
  uint64_t parse_errors = 0;
  out += "{\"events\":[";
  for (const auto& e : resp.events) {
    std::string_view raw(reinterpret_cast<const char*>(e.raw.data()), e.raw.size());
    if (one_json_value(raw)) {
      if (count++ != 0) out += ',';
      out += trim_ws(raw);
      continue;
    }
    ++parse_errors;
    if (!is_utf8(raw)) continue;
    if (count++ != 0) out += ',';
    json::Writer w(out);
    w.string(raw);
  }
  out += "],\"next_id\":";
  {
    json::Writer w(out);
    if (resp.next_id) {
      w.string(*resp.next_id);
    } else {
      w.null();
    }
  }
  out += resp.has_more ? ",\"has_more\":true" : ",\"has_more\":false";
  out += ",\"count\":" + std::to_string(count);
  out += ",\"parse_errors\":" + std::to_string(parse_errors) + "}";
  return out;
}

constexpr std::string_view kTooSmallFallback =
    "{\"events\":[],\"next_id\":null,\"has_more\":true,\"count\":0,\"parse_errors\":0,\"buffer_too_small\":true}";
static_assert(kTooSmallFallback.size() == 95);

std::string render_too_small(size_t dropped, const std::optional<std::string>& cursor) {
  std::string out = "{\"buffer_too_small\":true,\"count\":0,\"events\":[],\"events_dropped\":" +
                    std::to_string(dropped) + ",\"has_more\":true,\"next_id\":";
  json::Writer w(out);
  if (cursor) {
    w.string(*cursor);
  } else {
    w.null();
  }
  out += ",\"parse_errors\":0}";
  return out;
}

// Copies `text` and its NUL when it fits (length below capacity).
bool copy_if_fits(std::string_view text, char* buf, size_t capacity) {
  if (text.size() >= capacity) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return true;
}

std::optional<bus::ConsumeResponse> poll_on(BusBlock& b, bus::ConsumeRequest req) {
  auto r = block_on(Family::Bus, b.runtime, b.bus->poll(std::move(req)));
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

// The placeholder a zero-length id or payload points at: non-null, owns nothing.
uint8_t kEmptyPlaceholder = 0;

uint8_t* copy_out(const void* src, size_t n) {
  if (n == 0) return &kEmptyPlaceholder;
  auto* p = static_cast<uint8_t*>(std::malloc(n));
  if (p == nullptr) zav::base::fatal("out of memory copying a polled event");
  std::memcpy(p, src, n);
  return p;
}

void release_copy(const uint8_t* p, uint64_t n) {
  if (p != nullptr && n != 0 && p != &kEmptyPlaceholder) std::free(const_cast<uint8_t*>(p));
}

}  // namespace
}  // namespace zav::ffi

using namespace zav::ffi;
namespace bus = zav::bus;

extern "C" {

ZAV_EXPORT ZavBus* zav_init(const char* config) {
  return catch_all_fatal("zav_init", [&]() -> ZavBus* {
    std::string_view text;
    if (config != nullptr) {
      auto t = c_text(config);
      if (!t) return nullptr;
      text = *t;
    }
    auto cfg = read_bus_config(text);
    if (!cfg) return nullptr;
    auto runtime = bus_runtime();
    auto built = block_on(Family::Bus, runtime, bus::create_bus(std::move(*cfg)));
    if (!built || !*built) {
      // Dropped away from the caller, who is not kept waiting for the
      // runtime's threads to stop.
      std::thread([rt = std::move(runtime)]() mutable {
        rt->shutdown();
        rt.reset();
      }).detach();
      return nullptr;
    }
    void* at = arena_allocate(sizeof(BusBlock), alignof(BusBlock));
    auto* b = new (at) BusBlock();
    b->bus = std::move(**built);
    b->runtime = std::move(runtime);
    return reinterpret_cast<ZavBus*>(b);
  });
}

ZAV_EXPORT int32_t zav_flush(ZavBus* h) {
  return catch_all_fatal("zav_flush", [&] {
    return with_bus(h, kBusFail, [](BusBlock& b) {
      auto r = block_on(Family::Bus, b.runtime, b.bus->flush());
      return code(r && *r ? BusCode::Ok : BusCode::Failed);
    });
  });
}

ZAV_EXPORT int32_t zav_shutdown(ZavBus* h) {
  return catch_all_fatal("zav_shutdown", [&] {
    if (!plausible(h)) return kBusNull;
    BusBlock& b = *block(h);
    b.gate.shut_again();
    if (!b.gate.wait_drained()) return code(BusCode::Failed);
    if (b.shutdown_started.exchange(1) != 0) {
      const auto start = zav::base::mono_now();
      while (b.shutdown_finished.load() == 0) {
        if (zav::base::mono_now() - start >= kReleaseBound) return code(BusCode::Failed);
        std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return code(BusCode::Ok);
    }
    auto the_bus = std::move(b.bus);
    auto runtime = std::move(b.runtime);
    auto r = block_on(Family::Bus, runtime, bus::EventBus::shutdown(std::move(the_bus)));
    b.shutdown_finished.store(1);
    // Stops the workers and waits for every task the bus spawned.
    runtime->shutdown();
    runtime.reset();
    return code(r && *r ? BusCode::Ok : BusCode::Failed);
  });
}

ZAV_EXPORT uint16_t zav_num_shards(ZavBus* h) {
  return catch_all_fatal("zav_num_shards", [&] {
    return with_bus(h, Fail<uint16_t>{0, 0}, [](BusBlock& b) { return b.bus->num_shards(); });
  });
}

ZAV_EXPORT int32_t zav_ingest(ZavBus* h, const char* text, size_t len) {
  return catch_all_fatal("zav_ingest", [&] {
    if (text == nullptr) return kBusNull;
    return with_bus(h, kBusFail, [&](BusBlock& b) {
      if (!fits_signed(len)) return code(BusCode::Invalid);
      std::string_view s(text, len);
      if (!is_utf8(s)) return code(BusCode::NotUtf8);
      auto v = zav::base::json::parse(s);
      if (!v) return code(BusCode::Invalid);
      auto r = b.bus->ingest(bus::Event{std::move(*v)});
      return code(r ? BusCode::Ok : BusCode::Refused);
    });
  });
}

namespace {
int32_t ingest_raw_into(BusBlock& b, const char* text, size_t len, ZavIngestResult* result) {
  if (!fits_signed(len)) return code(BusCode::Invalid);
  std::string_view s(text, len);
  if (!is_utf8(s)) return code(BusCode::NotUtf8);
  auto r = b.bus->ingest_raw(bus::RawEvent::from_bytes(zav::base::Bytes::copy_from(s)));
  if (!r) return code(BusCode::Refused);
  if (result != nullptr) {
    result->shard_id = r->shard_id;
    result->timestamp = r->timestamp;
  }
  return code(BusCode::Ok);
}
}  // namespace

ZAV_EXPORT int32_t zav_ingest_raw(ZavBus* h, const char* text, size_t len) {
  return catch_all_fatal("zav_ingest_raw", [&] {
    if (text == nullptr) return kBusNull;
    return with_bus(h, kBusFail, [&](BusBlock& b) { return ingest_raw_into(b, text, len, nullptr); });
  });
}

ZAV_EXPORT int32_t zav_ingest_raw_ex(ZavBus* h, const char* text, size_t len, ZavIngestResult* result) {
  return catch_all_fatal("zav_ingest_raw_ex", [&] {
    if (text == nullptr) return kBusNull;
    return with_bus(h, kBusFail, [&](BusBlock& b) { return ingest_raw_into(b, text, len, result); });
  });
}

ZAV_EXPORT int32_t zav_ingest_batch(ZavBus* h, const char* text) {
  return catch_all_fatal("zav_ingest_batch", [&] {
    if (text == nullptr) return kBusNull;
    return with_bus(h, kBusFail, [&](BusBlock& b) {
      auto s = c_text(text);
      if (!s) return code(BusCode::NotUtf8);
      auto v = zav::base::json::parse(*s);
      if (!v || v->as_array() == nullptr) return code(BusCode::Invalid);
      std::vector<bus::Event> events;
      events.reserve(v->as_array()->size());
      for (auto& e : *v->as_array()) events.push_back(bus::Event{std::move(e)});
      return count_result(b.bus->ingest_batch(events));
    });
  });
}

ZAV_EXPORT int32_t zav_ingest_raw_batch(ZavBus* h, const char* const* texts, const size_t* lens, size_t count) {
  return catch_all_fatal("zav_ingest_raw_batch", [&] {
    if (texts == nullptr || lens == nullptr || !plausible(h)) return kBusNull;
    if (count == 0) return 0;
    return with_bus(h, kBusFail, [&](BusBlock& b) {
      std::vector<bus::RawEvent> events;
      events.reserve(count);
      for (size_t i = 0; i < count; ++i) {
        if (texts[i] == nullptr || !fits_signed(lens[i])) continue;
        std::string_view s(texts[i], lens[i]);
        if (!is_utf8(s)) continue;
        events.push_back(bus::RawEvent::from_bytes(zav::base::Bytes::copy_from(s)));
      }
      return count_result(b.bus->ingest_raw_batch(std::move(events)));
    });
  });
}

ZAV_EXPORT int32_t zav_poll(ZavBus* h, const char* request, char* buffer, size_t capacity) {
  return catch_all_fatal("zav_poll", [&] {
    if (buffer == nullptr) return kBusNull;
    return with_bus(h, kBusFail, [&](BusBlock& b) {
      bus::ConsumeRequest req;
      req.limit = 100;
      if (request != nullptr) {
        auto s = c_text(request);
        if (!s) return code(BusCode::NotUtf8);
        auto parsed = read_poll_request(*s);
        if (!parsed) return code(BusCode::Invalid);
        req = std::move(*parsed);
      }
      if (capacity < 256) return code(BusCode::BufferTooSmall);
      auto cursor = req.cursor;
      auto resp = poll_on(b, std::move(req));
      if (!resp) return code(BusCode::PollFailed);
      std::string answer = render_poll_answer(*resp);
      if (copy_if_fits(answer, buffer, capacity)) return count_result(answer.size());
      std::string small = render_too_small(resp->events.size(), cursor);
      if (!copy_if_fits(small, buffer, capacity)) (void)copy_if_fits(kTooSmallFallback, buffer, capacity);
      return code(BusCode::BufferTooSmall);
    });
  });
}

ZAV_EXPORT int32_t zav_poll_ex(ZavBus* h, uint64_t limit, const char* cursor, ZavPollResult* result) {
  return catch_all_fatal("zav_poll_ex", [&] {
    if (result == nullptr || !plausible(h)) return kBusNull;
    if (limit != 0 && limit > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / sizeof(ZavStoredEvent))
      return code(BusCode::TooLarge);
    return with_bus(h, kBusFail, [&](BusBlock& b) {
      bus::ConsumeRequest req;
      req.limit = static_cast<size_t>(limit);
      if (auto c = c_text(cursor); c && !c->empty()) req.cursor = std::string(*c);
      auto resp = poll_on(b, std::move(req));
      if (!resp) return code(BusCode::PollFailed);
      ZavStoredEvent* events = nullptr;
      const size_t n = resp->events.size();
      if (n != 0) {
        events = static_cast<ZavStoredEvent*>(std::calloc(n, sizeof(ZavStoredEvent)));
        if (events == nullptr) return code(BusCode::Failed);
      }
      auto release_events = [&] {
        for (size_t i = 0; i < n; ++i) {
          release_copy(events[i].id, events[i].id_len);
          release_copy(events[i].raw, events[i].raw_len);
        }
        std::free(events);
      };
      for (size_t i = 0; i < n; ++i) {
        const auto& e = resp->events[i];
        events[i].id = copy_out(e.id.data(), e.id.size());
        events[i].id_len = e.id.size();
        events[i].raw = copy_out(e.raw.data(), e.raw.size());
        events[i].raw_len = e.raw.size();
        events[i].insertion_ts = e.insertion_ts;
        events[i].shard_id = e.shard_id;
      }
      char* next = nullptr;
      if (resp->next_id) {
        const std::string& id = *resp->next_id;
        if (id.find('\0') != std::string::npos) {
          release_events();
          return code(BusCode::CursorHasNul);
        }
        next = static_cast<char*>(std::malloc(id.size() + 1));
        if (next == nullptr) zav::base::fatal("out of memory copying a poll cursor");
        std::memcpy(next, id.c_str(), id.size() + 1);
      }
      result->events = events;
      result->count = n;
      result->next_id = next;
      result->has_more = resp->has_more ? 1 : 0;
      return code(BusCode::Ok);
    });
  });
}

ZAV_EXPORT void zav_free_poll_result(ZavPollResult* result) {
  if (result == nullptr) return;
  for (uint64_t i = 0; result->events != nullptr && i < result->count; ++i) {
    release_copy(result->events[i].id, result->events[i].id_len);
    release_copy(result->events[i].raw, result->events[i].raw_len);
  }
  std::free(result->events);
  if (result->next_id != nullptr) {
    result->next_id[0] = '\0';
    std::free(result->next_id);
  }
  *result = ZavPollResult{};
}

ZAV_EXPORT int32_t zav_stats(ZavBus* h, char* buffer, size_t capacity) {
  return catch_all_fatal("zav_stats", [&] {
    if (buffer == nullptr) return kBusNull;
    return with_bus(h, kBusFail, [&](BusBlock& b) {
      auto s = b.bus->stats();
      auto t = b.bus->shard_totals();
      std::string text = "{\"batches_dispatched\":" + std::to_string(s.batches_dispatched) +
                         ",\"events_dropped\":" + std::to_string(s.events_dropped) +
                         ",\"events_ingested\":" + std::to_string(s.events_ingested) +
                         ",\"shard_batches_dispatched\":" + std::to_string(t.shard_batches_dispatched) +
                         ",\"shard_events_dropped\":" + std::to_string(t.shard_events_dropped) +
                         ",\"shard_events_ingested\":" + std::to_string(t.shard_events_ingested) + "}";
      if (!copy_if_fits(text, buffer, capacity)) return code(BusCode::BufferTooSmall);
      return count_result(text.size());
    });
  });
}

ZAV_EXPORT int32_t zav_stats_ex(ZavBus* h, ZavBusStats* stats) {
  return catch_all_fatal("zav_stats_ex", [&] {
    if (stats == nullptr) return kBusNull;
    return with_bus(h, kBusFail, [&](BusBlock& b) {
      auto s = b.bus->stats();
      stats->events_ingested = s.events_ingested;
      stats->events_dropped = s.events_dropped;
      stats->batches_dispatched = s.batches_dispatched;
      return code(BusCode::Ok);
    });
  });
}

}  // extern "C"
