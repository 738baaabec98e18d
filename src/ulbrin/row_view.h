// Row views and projections: how operators look inside a row.
//
// A row's view is a throw-away tag list and metadata map that a predicate
// is evaluated against. Every field (name, value) is pushed twice: as the
// tag "brimholt.<name>=<value>" (axis brimholt, in push order, duplicates
// kept) and as metadata name -> value (a later push replaces). The fields
// are "origin" (16 lower-case hex digits), "seq" (decimal), then one per
// scalar leaf of a JSON-object payload, named by the keys on its path
// joined with "." and visited in ascending key-byte order: strings bare,
// integers in decimal, other numbers in the JSON writer's shortest form,
// booleans "true"/"false"; nulls and arrays give nothing.
//
// The string projection of a field is its compact JSON text instead
// (strings keep their quotes), and reaches arrays, objects and null too;
// the joins and distinct counts use it as a key.
//
// Payloads are parsed with the JSON reader's nesting limit: a payload
// nested deeper counts as not JSON, like any other text that does not parse.
//
// Free functions over values; no shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "ulbrin/error.h"
#include "ulbrin/result_row.h"
#include "zura/capability/metadata.h"
#include "zura/capability/predicate_wire.h"
#include "zura/capability/tag.h"

namespace zav::ulbrin {

struct RowView {
  std::vector<zura::Tag> tags;
  zura::Metadata metadata;
};

// The payload as JSON, or nothing when it is not JSON (or nests too deep).
[[nodiscard]] std::optional<base::json::Value> parse_payload(const ResultRow& row);

void push_field(RowView& view, std::string_view name, std::string_view value);
// Pushes the fields of `value` under `prefix` (empty at the top).
void flatten_json(std::string_view prefix, const base::json::Value& value, RowView& view);
[[nodiscard]] RowView synthetic_row_view(const ResultRow& row);

// "origin" as 16 hex digits, "seq" in decimal, else the compact JSON text
// of the value at the dot-separated path (the empty path is the member with
// the empty key); nothing when a step is missing or not an object.
[[nodiscard]] std::optional<std::string> extract_string_projection(const ResultRow& row,
                                                                   std::string_view path);
// The value at a dot-separated path of a parsed payload, or null.
[[nodiscard]] const base::json::Value* walk_path(const base::json::Value& root, std::string_view path);

// The rows for which the predicate holds, in input order. A wire form that
// does not rebuild fails the whole filter with a planner error.
[[nodiscard]] base::Result<std::vector<ResultRow>, ZuraError> execute_filter(
    std::vector<ResultRow> rows, const zura::PredicateWire& predicate);

}  // namespace zav::ulbrin
