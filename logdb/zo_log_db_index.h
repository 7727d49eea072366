// One field index file of a log day: for each value of one record field
// (the key) the ascending ranges of record ids of the day that carry it.
//
// The file is built by the suite's log walker, a chunk of 262,144 record ids
// at a time, and read by queries a chunk at a time. Every word on disk is a
// little-endian 32-bit word; the byte-order mark 0x01020304 at offset 8
// tells a reader the file is in the order it expects (nothing converts).
//
//   0        header, 44 bytes
//   44       manifest: 16,384 slots {chunk number, chunk offset}
//   131116   chunks, back to back: a 40-byte chunk header, 40-byte key
//            entries in key order, then one range list per key (a 20-byte
//            head and 8-byte {first, last} pairs)
//
// The reader maps a loaded chunk's key table and range lists read-only and
// copies nothing; key iterators and range cursors point into that mapping
// and are valid until the chunk is released. Because the files come from
// another process, every offset and count read from one is checked against
// the file and the chunk before it is used: a damaged chunk is unreadable,
// the other chunks stay usable.
//
// No lock: an index object with its iterators belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/base/zo_types.h"

struct ZoMmap2;
struct ZoRedBlackTree;

enum : uint32_t {
    ZO_LOGDB_INDEX_FILE_TYPE = 15,
    ZO_LOGDB_INDEX_VERSION = 20071015,
    ZO_LOGDB_INDEX_BYTE_ORDER = 0x01020304,
    ZO_LOGDB_INDEX_HEADER_LEN = 44,
    ZO_LOGDB_INDEX_MAX_CHUNKS = 16384,
    ZO_LOGDB_INDEX_SLOT_LEN = 8,
    ZO_LOGDB_INDEX_MANIFEST_OFFSET = 44,
    ZO_LOGDB_INDEX_MANIFEST_END = 44 + 16384 * 8, // 131116, also chunk 0
    ZO_LOGDB_INDEX_CHUNK_HEADER_LEN = 40,
    ZO_LOGDB_INDEX_KEY_ENTRY_LEN = 40,
    ZO_LOGDB_INDEX_KEY_LEN = 32, // key bytes one entry holds
    ZO_LOGDB_INDEX_LIST_HEAD_LEN = 20,
    ZO_LOGDB_INDEX_PAIR_LEN = 8,
    // What one record can add to a chunk at most: a key entry, a list head
    // and a pair.
    ZO_LOGDB_INDEX_BYTES_PER_RECORD = 68,
    // Room a caller gives zoLogDbIndexKeyTransform.
    ZO_LOGDB_INDEX_TRANSFORM_BUF = 40,
    ZO_LOGDB_INDEX_ITER_TAG = 0xEBCEDEEC,
    ZO_LOGDB_INDEX_TREE_TAG = 0xABBADABA,
};

enum : int {
    ZO_LOGDB_INDEX_MODE_READ = 1,
    ZO_LOGDB_INDEX_MODE_WRITE = 2,
};

// Key types: how a key is turned into its stored form.
enum : uint32_t {
    ZO_LOGDB_KEY_UNDEFINED = 0,
    ZO_LOGDB_KEY_BYTES = 1,
    ZO_LOGDB_KEY_PORT = 2,    // 16-bit number, stored big-endian
    ZO_LOGDB_KEY_ADDRESS = 3, // IPv4 address, stored big-endian
    ZO_LOGDB_KEY_BYTE = 4,
    ZO_LOGDB_KEY_BYTE_5 = 5,
    ZO_LOGDB_KEY_NUMBER = 6, // 32-bit number, stored big-endian
};

// The file header, decoded.
struct ZoLogDbIndexHeader {
    uint32_t fileType;
    uint32_t version;
    uint32_t byteOrder;
    uint32_t lowRecordId;
    uint32_t highRecordId;
    uint32_t numRecords;
    uint32_t numRanges;
    uint32_t numKeys;
    uint32_t numChunks;
    uint32_t manifestOffset;
    uint32_t manifestEnd;
};

// A chunk header, decoded.
struct ZoLogDbIndexChunkHeader {
    uint32_t ownOffset;
    uint32_t keyTableOffset;
    uint32_t keyTableOffset2;
    uint32_t chunkEnd;
    uint32_t chunkNumber;
    uint32_t numKeys;
    uint32_t lowRecordId;
    uint32_t highRecordId;
    uint32_t numRecords;
    uint32_t numRanges;
};

// A range list head, decoded.
struct ZoLogDbIndexRangeList {
    uint32_t ownOffset;
    uint32_t numRanges;
    uint32_t numRecords;
    uint32_t lowRecordId;
    uint32_t highRecordId;
};

struct ZoLogDbIndexStats {
    uint32_t numChunks;
    uint32_t numKeys;
    uint32_t numRecords;
    uint32_t numRanges;
    uint32_t lowRecordId;
    uint32_t highRecordId;
};

struct ZoLogDbIndexChunkStats {
    uint32_t chunkNumber;
    uint32_t numKeys;
    uint32_t numRecords;
    uint32_t numRanges;
    uint32_t lowRecordId;
    uint32_t highRecordId;
    uint32_t reserved; // always 0
};

// One range of consecutive ids of a key being collected.
struct ZoLogDbIndexRangeNode {
    uint32_t first;
    uint32_t last;
    ZoLogDbIndexRangeNode *next;
};

// What the writer collects for one key of the chunk being built.
struct ZoLogDbIndexKeyRecords {
    uint32_t refCount;
    uint32_t numRanges;
    uint32_t numRecords;
    uint32_t lowRecordId;
    uint32_t highRecordId;
    ZoLogDbIndexRangeNode *first;
    ZoLogDbIndexRangeNode *last;
    uint32_t listOffset;
};

struct ZoLogDbIndex {
    int accessMode;
    uint32_t keyType;
    char *path;
    char *fieldName;
    int fd;
    ZoLogDbIndexHeader *header;
    ZoLogDbIndexChunkHeader *chunkHeader;
    // Write mode.
    ZoRedBlackTree *keyTree;
    ZoLogDbIndexRangeNode *freeNodes;
    // Read mode: the loaded chunk's key table and range lists.
    ZoMmap2 *mmap;
    const uint8_t *keyTable;
    uint32_t keyTableOffset; // file offset keyTable stands for
    uint32_t keyTableLen;    // bytes of the region
    uint64_t filePos;        // where the next read or write happens
};

// A key iterator. Read mode walks key entries, write mode tree nodes.
struct ZoLogDbIndexIterator {
    uint32_t tag;
    uint32_t kind; // which of the tag's two objects this is
    ZoLogDbIndex *index;
    const void *position; // key entry or tree node
};

// A cursor over one key's pairs in a loaded chunk, by file offsets of
// pairs. Valid while its chunk stays loaded.
struct ZoLogDbExtCursor {
    uint32_t tag;
    uint32_t kind;
    ZoLogDbIndex *index;
    uint32_t start;
    uint32_t end;
    uint32_t position; // may sit 8 below start once a backward walk ends
    ZoLogDbIndexRangeList list;
    // Write-mode lookup cursors only.
    ZoLogDbIndexKeyRecords *records;
};

ZoLogDbIndex *zoLogDbIndexConstruct(int accessMode);
int zoLogDbIndexDestruct(ZoLogDbIndex *index);
int zoLogDbAttachFile(ZoLogDbIndex *index, const char *fieldName, const char *dayDir,
                      int accessMode, uint32_t keyType);
int zoLogDbIndexDetachFile(ZoLogDbIndex *index);
int zoLogDbIndexExists(const char *fieldName, const char *dayDir);
int zoLogDbIndexUnlink(const char *fieldName, const char *dayDir);
const char *zoLogDbIndexFieldName(const ZoLogDbIndex *index);
// The key type of one of the fourteen indexed fields, 0 for another name.
uint32_t zoLogDbIndexFieldKeyType(const char *fieldName);
int zoLogDbIndexGetStat(const ZoLogDbIndex *index, ZoLogDbIndexStats *stats);
int zoLogDbIndexGetChunkStats(const ZoLogDbIndex *index, ZoLogDbIndexChunkStats *stats);
int zoLogDbIndexHeadRoom(const ZoLogDbIndex *index, uint32_t numRecords, int *hasRoom,
                         uint32_t *fileSize);

// Reading.
int zoLogDbIndexLoadChunkN(ZoLogDbIndex *index, uint32_t chunk);
int zoLogDbIndexReleaseChunk(ZoLogDbIndex *index);
// The stored form of a key: buf (ZO_LOGDB_INDEX_TRANSFORM_BUF bytes) for the
// number types, the key itself otherwise.
const uint8_t *zoLogDbIndexKeyTransform(const ZoLogDbIndex *index, const void *key,
                                        uint32_t keyLen, uint8_t *buf);
int zoLogDbIndexKeyCompare(uint32_t lenA, const void *keyA, uint32_t lenB, const void *keyB);
ZoLogDbExtCursor *zoLogDbIndexLookup(ZoLogDbIndex *index, uint32_t keyLen, const void *key);
ZoLogDbIndexIterator *zoLogDbIndexNear(ZoLogDbIndex *index, uint32_t keyLen, const void *key,
                                       uint32_t *outKeyLen, const uint8_t **outKey,
                                       ZoLogDbExtCursor **outCursor);
ZoLogDbIndexIterator *zoLogDbIndexFirst(ZoLogDbIndex *index, uint32_t *outKeyLen,
                                        const uint8_t **outKey, ZoLogDbExtCursor **outCursor);
int zoLogDbIndexNext(ZoLogDbIndexIterator *it, uint32_t *outKeyLen, const uint8_t **outKey,
                     ZoLogDbExtCursor **outCursor);
// Frees a key iterator or a cursor.
int zoLogDbIndexIteratorDestruct(void *iteratorOrCursor);

uint32_t extCursorGetRecordIdRange(ZoLogDbExtCursor *cursor, uint32_t *first, uint32_t *last);
int extCursorAdvanceRange(ZoLogDbExtCursor *cursor, uint32_t recordId);
int extCursorSetupReverse(ZoLogDbExtCursor *cursor);
uint32_t extCursorGetRecordIdRangeReverse(ZoLogDbExtCursor *cursor, uint32_t *first,
                                          uint32_t *last);
int extCursorRetreatRange(ZoLogDbExtCursor *cursor, uint32_t recordId);
int extCursorListBounds(const ZoLogDbExtCursor *cursor, uint32_t *low, uint32_t *high);
int extCursorListSize(const ZoLogDbExtCursor *cursor, uint32_t *records, uint32_t *ranges);
void extCursorDestruct(ZoLogDbExtCursor *cursor);

// Writing.
int zoLogDbIndexStartNewChunk(ZoLogDbIndex *index);
int zoLogDbIndexAddKeyedRecordId(ZoLogDbIndex *index, uint32_t keyLen, const void *key,
                                 uint32_t recordId);
int zoLogDbIndexWriteChunk(ZoLogDbIndex *index, uint32_t *chunkNumber);
int zoLogDbIndexTruncate(ZoLogDbIndex *index, uint32_t numChunks);

// Descriptors of index files open in the process, for tracing and tests.
uint32_t zoLogDbIndexOpenCount(void);
