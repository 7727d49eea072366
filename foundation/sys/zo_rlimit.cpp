/*
 * Reads and changes the process's limits on file size and open descriptors. The setters first read
 * the current pair and then replace only its soft value, so the hard limit is written back
 * unchanged.
 */
#include "foundation/sys/zo_rlimit.h"

#include <cerrno>
#include <cstring>
#include <sys/resource.h>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"

namespace {

bool getLimit(int resource, struct rlimit *limit)
{
    if (getrlimit(resource, limit) == 0) {
        return true;
    }
    int err = errno;
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "getrlimit() failed [errno=%d, %s]\n", err,
             strerror(err));
    return false;
}

} // namespace

uint32_t zoGetFileSizeLimit(void)
{
    struct rlimit limit;
    if (!getLimit(RLIMIT_FSIZE, &limit)) {
        return 0;
    }
    // Keeps the low 32 bits: a limit of 5 GiB (5368709120) comes out as 1073741824. A result of 0
    // can also mean that the limit could not be read.
    return static_cast<uint32_t>(limit.rlim_cur);
}

// Either pointer may be NULL when that value is not wanted; on failure neither is written.
int zoGetFDRlimit(uint32_t *soft, uint32_t *hard)
{
    struct rlimit limit;
    if (!getLimit(RLIMIT_NOFILE, &limit)) {
        return -1;
    }
    if (soft != nullptr) {
        *soft = static_cast<uint32_t>(limit.rlim_cur);
    }
    if (hard != nullptr) {
        *hard = static_cast<uint32_t>(limit.rlim_max);
    }
    return 0;
}

int zoSetFDRlimit(uint32_t n)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "cannot get system max fds\n");
        return -1;
    }
    // With a hard limit of 4096, 5000 is refused here and 1024 goes on to setrlimit.
    if (n > limit.rlim_max) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "cannot set FD mad to %d above %d\n",
                 static_cast<int>(n), static_cast<int>(limit.rlim_max));
        return -1;
    }
    limit.rlim_cur = n;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "cannot set system max fds to %d\n",
                 static_cast<int>(n));
        return -1;
    }
    return 0;
}

int zoMaximizeFdRlimit(void)
{
    struct rlimit limit;
    if (!getLimit(RLIMIT_NOFILE, &limit)) {
        return -1;
    }
    // Raising the soft limit as far as the hard one needs no privilege.
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "setrlimit() failed [errno=%d, %s]\n",
                 err, strerror(err));
        return -1;
    }
    return 0;
}
