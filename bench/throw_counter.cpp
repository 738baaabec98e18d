// Counts the C++ exceptions this process throws, for benchmarks that must
// show a steady state which never unwinds. Every throw passes through here
// on its way to the C++ runtime's own __cxa_throw; exported, so that the
// throws of the shared libraries count too.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <typeinfo>

#include "throw_counter.h"

namespace {

std::atomic<uint64_t> g_throws{0};

using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));

ThrowFn real_throw() {
  static const ThrowFn fn = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return fn;
}

}  // namespace

extern "C" [[noreturn]] __attribute__((visibility("default"))) void __cxa_throw(void* thrown, std::type_info* type, void (*destroy)(void*)) {
  g_throws.fetch_add(1, std::memory_order_relaxed);
  ThrowFn fn = real_throw();
  if (fn == nullptr) std::abort();
  fn(thrown, type, destroy);
  std::abort();  // the real one never returns
}

namespace zav::bench {

uint64_t exceptions_thrown() { return g_throws.load(std::memory_order_relaxed); }

}  // namespace zav::bench
