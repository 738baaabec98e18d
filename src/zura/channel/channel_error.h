// Refusals of channel names (and of a registry asked to add a name twice).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace zav::zura {

enum class ChannelErrorKind : uint8_t {
  Empty,          // "channel name is empty"
  TooLong,        // "channel name too long (256 > 255)"
  InvalidChar,    // "invalid character ' ' in channel name"
  InvalidFormat,  // "invalid channel name format: ..."
  AlreadyExists,  // "channel 'x' already exists"
};

using ChannelError = base::KindError<ChannelErrorKind>;

[[nodiscard]] ChannelError channel_already_exists(std::string_view name);

}  // namespace zav::zura
