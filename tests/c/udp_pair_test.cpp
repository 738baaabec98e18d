// Two buses joined by the encrypted UDP backend on 127.0.0.1, configured
// through the C interface alone: keys from zav_generate_keypair, events
// ingested on one side and polled on the other.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "base/json_reader.h"
#include "support/ports.h"
#include "zav/zav.h"

namespace zav::ffi {
namespace {

std::string take_keypair_member(const std::string& text, std::string_view key) {
  auto v = base::json::parse(text);
  return *v->find(key)->as_string();
}

TEST(UdpBusPair, EventsCrossFromInitiatorToResponder) {
  char* kp = zav_generate_keypair();
  ASSERT_NE(kp, nullptr);
  std::string keypair = kp;
  zav_free_string(kp);
  const std::string psk(64, 'a');
  const auto responder_port = std::to_string(zav::testing::free_udp_port());
  const auto initiator_port = std::to_string(zav::testing::free_udp_port());
  const std::string common = ",\"psk\":\"" + psk + "\",\"heartbeat_interval_ms\":200}";
  const std::string responder_cfg =
      "{\"num_shards\":1,\"zav\":{\"bind_addr\":\"127.0.0.1:" + responder_port +
      "\",\"peer_addr\":\"127.0.0.1:" + initiator_port + "\",\"role\":\"responder\",\"secret_key\":\"" +
      take_keypair_member(keypair, "secret_key") + "\",\"public_key\":\"" +
      take_keypair_member(keypair, "public_key") + "\"" + common + "}";
  const std::string initiator_cfg = "{\"num_shards\":1,\"zav\":{\"bind_addr\":\"127.0.0.1:" + initiator_port +
                                    "\",\"peer_addr\":\"127.0.0.1:" + responder_port +
                                    "\",\"peer_public_key\":\"" + take_keypair_member(keypair, "public_key") +
                                    "\"" + common + "}";

  auto responder = std::async(std::launch::async, [&] { return zav_init(responder_cfg.c_str()); });
  auto initiator = std::async(std::launch::async, [&] { return zav_init(initiator_cfg.c_str()); });
  ZavBus* r = responder.get();
  ZavBus* i = initiator.get();
  ASSERT_NE(r, nullptr);
  ASSERT_NE(i, nullptr);

  // Larger than the smallest poll buffer, so a -7 below comes from a poll.
  const std::string event = "{\"hello\":\"peer\",\"pad\":\"" + std::string(300, 'p') + "\"}";
  ASSERT_EQ(zav_ingest(i, event.data(), event.size()), 0);
  ASSERT_EQ(zav_flush(i), 0);
  std::string got;
  std::vector<char> buf(4096);
  for (int tries = 0; tries < 1000 && got.find("\"hello\"") == std::string::npos; ++tries) {
    int32_t n = zav_poll(r, nullptr, buf.data(), buf.size());
    ASSERT_GE(n, 0);
    got.assign(buf.data(), static_cast<size_t>(n));
    if (got.find("\"hello\"") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(got.find(event), std::string::npos) << got;
  // A poll refused for a small buffer takes nothing: the next poll from the
  // same cursor returns the event again.
  const size_t len = got.size();
  ASSERT_GT(len, 256u);
  ASSERT_EQ(zav_poll(r, nullptr, buf.data(), len), -7);
  ASSERT_EQ(zav_poll(r, nullptr, buf.data(), buf.size()), static_cast<int32_t>(len));
  EXPECT_EQ(std::string(buf.data(), len), got);
  EXPECT_EQ(zav_shutdown(i), 0);
  EXPECT_EQ(zav_shutdown(r), 0);
}

}  // namespace
}  // namespace zav::ffi
