// A validated channel name: 1 to 255 bytes of a-z, 0-9, '.', '_', '/' and
// '-'; no '/' first or last, no "//", no segment "." or "..". Shared
// storage, so copies are cheap.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "zura/channel/channel_error.h"

namespace zav::zura {

// Immutable; safe for concurrent use.
class ChannelName {
 public:
  static constexpr size_t kMaxLength = 255;

  // The first rule the text breaks decides the error.
  [[nodiscard]] static base::Result<ChannelName, ChannelError> create(std::string_view text);

  [[nodiscard]] std::string_view as_str() const noexcept { return *text_; }
  [[nodiscard]] const std::string& to_string() const noexcept { return *text_; }
  [[nodiscard]] size_t size() const noexcept { return text_->size(); }

  friend bool operator==(const ChannelName& a, const ChannelName& b) noexcept {
    return a.as_str() == b.as_str();
  }
  friend auto operator<=>(const ChannelName& a, const ChannelName& b) noexcept {
    return a.as_str() <=> b.as_str();
  }
  template <class H>
  friend H AbslHashValue(H h, const ChannelName& n) {
    return H::combine(std::move(h), n.as_str());
  }
  friend std::ostream& operator<<(std::ostream& os, const ChannelName& n) {
    return os << n.as_str();
  }

 private:
  explicit ChannelName(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

  std::shared_ptr<const std::string> text_;
};

}  // namespace zav::zura
