/*
 * Wraps a POSIX directory stream in a heap-allocated ZoDir that also keeps the last name read. A
 * stream goes from zoOpenDir through repeated zoReadDir calls, with zoRewindDir to start again,
 * and ends in zoCloseDir, which frees the ZoDir. Failures are traced with their errno text and
 * returned as null or -1.
 */
#include "foundation/sys/zo_dir.h"

#include <cerrno>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_mutex.h"

ZoMutex *globalReadDirMutex = nullptr;

ZoDir *zoOpenDir(const char *path)
{
    auto *dir = static_cast<ZoDir *>(bvCalloc(1, sizeof(ZoDir)));
    if (dir == nullptr) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "zoCalloc(1, %d) failed\n",
                 static_cast<int>(sizeof(ZoDir)));
        return nullptr;
    }
    dir->dir = opendir(path);
    if (dir->dir == nullptr) {
        // Saved at once, since the calls that follow may change errno.
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "opendir(%s) failed [errno=%d, %s]\n",
                 path, err, strerror(err));
        bvFree(dir);
        return nullptr;
    }
    return dir;
}

int zoReadDir(ZoDir *dir, const char **name)
{
    // Before the sys module has started (unit tests, tools) there is no
    // process lock; the streams themselves need none.
    ZoMutex *lock = globalReadDirMutex;
    // The pointer was read once into a local, so the unlock below matches this lock even if the
    // global is set in between.
    if (lock != nullptr && zoMutexLock(lock) != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "zoMutexLock(globalReadDirMutex) failed\n");
        return -1;
    }
    int result = 0;
    struct dirent *entry;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        entry = readdir(dir->dir);
        if (entry == nullptr || (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)) {
            break;
        }
    }
    if (entry == nullptr && errno != 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "readdir(%lx) failed [errno=%d, %s]\n",
                 reinterpret_cast<unsigned long>(dir->dir), err, strerror(err));
        // On failure *name is left as it was; the end of the directory is a success with a null
        // name.
        result = -1;
    } else if (entry == nullptr) {
        *name = nullptr;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_INFO, "end of directory (returning NULL)\n");
    } else {
        // The entry belongs to the stream and may be overwritten by the next readdir, so the
        // caller gets a copy.
        snprintf(dir->name, sizeof(dir->name), "%s", entry->d_name);
        *name = dir->name;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_INFO, "returning name: %s\n", dir->name);
    }
    // A failed unlock is only traced; the result of the read stands.
    if (lock != nullptr && zoMutexUnlock(lock) != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "zoMutexUnlock() failed\n");
    }
    return result;
}

void zoRewindDir(ZoDir *dir)
{
    rewinddir(dir->dir);
}

int zoCloseDir(ZoDir *dir)
{
    if (closedir(dir->dir) != 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "closedir(%lx) failed [errno=%d, %s]\n",
                 reinterpret_cast<unsigned long>(dir->dir), err, strerror(err));
        return -1;
    }
    bvFree(dir);
    return 0;
}
