// The Redis client: one multiplexed connection shared by every caller, that
// reconnects by itself.
//
// Requests from many tasks travel over the one socket in the order they are
// submitted; replies come back in the same order and are handed to their
// requesters. A requester that stops waiting (its time-out ran out, or it was
// cancelled) leaves its place in that order, so its replies are read and
// dropped and every later reply still reaches the right requester.
//
// When the connection breaks, every request in flight fails with an I/O
// error, and a background task reconnects with exponential back-off capped
// at `reconnect_backoff_max`, so that a restarted server is found again
// promptly. A new request meanwhile waits, within its own limit, for the
// connection to come back; the first request after a failed round starts
// another one.
//
// Safe for concurrent use. Error texts never contain the URL or credentials.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "bus/redis/connection_info.h"
#include "bus/redis/resp.h"
#include "bus/task.h"

namespace zav::rt {
class Runtime;
}

namespace zav::bus::redis {

enum class RedisErrorKind : uint8_t {
  Io,        // refused, reset, closed, or timed out inside the client
  Protocol,  // the reply stream could not be parsed
  Server,    // an error reply; `code` holds its first word
  Auth,      // the server refused the credentials
  Response,  // a reply of an unexpected type
  Deadline,  // the caller's own limit ran out before the client's
};

struct RedisError {
  RedisErrorKind kind = RedisErrorKind::Io;
  std::string message;
  std::string code;  // Server and Auth: "WRONGTYPE", "WRONGPASS", ...

  static RedisError io(std::string m) { return {RedisErrorKind::Io, std::move(m), {}}; }
  static RedisError from_reply(const RespValue& v);
  [[nodiscard]] std::string to_string() const;
};

struct ManagerSettings {
  base::Duration connect_timeout = base::Duration::from_secs(1);
  base::Duration response_timeout = base::Duration::from_millis(500);
  uint32_t retries = 6;
  base::Duration backoff_min = base::Duration::from_millis(100);
  uint32_t backoff_factor = 2;
  base::Duration backoff_max = base::Duration::from_secs(60);
  // The largest pause between reconnection attempts after a connection broke.
  base::Duration reconnect_backoff_max = base::Duration::from_millis(250);
};

class ConnectionManager {
 public:
  // Connects (with the retries of `settings` for connection failures) and
  // sets the session up: HELLO for protocol 3, AUTH, SELECT. Yields the
  // manager or the last error. The runtime hosts the connection's tasks and
  // sockets. Cancellation stops the attempt.
  static Task<base::Result<std::shared_ptr<ConnectionManager>, RedisError>> create(
      std::shared_ptr<rt::Runtime> runtime, ConnectionInfo info, ManagerSettings settings = {});

  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Writes `commands` (`count` encoded commands) in one piece and yields
  // their replies in order, error replies included. The wait (for the
  // connection to be up, then for the replies) is bounded by `deadline`
  // (kind Deadline when it runs out; `Duration::never()` sets no bound, for
  // callers that bound it by cancelling), or by the client's response
  // time-out without one (kind Io). Cancellation abandons the request (see
  // the header comment). The manager must stay alive until this completes.
  Task<base::Result<std::vector<RespValue>, RedisError>> exchange(std::string commands, size_t count,
                                                                  std::optional<base::Duration> deadline = {});
  // One command; an error reply is returned as RedisError kind Server.
  Task<base::Result<RespValue, RedisError>> command(std::vector<std::string> args,
                                                    std::optional<base::Duration> deadline = {});

  // Whether a connection is up right now (no round trip).
  [[nodiscard]] bool connected() const;

  struct Impl;

 private:
  explicit ConnectionManager(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace zav::bus::redis
