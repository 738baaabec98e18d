// RESP: the reply values of a Redis server (protocol versions 2 and 3), a
// resumable reply reader and the command writer.
//
// Commands are always written as arrays of bulk strings, so no argument can
// change what another one means.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zav::bus::redis {

// One reply value. Plain data; not thread-safe to mutate.
struct RespValue {
  enum class Type : uint8_t {
    SimpleString,  // +
    Error,         // - and !
    Integer,       // :
    BulkString,    // $ and = (a verbatim string keeps its "xxx:" prefix)
    Nil,           // $-1, *-1 and _
    Array,         // *
    Map,           // % (keys and values alternate in `elements`)
    Set,           // ~
    Push,          // >
    Double,        // , (the text in `str`)
    Boolean,       // #
    BigNumber,     // ( (the digits in `str`)
  };
  Type type = Type::Nil;
  std::string str;
  int64_t integer = 0;  // Integer; Boolean as 0 or 1
  std::vector<RespValue> elements;

  [[nodiscard]] bool is_string() const { return type == Type::SimpleString || type == Type::BulkString; }
  [[nodiscard]] bool is_error() const { return type == Type::Error; }
  [[nodiscard]] bool is_aggregate() const {
    return type == Type::Array || type == Type::Map || type == Type::Set || type == Type::Push;
  }
  // The first word of an error reply ("WRONGTYPE") and the text after it.
  [[nodiscard]] std::string_view error_code() const;
  [[nodiscard]] std::string_view error_message() const;
};

struct RespError {
  std::string message;  // "protocol error: ..."
  [[nodiscard]] const std::string& to_string() const { return message; }
};

// Reads replies out of a byte stream that arrives in pieces. A fault is
// sticky: the stream cannot be resynchronised, so the connection must go.
// Not thread-safe.
class RespReader {
 public:
  static constexpr size_t kMaxDepth = 64;
  static constexpr uint64_t kMaxBulkLength = 512ull * 1024 * 1024;
  static constexpr size_t kMaxLineLength = 64 * 1024;
  static constexpr uint64_t kMaxElements = 1ull << 32;

  void feed(std::string_view bytes) { buf_.append(bytes); }
  // The next complete reply, nullopt when more bytes are needed.
  [[nodiscard]] base::Result<std::optional<RespValue>, RespError> next();
  // Bytes received but not yet consumed.
  [[nodiscard]] size_t buffered() const { return buf_.size() - pos_; }

 private:
  struct Frame {
    RespValue value;
    uint64_t remaining = 0;
    bool attribute = false;
  };
  base::Result<void, RespError> fault(std::string what);
  // Adds a finished value to the open aggregate (or returns it as a reply).
  std::optional<RespValue> complete(RespValue v);

  std::string buf_;
  size_t pos_ = 0;
  std::vector<Frame> stack_;
  std::optional<std::string> failed_;
};

// Appends one command as a RESP array of bulk strings.
void append_command(std::string& out, std::span<const std::string_view> args);
inline void append_command(std::string& out, std::initializer_list<std::string_view> args) {
  append_command(out, std::span<const std::string_view>(args.begin(), args.size()));
}

}  // namespace zav::bus::redis
