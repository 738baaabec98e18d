// ZavDbError: the error of the database handle and its snapshot bundle.
// Plain value.
#pragma once

#include <cstdint>
#include <string>

#include "mirvan/error.h"

namespace zav::mirvan {

enum class ZavDbErrorKind : uint8_t {
  Mirvan,            // "mirvan: {adapter error}"
  ModelNotIncluded,  // "model '{model}' was not included in this ZavDb"
  Snapshot,          // "snapshot: {text}"
  NoModel,           // "ZavDb must include at least one model; call with_tasks() or with_memories()"
};

struct ZavDbError {
  ZavDbErrorKind kind = ZavDbErrorKind::NoModel;
  MirvanAdapterError mirvan{};  // Mirvan
  std::string text;             // ModelNotIncluded: the model's name; Snapshot: the fault

  [[nodiscard]] static ZavDbError from_mirvan(MirvanAdapterError e);
  [[nodiscard]] static ZavDbError model_not_included(std::string model);
  [[nodiscard]] static ZavDbError snapshot(std::string text);
  [[nodiscard]] static ZavDbError no_model();

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const ZavDbError&, const ZavDbError&) = default;
};

}  // namespace zav::mirvan
