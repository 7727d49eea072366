#include "foundation/base/memory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/base/printer.h"

void *bvMalloc(size_t size)
{
    void *p = malloc(size);
    if (p == nullptr) {
        int err = errno;
        ZO_TRACE(globalPrinterLevel, ZO_PRINTER_ERROR, "malloc(%zu) failed [errno=%d, %s]\n", size,
                 err, strerror(err));
    }
    return p;
}

void *bvCalloc(size_t count, size_t size)
{
    void *p = calloc(count, size);
    if (p == nullptr) {
        int err = errno;
        ZO_TRACE(globalPrinterLevel, ZO_PRINTER_ERROR, "calloc(%zu, %zu) failed [errno=%d, %s]\n",
                 count, size, err, strerror(err));
    }
    return p;
}

void bvFree(void *ptr)
{
    free(ptr);
}

void *bvRealloc(void *ptr, size_t size)
{
    return realloc(ptr, size);
}
