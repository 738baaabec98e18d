// The compact and JSON forms of a capability set, written and read.
#include <algorithm>

#include "base/compact.h"
#include "base/json_reader.h"
#include "base/json_record.h"
#include "base/json_writer.h"
#include "zura/capability/capability_set.h"

namespace zav::zura {
namespace {

using base::JsonError;
namespace json = base::json;

std::optional<CapabilitySet> read_compact(std::span<const uint8_t> body) {
  base::compact::Reader r(body);
  auto n = r.usize();
  if (!n) return std::nullopt;
  CapabilitySet set;
  // A forged count must not force a large allocation.
  if (*n <= r.remaining())
    set.tags.reserve(std::min<size_t>(*n, base::compact::kMaxPreallocBytes / sizeof(Tag)));
  for (size_t i = 0; i < *n; ++i) {
    auto text = r.str_view();
    if (!text) return std::nullopt;
    auto tag = Tag::parse(*text);
    if (!tag) return std::nullopt;
    set.tags.insert(std::move(*tag));
  }
  auto m = r.usize();
  if (!m) return std::nullopt;
  for (size_t i = 0; i < *m; ++i) {
    auto key = r.str();
    if (!key) return std::nullopt;
    auto value = r.str();
    if (!value) return std::nullopt;
    set.metadata.insert_or_assign(std::move(*key), std::move(*value));
  }
  return set;
}

base::Result<void, JsonError> read_metadata(json::Reader& r, Metadata& out) {
  if (auto ok = r.begin_object("a map"); !ok) return ok;
  std::string key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return base::fail(std::move(more.error()));
    if (!*more) return {};
    if (auto ok = r.colon(); !ok) return ok;
    std::string value;
    if (auto ok = r.read_string(value); !ok) return ok;
    out.insert_or_assign(key, std::move(value));
  }
}

constexpr std::string_view kSetFields[] = {"tags", "metadata"};
constexpr json::Presence kSetPresence[] = {json::Presence::Default, json::Presence::Default};
constexpr json::RecordShape kSetShape{"struct CapabilitySet", kSetFields, kSetPresence, 2,
                                      json::Unknown::Skip, true};

base::Result<void, JsonError> read_set_field(void* ctx, size_t index, json::Reader& r) {
  auto& set = *static_cast<CapabilitySet*>(ctx);
  if (index == 0) {
    auto tags = CapabilitySet::read_tag_set(r);
    if (!tags) return base::fail(std::move(tags.error()));
    set.tags = std::move(*tags);
    return {};
  }
  set.metadata.clear();
  return read_metadata(r, set.metadata);
}

}  // namespace

std::vector<uint8_t> CapabilitySet::to_bytes_compact() const {
  std::vector<uint8_t> out;
  base::compact::Writer w(out);
  w.u8(kCapabilitySetCompactVersion);
  w.usize(tags.size());
  std::string text;
  for (const Tag& t : tags) {
    text.clear();
    t.append_to(text);
    w.str(text);
  }
  w.map(metadata, &base::compact::Writer::str, &base::compact::Writer::str);
  return out;
}

std::vector<std::string> CapabilitySet::sorted_tag_texts() const {
  std::vector<std::string> texts;
  texts.reserve(tags.size());
  for (const Tag& t : tags) texts.push_back(t.to_string());
  std::sort(texts.begin(), texts.end());
  return texts;
}

void CapabilitySet::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("tags");
  w.begin_array();
  for (const std::string& t : sorted_tag_texts()) w.string(t);
  w.end_array();
  w.key("metadata");
  w.begin_object();
  for (const auto& [k, v] : metadata) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
  w.end_object();
}

std::string CapabilitySet::to_json() const {
  std::string out;
  json::Writer w(out);
  write_json(w);
  return out;
}

std::optional<CapabilitySet> CapabilitySet::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  if (bytes[0] == kCapabilitySetCompactVersion) return read_compact(bytes.subspan(1));
  if (bytes[0] != '{') return std::nullopt;
  auto set = from_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!set) return std::nullopt;
  return std::move(*set);
}

base::Result<CapabilitySet, JsonError> CapabilitySet::read_json(json::Reader& r) {
  CapabilitySet set;
  if (auto ok = json::read_record(r, kSetShape, &set, &read_set_field, nullptr); !ok)
    return base::fail(std::move(ok.error()));
  return set;
}

base::Result<CapabilitySet, JsonError> CapabilitySet::from_json(std::string_view text) {
  json::Reader r(text);
  auto set = read_json(r);
  if (!set) return set;
  if (auto ok = r.finish(); !ok) return base::fail(std::move(ok.error()));
  return set;
}

base::Result<TagSet, JsonError> CapabilitySet::read_tag_set(json::Reader& r) {
  if (auto ok = r.begin_array("a sequence"); !ok) return base::fail(std::move(ok.error()));
  TagSet out;
  std::string text;
  for (;;) {
    auto more = r.next_element();
    if (!more) return base::fail(std::move(more.error()));
    if (!*more) return out;
    if (auto ok = r.read_string(text); !ok) return base::fail(std::move(ok.error()));
    auto tag = Tag::parse(text);
    if (!tag) return base::fail(r.data_error(tag.error().to_string()));
    out.insert(std::move(*tag));
  }
}

base::Result<TagSet, JsonError> CapabilitySet::tag_set_from_json(std::string_view text) {
  json::Reader r(text);
  auto tags = read_tag_set(r);
  if (!tags) return tags;
  if (auto ok = r.finish(); !ok) return base::fail(std::move(ok.error()));
  return tags;
}

}  // namespace zav::zura
