// Stateless predicate exports: evaluation, traces, the where header, the
// debug report over many contexts, and the redaction of metadata operands
// in trace and report labels.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "ffi/codes.h"
#include "ffi/guard.h"
#include "ffi/out.h"
#include "ffi/text.h"
#include "zav/zav.h"
#include "zura/capability/predicate.h"
#include "zura/capability/predicate_context.h"
#include "zura/capability/predicate_trace.h"
#include "zura/capability/predicate_wire.h"
#include "zura/capability/tag.h"
#include "zura/capability/where_header.h"

namespace zav::ffi {
namespace {

namespace json = base::json;
namespace zura = zav::zura;

constexpr int32_t kNull = code(PredicateCode::NullArgument);
constexpr int32_t kNotUtf8 = code(PredicateCode::NotUtf8);
constexpr int32_t kInvalid = code(PredicateCode::Invalid);

std::optional<zura::Predicate> read_predicate(std::string_view text) {
  auto wire = zura::PredicateWire::from_json(text);
  if (!wire) return std::nullopt;
  auto p = std::move(*wire).into_predicate();
  if (!p) return std::nullopt;
  return std::move(*p);
}

bool read_tags(json::Reader& r, std::vector<zura::Tag>& out) {
  if (!r.begin_array("an array of tags")) return false;
  std::string s;
  for (;;) {
    auto more = r.next_element();
    if (!more) return false;
    if (!*more) return true;
    s.clear();
    if (!r.read_string(s)) return false;
    auto tag = zura::Tag::parse(s);
    if (!tag) return false;
    out.push_back(std::move(*tag));
  }
}

// A repeated key keeps its last value.
bool read_metadata(json::Reader& r, zura::Metadata& out) {
  if (!r.begin_object("a map of strings")) return false;
  std::string key;
  std::string value;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return false;
    if (!*more) return true;
    value.clear();
    if (!r.colon() || !r.read_string(value)) return false;
    out.insert_or_assign(key, value);
  }
}

template <class F>
bool whole_document(std::string_view text, F&& read) {
  json::Reader r(text);
  return read(r) && r.finish();
}

struct Context {
  std::vector<zura::Tag> tags;
  zura::Metadata metadata;
};

// {"tags":[...],"metadata":{...}}, both required once; other keys skipped.
bool read_context(json::Reader& r, Context& out) {
  if (!r.begin_object("a context")) return false;
  bool tags = false;
  bool metadata = false;
  std::string key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return false;
    if (!*more) break;
    if (!r.colon()) return false;
    if (key == "tags") {
      if (tags || !read_tags(r, out.tags)) return false;
      tags = true;
    } else if (key == "metadata") {
      if (metadata || !read_metadata(r, out.metadata)) return false;
      metadata = true;
    } else if (!r.skip_value()) {
      return false;
    }
  }
  return tags && metadata;
}

// Without recursion: a trace is as deep as its predicate.
std::string render_trace(const zura::ClauseTrace& root) {
  std::string out;
  struct Frame {
    const zura::ClauseTrace* node;
    size_t next_child;
  };
  std::vector<Frame> stack{{&root, 0}};
  out += "{\"children\":[";
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next_child < f.node->children.size()) {
      if (f.next_child != 0) out += ',';
      const auto* child = &f.node->children[f.next_child++];
      out += "{\"children\":[";
      stack.push_back({child, 0});
      continue;
    }
    out += "],\"label\":";
    {
      json::Writer w(out);
      w.string(f.node->label);
    }
    out += f.node->result ? ",\"result\":true}" : ",\"result\":false}";
    stack.pop_back();
  }
  return out;
}

struct Counts {
  uint64_t evaluated = 0;
  uint64_t matched = 0;
};

std::string render_report(const std::map<std::string, Counts, std::less<>>& stats, uint64_t matched,
                          uint64_t total) {
  std::string out = "{\"clause_stats\":[";
  bool first = true;
  for (const auto& [label, c] : stats) {
    if (!first) out += ',';
    first = false;
    out += "{\"evaluated\":" + std::to_string(c.evaluated) + ",\"label\":";
    json::Writer w(out);
    w.string(label);
    out += ",\"matched\":" + std::to_string(c.matched) + "}";
  }
  out += "],\"matched\":" + std::to_string(matched) + ",\"total_candidates\":" + std::to_string(total) + "}";
  return out;
}

// ---- redaction ----

using KeySet = std::set<std::string, std::less<>>;

struct LabelForm {
  std::string_view prefix;
  std::string_view separator;
  std::string_view closing;  // what must stand before the final ')'
  std::string_view replacement;
};

constexpr LabelForm kLabelForms[] = {
    {"MetadataEquals(", "=", "", "=<redacted>)"},
    {"MetadataMatches(", " contains \"", "\"", " contains \"<redacted>\")"},
    {"MetadataNumericAtLeast(", " >= ", "", " >= <redacted>)"},
};

std::string redact_label(std::string_view label, const KeySet& keys) {
  for (const auto& form : kLabelForms) {
    if (!label.starts_with(form.prefix) || !label.ends_with(')')) continue;
    std::string_view inner = label.substr(form.prefix.size(), label.size() - form.prefix.size() - 1);
    if (!form.closing.empty() && !inner.ends_with(form.closing)) return std::string(label);
    for (size_t at = inner.find(form.separator); at != std::string_view::npos;
         at = inner.find(form.separator, at + form.separator.size())) {
      std::string_view key = inner.substr(0, at);
      if (keys.contains(key)) return std::string(form.prefix).append(key).append(form.replacement);
    }
    return std::string(label);
  }
  return std::string(label);
}

std::optional<KeySet> read_keys(std::string_view text) {
  KeySet keys;
  bool ok = whole_document(text, [&](json::Reader& r) {
    if (!r.begin_array("an array of keys")) return false;
    for (;;) {
      auto more = r.next_element();
      if (!more) return false;
      if (!*more) return true;
      std::string k;
      if (!r.read_string(k)) return false;
      keys.insert(std::move(k));
    }
  });
  if (!ok) return std::nullopt;
  return keys;
}

uint64_t count_of(const json::Value* v) {
  if (v == nullptr) return 0;
  const auto* u = v->as_u64();
  return u == nullptr ? 0 : *u;
}

// The parser stops at 127 levels, so this recursion is bounded.
void redact_trace_node(const json::Value& node, const KeySet& keys, std::string& out) {
  out += "{\"children\":[";
  const json::Value* children = node.find("children");
  if (children != nullptr && children->as_array() != nullptr) {
    bool first = true;
    for (const auto& c : *children->as_array()) {
      if (!first) out += ',';
      first = false;
      redact_trace_node(c, keys, out);
    }
  }
  out += "],\"label\":";
  const json::Value* label = node.find("label");
  json::Writer w(out);
  w.string(label != nullptr && label->as_string() != nullptr ? redact_label(*label->as_string(), keys)
                                                             : std::string());
  out += ",\"result\":";
  const json::Value* result = node.find("result");
  json::Writer rw(out);
  if (result != nullptr) {
    rw.value(*result);
  } else {
    rw.null();
  }
  out += '}';
}

// Checks the pointers and the UTF-8 of every text, in order.
template <size_t N>
int32_t check_texts(const char* const (&texts)[N], std::string_view (&out)[N]) {
  for (size_t i = 0; i < N; ++i) {
    auto t = c_text(texts[i]);
    if (!t) return kNotUtf8;
    out[i] = *t;
  }
  return 0;
}

// The three inputs of an evaluation: UTF-8 first (-2), then each read (-3).
int32_t read_evaluation(const char* predicate, const char* tags, const char* metadata,
                        std::optional<zura::Predicate>& p, Context& ctx) {
  std::string_view t[3];
  if (int32_t rc = check_texts({predicate, tags, metadata}, t); rc != 0) return rc;
  p = read_predicate(t[0]);
  if (!p || !whole_document(t[1], [&](auto& r) { return read_tags(r, ctx.tags); }) ||
      !whole_document(t[2], [&](auto& r) { return read_metadata(r, ctx.metadata); }))
    return kInvalid;
  return 0;
}

// The shared steps of the two redaction exports: pointers, UTF-8 of both
// texts, then the document and the key set; `body` renders the result.
template <class F>
int32_t redact_export(const char* doc_text, const char* keys, char** out, size_t* out_len, F&& body) {
  if (doc_text == nullptr || keys == nullptr || out == nullptr || out_len == nullptr) return kNull;
  std::string_view t[2];
  if (int32_t rc = check_texts({doc_text, keys}, t); rc != 0) return rc;
  auto doc = json::parse(t[0]);
  auto key_set = read_keys(t[1]);
  if (!doc || !key_set) return kInvalid;
  std::optional<std::string> text = body(*doc, *key_set);
  if (!text) return kInvalid;
  return write_string_out(*text, out, out_len);
}

}  // namespace
}  // namespace zav::ffi

using namespace zav::ffi;

extern "C" {

ZAV_EXPORT int32_t zav_predicate_evaluate(const char* predicate, const char* tags, const char* metadata) {
  return catch_all_fatal("zav_predicate_evaluate", [&] {
    if (predicate == nullptr || tags == nullptr || metadata == nullptr) return kNull;
    std::optional<zav::zura::Predicate> p;
    Context ctx;
    if (int32_t rc = read_evaluation(predicate, tags, metadata, p, ctx); rc != 0) return rc;
    return p->evaluate_unplanned(zav::zura::PredicateContext(ctx.tags, ctx.metadata)) ? 1 : 0;
  });
}

ZAV_EXPORT int32_t zav_predicate_evaluate_with_trace(const char* predicate, const char* tags, const char* metadata,
                                                     int* result, char** trace, size_t* trace_len) {
  return catch_all_fatal("zav_predicate_evaluate_with_trace", [&] {
    if (predicate == nullptr || tags == nullptr || metadata == nullptr || result == nullptr || trace == nullptr ||
        trace_len == nullptr)
      return kNull;
    std::optional<zav::zura::Predicate> p;
    Context ctx;
    if (int32_t rc = read_evaluation(predicate, tags, metadata, p, ctx); rc != 0) return rc;
    auto [holds, root] = p->evaluate_with_trace(zav::zura::PredicateContext(ctx.tags, ctx.metadata));
    int32_t rc = write_string_out(render_trace(root), trace, trace_len);
    if (rc == 0) *result = holds ? 1 : 0;
    return rc;
  });
}

ZAV_EXPORT int32_t zav_predicate_to_where_header(const char* predicate, char** name, size_t* name_len, char** value,
                                                 size_t* value_len) {
  return catch_all_fatal("zav_predicate_to_where_header", [&] {
    if (predicate == nullptr || name == nullptr || name_len == nullptr || value == nullptr || value_len == nullptr)
      return kNull;
    auto text = c_text(predicate);
    if (!text) return kNotUtf8;
    auto p = read_predicate(*text);
    if (!p) return kInvalid;
    auto header = p->to_where_header();
    if (!header) return kInvalid;
    std::string_view v(reinterpret_cast<const char*>(header->value.data()), header->value.size());
    char* n = nullptr;
    size_t nl = 0;
    if (int32_t rc = write_string_out(header->name, &n, &nl); rc != 0) return rc;
    char* vv = nullptr;
    size_t vl = 0;
    if (int32_t rc = write_string_out(v, &vv, &vl); rc != 0) {
      zav_free_string(n);
      return rc;
    }
    *name = n;
    *name_len = nl;
    *value = vv;
    *value_len = vl;
    return code(PredicateCode::Ok);
  });
}

ZAV_EXPORT int32_t zav_predicate_aggregate_debug_report(const char* predicate, const char* contexts, char** report,
                                                        size_t* report_len) {
  return catch_all_fatal("zav_predicate_aggregate_debug_report", [&] {
    if (predicate == nullptr || contexts == nullptr || report == nullptr || report_len == nullptr) return kNull;
    std::string_view t[2];
    if (int32_t rc = check_texts({predicate, contexts}, t); rc != 0) return rc;
    auto p = read_predicate(t[0]);
    if (!p) return kInvalid;
    std::vector<Context> ctxs;
    bool ok = whole_document(t[1], [&](zav::base::json::Reader& r) {
      if (!r.begin_array("an array of contexts")) return false;
      for (;;) {
        auto more = r.next_element();
        if (!more) return false;
        if (!*more) return true;
        if (!read_context(r, ctxs.emplace_back())) return false;
      }
    });
    if (!ok) return kInvalid;
    zav::zura::ClauseStatsMap stats;
    uint64_t matched = 0;
    for (const auto& c : ctxs) {
      auto [holds, trace] = p->evaluate_with_trace(zav::zura::PredicateContext(c.tags, c.metadata));
      if (holds) ++matched;
      zav::zura::accumulate_trace(trace, stats);
    }
    std::map<std::string, Counts, std::less<>> counts;
    for (const auto& [label, s] : stats) counts[label] = Counts{s.evaluated, s.matched};
    return write_string_out(render_report(counts, matched, ctxs.size()), report, report_len);
  });
}

ZAV_EXPORT int32_t zav_predicate_redact_metadata_keys(const char* report, const char* keys, char** out,
                                                      size_t* out_len) {
  return catch_all_fatal("zav_predicate_redact_metadata_keys", [&] {
    return redact_export(report, keys, out, out_len,
                         [](const zav::base::json::Value& doc, const KeySet& key_set) -> std::optional<std::string> {
                           const auto* stats = doc.find("clause_stats");
                           if (stats == nullptr || stats->as_array() == nullptr) return std::nullopt;
                           std::map<std::string, Counts, std::less<>> merged;
                           for (const auto& e : *stats->as_array()) {
                             const auto* label = e.find("label");
                             if (label == nullptr || label->as_string() == nullptr) return std::nullopt;
                             auto& c = merged[redact_label(*label->as_string(), key_set)];
                             c.evaluated += count_of(e.find("evaluated"));
                             c.matched += count_of(e.find("matched"));
                           }
                           return render_report(merged, count_of(doc.find("matched")),
                                                count_of(doc.find("total_candidates")));
                         });
  });
}

ZAV_EXPORT int32_t zav_predicate_redact_trace_metadata_keys(const char* trace, const char* keys, char** out,
                                                            size_t* out_len) {
  return catch_all_fatal("zav_predicate_redact_trace_metadata_keys", [&] {
    return redact_export(trace, keys, out, out_len,
                         [](const zav::base::json::Value& doc, const KeySet& key_set) -> std::optional<std::string> {
                           std::string text;
                           redact_trace_node(doc, key_set, text);
                           return text;
                         });
  });
}

}  // extern "C"
