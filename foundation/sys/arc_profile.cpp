#include "foundation/sys/arc_profile.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "foundation/sys/zo_dir.h"

// No profiling runtime registers objects in this build, so the registry is
// empty for the life of the process: profiling is inactive, there is
// nothing to write out, export or update, and no update thread is needed.
// What does not depend on registered objects (the data directory, removal
// of its data files, the inactive export) works as it would with them.

namespace {

char gcovDataPath[1024];
char redirectPath[512];

bool isDataFile(const char *name)
{
    const size_t length = strlen(name);
    return length >= 3 && strcmp(name + length - 3, ".da") == 0;
}

} // namespace

int zoBBInitPath(void)
{
    gcovDataPath[0] = '\0';
    return 0;
}

int zoBBSpawnUpdateThread(void)
{
    return 0;
}

void zoBBUpdateTerminate(void)
{
}

void zoBBDoUpdate(void)
{
    __bb_exit_func();
}

const char *__bb_get_data_path(void)
{
    return gcovDataPath;
}

int __bb_set_data_path(const char *directory)
{
    const size_t length = directory != nullptr ? strlen(directory) : 0;
    if (length == 0 || length >= sizeof(redirectPath)) {
        return 0;
    }
    memcpy(redirectPath, directory, length + 1);
    return static_cast<int>(length);
}

int __bb_is_active(void)
{
    return 0;
}

int __bb_disable(void)
{
    return __bb_is_active();
}

int __bb_unlink_data_files(void)
{
    if (redirectPath[0] == '\0') {
        return 0;
    }
    ZoDir *dir = zoOpenDir(redirectPath);
    if (dir == nullptr) {
        return -1;
    }
    int result = 0;
    const char *name = nullptr;
    char path[sizeof(redirectPath) + 256];
    while (zoReadDir(dir, &name) == 0 && name != nullptr) {
        if (!isDataFile(name)) {
            continue;
        }
        snprintf(path, sizeof(path), "%s/%s", redirectPath, name);
        if (unlink(path) != 0) {
            result = -1;
        }
    }
    zoCloseDir(dir);
    return result;
}

void __bb_exit_func(void)
{
}

int __bb_reset_iterator(uint32_t)
{
    return 0;
}

int __bb_step(int *kind, size_t *length, uint32_t *flags, void *, size_t)
{
    if (kind == nullptr || length == nullptr) {
        return 0;
    }
    *kind = ZO_BB_KIND_NONE;
    *length = 0;
    if (flags != nullptr) {
        *flags = ZO_BB_FLAG_END_OF_TRANSFER;
    }
    printf("bbstep endblock\n");
    return 1;
}

void __bb_update_func(void)
{
}
