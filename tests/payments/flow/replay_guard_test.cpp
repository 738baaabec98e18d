// The provider's quote-request replay guard as the quote service uses it:
// a caller that used up its share is admitted again once its nonces have
// expired, without waiting for the whole set to reach a sweep.
#include <gtest/gtest.h>

#include <string>

#include "payments/payments_test_util.h"
#include "payments/quote_request.h"

namespace zav::payments {
namespace {

TEST(ReplayGuard, ShareFreesOnceItsNoncesExpire) {
  SeenNonces seen;
  const zura::EntityId caller = testing::keypair(4).entity_id();
  const zura::EntityId other = testing::keypair(5).entity_id();
  constexpr uint64_t kNow = 1'000;
  constexpr uint64_t kExpiry = 2'000;
  for (size_t i = 0; i < SeenNonces::kShare; ++i) ASSERT_TRUE(seen.admit(caller, std::to_string(i), kExpiry, kNow));
  auto full = seen.admit(caller, "x", kExpiry, kNow);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().to_string(),
            "this caller already holds its share (6250) of the provider's quote-request replay guard — refusing "
            "rather than letting one identity take issuance away from every other");
  EXPECT_TRUE(seen.admit(other, "x", kExpiry + 10, kNow));
  // Still refused while any of its nonces is presentable.
  EXPECT_FALSE(seen.admit(caller, "x", kExpiry + 50, kExpiry - 1));
  ASSERT_TRUE(seen.admit(caller, "x", kExpiry + 50, kExpiry));
  EXPECT_EQ(seen.count_for(caller), 1u);
  EXPECT_EQ(seen.count_for(other), 1u);
  // A replay of a nonce still held is refused as such.
  auto replay = seen.admit(other, "x", kExpiry + 10, kExpiry);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().kind, QuoteRequestErrorKind::NonceReplayed);
}

}  // namespace
}  // namespace zav::payments
