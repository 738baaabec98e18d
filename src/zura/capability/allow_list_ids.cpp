#include "zura/capability/allow_list_ids.h"

#include <algorithm>
#include <cstring>

#include "base/hex.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace zav::zura {
namespace {

namespace json = base::json;
using base::JsonError;

template <class Id>
void write_id(json::Writer& w, const Id& id) {
  w.begin_array();
  for (uint8_t b : id.bytes) w.u64(b);
  w.end_array();
}

template <class Id>
base::Result<void, JsonError> read_id(json::Reader& r, Id& out) {
  constexpr std::string_view kExpect = Id::kSize == 16 ? "an array of length 16" : "an array of length 32";
  if (auto ok = r.begin_array(kExpect); !ok) return ok;
  for (size_t i = 0;; ++i) {
    auto more = r.next_element();
    if (!more) return base::fail(std::move(more.error()));
    if (!*more) {
      if (i == Id::kSize) return {};
      return base::fail(r.data_error(json::invalid_length(i, kExpect)));
    }
    if (i == Id::kSize) return base::fail(r.data_error(json::invalid_length(i + 1, kExpect)));
    auto b = r.read_unsigned(255, "u8");
    if (!b) return base::fail(std::move(b.error()));
    out.bytes[i] = static_cast<uint8_t>(*b);
  }
}

template <class Id>
base::Result<std::vector<Id>, JsonError> read_ids(json::Reader& r) {
  if (auto ok = r.begin_array("a sequence"); !ok) return base::fail(std::move(ok.error()));
  std::vector<Id> out;
  for (;;) {
    auto more = r.next_element();
    if (!more) return base::fail(std::move(more.error()));
    if (!*more) return out;
    if (auto ok = read_id(r, out.emplace_back()); !ok) return base::fail(std::move(ok.error()));
  }
}

template <class Id>
void write_ids(base::compact::Writer& w, const std::vector<Id>& ids) {
  w.usize(ids.size());
  for (const Id& id : ids) w.raw(id.bytes);
}

template <class Id>
base::Result<std::vector<Id>, base::CompactError> read_ids(base::compact::Reader& r) {
  base::compact::Reader at = r;
  auto n = at.usize();
  if (!n) return base::fail(n.error());
  std::vector<Id> out;
  if (*n <= at.remaining())
    out.reserve(std::min(*n, base::compact::kMaxPreallocBytes / Id::kSize));
  for (size_t i = 0; i < *n; ++i) {
    auto raw = at.raw(Id::kSize);
    if (!raw) return base::fail(raw.error());
    Id& id = out.emplace_back();
    std::memcpy(id.bytes.data(), raw->data(), Id::kSize);
  }
  r = at;
  return out;
}

}  // namespace

void write_json(json::Writer& w, const behavior::SubnetId& id) { write_id(w, id); }
void write_json(json::Writer& w, const GroupId& id) { write_id(w, id); }

base::Result<std::vector<behavior::SubnetId>, JsonError> read_subnet_ids_json(json::Reader& r) {
  return read_ids<behavior::SubnetId>(r);
}

base::Result<std::vector<GroupId>, JsonError> read_group_ids_json(json::Reader& r) {
  return read_ids<GroupId>(r);
}

base::Result<std::optional<Signature64>, JsonError> read_signature_json(json::Reader& r) {
  auto null = r.take_null();
  if (!null) return base::fail(std::move(null.error()));
  if (*null) return std::optional<Signature64>();
  if (r.peek() != '"') return base::fail(r.invalid_type("a hex string"));
  std::string text;
  if (auto ok = r.read_string(text); !ok) return base::fail(std::move(ok.error()));
  auto bytes = base::hex::decode(text);
  if (!bytes) return base::fail(r.data_error(bytes.error().to_string()));
  if (bytes->size() != 64) return base::fail(r.data_error("signature must be 64 bytes"));
  Signature64 sig;
  std::copy(bytes->begin(), bytes->end(), sig.begin());
  return std::optional<Signature64>(sig);
}

void write_subnet_ids(base::compact::Writer& w, const std::vector<behavior::SubnetId>& ids) {
  write_ids(w, ids);
}
void write_group_ids(base::compact::Writer& w, const std::vector<GroupId>& ids) { write_ids(w, ids); }
void write_signature(base::compact::Writer& w, const Signature64& sig) { w.bytes(sig); }

base::Result<std::vector<behavior::SubnetId>, base::CompactError> read_subnet_ids(
    base::compact::Reader& r) {
  return read_ids<behavior::SubnetId>(r);
}

base::Result<std::vector<GroupId>, base::CompactError> read_group_ids(base::compact::Reader& r) {
  return read_ids<GroupId>(r);
}

base::Result<Signature64, base::CompactError> read_signature(base::compact::Reader& r) {
  base::compact::Reader at = r;
  auto b = at.bytes();
  if (!b) return base::fail(b.error());
  if (b->size() != 64) return base::fail(base::CompactError{base::CompactErrorKind::InvalidValue});
  Signature64 sig;
  std::memcpy(sig.data(), b->data(), 64);
  r = at;
  return sig;
}

}  // namespace zav::zura
