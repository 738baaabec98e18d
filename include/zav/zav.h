/* zav: the flat C interface.
 *
 * Conventions for every function declared here:
 * - Results are signed 32-bit codes unless a function says otherwise: 0, a
 *   count or a length on success, a negative code on failure. Each family
 *   lists its codes beside its functions. Out-parameters come after the
 *   inputs they answer and are written only on success unless a function
 *   says otherwise.
 * - Texts handed to the caller are NUL-terminated UTF-8 on the heap, paired
 *   with a size_t* out-parameter that receives the length without the NUL.
 *   The caller owns them and releases them with zav_free_string. A text that
 *   would contain a NUL byte is not handed out (code -99).
 * - Byte buffers handed to the caller have exactly their length; an empty
 *   result is a NULL pointer with length 0. The caller releases them with
 *   zav_free_bytes.
 * - Opaque handles come from zav_*_new / zav_*_open and are released by the
 *   matching zav_*_free.
 * - Input texts are NUL-terminated UTF-8 owned by the caller and copied when
 *   kept; configuration is JSON text. Buffers are pointer and length.
 * - Callbacks are a function pointer plus a void* context passed back as is.
 * - Every function may be called from any thread. Functions that wait must
 *   not be called from a thread of one of the library's own runtimes (from
 *   inside a callback, say): the process stops with a "FATAL:" line.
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

/* The library's version, "0.1.0". A static string: do not free it. */
ZAV_EXPORT const char* zav_version(void);

/* Releases a text handed out by this library. NULL is ignored. Never pass a
 * string the library did not allocate (such as zav_version's) or one already
 * released. */
ZAV_EXPORT void zav_free_string(char* s);

/* Releases a byte buffer of `len` bytes handed out by this library. Does
 * nothing when `data` is NULL or `len` is 0. */
ZAV_EXPORT void zav_free_bytes(uint8_t* data, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* ZAV_ZAV_H */
