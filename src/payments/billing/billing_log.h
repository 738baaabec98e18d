// BillingLog: the provider's durable, append-only record of signed billing
// events, one canonical JSON event and a line feed per line. Appends take
// the store lock of the log path (so processes and log objects serialise)
// and, inside, this object's async mutex; each append is synced before it
// reports success, and offered to in-process receivers afterwards. The file
// stays owner-only: an appender that finds it readable by others replaces
// it by an owner-only copy first.
//
// Safe for concurrent use; shared by reference between the engine and its
// binding. Append and read_all must be awaited from a runtime task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "payments/billing_event.h"
#include "rt/asio.h"
#include "rt/broadcast.h"
#include "rt/semaphore.h"

namespace zav::payments {

enum class BillingErrorKind : uint8_t {
  Io,             // "billing log I/O error at {path}: {message}"
  InvalidRecord,  // "billing log at {path} holds an invalid record (line {line}): {message}"
};

struct BillingError {
  BillingErrorKind kind{};
  std::string path;
  uint64_t line = 0;  // InvalidRecord; 0 for an event that cannot be appended
  std::string message;

  static BillingError io(const std::filesystem::path& path, std::string message);
  static BillingError invalid_record(const std::filesystem::path& path, uint64_t line,
                                     std::string message);
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const BillingError&, const BillingError&) = default;
};

inline constexpr size_t kBillingFanoutCapacity = 1024;

class BillingLog {
 public:
  // No file-system access.
  explicit BillingLog(std::filesystem::path path);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Every distinct event of the file, oldest first, each line checked
  // (tag, derived ids, signature). A missing file is an empty log; the
  // first line that fails stops the read with InvalidRecord. Takes no lock.
  [[nodiscard]] rt::Task<base::Result<std::vector<BillingEvent>, BillingError>> read_all() const;

  // Adds one event durably. The caller passes only complete, signed events;
  // appending one again is harmless (readers report each id once).
  // Cancelling the wait may leave the record written or not, never half
  // locked; the kept handle is then reopened by the next append.
  [[nodiscard]] rt::Task<base::Result<void, BillingError>> append(const BillingEvent& event);

  // A receiver of every event appended after this call.
  [[nodiscard]] rt::BroadcastReceiver<BillingEvent> subscribe() const { return fanout_.subscribe(); }

 private:
  struct Appender {
    rt::AsyncMutex mu;
    std::optional<base::File> handle;  // under mu
  };

  std::filesystem::path path_;
  rt::BroadcastSender<BillingEvent> fanout_;
  std::shared_ptr<Appender> appender_;
};

// The synchronous parts, for tests and for code on a blocking thread.
namespace billing_detail {
// Opens the log for appending: exclusive 0600 creation, else the existing
// file without following a link, refusing anything but a regular file and
// narrowing it to owner-only (by migration when others could read it).
[[nodiscard]] base::Result<base::File, std::string> open_log(const std::filesystem::path& path);
}  // namespace billing_detail

}  // namespace zav::payments
