// ServeHandle: a served service's registration, whose release withdraws
// the service; ServeError: why a serve registration failed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "zura/rpc/registered_service.h"
#include "zura/rpc/rpc_node_port.h"

namespace zav::zura {

enum class ServeErrorKind : uint8_t {
  InvalidName,
  AlreadyServing,
  PricingNotEnforceable,
  PricingMissing,
  NoNodeAuthority,
  InvalidProtectedRegistration,
  SubnetExportNotAuthorized,
};

// Value type. `detail` is the name's fault, the service or tool, the
// registration error's text or the export refusal, by kind.
struct ServeError {
  ServeErrorKind kind{};
  std::string detail;

  [[nodiscard]] static ServeError invalid_name(std::string detail) { return {ServeErrorKind::InvalidName, std::move(detail)}; }
  [[nodiscard]] static ServeError already_serving(std::string service) {
    return {ServeErrorKind::AlreadyServing, std::move(service)};
  }
  [[nodiscard]] static ServeError pricing_not_enforceable(std::string tool) {
    return {ServeErrorKind::PricingNotEnforceable, std::move(tool)};
  }
  [[nodiscard]] static ServeError pricing_missing(std::string tool) {
    return {ServeErrorKind::PricingMissing, std::move(tool)};
  }
  [[nodiscard]] static ServeError no_node_authority(std::string service) {
    return {ServeErrorKind::NoNodeAuthority, std::move(service)};
  }
  [[nodiscard]] static ServeError invalid_protected_registration(const RegisteredServiceError& e) {
    return {ServeErrorKind::InvalidProtectedRegistration, e.to_string()};
  }
  [[nodiscard]] static ServeError subnet_export_not_authorized(std::string detail) {
    return {ServeErrorKind::SubnetExportNotAuthorized, std::move(detail)};
  }

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const ServeError&, const ServeError&) = default;
};

// A service name this node can serve and answer: its request channel and
// the reply channel of every caller origin must be valid channel names.
// The error is InvalidName with the channel name's fault.
[[nodiscard]] base::Result<void, ServeError> check_serve_name(std::string_view service);

// "{service}.requests".
[[nodiscard]] std::string request_channel_name(std::string_view service);

// Move-only; confined to its owner. Releasing it removes the service's
// inbound route and its local registry entry, each only while it is still
// this registration's, so a newer registration under the same name stays.
// Calls in progress run out and still answer.
class ServeHandle {
 public:
  ServeHandle(std::string service, std::shared_ptr<RpcNodePort> node, uint64_t route_key,
              RpcRegistration registration)
      : service_(std::move(service)), node_(std::move(node)), route_key_(route_key), registration_(registration) {}
  ~ServeHandle() { release(); }
  ServeHandle(ServeHandle&& o) noexcept = default;
  ServeHandle& operator=(ServeHandle&& o) noexcept {
    if (this != &o) {
      release();
      service_ = std::move(o.service_);
      node_ = std::move(o.node_);
      route_key_ = o.route_key_;
      registration_ = o.registration_;
    }
    return *this;
  }

  [[nodiscard]] const std::string& service() const { return service_; }
  [[nodiscard]] uint64_t route_key() const { return route_key_; }
  [[nodiscard]] RpcRegistration registration() const { return registration_; }

  // Withdraws the service now; later calls do nothing.
  void release();

 private:
  std::string service_;
  std::shared_ptr<RpcNodePort> node_;
  uint64_t route_key_ = 0;
  RpcRegistration registration_;
};

}  // namespace zav::zura
