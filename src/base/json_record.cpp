#include "base/json_record.h"

#include <bitset>

namespace zav::base::json {
namespace {

constexpr size_t kMaxFields = 256;

size_t find_name(const RecordShape& shape, std::string_view key) {
  for (size_t i = 0; i < shape.count; ++i) {
    if (shape.names[i] == key) return i;
  }
  return shape.count;
}

Result<void, JsonError> read_object_form(Reader& r, const RecordShape& shape, void* ctx,
                                         FieldReadFn read_field, UnknownReadFn read_unknown) {
  std::bitset<kMaxFields> seen;
  std::string key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    size_t i = find_name(shape, key);
    if (i == shape.count) {
      if (shape.unknown == Unknown::Refuse)
        return fail(r.data_error(unknown_field(key, shape.names, shape.count)));
      if (auto ok = r.colon(); !ok) return ok;
      if (shape.unknown == Unknown::Keep && read_unknown) {
        if (auto ok = read_unknown(ctx, key, r); !ok) return ok;
      } else if (auto ok = r.skip_value(); !ok) {
        return ok;
      }
      continue;
    }
    if (seen[i]) {
      (void)r.peek();  // the fault is placed after the whitespace that follows the key
      return fail(r.data_error(duplicate_field(shape.names[i])));
    }
    seen[i] = true;
    if (auto ok = r.colon(); !ok) return ok;
    if (auto ok = read_field(ctx, i, r); !ok) return ok;
  }
  for (size_t i = 0; i < shape.count; ++i) {
    if (shape.presence[i] == Presence::Required && !seen[i])
      return fail(r.data_error(missing_field(shape.names[i])));
  }
  return {};
}

Result<void, JsonError> read_array_form(Reader& r, const RecordShape& shape, void* ctx,
                                        FieldReadFn read_field) {
  for (size_t i = 0; i < shape.count; ++i) {
    auto more = r.next_element();
    if (!more) return fail(std::move(more.error()));
    if (!*more) {
      if (shape.min_elements != kMinByPresence) {
        if (i < shape.min_elements)
          return fail(r.data_error(invalid_length(i, with_elements(shape.expecting, shape.min_elements))));
        return {};
      }
      // The array ended early: what is left must be optional.
      for (size_t j = i; j < shape.count; ++j) {
        if (shape.presence[j] == Presence::Required)
          return fail(r.data_error(invalid_length(j, with_elements(shape.expecting, shape.count))));
      }
      return {};
    }
    if (auto ok = read_field(ctx, i, r); !ok) return ok;
  }
  return r.end_array();
}

}  // namespace

Result<void, JsonError> read_record(Reader& r, const RecordShape& shape, void* ctx,
                                    FieldReadFn read_field, UnknownReadFn read_unknown) {
  if (shape.count > kMaxFields) fatal("json record with more than 256 fields");
  if (!shape.array_form && r.peek() == '[') return fail(r.invalid_type(shape.expecting));
  auto opened = r.begin_record(shape.expecting);
  if (!opened) return fail(std::move(opened.error()));
  if (*opened == Reader::Shape::Array) return read_array_form(r, shape, ctx, read_field);
  return read_object_form(r, shape, ctx, read_field, read_unknown);
}

Result<size_t, JsonError> read_variant(Reader& r, const std::string_view* names, size_t count) {
  int c = r.peek();
  if (c < 0) return fail(r.peek_error(kEofValue));
  if (c != '"') return fail(r.peek_error(kExpectedValue));
  std::string name;
  if (auto ok = r.read_string(name); !ok) return fail(std::move(ok.error()));
  for (size_t i = 0; i < count; ++i) {
    if (names[i] == name) return i;
  }
  return fail(r.data_error(unknown_variant(name, names, count)));
}

Result<void, JsonError> Codec<Object>::read(Reader& r, Object& out) {
  int c = r.peek();
  if (c < 0) return fail(r.peek_error(kEofValue));
  if (c != '{') return fail(r.invalid_type("a map"));
  Value v;
  if (auto ok = r.read_value(v); !ok) return ok;
  out = std::move(*v.as_object());
  return {};
}

void Codec<Object>::write(Writer& w, const Object& v) {
  w.begin_object();
  for (const auto& [k, e] : v) {
    w.key(k);
    w.value(e);
  }
  w.end_object();
}

}  // namespace zav::base::json
