// The roles this test binary plays when a test starts it again as a helper
// process (see trust_util.h). Skipped when run as a test.
#include <gtest/gtest.h>

#include <set>

#include "sdk/trust/pin_store.h"
#include "sdk/trust/pin_watcher.h"
#include "support/run.h"
#include "trust_util.h"

namespace zav::sdk::trust {
namespace {

namespace fs = std::filesystem;

rt::Task<std::string> watch_for(fs::path file, fs::path ready, size_t expected) {
  auto w = co_await PinWatcher::snapshot_and_watch(file);
  if (!w) co_return "watch failed: " + w.error().to_string();
  sdk::testing::write_text(ready, "1");
  std::set<std::string> added;
  size_t removed = 0;
  while (added.size() < expected) {
    auto c = co_await rt::timeout(base::Duration::from_secs(120), w->second->next());
    if (!c || !*c) break;
    for (const auto& id : (*c)->added) added.insert(id.to_string());
    removed += (*c)->removed.size();
  }
  co_return "added=" + std::to_string(added.size()) + " removed=" + std::to_string(removed);
}

TEST(SdkChild, Run) {
  const char* role_env = std::getenv(sdk::testing::kChildRoleVar);
  const char* dir_env = std::getenv(sdk::testing::kChildDirVar);
  if (!role_env || !dir_env) GTEST_SKIP() << "only runs as a helper process";
  const std::string role = role_env;
  const fs::path dir = dir_env;
  const std::string arg = std::getenv(sdk::testing::kChildArgVar);
  auto rt = zav::testing::small_runtime("child", 2);
  const auto limit = base::Duration::from_secs(240);
  const fs::path pins = dir / "zav-mesh" / "mcp-pins.json";

  if (role == "pin_approve") {
    for (int i = 0; i < 200; ++i) {
      const std::string id = arg + "/tool" + std::to_string(i);
      auto r = zav::testing::run_within(rt, limit, PinStore::mutate<bool>(pins, [id](PinStore& s) {
        return s.approve(*CapabilityId::parse(id));
      }));
      if (!r) std::_Exit(1);
    }
    std::_Exit(0);
  }
  if (role == "pin_watch") {
    std::string out = zav::testing::run_within(rt, limit, watch_for(pins, dir / "ready", 400));
    sdk::testing::write_text(dir / "watched", out);
    std::_Exit(0);
  }
  std::_Exit(2);
}

}  // namespace
}  // namespace zav::sdk::trust
