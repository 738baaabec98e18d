#include "netns_fixture.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "support/run.h"

namespace zav::zura::testing {

namespace {

constexpr const char* kPrefix = "zavlab";

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// Namespaces of earlier runs whose process is gone (a crash skips teardown).
void remove_stale() {
  std::istringstream list(capture("ip netns list 2>/dev/null"));
  std::string line;
  while (std::getline(list, line)) {
    const std::string name = line.substr(0, line.find(' '));
    if (name.rfind(kPrefix, 0) != 0) continue;
    const auto dash = name.rfind('-');
    if (dash == std::string::npos) continue;
    const long pid = std::atol(name.c_str() + dash + 1);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0) sh("ip netns del " + name);
  }
}

std::string ip4(const std::array<uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

rt::Task<bool> enter(std::string path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) co_return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  co_return ok;
}

}  // namespace

std::unique_ptr<NatLab> NatLab::create(NatMode a, NatMode b, std::string& why_not) {
  if (::geteuid() != 0) {
    why_not = "not running as root";
    return nullptr;
  }
  if (!sh("command -v ip") || !sh("command -v nft")) {
    why_not = "`ip` (iproute2) or `nft` (nftables) is not installed";
    return nullptr;
  }
  remove_stale();
  std::unique_ptr<NatLab> lab(new NatLab());
  const std::string pid = std::to_string(::getpid());
  const std::pair<LabNs, const char*> kinds[] = {
      {LabNs::Pub, "pub"}, {LabNs::NatA, "na"}, {LabNs::NatB, "nb"}, {LabNs::PrivA, "a"}, {LabNs::PrivB, "b"}};
  for (const auto& [ns, tag] : kinds) {
    const std::string name = std::string(kPrefix) + tag + "-" + pid;
    sh("ip netns del " + name);  // a leftover of this very pid
    if (!sh("ip netns add " + name)) {
      why_not = "`ip netns add` failed (no CAP_SYS_ADMIN?)";
      return nullptr;  // the destructor removes the ones made so far
    }
    lab->names_[ns] = name;
  }
  const std::string P = lab->name(LabNs::Pub), NA = lab->name(LabNs::NatA), NB = lab->name(LabNs::NatB),
                    A = lab->name(LabNs::PrivA), B = lab->name(LabNs::PrivB);
  // `fully-random` is nftables' spelling of a fresh port per mapping.
  const auto masquerade = [](NatMode m) {
    return std::string("nft add rule ip nat post oifname out masquerade") +
           (m == NatMode::RandomFully ? " fully-random" : "");
  };
  const std::vector<std::string> steps = {
      // the public side and its two links
      "ip -n " + NA + " link add out type veth peer name ta netns " + P,
      "ip -n " + NB + " link add out type veth peer name tb netns " + P,
      "ip -n " + P + " addr add 198.51.100.1/24 dev ta",
      "ip -n " + P + " addr add 192.0.2.1/24 dev tb",
      "ip -n " + NA + " addr add " + ip4(kPublicA) + "/24 dev out",
      "ip -n " + NB + " addr add " + ip4(kPublicB) + "/24 dev out",
      "ip -n " + P + " addr add " + ip4(kCoordinator) + "/32 dev lo",
      "ip -n " + P + " addr add " + ip4(kProbe1) + "/32 dev lo",
      "ip -n " + P + " addr add " + ip4(kProbe2) + "/32 dev lo",
      // the private sides
      "ip -n " + A + " link add eth0 type veth peer name in netns " + NA,
      "ip -n " + B + " link add eth0 type veth peer name in netns " + NB,
      "ip -n " + A + " addr add " + ip4(kPrivateA) + "/24 dev eth0",
      "ip -n " + B + " addr add " + ip4(kPrivateB) + "/24 dev eth0",
      "ip -n " + NA + " addr add 10.0.1.1/24 dev in",
      "ip -n " + NB + " addr add 10.0.2.1/24 dev in",
      "ip -n " + P + " link set ta up",
      "ip -n " + P + " link set tb up",
      "ip -n " + NA + " link set out up",
      "ip -n " + NA + " link set in up",
      "ip -n " + NB + " link set out up",
      "ip -n " + NB + " link set in up",
      "ip -n " + A + " link set eth0 up",
      "ip -n " + B + " link set eth0 up",
      "ip -n " + A + " route add default via 10.0.1.1",
      "ip -n " + B + " route add default via 10.0.2.1",
      "ip -n " + NA + " route add default via 198.51.100.1",
      "ip -n " + NB + " route add default via 192.0.2.1",
  };
  for (const auto& [ns, tag] : kinds) {
    if (!lab->exec(ns, "ip link set lo up") || !lab->exec(ns, "sysctl -qw net.ipv4.conf.all.rp_filter=0") ||
        !lab->exec(ns, "sysctl -qw net.ipv4.conf.default.rp_filter=0")) {
      why_not = "loopback or sysctl setup failed in " + lab->name(ns);
      return nullptr;
    }
  }
  for (const auto& s : steps) {
    if (!sh(s)) {
      why_not = "setup step failed: " + s;
      return nullptr;
    }
  }
  for (LabNs ns : {LabNs::Pub, LabNs::NatA, LabNs::NatB}) {
    if (!lab->exec(ns, "sysctl -qw net.ipv4.ip_forward=1")) {
      why_not = "forwarding could not be enabled in " + lab->name(ns);
      return nullptr;
    }
  }
  for (auto [ns, mode] : {std::pair{LabNs::NatA, a}, std::pair{LabNs::NatB, b}}) {
    if (!lab->exec(ns, "nft add table ip nat") ||
        !lab->exec(ns, "nft add chain ip nat post '{ type nat hook postrouting priority 100 ; policy accept ; }'") ||
        !lab->exec(ns, masquerade(mode))) {
      why_not = "nftables masquerade could not be installed in " + lab->name(ns);
      return nullptr;
    }
  }
  return lab;
}

NatLab::~NatLab() {
  // Threads inside the namespaces end first; the nodes on them are gone by
  // now (a test declares the lab before its nodes).
  runtimes_.clear();
  for (const auto& [ns, name] : names_) sh("ip netns del " + name);
}

bool NatLab::exec(LabNs ns, const std::string& command) const {
  return sh("ip netns exec " + name(ns) + " " + command);
}

std::shared_ptr<rt::Runtime> NatLab::runtime_in(LabNs ns) {
  if (auto it = runtimes_.find(ns); it != runtimes_.end()) return it->second;
  auto runtime = zav::testing::small_runtime(std::string("lab-") + name(ns).substr(6, 3), 1);
  const bool entered =
      zav::testing::run_within(runtime, base::Duration::from_secs(10), enter("/run/netns/" + name(ns)));
  EXPECT_TRUE(entered) << "setns into " << name(ns);
  runtimes_[ns] = runtime;
  return runtime;
}

}  // namespace zav::zura::testing
