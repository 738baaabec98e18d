#include "ffi/runtime.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

namespace zav::ffi {
namespace {

thread_local int t_parked = 0;

[[noreturn]] void fatal_line(const std::string& line) noexcept {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

std::shared_ptr<rt::Runtime> build(Family f) {
  try {
    return rt::Runtime::create(rt::RuntimeOptions{.name = "zav-c-" + std::string(family_name(f))});
  } catch (const std::exception& e) {
    fatal_line("FATAL: building the runtime of the " + std::string(family_name(f)) + " C interface failed (" +
               e.what() + "); aborting to avoid a panic crossing the C boundary");
  }
}

}  // namespace

std::string_view family_name(Family f) noexcept {
  switch (f) {
    case Family::Bus:
      return "bus";
    case Family::Mesh:
      return "mesh";
    case Family::State:
      return "state";
    case Family::Blob:
      return "blob";
  }
  return "?";
}

bool inside_runtime_context() noexcept {
  return t_parked > 0 || rt::Runtime::in_runtime() || rt::Runtime::current() != nullptr;
}

const std::shared_ptr<rt::Runtime>& family_runtime(Family f) {
  // Never destroyed: the families' runtimes outlive every handle, and the
  // process's static teardown must not stop threads a host still uses.
  static auto* slots = new std::shared_ptr<rt::Runtime>[4];
  static std::once_flag once[4];
  auto i = static_cast<size_t>(f);
  std::call_once(once[i], [&] { slots[i] = build(f); });
  return slots[i];
}

std::shared_ptr<rt::Runtime> bus_runtime() { return build(Family::Bus); }

namespace detail {

void nested_runtime_fatal(Family f) noexcept {
  try {
    fatal_line("FATAL: the " + std::string(family_name(f)) +
               " C interface was called from inside a runtime context; aborting to avoid a "
               "nested-runtime panic crossing the C boundary");
  } catch (...) {
    fatal_line("FATAL: a C interface call was made from inside a runtime context");
  }
}

ParkedScope::ParkedScope() noexcept { ++t_parked; }
ParkedScope::~ParkedScope() { --t_parked; }

}  // namespace detail
}  // namespace zav::ffi
