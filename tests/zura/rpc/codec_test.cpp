// RPC frames and payloads: golden bytes for every frame kind, the decoders'
// failure texts and bounds, the outbound refusals, and seeded mutation of
// every decoder.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/hex.h"
#include "support/seed.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {
namespace {

using base::Bytes;

std::string hex(const Bytes& b) { return base::hex::encode(b.span()); }

Bytes raw(std::initializer_list<uint8_t> b) { return Bytes(std::vector<uint8_t>(b)); }

constexpr uint64_t kOrigin = 0x1122334455667788;
constexpr uint64_t kCall = 0x0102030405060708;
constexpr uint64_t kRoute = 0xA1A2A3A4A5A6A7A8;

// 24-byte header of kind `k` for kOrigin/kCall, as hex.
std::string header_hex(std::string_view kind) {
  return std::string(kind) + "000000" + "8877665544332211" + "0807060504030201" + "00000000";
}
const std::string kRouteHex = "a8a7a6a5a4a3a2a1";

TEST(RpcFrames, GoldenBytesOfTheSixKinds) {
  RpcRequestPayload req;
  req.service = "echo";
  req.deadline_ns = 0x0000000100000002;
  req.flags = FLAG_RPC_TRACE_CONTEXT;
  req.headers = {RpcHeader::text("k", "v1")};
  req.body = Bytes::copy_from("hi");
  auto request = build_request_frame(kOrigin, kCall, kRoute, req);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(hex(*request), header_hex("10") + kRouteHex + "04" + "6563686f" + "0200000001000000" + "0400" +
                               "01" + "01" + "6b" + "0200" + "7631" + "02000000" + "6869");

  RpcResponsePayload resp;
  resp.status = RpcStatus::Application(0x8000);
  resp.headers = {RpcHeader::text(kStreamingHeader, "end")};
  resp.body = Bytes::copy_from("ok");
  const Bytes unrouted = build_response_frame(kOrigin, kCall, resp);
  const std::string resp_payload = "0080" + std::string("01") + "0e" + "7a7270632d73747265616d696e67" +
                                   "0300" + "656e64" + "02000000" + "6f6b";
  EXPECT_EQ(hex(unrouted), header_hex("11") + resp_payload);
  EXPECT_EQ(hex(insert_rpc_route(unrouted, kRoute)), header_hex("11") + kRouteHex + resp_payload);
  EXPECT_EQ(hex(build_routed_response_frame(kOrigin, kCall, kRoute, resp)), header_hex("11") + kRouteHex + resp_payload);

  EXPECT_EQ(hex(build_cancel_frame(kOrigin, kCall, kRoute)), header_hex("12") + kRouteHex);
  EXPECT_EQ(hex(build_stream_grant_frame(kOrigin, kCall, kRoute, 0x01020304)),
            header_hex("14") + kRouteHex + "01020304");

  RpcRequestChunkPayload chunk;
  chunk.call_id = kCall;
  chunk.flags = REQUEST_END;
  chunk.body = Bytes::copy_from("z");
  auto chunk_frame = build_request_chunk_frame(kOrigin, kCall, kRoute, chunk);
  ASSERT_TRUE(chunk_frame.has_value());
  EXPECT_EQ(hex(*chunk_frame),
            header_hex("15") + kRouteHex + "0807060504030201" + "2000" + "00" + "01000000" + "7a");

  const Bytes grant = insert_rpc_route(build_request_grant_frame(kOrigin, kCall, 7), kRoute);
  EXPECT_EQ(hex(grant), header_hex("16") + kRouteHex + "0807060504030201" + "00000007");
  EXPECT_EQ(grant.size(), kRequestGrantFrameSize);
}

TEST(RpcFrames, HeaderRouteAndGrantsReadBack) {
  const Bytes cancel = build_cancel_frame(kOrigin, kCall, kRoute);
  auto h = RpcFrameHeader::parse(cancel.span());
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->kind, RPC_KIND_CANCEL);
  EXPECT_EQ(h->origin, kOrigin);
  EXPECT_EQ(h->call_id, kCall);
  EXPECT_EQ(rpc_frame_route(cancel.span()), kRoute);
  EXPECT_FALSE(RpcFrameHeader::parse(cancel.slice(0, 23).span()).has_value());
  EXPECT_FALSE(rpc_frame_route(cancel.slice(0, 31).span()).has_value());

  EXPECT_EQ(parse_stream_grant(build_stream_grant_frame(kOrigin, kCall, kRoute, 9).span()), 9u);
  EXPECT_FALSE(parse_stream_grant(build_stream_grant_frame(kOrigin, kCall, kRoute, 0).span()));

  const Bytes grant = insert_rpc_route(build_request_grant_frame(kOrigin, kCall, 4), kRoute);
  EXPECT_EQ(parse_request_grant(grant.span()), 4u);
  std::vector<uint8_t> longer = grant.to_vec();
  longer.push_back(0);
  EXPECT_FALSE(parse_request_grant(longer));
  EXPECT_FALSE(parse_request_grant(grant.slice(0, 43).span()));
  std::vector<uint8_t> other_call = grant.to_vec();
  other_call[32] ^= 1;
  EXPECT_FALSE(parse_request_grant(other_call));
  EXPECT_FALSE(parse_request_grant(insert_rpc_route(build_request_grant_frame(kOrigin, kCall, 0), 1).span()));
}

TEST(RpcFrames, InsertRouteOnShortFrames) {
  const Bytes header24 = build_response_frame(kOrigin, kCall, {}).slice(0, 24);
  EXPECT_EQ(insert_rpc_route(header24, kRoute).size(), 32u);
  const Bytes short23 = header24.slice(0, 23);
  EXPECT_EQ(insert_rpc_route(short23, kRoute), short23);
}

// A request payload built field by field, so that a table row can break
// exactly one field.
struct RawRequest {
  std::vector<uint8_t> b;
  RawRequest& u8(uint8_t v) { return push({v}); }
  RawRequest& u16(uint16_t v) { return push({uint8_t(v), uint8_t(v >> 8)}); }
  RawRequest& u32(uint32_t v) { return push({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
  RawRequest& u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
  RawRequest& str(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  RawRequest& fill(size_t n, uint8_t v = 'a') {
    b.insert(b.end(), n, v);
    return *this;
  }
  RawRequest& push(std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v);
    return *this;
  }
  // Service "s", deadline 0, flags 0.
  static RawRequest opening() { return RawRequest().u8(1).str("s").u64(0).u16(0); }
  Bytes bytes() const { return Bytes(std::vector<uint8_t>(b)); }
};

TEST(RpcPayloads, RequestDecodeFailuresInOrder) {
  struct Row {
    const char* what;
    RawRequest in;
    const char* text;
  };
  const std::vector<Row> rows = {
      {"empty", RawRequest(), "truncated payload at service length"},
      {"zero service length", RawRequest().u8(0).str("abc"), "truncated payload at empty service name"},
      {"short service", RawRequest().u8(5).str("ab"), "truncated payload at service bytes"},
      {"service not utf8", RawRequest().u8(2).push({0xC3, 0x28}).u64(0), "non-utf8 string in service"},
      {"short deadline", RawRequest().u8(1).str("s").push({1, 2, 3}), "truncated payload at deadline_ns"},
      {"short flags", RawRequest().u8(1).str("s").u64(0).u8(0), "truncated payload at flags"},
      {"no header count", RawRequest::opening(), "truncated payload at headers count"},
      {"33 headers", RawRequest::opening().u8(33), "length 33 exceeds limit 32 for headers"},
      {"no name length", RawRequest::opening().u8(1), "truncated payload at header name length"},
      {"empty name", RawRequest::opening().u8(1).u8(0), "truncated payload at empty header name"},
      {"65-byte name", RawRequest::opening().u8(1).u8(65).fill(65), "length 65 exceeds limit 64 for header name"},
      {"short name", RawRequest::opening().u8(1).u8(4).str("ab"), "truncated payload at header name bytes"},
      {"name not utf8", RawRequest::opening().u8(1).u8(1).u8(0xFF).u16(0), "non-utf8 string in header name"},
      {"no value length", RawRequest::opening().u8(1).u8(1).str("n").u8(0),
       "truncated payload at header value length"},
      {"4097-byte value", RawRequest::opening().u8(1).u8(1).str("n").u16(4097),
       "length 4097 exceeds limit 4096 for header value"},
      {"short value", RawRequest::opening().u8(1).u8(1).str("n").u16(3).str("v"),
       "truncated payload at header value bytes"},
      {"no body length", RawRequest::opening().u8(0).u16(0), "truncated payload at body length"},
      {"body over 4 MiB", RawRequest::opening().u8(0).u32(4194305), "length 4194305 exceeds limit 4194304 for body"},
      {"short body", RawRequest::opening().u8(0).u32(3).str("ab"), "truncated payload at body bytes"},
  };
  for (const auto& row : rows) {
    auto r = RpcRequestPayload::decode(row.in.bytes());
    ASSERT_FALSE(r.has_value()) << row.what;
    EXPECT_EQ(r.error().to_string(), row.text) << row.what;
  }
}

TEST(RpcPayloads, ResponseAndChunkDecodeFailures) {
  struct Row {
    bool chunk;
    Bytes in;
    const char* text;
  };
  const std::vector<Row> rows = {
      {false, raw({}), "truncated payload at status"},
      {false, raw({0}), "truncated payload at status"},
      {false, raw({0, 0}), "truncated payload at headers count"},
      {false, raw({0, 0, 0, 1, 0, 0}), "truncated payload at body length"},
      {false, raw({0, 0, 0, 2, 0, 0, 0, 'x'}), "truncated payload at body bytes"},
      {true, raw({1, 2, 3, 4, 5, 6, 7}), "truncated payload at call_id"},
      {true, raw({1, 2, 3, 4, 5, 6, 7, 8, 0}), "truncated payload at flags"},
      {true, raw({1, 2, 3, 4, 5, 6, 7, 8, 0, 0}), "truncated payload at headers count"},
      {true, raw({1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 1}), "truncated payload at body length"},
  };
  for (const auto& row : rows) {
    std::string text = row.chunk ? RpcRequestChunkPayload::decode(row.in).error().to_string()
                                 : RpcResponsePayload::decode(row.in).error().to_string();
    EXPECT_EQ(text, row.text) << hex(row.in);
  }
}

TEST(RpcPayloads, BoundsAcceptTheLimitAndTrailingBytes) {
  RawRequest in = RawRequest::opening().u8(32);
  for (int i = 0; i < 32; ++i) {
    if (i == 0) in.u8(64).fill(64, 'n').u16(4096).fill(4096, 0xFF);  // value need not be UTF-8
    else in.u8(1).str("h").u16(0);
  }
  in.u32(0).str("trailing");
  auto r = RpcRequestPayload::decode(in.bytes());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->headers.size(), 32u);
  EXPECT_EQ(r->headers[0].name, std::string(64, 'n'));
  EXPECT_EQ(r->headers[0].value.size(), 4096u);
  EXPECT_TRUE(r->body.empty());

  RawRequest big = RawRequest::opening().u8(0).u32(4194304).fill(4194304, 7);
  auto b = RpcRequestPayload::decode(big.bytes());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->body.size(), 4194304u);

  auto resp = RpcResponsePayload::decode(raw({12, 0, 0, 1, 0, 0, 0, 'x', 'y', 'z'}));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, RpcStatus::Application(12));
  EXPECT_TRUE(resp->status.is_application());
  EXPECT_EQ(resp->body, Bytes::copy_from("x"));
  // An application code below 10 reads back as the named status.
  auto aliased = RpcResponsePayload::decode(raw({3, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(aliased->status, RpcStatus::DeadlineExceeded());
}

TEST(RpcPayloads, DecodedBodyIsAViewOfTheFrame) {
  RpcRequestPayload req;
  req.service = "svc";
  req.body = Bytes::copy_from("payload");
  auto frame = build_request_frame(kOrigin, kCall, kRoute, req);
  ASSERT_TRUE(frame.has_value());
  auto back = RpcRequestPayload::decode(frame->slice(kRpcPrefixSize));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, req);
  EXPECT_EQ(back->body.data(), frame->data() + frame->size() - req.body.size());
}

TEST(RpcFrames, OutboundRequestsAndChunksOutsideTheBoundsAreRefusedLocally) {
  auto refusal = [](const RpcRequestPayload& req) {
    auto f = build_request_frame(kOrigin, kCall, kRoute, req);
    EXPECT_FALSE(f.has_value());
    if (f) return std::string();
    EXPECT_EQ(f.error().kind, RpcErrorKind::Codec);
    EXPECT_EQ(f.error().direction, CodecDirection::Encode);
    return f.error().to_string();
  };
  RpcRequestPayload req;
  req.service = std::string(256, 's');
  EXPECT_EQ(refusal(req), "codec (Encode): length 256 exceeds limit 255 for service");
  req.service = "s";
  req.headers.assign(256, RpcHeader::text("h", ""));  // a u8 count would wrap to 0
  EXPECT_EQ(refusal(req), "codec (Encode): length 256 exceeds limit 32 for headers");
  req.headers = {RpcHeader::text(std::string(300, 'n'), "")};
  EXPECT_EQ(refusal(req), "codec (Encode): length 300 exceeds limit 64 for header name");
  req.headers = {RpcHeader{"n", Bytes(std::vector<uint8_t>(70000, 1))}};
  EXPECT_EQ(refusal(req), "codec (Encode): length 70000 exceeds limit 4096 for header value");
  req.headers.clear();
  req.body = Bytes(std::vector<uint8_t>(kMaxBodyLen + 1));
  EXPECT_EQ(refusal(req), "codec (Encode): length 4194305 exceeds limit 4194304 for body");

  // Legal in the codec but larger than one packet event: the largest body
  // of a bare request to "s" is 8104 - 32 - 1 - 1 - 8 - 2 - 1 - 4.
  const size_t largest = kMaxRpcFrameSize - kRpcPrefixSize - 17;
  req.body = Bytes(std::vector<uint8_t>(largest));
  auto fits = build_request_frame(kOrigin, kCall, kRoute, req);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), kMaxRpcFrameSize);
  req.body = Bytes(std::vector<uint8_t>(largest + 1));
  EXPECT_EQ(refusal(req), "codec (Encode): rpc frame of 8105 bytes exceeds the 8104-byte datagram limit");

  RpcRequestChunkPayload chunk;
  chunk.headers.assign(33, RpcHeader::text("h", ""));
  auto c = build_request_chunk_frame(kOrigin, kCall, kRoute, chunk);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().to_string(), "codec (Encode): length 33 exceeds limit 32 for headers");
  chunk.headers.clear();
  chunk.body = Bytes(std::vector<uint8_t>(kMaxRpcFrameSize));
  c = build_request_chunk_frame(kOrigin, kCall, kRoute, chunk);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, RpcErrorKind::Codec);
}

TEST(RpcFrames, OversizedResponsesBecomeStatusSix) {
  struct Row {
    RpcResponsePayload in;
    ResponseShape shape;
    std::string body;
  };
  RpcResponsePayload too_many;
  too_many.headers.assign(300, RpcHeader::text("h", "v"));
  RpcResponsePayload too_big;
  too_big.body = Bytes(std::vector<uint8_t>(kMaxRpcFrameSize));
  const std::vector<Row> rows = {
      {too_many, ResponseShape::Single, "response exceeds wire bounds: length 300 exceeds limit 32 for headers"},
      {too_big, ResponseShape::Single, "response frame too large (8143 > 8104 bytes)"},
      {too_big, ResponseShape::StreamChunk, "response frame too large (8143 > 8104 bytes)"},
  };
  for (const auto& row : rows) {
    const Bytes frame = build_response_frame(kOrigin, kCall, row.in, row.shape);
    auto back = RpcResponsePayload::decode(frame.slice(kRpcHeaderSize));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->status, RpcStatus::Internal());
    EXPECT_EQ(back->body.as_string_view(), row.body);
    if (row.shape == ResponseShape::StreamChunk) {
      ASSERT_EQ(back->headers.size(), 1u);
      EXPECT_EQ(back->headers[0], RpcHeader::text("zrpc-streaming", "end"));
    } else {
      EXPECT_TRUE(back->headers.empty());
    }
  }
  // The largest response that fits is sent unchanged.
  RpcResponsePayload fits;
  fits.body = Bytes(std::vector<uint8_t>(kMaxRpcFrameSize - kRpcPrefixSize - 7));
  EXPECT_EQ(bound_response(fits), fits);
  const Bytes frame = build_response_frame(kOrigin, kCall, fits);
  EXPECT_EQ(insert_rpc_route(frame, kRoute).size(), kMaxRpcFrameSize);
}

TEST(RpcTrace, BuildAndExtract) {
  EXPECT_EQ(build_trace_headers({"00-abc-01", ""}), (RpcHeaders{RpcHeader::text("traceparent", "00-abc-01")}));
  EXPECT_EQ(build_trace_headers({"p", "s"}),
            (RpcHeaders{RpcHeader::text("traceparent", "p"), RpcHeader::text("tracestate", "s")}));

  struct Row {
    RpcHeaders headers;
    std::optional<TraceContext> want;
  };
  const Bytes bad_utf8 = raw({0xFF});
  const std::vector<Row> rows = {
      {{RpcHeader::text("traceparent", "one"), RpcHeader::text("TraceParent", "two")}, TraceContext{"two", ""}},
      {{RpcHeader::text("tracestate", "s")}, std::nullopt},
      {{RpcHeader::text("TRACESTATE", "s"), RpcHeader::text("traceparent", "p")}, TraceContext{"p", "s"}},
      {{RpcHeader::text("traceparent", "p"), RpcHeader{"traceparent", bad_utf8}}, TraceContext{"p", ""}},
      {{RpcHeader::text("traceparentx", "p")}, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(extract_trace_context(row.headers), row.want);
}

TEST(RpcDeadline, ConvertsThroughTheWallClock) {
  const auto start = std::chrono::nanoseconds(1'000'000'000'000);
  base::ManualClock clock(start);
  base::ClockOverride guard(clock);
  const base::MonoTime now = clock.monotonic();
  EXPECT_EQ(instant_to_unix_nanos(now + std::chrono::seconds(2)), 1'002'000'000'000u);
  EXPECT_EQ(instant_to_unix_nanos(now - std::chrono::seconds(3)), 997'000'000'000u);
  EXPECT_EQ(instant_to_unix_nanos(now - std::chrono::seconds(5000)), 0u);
}

// Flips, truncates and extends valid frames: every decoder either fails
// with a value or yields a payload that re-encodes within the bounds.
TEST(RpcCodecMutation, DecodersSurviveHostileInput) {
  std::mt19937_64 rng(testing::test_seed());
  RpcRequestPayload req;
  req.service = "svc.name";
  req.deadline_ns = 77;
  req.headers = {RpcHeader::text("traceparent", "00-1-2-01"), RpcHeader::text("a", "bcd")};
  req.body = Bytes::copy_from("some body");
  RpcResponsePayload resp;
  resp.status = RpcStatus(6);
  resp.headers = {RpcHeader::text("zrpc-streaming", "continue")};
  resp.body = Bytes::copy_from("resp");
  RpcRequestChunkPayload chunk;
  chunk.call_id = 5;
  chunk.headers = {RpcHeader::text("x", "y")};
  chunk.body = Bytes::copy_from("chunk");

  const std::vector<Bytes> seeds = {
      *build_request_frame(kOrigin, kCall, kRoute, req),
      insert_rpc_route(build_response_frame(kOrigin, kCall, resp), kRoute),
      *build_request_chunk_frame(kOrigin, kCall, kRoute, chunk),
      insert_rpc_route(build_request_grant_frame(kOrigin, kCall, 3), kRoute),
      build_stream_grant_frame(kOrigin, kCall, kRoute, 3),
      build_cancel_frame(kOrigin, kCall, kRoute),
  };
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> b = seeds[rng() % seeds.size()].to_vec();
    switch (rng() % 4) {
      case 0:
        for (int i = 0, n = 1 + int(rng() % 4); i < n && !b.empty(); ++i) b[rng() % b.size()] ^= uint8_t(1 + rng() % 255);
        break;
      case 1: b.resize(rng() % (b.size() + 1)); break;
      case 2:
        for (int i = 0, n = 1 + int(rng() % 16); i < n; ++i) b.push_back(uint8_t(rng()));
        break;
      default:
        if (!b.empty()) b[rng() % b.size()] = uint8_t(rng() % 2 ? 0xFF : 0x00);
        break;
    }
    const Bytes frame(std::move(b));
    (void)RpcFrameHeader::parse(frame.span());
    (void)parse_stream_grant(frame.span());
    (void)parse_request_grant(frame.span());
    if (frame.size() < kRpcPrefixSize) continue;
    const Bytes payload = frame.slice(kRpcPrefixSize);
    if (auto r = RpcRequestPayload::decode(payload)) {
      ASSERT_FALSE(r->service.empty());
      ASSERT_TRUE(r->validate_wire_bounds().has_value());
    }
    if (auto r = RpcResponsePayload::decode(payload)) {
      ASSERT_TRUE(r->validate_wire_bounds().has_value());
    }
    if (auto r = RpcRequestChunkPayload::decode(payload)) {
      ASSERT_TRUE(r->validate_wire_bounds().has_value());
    }
  }
}

}  // namespace
}  // namespace zav::zura
