// Exports shared by every family: the version and the release functions.
#include <cstdlib>

#include "zav/zav.h"

extern "C" {

ZAV_EXPORT const char* zav_version(void) { return "0.1.0"; }

ZAV_EXPORT void zav_free_string(char* s) {
  if (s == nullptr) return;
  // Cleared before release so the text does not read back whole from freed memory.
  s[0] = '\0';
  std::free(s);
}

ZAV_EXPORT void zav_free_bytes(uint8_t* data, size_t len) {
  if (data == nullptr || len == 0) return;
  std::free(data);
}

}  // extern "C"
