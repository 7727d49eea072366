// Persistent hash: a hash table that lives in a file. Keys (at most 255
// bytes) and values are copied into element records that are only ever
// appended to the file, never removed. A fixed header at the start of the
// file holds 4,096 bucket heads; it is mapped and updated in place, and the
// records are read through a second mapping of the same file. Each file
// carries its user's file kind and version and the table's format number.
//
// File layout (offsets in bytes):
//   header, 32,788 bytes at 0:
//     0  file kind, u32 big-endian      4  file version, u32 big-endian
//     8  format 20020611, u32 big-endian
//     12 element count, u32 native      16 element count + 1, u32 native
//     20 4,096 bucket entries of {head, copy of head}, u32 native each:
//        the offset of the bucket's newest record, 0 when empty
//   records, appended:
//     0 next (older record of the bucket, 0 at the end), 4 copy of next,
//     8 value length, 12 key length (u8), 13 key padding (u8, 0-3),
//     14 two zero bytes, 16 key, key padding, value, zero padding to 4.
//
// Lookups trust nothing read from the file: every record must lie inside the
// file past the header, a chain must run to ever smaller offsets and be no
// longer than the element count allows, or the lookup stops with
// ZO_PHASH_MMAP_GET_OBJ_FAILED. Nothing loops or reads outside the mapping.
//
// Traces under the ds module's level word. No lock: one thread uses a table
// at a time, and a file has one writer.
#pragma once

#include <cstdint>

#include "foundation/sys/zo_mmap.h"

enum : uint32_t {
    ZO_PHASH_FORMAT_VER = 20020611,
    ZO_PHASH_NUM_BUCKETS = 4096,
    ZO_PHASH_HEADER_SIZE = 20 + ZO_PHASH_NUM_BUCKETS * 8, // 32,788
    ZO_PHASH_ELEMENT_HDR_SIZE = 16,
    ZO_PHASH_MAX_KEY_LEN = 255,
};

enum ZoPHashStatus {
    ZO_PHASH_STATUS_NO_ERRORS = 0,
    ZO_PHASH_MEM_ALLOC_FAILED = 1,
    ZO_PHASH_FILE_SIZE_FAILED = 2,
    ZO_PHASH_FILE_OPEN_FAILED = 3,
    ZO_PHASH_FILE_READ_FAILED = 4,
    ZO_PHASH_FILE_WRITE_FAILED = 5,
    ZO_PHASH_FILE_CLOSE_FAILED = 6,
    ZO_PHASH_FILE_SEEK_FAILED = 7,
    ZO_PHASH_FILE_ENUM_WRONG = 8,
    ZO_PHASH_FILE_VERSION_WRONG = 9,
    ZO_PHASH_FORMAT_VERSION_WRONG = 10,
    ZO_PHASH_MMAP_CONSTRUCT_FAILED = 11,
    ZO_PHASH_MMAP_GET_OBJ_FAILED = 12,
    ZO_PHASH_TABLE_NOT_EMPTY = 13,
    ZO_PHASH_ELEMENT_NOT_FOUND = 14,
    ZO_PHASH_ELEMENT_ALREADY_EXISTS = 15,
    ZO_PHASH_RESET_SIZE_INVALID = 16,
    // A key longer than the record's 8-bit length field.
    ZO_PHASH_KEY_TOO_LONG = 17,
    // Insert or ResetVal on a table opened read-only.
    ZO_PHASH_TABLE_READ_ONLY = 18,
};

using ZoPHashFunc = uint32_t (*)(const void *key, uint32_t keyLen);
// 1 when equal.
using ZoPHashCompFunc = int (*)(const void *key1, uint32_t len1, const void *key2, uint32_t len2);

struct zoPersistentHash {
    char path[256]; // cut to 255 characters
    ZoPHashFunc hashFunc;
    ZoPHashCompFunc compFunc;
    int fd;
    ZoMmap *headerMap;
    uint8_t *header; // the mapped header
    ZoMmap *elementMap;
    int readOnly;
};

int zoPersistentHashConstruct(zoPersistentHash **table, const char *path, uint32_t fileKind,
                              uint32_t fileVersion);
int zoReadOnlyPersistentHashConstruct(zoPersistentHash **table, const char *path, uint32_t fileKind,
                                      uint32_t fileVersion);
void zoPersistentHashDestruct(zoPersistentHash *table);
uint32_t zoPersistentHashNumElements(const zoPersistentHash *table);
int zoPersistentHashInsert(zoPersistentHash *table, const void *key, uint32_t keyLen,
                           const void *value, uint32_t valLen);
// *value points into the element mapping until the next operation on the
// table.
int zoPersistentHashFind(zoPersistentHash *table, const void *key, uint32_t keyLen, void **value,
                         uint32_t *valLen);
int zoPersistentHashResetVal(zoPersistentHash *table, const void *key, uint32_t keyLen,
                             const void *value, uint32_t valLen);
const char *zoPersistentHashStatusToStr(int status);
// The default hash of the first (keyLen & 0xFF) bytes; the bucket is its
// low 12 bits.
uint32_t zoPersistentHashFunc(const void *key, uint32_t keyLen);
