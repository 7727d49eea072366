/*
 * Serves parts of a file through one current window, recorded in ZoMmap as address, length and
 * file offset. Whole-file and object requests reuse that window when it covers them; otherwise
 * they map a new one first and only then unmap the old, so a failed mapping leaves the old window
 * usable. Such a swap invalidates pointers handed out earlier. Sizes are read from the descriptor
 * when needed, so growth of the file is noticed; extending changes the file but not the window.
 */
#include "foundation/sys/zo_mmap.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_file.h"

#define MMAP_TRACE(level, ...) ZO_TRACE(sysLinkSupport_level, level, __VA_ARGS__)

namespace
{

// mmap accepts only page-aligned file offsets, so window starts are rounded down to a multiple of
// this.
constexpr uint32_t PAGE = 4096;

unsigned long addr(const void *p)
{
    return reinterpret_cast<unsigned long>(p);
}

// Swaps the new mapping in for the old one.
void replaceWindow(ZoMmap *m, void *address, uint32_t length, uint32_t offset)
{
    // Null means that there is no window yet. The old length is needed for the unmapping, so the
    // fields are overwritten only afterwards.
    if (m->address != nullptr) {
        munmap(m->address, m->length);
    }
    m->address = address;
    m->length = length;
    m->offset = offset;
}

// Maps part of the file with the mapping's protection; nullptr, traced, on
// failure. (The whole-file and segment mappings have always traced the
// offset as 0.)
void *mapShared(const ZoMmap *m, uint32_t length, uint32_t offset)
{
    const int prot = zoMmapProtection(m->type);
    void *p = mmap(nullptr, length, prot, MAP_SHARED, m->fd, offset);
    // mmap signals failure with MAP_FAILED, which is not null; it is turned into nullptr here so
    // that callers need only a null test.
    if (p == MAP_FAILED) {
        int err = errno;
        MMAP_TRACE(ZO_PRINTER_ERROR, "mmap(0, %u, %u, MAP_SHARED, %d, 0) failed [errno=%d, %s]\n",
                   length, static_cast<unsigned>(prot), m->fd, err, strerror(err));
        return nullptr;
    }
    return p;
}

} // namespace

int zoMmapProtection(uint32_t type)
{
    switch (type) {
    case ZO_MMAP_MAPPING_READ_ONLY:
        return PROT_READ;
    case ZO_MMAP_MAPPING_WRITE_ONLY:
        return PROT_WRITE;
    // Reached for read-write mappings; zoMmapConstruct has refused unknown types.
    default:
        return PROT_READ | PROT_WRITE;
    }
}

// Picks the page-aligned part of the file to map around an object. The object must lie within the
// file: then the window does too, and fileSize - s cannot wrap.
void zoMmapObjectWindow(uint64_t offset, uint64_t size, uint64_t fileSize, uint64_t *start,
                        uint64_t *length)
{
    // Starts some way ahead of the object, so that a later request for a slightly lower offset can
    // hit the same window; near the start of the file it begins at 0.
    uint64_t s = offset < ZO_MMAP_OBJECT_LEAD ? 0 : offset - ZO_MMAP_OBJECT_LEAD;
    // A start of 10000 is lowered by 1808 to 8192.
    s -= s % PAGE;
    const uint64_t window = ZO_MMAP_OBJECT_WINDOW;
    uint64_t len = fileSize - s < window ? fileSize - s : window;
    // An object too long for the usual window gets a longer one: no address
    // is handed out whose bytes are not all mapped.
    if (offset + size > s + len) {
        len = offset + size - s;
    }
    *start = s;
    *length = len;
}

ZoMmap *zoMmapConstruct(int fd, uint32_t type)
{
    if (type != ZO_MMAP_MAPPING_READ_ONLY && type != ZO_MMAP_MAPPING_WRITE_ONLY &&
        type != ZO_MMAP_MAPPING_READ_WRITE) {
        MMAP_TRACE(ZO_PRINTER_ERROR, "unknown mapping type %u\n", type);
        return nullptr;
    }
    // The zeroed block leaves the address null, the mark for no window.
    auto *m = static_cast<ZoMmap *>(bvCalloc(1, sizeof(ZoMmap)));
    if (m == nullptr) {
        MMAP_TRACE(ZO_PRINTER_ERROR, "zoCalloc(1, %d) failed\n", static_cast<int>(sizeof(ZoMmap)));
        return nullptr;
    }
    // The descriptor is only borrowed: zoMmapDestruct unmaps and frees but does not close it, and
    // it must stay open as long as the object is used.
    m->fd = fd;
    m->type = type;
    return m;
}

void zoMmapDestruct(ZoMmap *m)
{
    if (m == nullptr) {
        return;
    }
    if (m->address != nullptr) {
        munmap(m->address, m->length);
    }
    bvFree(m);
}

int zoMmapFD(const ZoMmap *m)
{
    return m->fd;
}

int zoMmapGetSize(const ZoMmap *m, uint32_t *size)
{
    struct stat st;
    if (fstat(m->fd, &st) != 0) {
        int err = errno;
        MMAP_TRACE(ZO_PRINTER_ERROR, "fstat(%d) failed [errno=%d, %s]\n", m->fd, err,
                   strerror(err));
        return -1;
    }
    *size = static_cast<uint32_t>(st.st_size);
    return 0;
}

int zoMmapGet(ZoMmap *m, void **address, uint32_t *size)
{
    uint32_t fileSize = 0;
    if (zoMmapGetSize(m, &fileSize) != 0) {
        MMAP_TRACE(ZO_PRINTER_ERROR, "zoMmapGetSize() failed\n");
        return -1;
    }
    *size = fileSize;
    // An empty file counts as success with a null address, so callers must look at the size before
    // using the pointer.
    if (fileSize == 0) {
        MMAP_TRACE(ZO_PRINTER_DEBUG, "%d: file size is zero\n", m->fd);
        *address = nullptr;
        return 0;
    }
    // The window in place serves only when it is a whole-file view, i.e.
    // starts at the beginning of the file.
    if (m->address != nullptr && m->offset == 0 && m->length >= fileSize) {
        *address = m->address;
        return 0;
    }
    // Mapping beyond the end lets the file grow by that much before a new window is needed.
    // Touching pages wholly past the end of the file raises SIGBUS, so callers must keep to the
    // returned size, not the mapped length. The sum is taken in 64 bits because it may exceed 32
    // before it is capped.
    uint64_t wanted = static_cast<uint64_t>(fileSize) + ZO_MMAP_GROW_ROOM;
    uint32_t length = wanted > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(wanted);
    void *p = mapShared(m, length, 0);
    if (p == nullptr) {
        return -1;
    }
    // Traced before the swap, while m still describes the old window.
    MMAP_TRACE(ZO_PRINTER_DEBUG, "%d: remapped %lx (%u) -> %lx (%u)\n", m->fd, addr(m->address),
               m->length, addr(p), length);
    replaceWindow(m, p, length, 0);
    *address = p;
    return 0;
}

int zoMmapGetSegment(ZoMmap *m, uint32_t length, uint32_t offset)
{
    if (offset % PAGE != 0) {
        ZO_TRACE_CORE("Page offset should be multiple of 4096\n");
    }
    if (m->address != nullptr) {
        ZO_TRACE_CORE("Address already mapped\n");
    }
    uint32_t fileSize = 0;
    if (zoMmapGetSize(m, &fileSize) != 0) {
        MMAP_TRACE(ZO_PRINTER_ERROR, "zoMmapGetSize() failed\n");
        return -1;
    }
    // A start past the end of the file returns 0 with a null address and length 0, so the return
    // value alone does not show that anything is mapped.
    if (offset > fileSize) {
        m->address = nullptr;
        m->length = 0;
        m->offset = offset;
        return 0;
    }
    // Written as a subtraction, which cannot wrap after the check above, while offset + length
    // could. For a file of 10000 bytes and offset 8192, a length of 4096 is cut to 1808.
    if (length > fileSize - offset) {
        length = fileSize - offset;
    }
    void *p = mapShared(m, length, offset);
    if (p == nullptr) {
        return -1;
    }
    MMAP_TRACE(ZO_PRINTER_DEBUG, "%d: Segmapped %lx (%u) -> %lx (%u)\n", m->fd, addr(m->address),
               m->length, addr(p), length);
    m->address = p;
    m->length = length;
    m->offset = offset;
    return 0;
}

int __zoMmapGetObject(ZoMmap *m, uint32_t offset, uint32_t length, void **address)
{
    // Taken in 64 bits, since two 32-bit values can add up to more than 32 bits hold and a wrapped
    // end would pass the checks below.
    const uint64_t end = static_cast<uint64_t>(offset) + length;
    // A window at 8192 of 4096 bytes covers an object at 9000 of 100 bytes, as 9100 is below
    // 12288; its address is the window's plus 808.
    if (m->address != nullptr && m->offset <= offset &&
        end <= static_cast<uint64_t>(m->offset) + m->length) {
        *address = static_cast<char *>(m->address) + (offset - m->offset);
        return 0;
    }
    uint32_t fileSize = 0;
    if (zoMmapGetSize(m, &fileSize) != 0) {
        MMAP_TRACE(ZO_PRINTER_ERROR, "zoMmapGetSize() failed\n");
        return -1;
    }
    // Also establishes what zoMmapObjectWindow requires of its arguments.
    if (end > fileSize) {
        MMAP_TRACE(ZO_PRINTER_ERROR, "Object is not in file: %u + %u > %u\n", offset, length,
                   fileSize);
        *address = nullptr;
        return -1;
    }
    uint64_t windowStart = 0;
    uint64_t windowLen = 0;
    zoMmapObjectWindow(offset, length, fileSize, &windowStart, &windowLen);
    // Narrowing loses nothing: the window ends no later than the file, whose size is a 32-bit
    // value here.
    const uint32_t start = static_cast<uint32_t>(windowStart);
    const uint32_t windowLength = static_cast<uint32_t>(windowLen);
    int prot = zoMmapProtection(m->type);
    void *p = mmap(nullptr, windowLength, prot, MAP_SHARED, m->fd, start);
    if (p == MAP_FAILED) {
        int err = errno;
        MMAP_TRACE(ZO_PRINTER_ERROR, "mmap(0, %u, %u, MAP_SHARED, %d, %u) failed [errno=%d, %s]\n",
                   windowLength, static_cast<unsigned>(prot), m->fd, start, err, strerror(err));
        return -1;
    }
    MMAP_TRACE(ZO_PRINTER_DEBUG, "%d: remapped %lx (%u @ %u) -> %lx (%u @ %u)\n", m->fd,
               addr(m->address), m->length, m->offset, addr(p), windowLength, start);
    // Pointers from earlier calls die here, so a caller must not hold one object's address while
    // asking for another.
    replaceWindow(m, p, windowLength, start);
    *address = static_cast<char *>(p) + (offset - start);
    return 0;
}

int zoMmapExtend(ZoMmap *m, uint32_t size)
{
    uint32_t fileSize = 0;
    if (zoMmapGetSize(m, &fileSize) != 0) {
        MMAP_TRACE(ZO_PRINTER_ERROR, "zoMmapGetSize() failed\n");
        return -1;
    }
    // Never shrinks the file; one that is already large enough is left alone.
    if (fileSize >= size) {
        return 0;
    }
    // Writing one byte at the last position sets the new size, and the gap reads as zeros. Growing
    // from 4096 to 10000 seeks to 9999. The size is above 0 here, so the subtraction cannot wrap.
    if (zoLseek(m->fd, static_cast<int64_t>(size) - 1, SEEK_SET) == -1) {
        MMAP_TRACE(ZO_PRINTER_ERROR, "zoLseek(%d, %u, ZO_SEEK_SET) failed\n", m->fd, size - 1);
        return -1;
    }
    const char zero = 0;
    if (zoWrite(m->fd, &zero, 1) != 1) {
        MMAP_TRACE(ZO_PRINTER_ERROR, "zoWrite(%d) failed\n", m->fd);
        return -1;
    }
    return 0;
}
