// Blob references and tree nodes: what decodes encodes back to itself.
#include "brimholt/blob_ref.h"
#include "brimholt/tree_node.h"
#include "fuzz.h"

ZAV_FUZZ_TARGET(blob) {
  using namespace zav;
  if (in.empty()) return;
  auto body = in.subspan(1);
  if (in[0] % 2 == 0) {
    auto r = brimholt::BlobRef::decode(body);
    if (r && *r) {
      const auto again = brimholt::BlobRef::decode((*r)->encode());
      fuzz::require(again && *again && **again == **r);
    }
  } else {
    auto n = brimholt::TreeNode::decode(body);
    if (n) {
      auto bytes = n->encode();
      fuzz::require(bytes.has_value());
      const auto again = brimholt::TreeNode::decode(*bytes);
      fuzz::require(again && *again == *n);
    }
  }
}
