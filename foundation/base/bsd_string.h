// Bounded copy and append with the OpenBSD meaning: the destination is always
// terminated (size permitting) and the result is the length that was tried,
// so a result of size or more means the text was cut.
//
// glibc has them only from 2.38 on; on an older libc the foundation supplies
// them with C linkage, on a newer one the library's own are used.
#pragma once

#include <cstddef>
#include <cstring>

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 38))
#define ZO_LIBC_HAS_STRLCPY 1
#else
#define ZO_LIBC_HAS_STRLCPY 0
extern "C" {
size_t strlcpy(char *dst, const char *src, size_t size);
size_t strlcat(char *dst, const char *src, size_t size);
}
#endif
