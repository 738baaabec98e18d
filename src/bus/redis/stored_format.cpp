#include "bus/redis/stored_format.h"

#include <charconv>

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/text_utf8.h"

namespace zav::bus::redis {
namespace {

namespace json = base::json;
using base::JsonError;

void append_u64(std::string& out, uint64_t v) {
  char buf[20];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 20 digits always suffice
  out.append(buf, p);
}

void write_tail(std::string& out, const InternalEvent& e) {
  out += ",\"t\":";
  append_u64(out, e.insertion_ts);
  out += ",\"s\":";
  append_u64(out, e.shard_id);
  out.push_back('}');
}

struct Span {
  size_t begin = 0, end = 0;
};

// A value's exact text, checked and skipped.
base::Result<Span, JsonError> read_span(json::Reader& r) {
  (void)r.peek();  // past white space, so the span starts at the value
  Span s{r.offset(), 0};
  if (auto ok = r.skip_value(); !ok) return base::fail(std::move(ok.error()));
  s.end = r.offset();
  return s;
}

struct RecordView {
  std::optional<Span> r;
  std::optional<std::string> b;
  uint64_t t = 0;
  uint64_t s = 0;
};

base::Result<RecordView, JsonError> read_view(std::string_view text);

// A quick, conservative test on the writer's path: true only for a text that
// is one JSON value from its first byte to its last, built from plain parts
// that the reader is sure to accept (strings without \u escapes, numbers
// without exponents and of modest length, at most 126 levels of nesting).
// Anything else goes through the reader itself.
bool plain_json(std::string_view s) {
  const size_t n = s.size();
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  if (n == 0 || ws(s[0]) || ws(s[n - 1])) return false;
  constexpr int kDepth = 126;  // the record itself is the first level
  char stack[kDepth];
  int depth = 0;
  size_t i = 0;
  auto skip_ws = [&] {
    while (i < n && ws(s[i])) ++i;
  };
  auto string = [&]() -> bool {  // at the opening quote
    for (++i; i < n;) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c == '\\') {
        if (i + 1 >= n) return false;
        char e = s[i + 1];
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
          return false;
        i += 2;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++i;
      } else {
        char32_t cp;
        size_t len = base::utf8_decode(reinterpret_cast<const unsigned char*>(s.data()) + i, n - i, cp);
        if (len == 0) return false;
        i += len;
      }
    }
    return false;
  };
  auto number = [&]() -> bool {
    if (s[i] == '-') ++i;
    size_t start = i;
    if (i < n && s[i] == '0') {
      ++i;
    } else {
      while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    }
    if (i == start || i - start > 300) return false;
    if (i < n && s[i] >= '0' && s[i] <= '9') return false;  // a leading zero
    if (i < n && s[i] == '.') {
      size_t f = ++i;
      while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
      if (i == f) return false;
    }
    return !(i < n && (s[i] == 'e' || s[i] == 'E'));
  };
  auto literal = [&](std::string_view word) -> bool {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  // A key, its colon and white space, for an object whose next member starts at i.
  auto key = [&]() -> bool {
    skip_ws();
    if (i >= n || s[i] != '"' || !string()) return false;
    skip_ws();
    if (i >= n || s[i] != ':') return false;
    ++i;
    return true;
  };
  bool want_value = true;
  bool may_close = false;  // right after '['
  for (;;) {
    if (want_value) {
      skip_ws();
      if (i >= n) return false;
      char c = s[i];
      if (may_close && c == ']') {
        --depth;
        ++i;
      } else if (c == '{' || c == '[') {
        if (depth == kDepth) return false;
        stack[depth++] = c;
        ++i;
        if (c == '[') {
          may_close = true;
          continue;
        }
        skip_ws();
        if (i < n && s[i] == '}') {
          --depth;
          ++i;
        } else {
          if (!key()) return false;
          may_close = false;
          continue;
        }
      } else if (c == '"') {
        if (!string()) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number()) return false;
      } else {
        return false;
      }
      want_value = false;
      may_close = false;
    }
    skip_ws();
    if (depth == 0) return i == n;
    if (i >= n) return false;
    char c = s[i++];
    char top = stack[depth - 1];
    if (c == ',') {
      if (top == '{' && !key()) return false;
      want_value = true;
    } else if ((top == '[' && c == ']') || (top == '{' && c == '}')) {
      --depth;
    } else {
      return false;
    }
  }
}

}  // namespace

void serialize_event(const InternalEvent& e, std::string& out) {
  size_t start = out.size();
  out.reserve(start + e.raw.size() + 32);
  out += "{\"r\":";
  out.append(e.raw.as_string_view());
  write_tail(out, e);
  if (plain_json(e.raw.as_string_view())) return;
  // Keep the spliced form only when it reads back as exactly these bytes.
  auto back = read_view(std::string_view(out).substr(start));
  if (back && back->r && back->r->begin == 5 && back->r->end == 5 + e.raw.size() &&
      back->t == e.insertion_ts && back->s == e.shard_id)
    return;
  out.resize(start);
  out += "{\"b\":\"";
  out += base::base64::encode(e.raw.span());
  out.push_back('"');
  write_tail(out, e);
}

base::Result<std::string, AdapterError> serialize_event(const InternalEvent& e) {
  std::string out;
  serialize_event(e, out);
  return out;
}

namespace {

base::Result<RecordView, JsonError> read_view(std::string_view text) {
  json::Reader rd(text);
  std::optional<Span> r;
  std::optional<std::string> b;
  uint64_t t = 0, s = 0;
  auto shape = rd.begin_record("struct StoredFormat");
  if (!shape) return base::fail(std::move(shape.error()));
  if (*shape == json::Reader::Shape::Object) {
    bool seen_t = false, seen_s = false;
    std::string key;
    for (;;) {
      auto more = rd.next_key(key);
      if (!more) return base::fail(std::move(more.error()));
      if (!*more) break;
      if (auto ok = rd.colon(); !ok) return base::fail(std::move(ok.error()));
      auto dup = [&] { return base::fail(rd.data_error(json::duplicate_field(key))); };
      if (key == "r") {
        if (r) return dup();
        auto span = read_span(rd);
        if (!span) return base::fail(std::move(span.error()));
        r = *span;
      } else if (key == "b") {
        if (b) return dup();
        std::string text;
        if (auto ok = rd.read_string(text); !ok) return base::fail(std::move(ok.error()));
        b = std::move(text);
      } else if (key == "t") {
        if (seen_t) return dup();
        seen_t = true;
        auto v = rd.read_unsigned(UINT64_MAX, "u64");
        if (!v) return base::fail(std::move(v.error()));
        t = *v;
      } else if (key == "s") {
        if (seen_s) return dup();
        seen_s = true;
        auto v = rd.read_unsigned(65535, "u16");
        if (!v) return base::fail(std::move(v.error()));
        s = *v;
      } else {
        if (auto ok = rd.skip_value(); !ok) return base::fail(std::move(ok.error()));
      }
    }
    if (!r && !b) return base::fail(rd.data_error(json::missing_field("r")));
  } else {
    auto more = rd.next_element();
    if (!more) return base::fail(std::move(more.error()));
    if (!*more) return base::fail(rd.data_error(json::invalid_length(0, "struct StoredFormat with 3 elements")));
    auto span = read_span(rd);
    if (!span) return base::fail(std::move(span.error()));
    r = *span;
    size_t n = 1;
    for (; n < 3; ++n) {
      auto next = rd.next_element();
      if (!next) return base::fail(std::move(next.error()));
      if (!*next) break;
      auto v = rd.read_unsigned(n == 1 ? UINT64_MAX : 65535, n == 1 ? "u64" : "u16");
      if (!v) return base::fail(std::move(v.error()));
      (n == 1 ? t : s) = *v;
    }
    if (n == 3) {
      if (auto ok = rd.end_array(); !ok) return base::fail(std::move(ok.error()));
    }
  }
  if (auto ok = rd.finish(); !ok) return base::fail(std::move(ok.error()));
  return RecordView{r, std::move(b), t, s};
}

}  // namespace

base::Result<StoredRecord, JsonError> read_stored_record(const base::Bytes& record) {
  auto v = read_view(record.as_string_view());
  if (!v) return base::fail(std::move(v.error()));
  StoredRecord out;
  out.insertion_ts = v->t;
  out.shard_id = static_cast<uint16_t>(v->s);
  if (v->r) {
    out.raw = record.slice(v->r->begin, v->r->end - v->r->begin);
  } else {
    auto bytes = base::base64::decode(*v->b);
    if (!bytes)
      return base::fail(JsonError{base::JsonErrorKind::Data, "invalid \"b\": " + bytes.error().to_string()});
    out.raw = base::Bytes(std::move(*bytes));
  }
  return out;
}

base::Result<StoredEvent, AdapterError> deserialize_event(std::string id, std::optional<std::string> dedup_id,
                                                          const base::Bytes& record) {
  auto rec = read_stored_record(record);
  if (!rec) return base::fail(AdapterError::serialization(rec.error().to_string()));
  return StoredEvent{std::move(id), std::move(dedup_id), std::move(rec->raw), rec->insertion_ts, rec->shard_id};
}

}  // namespace zav::bus::redis
