// A small NAT laboratory of Linux network namespaces, made and removed by
// the test itself: a public namespace holding three service addresses (a
// coordinator and two probe peers), and two private namespaces, each behind
// a NAT namespace that masquerades its traffic to the public side. All
// traffic stays inside the namespaces.
//
//   priv_a 10.0.1.2 -- nat_a [10.0.1.1 | 198.51.100.2] --+
//                                                         pub: 203.0.113.1/.2/.3 on lo,
//   priv_b 10.0.2.2 -- nat_b [10.0.2.1 | 192.0.2.2]  ----+      198.51.100.1, 192.0.2.1
//
// Nodes run in-process: `runtime_in` yields a one-thread runtime whose
// thread entered a namespace, so every socket a node builds on it is bound
// there. Namespace names end in the process id; teardown removes them even
// when the test failed, and `create` removes those of dead processes.
// Not thread-safe: one test body drives it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/socket_addr.h"
#include "rt/runtime.h"

namespace zav::zura::testing {

enum class NatMode {
  PortPreserving,  // masquerade keeping the source port where it can
  RandomFully,     // masquerade drawing a fresh port for every mapping (nft `fully-random`)
};

enum class LabNs { Pub, NatA, NatB, PrivA, PrivB };

class NatLab {
 public:
  // The lab, or why it cannot be made here (not root, no `ip`/`nft`,
  // namespaces refused); a failure halfway removes what was made.
  [[nodiscard]] static std::unique_ptr<NatLab> create(NatMode a, NatMode b, std::string& why_not);
  ~NatLab();
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  static constexpr std::array<uint8_t, 4> kCoordinator{203, 0, 113, 1};
  static constexpr std::array<uint8_t, 4> kProbe1{203, 0, 113, 2};
  static constexpr std::array<uint8_t, 4> kProbe2{203, 0, 113, 3};
  static constexpr std::array<uint8_t, 4> kPrivateA{10, 0, 1, 2};
  static constexpr std::array<uint8_t, 4> kPrivateB{10, 0, 2, 2};
  static constexpr std::array<uint8_t, 4> kPublicA{198, 51, 100, 2};
  static constexpr std::array<uint8_t, 4> kPublicB{192, 0, 2, 2};

  [[nodiscard]] const std::string& name(LabNs ns) const { return names_.at(ns); }
  // A runtime of one reactor thread that lives in `ns`; one per namespace,
  // made on first use and kept until the lab goes.
  [[nodiscard]] std::shared_ptr<rt::Runtime> runtime_in(LabNs ns);
  // Runs `command` inside `ns` through the shell; whether it exited 0.
  bool exec(LabNs ns, const std::string& command) const;

 private:
  NatLab() = default;
  std::map<LabNs, std::string> names_;
  std::map<LabNs, std::shared_ptr<rt::Runtime>> runtimes_;
};

// Skips the test, in one line, where the lab cannot be made.
#define ZAV_NAT_LAB_OR_SKIP(lab, a, b)                                                            \
  std::string lab##_why;                                                                          \
  auto lab = ::zav::zura::testing::NatLab::create(a, b, lab##_why);                               \
  if (!lab) GTEST_SKIP() << "network namespaces unavailable: " << lab##_why

}  // namespace zav::zura::testing
