// Typed records over JSON: declare a struct's fields once, then read it from
// and write it to JSON text.
//
//   struct PinFile {
//     std::string cap_id;
//     PinState state;
//     std::optional<std::vector<StoredPin>> pins;
//     static constexpr auto json_record() {
//       return json::record<PinFile>("struct PinFile",
//                                    json::field("cap_id", &PinFile::cap_id),
//                                    json::field("state", &PinFile::state),
//                                    json::opt("pins", &PinFile::pins));
//     }
//   };
//   auto pins = json::decode<PinFile>(text);   // Result<PinFile, JsonError>
//   std::string out = json::encode(*pins);     // fields in declared order
//
// Reading: a record is an object, or an array of its fields in declared order
// (optional and defaulted fields may be cut off at the end). Members a record
// does not name are skipped, unless it refuses them (`refuse_unknown`) or keeps
// them (`keep_unknown`, into an `Object`, last key wins). A member given twice,
// a missing required member, a value of the wrong type or range, and extra
// array elements are errors in the reader's wording. A null optional field
// reads as absent.
//
// Per record and per field, the rules some documents need instead:
// - `exact_array()`: the array form must hold every field; `min_array(n)`:
//   at least the first n, whatever the fields' presence (0: any tail may go).
// - `opt_not_null`: an optional field that may be absent but not null.
// - `lenient`: a value of the wrong JSON type or out of the member's range is
//   skipped and the member keeps its default (a broken document still fails).
// - Maps (`std::map<std::string, V>`) keep the last value of a repeated key,
//   while a record refuses a repeated member.
//
// Other types take part through a `Codec<T>` specialisation with
//   static Result<void, JsonError> read(Reader&, T&);
//   static void write(Writer&, const T&);
// Built in: bool, integers, float, double, std::string, Value, Object,
// std::vector, std::optional, std::map<std::string, V>, and enumerations whose
// JSON form is one of a fixed list of strings (`UnitEnumCodec`).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_error.h"
#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/json_writer.h"

namespace zav::base::json {

template <class T>
struct Codec;

enum class Unknown : uint8_t { Skip, Refuse, Keep };
enum class Presence : uint8_t {
  Required,
  Optional,  // a std::optional member: absent or null reads as empty
  Default,   // absent leaves the member's default value
};
// How a field takes a value it cannot use.
enum class FieldRule : uint8_t {
  Strict,       // an error
  NullRefused,  // as Strict, and null is an error even for an optional field
  Lenient,      // skipped: the member keeps its value
};
// The array form's shortest length follows the fields' presence.
inline constexpr size_t kMinByPresence = SIZE_MAX;

template <class T, class M>
struct Field {
  using record_type = T;
  using member_type = M;
  std::string_view name;
  M T::*member;
  Presence presence = Presence::Required;
  bool null_when_absent = false;  // write an empty optional as null instead of leaving it out
  FieldRule rule = FieldRule::Strict;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member, Presence::Required};
}
template <class T, class M>
constexpr Field<T, std::optional<M>> opt(std::string_view name, std::optional<M> T::*member) {
  return {name, member, Presence::Optional};
}
// As `opt`, but an empty value is written as null.
template <class T, class M>
constexpr Field<T, std::optional<M>> opt_null(std::string_view name,
                                              std::optional<M> T::*member) {
  return {name, member, Presence::Optional, true};
}
template <class T, class M>
constexpr Field<T, M> with_default(std::string_view name, M T::*member) {
  return {name, member, Presence::Default};
}
// As `opt`, but null is refused.
template <class T, class M>
constexpr Field<T, std::optional<M>> opt_not_null(std::string_view name, std::optional<M> T::*member) {
  return {name, member, Presence::Optional, false, FieldRule::NullRefused};
}
// As `with_default`, and a value of another type or range leaves the default.
template <class T, class M>
constexpr Field<T, M> lenient(std::string_view name, M T::*member) {
  return {name, member, Presence::Default, false, FieldRule::Lenient};
}

template <class T, class... F>
struct RecordDesc {
  std::string_view expecting;  // "struct PinFile": names the record in type errors
  std::tuple<F...> fields;
  Unknown unknown = Unknown::Skip;
  Object T::*extensions = nullptr;
  bool array_form = true;
  size_t min_elements = kMinByPresence;

  constexpr RecordDesc refuse_unknown() const {
    RecordDesc d = *this;
    d.unknown = Unknown::Refuse;
    return d;
  }
  // Unknown members go into `ext`; they are written after the named fields.
  constexpr RecordDesc keep_unknown(Object T::*ext) const {
    RecordDesc d = *this;
    d.unknown = Unknown::Keep;
    d.extensions = ext;
    return d;
  }
  constexpr RecordDesc objects_only() const {
    RecordDesc d = *this;
    d.array_form = false;
    return d;
  }
  constexpr RecordDesc exact_array() const { return min_array(sizeof...(F)); }
  constexpr RecordDesc min_array(size_t n) const {
    RecordDesc d = *this;
    d.min_elements = n;
    return d;
  }
};

template <class T, class... F>
constexpr RecordDesc<T, F...> record(std::string_view expecting, F... fields) {
  return {expecting, std::tuple<F...>(fields...)};
}

// The untyped part of a record, for the shared reading loop.
struct RecordShape {
  std::string_view expecting;
  const std::string_view* names;
  const Presence* presence;
  size_t count;
  Unknown unknown;
  bool array_form;
  size_t min_elements = kMinByPresence;
};
using FieldReadFn = Result<void, JsonError> (*)(void* ctx, size_t index, Reader& r);
using UnknownReadFn = Result<void, JsonError> (*)(void* ctx, std::string& key, Reader& r);

// Reads one record: calls `read_field` with the field's index for each member
// (the reader positioned at its value) and, for Unknown::Keep, `read_unknown`.
// Hand-written readers may use it with their own tables.
[[nodiscard]] Result<void, JsonError> read_record(Reader& r, const RecordShape& shape, void* ctx,
                                                  FieldReadFn read_field,
                                                  UnknownReadFn read_unknown);

// Reads a string naming one of `names`; returns its index. Anything other
// than a string is "expected value"; an unknown name "unknown variant".
[[nodiscard]] Result<size_t, JsonError> read_variant(Reader& r, const std::string_view* names,
                                                     size_t count);

template <class T>
concept HasRecord = requires { T::json_record(); };

// ---- whole documents ----

// Reads a whole document as T: only whitespace may follow.
template <class T>
[[nodiscard]] Result<T, JsonError> decode(std::string_view text) {
  Reader r(text);
  T out{};
  if (auto ok = Codec<T>::read(r, out); !ok) return fail(std::move(ok.error()));
  if (auto ok = r.finish(); !ok) return fail(std::move(ok.error()));
  return out;
}

template <class T>
void encode_to(const T& v, std::string& out, FloatStyle style = FloatStyle::Shortest) {
  Writer w(out, style);
  Codec<T>::write(w, v);
}

template <class T>
[[nodiscard]] std::string encode(const T& v, FloatStyle style = FloatStyle::Shortest) {
  std::string out;
  out.reserve(128);
  encode_to(v, out, style);
  return out;
}

// Between a record and a generic value, through the compact text, which
// keeps every number's form, so the round trip is exact. `to_value` fails
// only when a string member holds bytes that are not UTF-8. Errors carry no
// position.
template <class T>
[[nodiscard]] Result<Value, JsonError> to_value(const T& v) {
  auto parsed = parse(encode(v));
  if (!parsed) {
    parsed.error().line = 0;
    parsed.error().column = 0;
  }
  return parsed;
}

template <class T>
[[nodiscard]] Result<T, JsonError> from_value(const Value& v) {
  auto out = decode<T>(to_string(v));
  if (!out) {
    out.error().line = 0;
    out.error().column = 0;
  }
  return out;
}

// ---- codecs ----

template <>
struct Codec<bool> {
  static Result<void, JsonError> read(Reader& r, bool& out) {
    auto v = r.read_bool();
    if (!v) return fail(std::move(v.error()));
    out = *v;
    return {};
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

namespace detail {
template <class I>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static Result<void, JsonError> read(Reader& r, I& out) {
    if constexpr (std::is_signed_v<I>) {
      auto v = r.read_signed(std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                             detail::int_name<I>());
      if (!v) return fail(std::move(v.error()));
      out = static_cast<I>(*v);
    } else {
      auto v = r.read_unsigned(std::numeric_limits<I>::max(), detail::int_name<I>());
      if (!v) return fail(std::move(v.error()));
      out = static_cast<I>(*v);
    }
    return {};
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      if (v < 0) {
        w.i64(v);
        return;
      }
    }
    w.u64(static_cast<uint64_t>(v));
  }
};

template <>
struct Codec<double> {
  static Result<void, JsonError> read(Reader& r, double& out) {
    auto v = r.read_number("f64");
    if (!v) return fail(std::move(v.error()));
    out = *v;
    return {};
  }
  static void write(Writer& w, double v) { w.f64(v); }
};

template <>
struct Codec<float> {
  static Result<void, JsonError> read(Reader& r, float& out) {
    auto v = r.read_number("f32");
    if (!v) return fail(std::move(v.error()));
    out = static_cast<float>(*v);
    return {};
  }
  static void write(Writer& w, float v) { w.f32(v); }
};

template <>
struct Codec<std::string> {
  static Result<void, JsonError> read(Reader& r, std::string& out) { return r.read_string(out); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<Value> {
  static Result<void, JsonError> read(Reader& r, Value& out) { return r.read_value(out); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <>
struct Codec<Object> {
  static Result<void, JsonError> read(Reader& r, Object& out);
  static void write(Writer& w, const Object& v);
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<void, JsonError> read(Reader& r, std::optional<T>& out) {
    auto null = r.take_null();
    if (!null) return fail(std::move(null.error()));
    if (*null) {
      out.reset();
      return {};
    }
    return Codec<T>::read(r, out.emplace());
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<void, JsonError> read(Reader& r, std::vector<T>& out) {
    out.clear();
    if (auto ok = r.begin_array("a sequence"); !ok) return ok;
    for (;;) {
      auto more = r.next_element();
      if (!more) return fail(std::move(more.error()));
      if (!*more) return {};
      if (auto ok = Codec<T>::read(r, out.emplace_back()); !ok) return ok;
    }
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

template <class V>
struct Codec<std::map<std::string, V>> {
  static Result<void, JsonError> read(Reader& r, std::map<std::string, V>& out) {
    out.clear();
    if (auto ok = r.begin_object("a map"); !ok) return ok;
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return {};
      if (auto ok = r.colon(); !ok) return ok;
      V v{};
      if (auto ok = Codec<V>::read(r, v); !ok) return ok;
      out.insert_or_assign(key, std::move(v));
    }
  }
  static void write(Writer& w, const std::map<std::string, V>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<V>::write(w, e);
    }
    w.end_object();
  }
};

// An enumeration written as one of `Names` (its values 0, 1, 2, ... in order):
//   inline constexpr std::array<std::string_view, 2> kPinStateNames{"pending", "approved"};
//   template <> struct json::Codec<PinState> : json::UnitEnumCodec<PinState, kPinStateNames> {};
template <class E, const auto& Names>
struct UnitEnumCodec {
  static Result<void, JsonError> read(Reader& r, E& out) {
    auto i = read_variant(r, Names.data(), Names.size());
    if (!i) return fail(std::move(i.error()));
    out = static_cast<E>(*i);
    return {};
  }
  static void write(Writer& w, E v) { w.string(Names[static_cast<size_t>(v)]); }
};

template <HasRecord T>
struct Codec<T> {
  static constexpr auto kDesc = T::json_record();
  static constexpr size_t kCount = std::tuple_size_v<decltype(kDesc.fields)>;
  static constexpr auto kNames = std::apply(
      [](const auto&... f) { return std::array<std::string_view, kCount>{f.name...}; },
      kDesc.fields);
  static constexpr auto kPresence = std::apply(
      [](const auto&... f) { return std::array<Presence, kCount>{f.presence...}; }, kDesc.fields);

  static Result<void, JsonError> read(Reader& r, T& out) {
    static constexpr RecordShape kShape{kDesc.expecting, kNames.data(), kPresence.data(), kCount,
                                        kDesc.unknown,     kDesc.array_form, kDesc.min_elements};
    UnknownReadFn unknown = nullptr;
    if constexpr (kDesc.unknown == Unknown::Keep) unknown = &read_unknown;
    return read_record(r, kShape, &out, &read_field, unknown);
  }

  static void write(Writer& w, const T& v) {
    w.begin_object();
    std::apply([&](const auto&... f) { (write_field(w, v, f), ...); }, kDesc.fields);
    if constexpr (kDesc.unknown == Unknown::Keep) {
      for (const auto& [k, e] : v.*(kDesc.extensions)) {
        w.key(k);
        w.value(e);
      }
    }
    w.end_object();
  }

 private:
  static Result<void, JsonError> read_field(void* ctx, size_t index, Reader& r) {
    return dispatch(*static_cast<T*>(ctx), index, r, std::make_index_sequence<kCount>{});
  }

  template <size_t... I>
  static Result<void, JsonError> dispatch(T& out, size_t index, Reader& r,
                                          std::index_sequence<I...>) {
    Result<void, JsonError> result;
    (void)((index == I ? (result = read_member<I>(out, r), true) : false) || ...);
    return result;
  }

  template <size_t I>
  static Result<void, JsonError> read_member(T& out, Reader& r) {
    constexpr auto& f = std::get<I>(kDesc.fields);
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    if constexpr (f.rule == FieldRule::NullRefused) {
      if (r.peek() == 'n') return fail(r.invalid_type(kDesc.expecting));
    }
    if constexpr (f.rule == FieldRule::Lenient) {
      // Read as a generic value first, so only a broken document fails.
      Value v;
      if (auto ok = r.read_value(v); !ok) return ok;
      const std::string text = to_string(v);
      Reader sub(text);
      M m{};
      if (Codec<M>::read(sub, m) && sub.finish()) out.*(f.member) = std::move(m);
      return {};
    } else {
      return Codec<M>::read(r, out.*(f.member));
    }
  }

  static Result<void, JsonError> read_unknown(void* ctx, std::string& key, Reader& r) {
    Value v;
    if (auto ok = r.read_value(v); !ok) return ok;
    (static_cast<T*>(ctx)->*(kDesc.extensions)).insert_or_assign(std::move(key), std::move(v));
    return {};
  }

  template <class F>
  static void write_field(Writer& w, const T& v, const F& f) {
    using M = typename F::member_type;
    const M& m = v.*(f.member);
    if constexpr (requires { m.has_value(); }) {
      if (f.presence == Presence::Optional && !m.has_value() && !f.null_when_absent) return;
    }
    w.key(f.name);
    Codec<M>::write(w, m);
  }
};

}  // namespace zav::base::json
