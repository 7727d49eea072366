// Mapped files: a view of a file the caller has opened, holding at most one
// mapping (the window) at a time. The window is the whole file with 64 KiB to
// grow (zoMmapGet), one fixed segment (zoMmapGetSegment), or up to 32 MiB
// placed around an object the caller reaches by file offset
// (__zoMmapGetObject), so that large files are read without mapping them
// whole. A new window replaces the old one, and addresses handed out from
// the old one die with it. Every mapping is shared with the file.
//
// Sizes and offsets are unsigned 32-bit; the file size is the low 32 bits of
// the platform's. Traces under the sys module's level word. No lock: a
// ZoMmap belongs to one thread at a time.
#pragma once

#include <cstdint>

enum ZoMmapType : uint32_t {
    ZO_MMAP_MAPPING_READ_ONLY = 1,
    ZO_MMAP_MAPPING_WRITE_ONLY = 2,
    ZO_MMAP_MAPPING_READ_WRITE = 3,
};

enum : uint32_t {
    ZO_MMAP_GROW_ROOM = 65536,               // beyond the end of a whole-file view
    ZO_MMAP_OBJECT_LEAD = 16u * 1024 * 1024, // window start before an object
    ZO_MMAP_OBJECT_WINDOW = 32u * 1024 * 1024,
};

struct ZoMmap {
    int fd;          // the caller's; never closed here
    void *address;   // the window, or NULL
    uint32_t length; // of the window
    uint32_t offset; // file offset where the window starts
    uint32_t type;   // ZoMmapType, also the protection of every mapping
};

ZoMmap *zoMmapConstruct(int fd, uint32_t type);
void zoMmapDestruct(ZoMmap *mmap);
int zoMmapFD(const ZoMmap *mmap);
int zoMmapGetSize(const ZoMmap *mmap, uint32_t *size);
// A view of the whole file from offset 0 (NULL for an empty file); *size
// gets the file size.
int zoMmapGet(ZoMmap *mmap, void **address, uint32_t *size);
// Maps one segment into a fresh record; the window's address and length are
// read from the record afterwards. The offset must be a multiple of 4096.
int zoMmapGetSegment(ZoMmap *mmap, uint32_t length, uint32_t offset);
// The address at which the length bytes at the file offset can be read. An
// object longer than the usual window gets a window long enough for it.
int __zoMmapGetObject(ZoMmap *mmap, uint32_t offset, uint32_t length, void **address);
// The platform protection of a mapping type.
int zoMmapProtection(uint32_t type);
// Where the window for an object of size bytes at offset goes in a file of
// fileSize bytes: from a page boundary ZO_MMAP_OBJECT_LEAD before the object
// (or the file start), ZO_MMAP_OBJECT_WINDOW long or to the end of the file,
// and never shorter than the object needs. The caller has checked that the
// object lies in the file. Shared by every mapped-file layer of the system.
void zoMmapObjectWindow(uint64_t offset, uint64_t size, uint64_t fileSize, uint64_t *start,
                        uint64_t *length);
// Makes the file at least size bytes long (one zero byte written at
// size - 1); the window is not changed.
int zoMmapExtend(ZoMmap *mmap, uint32_t size);
