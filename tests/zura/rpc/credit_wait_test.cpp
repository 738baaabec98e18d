// A response refused for lack of stream credit is sent again until it goes
// out or the wait limit passes; other failures are not retried.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "recording_node.h"
#include "rt/task.h"
#include "zura/rpc/credit_wait.h"
#include "zura/rpc/response_routing.h"

namespace zav::zura {
namespace {

using base::Bytes;
using rpctest::RecordingNode;
using rpctest::run;
using rpctest::small_runtime;

constexpr uint64_t kPeer = 11;

rt::Task<base::Result<void, bus::AdapterError>> respond(std::shared_ptr<RecordingNode> node, base::Duration limit) {
  auto r = co_await publish_response_to_caller(kPeer, node, nullptr, Bytes::copy_from("frame"), 0, 0x77,
                                               0x77 | kDirectReplyStreamBit, true, limit);
  co_return r;
}

TEST(CreditWait, RefusalsForCreditAreRetriedWithinTheLimitOnly) {
  struct Case {
    const char* name;
    int refusals;
    bool broken_peer;
    base::Duration limit;
    bool sent;
    bool credit_error;
    int attempts;  // -1: more than one, bounded by the limit
  };
  const std::vector<Case> cases = {
      {"a few refusals", 3, false, base::Duration::from_secs(10), true, false, 4},
      {"credit never returns", INT_MAX, false, base::Duration::from_millis(30), false, true, -1},
      {"no wait allowed", INT_MAX, false, base::Duration::zero(), false, true, 1},
      {"another failure", 0, true, base::Duration::from_secs(10), false, false, 1},
  };
  auto rt = small_runtime();
  for (const auto& c : cases) {
    auto node = std::make_shared<RecordingNode>();
    node->add_peer(kPeer, 1);
    node->refuse_credit_next(c.refusals);
    if (c.broken_peer) node->fail_sends_to(kPeer);
    auto r = run(rt, respond(node, c.limit));
    EXPECT_EQ(r.has_value(), c.sent) << c.name;
    EXPECT_EQ(node->sent().size(), c.sent ? 1u : 0u) << c.name;
    if (!r) {
      EXPECT_EQ(is_credit_refusal(r.error()), c.credit_error) << c.name << ": " << r.error().to_string();
    }
    if (c.attempts < 0) {
      EXPECT_GT(node->direct_attempts(), 1) << c.name;
    } else {
      EXPECT_EQ(node->direct_attempts(), c.attempts) << c.name;
    }
  }
}

TEST(CreditWait, OnlyTheNodesCreditRefusalCounts) {
  struct Case {
    bus::AdapterError error;
    bool refusal;
  };
  const std::vector<Case> cases = {
      {bus::AdapterError::connection("publish: stream 0x1f backpressured"), true},
      {bus::AdapterError::connection("publish: stream 0x1f closed"), false},
      {bus::AdapterError::connection("publish: no session for subscriber 0x29"), false},
      {bus::AdapterError::transient("publish: stream 0x1f backpressured"), false},
      {bus::AdapterError::backpressure(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_credit_refusal(c.error), c.refusal) << c.error.to_string();
}

TEST(CreditWait, TheLimitIsTheDeadlineWhenSooner) {
  EXPECT_EQ(credit_wait_limit(0), kRpcCreditWaitLimit);
  EXPECT_EQ(credit_wait_limit(1), base::Duration::zero());  // long past
  const uint64_t soon = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch() +
                                                           std::chrono::seconds(5))
          .count());
  const auto limit = credit_wait_limit(soon);
  EXPECT_GT(limit, base::Duration::zero());
  EXPECT_LE(limit, base::Duration::from_secs(5));
}

}  // namespace
}  // namespace zav::zura
