// A mapped view of an open file for the log database's index and
// packet-data files: one window at a time, the whole file with 64 KiB to
// grow, one segment, or a window placed around an object reached by file
// offset. Sizes and offsets are 64-bit (size_t), so files past 4 GiB are
// reachable. The descriptor stays the caller's. No lock: a ZoMmap2 belongs
// to one thread at a time.
#pragma once

#include "logdb/bv_log_db_file_end.h"
#include <cstddef>
#include <cstdint>

#include "foundation/sys/zo_mmap.h"

struct ZoMmap2 {
    int fd;
    void *map;     // the window, or NULL
    size_t len;    // of the window
    size_t offset; // file offset where the window starts
    int prot;      // ZoMmapType: 1 read, 2 write, 3 read-write
    BvLogDbFileEnd fileEnd; // how far the file reached when last looked at
};

ZoMmap2 *zoMmapConstruct2(int fd, uint32_t type);
void zoMmapDestruct2(ZoMmap2 *mmap);
int zoMmapFD2(const ZoMmap2 *mmap);
int zoMmapGetSize2(const ZoMmap2 *mmap, size_t *size);
// The whole file from offset 0 (NULL for an empty file, and no window).
int zoMmapGet2(ZoMmap2 *mmap, void **address, size_t *size);
// For an object without a window: maps length bytes at offset (a multiple
// of 4096), clipped to the file; an offset beyond the end gives an empty view.
int zoMmapGetSegment2(ZoMmap2 *mmap, size_t length, size_t offset);
// A pointer to size bytes at file offset, moving the window when needed; the
// window always holds the whole object.
int __zoMmapGetObject2(ZoMmap2 *mmap, size_t offset, size_t size, void **pointer);
// Makes the file at least size bytes long; the window is not changed.
int zoMmapExtend2(ZoMmap2 *mmap, size_t size);
