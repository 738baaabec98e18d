// Pieces of the compact encoding shared by the reference bodies and the tree
// nodes: the encoding field, and a parse failure as a Decode error.
#pragma once

#include <string_view>

#include "base/compact_reader.h"
#include "base/compact_writer.h"
#include "brimholt/encoding.h"
#include "brimholt/error.h"
#include "brimholt/wire.h"

namespace zav::brimholt::detail {

inline void write_encoding(base::compact::Writer& w, const Encoding& e) {
  if (e.is_replicated()) {
    w.enum_index(kEncodingReplicated);
    return;
  }
  w.enum_index(kEncodingReedSolomon);
  w.u8(e.k);
  w.u8(e.m);
}

inline base::Result<Encoding, base::CompactError> read_encoding(base::compact::Reader& r) {
  auto tag = r.enum_index();
  if (!tag) return base::fail(tag.error());
  if (*tag == kEncodingReplicated) return Encoding::replicated();
  if (*tag != kEncodingReedSolomon)
    return base::fail(base::CompactError{base::CompactErrorKind::InvalidValue});
  auto k = r.u8();
  if (!k) return base::fail(k.error());
  auto m = r.u8();
  if (!m) return base::fail(m.error());
  return Encoding::reed_solomon(*k, *m);
}

// "<prefix>: <reader's text>" as a Decode error.
inline BlobError parse_failure(std::string_view prefix, const base::CompactError& e) {
  std::string text(prefix);
  text += ": ";
  text += e.text();
  return BlobError::decode(std::move(text));
}

}  // namespace zav::brimholt::detail
