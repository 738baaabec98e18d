#include "zura/capability/where_header.h"

#include <fmt/format.h>

namespace zav::zura {

std::string PredicateRpcEncodeError::to_string() const {
  if (kind == PredicateRpcEncodeErrorKind::Json)
    return "predicate JSON encoding failed: " + json.to_string();
  return fmt::format("encoded predicate is {} bytes, over the limit of {}", len, limit);
}

base::Result<WhereHeader, PredicateRpcEncodeError> Predicate::to_where_header() const {
  std::string text;
  if (auto ok = to_wire().write_json(text); !ok)
    return base::fail(PredicateRpcEncodeError{PredicateRpcEncodeErrorKind::Json, ok.error(), 0});
  if (text.size() > kMaxWhereHeaderBytes)
    return base::fail(PredicateRpcEncodeError{PredicateRpcEncodeErrorKind::TooLong, {}, text.size()});
  WhereHeader h;
  h.value.assign(text.begin(), text.end());
  return h;
}

}  // namespace zav::zura
