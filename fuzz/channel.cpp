// Channel membership messages.
#include "zura/channel/membership.h"
#include "fuzz.h"

ZAV_FUZZ_TARGET(channel) {
  using namespace zav;
  if (auto m = zura::membership::decode(in)) {
    auto again = zura::membership::encode(*m);
    fuzz::require(zura::membership::decode(again).has_value());
  }
}
