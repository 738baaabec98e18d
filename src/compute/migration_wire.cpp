#include "compute/migration_wire.h"

#include <limits>

#include <fmt/format.h>

#include "base/byte_io.h"
#include "base/saturating.h"

namespace zav::compute {

namespace {

enum Tag : uint8_t {
  kTakeSnapshot = 0,
  kSnapshotReady,
  kRestoreComplete,
  kReplayComplete,
  kCutoverNotify,
  kCleanupComplete,
  kMigrationFailed,
  kBufferedEvents,
  kActivateTarget,
  kActivateAck,
};

// Fixed size per tag and its truncation text.
struct Fixed {
  size_t size;
  const char* truncated;
};
constexpr Fixed kFixed[] = {
    {17, "truncated TakeSnapshot"},   {29, "truncated SnapshotReady"},        {17, "truncated RestoreComplete"},
    {49, "truncated ReplayComplete"}, {17, "truncated CutoverNotify"},        {9, "truncated CleanupComplete"},
    {11, "truncated MigrationFailed header"}, {13, "truncated BufferedEvents"}, {9, "truncated ActivateTarget"},
    {17, "truncated ActivateAck"},
};
static_assert(std::size(kFixed) == std::variant_size_v<MigrationMessage>);

MigrationError failed(std::string text) { return MigrationError::state_failed(std::move(text)); }

class Writer {
 public:
  Writer() { out_.reserve(128); }
  void u8(uint8_t v) { out_.push_back(v); }
  template <class T>
  void le(T v) {
    uint8_t b[sizeof(T)];
    base::store_le<T>(b, v);
    out_.insert(out_.end(), b, b + sizeof(T));
  }
  void link(const CausalLink& l) {
    le(l.origin_hash);
    le(l.horizon_encoded);
    le(l.sequence);
    le(l.parent_hash);
  }
  void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> b, size_t at) : b_(b), at_(at) {}
  size_t left() const { return b_.size() - at_; }
  template <class T>
  T le() {
    T v = base::load_le<T>(b_.data() + at_);
    at_ += sizeof(T);
    return v;
  }
  CausalLink link() {
    CausalLink l;
    l.origin_hash = le<uint64_t>();
    l.horizon_encoded = le<uint64_t>();
    l.sequence = le<uint64_t>();
    l.parent_hash = le<uint64_t>();
    return l;
  }
  std::span<const uint8_t> take(size_t n) {
    auto s = b_.subspan(at_, n);
    at_ += n;
    return s;
  }

 private:
  std::span<const uint8_t> b_;
  size_t at_;
};

// The error text of the first UTF-8 defect, worded as the peers word it;
// nothing for valid text.
std::optional<std::string> utf8_defect(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (size_t k = 1; k <= need; ++k) {
      if (i + k >= s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const uint8_t cc = s[i + k];
      const bool ok = k == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xBF);
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += need + 1;
  }
  return std::nullopt;
}

base::Result<std::string, MigrationError> read_u16_string(Cursor& cur, std::string_view field) {
  if (cur.left() < 2) return base::fail(failed(fmt::format("truncated {} length prefix", field)));
  const uint16_t n = cur.le<uint16_t>();
  if (cur.left() < n) return base::fail(failed(fmt::format("truncated {} body", field)));
  auto body = cur.take(n);
  if (auto defect = utf8_defect(body)) return base::fail(failed(fmt::format("{} is not valid UTF-8: {}", field, *defect)));
  return std::string(reinterpret_cast<const char*>(body.data()), body.size());
}

base::Result<void, MigrationError> write_reason(Writer& w, const MigrationFailureReason& r) {
  w.le<uint16_t>(r.code());
  auto text = [&](const std::string& t) -> base::Result<void, MigrationError> {
    if (t.size() > 0xFFFF) return base::fail(failed(fmt::format("failure reason message length {} exceeds u16::MAX", t.size())));
    w.le<uint16_t>(static_cast<uint16_t>(t.size()));
    w.bytes({reinterpret_cast<const uint8_t*>(t.data()), t.size()});
    return {};
  };
  if (auto* s = std::get_if<MigrationFailureReason::StateFailed>(&r.value)) return text(s->text);
  if (auto* s = std::get_if<MigrationFailureReason::IdentityTransportFailed>(&r.value)) return text(s->text);
  if (auto* t = std::get_if<MigrationFailureReason::NotReadyTimeout>(&r.value)) w.u8(t->attempts);
  return {};
}

}  // namespace

uint64_t message_origin(const MigrationMessage& m) noexcept {
  return std::visit([](const auto& v) { return v.daemon_origin; }, m);
}

namespace wire {

base::Result<std::vector<uint8_t>, MigrationError> encode(const MigrationMessage& message) {
  Writer w;
  w.u8(static_cast<uint8_t>(message.index()));
  w.le<uint64_t>(message_origin(message));
  base::Result<void, MigrationError> ok;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, msg::TakeSnapshot> || std::is_same_v<M, msg::CutoverNotify>) {
          w.le<uint64_t>(m.target_node);
        } else if constexpr (std::is_same_v<M, msg::SnapshotReady>) {
          if (m.snapshot_bytes.size() > std::numeric_limits<uint32_t>::max()) {
            ok = base::fail(failed(fmt::format("snapshot_bytes length {} exceeds u32::MAX", m.snapshot_bytes.size())));
            return;
          }
          w.le<uint64_t>(m.seq_through);
          w.le<uint32_t>(m.chunk_index);
          w.le<uint32_t>(m.total_chunks);
          w.le<uint32_t>(static_cast<uint32_t>(m.snapshot_bytes.size()));
          w.bytes(m.snapshot_bytes.span());
        } else if constexpr (std::is_same_v<M, msg::RestoreComplete>) {
          w.le<uint64_t>(m.restored_seq);
        } else if constexpr (std::is_same_v<M, msg::ReplayComplete>) {
          w.le<uint64_t>(m.replayed_seq);
          w.link(m.target_head);
        } else if constexpr (std::is_same_v<M, msg::MigrationFailed>) {
          ok = write_reason(w, m.reason);
        } else if constexpr (std::is_same_v<M, msg::BufferedEvents>) {
          if (m.events.size() > std::numeric_limits<uint32_t>::max()) {
            ok = base::fail(failed(fmt::format("events length {} exceeds u32::MAX", m.events.size())));
            return;
          }
          w.le<uint32_t>(static_cast<uint32_t>(m.events.size()));
          for (const auto& e : m.events) {
            if (e.payload.size() > std::numeric_limits<uint32_t>::max()) {
              ok = base::fail(failed(fmt::format("event payload length {} exceeds u32::MAX", e.payload.size())));
              return;
            }
            w.link(e.link);
            w.le<uint32_t>(static_cast<uint32_t>(e.payload.size()));
            w.bytes(e.payload.span());
            w.le<uint64_t>(e.received_at);
          }
        } else if constexpr (std::is_same_v<M, msg::ActivateAck>) {
          w.le<uint64_t>(m.replayed_seq);
        }
      },
      message);
  if (!ok) return base::fail(std::move(ok.error()));
  return w.take();
}

base::Result<MigrationMessage, MigrationError> decode(std::span<const uint8_t> b) {
  if (b.empty()) return base::fail(failed("empty message"));
  const uint8_t tag = b[0];
  if (tag > kActivateAck) return base::fail(failed(fmt::format("unknown message type: {}", tag)));
  if (b.size() < kFixed[tag].size) return base::fail(failed(kFixed[tag].truncated));
  Cursor cur(b, 1);
  const uint64_t origin = cur.le<uint64_t>();
  switch (tag) {
    case kTakeSnapshot: return msg::TakeSnapshot{origin, cur.le<uint64_t>()};
    case kSnapshotReady: {
      const uint64_t seq = cur.le<uint64_t>();
      const uint32_t index = cur.le<uint32_t>();
      const uint32_t total = cur.le<uint32_t>();
      const uint32_t len = cur.le<uint32_t>();
      if (total == 0) return base::fail(failed("SnapshotReady: total_chunks must be >= 1"));
      if (total > MAX_TOTAL_CHUNKS) {
        return base::fail(failed(fmt::format("SnapshotReady: total_chunks {} exceeds MAX_TOTAL_CHUNKS ({})", total,
                                             MAX_TOTAL_CHUNKS)));
      }
      if (index >= total) {
        return base::fail(failed(fmt::format("SnapshotReady: chunk_index {} out of range for total_chunks {}", index, total)));
      }
      if (len > MAX_SNAPSHOT_CHUNK_SIZE) {
        return base::fail(failed(fmt::format("SnapshotReady: chunk len {} exceeds MAX_SNAPSHOT_CHUNK_SIZE ({})", len,
                                             MAX_SNAPSHOT_CHUNK_SIZE)));
      }
      if (cur.left() < len) return base::fail(failed("truncated snapshot payload"));
      return msg::SnapshotReady{origin, base::Bytes::copy_from(cur.take(len)), seq, index, total};
    }
    case kRestoreComplete: return msg::RestoreComplete{origin, cur.le<uint64_t>()};
    case kReplayComplete: {
      const uint64_t seq = cur.le<uint64_t>();
      return msg::ReplayComplete{origin, seq, cur.link()};
    }
    case kCutoverNotify: return msg::CutoverNotify{origin, cur.le<uint64_t>()};
    case kCleanupComplete: return msg::CleanupComplete{origin};
    case kMigrationFailed: {
      const uint16_t code = cur.le<uint16_t>();
      MigrationFailureReason r;
      switch (code) {
        case 0: r.value = MigrationFailureReason::NotReady{}; break;
        case 1: r.value = MigrationFailureReason::FactoryNotFound{}; break;
        case 2: r.value = MigrationFailureReason::ComputeNotSupported{}; break;
        case 3: {
          auto t = read_u16_string(cur, "StateFailed message");
          if (!t) return base::fail(std::move(t.error()));
          r.value = MigrationFailureReason::StateFailed{std::move(*t)};
          break;
        }
        case 4: r.value = MigrationFailureReason::AlreadyMigrating{}; break;
        case 5: {
          auto t = read_u16_string(cur, "IdentityTransportFailed message");
          if (!t) return base::fail(std::move(t.error()));
          r.value = MigrationFailureReason::IdentityTransportFailed{std::move(*t)};
          break;
        }
        case 6:
          if (cur.left() < 1) return base::fail(failed("truncated NotReadyTimeout attempts field"));
          r.value = MigrationFailureReason::NotReadyTimeout{cur.le<uint8_t>()};
          break;
        default: return base::fail(failed(fmt::format("unknown MigrationFailureReason code {}", code)));
      }
      return msg::MigrationFailed{origin, std::move(r)};
    }
    case kBufferedEvents: {
      const uint32_t count = cur.le<uint32_t>();
      const size_t remaining = cur.left();
      const size_t max_possible = remaining / kMinEncodedEvent;
      // Bounded by the input before anything is reserved.
      if (count > kMaxBufferedEvents || count > max_possible) {
        return base::fail(failed(fmt::format(
            "BufferedEvents: count {} exceeds bound (remaining={}, min_event_size={}, max_possible={}, hard_cap={})",
            count, remaining, kMinEncodedEvent, max_possible, kMaxBufferedEvents)));
      }
      msg::BufferedEvents out{origin, {}};
      out.events.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        if (cur.left() < 36) return base::fail(failed("truncated buffered event"));
        CausalEvent e;
        e.link = cur.link();
        const uint32_t len = cur.le<uint32_t>();
        if (len > kMaxEventPayload) {
          return base::fail(failed(fmt::format("buffered event payload {} exceeds per-event cap {}", len, kMaxEventPayload)));
        }
        if (cur.left() < size_t{len} + 8) return base::fail(failed("truncated event payload"));
        if (len > 0) e.payload = base::Bytes::copy_from(cur.take(len));
        e.received_at = cur.le<uint64_t>();
        out.events.push_back(std::move(e));
      }
      return out;
    }
    case kActivateTarget: return msg::ActivateTarget{origin};
    case kActivateAck: return msg::ActivateAck{origin, cur.le<uint64_t>()};
  }
  return base::fail(failed(fmt::format("unknown message type: {}", tag)));
}

}  // namespace wire

base::Result<std::vector<MigrationMessage>, MigrationError> chunk_snapshot(uint64_t daemon_origin,
                                                                          base::Bytes snapshot_bytes,
                                                                          uint64_t seq_through) {
  std::vector<MigrationMessage> out;
  const size_t len = snapshot_bytes.size();
  if (len <= MAX_SNAPSHOT_CHUNK_SIZE) {
    out.push_back(msg::SnapshotReady{daemon_origin, std::move(snapshot_bytes), seq_through, 0, 1});
    return out;
  }
  const size_t n = (len + MAX_SNAPSHOT_CHUNK_SIZE - 1) / MAX_SNAPSHOT_CHUNK_SIZE;
  if (n > std::numeric_limits<uint32_t>::max()) {
    return base::fail(MigrationError::snapshot_too_large(len, uint64_t{MAX_SNAPSHOT_CHUNK_SIZE} * 0xFFFFFFFFu));
  }
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t off = i * MAX_SNAPSHOT_CHUNK_SIZE;
    const size_t size = std::min(MAX_SNAPSHOT_CHUNK_SIZE, len - off);
    out.push_back(msg::SnapshotReady{daemon_origin, base::Bytes::copy_from(snapshot_bytes.span().subspan(off, size)),
                                     seq_through, static_cast<uint32_t>(i), static_cast<uint32_t>(n)});
  }
  return out;
}

std::string ReassemblyError::debug_string() const {
  switch (kind) {
    case Kind::ZeroTotalChunks: return "ZeroTotalChunks";
    case Kind::ChunkIndexOutOfRange:
      return fmt::format("ChunkIndexOutOfRange {{ chunk_index: {}, total_chunks: {} }}", a, b);
    case Kind::TotalChunksTooLarge: return fmt::format("TotalChunksTooLarge {{ total_chunks: {} }}", a);
    case Kind::ChunkTooLarge: return fmt::format("ChunkTooLarge {{ len: {} }}", a);
    case Kind::TotalChunksMismatch: return fmt::format("TotalChunksMismatch {{ got: {}, expected: {} }}", a, b);
    case Kind::StaleSeqThrough: return fmt::format("StaleSeqThrough {{ got: {}, latest: {} }}", a, b);
    case Kind::TooManyPendingBytes:
      return fmt::format("TooManyPendingBytes {{ buffered: {}, incoming: {}, cap: {} }}", a, b, c);
  }
  return {};
}

size_t SnapshotReassembler::buffered_bytes() const noexcept {
  size_t n = 0;
  for (const auto& [k, s] : pending_) n = base::saturating_add(n, s.buffered);
  return n;
}

base::Result<std::optional<base::Bytes>, ReassemblyError> SnapshotReassembler::feed(uint64_t origin, uint64_t seq,
                                                                                     uint32_t index, uint32_t total,
                                                                                     base::Bytes chunk) {
  using K = ReassemblyError::Kind;
  if (total == 0) return base::fail(ReassemblyError{K::ZeroTotalChunks});
  if (total > MAX_TOTAL_CHUNKS) return base::fail(ReassemblyError{K::TotalChunksTooLarge, total});
  if (index >= total) return base::fail(ReassemblyError{K::ChunkIndexOutOfRange, index, total});
  const auto now = base::mono_now();
  absl::erase_if(pending_, [&](const auto& kv) {
    return now >= kv.second.last && now - kv.second.last >= std::chrono::seconds(kReassemblyExpirySecs);
  });
  if (chunk.empty() || chunk.size() > MAX_SNAPSHOT_CHUNK_SIZE) {
    return base::fail(ReassemblyError{K::ChunkTooLarge, chunk.size()});
  }
  if (auto it = latest_.find(origin); it != latest_.end() && it->second > seq) {
    return base::fail(ReassemblyError{K::StaleSeqThrough, seq, it->second});
  } else if (it == latest_.end() || it->second < seq) {
    absl::erase_if(pending_, [&](const auto& kv) { return kv.first.first == origin && kv.first.second != seq; });
    latest_[origin] = seq;
  }
  const std::pair<uint64_t, uint64_t> key{origin, seq};
  if (total == 1) {
    if (auto it = pending_.find(key); it != pending_.end()) {
      if (it->second.total_chunks != 1) {
        return base::fail(ReassemblyError{K::TotalChunksMismatch, 1, it->second.total_chunks});
      }
      pending_.erase(it);
    }
    return std::optional<base::Bytes>(std::move(chunk));
  }
  auto [it, fresh] = pending_.try_emplace(key);
  State& s = it->second;
  if (fresh) {
    s.total_chunks = total;
    s.last = now;
  }
  if (s.total_chunks != total) return base::fail(ReassemblyError{K::TotalChunksMismatch, total, s.total_chunks});
  size_t old = 0;
  if (auto c = s.chunks.find(index); c != s.chunks.end()) old = c->second.size();
  const size_t projected = base::saturating_add(s.buffered >= old ? s.buffered - old : 0, chunk.size());
  if (projected > kMaxReassemblyBytes) {
    const size_t buffered = s.buffered;
    if (fresh) pending_.erase(it);
    return base::fail(ReassemblyError{K::TooManyPendingBytes, buffered, chunk.size(), kMaxReassemblyBytes});
  }
  s.chunks.insert_or_assign(index, std::move(chunk));
  s.buffered = projected;
  s.last = now;
  if (s.chunks.size() < s.total_chunks) return std::optional<base::Bytes>();
  std::vector<uint8_t> whole;
  whole.reserve(s.buffered);
  for (const auto& [i, c] : s.chunks) whole.insert(whole.end(), c.begin(), c.end());
  pending_.erase(it);
  return std::optional<base::Bytes>(base::Bytes(std::move(whole)));
}

}  // namespace zav::compute
