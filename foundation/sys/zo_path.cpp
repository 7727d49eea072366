/*
 * Thin wrappers over the POSIX path calls that report failures through ZO_TRACE instead of leaving
 * the caller to read errno. The zoTest functions answer 1 or 0 and stay silent. Most of the others
 * return 0 or -1, and they copy errno into a local before tracing, because later calls may
 * overwrite it. The larger operations build on the small ones: zoGetFifoFD calls zoMakePath, which
 * walks the path with zoTestDir, zoTestSymlink and zoMakeDir.
 */
#include "foundation/sys/zo_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_file.h"

namespace {

// Compares the whole S_IFMT field, since file types are numbers and not separate flags: on Linux a
// socket (0140000) contains the bit of a regular file (0100000). A path that cannot be stat'ed
// counts as false.
bool statIs(const char *path, mode_t type)
{
    struct stat st;
    return stat(path, &st) == 0 && (st.st_mode & S_IFMT) == type;
}

} // namespace

int zoTestSymlink(const char *path)
{
    // lstat looks at the link itself, so a link whose target is missing still gives 1 here, while
    // the tests based on stat give 0.
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode) ? 1 : 0;
}

int zoTestDir(const char *path)
{
    return statIs(path, S_IFDIR) ? 1 : 0;
}

int zoTestPipe(const char *path)
{
    return statIs(path, S_IFIFO) ? 1 : 0;
}

int zoTestExecutable(const char *path)
{
    struct stat st;
    // Directories often carry execute bits too, hence the regular-file check. Only the owner's bit
    // counts: mode 0070 gives 0, whoever is asking.
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) ? 1 : 0;
}

int zoTestFile(const char *path)
{
    return statIs(path, S_IFREG) ? 1 : 0;
}

int zoRemove(const char *path)
{
    if (remove(path) == 0) {
        return 0;
    }
    int err = errno;
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "remove(%s) failed [errno=%d, %s]\n", path,
             err, strerror(err));
    return -1;
}

int zoRename(const char *from, const char *to)
{
    if (rename(from, to) == 0) {
        return 0;
    }
    int err = errno;
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "rename(%s, %s) failed [errno=%d, %s]\n",
             from, to, err, strerror(err));
    return -1;
}

int zoRenameFile(const char *from, const char *to)
{
    // Two names of one file (or one path twice): removing the source name
    // below would remove the only file. There is nothing to do.
    struct stat a, b;
    // lstat keeps a symbolic link distinct from the file it points to, so a target that is a link
    // to the source is still replaced.
    if (lstat(from, &a) == 0 && lstat(to, &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
        return 0;
    }
    // The new link is made beside the target and renamed over it, so the
    // target is replaced in one step and is never gone when the link fails.
    char spare[4096];
    // The spare name lies in the target's directory, which keeps the rename within one file
    // system. With target "/d/b" and process 42 it is "/d/b.zoRename.42".
    int n = snprintf(spare, sizeof(spare), "%s.zoRename.%ld", to, static_cast<long>(getpid()));
    // This value survives only when the spare name does not fit the buffer; the branches below
    // overwrite it otherwise.
    int err = ENAMETOOLONG;
    if (n > 0 && static_cast<size_t>(n) < sizeof(spare) && link(from, spare) == 0) {
        if (rename(spare, to) == 0) {
            err = 0;
        } else {
            err = errno;
            // Drops the extra link so that a failed rename leaves no stray name; err was saved
            // first because unlink may change errno.
            unlink(spare);
        }
    } else if (n > 0 && static_cast<size_t>(n) < sizeof(spare)) {
        err = errno;
    }
    if (err != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_WARN, "link(%s, %s) failed [errno=%d, %s]\n",
                 from, to, err, strerror(err));
        return -1;
    }
    // From here on the target already holds the new file, so -1 from this step means that both
    // names exist, not that the target is unchanged.
    if (unlink(from) != 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_WARN, "unlink(%s) failed [errno=%d, %s]\n", from,
                 err, strerror(err));
        return -1;
    }
    return 0;
}

// Returns 0 even when the link could not be made; the trace line is the only sign of failure, so a
// caller that depends on the link has to test for it.
int zoSymlink(const char *target, const char *linkPath)
{
    if (symlink(target, linkPath) != 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_WARN, "Cannot create symlink %s -->> %s, %s\n",
                 linkPath, target, strerror(err));
    }
    return 0;
}

int zoMakeFifo(const char *path, mode_t mode)
{
    // The mode is set afterwards rather than by clearing the process's
    // file-creation mask, which would stay cleared for every later file of
    // every thread.
    if (mkfifo(path, mode) != 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "mkfifo(%s, %d) failed [errno=%d, %s]\n", path, static_cast<int>(mode), err,
                 strerror(err));
        return -1;
    }
    // mkfifo masks the mode: 0666 under a mask of 027 gives 0640, and chmod brings it back to
    // 0666. If chmod fails, the FIFO stays on disk.
    if (chmod(path, mode) != 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "chmod(%s, 0%o) failed [errno=%d, %s]\n",
                 path, static_cast<unsigned>(mode), err, strerror(err));
        return -1;
    }
    return 0;
}

int zoMakeDir(const char *path, mode_t mode)
{
    if (mkdir(path, mode) == 0) {
        return 0;
    }
    int err = errno;
    // EEXIST is success whatever the entry is, even a plain file, so 0 does not prove that path is
    // a directory.
    if (err == EEXIST || err == ENOSYS) {
        return 0;
    }
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "mkdir(%s, 0%o) failed [errno=%d, %s]\n",
             path, static_cast<unsigned>(mode), err, strerror(err));
    return -1;
}

int zoRemoveDir(const char *path)
{
    if (rmdir(path) == 0) {
        return 0;
    }
    int err = errno;
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
             "zoRemoveDir: rmdir(%s) failed [errno=%d, %s]\n", path, err, strerror(err));
    return -1;
}

int zoMakePath(const char *path, mode_t mode)
{
    if (path[0] != '/') {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "'%s' does not begin with a / - what are you doing?!\n", path);
        return -1;
    }
    const size_t length = strlen(path);
    // 255 characters plus the terminator exactly fill part, and the memcpy below relies on this
    // bound.
    if (length >= 256) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "strlen(%s) >= 256!\n", path);
        return -1;
    }
    char part[256];
    memcpy(part, path, length + 1);
    // Starts after the leading slash, which would otherwise give an empty name. Each later slash
    // is briefly turned into a terminator: "/a/b/c/" yields "/a", "/a/b" and "/a/b/c" in turn.
    for (size_t i = 1; i < length; i++) {
        if (part[i] != '/') {
            continue;
        }
        part[i] = '\0';
        if (!zoTestDir(part) && !zoTestSymlink(part) && zoMakeDir(part, mode) != 0) {
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "zoMakeDir(\"%s\", 0%o) failed\n",
                     part, static_cast<unsigned>(mode));
            return -1;
        }
        part[i] = '/';
    }
    // With a trailing slash the loop has already made the last directory. The path "/" also ends
    // here, with nothing to create.
    if (path[length - 1] == '/') {
        return 0;
    }
    if (zoMakeDir(path, mode) != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "zoMakeDir(\"%s\", 0%o) failed\n", path,
                 static_cast<unsigned>(mode));
        return -1;
    }
    return 0;
}

char *zoGetCWD(char *buffer, size_t size)
{
    if (size == 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "zoGetCWD: Buffer Size is 0\n");
        return nullptr;
    }
    char *target = buffer;
    if (target == nullptr) {
        target = static_cast<char *>(bvMalloc(size));
        if (target == nullptr) {
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, ": zoMalloc(%d) failed\n",
                     static_cast<int>(size));
            return nullptr;
        }
    }
    if (getcwd(target, size) == nullptr) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "getcwd(%lx, %d) failed [errno=%d, %s]\n",
                 reinterpret_cast<unsigned long>(buffer), static_cast<int>(size), err,
                 strerror(err));
        // Only a buffer allocated here is freed; one passed in stays the caller's on failure too.
        if (buffer == nullptr) {
            bvFree(target);
        }
        return nullptr;
    }
    return target;
}

// The working directory belongs to the process, so a change affects relative paths in every
// thread.
int zoChDir(const char *path)
{
    if (chdir(path) == 0) {
        return 0;
    }
    int err = errno;
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "chdir(%s) failed [errno=%d, %s]\n", path,
             err, strerror(err));
    return -1;
}

int zoFNMatch(const char *pattern, const char *name)
{
    // Without flags, a wildcard also matches "/" and a leading period. A mismatch gives a nonzero
    // value.
    return fnmatch(pattern, name, 0);
}

int zoGetFifoFD(const char *directory, const char *name, const char *mode)
{
    // A missing directory must be given as an absolute path, because zoMakePath refuses others.
    // The process's file-creation mask still reduces 0777. No mkfifo happens here, so zoMakeFifo
    // has to come first.
    if (!zoTestDir(directory) && zoMakePath(directory, 0777) != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "zoGetFifoFD cannnt access or create FIFO directory\n");
        return -1;
    }
    char path[1023];
    snprintf(path, sizeof(path), "%s/%s", directory, name);
    FILE *stream = zoFopen(path, mode);
    if (stream == nullptr) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "zoGetFifoFD zoFopen('%s) writeFifo failed\n", path);
        return -1;
    }
    return zoFgetFD(stream);
}
