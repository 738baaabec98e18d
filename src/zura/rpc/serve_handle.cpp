#include "zura/rpc/serve_handle.h"

#include "zura/channel/channel_name.h"
#include "zura/rpc/response_routing.h"

namespace zav::zura {

std::string ServeError::to_string() const {
  switch (kind) {
    case ServeErrorKind::InvalidName: return "invalid service name: " + detail;
    case ServeErrorKind::AlreadyServing: return "already serving service `" + detail + "` on this node";
    case ServeErrorKind::PricingNotEnforceable:
      return "tool `" + detail +
             "` announces pricing_terms but this serve path cannot enforce payment — serve paid tools via "
             "Zura::serve_tool_paid, or publish via ServerPublisher::publish_tools with payment_admission";
    case ServeErrorKind::PricingMissing:
      return "tool `" + detail +
             "` is served through the payment gate but announces no pricing_terms — attach terms to the "
             "descriptor, or serve it free via Zura::serve_tool";
    case ServeErrorKind::NoNodeAuthority:
      return "protected service `" + detail + "` requires an installed node authority; adopt one before serving";
    case ServeErrorKind::InvalidProtectedRegistration: return "invalid protected registration: " + detail;
    case ServeErrorKind::SubnetExportNotAuthorized: return "subnet export not authorized: " + detail;
  }
  return detail;
}

std::string request_channel_name(std::string_view service) { return std::string(service) + ".requests"; }

base::Result<void, ServeError> check_serve_name(std::string_view service) {
  if (auto name = ChannelName::create(request_channel_name(service)); !name)
    return base::fail(ServeError::invalid_name(name.error().to_string()));
  // Every origin gives a name of the same length and alphabet: origin 0
  // stands for them all.
  if (auto name = ChannelName::create(reply_channel_name(service, 0)); !name)
    return base::fail(ServeError::invalid_name(name.error().to_string()));
  return {};
}

void ServeHandle::release() {
  if (!node_) return;
  auto node = std::move(node_);
  node_.reset();
  node->unregister_rpc_inbound(route_key_, registration_);
  node->remove_local_service(service_, registration_);
}

}  // namespace zav::zura
