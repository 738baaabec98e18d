// Small helpers of the trust-file tests: files in temporary folders, their
// modes, and the test binary started again as a helper process in a role.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace zav::sdk::testing {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 0777;
}

// Leaves, at `temp`, what an attacker with write access to the folder could
// have planted: a world-writable file, or a symbolic link to `target`.
enum class Planted { LooseFile, Symlink };
inline void plant(const std::filesystem::path& temp, const std::filesystem::path& target, Planted how) {
  if (how == Planted::LooseFile) {
    write_text(temp, "planted");
    ::chmod(temp.c_str(), 0666);
  } else {
    write_text(target, "target");
    ::chmod(target.c_str(), 0644);
    std::filesystem::create_symlink(target, temp);
  }
}

// The independent enrollment signer (enroll_oracle.mjs) run by Node with
// the payment tests' packages; its output text, or empty after a failure.
// Empty `node` when Node is not installed.
inline std::string node_binary() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}
inline std::filesystem::path oracle_packages() {
  return std::filesystem::path(ZAV_SOURCE_DIR) / "tests" / "payments" / "oracle";
}
inline std::string run_enroll_oracle(const std::string& node, std::string_view input) {
  zav::testing::TempDir dir;
  write_text(dir / "in.json", input);
  const std::string loader =
      "import * as ed from \"@noble/ed25519\"; import {sha512} from \"@noble/hashes/sha2.js\";"
      " ed.hashes.sha512 = sha512; globalThis.ed = ed; await import(process.argv[1]);";
  const std::string script =
      "file://" + (std::filesystem::path(ZAV_SOURCE_DIR) / "tests" / "sdk" / "enroll_oracle.mjs").string();
  const std::string cmd = "cd '" + oracle_packages().string() + "' && timeout 120 '" + node +
                          "' --input-type=module -e '" + loader + "' '" + script + "' < '" +
                          (dir / "in.json").string() + "' > '" + (dir / "out.json").string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  return read_text(dir / "out.json");
}

inline constexpr const char* kChildRoleVar = "ZAV_SDK_CHILD";
inline constexpr const char* kChildDirVar = "ZAV_SDK_CHILD_DIR";
inline constexpr const char* kChildArgVar = "ZAV_SDK_CHILD_ARG";

// This binary again, running only the helper test SdkChild.Run in `role`.
inline pid_t spawn_child(std::string_view role, const std::filesystem::path& dir, std::string_view arg = "") {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(kChildRoleVar) + "=" + std::string(role));
  env_strings.push_back(std::string(kChildDirVar) + "=" + dir.string());
  env_strings.push_back(std::string(kChildArgVar) + "=" + std::string(arg));
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SdkChild.Run";
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data());
  EXPECT_EQ(rc, 0);
  return rc == 0 ? pid : -1;
}

inline int wait_child(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zav::sdk::testing
