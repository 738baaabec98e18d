// EntityId as a member of typed JSON records: 64 lowercase hex digits when
// written; read with EntityId::read_json's rules (either case, exactly 32
// bytes).
#pragma once

#include "base/hex.h"
#include "base/json_record.h"
#include "zura/identity/entity_id.h"

namespace zav::base::json {

template <>
struct Codec<zura::EntityId> {
  static Result<void, JsonError> read(Reader& r, zura::EntityId& out) {
    auto id = zura::EntityId::read_json(r);
    if (!id) return fail(std::move(id.error()));
    out = *id;
    return {};
  }
  static void write(Writer& w, const zura::EntityId& v) { w.string(hex::encode(v.bytes())); }
};

}  // namespace zav::base::json
