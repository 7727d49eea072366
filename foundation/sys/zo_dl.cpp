/*
 * Thin wrappers over the dynamic loader that trace the loader's own error text and hand its result
 * back unchanged.
 */
#include "foundation/sys/zo_dl.h"

#include <dlfcn.h>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"

void *zoDlopen(const char *path, int flags)
{
    void *handle = dlopen(path, RTLD_LAZY);
    if (handle == nullptr) {
        // dlerror clears its message when it is read, so it is called once and kept.
        const char *why = dlerror();
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "dlopen(\"%s\", %d) failed [%s]\n", path,
                 flags, why != nullptr ? why : "");
    }
    return handle;
}

void *zoDlsym(void *handle, const char *name)
{
    // Drops any older error, so that the text read below belongs to this lookup. A symbol whose
    // address is null also takes the failure branch, with an empty text.
    dlerror();
    void *address = dlsym(handle, name);
    if (address == nullptr) {
        const char *why = dlerror();
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_DEBUG, "dlsym(\"%s\") failed [%s]\n", name,
                 why != nullptr ? why : "");
    }
    return address;
}

int zoDlclose(void *handle)
{
    int r = dlclose(handle);
    if (r != 0) {
        const char *why = dlerror();
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "dlclose() failed [%s]\n",
                 why != nullptr ? why : "");
    }
    return r;
}
