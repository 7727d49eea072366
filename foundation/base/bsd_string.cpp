#include "foundation/base/bsd_string.h"

#if !ZO_LIBC_HAS_STRLCPY

extern "C" size_t strlcpy(char *dst, const char *src, size_t size)
{
    size_t srcLen = strlen(src);
    if (size != 0) {
        size_t n = srcLen < size - 1 ? srcLen : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return srcLen;
}

extern "C" size_t strlcat(char *dst, const char *src, size_t size)
{
    // A destination without a terminator inside its size counts as size
    // characters long and is left as it is.
    size_t dstLen = strnlen(dst, size);
    size_t srcLen = strlen(src);
    if (dstLen == size) {
        return size + srcLen;
    }
    size_t room = size - dstLen - 1;
    size_t n = srcLen < room ? srcLen : room;
    memcpy(dst + dstLen, src, n);
    dst[dstLen + n] = '\0';
    return dstLen + srcLen;
}

#endif
