#include "brimholt/transfer_wire.h"

#include "base/compact_reader.h"
#include "base/compact_writer.h"
#include "brimholt/detail/codec.h"

namespace zav::brimholt {

namespace {
constexpr uint32_t kRequest = 0;
constexpr uint32_t kFound = 0, kNotFound = 1;
}  // namespace

std::vector<uint8_t> TransferControl::encode() const {
  std::vector<uint8_t> out;
  out.reserve(33);
  base::compact::Writer w(out);
  w.enum_index(kRequest);
  w.fixed(hash);
  return out;
}

base::Result<TransferControl, BlobError> TransferControl::decode(std::span<const uint8_t> bytes) {
  base::compact::Reader r(bytes);
  auto tag = r.enum_index();
  if (!tag) return base::fail(detail::parse_failure("transfer control decode failed", tag.error()));
  if (*tag != kRequest)
    return base::fail(detail::parse_failure("transfer control decode failed",
                                            base::CompactError{base::CompactErrorKind::InvalidValue}));
  auto hash = r.fixed<32>();
  if (!hash) return base::fail(detail::parse_failure("transfer control decode failed", hash.error()));
  return TransferControl{*hash};
}

base::Result<TransferHeader, BlobError> TransferHeader::decode(std::span<const uint8_t> bytes) {
  base::compact::Reader r(bytes);
  auto tag = r.enum_index();
  if (!tag) return base::fail(detail::parse_failure("transfer header decode failed", tag.error()));
  if (*tag == kNotFound) return not_found();
  if (*tag != kFound)
    return base::fail(detail::parse_failure("transfer header decode failed",
                                            base::CompactError{base::CompactErrorKind::InvalidValue}));
  auto len = r.u64();
  if (!len) return base::fail(detail::parse_failure("transfer header decode failed", len.error()));
  return found_blob(*len);
}

base::Bytes encode_event(const TransferHeader& header) {
  std::vector<uint8_t> out;
  base::compact::Writer w(out);
  if (header.found) {
    w.enum_index(kFound);
    w.u64(header.total_len);
  } else {
    w.enum_index(kNotFound);
  }
  return base::Bytes(std::move(out));
}

}  // namespace zav::brimholt
