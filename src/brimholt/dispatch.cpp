#include "brimholt/dispatch.h"

#include <fmt/format.h>

#include <algorithm>

#include "rt/asio.h"

namespace zav::brimholt {

std::string_view uri_scheme(std::string_view uri) {
  auto colon = uri.find(':');
  return colon == std::string_view::npos ? std::string_view() : uri.substr(0, colon);
}

bool accepts_uri(const BlobAdapter& adapter, std::string_view uri) {
  auto schemes = adapter.accepted_schemes();
  if (schemes.empty()) return true;
  const auto scheme = uri_scheme(uri);
  return std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
}

Task<BlobResult<BlobRef>> publish_blob_ref(std::shared_ptr<BlobAdapter> adapter, std::string uri, base::Bytes data) {
  if (!accepts_uri(*adapter, uri)) co_return base::fail(BlobError::unsupported_scheme(std::move(uri)));
  BlobRef ref = BlobRef::small(std::move(uri), blob_hash(data.span()), data.size());
  auto stored = co_await adapter->store(ref, std::move(data));
  if (!stored) co_return base::fail(std::move(stored.error()));
  co_return ref;
}

Task<BlobResult<std::vector<uint8_t>>> publish_blob(std::shared_ptr<BlobAdapter> adapter, std::string uri,
                                                    base::Bytes data) {
  auto ref = co_await publish_blob_ref(std::move(adapter), std::move(uri), std::move(data));
  if (!ref) co_return base::fail(std::move(ref.error()));
  co_return ref->encode();
}

Task<BlobResult<base::Bytes>> resolve_payload(std::shared_ptr<BlobAdapter> adapter, base::Bytes payload) {
  auto decoded = BlobRef::decode(payload.span());
  if (!decoded) co_return base::fail(std::move(decoded.error()));
  if (!*decoded) co_return payload;
  const BlobRef& ref = **decoded;
  if (!accepts_uri(*adapter, ref.uri())) co_return base::fail(BlobError::unsupported_scheme(ref.uri()));
  auto fetched = co_await adapter->fetch(ref);
  if (!fetched) co_return base::fail(std::move(fetched.error()));
  auto verified = ref.as_small() ? ref.verify(fetched->span()) : verify_manifest_chunks(ref, fetched->span());
  if (!verified) co_return base::fail(std::move(verified.error()));
  co_return std::move(*fetched);
}

BlobResult<void> verify_manifest_chunks(const BlobRef& ref, std::span<const uint8_t> buffer) {
  if (ref.as_small()) return {};
  if (ref.as_tree())
    return base::fail(BlobError::backend(
        "resolve_payload: BlobRef::Tree cannot be resolved through a flat fetch — route through a tree-walking "
        "fetch_range so per-chunk verification runs along the descent"));
  uint64_t offset = 0, sum = 0;
  for (const auto& c : ref.as_manifest()->chunks) {
    uint64_t end = 0;
    if (__builtin_add_overflow(offset, uint64_t{c.size}, &end) || end > buffer.size())
      return base::fail(BlobError::backend(fmt::format(
          "manifest chunk layout overruns fetched buffer: offset {} + size {} > len {}", offset, c.size, buffer.size())));
    const BlobHash actual = blob_hash(buffer.subspan(offset, c.size));
    if (actual != c.hash) return base::fail(BlobError::hash_mismatch(c.hash, actual));
    offset = end;
    sum += c.size;
  }
  if (offset != buffer.size())
    return base::fail(BlobError::backend(
        fmt::format("manifest reassembled length {} != sum of chunk sizes {}", buffer.size(), sum)));
  return {};
}

}  // namespace zav::brimholt
