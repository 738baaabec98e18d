#include "zav/zav.h"

#include <cstdlib>

extern "C" {

const char* zav_version(void) { return "0.1.0"; }

void zav_free_string(char* s) { std::free(s); }

void zav_free_bytes(uint8_t* data, size_t /*len*/) { std::free(data); }

}  // extern "C"
