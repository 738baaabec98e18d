// Audit events a fold hands to an installed sink.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zav::zura {

struct AuditEvent {
  uint32_t code = 0;
  std::string reason;
  std::string subject;
  std::optional<std::string> detail;
  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

// Implementations must be safe for concurrent use: any thread may record.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual void record(const AuditEvent& event) = 0;
};

}  // namespace zav::zura
