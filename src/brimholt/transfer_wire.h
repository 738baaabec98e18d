// The two messages that open a chunk transfer on the blob-transfer
// subprotocol: the request a fetching node sends (00, then the 32-byte hash)
// and the header a serving node sends first on the data stream (Found: 00
// and the length as a varint; NotFound: 01). Nothing is added around them.
//
// Immutable value types; every function is pure.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "brimholt/error.h"
#include "brimholt/hash.h"

namespace zav::brimholt {

struct TransferControl {
  // The one variant, Request { hash }.
  BlobHash hash{};

  static TransferControl request(const BlobHash& hash) { return {hash}; }
  // Always 33 bytes.
  [[nodiscard]] std::vector<uint8_t> encode() const;
  [[nodiscard]] static base::Result<TransferControl, BlobError> decode(std::span<const uint8_t> bytes);
  friend bool operator==(const TransferControl&, const TransferControl&) = default;
};

struct TransferHeader {
  bool found = false;
  uint64_t total_len = 0;  // Found only

  static TransferHeader found_blob(uint64_t total_len) { return {true, total_len}; }
  static TransferHeader not_found() { return {}; }
  [[nodiscard]] static base::Result<TransferHeader, BlobError> decode(std::span<const uint8_t> bytes);
  friend bool operator==(const TransferHeader&, const TransferHeader&) = default;
};

// The header as an event ready to send.
[[nodiscard]] base::Bytes encode_event(const TransferHeader& header);

}  // namespace zav::brimholt
