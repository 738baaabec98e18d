#include "mirvan/zavdb/snapshot.h"

#include <fmt/format.h>

#include <utility>

#include "base/compact.h"

namespace zav::mirvan {

ZavDbError ZavDbError::from_mirvan(MirvanAdapterError e) {
  ZavDbError out;
  out.kind = ZavDbErrorKind::Mirvan;
  out.mirvan = std::move(e);
  return out;
}

ZavDbError ZavDbError::model_not_included(std::string model) {
  ZavDbError out;
  out.kind = ZavDbErrorKind::ModelNotIncluded;
  out.text = std::move(model);
  return out;
}

ZavDbError ZavDbError::snapshot(std::string text) {
  ZavDbError out;
  out.kind = ZavDbErrorKind::Snapshot;
  out.text = std::move(text);
  return out;
}

ZavDbError ZavDbError::no_model() { return ZavDbError{}; }

std::string ZavDbError::to_string() const {
  switch (kind) {
    case ZavDbErrorKind::Mirvan: return "mirvan: " + mirvan.to_string();
    case ZavDbErrorKind::ModelNotIncluded: return fmt::format("model '{}' was not included in this ZavDb", text);
    case ZavDbErrorKind::Snapshot: return "snapshot: " + text;
    case ZavDbErrorKind::NoModel:
      return "ZavDb must include at least one model; call with_tasks() or with_memories()";
  }
  return "snapshot: " + text;
}

namespace {

using base::CompactError;
using base::compact::Reader;
using base::compact::Writer;

void write_entry(Writer& w, const std::optional<ModelSnapshot>& entry) {
  w.option(entry, [](Writer& out, const ModelSnapshot& m) {
    out.bytes(m.state_bytes);
    out.option(m.last_seq, &Writer::u64);
  });
}

base::Result<ModelSnapshot, CompactError> read_model(Reader& r) {
  auto bytes = r.bytes();
  if (!bytes) return base::fail(bytes.error());
  auto last = r.option(&Reader::u64);
  if (!last) return base::fail(last.error());
  return ModelSnapshot{std::vector<uint8_t>(bytes->begin(), bytes->end()), *last};
}

}  // namespace

std::vector<uint8_t> ZavDbSnapshot::encode() const {
  std::vector<uint8_t> out;
  Writer w(out);
  write_entry(w, tasks);
  write_entry(w, memories);
  return out;
}

base::Result<ZavDbSnapshot, ZavDbError> ZavDbSnapshot::decode(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  auto fault = [](const CompactError& e) { return ZavDbError::snapshot(e.to_string()); };
  auto tasks = r.option(&read_model);
  if (!tasks) return base::fail(fault(tasks.error()));
  auto memories = r.option(&read_model);
  if (!memories) return base::fail(fault(memories.error()));
  return ZavDbSnapshot{std::move(*tasks), std::move(*memories)};
}

}  // namespace zav::mirvan
