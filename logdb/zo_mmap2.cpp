/*
 * Gives access to a file through one shared memory window per ZoMmap2, created on first use and
 * replaced when a request needs another range. The whole-file, segment and object calls all share
 * that window, so a call that replaces it invalidates the pointers handed out before. A new window
 * is mapped before the old one is released, so a failed mapping leaves the old one usable. The
 * file size is asked of the system afresh, since the file may grow or shrink between calls.
 */
#include "logdb/zo_mmap2.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "logdb/zo_file2.h"

#define MMAP2_TRACE(level, ...) ZO_TRACE(logDbLinkSupport_level, level, __VA_ARGS__)

namespace
{

unsigned long addr(const void *p)
{
    return reinterpret_cast<unsigned long>(p);
}

// Both NULL and MAP_FAILED count as no window, so neither is ever passed to munmap.
bool hasWindow(const ZoMmap2 *m)
{
    return m->map != nullptr && m->map != MAP_FAILED;
}

// Unmaps the old window first, so map must already be a finished new mapping or NULL. Callers that
// trace the old address do so before this call.
void replaceWindow(ZoMmap2 *m, void *map, size_t len, size_t offset)
{
    if (hasWindow(m)) {
        munmap(m->map, m->len);
    }
    m->map = map;
    m->len = len;
    m->offset = offset;
}

// Maps len bytes at offset with the view's protection; nullptr, traced, on
// failure (the old window stays).
void *mapShared(const ZoMmap2 *m, size_t len, size_t offset, bool traceOffset)
{
    // m->prot holds the mapping type given at construction, not PROT_ bits, so it is translated
    // for each mapping. mmap also demands that offset be a multiple of the page size.
    const int prot = zoMmapProtection(static_cast<uint32_t>(m->prot));
    void *p = mmap(nullptr, len, prot, MAP_SHARED, m->fd, static_cast<off_t>(offset));
    if (p != MAP_FAILED) {
        return p;
    }
    // Saved at once, because tracing may itself change errno.
    const int err = errno;
    if (traceOffset) {
        MMAP2_TRACE(ZO_PRINTER_ERROR, "mmap(0, %zu, %u, MAP_SHARED, %d, %zu) failed [errno=%d, %s]\n",
                    len, static_cast<unsigned>(prot), m->fd, offset, err, strerror(err));
    } else {
        MMAP2_TRACE(ZO_PRINTER_ERROR, "mmap(0, %zu, %u, MAP_SHARED, %d, 0) failed [errno=%d, %s]\n",
                    len, static_cast<unsigned>(prot), m->fd, err, strerror(err));
    }
    return nullptr;
}

int fileSize(const ZoMmap2 *m, size_t *size)
{
    if (zoMmapGetSize2(m, size) != 0) {
        MMAP2_TRACE(ZO_PRINTER_ERROR, "zoMmapGetSize2() failed\n");
        return -1;
    }
    return 0;
}

} // namespace

// Maps nothing yet; the first request does that. The descriptor is only stored, and must stay open
// for as long as the view is used.
ZoMmap2 *zoMmapConstruct2(int fd, uint32_t type)
{
    if (type != ZO_MMAP_MAPPING_READ_ONLY && type != ZO_MMAP_MAPPING_WRITE_ONLY &&
        type != ZO_MMAP_MAPPING_READ_WRITE) {
        MMAP2_TRACE(ZO_PRINTER_ERROR, "unknown mapping type %u\n", type);
        return nullptr;
    }
    auto *m = static_cast<ZoMmap2 *>(bvCalloc(1, sizeof(ZoMmap2)));
    if (m == nullptr) {
        MMAP2_TRACE(ZO_PRINTER_ERROR, "zoCalloc(1, %d) failed\n", static_cast<int>(sizeof(ZoMmap2)));
        return nullptr;
    }
    m->fd = fd;
    m->prot = static_cast<int>(type);
    return m;
}

void zoMmapDestruct2(ZoMmap2 *m)
{
    if (m == nullptr) {
        return;
    }
    // Releases the window, if there is one. The descriptor is not closed and remains the caller's.
    replaceWindow(m, nullptr, 0, 0);
    bvFree(m);
}

int zoMmapFD2(const ZoMmap2 *m)
{
    return m->fd;
}

int zoMmapGetSize2(const ZoMmap2 *m, size_t *size)
{
    struct stat st;
    if (fstat(m->fd, &st) != 0) {
        const int err = errno;
        MMAP2_TRACE(ZO_PRINTER_ERROR, "fstat(%d) failed [errno=%d, %s]\n", m->fd, err,
                    strerror(err));
        return -1;
    }
    *size = static_cast<size_t>(st.st_size);
    return 0;
}

int zoMmapGet2(ZoMmap2 *m, void **address, size_t *size)
{
    size_t total = 0;
    if (fileSize(m, &total) != 0) {
        return -1;
    }
    *size = total;
    // Success with a NULL address, so callers must check *size before reading. An existing window
    // is left in place.
    if (total == 0) {
        MMAP2_TRACE(ZO_PRINTER_DEBUG, "%d: file size is zero\n", m->fd);
        *address = nullptr;
        return 0;
    }
    // Only a whole-file view (from offset 0) long enough serves again.
    if (!hasWindow(m) || m->offset != 0 || m->len < total) {
        // The extra room lets the file grow without a new mapping: a file of 1000 bytes is mapped
        // with 1000 + ZO_MMAP_GROW_ROOM, and serves until the size exceeds that. Callers must keep
        // to *size, as whole pages past the file's end fault.
        const size_t len = total + ZO_MMAP_GROW_ROOM;
        void *p = mapShared(m, len, 0, false);
        if (p == nullptr) {
            return -1;
        }
        MMAP2_TRACE(ZO_PRINTER_DEBUG, "%d: remapped %lx (%zu) -> %lx (%zu)\n", m->fd,
                    addr(m->map), m->len, addr(p), len);
        replaceWindow(m, p, len, 0);
    }
    *address = m->map;
    return 0;
}

int zoMmapGetSegment2(ZoMmap2 *m, size_t length, size_t offset)
{
    size_t total = 0;
    if (fileSize(m, &total) != 0) {
        return -1;
    }
    // Succeeds with no window at all, so success alone doesn't mean that data is mapped. Testing
    // this first also keeps total - offset below from wrapping.
    if (offset > total) {
        replaceWindow(m, nullptr, 0, offset);
        return 0;
    }
    // Cuts the segment at the file's end: with 10000 bytes, offset 8192 and length 4096, 1808
    // bytes are mapped.
    if (length > total - offset) {
        length = total - offset;
    }
    void *p = mapShared(m, length, offset, false);
    if (p == nullptr) {
        return -1;
    }
    MMAP2_TRACE(ZO_PRINTER_DEBUG, "%d: Segmapped %lx (%zu) -> %lx (%zu)\n", m->fd, addr(m->map),
                m->len, addr(p), length);
    replaceWindow(m, p, length, offset);
    return 0;
}

int __zoMmapGetObject2(ZoMmap2 *m, size_t offset, size_t size, void **pointer)
{
    // Subtracts instead of adding, so huge values can't wrap. With a window of 8192 bytes at 4096,
    // an object of 3000 bytes at 10000 starts 5904 bytes in, where only 2288 remain, so it is not
    // inside.
    const bool inWindow = hasWindow(m) && m->offset <= offset && offset - m->offset <= m->len &&
                          size <= m->len - (offset - m->offset);
    // The file as it is now, not as it was when the window was mapped: the
    // pages of a window past a cut end fault when read.
    if (inWindow && bvLogDbFileEndReaches(&m->fileEnd, m->fd, offset + size)) {
        *pointer = static_cast<char *>(m->map) + (offset - m->offset);
        return 0;
    }
    size_t total = 0;
    if (fileSize(m, &total) != 0) {
        return -1;
    }
    if (offset > total || size > total - offset) {
        MMAP2_TRACE(ZO_PRINTER_ERROR, "Object is not in file: %zu + %zu > %zu", offset, size, total);
        *pointer = nullptr;
        return -1;
    }
    // The window covers the object and the fresh size has confirmed that the file does too, so no
    // new mapping is needed.
    if (inWindow) {
        *pointer = static_cast<char *>(m->map) + (offset - m->offset);
        return 0;
    }
    uint64_t start = 0;
    uint64_t len = 0;
    // The window may begin before the object, hence the offset - start added to the new address
    // below.
    zoMmapObjectWindow(offset, size, total, &start, &len);
    void *p = mapShared(m, len, start, true);
    if (p == nullptr) {
        return -1;
    }
    MMAP2_TRACE(ZO_PRINTER_DEBUG, "%d: remapped %lx (%zu @ %zu) -> %lx (%zu @ %zu)\n", m->fd,
                addr(m->map), m->len, m->offset, addr(p), static_cast<size_t>(len),
                static_cast<size_t>(start));
    replaceWindow(m, p, len, start);
    *pointer = static_cast<char *>(p) + (offset - start);
    return 0;
}

// Only ever grows the file. Writing one zero byte at size - 1 is enough, for example at 4095 for
// 4096, and the gap before it reads as zeros. The size check comes first so that existing data is
// not overwritten. The descriptor's file position moves, and the window is not remapped.
int zoMmapExtend2(ZoMmap2 *m, size_t size)
{
    size_t total = 0;
    if (fileSize(m, &total) != 0) {
        return -1;
    }
    if (total >= size) {
        return 0;
    }
    const char zero = 0;
    if (zoLseek3(m->fd, static_cast<int64_t>(size) - 1, SEEK_SET) == -1 ||
        zoWrite2(m->fd, &zero, 1) != 1) {
        MMAP2_TRACE(ZO_PRINTER_ERROR, "zoWrite2(%d) failed\n", m->fd);
        return -1;
    }
    return 0;
}
