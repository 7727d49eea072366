// Descriptor and stream wrappers.
//
// Each wrapper makes one call, traces a failure under the sys module's level
// word and returns the call's own result. Opening never goes through a
// symbolic link, and sizes and positions are handed out as their low 32 bits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/types.h>

enum : unsigned {
    ZO_FD_RDONLY = 0x01,
    ZO_FD_WRONLY = 0x02,
    ZO_FD_RDWR = 0x04,
    ZO_FD_CREAT = 0x08,
    ZO_FD_APPEND = 0x10,
    ZO_FD_TRUNC = 0x20,
    ZO_FD_SYNC = 0x40,
    ZO_FD_NONBLOCK = 0x80,
};

// The platform open flags for a ZO_FD set (no-follow included).
int zoOpenFlags(unsigned zoFlags);

int zoOpen(const char *path, unsigned flags, mode_t mode);
// zoOpen without the failure message (a symbolic link is still reported).
int zoOpenQ(const char *path, unsigned flags, mode_t mode);
ssize_t zoRead(int fd, void *buffer, size_t size);
// 0 all n bytes read, 1 timed out (the position is put back), -1 failed.
int zoReadNWithTimeout(int fd, void *buffer, size_t n, uint32_t timeoutUsecs);
// The same, but an end of file before the first byte times out at once.
int zoReadNWithTimeout2(int fd, void *buffer, size_t n, uint32_t timeoutUsecs);
int zoReadN(int fd, void *buffer, size_t n);
ssize_t zoWrite(int fd, const void *data, size_t n);
int zoWriteN(int fd, const void *data, size_t n);
int zoClose(int fd);
// Low 32 bits of the new position, or -1.
int64_t zoLseek(int fd, int64_t offset, int whence);
int zoFtruncate(int fd, uint32_t length);
int zoSetNonBlocking(int fd, int on);
int zoPipe(int fds[2]);
int zoFileUniqueID(int fd, uint32_t id[2]);
int zoFileSize(int fd, uint32_t *size);
int zoFileSize2(const char *path, uint32_t *size);
void zoSync(void);

// Streams. A stream argument of 0, 1 or 2 stands for stdin, stdout, stderr
// in zoFprintf and zoFflush.
FILE *zoFopen(const char *path, const char *mode);
FILE *zoFDopen(int fd, const char *mode);
int zoFprintf(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
int zoFscanf(FILE *stream, const char *format, ...);
size_t zoFread(void *buffer, size_t size, size_t count, FILE *stream);
size_t zoFwrite(const void *data, size_t size, size_t count, FILE *stream);
int zoFflush(FILE *stream);
int zoFclose(FILE *stream);
int zoFgetFD(FILE *stream);
int zoFseek(FILE *stream, long offset, int whence);
