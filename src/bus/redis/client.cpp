#include "bus/redis/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

#include "rt/bound.h"
#include "rt/notify.h"
#include "rt/oneshot.h"
#include "rt/task.h"
#include "rt/select.h"
#include "rt/time.h"

namespace zav::bus::redis {

namespace asio = boost::asio;
using Socket = asio::generic::stream_protocol::socket;
using Replies = base::Result<std::vector<RespValue>, RedisError>;

RedisError RedisError::from_reply(const RespValue& v) {
  std::string code(v.error_code());
  RedisErrorKind kind = code == "WRONGPASS" || code == "NOAUTH" ? RedisErrorKind::Auth : RedisErrorKind::Server;
  return {kind, v.str, std::move(code)};
}

std::string RedisError::to_string() const { return message; }

namespace {

// One socket and what travels over it. Shared by the connection's reader and
// writer tasks and by requesters; the fields under `mu` are the queue of
// requests in reply order and the bytes not yet written.
struct ConnState {
  explicit ConnState(rt::Bound<Socket> s) : sock(std::move(s)) {}

  rt::Bound<Socket> sock;
  rt::Notify wake_writer;

  struct Pending {
    size_t remaining;
    std::vector<RespValue> replies;
    rt::OneshotSender<Replies> tx;
  };

  std::mutex mu;
  std::string outbuf;           // under mu
  bool writing = false;         // under mu: bytes taken from outbuf are being written
  std::deque<Pending> pending;  // under mu
  bool dead = false;            // under mu
  std::string why;              // under mu
  std::function<void()> on_dead;  // under mu; run once the connection has died

  void arm(std::function<void()> hook) {
    std::lock_guard lk(mu);
    on_dead = std::move(hook);
  }

  bool is_dead() {
    std::lock_guard lk(mu);
    return dead;
  }
  std::string reason() {
    std::lock_guard lk(mu);
    return why;
  }

  base::Result<rt::OneshotReceiver<Replies>, RedisError> submit(std::string&& bytes, size_t count) {
    auto [tx, rx] = rt::oneshot<Replies>();
    std::string now;
    {
      std::lock_guard lk(mu);
      if (dead) return base::fail(RedisError::io(why));
      if (count == 0) {
        (void)tx.send(std::vector<RespValue>{});  // nothing to wait for
        return std::move(rx);
      }
      if (outbuf.empty()) {
        outbuf.swap(bytes);
      } else {
        outbuf.append(bytes);
      }
      pending.push_back(Pending{count, {}, std::move(tx)});
      pending.back().replies.reserve(count);
      if (!writing) {
        writing = true;
        now.swap(outbuf);
      }
    }
    if (now.empty()) {
      wake_writer.notify_one();
    } else {
      write_now(std::move(now));
    }
    return std::move(rx);
  }

  // Writes what the socket takes at once on the caller's thread, so that a
  // lone request costs no hand-over to the writer task; the writer task
  // takes over whatever is left, and reports a failure.
  void write_now(std::string bytes) {
    size_t n = 0;
    sock.with([&](Socket& s) {
      rt::ErrorCode ec;
      n = s.write_some(asio::buffer(bytes), ec);
      if (ec) n = 0;
    });
    {
      std::lock_guard lk(mu);
      writing = false;
      if (n < bytes.size()) {
        bytes.erase(0, n);
        bytes.append(outbuf);
        outbuf.swap(bytes);
      }
      if (outbuf.empty()) return;
    }
    wake_writer.notify_one();
  }

  // False when the reply matched no request: the stream is out of step.
  bool deliver(RespValue v) {
    std::optional<rt::OneshotSender<Replies>> done;
    std::vector<RespValue> replies;
    {
      std::lock_guard lk(mu);
      if (pending.empty()) return false;
      Pending& p = pending.front();
      p.replies.push_back(std::move(v));
      if (--p.remaining != 0) return true;
      done.emplace(std::move(p.tx));
      replies = std::move(p.replies);
      pending.pop_front();
    }
    (void)done->send(std::move(replies));  // the requester may have stopped waiting
    return true;
  }

  void fail(RedisError e) {
    std::deque<Pending> failed;
    std::function<void()> hook;
    {
      std::lock_guard lk(mu);
      if (dead) return;
      dead = true;
      why = e.message;
      failed.swap(pending);
      outbuf.clear();
      hook.swap(on_dead);
    }
    sock.with([](Socket& s) {
      boost::system::error_code ec;
      s.shutdown(asio::socket_base::shutdown_both, ec);
      s.close(ec);  // a close failure leaves nothing to report
    });
    wake_writer.notify_one();
    for (auto& p : failed) (void)p.tx.send(base::fail(e));
    if (hook) hook();
  }
};

std::string io_text(const rt::ErrorCode& ec) {
  if (ec == asio::error::eof) return "connection closed by the server";
  return ec.message();
}

Task<void> read_loop(std::shared_ptr<ConnState> st) {
  std::vector<char> buf(64 * 1024);
  RespReader reader;
  for (;;) {
    auto [ec, n] = co_await st->sock.async<size_t>(
        [&buf](Socket& s, auto h) { s.async_read_some(asio::buffer(buf), std::move(h)); });
    if (ec) {
      st->fail(RedisError::io(io_text(ec)));
      co_return;
    }
    reader.feed(std::string_view(buf.data(), n));
    for (;;) {
      auto r = reader.next();
      if (!r) {
        st->fail(RedisError{RedisErrorKind::Protocol, r.error().message, {}});
        co_return;
      }
      if (!*r) break;
      if ((*r)->type == RespValue::Type::Push) continue;  // nothing here subscribes
      if (!st->deliver(std::move(**r))) {
        st->fail(RedisError{RedisErrorKind::Protocol, "protocol error: reply without a request", {}});
        co_return;
      }
    }
  }
}

Task<void> write_loop(std::shared_ptr<ConnState> st) {
  std::string out;
  for (;;) {
    {
      std::lock_guard lk(st->mu);
      if (st->dead) co_return;
      if (!st->writing) {
        out.swap(st->outbuf);
        st->writing = !out.empty();
      }
    }
    if (out.empty()) {
      co_await st->wake_writer.notified();
      continue;
    }
    auto [ec, n] = co_await st->sock.async<size_t>(
        [&out](Socket& s, auto h) { asio::async_write(s, asio::buffer(out), std::move(h)); });
    {
      std::lock_guard lk(st->mu);
      st->writing = false;
    }
    if (ec) {
      st->fail(RedisError::io(io_text(ec)));
      co_return;
    }
    out.clear();
  }
}

// A live socket with its two tasks; releasing it stops them.
struct Connection {
  std::shared_ptr<ConnState> st;
  rt::TaskHandle<void> reader;
  rt::TaskHandle<void> writer;

  ~Connection() {
    if (st) st->fail(RedisError::io("connection released"));
  }
};

// Waits at most `limit`; running out is the caller's Deadline when the limit
// is the caller's, else the client's own time-out.
Task<Replies> exchange_on(std::shared_ptr<ConnState> st, std::string bytes, size_t count, base::Duration limit,
                          bool callers = false) {
  auto rx = st->submit(std::move(bytes), count);
  if (!rx) co_return base::fail(std::move(rx.error()));
  auto r = co_await rt::timeout(limit, rx->recv());
  if (!r && callers) co_return base::fail(RedisError{RedisErrorKind::Deadline, "deadline elapsed", {}});
  if (!r) co_return base::fail(RedisError::io("response timed out"));
  if (!*r) co_return base::fail(RedisError::io(st->reason()));
  co_return std::move(**r);
}

Task<base::Result<rt::Bound<Socket>, RedisError>> open_socket(std::shared_ptr<rt::Runtime> runtime,
                                                             ConnectionInfo info) {
  if (const auto* unix_addr = std::get_if<UnixAddress>(&info.address)) {
    rt::Bound<Socket> sock(runtime);
    asio::generic::stream_protocol::endpoint ep(asio::local::stream_protocol::endpoint(unix_addr->path));
    auto [ec] = co_await sock.async([&ep](Socket& s, auto h) { s.async_connect(ep, std::move(h)); });
    if (ec) co_return base::fail(RedisError::io(ec.message()));
    co_return std::move(sock);
  }
  const auto& tcp = std::get<TcpAddress>(info.address);
  rt::Bound<asio::ip::tcp::resolver> resolver(runtime);
  std::string port = std::to_string(tcp.port);
  auto [rec, results] = co_await resolver.async<asio::ip::tcp::resolver::results_type>(
      [&tcp, &port](asio::ip::tcp::resolver& r, auto h) { r.async_resolve(tcp.host, port, std::move(h)); });
  if (rec) co_return base::fail(RedisError::io("cannot resolve the server's host name: " + rec.message()));
  RedisError last = RedisError::io("no address for the server's host name");
  for (const auto& entry : results) {
    rt::Bound<Socket> sock(runtime);
    asio::generic::stream_protocol::endpoint ep(entry.endpoint());
    auto [ec] = co_await sock.async([&ep](Socket& s, auto h) { s.async_connect(ep, std::move(h)); });
    if (ec) {
      last = RedisError::io(ec.message());
      continue;
    }
    sock.with([](Socket& s) {
      boost::system::error_code ignored;
      s.set_option(asio::ip::tcp::no_delay(true), ignored);  // latency only
    });
    co_return std::move(sock);
  }
  co_return base::fail(std::move(last));
}

Task<base::Result<std::shared_ptr<Connection>, RedisError>> connect_once(std::shared_ptr<rt::Runtime> runtime,
                                                                         ConnectionInfo info,
                                                                         ManagerSettings settings,
                                                                         std::function<void()> on_dead) {
  auto opened = co_await rt::timeout(settings.connect_timeout, open_socket(runtime, info));
  if (!opened) co_return base::fail(RedisError::io("connection attempt timed out"));
  if (!*opened) co_return base::fail(std::move(opened->error()));

  // Non-blocking for the writes requesters make themselves (write_now).
  (*opened)->with([](Socket& s) {
    boost::system::error_code ignored;
    s.non_blocking(true, ignored);
  });
  auto conn = std::make_shared<Connection>();
  conn->st = std::make_shared<ConnState>(std::move(**opened));
  conn->reader = rt::spawn(runtime, read_loop(conn->st));
  conn->writer = rt::spawn(runtime, write_loop(conn->st));

  // The session's set-up, pipelined.
  std::string setup;
  size_t count = 0;
  std::string db = std::to_string(info.db);
  if (info.protocol == 3) {
    if (info.password) {
      append_command(setup, {"HELLO", "3", "AUTH", info.username ? *info.username : "default", *info.password});
    } else {
      append_command(setup, {"HELLO", "3"});
    }
    ++count;
  } else if (info.password) {
    if (info.username) {
      append_command(setup, {"AUTH", *info.username, *info.password});
    } else {
      append_command(setup, {"AUTH", *info.password});
    }
    ++count;
  }
  if (info.db != 0) {
    append_command(setup, {"SELECT", db});
    ++count;
  }
  if (count > 0) {
    auto replies = co_await exchange_on(conn->st, std::move(setup), count, settings.response_timeout);
    if (!replies) co_return base::fail(std::move(replies.error()));
    for (const auto& r : *replies) {
      if (r.is_error()) {
        RedisError e = RedisError::from_reply(r);
        if (info.protocol == 3 && e.kind == RedisErrorKind::Server && e.code == "ERR" &&
            &r == &replies->front())
          e.kind = RedisErrorKind::Response;  // the server does not speak RESP3
        // A server may quote what it was sent; the password must not travel on.
        if (info.password && !info.password->empty()) {
          for (size_t at; (at = e.message.find(*info.password)) != std::string::npos;)
            e.message.replace(at, info.password->size(), "[REDACTED]");
        }
        co_return base::fail(std::move(e));
      }
    }
  }
  conn->st->arm(std::move(on_dead));
  co_return conn;
}

base::Duration backoff(const ManagerSettings& s, uint32_t attempt) {
  base::Duration d = s.backoff_min;
  for (uint32_t i = 0; i < attempt && d < s.backoff_max; ++i) d = d.saturating_mul(s.backoff_factor);
  return d < s.backoff_max ? d : s.backoff_max;
}

// Attempts until one succeeds, a failure that is not a connection failure
// occurs, or the retries are spent.
Task<base::Result<std::shared_ptr<Connection>, RedisError>> connect_with_retries(
    std::shared_ptr<rt::Runtime> runtime, ConnectionInfo info, ManagerSettings settings,
    std::function<void()> on_dead) {
  for (uint32_t attempt = 0;; ++attempt) {
    auto c = co_await connect_once(runtime, info, settings, on_dead);
    if (c || c.error().kind != RedisErrorKind::Io || attempt >= settings.retries) co_return c;
    co_await rt::sleep(backoff(settings, attempt));
  }
}

}  // namespace

struct ConnectionManager::Impl : std::enable_shared_from_this<Impl> {
  std::weak_ptr<rt::Runtime> runtime;
  ConnectionInfo info;
  ManagerSettings settings;

  // Wakes requests waiting for the connection when a reconnection round ends.
  rt::Notify round_ended;

  mutable std::mutex mu;
  std::shared_ptr<Connection> conn;  // under mu
  bool reconnecting = false;         // under mu
  bool closed = false;               // under mu: the manager is being released
  rt::TaskHandle<void> reconnect;    // under mu
  std::string last_error;            // under mu

  std::function<void()> dead_hook() {
    return [w = weak_from_this()] {
      if (auto impl = w.lock()) impl->start_reconnect();
    };
  }

  void start_reconnect() {
    std::lock_guard lk(mu);
    start_reconnect_locked();
  }
  void start_reconnect_locked() {
    if (reconnecting || closed) return;
    auto rt = runtime.lock();
    if (!rt) return;
    reconnecting = true;
    reconnect = rt::spawn(rt, reconnect_loop(weak_from_this()));
  }

  static Task<void> reconnect_loop(std::weak_ptr<Impl> w) {
    std::shared_ptr<rt::Runtime> rt;
    ConnectionInfo info;
    ManagerSettings settings;
    std::function<void()> hook;
    {
      auto impl = w.lock();
      if (!impl) co_return;
      rt = impl->runtime.lock();
      info = impl->info;
      settings = impl->settings;
      hook = impl->dead_hook();
    }
    if (!rt) co_return;
    // A server that restarts is found again within a short pause, not after
    // the long back-off of a first connection.
    settings.backoff_max = std::min(settings.backoff_max, settings.reconnect_backoff_max);
    auto c = co_await connect_with_retries(rt, std::move(info), settings, std::move(hook));
    auto impl = w.lock();
    if (!impl) co_return;
    std::shared_ptr<Connection> old;
    {
      std::lock_guard lk(impl->mu);
      impl->reconnecting = false;
      if (c) {
        old = std::move(impl->conn);
        impl->conn = std::move(*c);
      } else {
        impl->last_error = c.error().message;
      }
    }
    impl->round_ended.notify_waiters();
  }

  std::shared_ptr<ConnState> live() {
    std::lock_guard lk(mu);
    if (conn && !conn->st->is_dead()) return conn->st;
    if (conn) last_error = conn->st->reason();
    start_reconnect_locked();
    return nullptr;
  }
};

Task<base::Result<std::shared_ptr<ConnectionManager>, RedisError>> ConnectionManager::create(
    std::shared_ptr<rt::Runtime> runtime, ConnectionInfo info, ManagerSettings settings) {
  auto impl = std::make_shared<Impl>();
  impl->runtime = runtime;
  impl->info = info;
  impl->settings = settings;
  auto c = co_await connect_with_retries(runtime, std::move(info), settings, impl->dead_hook());
  if (!c) co_return base::fail(std::move(c.error()));
  {
    std::lock_guard lk(impl->mu);
    impl->conn = std::move(*c);
  }
  co_return std::shared_ptr<ConnectionManager>(new ConnectionManager(std::move(impl)));
}

ConnectionManager::~ConnectionManager() {
  std::shared_ptr<Connection> conn;
  rt::TaskHandle<void> reconnect;
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    conn = std::move(impl_->conn);
    reconnect = std::move(impl_->reconnect);
  }
}

bool ConnectionManager::connected() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conn && !impl_->conn->st->is_dead();
}

Task<base::Result<std::vector<RespValue>, RedisError>> ConnectionManager::exchange(
    std::string commands, size_t count, std::optional<base::Duration> deadline) {
  std::shared_ptr<Impl> impl = impl_;
  const bool callers = deadline.has_value();
  const base::Duration limit = deadline ? *deadline : impl->settings.response_timeout;
  // The client's own time-outs run on the reactor's clock, as its timers do.
  const auto start = std::chrono::steady_clock::now();
  auto left = [&] {
    auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    return limit.saturating_sub(base::Duration::from_nanos(static_cast<uint64_t>(std::max<int64_t>(spent.count(), 0))));
  };
  for (;;) {
    auto round = impl->round_ended.prepare();
    if (auto st = impl->live())
      co_return co_await exchange_on(std::move(st), std::move(commands), count, left(), callers);
    base::Duration wait = left();
    if (wait.is_zero()) {
      std::string why;
      {
        std::lock_guard lk(impl->mu);
        why = impl->last_error;
      }
      co_return base::fail(RedisError::io("not connected; reconnecting" + (why.empty() ? "" : " (" + why + ")")));
    }
    (void)co_await rt::race(rt::sleep(wait), round.wait());
  }
}

Task<base::Result<RespValue, RedisError>> ConnectionManager::command(std::vector<std::string> args,
                                                                    std::optional<base::Duration> deadline) {
  std::vector<std::string_view> views(args.begin(), args.end());
  std::string bytes;
  append_command(bytes, views);
  auto r = co_await exchange(std::move(bytes), 1, deadline);
  if (!r) co_return base::fail(std::move(r.error()));
  RespValue v = std::move(r->front());
  if (v.is_error()) co_return base::fail(RedisError::from_reply(v));
  co_return v;
}

}  // namespace zav::bus::redis
