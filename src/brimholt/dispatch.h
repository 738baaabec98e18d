// Publishing payloads through an adapter as encoded references, and
// resolving event payloads back into verified bytes.
//
// Pure over their arguments; the coroutines hold the adapter by a shared
// handle and may run on any runtime thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "brimholt/adapter.h"
#include "brimholt/blob_ref.h"
#include "brimholt/task.h"

namespace zav::brimholt {

// The text before the first ':' of a URI; empty without one.
[[nodiscard]] std::string_view uri_scheme(std::string_view uri);
// Whether the adapter lists no schemes or lists this URI's exactly.
[[nodiscard]] bool accepts_uri(const BlobAdapter& adapter, std::string_view uri);

// Stores `data` as a Small reference named `uri` (scheme checked first).
Task<BlobResult<BlobRef>> publish_blob_ref(std::shared_ptr<BlobAdapter> adapter, std::string uri, base::Bytes data);
// The same, returning the reference's frame.
Task<BlobResult<std::vector<uint8_t>>> publish_blob(std::shared_ptr<BlobAdapter> adapter, std::string uri,
                                                    base::Bytes data);
// A payload that does not open with the reference magic is returned as it
// is; a reference is decoded, scheme-checked, fetched and verified.
Task<BlobResult<base::Bytes>> resolve_payload(std::shared_ptr<BlobAdapter> adapter, base::Bytes payload);

// Checks a fetched buffer against a Manifest's chunks; Small passes, Tree
// is refused (its content is read by a verified tree walk).
[[nodiscard]] BlobResult<void> verify_manifest_chunks(const BlobRef& ref, std::span<const uint8_t> buffer);

}  // namespace zav::brimholt
