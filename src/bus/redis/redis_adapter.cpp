#include "bus/redis/redis_adapter.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <mutex>

#include "base/text_utf8.h"
#include "bus/redis/stored_format.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace zav::bus {

using redis::RedisError;
using redis::RedisErrorKind;
using redis::RespValue;

namespace redis {
namespace {

constexpr std::array<std::string_view, 7> kTransientCodes = {"LOADING",     "MOVED",      "ASK",     "TRYAGAIN",
                                                             "CLUSTERDOWN", "MASTERDOWN", "READONLY"};
constexpr std::array<std::string_view, 9> kTransientWords = {"LOADING", "BUSY",     "TRYAGAIN",    "MASTERDOWN", "MOVED",
                                                             "ASK",     "READONLY", "CLUSTERDOWN", "NOREPLICAS"};

bool transient_code(std::string_view code) {
  for (auto c : kTransientCodes)
    if (c == code) return true;
  return false;
}

// A bulk string's text (invalid UTF-8 replaced) or a simple string's.
std::optional<std::string> text_of(const RespValue& v) {
  if (v.type == RespValue::Type::BulkString) return base::utf8_lossy(v.str);
  if (v.type == RespValue::Type::SimpleString) return v.str;
  return std::nullopt;
}

bool is_list(const RespValue& v) { return v.type == RespValue::Type::Array || v.type == RespValue::Type::Map; }

}  // namespace

AdapterError classify_single_error(const RespValue& reply) {
  if (transient_code(reply.error_code())) return AdapterError::transient(reply.str);
  std::string_view msg = reply.error_message();
  for (auto w : kTransientWords)
    if (msg.starts_with(w)) return AdapterError::transient(reply.str);
  return AdapterError::fatal(reply.str);
}

AdapterError classify_client_error(const RedisError& e) {
  if (e.kind == RedisErrorKind::Io) return AdapterError::transient(e.to_string());
  return AdapterError::fatal(e.to_string());
}

AdapterResult classify_exec_reply(const RespValue& reply) {
  if (reply.type == RespValue::Type::Array) {
    for (const auto& r : reply.elements) {
      if (!r.is_error()) continue;
      if (transient_code(r.error_code())) return base::fail(AdapterError::transient(r.str));
      return base::fail(AdapterError::fatal(r.str));
    }
    return {};
  }
  // No WATCH is ever issued, so a nil EXEC means the transaction did not
  // run for a reason of the server's; the dedup ids make a re-send harmless.
  if (reply.type == RespValue::Type::Nil)
    return base::fail(AdapterError::transient("Redis transaction was not executed (EXEC answered nil)"));
  if (reply.is_error()) return base::fail(classify_single_error(reply));
  return base::fail(AdapterError::fatal("unexpected reply type to EXEC"));
}

AdapterResult classify_transaction(const std::vector<RespValue>& replies) {
  if (replies.empty()) return base::fail(AdapterError::fatal("no reply to the transaction"));
  if (replies.front().is_error()) return base::fail(classify_single_error(replies.front()));
  const RespValue& exec = replies.back();
  if (exec.is_error() && exec.error_code() == "EXECABORT") {
    for (size_t i = 1; i + 1 < replies.size(); ++i)
      if (replies[i].is_error()) return base::fail(classify_single_error(replies[i]));
  }
  return classify_exec_reply(exec);
}

std::optional<bool> find_batch_in(const RespValue& reply, uint64_t nonce, uint16_t shard, uint64_t sequence,
                                  std::optional<std::string>& last_id) {
  last_id.reset();
  if (reply.type != RespValue::Type::Array) return false;
  const std::string prefix = fmt::format("{:x}:{}:", nonce, shard);
  for (const RespValue& entry : reply.elements) {
    if (entry.type != RespValue::Type::Array || entry.elements.size() < 2) continue;
    if (auto id = text_of(entry.elements[0])) last_id = std::move(*id);
    const RespValue& fields = entry.elements[1];
    if (!is_list(fields)) continue;
    for (size_t k = 0; k + 1 < fields.elements.size(); k += 2) {
      auto name = text_of(fields.elements[k]);
      if (!name || *name != "dedup_id") continue;
      auto dedup = text_of(fields.elements[k + 1]);
      if (!dedup || !dedup->starts_with(prefix)) continue;
      std::string_view rest = std::string_view(*dedup).substr(prefix.size());
      rest = rest.substr(0, rest.find(':'));
      uint64_t seq = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), seq);
      if (ec != std::errc() || end != rest.data() + rest.size()) continue;
      if (seq == sequence) return true;
      if (seq < sequence) return false;
    }
  }
  return std::nullopt;
}

ShardPollResult read_xrange_reply(const RespValue& reply, size_t limit) {
  ShardPollResult out;
  if (reply.type != RespValue::Type::Array) return out;
  size_t examined = std::min(limit, reply.elements.size());
  out.events.reserve(examined);
  bool any_id = false;
  for (size_t i = 0; i < examined; ++i) {
    const RespValue& entry = reply.elements[i];
    if (entry.type != RespValue::Type::Array || entry.elements.size() < 2) continue;
    auto id = text_of(entry.elements[0]);
    if (!id) continue;
    any_id = true;
    const RespValue& fields = entry.elements[1];
    if (!is_list(fields) || fields.elements.size() < 2) continue;
    const std::string* record = nullptr;
    std::optional<std::string> dedup;
    for (size_t k = 0; k + 1 < fields.elements.size(); k += 2) {
      auto name = text_of(fields.elements[k]);
      if (!name) continue;
      const RespValue& value = fields.elements[k + 1];
      if (*name == "d") {
        if (value.type == RespValue::Type::BulkString) record = &value.str;
      } else if (*name == "dedup_id") {
        if (auto t = text_of(value)) dedup = std::move(t);
      }
    }
    if (!record) continue;
    auto ev = redis::deserialize_event(std::move(*id), std::move(dedup), base::Bytes::copy_from(*record));
    if (!ev) continue;  // unreadable: left out, its id still moves the cursor
    out.events.push_back(std::move(*ev));
  }
  out.has_more = reply.elements.size() > limit;
  if (examined > 0) {
    const RespValue& last = reply.elements[examined - 1];
    if (any_id && last.type == RespValue::Type::Array && !last.elements.empty()) {
      if (auto id = text_of(last.elements[0])) out.next_id = std::move(*id);
    }
  }
  if (!out.next_id && !out.events.empty()) out.next_id = out.events.back().id;
  return out;
}

}  // namespace redis

base::Result<std::unique_ptr<RedisAdapter>, AdapterError> RedisAdapter::create(RedisAdapterConfig config) {
  return create(std::move(config), redis::ManagerSettings{});
}

base::Result<std::unique_ptr<RedisAdapter>, AdapterError> RedisAdapter::create(RedisAdapterConfig config,
                                                                              redis::ManagerSettings settings) {
  auto info = redis::parse_redis_url(config.url);
  if (!info) return base::fail(AdapterError::connection(info.error().message));
  return std::unique_ptr<RedisAdapter>(new RedisAdapter(std::move(config), std::move(*info), settings));
}

Task<AdapterResult> RedisAdapter::init() {
  if (initialized_.load()) co_return AdapterResult{};
  auto runtime = rt::Runtime::current();
  if (!runtime) co_return base::fail(AdapterError::connection("redis adapter: init must run on a runtime"));
  auto mgr = co_await redis::ConnectionManager::create(runtime, client_, settings_);
  if (!mgr) co_return base::fail(AdapterError::connection(mgr.error().to_string()));
  std::vector<std::string> ping = {"PING"};
  auto pong = co_await (*mgr)->command(std::move(ping));
  if (!pong) co_return base::fail(AdapterError::connection(pong.error().to_string()));
  connection_.store(std::move(*mgr));
  initialized_.store(true);
  co_return AdapterResult{};
}

Task<bool> RedisAdapter::is_healthy() {
  if (!initialized_.load()) co_return false;
  auto conn = connection_.load();
  if (!conn) co_return false;
  std::vector<std::string> ping = {"PING"};
  auto r = co_await conn->command(std::move(ping), config_.command_timeout);
  co_return r.has_value();
}

Task<AdapterResult> RedisAdapter::flush() { co_return AdapterResult{}; }

std::shared_ptr<const std::string> RedisAdapter::stream_key(uint16_t shard_id) {
  {
    std::shared_lock lk(keys_mu_);
    auto it = stream_keys_.find(shard_id);
    if (it != stream_keys_.end()) return it->second;
  }
  std::unique_lock lk(keys_mu_);
  auto [it, inserted] = stream_keys_.try_emplace(shard_id);
  if (inserted) it->second = std::make_shared<const std::string>(config_.prefix + ":shard:" + std::to_string(shard_id));
  return it->second;
}

std::optional<RedisAdapter::InDoubt> RedisAdapter::doubt_of(uint16_t shard) {
  std::lock_guard lk(doubt_mu_);
  auto it = in_doubt_.find(shard);
  if (it == in_doubt_.end()) return std::nullopt;
  return it->second;
}

void RedisAdapter::set_doubt(const Batch& b) {
  std::lock_guard lk(doubt_mu_);
  in_doubt_[b.shard_id] = InDoubt{b.producer_nonce, b.sequence, b.events.size()};
}

void RedisAdapter::clear_doubt(const Batch& b) {
  std::lock_guard lk(doubt_mu_);
  auto it = in_doubt_.find(b.shard_id);
  if (it != in_doubt_.end() && it->second.nonce == b.producer_nonce && it->second.sequence == b.sequence)
    in_doubt_.erase(it);
}

namespace {

constexpr size_t kDoubtPage = 1000;
// Pages of other producers' entries read past before the search gives up
// and the batch is sent again (a copy the dedup ids show then).
constexpr int kDoubtPages = 100;

// Whether the batch is already in the stream; an error leaves it in doubt.
Task<base::Result<bool, RedisError>> batch_stored(std::shared_ptr<redis::ConnectionManager> conn,
                                                 std::shared_ptr<const std::string> key, uint64_t nonce,
                                                 uint16_t shard, uint64_t sequence,
                                                 base::Duration limit = base::Duration::never()) {
  std::string end = "+";
  for (int page = 0; page < kDoubtPages; ++page) {
    std::vector<std::string> xrevrange = {"XREVRANGE", *key, end, "-", "COUNT", std::to_string(kDoubtPage)};
    auto r = co_await conn->command(std::move(xrevrange), limit);
    if (!r) co_return base::fail(std::move(r.error()));
    std::optional<std::string> last;
    if (auto found = redis::find_batch_in(*r, nonce, shard, sequence, last)) co_return *found;
    if (!last || r->elements.size() < kDoubtPage) co_return false;
    end = "(" + *last;
  }
  co_return false;
}

}  // namespace

Task<AdapterResult> RedisAdapter::shutdown() {
  // Batches the bus gave up in doubt at the end get one look each, so that
  // the final totals count those that did land.
  std::vector<std::pair<uint16_t, InDoubt>> doubts;
  {
    std::lock_guard lk(doubt_mu_);
    doubts.assign(in_doubt_.begin(), in_doubt_.end());
    in_doubt_.clear();
  }
  if (auto conn = connection_.load(); conn && initialized_.load()) {
    for (const auto& [shard, d] : doubts) {
      auto stored = co_await batch_stored(conn, stream_key(shard), d.nonce, shard, d.sequence, config_.command_timeout);
      if (stored && *stored) recovered_.fetch_add(d.events);
    }
  }
  initialized_.store(false);
  co_return AdapterResult{};
}

Task<AdapterResult> RedisAdapter::on_batch(std::shared_ptr<const Batch> batch) {
  if (batch->events.empty()) co_return AdapterResult{};
  if (!initialized_.load()) co_return base::fail(AdapterError::shutdown());
  auto conn = connection_.load();
  if (!conn) co_return base::fail(AdapterError::transient("redis: re-init race; conn not yet set"));
  auto key = stream_key(batch->shard_id);

  if (auto doubt = doubt_of(batch->shard_id)) {
    auto stored = co_await batch_stored(conn, key, doubt->nonce, batch->shard_id, doubt->sequence);
    if (!stored) {
      // A server still loading its data answers the look-up with an error
      // reply; that is waited for like a write it refuses.
      const RedisError& e = stored.error();
      if (e.kind == RedisErrorKind::Server)
        co_return base::fail(redis::classify_single_error(RespValue{RespValue::Type::Error, e.message, 0, {}}));
      co_return base::fail(redis::classify_client_error(e));
    }
    const bool this_batch = doubt->nonce == batch->producer_nonce && doubt->sequence == batch->sequence;
    {
      // Settled either way: the look-up came after the attempt's outcome.
      std::lock_guard lk(doubt_mu_);
      auto it = in_doubt_.find(batch->shard_id);
      if (it != in_doubt_.end() && it->second.nonce == doubt->nonce && it->second.sequence == doubt->sequence)
        in_doubt_.erase(it);
    }
    if (this_batch && *stored) co_return AdapterResult{};
    if (!this_batch && *stored) recovered_.fetch_add(doubt->events);  // a batch the bus gave up
  }

  std::string dedup = fmt::format("{:x}:{}:{}", batch->producer_nonce, batch->shard_id, batch->sequence);
  const size_t prefix_len = dedup.size();
  std::string maxlen = config_.max_stream_len ? std::to_string(*config_.max_stream_len) : std::string();
  std::string record;
  std::string commands;
  commands.reserve(batch->events.size() * 96 + 64);
  redis::append_command(commands, {"MULTI"});
  for (size_t i = 0; i < batch->events.size(); ++i) {
    record.clear();
    redis::serialize_event(batch->events[i], record);
    dedup.resize(prefix_len);
    dedup.push_back(':');
    dedup += std::to_string(i);
    if (config_.max_stream_len) {
      redis::append_command(commands, {"XADD", *key, "MAXLEN", "~", maxlen, "*", "d", record, "dedup_id", dedup});
    } else {
      redis::append_command(commands, {"XADD", *key, "*", "d", record, "dedup_id", dedup});
    }
  }
  redis::append_command(commands, {"EXEC"});
  size_t count = batch->events.size() + 2;
  const Batch& b = *batch;
  // In doubt from here until a reply settles it; an abandoned attempt stays so.
  set_doubt(b);

  // A busy server is waited for, so that it pushes back on the bus instead
  // of having batches abandoned and sent again: the bus bounds the wait by
  // its adapter time-out, and a broken connection fails it at once.
  auto r = co_await conn->exchange(std::move(commands), count, base::Duration::never());
  if (!r) co_return base::fail(redis::classify_client_error(r.error()));
  // A refused MULTI leaves the commands to run one by one: still in doubt.
  if (!r->front().is_error()) clear_doubt(b);
  co_return redis::classify_transaction(*r);
}

namespace {

void append_xrange(std::string& out, const std::string& key, const std::optional<std::string>& from_id, size_t limit) {
  std::string start = from_id ? "(" + *from_id : std::string("-");
  std::string count = std::to_string(limit == SIZE_MAX ? SIZE_MAX : limit + 1);
  redis::append_command(out, {"XRANGE", key, start, "+", "COUNT", count});
}

AdapterError read_failure(const RedisError& e) {
  if (e.kind == RedisErrorKind::Deadline) return AdapterError::transient("Redis XRANGE timeout");
  return AdapterError::transient(e.to_string());
}

}  // namespace

Task<base::Result<ShardPollResult, AdapterError>> RedisAdapter::poll_shard(uint16_t shard_id,
                                                                           std::optional<std::string> from_id,
                                                                           size_t limit) {
  std::vector<ShardRead> one;
  one.push_back(ShardRead{shard_id, std::move(from_id), limit});
  auto r = co_await poll_shards(std::move(one));
  co_return std::move(r.front());
}

// Every shard's XRANGE travels in one write and comes back in one read, so
// a poll costs one round trip however many shards it covers.
Task<std::vector<ShardPollOutcome>> RedisAdapter::poll_shards(std::vector<ShardRead> reads) {
  std::vector<ShardPollOutcome> out;
  out.reserve(reads.size());
  auto fail_all = [&](const AdapterError& e) {
    out.clear();
    for (size_t i = 0; i < reads.size(); ++i) out.push_back(base::fail(e));
  };
  if (reads.empty()) co_return out;
  if (!initialized_.load()) {
    fail_all(AdapterError::shutdown());
    co_return out;
  }
  auto conn = connection_.load();
  if (!conn) {
    fail_all(AdapterError::transient("redis: re-init race; conn not yet set"));
    co_return out;
  }
  std::string commands;
  for (const auto& r : reads) append_xrange(commands, *stream_key(r.shard_id), r.from_id, r.limit);
  auto replies = co_await conn->exchange(std::move(commands), reads.size(), config_.command_timeout);
  if (!replies) {
    fail_all(read_failure(replies.error()));
    co_return out;
  }
  for (size_t i = 0; i < reads.size(); ++i) {
    const RespValue& v = (*replies)[i];
    if (v.is_error()) {
      out.push_back(base::fail(read_failure(RedisError::from_reply(v))));
    } else {
      out.push_back(redis::read_xrange_reply(v, reads[i].limit));
    }
  }
  co_return out;
}

}  // namespace zav::bus
