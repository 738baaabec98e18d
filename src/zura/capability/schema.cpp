#include "zura/capability/schema.h"

#include <span>

#include "base/json_writer.h"
#include "zura/capability/capability_set.h"
#include "base/decimal.h"
#include "zura/capability/reserved_metadata.h"

namespace zav::zura {
namespace {

using VK = ValueKind;

constexpr SchemaEntry kHardwareKeys[] = {
    {"cpu_cores", VK::Number}, {"cpu_threads", VK::Number}, {"memory_gb", VK::Number},
    {"gpu", VK::Presence}, {"gpu.vendor", VK::Enumeration}, {"gpu.model", VK::String},
    {"gpu.vram_gb", VK::Number}, {"gpu.compute_units", VK::Number},
    {"gpu.tensor_cores", VK::Number}, {"gpu.fp16_tflops_x10", VK::Number},
    {"storage_gb", VK::Number}, {"network_gbps", VK::Number},
    {"limits.max_concurrent_requests", VK::Number}, {"limits.max_tokens_per_request", VK::Number},
    {"limits.rate_limit_rpm", VK::Number}, {"limits.max_batch_size", VK::Number},
    {"limits.max_input_bytes", VK::Number}, {"limits.max_output_bytes", VK::Number},
};
constexpr SchemaEntry kSoftwareKeys[] = {
    {"os", VK::String}, {"os_version", VK::String}, {"cuda_version", VK::String}};
constexpr SchemaEntry kModelFields[] = {
    {"id", VK::String}, {"family", VK::String}, {"parameters_b_x10", VK::Number},
    {"context_length", VK::Number}, {"quantization", VK::String}, {"modalities", VK::Csv},
    {"tokens_per_sec", VK::Number}, {"loaded", VK::Bool}};
constexpr SchemaEntry kToolFields[] = {
    {"tool_id", VK::String}, {"name", VK::String}, {"version", VK::String},
    {"requires", VK::Csv}, {"estimated_time_ms", VK::Number}, {"stateless", VK::Bool}};

struct PrefixEntry {
  std::string_view prefix;
  ValueKind kind;                   // plain prefixes
  std::span<const SchemaEntry> fields;  // indexed prefixes: not empty
};
constexpr PrefixEntry kSoftwarePrefixes[] = {
    {"runtime.", VK::String, {}},
    {"framework.", VK::String, {}},
    {"driver.", VK::String, {}},
    {"model.", VK::String, kModelFields},
    {"tool.", VK::String, kToolFields},
};

bool accepts(ValueKind kind, std::string_view v) {
  switch (kind) {
    case VK::Presence: return false;
    case VK::Number: return base::parse_decimal<uint64_t>(v).has_value();
    case VK::Bool: return v == "true" || v == "false";
    default: return !v.empty();
  }
}

const SchemaEntry* find_entry(std::span<const SchemaEntry> entries, std::string_view name) {
  for (const SchemaEntry& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

void unknown_key(ValidationReport& report, TaxonomyAxis axis, std::string_view key) {
  ValidationWarning w;
  w.kind = ValidationWarning::Kind::UnknownKey;
  w.axis = axis;
  w.key = key;
  report.warnings.push_back(std::move(w));
}

// The prefix rules of one axis; false when none applied.
bool check_prefixes(const Tag& t, std::optional<std::string_view> value, ValidationReport& report) {
  if (t.axis() != TaxonomyAxis::Software) return false;
  std::string_view key = t.key();
  for (const PrefixEntry& p : kSoftwarePrefixes) {
    if (!key.starts_with(p.prefix)) continue;
    std::string_view rest = key.substr(p.prefix.size());
    if (p.fields.empty()) {
      if (rest.empty()) continue;
      check_value({p.prefix, p.kind}, value, t.axis(), report);
      return true;
    }
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    std::string_view index = rest.substr(0, dot);
    std::string_view field = rest.substr(dot + 1);
    if (!base::parse_decimal<uint32_t>(index)) {
      SchemaError e;
      e.kind = SchemaError::Kind::IndexMalformed;
      e.axis = t.axis();
      e.prefix = p.prefix;
      e.index = index;
      e.tag = t.to_string();
      report.errors.push_back(std::move(e));
    } else if (const SchemaEntry* f = find_entry(p.fields, field)) {
      check_value(*f, value, t.axis(), report);
    } else {
      unknown_key(report, t.axis(), key);
    }
    return true;
  }
  return false;
}

}  // namespace

void check_value(const SchemaEntry& entry, std::optional<std::string_view> value,
                 TaxonomyAxis axis, ValidationReport& report) {
  bool ok = entry.kind == VK::Presence ? !value.has_value() : value && accepts(entry.kind, *value);
  if (ok) return;
  SchemaError e;
  e.kind = SchemaError::Kind::TypeMismatch;
  e.axis = axis;
  e.key = entry.name;
  e.expected = entry.kind;
  e.actual = value ? std::string(*value) : std::string(kNoValue);
  report.errors.push_back(std::move(e));
}

ValidationReport validate_capabilities_against(const CapabilitySet& set) {
  ValidationReport report;
  for (const Tag& t : set.tags) {
    if (t.form() == Tag::Form::Reserved) continue;
    if (t.form() == Tag::Form::Opaque) {
      ValidationWarning w;
      w.kind = ValidationWarning::Kind::LegacyTag;
      w.tag = t.text();
      report.warnings.push_back(std::move(w));
      continue;
    }
    std::optional<std::string_view> value;
    if (t.has_value()) value = t.value();
    std::span<const SchemaEntry> exact;
    if (t.axis() == TaxonomyAxis::Hardware) exact = kHardwareKeys;
    if (t.axis() == TaxonomyAxis::Software) exact = kSoftwareKeys;
    if (const SchemaEntry* e = find_entry(exact, t.key())) {
      check_value(*e, value, t.axis(), report);
    } else if (!check_prefixes(t, value, report)) {
      unknown_key(report, t.axis(), t.key());
    }
  }
  if (set.metadata.empty()) return report;
  uint64_t total = 0;
  for (const auto& [k, v] : set.metadata) {
    for (std::string_view r : kReservedMetadataKeys) {
      if (k == r) {
        ValidationWarning w;
        w.kind = ValidationWarning::Kind::MetadataReservedKey;
        w.key = k;
        report.warnings.push_back(std::move(w));
      }
    }
    total += k.size() + v.size();
  }
  if (total > kMetadataSoftCapBytes) {
    ValidationWarning w;
    w.kind = ValidationWarning::Kind::MetadataOversize;
    w.soft_cap_bytes = kMetadataSoftCapBytes;
    w.actual_bytes = total;
    report.warnings.push_back(std::move(w));
  }
  return report;
}

std::string ValidationReport::to_json() const {
  namespace json = base::json;
  std::string out;
  json::Writer w(out);
  auto str = [&](std::string_view k, std::string_view v) {
    w.key(k);
    w.string(v);
  };
  w.begin_object();
  w.key("errors");
  w.begin_array();
  for (const SchemaError& e : errors) {
    w.begin_object();
    if (e.kind == SchemaError::Kind::TypeMismatch) {
      str("kind", "type_mismatch");
      str("axis", axis_name(e.axis));
      str("key", e.key);
      str("expected", kValueKindNames[static_cast<size_t>(e.expected)]);
      str("actual", e.actual);
    } else {
      str("kind", "index_malformed");
      str("axis", axis_name(e.axis));
      str("prefix", e.prefix);
      str("index", e.index);
      str("tag", e.tag);
    }
    w.end_object();
  }
  w.end_array();
  w.key("warnings");
  w.begin_array();
  for (const ValidationWarning& x : warnings) {
    w.begin_object();
    switch (x.kind) {
      case ValidationWarning::Kind::UnknownKey:
        str("kind", "unknown_key");
        str("axis", axis_name(x.axis));
        str("key", x.key);
        break;
      case ValidationWarning::Kind::MetadataOversize:
        str("kind", "metadata_oversize");
        w.key("soft_cap_bytes");
        w.u64(x.soft_cap_bytes);
        w.key("actual_bytes");
        w.u64(x.actual_bytes);
        break;
      case ValidationWarning::Kind::LegacyTag:
        str("kind", "legacy_tag");
        str("tag", x.tag);
        break;
      case ValidationWarning::Kind::MetadataReservedKey:
        str("kind", "metadata_reserved_key");
        str("key", x.key);
        break;
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace zav::zura
