// StateEncoder: writes an EngineState as json::encode does, byte for byte,
// reusing the text of every quote record that equals the one it last
// wrote: a save that changes one record of many re-encodes only that one.
// It keeps a copy of each record beside its text. Not thread-safe: the
// engine's document cache calls it under its own mutex.
#pragma once

#include <map>
#include <string>

#include "payments/engine/engine_state.h"

namespace zav::payments {

class StateEncoder {
 public:
  [[nodiscard]] std::string encode(const EngineState& state);

 private:
  struct Entry {
    QuoteRecord record;
    std::string text;
  };
  std::map<std::string, Entry> memo_;
  size_t last_size_ = 0;
};

}  // namespace zav::payments
