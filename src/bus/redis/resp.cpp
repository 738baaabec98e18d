#include "bus/redis/resp.h"

#include <charconv>

namespace zav::bus::redis {
namespace {

// A whole line's worth of strict decimal digits, optionally signed.
bool parse_i64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && s[0] != '+';
}

}  // namespace

std::string_view RespValue::error_code() const {
  std::string_view s(str);
  return s.substr(0, s.find(' '));
}

std::string_view RespValue::error_message() const {
  std::string_view s(str);
  size_t sp = s.find(' ');
  return sp == std::string_view::npos ? std::string_view{} : s.substr(sp + 1);
}

void append_command(std::string& out, std::span<const std::string_view> args) {
  size_t need = 16;
  for (std::string_view a : args) need += a.size() + 16;
  out.reserve(out.size() + need);
  char num[24];
  auto header = [&](char kind, size_t n) {
    num[0] = kind;
    auto [end, ec] = std::to_chars(num + 1, num + sizeof num - 2, n);
    (void)ec;  // 20 digits always fit
    *end++ = '\r';
    *end++ = '\n';
    out.append(num, end);
  };
  header('*', args.size());
  for (std::string_view a : args) {
    header('$', a.size());
    out.append(a);
    out += "\r\n";
  }
}

base::Result<void, RespError> RespReader::fault(std::string what) {
  failed_ = "protocol error: " + what;
  return base::fail(RespError{*failed_});
}

std::optional<RespValue> RespReader::complete(RespValue v) {
  for (;;) {
    if (stack_.empty()) return v;
    Frame& top = stack_.back();
    top.value.elements.push_back(std::move(v));
    if (--top.remaining != 0) return std::nullopt;
    Frame done = std::move(top);
    stack_.pop_back();
    if (done.attribute) return std::nullopt;  // metadata about the next value; not kept
    v = std::move(done.value);
  }
}

base::Result<std::optional<RespValue>, RespError> RespReader::next() {
  if (failed_) return base::fail(RespError{*failed_});
  for (;;) {
    // Drop consumed bytes once they dominate the buffer.
    if (pos_ > 4096 && pos_ * 2 > buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t eol = buf_.find("\r\n", pos_);
    if (eol == std::string::npos) {
      if (buf_.size() - pos_ > kMaxLineLength) {
        auto f = fault("line too long");
        return base::fail(std::move(f.error()));
      }
      return std::optional<RespValue>{};
    }
    if (eol == pos_) {
      auto f = fault("empty line");
      return base::fail(std::move(f.error()));
    }
    char type = buf_[pos_];
    std::string_view line(buf_.data() + pos_ + 1, eol - pos_ - 1);
    size_t after = eol + 2;
    RespValue v;
    auto bad = [&](std::string what) -> base::Result<std::optional<RespValue>, RespError> {
      auto f = fault(std::move(what));
      return base::fail(std::move(f.error()));
    };
    auto open = [&](RespValue::Type t, bool attribute, uint64_t per) -> base::Result<bool, RespError> {
      int64_t n = 0;
      if (!parse_i64(line, n) || n < -1) return base::fail(fault("invalid length").error());
      if (n == -1) {
        v.type = RespValue::Type::Nil;
        return true;
      }
      if (static_cast<uint64_t>(n) > kMaxElements) return base::fail(fault("aggregate too large").error());
      v.type = t;
      if (n == 0) return !attribute;
      if (stack_.size() == kMaxDepth) return base::fail(fault("nesting too deep").error());
      Frame f;
      f.value.type = t;
      f.value.elements.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n) * per, 1024)));
      f.remaining = static_cast<uint64_t>(n) * per;
      f.attribute = attribute;
      stack_.push_back(std::move(f));
      return false;
    };
    bool have = true;
    switch (type) {
      case '+':
        v.type = RespValue::Type::SimpleString;
        v.str.assign(line);
        pos_ = after;
        break;
      case '-':
        v.type = RespValue::Type::Error;
        v.str.assign(line);
        pos_ = after;
        break;
      case ':':
        v.type = RespValue::Type::Integer;
        if (!parse_i64(line, v.integer)) return bad("invalid integer");
        pos_ = after;
        break;
      case '_':
        if (!line.empty()) return bad("invalid null");
        v.type = RespValue::Type::Nil;
        pos_ = after;
        break;
      case '#':
        if (line != "t" && line != "f") return bad("invalid boolean");
        v.type = RespValue::Type::Boolean;
        v.integer = line == "t";
        pos_ = after;
        break;
      case ',':
        v.type = RespValue::Type::Double;
        v.str.assign(line);
        pos_ = after;
        break;
      case '(':
        v.type = RespValue::Type::BigNumber;
        v.str.assign(line);
        pos_ = after;
        break;
      case '$':
      case '=':
      case '!': {
        int64_t n = 0;
        if (!parse_i64(line, n) || n < -1) return bad("invalid bulk length");
        if (n == -1) {
          if (type != '$') return bad("invalid bulk length");
          v.type = RespValue::Type::Nil;
          pos_ = after;
          break;
        }
        if (static_cast<uint64_t>(n) > kMaxBulkLength) return bad("bulk string too large");
        size_t len = static_cast<size_t>(n);
        if (buf_.size() - after < len + 2) return std::optional<RespValue>{};
        if (buf_[after + len] != '\r' || buf_[after + len + 1] != '\n') return bad("bulk string not terminated");
        v.type = type == '!' ? RespValue::Type::Error : RespValue::Type::BulkString;
        v.str.assign(buf_, after, len);
        pos_ = after + len + 2;
        break;
      }
      case '*':
      case '%':
      case '~':
      case '>':
      case '|': {
        auto t = type == '*'   ? RespValue::Type::Array
                 : type == '%' ? RespValue::Type::Map
                 : type == '~' ? RespValue::Type::Set
                 : type == '>' ? RespValue::Type::Push
                               : RespValue::Type::Map;
        if (type != '*' && line == "-1") return bad("invalid length");
        auto r = open(t, type == '|', (type == '%' || type == '|') ? 2 : 1);
        if (!r) return base::fail(std::move(r.error()));
        pos_ = after;
        have = *r;
        break;
      }
      default:
        return bad("unknown type byte");
    }
    if (!have) continue;
    if (auto done = complete(std::move(v))) return std::optional<RespValue>(std::move(*done));
  }
}

}  // namespace zav::bus::redis
