/*
 * Keeps a key-value table inside one file, with chains of records hanging off the bucket heads in
 * its header. Opening checks or writes that header, then sets up two mappings of the same
 * descriptor: one holds the header for the table's lifetime, the other is asked for a record at a
 * time during a lookup. Find, insert and value reset all go through the same chain walk, so
 * duplicates and damaged links are detected in one place. An insert appends the record with
 * ordinary writes and then links it by storing into the mapped header, in that order. A value
 * reset changes the mapped bytes directly and leaves the links and counts alone.
 */
#include "foundation/containers/zo_persistent_hash.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_string.h"
#include "foundation/sys/zo_file.h"

#define PHASH_TRACE(level, ...) ZO_TRACE(dsLinkSupport_level, level, __VA_ARGS__)

namespace
{

// Offsets into the mapped header of the fields kept in native byte order. The three fields before
// them, at 0 to 11, are big-endian and are read or written just while opening.
constexpr uint32_t COUNT_AT = 12;
constexpr uint32_t COUNT_PLUS_ONE_AT = 16;
// The entry of bucket b starts at 20 + 8 * b, so the last one, 4095, starts at 32,780 and ends at
// 32,788, exactly ZO_PHASH_HEADER_SIZE.
constexpr uint32_t BUCKETS_AT = 20;

// Indexed by status value, so the order must match ZoPHashStatus. A new status needs its text at
// the same position here, or the later texts shift.
const char *const statusTexts[] = {
    "ZO_PHASH_STATUS_NO_ERRORS",     "ZO_PHASH_MEM_ALLOC_FAILED",
    "ZO_PHASH_FILE_SIZE_FAILED",     "ZO_PHASH_FILE_OPEN_FAILED",
    "ZO_PHASH_FILE_READ_FAILED",     "ZO_PHASH_FILE_WRITE_FAILED",
    "ZO_PHASH_FILE_CLOSE_FAILED",    "ZO_PHASH_FILE_SEEK_FAILED",
    "ZO_PHASH_FILE_ENUM_WRONG",      "ZO_PHASH_FILE_VERSION_WRONG",
    "ZO_PHASH_FORMAT_VERSION_WRONG", "ZO_PHASH_MMAP_CONSTRUCT_FAILED",
    "ZO_PHASH_MMAP_GET_OBJ_FAILED",  "ZO_PHASH_TABLE_NOT_EMPTY",
    "ZO_PHASH_ELEMENT_NOT_FOUND",    "ZO_PHASH_ELEMENT_ALREADY_EXISTS",
    "ZO_PHASH_RESET_SIZE_INVALID",   "ZO_PHASH_KEY_TOO_LONG",
    "ZO_PHASH_TABLE_READ_ONLY",
};

// Number of zero bytes that bring n up to a multiple of 4. For n = 5 it is (4 - 1) & 3 = 3; for n
// = 4 the outer mask turns 4 into 0, so aligned lengths get no padding.
uint32_t pad4(uint32_t n)
{
    return (4 - (n & 3)) & 3;
}

// Builds the value byte by byte, so the result does not depend on the machine's byte order and p
// needs no alignment.
uint32_t getBE(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void putBE(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Copies through memcpy because p points into raw mapped bytes, where a cast to uint32_t * could
// break alignment and aliasing rules. The value is in the order of the machine that wrote it.
uint32_t getNative(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void putNative(uint8_t *p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}

// Equality test, not an ordering: 1 means equal and 0 different, the reverse of memcmp's
// convention. Just the low 8 bits of each length count, matching the record's one-byte length
// field.
int defaultCompare(const void *key1, uint32_t len1, const void *key2, uint32_t len2)
{
    const uint32_t n = len1 & 0xFF;
    if (n != (len2 & 0xFF)) {
        return 0;
    }
    // Two empty keys are equal without calling memcmp, so their pointers are not used and may be
    // null.
    return n == 0 || std::memcmp(key1, key2, n) == 0 ? 1 : 0;
}

// One full pread, whatever the number of calls it takes; false at an early
// end of file or an error.
bool readAll(int fd, void *buffer, size_t n, off_t at)
{
    auto *p = static_cast<char *>(buffer);
    while (n > 0) {
        // pread takes its own position and leaves the descriptor's file offset where it was, so a
        // read does not disturb the place where the next write goes.
        ssize_t got = pread(fd, p, n, at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file ended before n bytes arrived, which counts as failure just like an
        // error.
        if (got <= 0) {
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
        at += got;
    }
    return true;
}

// Writes at the descriptor's current position, so the caller must have seeked first. A length of 0
// succeeds without a write, which lets empty keys, values and paddings pass through, even with a
// null pointer.
bool writeAll(int fd, const void *data, size_t n)
{
    return n == 0 || zoWrite(fd, data, n) == static_cast<ssize_t>(n);
}

// Also the cleanup for each failure in construct after the allocation, so it has to cope with a
// table that is only partly set up. The table pointer is invalid afterwards.
void release(zoPersistentHash *t)
{
    zoMmapDestruct(t->elementMap);
    zoMmapDestruct(t->headerMap);
    if (t->fd >= 0) {
        zoClose(t->fd);
    }
    bvFree(t);
}

// Shared by both public constructors. On success the caller owns *out and ends it with
// zoPersistentHashDestruct; on failure *out stays null and what was opened so far has been
// released.
int construct(zoPersistentHash **out, const char *path, uint32_t fileKind, uint32_t fileVersion,
              bool readOnly)
{
    *out = nullptr;
    auto *t = static_cast<zoPersistentHash *>(bvCalloc(1, sizeof(zoPersistentHash)));
    if (t == nullptr) {
        PHASH_TRACE(ZO_PRINTER_ERROR, "zoCalloc(1, sizeof(zoPersistentHash)) failed\n");
        return ZO_PHASH_MEM_ALLOC_FAILED;
    }
    // The zeroed allocation would leave 0 here, which is a valid descriptor. With -1, release
    // knows that there is nothing to close.
    t->fd = -1;
    t->readOnly = readOnly ? 1 : 0;
    // The hash decides which bucket a stored record hangs in, so a file can be searched only with
    // the function it was filled with.
    t->hashFunc = zoPersistentHashFunc;
    t->compFunc = defaultCompare;
    // The stored path is used for trace messages; the file itself is opened with the full path
    // argument.
    zoStrlcpy(t->path, path, sizeof(t->path));

    if (readOnly) {
        t->fd = zoOpen(path, ZO_FD_RDONLY, 0400);
        if (t->fd == -1) {
            PHASH_TRACE(ZO_PRINTER_ERROR, "zoOpen(\"%s\", ZO_FD_RDONLY, 0400) failed\n", path);
            release(t);
            return ZO_PHASH_FILE_OPEN_FAILED;
        }
    } else {
        t->fd = zoOpen(path, ZO_FD_RDWR | ZO_FD_CREAT, 0600);
        if (t->fd == -1) {
            PHASH_TRACE(ZO_PRINTER_ERROR, "zoOpen(\"%s\", ZO_FD_RDWR | ZO_FD_CREAT, 0600) failed\n",
                        path);
            release(t);
            return ZO_PHASH_FILE_OPEN_FAILED;
        }
    }
    uint32_t size = 0;
    if (zoFileSize(t->fd, &size) != 0) {
        PHASH_TRACE(ZO_PRINTER_ERROR, "zoFileSize(\"%s\") failed\n", path);
        release(t);
        return ZO_PHASH_FILE_SIZE_FAILED;
    }

    // A file too short for the header is either new or was cut off while its header was being
    // written. A writer can start it afresh, while a reader may not change it and has to give up.
    if (size < ZO_PHASH_HEADER_SIZE) {
        if (readOnly) {
            PHASH_TRACE(ZO_PRINTER_ERROR, "File size %d is wrong for (%s)\n",
                        static_cast<int>(size), path);
            release(t);
            return ZO_PHASH_FILE_SIZE_FAILED;
        }
        if (size > 0) {
            PHASH_TRACE(ZO_PRINTER_WARN,
                        "fixing prematurely terminated file %s (header not complete)\n", path);
        } else {
            PHASH_TRACE(ZO_PRINTER_DEBUG, "header does not exist - writing it now...\n");
        }
        // Zeroed memory already is an empty table: element count 0 and 4,096 buckets with head 0.
        // Just the three identifying fields have to be filled in.
        auto *fresh = static_cast<uint8_t *>(bvCalloc(1, ZO_PHASH_HEADER_SIZE));
        if (fresh == nullptr) {
            PHASH_TRACE(ZO_PRINTER_ERROR, "zoCalloc(1, sizeof(zoPersistentHash)) failed\n");
            release(t);
            return ZO_PHASH_MEM_ALLOC_FAILED;
        }
        putBE(fresh + 0, fileKind);
        putBE(fresh + 4, fileVersion);
        putBE(fresh + 8, ZO_PHASH_FORMAT_VER);
        // Writing starts at 0 and covers the full 32,788 bytes, so it replaces whatever the
        // shorter file held.
        bool written =
            zoLseek(t->fd, 0, SEEK_SET) == 0 && writeAll(t->fd, fresh, ZO_PHASH_HEADER_SIZE);
        bvFree(fresh);
        if (!written) {
            PHASH_TRACE(ZO_PRINTER_ERROR, "zoWrite(\"%s\", sizeof(zoPHashHeader)) failed\n", path);
            release(t);
            return ZO_PHASH_FILE_WRITE_FAILED;
        }
    } else {
        PHASH_TRACE(ZO_PRINTER_DEBUG, "header already exisits - testing it now...\n");
        // Room for kind, version and format, the three big-endian fields. Counts and buckets are
        // read later through the mapping.
        uint8_t head[12];
        if (!readAll(t->fd, head, sizeof(head), 0)) {
            PHASH_TRACE(ZO_PRINTER_ERROR, "zoReadN(\"%s\", sizeof(zoPHashHeader)) failed\n", path);
            release(t);
            return ZO_PHASH_FILE_READ_FAILED;
        }
        uint32_t kind = getBE(head);
        uint32_t version = getBE(head + 4);
        uint32_t format = getBE(head + 8);
        // Kind comes first, then version, then format, so a file that differs in several ways is
        // reported by the first of them. None of these paths modifies the file.
        if (kind != fileKind) {
            PHASH_TRACE(ZO_PRINTER_ERROR, "fileEnum(0x%x) != fileEnum(0x%x) for %s\n", kind,
                        fileKind, path);
            release(t);
            return ZO_PHASH_FILE_ENUM_WRONG;
        }
        if (version != fileVersion) {
            PHASH_TRACE(ZO_PRINTER_ERROR, "fileVer(%u=0x%x) != ZO_LOGDB_VER(%u=0x%x) for %s\n",
                        version, version, fileVersion, fileVersion, path);
            release(t);
            return ZO_PHASH_FILE_VERSION_WRONG;
        }
        if (format != ZO_PHASH_FORMAT_VER) {
            PHASH_TRACE(ZO_PRINTER_ERROR, "pHashVer(%u=0x%x) != PHASH_FORMAT_VER(%u=0x%x) for %s\n",
                        format, format, static_cast<unsigned>(ZO_PHASH_FORMAT_VER),
                        static_cast<unsigned>(ZO_PHASH_FORMAT_VER), path);
            release(t);
            return ZO_PHASH_FORMAT_VERSION_WRONG;
        }
    }

    // The mapping's access must fit the way the descriptor was opened: header updates and value
    // resets store through it, which a read-only table must not do.
    const uint32_t type = readOnly ? ZO_MMAP_MAPPING_READ_ONLY : ZO_MMAP_MAPPING_READ_WRITE;
    const char *typeName = readOnly ? "ZO_MMAP_MAPPING_READ_ONLY" : "ZO_MMAP_MAPPING_READ_WRITE";
    t->headerMap = zoMmapConstruct(t->fd, type);
    if (t->headerMap == nullptr) {
        PHASH_TRACE(ZO_PRINTER_ERROR, "zoMmapConstruct(%s, %s) failed\n", path, typeName);
        release(t);
        return ZO_PHASH_MMAP_CONSTRUCT_FAILED;
    }
    void *header = nullptr;
    // Done after the size check or the header write above, so the file is known to hold the full
    // header that is mapped here.
    if (__zoMmapGetObject(t->headerMap, 0, ZO_PHASH_HEADER_SIZE, &header) != 0) {
        PHASH_TRACE(ZO_PRINTER_ERROR, "zoMmapGetObject(%s, %s) failed\n", path, typeName);
        release(t);
        return ZO_PHASH_MMAP_GET_OBJ_FAILED;
    }
    t->header = static_cast<uint8_t *>(header);
    // A second mapping for records, so that walking from record to record does not involve the one
    // t->header points into.
    t->elementMap = zoMmapConstruct(t->fd, type);
    if (t->elementMap == nullptr) {
        PHASH_TRACE(ZO_PRINTER_ERROR, "zoMmapConstruct(%s, %s) failed\n", path, typeName);
        release(t);
        return ZO_PHASH_MMAP_CONSTRUCT_FAILED;
    }
    if (zoLseek(t->fd, 0, SEEK_END) == -1) {
        PHASH_TRACE(ZO_PRINTER_ERROR, "zoLseek(\"%s\", 0, ZO_SEEK_END) failed\n", path);
        release(t);
        return ZO_PHASH_FILE_SEEK_FAILED;
    }
    *out = t;
    return ZO_PHASH_STATUS_NO_ERRORS;
}

// What walk hands back. The pointers lead into the element mapping, so they must be used before
// the next operation on the table.
struct Found {
    uint8_t *record;
    uint32_t valLen;
    uint8_t *value;
};

// Walks the key's chain. ZO_PHASH_STATUS_NO_ERRORS with the record,
// ZO_PHASH_ELEMENT_NOT_FOUND, or ZO_PHASH_MMAP_GET_OBJ_FAILED when a record
// cannot be mapped or the chain is damaged.
int walk(zoPersistentHash *t, const void *key, uint32_t keyLen, Found *found)
{
    // The mask works as a modulo because ZO_PHASH_NUM_BUCKETS is a power of two. For the key
    // "kkkk" the hash is 0xdd855835, the bucket 0x835 = 2101 and its entry is at 20 + 2101 * 8 =
    // 16,828.
    const uint32_t bucket = t->hashFunc(key, keyLen) & (ZO_PHASH_NUM_BUCKETS - 1);
    const uint32_t count = getNative(t->header + COUNT_AT);
    uint32_t offset = getNative(t->header + BUCKETS_AT + bucket * 8);
    // A sound chain holds at most every element once (one more while an
    // insert that stopped between its header stores is counted).
    uint64_t stepsLeft = static_cast<uint64_t>(count) + 1;
    // Larger than any usable offset, so the first record passes the falling-offset test whatever
    // its position.
    uint32_t previous = UINT32_MAX;
    while (offset != 0) {
        // Records are appended, so a chain runs to ever smaller offsets
        // past the header: anything else is damage, and would loop.
        if (offset < ZO_PHASH_HEADER_SIZE || offset >= previous || stepsLeft-- == 0) {
            PHASH_TRACE(ZO_PRINTER_ERROR, "damaged chain in %s: element offset %u\n", t->path,
                        offset);
            return ZO_PHASH_MMAP_GET_OBJ_FAILED;
        }
        void *p = nullptr;
        // The fixed 16 bytes come first, since they hold the lengths needed to know how much more
        // to ask for.
        if (__zoMmapGetObject(t->elementMap, offset, ZO_PHASH_ELEMENT_HDR_SIZE, &p) != 0) {
            PHASH_TRACE(ZO_PRINTER_ERROR, "zoMmapGetObject(offset=%u) failed\n", offset);
            return ZO_PHASH_MMAP_GET_OBJ_FAILED;
        }
        auto *rec = static_cast<uint8_t *>(p);
        // Copied into locals before the second mapping call, so the code below does not depend on
        // the old pointer.
        const uint32_t next = getNative(rec);
        const uint32_t valLen = getNative(rec + 8);
        const uint32_t recKeyLen = rec[12];
        const uint32_t keyPad = rec[13];
        // Padding to a multiple of 4 is 0 to 3 bytes; a larger number cannot come from an insert.
        if (keyPad > 3) {
            PHASH_TRACE(ZO_PRINTER_ERROR, "damaged chain in %s: element offset %u\n", t->path,
                        offset);
            return ZO_PHASH_MMAP_GET_OBJ_FAILED;
        }
        // The whole record must be mapped before its key or value is read.
        const uint64_t length =
            static_cast<uint64_t>(ZO_PHASH_ELEMENT_HDR_SIZE) + recKeyLen + keyPad + valLen;
        // The 64-bit length keeps a huge stored value length from wrapping. Comparing with
        // UINT32_MAX - offset ensures that the cast below loses nothing and that the record's end
        // still fits in 32 bits.
        if (length > UINT32_MAX - offset ||
            __zoMmapGetObject(t->elementMap, offset, static_cast<uint32_t>(length), &p) != 0) {
            PHASH_TRACE(ZO_PRINTER_ERROR, "zoMmapGetObject(offset=%u) failed\n", offset);
            return ZO_PHASH_MMAP_GET_OBJ_FAILED;
        }
        // Taken again from p, because the second call may have returned another address.
        rec = static_cast<uint8_t *>(p);
        if (t->compFunc(key, keyLen, rec + ZO_PHASH_ELEMENT_HDR_SIZE, recKeyLen) == 1) {
            found->record = rec;
            found->valLen = valLen;
            found->value = rec + ZO_PHASH_ELEMENT_HDR_SIZE + recKeyLen + keyPad;
            return ZO_PHASH_STATUS_NO_ERRORS;
        }
        previous = offset;
        offset = next;
    }
    return ZO_PHASH_ELEMENT_NOT_FOUND;
}

} // namespace

// Part of the file format in effect: changing the result for any key would make records already
// stored under it unreachable.
uint32_t zoPersistentHashFunc(const void *key, uint32_t keyLen)
{
    const auto *p = static_cast<const uint8_t *>(key);
    const uint32_t n = keyLen & 0xFF;
    uint32_t h = 0;
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        // Assembled low byte first whatever the machine, so the hash of a key is the same
        // everywhere. For "kkkk" w is 0x6b6b6b6b and h becomes 0xdd8585b0.
        uint32_t w = static_cast<uint32_t>(p[i]) | (static_cast<uint32_t>(p[i + 1]) << 8) |
                     (static_cast<uint32_t>(p[i + 2]) << 16) |
                     (static_cast<uint32_t>(p[i + 3]) << 24);
        h = h ^ w ^ (w << 7) ^ (w >> 5);
    }
    for (; i < n; i++) {
        // Multiplying by 65537 puts the byte into bits 0-7 and 16-23 at once: 0x61 becomes
        // 0x00610061.
        h ^= static_cast<uint32_t>(p[i]) * 65537u;
    }
    return h ^ (h >> 16);
}

int zoPersistentHashConstruct(zoPersistentHash **table, const char *path, uint32_t fileKind,
                              uint32_t fileVersion)
{
    return construct(table, path, fileKind, fileVersion, false);
}

int zoReadOnlyPersistentHashConstruct(zoPersistentHash **table, const char *path, uint32_t fileKind,
                                      uint32_t fileVersion)
{
    return construct(table, path, fileKind, fileVersion, true);
}

void zoPersistentHashDestruct(zoPersistentHash *table)
{
    if (table != nullptr) {
        release(table);
    }
}

uint32_t zoPersistentHashNumElements(const zoPersistentHash *table)
{
    return getNative(table->header + COUNT_AT);
}

// Refuses a key that is already present instead of replacing its value; zoPersistentHashResetVal
// is the way to change one.
int zoPersistentHashInsert(zoPersistentHash *t, const void *key, uint32_t keyLen, const void *value,
                           uint32_t valLen)
{
    if (t->readOnly) {
        PHASH_TRACE(ZO_PRINTER_ERROR, "%s is open read only: no insert\n", t->path);
        return ZO_PHASH_TABLE_READ_ONLY;
    }
    // The record keeps the key length in 8 bits: a longer key would be
    // stored as a different, shorter one.
    if (keyLen > ZO_PHASH_MAX_KEY_LEN) {
        PHASH_TRACE(ZO_PRINTER_ERROR, "key length %u is longer than %u\n", keyLen,
                    static_cast<unsigned>(ZO_PHASH_MAX_KEY_LEN));
        return ZO_PHASH_KEY_TOO_LONG;
    }
    // The walk proves the key absent before anything is written, and it stops the insert when the
    // bucket's chain is damaged.
    Found found{};
    int status = walk(t, key, keyLen, &found);
    if (status == ZO_PHASH_STATUS_NO_ERRORS) {
        return ZO_PHASH_ELEMENT_ALREADY_EXISTS;
    }
    if (status != ZO_PHASH_ELEMENT_NOT_FOUND) {
        return status;
    }

    // The end of the file becomes the record's offset, and the seek also positions the writes that
    // follow. Being past all older records, it keeps chains running to smaller offsets.
    const int64_t end = zoLseek(t->fd, 0, SEEK_END);
    if (end == -1) {
        PHASH_TRACE(ZO_PRINTER_ERROR, "zoLseek(%s, 0, ZO_SEEK_END) failed\n", t->path);
        return ZO_PHASH_FILE_SEEK_FAILED;
    }
    const uint32_t offset = static_cast<uint32_t>(end);
    const uint32_t keyPad = pad4(keyLen);
    const uint32_t valPad = pad4(valLen);
    // Offsets are 32-bit: a record that would reach past 4 GiB cannot be
    // linked.
    const uint64_t recordEnd = static_cast<uint64_t>(offset) + ZO_PHASH_ELEMENT_HDR_SIZE + keyLen +
                               keyPad + valLen + valPad;
    if (recordEnd > UINT32_MAX) {
        PHASH_TRACE(ZO_PRINTER_ERROR, "%s cannot grow past 4 GiB (record of %u bytes at %u)\n",
                    t->path, static_cast<unsigned>(recordEnd - offset), offset);
        return ZO_PHASH_FILE_WRITE_FAILED;
    }

    const uint8_t *bucketAt =
        t->header + BUCKETS_AT + (t->hashFunc(key, keyLen) & (ZO_PHASH_NUM_BUCKETS - 1)) * 8;
    const uint32_t head = getNative(bucketAt);
    uint8_t hdr[ZO_PHASH_ELEMENT_HDR_SIZE] = {};
    // The new record goes in front of the chain: its next is the current head, or 0 when the
    // bucket was empty.
    putNative(hdr, head);
    putNative(hdr + 4, head);
    putNative(hdr + 8, valLen);
    hdr[12] = static_cast<uint8_t>(keyLen);
    hdr[13] = static_cast<uint8_t>(keyPad);
    if (!writeAll(t->fd, hdr, sizeof(hdr))) {
        PHASH_TRACE(ZO_PRINTER_ERROR, "zoWrite(%s, &hashElementHdr, %u) failed\n", t->path,
                    static_cast<unsigned>(sizeof(hdr)));
        return ZO_PHASH_FILE_WRITE_FAILED;
    }
    static const uint8_t zeros[4] = {};
    const char *failed = nullptr;
    uint32_t failedLen = 0;
    // The parts follow each other at the file position, so their order is the record layout. The
    // || chain stops at the first write that fails.
    if (!writeAll(t->fd, key, keyLen) || !writeAll(t->fd, zeros, keyPad)) {
        failed = "zoWrite(%s, post-key pad, %u) failed\n";
        failedLen = keyPad;
    } else if (!writeAll(t->fd, value, valLen)) {
        failed = "zoWrite(%s, val, %u) failed\n";
        failedLen = valLen;
    } else if (!writeAll(t->fd, zeros, valPad)) {
        failed = "zoWrite(%s, post-val pad, %u) failed\n";
        failedLen = valPad;
    }
    if (failed != nullptr) {
        PHASH_TRACE(ZO_PRINTER_ERROR, failed, t->path, failedLen);
        // Cuts the file back to where the record began. No bucket points there yet, so the table
        // is as it was, and the seek puts the next write at the same offset.
        if (zoFtruncate(t->fd, offset) != 0) {
            PHASH_TRACE(ZO_PRINTER_ERROR, "zoFtruncate(%s, %u) failed\n", t->path, offset);
        } else if (zoLseek(t->fd, 0, SEEK_END) != static_cast<int64_t>(offset)) {
            PHASH_TRACE(ZO_PRINTER_ERROR, "zoLseek(%s, 0, ZO_SEEK_END) failed\n", t->path);
        } else {
            PHASH_TRACE(ZO_PRINTER_DEBUG, "new element removed from file ok!\n");
        }
        return ZO_PHASH_FILE_WRITE_FAILED;
    }

    // Only now, with the whole record in the file, does the header link it.
    uint8_t *bucket = const_cast<uint8_t *>(bucketAt);
    putNative(bucket, offset);
    putNative(bucket + 4, offset);
    // Raised after the linking, so a stop in between leaves a chain one longer than the count,
    // which walk allows for. The first insert turns count 0 into 1 and stores 2 in the field after
    // it.
    const uint32_t count = getNative(t->header + COUNT_AT) + 1;
    putNative(t->header + COUNT_AT, count);
    putNative(t->header + COUNT_PLUS_ONE_AT, count + 1);
    return ZO_PHASH_STATUS_NO_ERRORS;
}

int zoPersistentHashFind(zoPersistentHash *t, const void *key, uint32_t keyLen, void **value,
                         uint32_t *valLen)
{
    // No stored key is longer than 255 bytes.
    if (keyLen > ZO_PHASH_MAX_KEY_LEN) {
        return ZO_PHASH_ELEMENT_NOT_FOUND;
    }
    Found found{};
    int status = walk(t, key, keyLen, &found);
    if (status == ZO_PHASH_STATUS_NO_ERRORS) {
        *value = found.value;
        *valLen = found.valLen;
    }
    return status;
}

// Overwrites a value in place through the mapping. The length must be the same, since the record
// sits between others in the file and cannot grow or shrink.
int zoPersistentHashResetVal(zoPersistentHash *t, const void *key, uint32_t keyLen,
                             const void *value, uint32_t valLen)
{
    if (t->readOnly) {
        PHASH_TRACE(ZO_PRINTER_ERROR, "%s is open read only: no value reset\n", t->path);
        return ZO_PHASH_TABLE_READ_ONLY;
    }
    Found found{};
    // Refused before the walk because comparison uses the low 8 bits of a length: a 256-byte key
    // would count as length 0 and match a stored empty key.
    int status = keyLen > ZO_PHASH_MAX_KEY_LEN ? static_cast<int>(ZO_PHASH_ELEMENT_NOT_FOUND)
                                               : walk(t, key, keyLen, &found);
    if (status == ZO_PHASH_ELEMENT_NOT_FOUND) {
        PHASH_TRACE(ZO_PRINTER_ERROR, "can not find element to resel val for!\n");
        return status;
    }
    if (status != ZO_PHASH_STATUS_NO_ERRORS) {
        return status;
    }
    if (valLen != found.valLen) {
        PHASH_TRACE(ZO_PRINTER_ERROR, "new val's size not equal to old val's size!\n");
        return ZO_PHASH_RESET_SIZE_INVALID;
    }
    if (valLen > 0) {
        std::memcpy(found.value, value, valLen);
    }
    return ZO_PHASH_STATUS_NO_ERRORS;
}

const char *zoPersistentHashStatusToStr(int status)
{
    // The bound comes from the table itself, so negative numbers and anything from 19 up give the
    // fallback text.
    if (status < 0 || status >= static_cast<int>(sizeof(statusTexts) / sizeof(statusTexts[0]))) {
        return "-unknown-";
    }
    return statusTexts[status];
}
