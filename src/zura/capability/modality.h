// Modality: a model's input or output kind, one byte, with its tag text.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zav::zura {

enum class Modality : uint8_t { Text, Image, Audio, Video, Code, Embedding, ToolUse };

inline constexpr std::array<std::string_view, 7> kModalityNames{
    "text", "image", "audio", "video", "code", "embedding", "tool_use"};

[[nodiscard]] constexpr std::string_view modality_name(Modality m) {
  return kModalityNames[static_cast<size_t>(m)];
}

// Exact, case-sensitive; anything else, the empty text included, is Text.
[[nodiscard]] constexpr Modality modality_from_str(std::string_view piece) {
  for (size_t i = 0; i < kModalityNames.size(); ++i) {
    if (kModalityNames[i] == piece) return static_cast<Modality>(i);
  }
  return Modality::Text;
}

// A modalities value: split at every ',' without trimming, each piece
// (empty ones included) mapped with modality_from_str.
[[nodiscard]] std::vector<Modality> modalities_from_str(std::string_view value);

}  // namespace zav::zura
