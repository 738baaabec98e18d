// ChunkSource: the one thing a chunk server needs of a blob store, the
// verified bytes of one chunk by hash. The mesh node's transfer engine
// serves through it, so the node needs nothing of the store's own area.
#pragma once

#include "base/bytes.h"
#include "brimholt/adapter.h"
#include "brimholt/hash.h"

namespace zav::brimholt {

class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The chunk's bytes, checked against `hash`; NotFound when this store
  // does not hold it. Never creates anything.
  virtual Task<BlobResult<base::Bytes>> fetch_chunk(BlobHash hash) = 0;
};

}  // namespace zav::brimholt
