/*
 * Wraps the C library's allocation, memory, math and IPv4 address functions, mainly by plain
 * calls. bvMalloc and bvCalloc add an error trace on failure; the status and format functions turn
 * numbers into names. The larger part is bvMemDefragment, which estimates free memory from the
 * machine's physical pages and the output of ps, then allocates and fills up to three quarters of
 * it, halving the request until an allocation succeeds. bvMemDefragmentUsedKiB does the summing
 * separately, on a stream of ps lines.
 */
#include "foundation/base/memory.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "foundation/base/printer.h"

void *bvMalloc(size_t size)
{
    void *p = malloc(size);
    if (p == nullptr) {
        // Copied first because the calls made for the trace may change errno.
        int err = errno;
        ZO_TRACE(globalPrinterLevel, ZO_PRINTER_ERROR, "malloc(%zu) failed [errno=%d, %s]\n", size,
                 err, strerror(err));
    }
    return p;
}

void *bvCalloc(size_t count, size_t size)
{
    void *p = calloc(count, size);
    if (p == nullptr) {
        int err = errno;
        ZO_TRACE(globalPrinterLevel, ZO_PRINTER_ERROR, "calloc(%zu, %zu) failed [errno=%d, %s]\n",
                 count, size, err, strerror(err));
    }
    return p;
}

void bvFree(void *ptr)
{
    free(ptr);
}

void *bvRealloc(void *ptr, size_t size)
{
    // On failure realloc gives null and leaves the old block allocated, so a caller must keep ptr
    // until the result is checked.
    return realloc(ptr, size);
}

int bvMemcmp(const void *a, const void *b, size_t length)
{
    // memcmp promises only the sign of its result, which the next line reduces to -1, 0 or 1.
    // Length 0 is answered without passing the pointers on.
    int r = length == 0 ? 0 : memcmp(a, b, length);
    return (r > 0) - (r < 0);
}

void *bvMemcpy(void *dst, const void *src, size_t length)
{
    return memcpy(dst, src, length);
}

void *bvMemset(void *buf, int fill, size_t length)
{
    return memset(buf, fill & 0xFF, length);
}

int bvMemoryStartup(void)
{
    return BV_MEMORY_STATUS_NO_ERRORS;
}

int bvMemoryShutdown(void)
{
    return BV_MEMORY_STATUS_NO_ERRORS;
}

const char *bvMemoryStatusToStr(int status)
{
    // Indexed by status, so the order must follow BvMemoryStatus and its last enumerator must stay
    // the bound below.
    static constexpr const char *names[] = {
        "BV_MEMORY_STATUS_NO_ERRORS",       "BV_MEMORY_MEM_ALLOC_FAILED",
        "BV_MEMORY_MUTEX_CONSTRUCT_FAILED", "BV_MEMORY_MUTEX_LOCK_FAILED",
        "BV_MEMORY_MUTEX_UNLOCK_FAILED",    "BV_MEMORY_MUTEX_DESTRUCT_FAILED",
    };
    if (status < 0 || status > BV_MEMORY_MUTEX_DESTRUCT_FAILED) {
        return "-undefined-";
    }
    return names[status];
}

const char *bvMemToStr(unsigned format, ...)
{
    static constexpr const char *names[] = {
        "BV_MEMORY_STR_FORMAT_BIN_PLAIN",
        "BV_MEMORY_STR_FORMAT_BIN_PRETTY",
        "BV_MEMORY_STR_FORMAT_HEX_PLAIN",
        "BV_MEMORY_STR_FORMAT_HEX_PRETTY",
    };
    static char result[4096];
    if (format > BV_MEMORY_STR_FORMAT_HEX_PRETTY) {
        BV_TRACE(ZO_PRINTER_ERROR, "Unknown bvMemoryToStrFormat (%u)\n", format);
        return "Unknown bvMemoryToStrFormat";
    }
    snprintf(result, sizeof(result), "%s not yet implemented", names[format]);
    return result;
}

uint64_t bvMemDefragmentUsedKiB(FILE *psOutput)
{
    // The monitor daemons show up once per thread; only their first line
    // counts.
    static constexpr const char *onceOnly[] = {
        ".guiSvrManager", ".guiSvrStatusMonitor", ".devSvrManager",
        ".devSvrStatusMonitor", ".devSvrLogWalker",
    };
    bool seen[5] = {};
    uint64_t sum = 0;
    // fgets delivers at most 79 characters, so a long line comes in several pieces; midLine marks
    // that the next piece continues one, and only the first piece is parsed.
    char piece[80];
    bool midLine = false;
    while (fgets(piece, sizeof(piece), psOutput) != nullptr) {
        size_t len = strlen(piece);
        bool endsLine = len > 0 && piece[len - 1] == '\n';
        if (midLine) {
            midLine = !endsLine; // rest of a long line: skipped
            continue;
        }
        midLine = !endsLine;
        if (endsLine) {
            piece[len - 1] = '\0';
        }
        char *p = piece;
        while (*p != '\0' && (*p < '0' || *p > '9')) {
            p++;
        }
        if (*p == '\0') {
            continue;
        }
        uint64_t rss = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            rss = rss * 10 + static_cast<uint64_t>(*p - '0');
        }
        // The whole rest of the line must equal a listed name; the same command with arguments
        // does not match and is counted each time.
        const char *command = *p == ' ' ? p + 1 : p;
        bool skip = false;
        for (int i = 0; i < 5; i++) {
            if (strcmp(command, onceOnly[i]) == 0) {
                skip = seen[i];
                seen[i] = true;
            }
        }
        if (!skip) {
            sum += rss;
        }
    }
    return sum;
}

void bvMemDefragment(void)
{
    // Sizes in units of 10 bytes, so that they fit 32 bits.
    uint64_t total64 = static_cast<uint64_t>(sysconf(_SC_PAGESIZE) / 10) *
                       static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES));
    // Clamped, because cutting to the low 32 bits could turn a very large memory into a small one.
    uint32_t total = total64 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total64);

    uint64_t usedKiB = 0;
    FILE *ps = popen("/bin/ps -eo rss= -o args=", "r");
    if (ps == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "Can't get running processes\n");
    } else {
        usedKiB = bvMemDefragmentUsedKiB(ps);
        pclose(ps);
    }
    // 1 KiB is 102.4 units of 10 bytes, taken as 102: 1000 KiB become 102000 units.
    uint64_t used64 = usedKiB * 102;
    uint32_t used = used64 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(used64);

    uint32_t bytes = 0;
    if (used < total) {
        uint32_t freeUnits = total - used;
        // 0x10000000 units are 0xA0000000 bytes, the cap; three quarters of it still fit bytes.
        double freeBytes = freeUnits > 0x10000000u ? 0xA0000000u : freeUnits * 10.0;
        bytes = static_cast<uint32_t>(freeBytes * 0.75);
    } else {
        BV_TRACE(ZO_PRINTER_NOTICE, "no free memory, skipping defragmentation\n");
    }
    // The literal 0 after %u turns units into bytes in print: 1000 units show as 10000.
    BV_TRACE(ZO_PRINTER_NOTICE, "total %u0, used %u0, bytes to defragment %u\n", total, used,
             bytes);
    while (bytes != 0) {
        void *block = bvMalloc(bytes);
        if (block != nullptr) {
            BV_TRACE(ZO_PRINTER_NOTICE, "defragmenting %u bytes\n", bytes);
            memset(block, 0, bytes);
            bvFree(block);
            break;
        }
        bytes /= 2;
        BV_TRACE(ZO_PRINTER_NOTICE, "Can't clear memory, trying with half\n");
    }
}

double bvLog(double x)
{
    return log(x);
}

int zoMemcmp(const void *a, const void *b, size_t length)
{
    return memcmp(a, b, length);
}

void *zoMemcpy(void *dst, const void *src, size_t length)
{
    return memcpy(dst, src, length);
}

void *zoMemmove(void *dst, const void *src, size_t length)
{
    return memmove(dst, src, length);
}

void *zoMemset(void *buf, int fill, size_t length)
{
    return memset(buf, fill & 0xFF, length);
}

uint32_t zoInetAddrV4(const char *text)
{
    // inet_addr gives INADDR_NONE for malformed text, the same value as for 255.255.255.255.
    return inet_addr(text);
}

char *zoInetNtoaV4(uint32_t address)
{
    struct in_addr a;
    a.s_addr = address;
    return inet_ntoa(a);
}

int zoAbs(int x)
{
    // INT_MIN must not be passed, as its absolute value does not fit an int.
    return abs(x);
}

double zoPow(double x, double y)
{
    return pow(x, y);
}

double zoLog(double x)
{
    return log(x);
}

double zoFloor(double x)
{
    return floor(x);
}
