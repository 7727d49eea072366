/*
 * Walks a directory tree depth first and hands each directory and entry to a callback. Each level
 * builds its paths in its own fixed buffer, keeps its directory open while inner levels run, and
 * passes its stop word up through the caller's pointer. A non-zero stop word therefore ends the
 * loops of the outer levels in turn.
 */
#include "foundation/sys/dir_iterator.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_dir.h"

namespace {

enum { PATH_BUFFER = 512, DIR_NAME_MAX = 63 };

// Uses lstat, so a link to a directory counts as a plain entry and is not followed.
bool isRealDirectory(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

int zoDirIterator(const char *path, ZoDirIteratorFunc callback, void *user, int *stopAddress)
{
    char buffer[PATH_BUFFER];
    const size_t length = strlen(path);
    // Room for the path, its "/" and the terminator.
    if (length + 2 > sizeof(buffer)) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "path too long for a walk: %s\n", path);
        if (stopAddress != nullptr) {
            *stopAddress = -1;
        }
        return 0;
    }
    memcpy(buffer, path, length + 1);

    const char *slash = nullptr;
    // Searches backwards from the last character but one: in "/a/b" it finds index 2, and the name
    // is "b".
    for (size_t i = length > 0 ? length - 1 : 0; i-- > 0;) {
        if (path[i] == '/') {
            slash = path + i;
            break;
        }
    }
    if (slash == nullptr) {
        if (stopAddress != nullptr) {
            *stopAddress = -1;
        }
        return 0;
    }
    char dirName[DIR_NAME_MAX + 1];
    snprintf(dirName, sizeof(dirName), "%s", slash + 1);
    buffer[length] = '/';
    buffer[length + 1] = '\0';
    const size_t base = length + 1;

    ZoDir *dir = zoOpenDir(path);
    if (dir == nullptr) {
        if (stopAddress != nullptr) {
            *stopAddress = -1;
        }
        return 0;
    }

    int stop = 0;
    // A skipped directory gets no LEAVE call and returns 1, so the parent goes on with its next
    // entry; the caller's stop word is left as it was.
    if (callback(ZO_DIR_ITER_ENTER, buffer, dirName, user, &stop) == 0) {
        zoCloseDir(dir);
        return 1;
    }

    int result = 1;
    bool readFailed = false;
    while (stop == 0 && result != 0) {
        const char *name = nullptr;
        if (zoReadDir(dir, &name) != 0) {
            stop = -1;
            readFailed = true;
            break;
        }
        if (name == nullptr) {
            break;
        }
        const size_t nameLength = strlen(name);
        // With base 500 a name of 11 characters fills the 512 bytes exactly; one of 12 is refused.
        if (base + nameLength + 1 > sizeof(buffer)) {
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "path too long for a walk: %s%s\n",
                     buffer, name);
            stop = -1;
            break;
        }
        memcpy(buffer + base, name, nameLength + 1);
        if (isRealDirectory(buffer)) {
            result = zoDirIterator(buffer, callback, user, &stop);
        } else {
            result = callback(ZO_DIR_ITER_FILE, buffer, name, user, &stop);
        }
    }
    // Cuts off the last entry's name, so that LEAVE sees the same path as ENTER.
    buffer[base] = '\0';
    if (!readFailed) {
        callback(ZO_DIR_ITER_LEAVE, buffer, dirName, user, &stop);
    }
    zoCloseDir(dir);
    if (stopAddress != nullptr) {
        *stopAddress = stop;
    }
    return stop == -1 ? 0 : result;
}

const char *fileTail(const char *path)
{
    // Index 0 is not looked at, which keeps "/ab" whole.
    for (size_t i = strlen(path); i-- > 1;) {
        if (path[i] == '/') {
            return path + i + 1;
        }
    }
    return path;
}
