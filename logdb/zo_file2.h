// The log database's own layer over the large-file system calls, so that
// index and packet-data files can pass 2 GiB and every failure is traced at
// the log database's level. Each call makes one system call (or two),
// traces a failure and returns; none retries. Open flags are the
// foundation's ZO_FD_* set; whence 0, 1, 2 are SEEK_SET, SEEK_CUR, SEEK_END.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "foundation/sys/zo_file.h"

// A symbolic link is refused before anything is opened, whatever report
// says; other failures are traced only when report is not 0.
int zoOpen_2(const char *path, unsigned flags, mode_t mode, int report);
int zoOpen2(const char *path, unsigned flags, mode_t mode);
// Bytes read; 0 at the end of the file and after any error.
ssize_t zoRead2(int fd, void *buffer, size_t n);
ssize_t zoWrite2(int fd, const void *data, size_t n);
// The new position's low 32 bits, or -1. The offset is unsigned, so this
// never moves backwards; zoLseek3 takes a full signed offset.
int64_t zoLseek2(int fd, uint32_t offset, int whence);
int64_t zoLseek3(int fd, int64_t offset, int whence);
int zoClose2(int fd);
int zoRemove2(const char *path);
int zoFtruncate2(int fd, uint32_t length);
// Sizes are the low 32 bits of the file's.
int zoFileSize2_2(const char *path, uint32_t *size);
int zoFileSize_2(int fd, uint32_t *size);
// ZO_TRUE for an existing regular file (links followed).
int zoTestFile2(const char *path);
// The soft file-size limit, all ones when unlimited or beyond 32 bits.
uint32_t zoGetFileSizeLimit2(void);
