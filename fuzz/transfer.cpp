// The blob-transfer wire: the chunk request and the data stream's header.
#include "brimholt/transfer_wire.h"
#include "fuzz.h"

ZAV_FUZZ_TARGET(transfer) {
  using namespace zav;
  if (auto c = brimholt::TransferControl::decode(in)) {
    const auto again = brimholt::TransferControl::decode(c->encode());
    fuzz::require(again && *again == *c);
  }
  if (auto h = brimholt::TransferHeader::decode(in)) {
    const auto again = brimholt::TransferHeader::decode(brimholt::encode_event(*h).span());
    fuzz::require(again && *again == *h);
  }
}
