// The SDK handle over real loopback nodes: typed calls and the typed
// server, the byte-vector codec, relay dialling and the SDK error texts.
#include <gtest/gtest.h>

#include "sdk/typed_rpc_handler.h"
#include "sdk_mesh_fixture.h"

namespace zav::sdk {
namespace {

using Vec = std::vector<uint8_t>;

TEST(SdkCodec, ByteVectorsTravelAsArraysOfNumbers) {
  struct Row {
    Vec value;
    Codec codec;
    std::string text;
  };
  const std::vector<Row> rows = {
      {{1, 2, 3}, Codec::Compact, "[1,2,3]"},
      {{0, 255}, Codec::Compact, "[0,255]"},
      {{}, Codec::Compact, "[]"},
      {{}, Codec::Pretty, "[]"},
      {{1, 2, 3}, Codec::Pretty, "[\n  1,\n  2,\n  3\n]"},
  };
  for (const auto& row : rows) {
    auto bytes = codec::encode(row.codec, row.value);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), row.text);
    auto back = codec::decode<Vec>(*bytes);
    ASSERT_TRUE(back) << row.text;
    EXPECT_EQ(*back, row.value);
  }
}

TEST(SdkCodec, DecodingRefusesWhatIsNotAByteArray) {
  const auto decode = [](std::string_view t) {
    return codec::decode<Vec>(std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
  };
  for (std::string_view bad : {"[256]", "[1,2", "[1.5]", "[-1]", "{}", "\"ab\"", "[1] x", ""}) {
    auto r = decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, SdkErrorKind::InvalidConfig);
    EXPECT_TRUE(r.error().to_string().starts_with("invalid configuration: rpc codec decode: ")) << r.error().to_string();
  }
  auto spaced = decode(" [7 ,8]\t\r\n ");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(*spaced, (Vec{7, 8}));
}

TEST(SdkErrorText, EveryKindRendersItsText) {
  using K = SdkErrorKind;
  const std::vector<std::pair<SdkError, std::string>> rows = {
      {{K::Shutdown, {}, {}}, "node has been shut down"},
      {{K::Ingestion, "x", {}}, "ingestion failed: x"},
      {{K::Sampled, {}, {}}, "event dropped due to sampling"},
      {{K::Unrouted, {}, {}}, "event has no routable shard"},
      {{K::Poll, "x", {}}, "poll failed: x"},
      {SdkError::from(bus::AdapterError::connection("down")), "adapter error: connection error: down"},
      {SdkError::serialization("bad"), "serialization error: bad"},
      {SdkError::invalid_config("x"), "invalid configuration: x"},
      {{K::ZuraUnavailable, {}, {}}, "zura transport not available"},
      {{K::Backpressure, {}, {}}, "stream backpressure: queue full"},
      {{K::NotConnected, {}, {}}, "stream not connected"},
      {SdkError::channel_rejected(std::nullopt), "channel membership rejected: None"},
      {SdkError::channel_rejected(zura::AckReason::RateLimited), "channel membership rejected: Some(RateLimited)"},
      {SdkError::channel_rejected(zura::AckReason::TooManyChannels),
       "channel membership rejected: Some(TooManyChannels)"},
  };
  for (const auto& [e, text] : rows) EXPECT_EQ(e.to_string(), text);
}

// Answers with the request reversed.
std::shared_ptr<TypedRpcHandler<Vec, Vec>> reversing_handler() {
  auto fn = std::make_shared<const TypedRpcHandler<Vec, Vec>::Fn>([](Vec v) {
    std::reverse(v.begin(), v.end());
    return v;
  });
  return std::make_shared<TypedRpcHandler<Vec, Vec>>(fn, Codec::Compact);
}

// The request is a JSON string; its content is the raw reply body.
class RawHandler final : public zura::RpcHandler {
 public:
  rt::Task<zura::RpcHandlerResult> call(zura::RpcContext ctx) override {
    zura::RpcResponsePayload r;
    auto text = codec::decode<std::string>(ctx.request.body.span());
    r.body = base::Bytes(text ? std::move(*text) : std::string());
    co_return r;
  }
};

class SdkHandleTest : public testing::SdkMeshTest {
 protected:
  void SetUp() override { build_nodes(2); }

  base::Result<Vec, zura::RpcError> typed(const std::string& service, Vec request) {
    return run(handle(0).call_typed<Vec>(nodes_[1]->node_id, service, std::move(request), {}, Codec::Compact));
  }
  base::Result<zura::RpcReply, zura::RpcError> raw(const std::string& service, std::string body) {
    return run(handle(0).call(nodes_[1]->node_id, service, base::Bytes(std::move(body)), {}));
  }
};

TEST_F(SdkHandleTest, ATypedCallRoundTripsThroughATypedHandler) {
  serve(1, "sdk.reverse", reversing_handler());
  for (const Vec& v : {Vec{1, 2, 3}, Vec{}, Vec(300, 9)}) {
    auto r = typed("sdk.reverse", v);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, Vec(v.rbegin(), v.rend()));
  }
  auto wire = raw("sdk.reverse", "[]");
  ASSERT_TRUE(wire) << wire.error().to_string();
  EXPECT_EQ(wire->body.as_string_view(), "[]") << "an empty vector is the two bytes []";
}

TEST_F(SdkHandleTest, ABadRequestBodyIsAnsweredWithTheTypedStatus) {
  serve(1, "sdk.reverse", reversing_handler());
  auto r = raw("sdk.reverse", "not json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, zura::RpcErrorKind::ServerStatus);
  EXPECT_EQ(r.error().status, ZRPC_TYPED_BAD_REQUEST);
  EXPECT_TRUE(r.error().message.starts_with(
      "typed handler: bad request body: invalid configuration: rpc codec decode: "))
      << r.error().message;
}

TEST_F(SdkHandleTest, AReplyThatIsNotAByteArrayIsADecodeFailure) {
  serve(1, "sdk.raw", std::make_shared<RawHandler>());
  for (const char* reply : {"[1,256]", "[1,2", "[1] x"}) {
    auto r = run(handle(0).call_typed<Vec>(nodes_[1]->node_id, "sdk.raw", std::string(reply), {}, Codec::Compact));
    ASSERT_FALSE(r) << reply;
    EXPECT_EQ(r.error().kind, zura::RpcErrorKind::Codec);
    EXPECT_EQ(r.error().direction, zura::CodecDirection::Decode);
    EXPECT_TRUE(r.error().message.starts_with("client decode: invalid configuration: rpc codec decode: "))
        << r.error().message;
  }
  auto spaced = run(handle(0).call_typed<Vec>(nodes_[1]->node_id, "sdk.raw", std::string("[4] \t\r\n"), {},
                                              Codec::Compact));
  ASSERT_TRUE(spaced) << spaced.error().to_string();
  EXPECT_EQ(*spaced, Vec{4});
}

TEST_F(SdkHandleTest, ConnectViaRefusesAHostNameBeforeSending) {
  auto r = run(handle(0).connect_via("localhost:9000", nodes_[1]->noise_static.public_key, nodes_[1]->node_id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SdkErrorKind::InvalidConfig);
  EXPECT_TRUE(r.error().to_string().starts_with("invalid configuration: invalid relay address: "));
}

}  // namespace
}  // namespace zav::sdk
