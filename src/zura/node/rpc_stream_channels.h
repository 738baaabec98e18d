// Installs the channel defaults of a served streaming service. Kept apart
// from the RPC serving code: the channel registry reports its refusal in a
// type of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zav::zura {
class ZuraNode;
}

namespace zav::zura::rpc_streams {

// With a channel-configuration registry on the node, installs the
// service's request and reply channel defaults. The detail of an invalid
// name when refused; nothing otherwise (also without a registry).
[[nodiscard]] std::optional<std::string> install_channel_defaults(const ZuraNode& node, std::string_view service);

}  // namespace zav::zura::rpc_streams
