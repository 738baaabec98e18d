// Streams, sends, stream statistics, shard receive and publish from C.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/bytes.h"
#include "base/json_record.h"
#include "base/json_writer.h"
#include "ffi/guard.h"
#include "ffi/out.h"
#include "ffi/text.h"
#include "ffi/zura.h"
#include "zura/channel/channel_id.h"
#include "zura/channel/channel_name.h"
#include "zura/node/publish.h"
#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"
#include "zura/transport/session.h"

namespace zav::ffi {
namespace {

namespace json = base::json;
using zura::ZuraNode;

constexpr Fail<int32_t> kZuraFail = fail_of<int32_t>(HandleKind::Zura);
constexpr Fail<int32_t> kStreamFail = fail_of<int32_t>(HandleKind::ZuraStream);
constexpr uint32_t kBlockingRetries = 4096;

struct StreamOpenConfig {
  std::optional<std::string> reliability;
  std::optional<uint32_t> window_bytes;
  std::optional<uint8_t> fairness_weight;
  static constexpr auto json_record() {
    using D = StreamOpenConfig;
    return json::record<D>("struct StreamOpenConfig", json::opt("reliability", &D::reliability),
                           json::opt("window_bytes", &D::window_bytes),
                           json::opt("fairness_weight", &D::fairness_weight))
        .exact_array();
  }
};

struct PublishConfigInput {
  std::optional<std::string> reliability;
  std::optional<std::string> on_failure;
  std::optional<uint32_t> max_inflight;
  static constexpr auto json_record() {
    using D = PublishConfigInput;
    return json::record<D>("struct PublishConfigInput", json::opt("reliability", &D::reliability),
                           json::opt("on_failure", &D::on_failure), json::opt("max_inflight", &D::max_inflight))
        .exact_array();
  }
};

// The caller's payloads, copied; empty for a malformed entry.
std::optional<std::vector<base::Bytes>> payload_batch(const uint8_t* const* payloads, const size_t* lens,
                                                      size_t count) {
  std::vector<base::Bytes> batch;
  batch.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = payloads[i];
    size_t n = lens[i];
    if (p == nullptr) {
      if (n != 0) return std::nullopt;
      batch.emplace_back();
      continue;
    }
    if (!fits_signed(n)) return std::nullopt;
    batch.push_back(base::Bytes::copy_from(std::span(p, n)));
  }
  return batch;
}

int32_t stream_error_code(const zura::StreamError& e) {
  using K = zura::StreamError::Kind;
  switch (e.kind) {
    case K::Backpressure:
      return code(MeshCode::Backpressure);
    case K::NotConnected:
      return code(MeshCode::NotConnected);
    case K::Transport:
    case K::TooLarge:
      return code(MeshCode::NodeFailed);
  }
  return code(MeshCode::NodeFailed);
}

rt::Task<base::Result<void, zura::StreamError>> send_task(std::shared_ptr<ZuraNode> node,
                                                          zura::StreamHandle stream,
                                                          std::vector<base::Bytes> batch,
                                                          std::optional<uint32_t> retries) {
  if (!retries) co_return co_await node->send_on_stream(stream, std::move(batch));
  co_return co_await node->send_with_retry(stream, std::move(batch), *retries);
}

// The body of the three sends; `retries` empty sends once.
int32_t send_through(ZavZuraStream* stream, const uint8_t* const* payloads, const size_t* lens, size_t count,
                     std::optional<uint32_t> retries, ZavZura* zura) {
  if (stream == nullptr || zura == nullptr) return code(MeshCode::NullArgument);
  if (count != 0 && (payloads == nullptr || lens == nullptr)) return code(MeshCode::NullArgument);
  return with_handle(as_stream(stream), kStreamFail, [&](StreamBox& s) {
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& z) {
      if (s.node != z.node) return code(MeshCode::ForeignStream);
      auto batch = count == 0 ? std::optional<std::vector<base::Bytes>>(std::in_place)
                              : payload_batch(payloads, lens, count);
      if (!batch) return code(MeshCode::NullArgument);
      auto r = block_on_mesh(send_task(z.node, s.stream, std::move(*batch), retries));
      if (!r) return code(MeshCode::NodeFailed);
      if (!*r) return stream_error_code(r->error());
      return code(MeshCode::Ok);
    });
  });
}

std::string stats_json(const std::optional<zura::StreamStats>& st) {
  if (!st) return "null";
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("tx_seq");
  w.u64(st->tx_seq);
  w.key("rx_seq");
  w.u64(st->rx_seq);
  w.key("inbound_pending");
  w.u64(st->inbound_pending);
  w.key("last_activity_ns");
  w.u64(st->last_activity_ns);
  w.key("active");
  w.boolean(st->active);
  w.key("backpressure_events");
  w.u64(st->backpressure_events);
  w.key("tx_credit_remaining");
  w.u64(st->tx_credit_remaining);
  w.key("tx_window");
  w.u64(st->tx_window);
  w.key("credit_grants_received");
  w.u64(st->credit_grants_received);
  w.key("credit_grants_sent");
  w.u64(st->credit_grants_sent);
  w.end_object();
  return out;
}

rt::Task<std::vector<bus::StoredEvent>> poll_task(std::shared_ptr<ZuraNode> node, uint16_t shard, size_t limit) {
  auto r = co_await node->poll_shard(shard, std::nullopt, limit);
  // The node's shard poll never fails.
  if (!r) co_return std::vector<bus::StoredEvent>{};
  co_return std::move(r->events);
}

rt::Task<base::Result<zura::PublishReport, bus::AdapterError>> publish_task(std::shared_ptr<ZuraNode> node,
                                                                            zura::PublishConfig config,
                                                                            base::Bytes payload) {
  co_return co_await node->publish(std::move(config), std::move(payload));
}

}  // namespace

std::string recv_events_json(std::span<const bus::StoredEvent> events) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& e : events) {
    w.begin_object();
    w.key("id");
    w.string(e.id);
    w.key("payload_b64");
    w.string(base::base64::encode(e.raw.span()));
    w.key("insertion_ts");
    w.u64(e.insertion_ts);
    w.key("shard_id");
    w.u64(e.shard_id);
    w.end_object();
  }
  w.end_array();
  return out;
}

std::string publish_report_json(const zura::PublishReport& report) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("attempted");
  w.u64(report.attempted);
  w.key("delivered");
  w.u64(report.delivered);
  w.key("errors");
  w.begin_array();
  for (const auto& [node_id, error] : report.errors) {
    w.begin_object();
    w.key("node_id");
    w.u64(node_id);
    w.key("message");
    w.string(error.to_string());
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace zav::ffi

using namespace zav::ffi;
namespace zura = zav::zura;
namespace base = zav::base;

extern "C" {

ZAV_EXPORT int32_t zav_zura_open_stream(ZavZura* zura, uint64_t peer_node_id, uint64_t stream_id,
                                        const char* config_json, ZavZuraStream** out) {
  return catch_all_fatal("zav_zura_open_stream", [&] {
    if (out == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      zura::StreamConfig config;
      if (config_json != nullptr) {
        auto text = c_text(config_json);
        if (!text) return code(MeshCode::NotUtf8);
        auto in = base::json::decode<StreamOpenConfig>(*text);
        if (!in) return code(MeshCode::Invalid);
        if (in->reliability) {
          auto r = zura::parse_reliability(*in->reliability);
          if (!r) return code(MeshCode::NodeFailed);
          config.reliability = *r;
        }
        if (in->window_bytes) config.window_bytes = *in->window_bytes;
        if (in->fairness_weight) config.fairness_weight = *in->fairness_weight == 0 ? 1 : *in->fairness_weight;
      }
      auto opened = b.node->open_stream(peer_node_id, stream_id, config);
      if (!opened) return adapter_err_code(opened.error());
      auto box = std::make_unique<StreamBox>(StreamBox{b.node, *opened});
      *out = opaque<ZavZuraStream>(StreamHandle::make(std::move(box)));
      return code(MeshCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_zura_close_stream(ZavZuraStream* stream) {
  return catch_all_fatal("zav_zura_close_stream", [&] {
    int32_t rc = with_handle(as_stream(stream), kStreamFail, [](StreamBox& s) {
      if (auto info = s.node->sessions->peers.get(s.stream.peer_node_id); info && info->session)
        info->session->close_stream(s.stream.stream_id);
      return code(MeshCode::Ok);
    });
    if (rc == code(MeshCode::Ok)) (void)as_stream(stream)->release();
    return rc;
  });
}

ZAV_EXPORT void zav_zura_stream_free(ZavZuraStream* stream) {
  catch_all_fatal("zav_zura_stream_free", [&] {
    if (stream != nullptr) (void)as_stream(stream)->release();
  });
}

ZAV_EXPORT int32_t zav_zura_send(ZavZuraStream* stream, const uint8_t* const* payloads, const size_t* lens,
                                 size_t count, ZavZura* zura) {
  return catch_all_fatal("zav_zura_send",
                         [&] { return send_through(stream, payloads, lens, count, std::nullopt, zura); });
}

ZAV_EXPORT int32_t zav_zura_send_with_retry(ZavZuraStream* stream, const uint8_t* const* payloads,
                                            const size_t* lens, size_t count, uint32_t max_retries, ZavZura* zura) {
  return catch_all_fatal("zav_zura_send_with_retry",
                         [&] { return send_through(stream, payloads, lens, count, max_retries, zura); });
}

ZAV_EXPORT int32_t zav_zura_send_blocking(ZavZuraStream* stream, const uint8_t* const* payloads,
                                          const size_t* lens, size_t count, ZavZura* zura) {
  return catch_all_fatal("zav_zura_send_blocking",
                         [&] { return send_through(stream, payloads, lens, count, kBlockingRetries, zura); });
}

ZAV_EXPORT int32_t zav_zura_stream_stats(ZavZura* zura, uint64_t peer_node_id, uint64_t stream_id, char** out,
                                         size_t* out_len) {
  return catch_all_fatal("zav_zura_stream_stats", [&] {
    if (out == nullptr || out_len == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      return write_json_out(stats_json(b.node->stream_stats(peer_node_id, stream_id)), out, out_len);
    });
  });
}

ZAV_EXPORT int32_t zav_zura_recv_shard(ZavZura* zura, uint16_t shard_id, uint32_t limit, char** out,
                                       size_t* out_len) {
  return catch_all_fatal("zav_zura_recv_shard", [&] {
    if (out == nullptr || out_len == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      auto events = block_on_mesh(poll_task(b.node, shard_id, static_cast<size_t>(limit)));
      if (!events) return code(MeshCode::NodeFailed);
      // Infallible from here on: the events have left the node.
      return write_json_out(recv_events_json(*events), out, out_len);
    });
  });
}

ZAV_EXPORT int32_t zav_zura_publish(ZavZura* zura, const char* channel, const uint8_t* payload, size_t len,
                                    const char* config_json, char** out, size_t* out_len) {
  return catch_all_fatal("zav_zura_publish", [&] {
    if (zura == nullptr || channel == nullptr || out == nullptr || out_len == nullptr)
      return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      auto name_text = c_text(channel);
      if (!name_text) return code(MeshCode::NotUtf8);
      auto name = zura::ChannelName::create(*name_text);
      if (!name) return code(MeshCode::ChannelRefused);
      zura::PublishConfig config{zura::ChannelId(std::move(*name)), zura::Reliability::FireAndForget,
                                 zura::OnFailure::BestEffort, 32};
      if (config_json != nullptr) {
        auto text = c_text(config_json);
        if (!text) return code(MeshCode::NotUtf8);
        auto in = base::json::decode<PublishConfigInput>(*text);
        if (!in) return code(MeshCode::Invalid);
        if (in->reliability) {
          auto r = zura::parse_reliability(*in->reliability);
          if (!r) return code(MeshCode::ChannelRefused);
          config.reliability = *r;
        }
        if (in->on_failure) {
          auto f = zura::parse_on_failure(*in->on_failure);
          if (!f) return code(MeshCode::ChannelRefused);
          config.on_failure = *f;
        }
        if (in->max_inflight) config.max_inflight = *in->max_inflight;
      }
      base::Bytes bytes;
      if (len != 0) {
        if (payload == nullptr) return code(MeshCode::NullArgument);
        if (!fits_signed(len)) return code(MeshCode::Invalid);
        bytes = base::Bytes::copy_from(std::span(payload, len));
      }
      auto r = block_on_mesh(publish_task(b.node, std::move(config), std::move(bytes)));
      if (!r) return code(MeshCode::ChannelRefused);
      if (!*r) return adapter_err_to_channel_code(r->error());
      return write_json_out(publish_report_json(**r), out, out_len);
    });
  });
}

}  // extern "C"
