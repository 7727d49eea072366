// Memory wrappers: every heap object of the system is obtained and returned
// through these, so that allocation failures are reported in one place.
// Beside them stand thin memory, math and address wrappers that give the
// rest of the system one naming scheme.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum BvMemoryStatus {
    BV_MEMORY_STATUS_NO_ERRORS = 0,
    BV_MEMORY_MEM_ALLOC_FAILED = 1,
    BV_MEMORY_MUTEX_CONSTRUCT_FAILED = 2,
    BV_MEMORY_MUTEX_LOCK_FAILED = 3,
    BV_MEMORY_MUTEX_UNLOCK_FAILED = 4,
    BV_MEMORY_MUTEX_DESTRUCT_FAILED = 5,
};

enum BvMemoryToStrFormat {
    BV_MEMORY_STR_FORMAT_BIN_PLAIN = 0,
    BV_MEMORY_STR_FORMAT_BIN_PRETTY = 1,
    BV_MEMORY_STR_FORMAT_HEX_PLAIN = 2,
    BV_MEMORY_STR_FORMAT_HEX_PRETTY = 3,
};

// Allocation failures are traced (error level) and give null; every caller
// checks.
void *bvMalloc(size_t size);
void *bvCalloc(size_t count, size_t size);
void bvFree(void *ptr);
void *bvRealloc(void *ptr, size_t size);

// -1, 0 or 1: the first differing byte compared as unsigned; 0 for length 0.
int bvMemcmp(const void *a, const void *b, size_t length);
void *bvMemcpy(void *dst, const void *src, size_t length);
void *bvMemset(void *buf, int fill, size_t length);

int bvMemoryStartup(void);
int bvMemoryShutdown(void);
const char *bvMemoryStatusToStr(int status);
// The format's name followed by " not yet implemented", in a static buffer
// (one caller at a time). Further arguments are ignored.
const char *bvMemToStr(unsigned format, ...);
// Pushes the page cache out by touching most of the free memory once.
void bvMemDefragment(void);
// The resident size (KiB) that bvMemDefragment counts as used, read from
// "ps -eo rss= -o args=" output.
uint64_t bvMemDefragmentUsedKiB(FILE *psOutput);
double bvLog(double x);

// Thin wrappers: no checks, no reports.
int zoMemcmp(const void *a, const void *b, size_t length);
void *zoMemcpy(void *dst, const void *src, size_t length);
void *zoMemmove(void *dst, const void *src, size_t length);
void *zoMemset(void *buf, int fill, size_t length);
// Dotted text to an IPv4 address in network order, and back (the library's
// static buffer: one caller at a time).
uint32_t zoInetAddrV4(const char *text);
char *zoInetNtoaV4(uint32_t address);
int zoAbs(int x);
double zoPow(double x, double y);
double zoLog(double x);
double zoFloor(double x);
