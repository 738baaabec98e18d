// The query plan codec: a decoded plan encodes to bytes that decode to the
// same encoding.
#include "fuzz.h"
#include "ulbrin/plan_codec.h"

ZAV_FUZZ_TARGET(plan) {
  using namespace zav;
  auto plan = ulbrin::decode_plan(in);
  if (!plan) return;
  const auto bytes = ulbrin::encode_plan(*plan);
  auto again = ulbrin::decode_plan(bytes);
  fuzz::require(again.has_value() && ulbrin::encode_plan(*again) == bytes);
}
