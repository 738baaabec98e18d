#include "payments/engine/state_encoder.h"

#include "base/json_writer.h"

namespace zav::payments {

std::string StateEncoder::encode(const EngineState& state) {
  namespace j = base::json;
  std::string out;
  out.reserve(last_size_ + 256);
  j::Writer w(out);
  w.begin_object();
  w.key("consumed");
  j::Codec<std::map<std::string, std::string>>::write(w, state.consumed);
  w.key("consumed_transactions");
  j::Codec<std::map<std::string, std::string>>::write(w, state.consumed_transactions);
  w.key("quotes");
  w.begin_object();
  std::map<std::string, Entry> next;
  for (const auto& [id, record] : state.quotes) {
    w.key(id);
    auto it = memo_.find(id);
    if (it != memo_.end() && it->second.record == record) {
      w.raw(it->second.text);
      next.insert(memo_.extract(it));
      continue;
    }
    Entry e{record, j::encode(record)};
    w.raw(e.text);
    next.insert_or_assign(id, std::move(e));
  }
  w.end_object();
  w.end_object();
  memo_ = std::move(next);
  last_size_ = out.size();
  return out;
}

}  // namespace zav::payments
