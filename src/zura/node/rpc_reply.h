// The caller's reply subscriptions as a call looks at them before it waits.
#pragma once

#include <cstdint>
#include <string_view>

namespace zav::zura {

class ZuraNode;

// Whether a confirmed reply subscription at `target` for `service` is
// cached and still good (stamping its use), so the call need not wait for
// `ZuraNode::ensure_reply_subscription`. Never waits.
[[nodiscard]] bool reply_subscription_ready(ZuraNode& node, uint64_t target, std::string_view service);

}  // namespace zav::zura
