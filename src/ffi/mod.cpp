// Exports shared by every family: the version and the release functions.
#include <cstdlib>
#include <cstring>
#include <span>

#include "base/secure.h"
#include "zav/zav.h"

namespace {
constexpr char kVersion[] = "0.1.0";
}

extern "C" {

ZAV_EXPORT const char* zav_version(void) { return kVersion; }

ZAV_EXPORT void zav_free_string(char* s) {
  // The static version text is not ours to release; a host that frees it
  // anyway must not corrupt the heap.
  if (s == nullptr || s == kVersion) return;
  // Every byte is cleared, not only the first: texts such as a generated
  // keypair carry secrets that must not read back from freed memory.
  zav::base::secure_zero(std::span(reinterpret_cast<uint8_t*>(s), std::strlen(s)));
  std::free(s);
}

ZAV_EXPORT void zav_free_bytes(uint8_t* data, size_t len) {
  if (data == nullptr || len == 0) return;
  // Seeds and token bytes pass through here; cleared for the same reason.
  zav::base::secure_zero(std::span(data, len));
  std::free(data);
}

}  // extern "C"
