// JoinFlowError: how joining or renewing fails on the device.
//
// Immutable value type.
#pragma once

#include <cstdint>
#include <string>

#include "sdk/enroll/records.h"

namespace zav::sdk::enroll {

enum class JoinFlowErrorKind : uint8_t {
  Invite,      // "invalid invite string: {}"
  NoIdentity,  // "this mesh has no device identity to enroll (build it with an identity)"
  Transport,   // "enrollment transport failed: {}"
  Join,        // the join error's own text
};

struct JoinFlowError {
  JoinFlowErrorKind kind{};
  EnrollmentError invite;  // Invite
  std::string transport;   // Transport
  JoinError join;          // Join

  [[nodiscard]] std::string to_string() const {
    switch (kind) {
      case JoinFlowErrorKind::Invite: return "invalid invite string: " + invite.to_string();
      case JoinFlowErrorKind::NoIdentity: return "this mesh has no device identity to enroll (build it with an identity)";
      case JoinFlowErrorKind::Transport: return "enrollment transport failed: " + transport;
      case JoinFlowErrorKind::Join: return join.to_string();
    }
    return {};
  }
};

}  // namespace zav::sdk::enroll
