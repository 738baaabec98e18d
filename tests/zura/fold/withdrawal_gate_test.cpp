#include "zura/fold/withdrawal_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace zav::zura {
namespace {

constexpr uint64_t A = 1, B = 2, D = 100;

TEST(WithdrawalSeqGate, SequenceOnlyGrowsPerPair) {
  WithdrawalSeqGate g;
  struct Step { uint64_t sender, dest, seq; bool admitted; };
  const Step steps[] = {
      {A, D, 0, true},   // first for a pair: admitted even at 0
      {A, D, 0, false},  // repeat
      {A, D, 5, true},   // higher
      {A, D, 3, false},  // lower after that
      {A, D, 5, false},  // equal
      {B, D, 1, true},   // another sender: judged on its own history
      {B, D, 1, false},
      {A, D + 1, 0, true},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(g.admit(s.sender, s.dest, s.seq), s.admitted)
        << s.sender << "/" << s.dest << "/" << s.seq;
  }
}

TEST(WithdrawalSeqGate, ForgetSenderResetsOnlyThatSender) {
  WithdrawalSeqGate g;
  ASSERT_TRUE(g.admit(A, D, 10));
  ASSERT_TRUE(g.admit(A, D + 1, 10));
  ASSERT_TRUE(g.admit(B, D, 10));
  g.forget_sender(A);
  EXPECT_EQ(g.size(), 1u);
  EXPECT_TRUE(g.admit(A, D, 2));
  EXPECT_TRUE(g.admit(A, D + 1, 2));
  EXPECT_FALSE(g.admit(B, D, 2));
}

// Pair i is (i, i) with sequence 0, so a repeat of it is refused while held
// and admitted once evicted.
TEST(WithdrawalSeqGate, EvictsDownToMostRecentlyTouched) {
  WithdrawalSeqGate g;
  for (uint64_t i = 0; i < WithdrawalSeqGate::kCapacity; ++i) ASSERT_TRUE(g.admit(i, i, 0));
  EXPECT_EQ(g.size(), WithdrawalSeqGate::kCapacity);  // the 8,192nd does not evict

  // Pair 0 keeps being replayed: refused, but its stamp is fresh.
  EXPECT_FALSE(g.admit(0, 0, 0));

  ASSERT_TRUE(g.admit(WithdrawalSeqGate::kCapacity, WithdrawalSeqGate::kCapacity, 0));
  EXPECT_EQ(g.size(), WithdrawalSeqGate::kRetained);

  // Kept: pair 0 and the 6,143 most recently inserted. Evicted: the rest,
  // which are admitted afresh whatever their sequence.
  const uint64_t first_kept = WithdrawalSeqGate::kCapacity + 1 - (WithdrawalSeqGate::kRetained - 1);
  EXPECT_FALSE(g.admit(0, 0, 0));
  for (uint64_t i = first_kept; i <= WithdrawalSeqGate::kCapacity; ++i) {
    ASSERT_FALSE(g.admit(i, i, 0)) << i;
  }
  EXPECT_EQ(g.size(), WithdrawalSeqGate::kRetained);
  EXPECT_TRUE(g.admit(1, 1, 0));
  EXPECT_TRUE(g.admit(first_kept - 1, first_kept - 1, 0));
}

TEST(WithdrawalSeqGate, ConcurrentAdmitForgetAndEvictStayBounded) {
  WithdrawalSeqGate g;
  constexpr int kThreads = 4;
  constexpr uint64_t kPerThread = 6000;
  std::atomic<uint64_t> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < kPerThread; ++i) {
        const uint64_t sender = static_cast<uint64_t>(t) * 1'000'000 + i / 8;
        if (g.admit(sender, i, i)) admitted.fetch_add(1, std::memory_order_relaxed);
        if (g.admit(7, i % 16, i)) admitted.fetch_add(1, std::memory_order_relaxed);
        if (i % 500 == 0) g.forget_sender(7);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(g.size(), WithdrawalSeqGate::kCapacity);
  EXPECT_GE(admitted.load(), kThreads * kPerThread);
}

}  // namespace
}  // namespace zav::zura
