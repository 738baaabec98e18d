// SpendPolicyEngine: the paying caller's spend gate over its spend policy
// file. It keeps nothing in memory: every operation reads the file afresh,
// and every change is one locked read-modify-write, so all processes
// sharing a file share one policy. A `Reserved` answer is given only once
// the reservation is on disk.
//
// It checks neither a quote's signature nor its expiry: callers pass quotes
// read by PaymentQuote::from_json_bytes. A small value, copied freely; its
// async operations borrow their reference arguments: await them at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "payments/amount.h"
#include "payments/store/store_error.h"
#include "rt/task.h"

namespace zav::payments {

struct PaymentQuote;
class AssetRegistry;

enum class SpendProfile : uint8_t { Production, DevTest };

// "production", or "dev_test" / "dev-test" / "devtest", exactly; otherwise
// the text given.
[[nodiscard]] base::Result<SpendProfile, std::string> parse_spend_profile(std::string_view text);
// What a caller building an engine from a profile name shows for a name
// that does not parse.
[[nodiscard]] std::string unknown_profile_text(std::string_view given);

enum class SpendErrorKind : uint8_t {
  Store,      // the store error's own text
  Malformed,  // "spend state malformed: {message}"
};

struct SpendError {
  SpendErrorKind kind{};
  std::optional<StoreError> store;  // Store
  std::string message;              // Malformed

  static SpendError from_store(StoreError e);
  static SpendError malformed(std::string message);
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const SpendError&, const SpendError&) = default;
};

template <class T>
using SpendResult = base::Result<T, SpendError>;

struct SpendReserved {
  friend bool operator==(const SpendReserved&, const SpendReserved&) = default;
};
struct SpendRequiresApproval {
  std::string quote_id;
  std::string reason;
  std::string hint;  // "approve quote {} via the payments consent API (operator surface)"
  friend bool operator==(const SpendRequiresApproval&, const SpendRequiresApproval&) = default;
};
struct SpendDenied {
  std::string reason;
  friend bool operator==(const SpendDenied&, const SpendDenied&) = default;
};
using SpendDecision = std::variant<SpendReserved, SpendRequiresApproval, SpendDenied>;

class SpendPolicyEngine {
 public:
  SpendPolicyEngine(std::filesystem::path path, SpendProfile profile, bool unsafe_mock_auto_allow)
      : path_(std::move(path)), profile_(profile), unsafe_mock_auto_allow_(unsafe_mock_auto_allow) {}

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] SpendProfile profile() const { return profile_; }
  [[nodiscard]] bool unsafe_mock_auto_allow() const { return unsafe_mock_auto_allow_; }

  [[nodiscard]] rt::Task<SpendResult<SpendDecision>> check_and_reserve(const PaymentQuote& quote,
                                                                       const AssetRegistry& registry,
                                                                       uint64_t now_ns) const;
  // Gives one holder back; the last gives the amount back to its day.
  [[nodiscard]] rt::Task<SpendResult<void>> release_reservation(std::string quote_id, uint64_t now_ns) const;
  // True when the record moved from pending to approved.
  [[nodiscard]] rt::Task<SpendResult<bool>> approve(std::string quote_id) const;
  // True when a record existed; the file is saved either way.
  [[nodiscard]] rt::Task<SpendResult<bool>> reject(std::string quote_id) const;
  [[nodiscard]] rt::Task<SpendResult<void>> clear_approval(std::string quote_id) const;
  // Quote ids of the pending records, ascending.
  [[nodiscard]] rt::Task<SpendResult<std::vector<std::string>>> pending() const;
  // The first approved record of `capability` (by quote id) holding a quote:
  // its id and the quote's bytes.
  [[nodiscard]] rt::Task<SpendResult<std::optional<std::pair<std::string, std::vector<uint8_t>>>>>
  approved_quote(std::string capability) const;
  [[nodiscard]] rt::Task<SpendResult<AtomicAmount>> spent_today(std::string network, std::string asset,
                                                                uint64_t now_ns) const;

 private:
  std::filesystem::path path_;
  SpendProfile profile_;
  bool unsafe_mock_auto_allow_;
};

}  // namespace zav::payments
