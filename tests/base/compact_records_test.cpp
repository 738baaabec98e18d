// Records written the way later areas write theirs, checked against the worked
// byte examples of the fold envelope, the island record, the socket address
// and the registry requests; then truncation and a seeded mutation loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <variant>

#include "base/compact.h"

namespace zav::base {
namespace {

using Buf = std::vector<uint8_t>;
using compact::Reader;
using compact::Writer;
using K = CompactErrorKind;
template <class T>
using R = Result<T, CompactError>;

#define TRY(var, expr)                      \
  auto var = (expr);                        \
  if (!var) return fail(var.error())

struct ExactCopy {
  explicit ExactCopy(std::span<const uint8_t> src)
      : data(new uint8_t[src.size()]), size(src.size()) {
    std::copy(src.begin(), src.end(), data.get());
  }
  std::span<const uint8_t> span() const { return {data.get(), size}; }
  std::unique_ptr<uint8_t[]> data;
  size_t size;
};

// --- records ---------------------------------------------------------------

struct SocketAddr {
  std::variant<std::array<uint8_t, 4>, std::array<uint8_t, 16>> ip;
  uint16_t port = 0;
};

void encode_addr(Writer& w, const SocketAddr& a) {
  if (const auto* v4 = std::get_if<0>(&a.ip)) {
    w.enum_index(0);
    w.fixed(*v4);
  } else {
    w.enum_index(1);
    w.fixed(std::get<1>(a.ip));
  }
  w.u16(a.port);
}

R<SocketAddr> decode_addr(Reader& r) {
  SocketAddr a;
  TRY(index, r.enum_index());
  if (*index == 0) {
    TRY(ip, r.fixed<4>());
    a.ip = *ip;
  } else if (*index == 1) {
    TRY(ip, r.fixed<16>());
    a.ip = *ip;
  } else {
    return fail(CompactError{K::InvalidValue});
  }
  TRY(port, r.u16());
  a.port = *port;
  return a;
}

struct Reservation {
  uint64_t island_id = 0;
  uint32_t state = 0;  // 0 released, 1 held, 2 pinned
  uint64_t holder = 0, value = 0;
};

void encode_reservation(Writer& w, const Reservation& r) {
  w.u64(r.island_id);
  w.enum_index(r.state);
  if (r.state != 0) {
    w.u64(r.holder);
    w.u64(r.value);
  }
}

R<Reservation> decode_reservation(Reader& r) {
  Reservation out;
  TRY(id, r.u64());
  TRY(state, r.enum_index());
  if (*state > 2) return fail(CompactError{K::InvalidValue});
  out.island_id = *id;
  out.state = *state;
  if (*state != 0) {
    TRY(holder, r.u64());
    TRY(value, r.u64());
    out.holder = *holder;
    out.value = *value;
  }
  return out;
}

struct Island {
  uint64_t id = 0;
  std::vector<uint32_t> units;
  uint64_t host = 0;
  std::vector<std::string> capabilities;
  float load = 0;
  uint32_t p50_latency_us = 0;
};

void encode_island(Writer& w, const Island& i) {
  w.u64(i.id);
  w.seq(i.units, &Writer::u32);
  w.u64(i.host);
  w.seq(i.capabilities, &Writer::str);
  w.f32(i.load);
  w.u32(i.p50_latency_us);
}

R<Island> decode_island(Reader& r) {
  Island i;
  TRY(id, r.u64());
  TRY(units, r.seq(&Reader::u32));
  TRY(host, r.u64());
  TRY(caps, r.seq(&Reader::str));
  TRY(load, r.f32());
  TRY(p50, r.u32());
  i.id = *id, i.units = std::move(*units), i.host = *host;
  i.capabilities = std::move(*caps), i.load = *load, i.p50_latency_us = *p50;
  return i;
}

struct Hardware {
  std::optional<std::string> gpu_vendor;
  uint8_t gpu_count = 0;
  std::optional<uint32_t> memory_gb, total_vram_gb;
};

struct Membership {
  uint64_t member_id = 0;
  std::vector<std::string> tags;
  std::optional<Hardware> hardware;
  uint32_t state = 0;  // four fieldless variants
  std::optional<std::string> region;
  std::optional<uint64_t> aux_id;
  std::optional<SocketAddr> reflex_addr;
  std::vector<uint64_t> allowed_nodes;
  std::vector<std::array<uint8_t, 16>> allowed_subnets;
  std::vector<std::array<uint8_t, 32>> allowed_groups;
  std::map<std::string, std::string> metadata;
};

void encode_membership(Writer& w, const Membership& m) {
  w.u64(m.member_id);
  w.seq(m.tags, &Writer::str);
  w.option(m.hardware, [](Writer& w, const Hardware& h) {
    w.option(h.gpu_vendor, &Writer::str);
    w.u8(h.gpu_count);
    w.option(h.memory_gb, &Writer::u32);
    w.option(h.total_vram_gb, &Writer::u32);
  });
  w.enum_index(m.state);
  w.option(m.region, &Writer::str);
  w.option(m.aux_id, &Writer::u64);
  w.option(m.reflex_addr, encode_addr);
  w.seq(m.allowed_nodes, &Writer::u64);
  w.seq(m.allowed_subnets, [](Writer& w, const auto& id) { w.fixed(id); });
  w.seq(m.allowed_groups, [](Writer& w, const auto& id) { w.fixed(id); });
  w.map(m.metadata, &Writer::str, &Writer::str);
}

R<Hardware> decode_hardware(Reader& r) {
  Hardware h;
  TRY(vendor, r.option(&Reader::str));
  TRY(count, r.u8());
  TRY(mem, r.option(&Reader::u32));
  TRY(vram, r.option(&Reader::u32));
  h.gpu_vendor = std::move(*vendor), h.gpu_count = *count;
  h.memory_gb = *mem, h.total_vram_gb = *vram;
  return h;
}

R<Membership> decode_membership(Reader& r) {
  Membership m;
  TRY(member, r.u64());
  TRY(tags, r.seq(&Reader::str));
  TRY(hw, r.option(decode_hardware));
  TRY(state, r.enum_index());
  if (*state > 3) return fail(CompactError{K::InvalidValue});
  TRY(region, r.option(&Reader::str));
  TRY(aux, r.option(&Reader::u64));
  TRY(addr, r.option(decode_addr));
  TRY(nodes, r.seq(&Reader::u64));
  TRY(subnets, r.seq(&Reader::fixed<16>));
  TRY(groups, r.seq(&Reader::fixed<32>));
  using Meta = std::map<std::string, std::string>;
  TRY(meta, r.map<Meta>(&Reader::str, &Reader::str));
  m.member_id = *member, m.tags = std::move(*tags), m.hardware = std::move(*hw);
  m.state = *state, m.region = std::move(*region), m.aux_id = *aux;
  m.reflex_addr = *addr, m.allowed_nodes = std::move(*nodes);
  m.allowed_subnets = std::move(*subnets), m.allowed_groups = std::move(*groups);
  m.metadata = std::move(*meta);
  return m;
}

template <class P>
struct Envelope {
  uint16_t kind = 0;
  uint64_t reserved = 0, node_id = 0, generation = 0, timestamp_us = 0;
  std::optional<uint32_t> ttl_secs;
  uint8_t reserved_byte = 0;
  P payload;
  Buf signature;
};

template <class P>
void encode_to_sign(Writer& w, const Envelope<P>& e, void (*payload)(Writer&, const P&)) {
  w.u16(e.kind);
  w.u64(e.reserved);
  w.u64(e.node_id);
  w.u64(e.generation);
  w.u64(e.timestamp_us);
  w.option(e.ttl_secs, &Writer::u32);
  w.u8(e.reserved_byte);
  payload(w, e.payload);
}

template <class P>
void encode_envelope(Writer& w, const Envelope<P>& e, void (*payload)(Writer&, const P&)) {
  encode_to_sign(w, e, payload);
  w.bytes(e.signature);
}

template <class P>
R<Envelope<P>> decode_envelope(Reader& r, R<P> (*payload)(Reader&)) {
  Envelope<P> e;
  TRY(kind, r.u16());
  TRY(reserved, r.u64());
  TRY(node, r.u64());
  TRY(gen, r.u64());
  TRY(ts, r.u64());
  TRY(ttl, r.option(&Reader::u32));
  TRY(rb, r.u8());
  TRY(p, payload(r));
  TRY(sig, r.bytes());
  e.kind = *kind, e.reserved = *reserved, e.node_id = *node, e.generation = *gen;
  e.timestamp_us = *ts, e.ttl_secs = *ttl, e.reserved_byte = *rb, e.payload = std::move(*p);
  e.signature.assign(sig->begin(), sig->end());
  return e;
}

// Codec bundles for the table-driven checks below.
template <class P>
struct Codec {
  void (*payload_out)(Writer&, const P&);
  R<P> (*payload_in)(Reader&);

  Buf encode(const Envelope<P>& e) const {
    return compact::encode(e, [this](Writer& w, const Envelope<P>& v) {
      encode_envelope(w, v, payload_out);
    });
  }
  R<Envelope<P>> decode(Reader& r) const { return decode_envelope(r, payload_in); }
};
constexpr Codec<Reservation> kReservation{encode_reservation, decode_reservation};
constexpr Codec<Island> kIsland{encode_island, decode_island};
constexpr Codec<Membership> kMembership{encode_membership, decode_membership};

Buf from_hex(std::string_view s) {
  Buf out;
  for (size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

Buf cat(Buf a, const Buf& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Envelope<Reservation> worked_example() {
  Envelope<Reservation> e;
  e.kind = 3;
  e.node_id = 4660;
  e.generation = 5;
  e.timestamp_us = 1'700'000'000'000'000;
  e.payload = Reservation{7, 0, 0, 0};
  e.signature = Buf(64, 0x5A);
  return e;
}

Membership full_membership() {
  Membership m;
  m.member_id = 0;
  m.tags = {"hardware.gpu", "software.model=llama", "\xC3\xA9t\xC3\xA9"};
  m.hardware = Hardware{"nvidia", 2, 64, std::nullopt};
  m.state = 3;
  m.region = "eu-west";
  m.aux_id = UINT64_MAX;
  m.reflex_addr = SocketAddr{std::array<uint8_t, 4>{10, 0, 0, 2}, 9000};
  m.allowed_nodes = {1, 300, UINT64_MAX};
  std::array<uint8_t, 16> subnet{};
  subnet.fill(0x16);
  std::array<uint8_t, 32> group{};
  group.fill(0x32);
  m.allowed_subnets = {subnet};
  m.allowed_groups = {group, group};
  m.metadata = {{"zone", "a"}, {"busy", ""}};
  return m;
}

// --- golden vectors --------------------------------------------------------

TEST(CompactRecords, ReservationEnvelopeWorkedExample) {
  auto e = worked_example();
  Buf to_sign = compact::encode(e, [](Writer& w, const auto& v) {
    encode_to_sign(w, v, encode_reservation);
  });
  const Buf want_sign = from_hex("03 00 b4 24 05 80 80 f9 c0 c1 c4 82 03 00 00 07 00");
  EXPECT_EQ(to_sign, want_sign);

  Buf wire = kReservation.encode(e);
  EXPECT_EQ(wire.size(), 82u);
  EXPECT_EQ(wire, cat(cat(want_sign, {0x40}), e.signature));

  Reader r(wire);
  auto back = kReservation.decode(r);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(back->kind, 3);
  EXPECT_EQ(back->node_id, 4660u);
  EXPECT_EQ(back->timestamp_us, 1'700'000'000'000'000u);
  EXPECT_FALSE(back->ttl_secs);
  EXPECT_EQ(back->payload.island_id, 7u);
  EXPECT_EQ(back->signature, e.signature);
  EXPECT_EQ(kReservation.encode(*back), wire);  // shortest forms re-encode exactly
}

TEST(CompactRecords, IslandRecordExample) {
  Island i{9, {0, 1}, 4660, {"gpu"}, 0.5f, 1500};
  Buf b = compact::encode(i, encode_island);
  EXPECT_EQ(b, from_hex("09 02 00 01 b4 24 01 03 67 70 75 00 00 00 3f dc 0b"));
  auto back = compact::decode_exact(b, decode_island);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->capabilities, i.capabilities);
  EXPECT_EQ(back->load, 0.5f);
  EXPECT_EQ(back->p50_latency_us, 1500u);
}

TEST(CompactRecords, SocketAddressExample) {
  std::optional<SocketAddr> v4 = SocketAddr{std::array<uint8_t, 4>{10, 0, 0, 2}, 9000}, none;
  auto opt = [](Writer& w, const std::optional<SocketAddr>& a) { w.option(a, encode_addr); };
  EXPECT_EQ(compact::encode(v4, opt), from_hex("01 00 0a 00 00 02 a8 46"));
  EXPECT_EQ(compact::encode(none, opt), from_hex("00"));

  std::array<uint8_t, 16> ip6{};
  ip6[15] = 1;
  Buf b6 = compact::encode(SocketAddr{ip6, 65535}, encode_addr);
  EXPECT_EQ(b6, cat(cat({0x01}, Buf(ip6.begin(), ip6.end())), {0xFF, 0xFF, 0x03}));
  auto back = compact::decode_exact(b6, decode_addr);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<1>(back->ip), ip6);
  EXPECT_EQ(compact::decode(from_hex("02 00"), decode_addr).error().kind, K::InvalidValue);
}

TEST(CompactRecords, RegistryRequestExamples) {
  struct Request {
    uint32_t variant;
    std::string template_name, group;
    uint32_t replicas = 0;
  };
  auto encode_request = [](Writer& w, const Request& q) {
    w.enum_index(q.variant);
    if (q.variant == 1) {
      w.str(q.template_name);
      w.str(q.group);
      w.u32(q.replicas);
    } else if (q.variant == 2) {
      w.str(q.group);
    }
  };
  EXPECT_EQ(compact::encode(Request{0, "", "", 0}, encode_request), from_hex("00"));
  EXPECT_EQ(compact::encode(Request{2, "", "g1", 0}, encode_request), from_hex("02 02 67 31"));
  EXPECT_EQ(compact::encode(Request{1, "t", "g", 3}, encode_request), from_hex("01 01 74 01 67 03"));
}

// --- faults ----------------------------------------------------------------

TEST(CompactRecords, EnvelopeFaults) {
  auto decode = [](const Buf& b) {
    ExactCopy in(b);
    Reader r(in.span());
    return kReservation.decode(r);
  };
  Buf wire = kReservation.encode(worked_example());

  EXPECT_EQ(decode({}).error().kind, K::UnexpectedEnd);
  EXPECT_EQ(decode(from_hex("80 80 04")).error().kind, K::BadVarint);

  Buf kind_max = wire;
  kind_max[0] = 0xFF;
  kind_max.insert(kind_max.begin() + 1, {0xFF, 0x03});
  auto k = decode(kind_max);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->kind, 65535);

  Buf bad_ttl = wire;
  bad_ttl[12] = 0x02;  // the TTL tag
  EXPECT_EQ(decode(bad_ttl).error().kind, K::BadOption);

  Buf bad_state = wire;
  bad_state[16] = 0x03;
  EXPECT_EQ(decode(bad_state).error().kind, K::InvalidValue);

  // Trailing bytes: ignored by the lenient decoder, refused by the exact one.
  Buf extra = cat(wire, {0xDE, 0xAD});
  auto lenient = decode(extra);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(kReservation.encode(*lenient), wire);
  auto exact = compact::decode_exact(extra, [](Reader& r) { return kReservation.decode(r); });
  EXPECT_EQ(exact.error().kind, K::TrailingBytes);

  // Signatures of the wrong length decode; their length is checked later.
  for (size_t n : {63u, 65u}) {
    auto e = worked_example();
    e.signature.resize(n, 0x5A);
    auto d = decode(kReservation.encode(e));
    ASSERT_TRUE(d) << n;
    EXPECT_EQ(d->signature.size(), n);
  }

  // A NaN load decodes; validity is the fold's concern.
  Envelope<Island> isle;
  isle.kind = 4;
  isle.payload.load = std::nanf("");
  Buf isle_wire = kIsland.encode(isle);
  Reader ir(isle_wire);
  auto d = kIsland.decode(ir);
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::isnan(d->payload.load));
}

TEST(CompactRecords, NonCanonicalFormsDecodeButDoNotReencodeTheSame) {
  Buf wire = kReservation.encode(worked_example());
  Buf longer = wire;
  longer[0] = 0x83;  // kind 3 as a two-byte varint
  longer.insert(longer.begin() + 1, 0x00);
  Reader r(longer);
  auto d = kReservation.decode(r);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, 3);
  EXPECT_EQ(kReservation.encode(*d), wire);  // the signed bytes differ from the received ones
}

template <class P>
void expect_every_prefix_is_end_of_buffer(const Codec<P>& codec, const Buf& wire) {
  for (size_t n = 0; n < wire.size(); ++n) {
    ExactCopy in{std::span(wire).first(n)};
    Reader r(in.span());
    auto d = codec.decode(r);
    ASSERT_FALSE(d) << "prefix " << n;
    EXPECT_EQ(d.error().kind, K::UnexpectedEnd) << "prefix " << n;
  }
}

TEST(CompactRecords, TruncationAtEveryByte) {
  expect_every_prefix_is_end_of_buffer(kReservation, kReservation.encode(worked_example()));
  Envelope<Membership> m;
  m.kind = 1;
  m.ttl_secs = 60;
  m.payload = full_membership();
  m.signature = Buf(64, 1);
  Buf wire = kMembership.encode(m);
  expect_every_prefix_is_end_of_buffer(kMembership, wire);
  auto back = compact::decode_exact(wire, [](Reader& r) { return kMembership.decode(r); });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload.metadata, m.payload.metadata);
  EXPECT_EQ(back->payload.allowed_groups, m.payload.allowed_groups);
  EXPECT_EQ(kMembership.encode(*back), wire);
}

// --- mutation --------------------------------------------------------------

// Mutated inputs must never crash or over-read (AddressSanitizer watches the
// exact-size copies), and what does decode must be self-consistent: the exact
// decoder accepts the bytes the lenient one consumed, and re-encoding gives a
// canonical form that is no longer than the input and decodes to itself.
template <class P>
void mutate_and_check(const Codec<P>& codec, const Buf& seed_wire, uint64_t seed, int rounds,
                      std::map<K, int>& faults) {
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  const uint8_t interesting[] = {0x00, 0x01, 0x02, 0x03, 0x0F, 0x10, 0x7F, 0x80, 0xC0, 0xED, 0xF4, 0xFF};
  int decoded = 0, failed = 0;
  for (int round = 0; round < rounds; ++round) {
    Buf m = seed_wire;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 6) {
        case 0:
          if (!m.empty()) m[pick(m.size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        case 1:
          if (!m.empty()) m[pick(m.size())] = interesting[pick(std::size(interesting))];
          break;
        case 2:
          m.resize(pick(m.size() + 1));
          break;
        case 3: {
          size_t at = pick(m.size() + 1);
          for (size_t k = 1 + pick(4); k > 0; --k)
            m.insert(m.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng()));
          break;
        }
        case 4: {
          size_t at = pick(m.size() + 1);
          size_t len = std::min(m.size() - at, 1 + pick(8));
          m.erase(m.begin() + static_cast<ptrdiff_t>(at), m.begin() + static_cast<ptrdiff_t>(at + len));
          break;
        }
        case 5: {  // a huge count or value
          size_t at = pick(m.size() + 1);
          const Buf big = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
          m.insert(m.begin() + static_cast<ptrdiff_t>(at), big.begin(), big.end());
          break;
        }
      }
    }
    ExactCopy in(m);
    Reader r(in.span());
    auto lenient = codec.decode(r);
    auto exact = compact::decode_exact(in.span(), [&](Reader& x) { return codec.decode(x); });
    if (!lenient) {
      ++failed;
      ++faults[lenient.error().kind];
      ASSERT_FALSE(exact);
      ASSERT_EQ(exact.error().kind, lenient.error().kind) << "round " << round;
      continue;
    }
    ++decoded;
    size_t used = r.offset();
    ASSERT_EQ(static_cast<bool>(exact), used == m.size()) << "round " << round;
    ExactCopy prefix{std::span(m).first(used)};
    ASSERT_TRUE(compact::decode_exact(prefix.span(), [&](Reader& x) { return codec.decode(x); }))
        << "round " << round;
    Buf canon = codec.encode(*lenient);
    ASSERT_LE(canon.size(), used) << "round " << round;
    auto again = compact::decode_exact(canon, [&](Reader& x) { return codec.decode(x); });
    ASSERT_TRUE(again) << "round " << round;
    ASSERT_EQ(codec.encode(*again), canon) << "round " << round;
  }
  EXPECT_GT(decoded, 0);
  EXPECT_GT(failed, 0);
}

TEST(CompactRecords, SeededMutationLoop) {
  uint64_t seed = 0x5EED'0000'C0DEull;
  std::printf("compact mutation seed %llu\n", static_cast<unsigned long long>(seed));
  Envelope<Membership> m;
  m.kind = 1;
  m.ttl_secs = 60;
  m.payload = full_membership();
  m.signature = Buf(64, 7);
  std::map<K, int> faults;
  mutate_and_check(kMembership, kMembership.encode(m), seed, 6000, faults);

  Envelope<Island> isle;
  isle.kind = 4;
  isle.payload = Island{9, {0, 1, 70000}, 4660, {"gpu", "tool:x"}, 0.25f, 1500};
  isle.signature = Buf(64, 9);
  mutate_and_check(kIsland, kIsland.encode(isle), seed + 1, 3000, faults);
  mutate_and_check(kReservation, kReservation.encode(worked_example()), seed + 2, 3000, faults);

  // The loop reached every kind of fault a record decoder can report.
  for (K k : {K::UnexpectedEnd, K::BadVarint, K::BadOption, K::InvalidUtf8, K::InvalidValue})
    EXPECT_GT(faults[k], 0) << CompactError{k}.to_string();
}

#undef TRY

}  // namespace
}  // namespace zav::base
