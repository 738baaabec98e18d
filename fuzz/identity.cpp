// Identity wire forms: permission tokens, token chains and envelopes.
#include "zura/identity/envelope.h"
#include "zura/identity/permission_token.h"
#include "zura/identity/token_chain.h"
#include "fuzz.h"

ZAV_FUZZ_TARGET(identity) {
  using namespace zav;
  if (in.empty()) return;
  auto body = in.subspan(1);
  switch (in[0] % 3) {
    case 0:
      if (auto t = zura::PermissionToken::from_bytes(body)) {
        auto again = t->to_bytes();
        fuzz::require(zura::PermissionToken::from_bytes(again).has_value());
      }
      break;
    case 1:
      if (auto c = zura::TokenChain::from_bytes(body)) {
        auto again = c->to_bytes();
        fuzz::require(zura::TokenChain::from_bytes(again).has_value());
      }
      break;
    default:
      if (body.size() >= zura::envelope_wire::kSize)
        (void)zura::IdentityEnvelope::from_bytes(body.first<zura::envelope_wire::kSize>());
  }
}
