/*
 * Takes a snapshot of a file's stat data into a heap record, which the getters then read without
 * touching the file again. Later changes to the file do not show. A record lives until
 * zoStatDestruct frees it.
 */
#include "foundation/sys/zo_stat.h"

#include <cerrno>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"

namespace {

// Returns NULL after a trace line when memory runs out; the constructors pass that NULL on.
ZoStat *allocate()
{
    auto *stat = static_cast<ZoStat *>(bvCalloc(1, sizeof(ZoStat)));
    if (stat == nullptr) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "zoCalloc(1, %d) failed\n",
                 static_cast<int>(sizeof(ZoStat)));
    }
    return stat;
}

} // namespace

ZoStat *zoStatConstructStr(const char *path)
{
    struct stat st;
    if (::stat(path, &st) != 0) {
        return nullptr;
    }
    ZoStat *stat = allocate();
    if (stat != nullptr) {
        stat->st = st;
    }
    return stat;
}

// Unlike the path variant, a failure here is traced, for example for descriptor -1.
ZoStat *zoStatConstructFd(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "fstat(%d) failed [errno=%d, %s]\n", fd,
                 err, strerror(err));
        return nullptr;
    }
    ZoStat *stat = allocate();
    if (stat != nullptr) {
        stat->st = st;
    }
    return stat;
}

ZoStat *zoStatConstruct(int fd)
{
    return zoStatConstructFd(fd);
}

uint32_t zoStatGetSize(const ZoStat *stat)
{
    // Sizes of 4 GiB and more lose their upper bits.
    return static_cast<uint32_t>(stat->st.st_size);
}

time_t zoStatGetModTime(const ZoStat *stat)
{
    return stat->st.st_mtime;
}

// Hands out a pointer into the record itself, not a copy, so it becomes invalid with
// zoStatDestruct.
int zoStatGetStructPtr(ZoStat *stat, struct stat **record, size_t *size)
{
    *record = &stat->st;
    *size = sizeof(stat->st);
    return 0;
}

int zoStatDestruct(ZoStat *stat)
{
    bvFree(stat);
    return 0;
}
