/* zav: the flat C interface.
 *
 * Conventions for every function declared here:
 * - Integer results are 0, a count or a length on success and a negative
 *   code on failure. Out-parameters are written only on success.
 * - Strings and buffers handed to the caller are owned by the caller and are
 *   released with zav_free_string / zav_free_bytes; nothing else frees them.
 * - Opaque handles come from zav_*_new / zav_*_open and are released by the
 *   matching zav_*_free.
 * - Configuration is passed as UTF-8 JSON text.
 * - No function unwinds into the caller.
 */
#ifndef ZAV_ZAV_H
#define ZAV_ZAV_H

#include <stddef.h>
#include <stdint.h>

#if defined(ZAV_BUILDING_LIBRARY)
#define ZAV_EXPORT __attribute__((visibility("default")))
#else
#define ZAV_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version as "MAJOR.MINOR.PATCH"; a static string, not freed. */
ZAV_EXPORT const char* zav_version(void);

/* Releases a string returned by this library. NULL is ignored. */
ZAV_EXPORT void zav_free_string(char* s);

/* Releases a buffer of `len` bytes returned by this library. NULL is ignored. */
ZAV_EXPORT void zav_free_bytes(uint8_t* data, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* ZAV_ZAV_H */
