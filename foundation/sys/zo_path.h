// Path tests and path operations: removing, renaming, linking, making FIFOs
// and directories, the working directory and wildcard matching.
#pragma once

#include <cstddef>
#include <sys/types.h>

// 1 when the path itself is a symbolic link.
int zoTestSymlink(const char *path);
// These follow links: an existing directory, FIFO, regular file with the
// owner's execute bit, regular file.
int zoTestDir(const char *path);
int zoTestPipe(const char *path);
int zoTestExecutable(const char *path);
int zoTestFile(const char *path);

int zoRemove(const char *path);
int zoRename(const char *from, const char *to);
// Replaces the target by a hard link of the source, then drops the source.
int zoRenameFile(const char *from, const char *to);
int zoSymlink(const char *target, const char *linkPath);
int zoMakeFifo(const char *path, mode_t mode);
int zoMakeDir(const char *path, mode_t mode);
int zoRemoveDir(const char *path);
// Creates every missing directory of an absolute path of at most 255
// characters; a trailing "/" makes the whole path a directory too.
int zoMakePath(const char *path, mode_t mode);
// A NULL buffer is allocated with bvMalloc; the caller frees it.
char *zoGetCWD(char *buffer, size_t size);
int zoChDir(const char *path);
// 0 when the shell wildcard pattern matches the name.
int zoFNMatch(const char *pattern, const char *name);
// Opens the FIFO "<directory>/<name>" through a stream that stays open and
// returns its descriptor; the directory is created when missing.
int zoGetFifoFD(const char *directory, const char *name, const char *mode);
