/*
 * Stores and reads an inverted index for one log field: which record ids carry which key, in
 * numbered chunks. The file is a header, a fixed manifest with one slot per chunk, then the
 * chunks, each a header, a sorted key table and a list of id ranges per key. A writer attaches,
 * starts a chunk, adds ids to a tree in memory, writes and releases; a reader attaches, loads a
 * chunk from the mapped file, looks keys up and walks cursors. Both keep their chunk in one
 * ZoLogDbIndex, so it must be released before the next.
 */
#include "logdb/zo_log_db_index.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_string.h"
#include "foundation/containers/zo_red_black_tree.h"
#include "foundation/sys/zo_mmap.h"
#include "logdb/zo_file2.h"
#include "logdb/zo_mmap2.h"

#define IDX_TRACE(level, ...) ZO_TRACE(logDbLinkSupport_level, level, __VA_ARGS__)

namespace
{

// Rises in countOpen and falls in closeFile, while openHigh only grows. Relaxed order is enough,
// since no other data is published through these counters.
std::atomic<uint32_t> openCount{0};
std::atomic<uint32_t> openHigh{0};

// The iterator kinds behind the two tags.
enum : uint32_t {
    // Kinds 1 and 2 go with the reader's tag, 3 and 4 with the tree tag. Kinds 1 and 3 mark a
    // ZoLogDbIndexIterator, 2 and 4 a ZoLogDbExtCursor, and the shared destructor picks the way to
    // free by this word.
    KIND_KEY_ITERATOR = 1,
    KIND_RANGE_CURSOR = 2,
    KIND_TREE_ITERATOR = 3,
    KIND_WRITE_CURSOR = 4,
};

// The key type decides whether keys are turned most significant byte first or stored as given.
// Moving a name between those two groups would break lookups in files already written.
struct FieldKeyType {
    const char *name;
    uint32_t keyType;
};

// In the order the derivation has always looked names up.
constexpr FieldKeyType fieldKeyTypes[] = {
    {"srcAddr", ZO_LOGDB_KEY_ADDRESS}, {"dstAddr", ZO_LOGDB_KEY_ADDRESS},
    {"srcPort", ZO_LOGDB_KEY_PORT},    {"dstPort", ZO_LOGDB_KEY_PORT},
    {"domain", ZO_LOGDB_KEY_NUMBER},   {"policyId", ZO_LOGDB_KEY_NUMBER},
    {"severity", ZO_LOGDB_KEY_BYTE},   {"category", ZO_LOGDB_KEY_BYTE},
    {"subcategory", ZO_LOGDB_KEY_BYTES}, {"rulebase", ZO_LOGDB_KEY_BYTE},
    {"action", ZO_LOGDB_KEY_BYTE},     {"deviceFamily", ZO_LOGDB_KEY_BYTE},
    {"srcAddrv6", ZO_LOGDB_KEY_BYTES}, {"dstAddrv6", ZO_LOGDB_KEY_BYTES},
};

// Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by 24
// would run into the sign bit.
uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void putLe32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The header, the chunk header and the list head are their files' words in
// file order.
static_assert(sizeof(ZoLogDbIndexHeader) == ZO_LOGDB_INDEX_HEADER_LEN);
// A field added to one of these structs would change its length on disk and move whatever follows
// it in the file. The asserts stop the build before that happens.
static_assert(sizeof(ZoLogDbIndexChunkHeader) == ZO_LOGDB_INDEX_CHUNK_HEADER_LEN);
static_assert(sizeof(ZoLogDbIndexRangeList) == ZO_LOGDB_INDEX_LIST_HEAD_LEN);

// Structs made only of uint32_t words map one to one onto the file's words.
template <typename T> void decodeWords(const uint8_t *bytes, T *out)
{
    // Going through an array of words leaves the values in host order and asks no alignment of the
    // byte buffer.
    uint32_t words[sizeof(T) / 4];
    for (size_t i = 0; i < sizeof(T) / 4; i++) {
        words[i] = le32(bytes + 4 * i);
    }
    memcpy(out, words, sizeof(T));
}

// The inverse of decodeWords. The caller's buffer must hold sizeof(T) bytes, which the asserts
// above tie to the on-disk lengths.
template <typename T> void encodeWords(const T &in, uint8_t *bytes)
{
    uint32_t words[sizeof(T) / 4];
    memcpy(words, &in, sizeof(T));
    for (size_t i = 0; i < sizeof(T) / 4; i++) {
        putLe32(bytes + 4 * i, words[i]);
    }
}

// Called once after each successful open, so that closeFile, which subtracts when it finds an open
// descriptor, keeps the count balanced.
void countOpen()
{
    const uint32_t now = openCount.fetch_add(1, std::memory_order_relaxed) + 1;
    uint32_t high = openHigh.load(std::memory_order_relaxed);
    while (now > high) {
        // A failed exchange reloads high. With now 5 and high 3, another thread that stores 6
        // first makes this one fail, and the loop ends because 5 is not above 6. The weak form may
        // also fail without cause, which the loop absorbs.
        if (openHigh.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
            IDX_TRACE(ZO_PRINTER_DEBUG, "DbIndexFd new high == %d\n", static_cast<int>(now));
            break;
        }
    }
}

const char *nameOf(const ZoLogDbIndex *index)
{
    return index->fieldName != nullptr ? index->fieldName : "-undef-";
}

const char *pathOf(const ZoLogDbIndex *index)
{
    return index->path != nullptr ? index->path : "";
}

// Reads and writes keep the tracked position.
int idxSeek(ZoLogDbIndex *index, uint64_t offset)
{
    // The tracked position moves only when the seek succeeded. Later code takes chunk offsets from
    // filePos, so descriptor moves have to go through these three helpers.
    if (zoLseek3(index->fd, static_cast<int64_t>(offset), 0) < 0) {
        return -1;
    }
    index->filePos = offset;
    return 0;
}

int idxRead(ZoLogDbIndex *index, void *buf, size_t n)
{
    // A short read is a failure, and filePos then stays behind the descriptor. The next user has
    // to seek first, as the callers here do.
    const ssize_t got = zoRead2(index->fd, buf, n);
    if (got != static_cast<ssize_t>(n)) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Index read Failure at %d,%d\n", index->fd,
                  static_cast<int>(index->filePos));
        return -1;
    }
    index->filePos += n;
    return 0;
}

int idxWrite(ZoLogDbIndex *index, const void *buf, size_t n)
{
    const ssize_t put = zoWrite2(index->fd, buf, n);
    if (put != static_cast<ssize_t>(n)) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Failed to write index %s, %s, with bytes = %d and tmpVal = %d\n",
                  nameOf(index), pathOf(index), static_cast<int>(n), static_cast<int>(put));
        // A partial write has moved the descriptor, so the bytes that did go out are counted even
        // though the call fails.
        if (put > 0) {
            index->filePos += static_cast<size_t>(put);
        }
        return -1;
    }
    index->filePos += n;
    return 0;
}

int formatIndexPath(char **out, const char *dayDir, const char *fieldName)
{
    // The first pass only measures, so a path of any length fits. On success the caller owns the
    // string; on failure the output pointer is left as it was, which is why callers start it at
    // null.
    const int n = snprintf(nullptr, 0, "%s/%s.index", dayDir, fieldName);
    if (n < 0) {
        return -1;
    }
    char *p = static_cast<char *>(bvMalloc(static_cast<size_t>(n) + 1));
    if (p == nullptr) {
        return -1;
    }
    snprintf(p, static_cast<size_t>(n) + 1, "%s/%s.index", dayDir, fieldName);
    *out = p;
    return 0;
}

int readHeader(ZoLogDbIndex *index)
{
    // A second read would drop the first header and with it counts that may be newer than the
    // file's.
    if (index->header != nullptr) {
        IDX_TRACE(ZO_PRINTER_ERROR, "index header already read %08x\n",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(index->header)));
        return -1;
    }
    if (idxSeek(index, 0) != 0) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Cannot seek index header at 0\n");
        return -1;
    }
    auto *h = static_cast<ZoLogDbIndexHeader *>(bvCalloc(1, sizeof(ZoLogDbIndexHeader)));
    if (h == nullptr) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Cannot allocate index header\n");
        return -1;
    }
    uint8_t bytes[ZO_LOGDB_INDEX_HEADER_LEN];
    if (idxRead(index, bytes, sizeof bytes) != 0) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Failed to read index header\n");
        bvFree(h);
        return -1;
    }
    decodeWords(bytes, h);
    // The bytes were decoded as little-endian, so a file written in another byte order fails on
    // the byteOrder word. The header is attached only after all three checks, so a non-null
    // index->header means the format was recognised.
    if (h->byteOrder != ZO_LOGDB_INDEX_BYTE_ORDER || h->fileType != ZO_LOGDB_INDEX_FILE_TYPE ||
        h->version != ZO_LOGDB_INDEX_VERSION) {
        IDX_TRACE(ZO_PRINTER_ERROR,
                  "Index header wrong format, version or endian onDisk:%d but on build is:%d\n",
                  static_cast<int>(h->version), static_cast<int>(ZO_LOGDB_INDEX_VERSION));
        bvFree(h);
        return -1;
    }
    index->header = h;
    return 0;
}

// The whole header is rewritten from memory each time. The write moves filePos to the header's
// end, so a chunk write must have taken its end position before calling this.
int writeHeader(ZoLogDbIndex *index)
{
    if (index->header == nullptr) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Missing Db index or fileheader structure\n");
        return -1;
    }
    if (idxSeek(index, 0) != 0) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Cannot seek Db index file header\n");
        return -1;
    }
    uint8_t bytes[ZO_LOGDB_INDEX_HEADER_LEN];
    encodeWords(*index->header, bytes);
    return idxWrite(index, bytes, sizeof bytes);
}

// Chunk n's header through its manifest slot; both must point back at
// themselves, so a damaged slot or chunk spoils that chunk only.
int findChunkHeader(ZoLogDbIndex *index, uint32_t n, ZoLogDbIndexChunkHeader *out)
{
    // Slots have a fixed length, so slot n is found by arithmetic alone. The 64-bit factor keeps
    // the product from wrapping for a large n.
    const uint64_t slotPos = ZO_LOGDB_INDEX_MANIFEST_OFFSET + uint64_t{ZO_LOGDB_INDEX_SLOT_LEN} * n;
    uint32_t slotNumber = 0;
    uint32_t slotOffset = 0;
    bool ok = false;
    // The loop runs once; each break leads to the common trace below, which shows the slot's words
    // as far as they were read and zeros otherwise. The search moves the file position, and on
    // failure the output may be partly filled.
    do {
        if (index->header == nullptr || n >= index->header->numChunks ||
            n >= ZO_LOGDB_INDEX_MAX_CHUNKS) {
            break;
        }
        if (idxSeek(index, slotPos) != 0) {
            IDX_TRACE(ZO_PRINTER_ERROR, "Cannot seek chunk list entry %d\n", static_cast<int>(n));
            break;
        }
        uint8_t slot[ZO_LOGDB_INDEX_SLOT_LEN];
        if (idxRead(index, slot, sizeof slot) != 0) {
            IDX_TRACE(ZO_PRINTER_ERROR, "Cannot read chunk list entry %d\n", static_cast<int>(n));
            break;
        }
        slotNumber = le32(slot);
        slotOffset = le32(slot + 4);
        // A slot carries its own number, so a slot that was never written or was overwritten shows
        // here before its offset is followed.
        if (slotNumber != n) {
            IDX_TRACE(ZO_PRINTER_ERROR,
                      "Corrupt chunk list entry %d @ %d !~ requested(%d), offset(%d)\n",
                      static_cast<int>(slotNumber), static_cast<int>(slotOffset),
                      static_cast<int>(n), static_cast<int>(slotPos));
            break;
        }
        if (idxSeek(index, slotOffset) != 0) {
            IDX_TRACE(ZO_PRINTER_ERROR, "Cannot seek chunk header %d->%d\n", static_cast<int>(n),
                      static_cast<int>(slotOffset));
            break;
        }
        uint8_t bytes[ZO_LOGDB_INDEX_CHUNK_HEADER_LEN];
        if (idxRead(index, bytes, sizeof bytes) != 0) {
            IDX_TRACE(ZO_PRINTER_ERROR, "Cannot read chunk header %d\n", static_cast<int>(n));
            break;
        }
        decodeWords(bytes, out);
        // The chunk header repeats its own file offset. A slot that points into the middle of
        // other data would have to match this word by chance.
        if (out->ownOffset != slotOffset) {
            IDX_TRACE(ZO_PRINTER_ERROR, "chunk offset self id failed %d != %d\n",
                      static_cast<int>(out->ownOffset), static_cast<int>(slotOffset));
            break;
        }
        if (out->chunkNumber != n) {
            IDX_TRACE(ZO_PRINTER_ERROR, "Chunk header contains wrong chunk number %d != %d\n",
                      static_cast<int>(out->chunkNumber), static_cast<int>(n));
            break;
        }
        ok = true;
    } while (false);
    if (!ok) {
        IDX_TRACE(ZO_PRINTER_ERROR, "ChunkHdr %d desc[%d,%d]\n", static_cast<int>(slotPos),
                  static_cast<int>(slotNumber), static_cast<int>(slotOffset));
        return -1;
    }
    return 0;
}

// Pointers and descriptor are reset as they go, so a second call finds nothing left to close and
// does not lower the open count twice. Path, name and tree are not touched; detaching handles
// those.
void closeFile(ZoLogDbIndex *index)
{
    bvFree(index->header);
    index->header = nullptr;
    bvFree(index->chunkHeader);
    index->chunkHeader = nullptr;
    if (index->mmap != nullptr) {
        zoMmapDestruct2(index->mmap);
        index->mmap = nullptr;
    }
    if (index->fd >= 0) {
        zoClose2(index->fd);
        index->fd = -1;
        openCount.fetch_sub(1, std::memory_order_relaxed);
    }
    index->filePos = 0;
}

// Key entry i of the loaded chunk: its stored key and its length, capped
// at the slot (only the low byte of the word counts).
const uint8_t *entryAt(const ZoLogDbIndex *index, uint32_t i)
{
    // The index may equal the number of keys, which gives the end of the table for comparing but
    // not for reading.
    return index->keyTable + size_t{ZO_LOGDB_INDEX_KEY_ENTRY_LEN} * i;
}

uint32_t entryKeyLen(const uint8_t *entry)
{
    return std::min<uint32_t>(entry[4], ZO_LOGDB_INDEX_KEY_LEN);
}

// Brings a caller's length to the form an entry stores: 5 stays 5, 40 becomes 32, and 300 first
// loses its high bits to become 44 and then 32. Writes and lookups both use it, so a long key
// finds itself again.
uint32_t cutKeyLen(uint32_t keyLen)
{
    return std::min<uint32_t>(keyLen & 0xFF, ZO_LOGDB_INDEX_KEY_LEN);
}

// The first entry whose key is not below the (stored-form) key.
uint32_t searchKeys(const ZoLogDbIndex *index, uint32_t keyLen, const uint8_t *key)
{
    // Everything at or below lo is smaller than the key, and everything at or above hi is not.
    // With ports 3, 7, 200 and key 8, mid 1 raises lo to 1, mid 2 lowers hi to 2, and 2 is
    // returned. Key 201 returns 3, the key count, meaning that no entry is large enough.
    const uint32_t keys = index->chunkHeader->numKeys;
    int64_t lo = -1;
    int64_t hi = keys;
    while (hi - lo > 1) {
        const int64_t mid = (lo + hi) / 2;
        const uint8_t *e = entryAt(index, static_cast<uint32_t>(mid));
        if (zoLogDbIndexKeyCompare(keyLen, key, entryKeyLen(e), e + 8) > 0) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return static_cast<uint32_t>(hi);
}

ZoLogDbExtCursor *cursorForEntry(ZoLogDbIndex *index, const uint8_t *entry)
{
    if (index == nullptr || entry == nullptr || index->keyTable == nullptr) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Cannot load logDb index Table iterator\n");
        return nullptr;
    }
    // The first word of an entry is a file offset, not an index. Having come from the file, it
    // must fall inside the mapped region before it is used as an address.
    const uint32_t listOffset = le32(entry);
    // Sums are done in 64 bits, since an offset near 0xFFFFFFFF plus the head length would wrap in
    // 32 and pass the test.
    const uint64_t regionEnd = uint64_t{index->keyTableOffset} + index->keyTableLen;
    if (listOffset < index->keyTableOffset ||
        uint64_t{listOffset} + ZO_LOGDB_INDEX_LIST_HEAD_LEN > regionEnd) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Range list offset %u outside chunk [%u,%u)\n", listOffset,
                  index->keyTableOffset, static_cast<unsigned>(regionEnd));
        return nullptr;
    }
    ZoLogDbIndexRangeList head;
    decodeWords(index->keyTable + (listOffset - index->keyTableOffset), &head);
    // The list head repeats its own offset, as the chunk header does, so an entry that points
    // between lists is caught.
    if (head.ownOffset != listOffset) {
        IDX_TRACE(ZO_PRINTER_ERROR, "garbage at head of index record list %d != %d \n",
                  static_cast<int>(head.ownOffset), static_cast<int>(listOffset));
        return nullptr;
    }
    // The number of ranges also comes from the file. Checking the list's end once here lets the
    // cursor functions read pairs with no further test against the region.
    const uint64_t listEnd =
        uint64_t{listOffset} + ZO_LOGDB_INDEX_LIST_HEAD_LEN + uint64_t{ZO_LOGDB_INDEX_PAIR_LEN} * head.numRanges;
    if (listEnd > regionEnd) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Range list at %u with %u ranges passes chunk end %u\n",
                  listOffset, head.numRanges, static_cast<unsigned>(regionEnd));
        return nullptr;
    }
    auto *c = static_cast<ZoLogDbExtCursor *>(bvCalloc(1, sizeof(ZoLogDbExtCursor)));
    if (c == nullptr) {
        return nullptr;
    }
    c->tag = ZO_LOGDB_INDEX_ITER_TAG;
    c->kind = KIND_RANGE_CURSOR;
    c->index = index;
    // Start, end and position are file offsets, turned into addresses at each read. The cursor
    // needs its index and the loaded chunk for as long as ranges are read from it; the caller owns
    // it and must destruct it.
    c->start = listOffset + ZO_LOGDB_INDEX_LIST_HEAD_LEN;
    c->end = static_cast<uint32_t>(listEnd);
    c->position = c->start;
    c->list = head;
    return c;
}

const uint8_t *pairAt(const ZoLogDbExtCursor *c, uint32_t offset)
{
    return c->index->keyTable + (offset - c->index->keyTableOffset);
}

// The records the tree holds for a node.
ZoLogDbIndexKeyRecords *recordsOf(ZoRedBlackNode *node)
{
    // The tree's value is the pointer to the records, not the records themselves. Copying it out
    // byte by byte asks no alignment of the tree's storage.
    void *value = nullptr;
    uint32_t size = 0;
    zoRedBlackTreeGetValue(node, &value, &size);
    ZoLogDbIndexKeyRecords *r = nullptr;
    memcpy(&r, value, sizeof r);
    return r;
}

// A search or a step can end in a null pointer or in the tree's own nullNode, and both mean that
// there is no entry.
bool isTreeEnd(const ZoRedBlackTree *tree, const ZoRedBlackNode *node)
{
    return node == nullptr || node == tree->nullNode;
}

// The tree must sort exactly as searchKeys compares. The key table is written in tree order, and
// the binary search in a reader depends on it.
int treeCompare(const void *a, const void *b, uint8_t sizeA, uint8_t sizeB)
{
    return zoLogDbIndexKeyCompare(sizeA, a, sizeB, b);
}

void freeChain(ZoLogDbIndexRangeNode *n)
{
    while (n != nullptr) {
        ZoLogDbIndexRangeNode *next = n->next;
        bvFree(n);
        n = next;
    }
}

// A tree entry leaves: the chain goes to the free list unless a lookup
// cursor still holds the records.
void releaseKey(void *key, void *value, void *user)
{
    (void)key;
    // Runs for each entry when the tree is destructed, with the index passed as the user pointer.
    // The entry's value may be a null pointer, in which case there is nothing to give back.
    auto *index = static_cast<ZoLogDbIndex *>(user);
    ZoLogDbIndexKeyRecords *r = nullptr;
    memcpy(&r, value, sizeof r);
    if (r == nullptr) {
        return;
    }
    if (r->refCount <= 1) {
        // The whole chain is hung in front of the free list in one step, since the records know
        // their last node. The next chunk then takes its nodes from there instead of allocating.
        if (r->first != nullptr) {
            r->last->next = index->freeNodes;
            index->freeNodes = r->first;
        }
        bvFree(r);
    } else {
        // The tree gives up its share only. The cursor that still holds the records frees them in
        // extCursorDestruct.
        r->refCount--;
    }
}

// A new range starts as a single id, so first and last are equal. A reused node still carries its
// old link and ids, hence all three fields are set.
ZoLogDbIndexRangeNode *takeNode(ZoLogDbIndex *index, uint32_t id)
{
    ZoLogDbIndexRangeNode *n = index->freeNodes;
    if (n != nullptr) {
        index->freeNodes = n->next;
    } else {
        n = static_cast<ZoLogDbIndexRangeNode *>(bvMalloc(sizeof(ZoLogDbIndexRangeNode)));
        if (n == nullptr) {
            return nullptr;
        }
    }
    n->first = id;
    n->last = id;
    n->next = nullptr;
    return n;
}

// Adds a holder to the key's records, so they outlive the release of the chunk. Such a cursor has
// no mapped pairs: the functions that step through ranges check the kind and give 0 for it.
ZoLogDbExtCursor *writeCursor(ZoLogDbIndex *index, ZoLogDbIndexKeyRecords *r)
{
    auto *c = static_cast<ZoLogDbExtCursor *>(bvCalloc(1, sizeof(ZoLogDbExtCursor)));
    if (c == nullptr) {
        return nullptr;
    }
    c->tag = ZO_LOGDB_INDEX_TREE_TAG;
    c->kind = KIND_WRITE_CURSOR;
    c->index = index;
    c->records = r;
    c->start = r->first != nullptr ? r->first->first : 0;
    r->refCount++;
    return c;
}

// Collects bytes for the chunk write so that a chunk of many keys costs a
// few large writes, not two per key.
class ChunkWriter {
public:
    // The destructor frees the buffer without writing it, so bytes still held are lost unless the
    // caller ends with flush and checks its result.
    explicit ChunkWriter(ZoLogDbIndex *index) : index_(index) {}
    ~ChunkWriter() { bvFree(buf_); }
    ChunkWriter(const ChunkWriter &) = delete;
    ChunkWriter &operator=(const ChunkWriter &) = delete;

    // The buffer is allocated at the first put. A single piece must not be larger than the
    // capacity; the entries, heads and pairs passed here are small fixed blocks.
    bool put(const uint8_t *bytes, size_t n)
    {
        if (buf_ == nullptr) {
            buf_ = static_cast<uint8_t *>(bvMalloc(capacity));
            if (buf_ == nullptr) {
                return false;
            }
        }
        // Pieces are never split: if the next one does not fit, the buffer goes out first and the
        // piece starts an empty one.
        if (used_ + n > capacity && !flush()) {
            return false;
        }
        memcpy(buf_ + used_, bytes, n);
        used_ += n;
        return true;
    }
    bool flush()
    {
        if (used_ == 0) {
            return true;
        }
        const size_t n = used_;
        // The fill level is cleared before the write, so a failed flush drops its bytes and a
        // later call does not send them twice.
        used_ = 0;
        return idxWrite(index_, buf_, n) == 0;
    }
    // The position the next byte lands at.
    uint64_t position() const { return index_->filePos + used_; }

private:
    static constexpr size_t capacity = 64 * 1024;
    ZoLogDbIndex *index_;
    uint8_t *buf_ = nullptr;
    size_t used_ = 0;
};

} // namespace

ZoLogDbIndex *zoLogDbIndexConstruct(int accessMode)
{
    auto *index = static_cast<ZoLogDbIndex *>(bvCalloc(1, sizeof(ZoLogDbIndex)));
    if (index == nullptr) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Cannot allocate logDbIndex internal storage\n");
        return nullptr;
    }
    index->accessMode = accessMode;
    // Zeroed storage would leave descriptor 0, which is a valid one, so the closed state has to be
    // set explicitly.
    index->fd = -1;
    return index;
}

// An unknown name and a null one both give 0, without a trace. The caller has to tell that from a
// real type.
uint32_t zoLogDbIndexFieldKeyType(const char *fieldName)
{
    if (fieldName == nullptr) {
        return 0;
    }
    for (const FieldKeyType &f : fieldKeyTypes) {
        if (strcmp(f.name, fieldName) == 0) {
            return f.keyType;
        }
    }
    return 0;
}

// Binds the index to <dayDir>/<fieldName>.index. Reading needs an existing file with a valid
// header and maps it; writing opens an existing file or creates one with an empty header. On
// failure the path and the name stay set until the index is detached.
int zoLogDbAttachFile(ZoLogDbIndex *index, const char *fieldName, const char *dayDir,
                      int accessMode, uint32_t keyType)
{
    if (index == nullptr) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Cannot attach file, no index\n");
        return -1;
    }
    char *path = nullptr;
    char *name = fieldName != nullptr ? zoStrdup(fieldName) : nullptr;
    // The path is formatted last in this chain, so if an earlier condition fails no path has been
    // allocated and only the name needs freeing.
    if (fieldName == nullptr || dayDir == nullptr || name == nullptr ||
        formatIndexPath(&path, dayDir, fieldName) != 0) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Cannot generate path name\n");
        bvFree(name);
        return -1;
    }
    bvFree(index->path);
    bvFree(index->fieldName);
    index->path = path;
    index->fieldName = name;
    index->keyType = keyType;

    // A step of 0 or more marks a failed open, which is traced and closed below. Below 0 there is
    // nothing to close.
    int step = -1;
    int result = 0;
    switch (accessMode) {
    case ZO_LOGDB_INDEX_MODE_READ:
        // A file that does not exist is an ordinary outcome for a reader: it returns -1 with step
        // still negative, so no failed open is traced.
        if (zoTestFile2(path) != ZO_TRUE) {
            result = -1;
            break;
        }
        index->fd = zoOpen_2(path, ZO_FD_RDONLY, 0, 1);
        if (index->fd < 0) {
            // Any negative result is brought to -1, and countOpen is skipped, so closeFile neither
            // closes nor subtracts anything for it.
            index->fd = -1;
            step = 1;
            break;
        }
        countOpen();
        if (readHeader(index) != 0) {
            step = 2;
            break;
        }
        // Only this branch creates a mapping. Loading a chunk requires one, so an index opened for
        // writing cannot load chunks.
        index->mmap = zoMmapConstruct2(index->fd, ZO_MMAP_MAPPING_READ_ONLY);
        if (index->mmap == nullptr) {
            IDX_TRACE(ZO_PRINTER_ERROR, "Failed to construct map log Db Index\n");
            step = 0;
            break;
        }
        index->accessMode = ZO_LOGDB_INDEX_MODE_READ;
        break;
    case ZO_LOGDB_INDEX_MODE_WRITE:
        if (zoTestFile2(path) == ZO_TRUE) {
            index->fd = zoOpen_2(path, ZO_FD_RDWR, 0, 1);
            if (index->fd < 0) {
                index->fd = -1;
                step = 3;
                break;
            }
            countOpen();
            // A header that fails its checks leaves an index that every
            // later operation needing one refuses.
            (void)readHeader(index);
            index->accessMode = ZO_LOGDB_INDEX_MODE_WRITE;
            break;
        }
        // Index files hold what the logs hold: owner only.
        index->fd = zoOpen_2(path, ZO_FD_RDWR | ZO_FD_CREAT, 0600, 1);
        if (index->fd < 0) {
            index->fd = -1;
            step = 4;
            break;
        }
        countOpen();
        if (index->header != nullptr) {
            IDX_TRACE(ZO_PRINTER_ERROR, "No index or header to initialize\n");
            step = 5;
            break;
        }
        if (idxSeek(index, 0) != 0) {
            IDX_TRACE(ZO_PRINTER_ERROR, "cannot seek index header\n");
            step = 5;
            break;
        }
        // A new file gets its header at once, with zero chunks, so it can be opened by a reader
        // before the first chunk is written. The first chunk will start at the manifest's end.
        index->header = static_cast<ZoLogDbIndexHeader *>(bvCalloc(1, sizeof(ZoLogDbIndexHeader)));
        if (index->header == nullptr) {
            IDX_TRACE(ZO_PRINTER_ERROR, "Cannot allocate index header\n");
            step = 5;
            break;
        }
        index->header->fileType = ZO_LOGDB_INDEX_FILE_TYPE;
        index->header->version = ZO_LOGDB_INDEX_VERSION;
        index->header->byteOrder = ZO_LOGDB_INDEX_BYTE_ORDER;
        index->header->manifestOffset = ZO_LOGDB_INDEX_MANIFEST_OFFSET;
        index->header->manifestEnd = ZO_LOGDB_INDEX_MANIFEST_END;
        if (writeHeader(index) != 0) {
            step = 5;
            break;
        }
        index->accessMode = ZO_LOGDB_INDEX_MODE_WRITE;
        break;
    case 0:
        IDX_TRACE(ZO_PRINTER_ERROR, "Undefined index mode\n");
        step = 0;
        break;
    default:
        step = 0;
        break;
    }
    // The path is still valid for the trace, since closeFile leaves it alone.
    if (step >= 0) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Failed to open index file step(%d) '%s'\n", step, path);
        closeFile(index);
        result = -1;
    }

    // An undefined type asks for derivation from the name. This runs after a failed open too, and
    // its outcome does not change the result.
    if (index->keyType == ZO_LOGDB_KEY_UNDEFINED) {
        IDX_TRACE(ZO_PRINTER_INFO, "Deriving index keytype\n");
        bool known = false;
        for (const FieldKeyType &f : fieldKeyTypes) {
            if (strcmp(f.name, fieldName) == 0) {
                index->keyType = f.keyType;
                known = true;
                break;
            }
        }
        if (!known) {
            // Callers pass only the fourteen names: anything else is a bug here.
            ZO_TRACE_CORE("Keytype for fieldname '%s' cannot be determined\n", fieldName);
        }
        if (index->keyType == ZO_LOGDB_KEY_UNDEFINED) {
            IDX_TRACE(ZO_PRINTER_ERROR, "Failed to index keytype '%s'\n", fieldName);
        }
    }
    return result;
}

// The chunk is released before the free list is emptied, because releasing the tree moves its
// range nodes onto that list. The other way round those nodes would be left on it. The index
// itself stays and can be attached again.
int zoLogDbIndexDetachFile(ZoLogDbIndex *index)
{
    if (index == nullptr) {
        return 0;
    }
    (void)zoLogDbIndexReleaseChunk(index);
    index->keyType = 0;
    closeFile(index);
    bvFree(index->path);
    index->path = nullptr;
    bvFree(index->fieldName);
    index->fieldName = nullptr;
    freeChain(index->freeNodes);
    index->freeNodes = nullptr;
    return 0;
}

int zoLogDbIndexDestruct(ZoLogDbIndex *index)
{
    if (index == nullptr) {
        return 0;
    }
    zoLogDbIndexDetachFile(index);
    bvFree(index);
    return 0;
}

// Only the presence of the file is tested; its header is not read, so a damaged index exists as
// well.
int zoLogDbIndexExists(const char *fieldName, const char *dayDir)
{
    char *path = nullptr;
    if (formatIndexPath(&path, dayDir, fieldName) != 0) {
        return ZO_FALSE;
    }
    const int exists = zoTestFile2(path) == ZO_TRUE ? ZO_TRUE : ZO_FALSE;
    bvFree(path);
    return exists;
}

int zoLogDbIndexUnlink(const char *fieldName, const char *dayDir)
{
    char *path = nullptr;
    if (formatIndexPath(&path, dayDir, fieldName) != 0) {
        return -1;
    }
    const int r = zoRemove2(path);
    bvFree(path);
    return r;
}

const char *zoLogDbIndexFieldName(const ZoLogDbIndex *index)
{
    return index != nullptr && index->fieldName != nullptr ? index->fieldName : "-undef-";
}

// The totals come from the header in memory, which a writer updates in zoLogDbIndexWriteChunk. Ids
// added to the open chunk are not in them yet.
int zoLogDbIndexGetStat(const ZoLogDbIndex *index, ZoLogDbIndexStats *stats)
{
    if (index == nullptr || index->header == nullptr) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Cannot get Index stats, no file header (open?)\n");
        return -1;
    }
    const ZoLogDbIndexHeader &h = *index->header;
    *stats = {h.numChunks, h.numKeys, h.numRecords, h.numRanges, h.lowRecordId, h.highRecordId};
    return 0;
}

// Works on a loaded chunk and on one being written, until it is released. For a writer the number
// of ranges stays 0 until the chunk is written, since adding ids does not count it in the chunk
// header.
int zoLogDbIndexGetChunkStats(const ZoLogDbIndex *index, ZoLogDbIndexChunkStats *stats)
{
    if (index == nullptr || index->chunkHeader == nullptr) {
        return -1;
    }
    const ZoLogDbIndexChunkHeader &c = *index->chunkHeader;
    *stats = {c.chunkNumber, c.numKeys, c.numRecords, c.numRanges, c.lowRecordId, c.highRecordId, 0};
    return 0;
}

// Estimates whether a further chunk of numRecords records fits. No room is an answer, not an
// error: the call returns 0 with hasRoom at 0, and fileSize is filled only when there is room.
int zoLogDbIndexHeadRoom(const ZoLogDbIndex *index, uint32_t numRecords, int *hasRoom,
                         uint32_t *fileSize)
{
    if (hasRoom != nullptr) {
        *hasRoom = 0;
    }
    if (fileSize != nullptr) {
        *fileSize = 0;
    }
    if (index == nullptr || index->path == nullptr || index->header == nullptr) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Failed to determine chunk headroom\n");
        return -1;
    }
    // The manifest has a fixed number of slots, so a full one ends the file's growth however small
    // the file is.
    if (index->header->numChunks >= ZO_LOGDB_INDEX_MAX_CHUNKS) {
        return 0;
    }
    uint32_t size = 0;
    if (zoFileSize2_2(index->path, &size) != 0) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Failed to determine chunk headroom\n");
        return -1;
    }
    // The space left must exceed the estimate, not just match it: with a limit of 1000 and a size
    // of 900, an estimate of 99 fits and one of 100 does not.
    const uint32_t limit = zoGetFileSizeLimit2();
    // A file already past the limit has no room (the difference would wrap).
    if (size <= limit &&
        limit - size > static_cast<uint32_t>(ZO_LOGDB_INDEX_BYTES_PER_RECORD * numRecords)) {
        if (hasRoom != nullptr) {
            *hasRoom = 1;
        }
        if (fileSize != nullptr) {
            *fileSize = size;
        }
    }
    return 0;
}

// Makes one chunk current for lookups: its header is read through the descriptor, its keys and
// lists through the mapping. Index fields are set only once everything has succeeded, so after a
// failure another chunk can be loaded without a release.
int zoLogDbIndexLoadChunkN(ZoLogDbIndex *index, uint32_t chunk)
{
    if (index == nullptr) {
        return -1;
    }
    if (index->chunkHeader != nullptr || index->keyTable != nullptr) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Cannot load chunk, previous not released\n");
        return -1;
    }
    auto *ch = static_cast<ZoLogDbIndexChunkHeader *>(bvCalloc(1, sizeof(ZoLogDbIndexChunkHeader)));
    if (ch == nullptr) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Cannot allocate chunk header\n");
        return -1;
    }
    if (index->mmap == nullptr || findChunkHeader(index, chunk, ch) != 0) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Chunk %d not loaded\n", static_cast<int>(chunk));
        bvFree(ch);
        return -1;
    }
    // An empty chunk has no table to map. It counts as loaded with a header and a null keyTable,
    // and zoLogDbIndexLookup checks the key count first so as not to report it as not loaded.
    if (ch->numKeys == 0) {
        IDX_TRACE(ZO_PRINTER_INFO, "Mockup empty index key table\n");
        index->chunkHeader = ch;
        return 0;
    }
    // Another process wrote these words: the key table must follow the
    // chunk header and hold every entry the header announces.
    const uint64_t tableBytes = uint64_t{ZO_LOGDB_INDEX_KEY_ENTRY_LEN} * ch->numKeys;
    if (ch->keyTableOffset != uint64_t{ch->ownOffset} + ZO_LOGDB_INDEX_CHUNK_HEADER_LEN ||
        ch->chunkEnd < ch->keyTableOffset || tableBytes > ch->chunkEnd - ch->keyTableOffset) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Chunk %d bounds damaged: keys %u table %u end %u\n",
                  static_cast<int>(chunk), ch->numKeys, ch->keyTableOffset, ch->chunkEnd);
        bvFree(ch);
        return -1;
    }
    // The length covers the key table and the range lists behind it, up to the chunk's end.
    // Offsets in entries are later checked against this same region.
    const uint32_t len = ch->chunkEnd - ch->keyTableOffset;
    IDX_TRACE(ZO_PRINTER_INFO, "Loading %s chunk %d mapping[%d,%d] %d records:%d keys:%d ranges:%d\n",
              nameOf(index), static_cast<int>(chunk), static_cast<int>(ch->keyTableOffset),
              static_cast<int>(ch->chunkEnd), static_cast<int>(len), static_cast<int>(ch->numRecords),
              static_cast<int>(ch->numKeys), static_cast<int>(ch->numRanges));
    void *p = nullptr;
    if (__zoMmapGetObject2(index->mmap, ch->keyTableOffset, len, &p) != 0 || p == nullptr) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Failed to map chunk  chunk %d @ %d for %d bytes\n",
                  static_cast<int>(chunk), static_cast<int>(ch->keyTableOffset),
                  static_cast<int>(len));
        bvFree(ch);
        return -1;
    }
    index->chunkHeader = ch;
    index->keyTable = static_cast<const uint8_t *>(p);
    index->keyTableOffset = ch->keyTableOffset;
    index->keyTableLen = len;
    return 0;
}

// Ends the current chunk for both readers and writers, and is required between two chunks.
// Iterators and range cursors point into what is dropped here, so they may not be stepped
// afterwards; the writer's lookup cursors keep their own hold on the records.
int zoLogDbIndexReleaseChunk(ZoLogDbIndex *index)
{
    if (index == nullptr) {
        return -1;
    }
    int result = 0;
    if (index->keyTree != nullptr) {
        // Each entry passes through releaseKey, which recycles its range nodes onto the index's
        // free list.
        if (zoRedBlackTreeDestruct(index->keyTree, releaseKey, index) != 0) {
            IDX_TRACE(ZO_PRINTER_ERROR, "Cannot delete DbKey table\n");
            result = -1;
        }
        index->keyTree = nullptr;
    }
    // The key table lives in the mapped view, which keeps it for the next
    // chunk that fits the window.
    index->keyTable = nullptr;
    index->keyTableOffset = 0;
    index->keyTableLen = 0;
    bvFree(index->chunkHeader);
    index->chunkHeader = nullptr;
    return result;
}

// Numeric keys are stored most significant byte first so that comparing bytes gives numeric order.
// In little-endian host form port 256 is 00 01 and port 1 is 01 00, which would sort 256 first;
// stored, they are 01 00 and 00 01. The caller supplies the buffer of ZO_LOGDB_INDEX_TRANSFORM_BUF
// bytes.
const uint8_t *zoLogDbIndexKeyTransform(const ZoLogDbIndex *index, const void *key,
                                        uint32_t keyLen, uint8_t *buf)
{
    const auto *k = static_cast<const uint8_t *>(key);
    if (index == nullptr) {
        return k;
    }
    uint32_t width = 0;
    switch (index->keyType) {
    case ZO_LOGDB_KEY_UNDEFINED:
        IDX_TRACE(ZO_PRINTER_ERROR, "Undefined key type\n");
        return k;
    case ZO_LOGDB_KEY_PORT:
        if (keyLen != 2) {
            // A wrong length is traced but not refused; the conversion goes on with the width of
            // the type.
            IDX_TRACE(ZO_PRINTER_ERROR, "Ports are expected to be 2 bytes, not %d\n",
                      static_cast<int>(keyLen));
        }
        width = 2;
        break;
    case ZO_LOGDB_KEY_ADDRESS:
        if (keyLen != 4) {
            IDX_TRACE(ZO_PRINTER_ERROR, "Addresses are expected to be 4 bytes, not %d\n",
                      static_cast<int>(keyLen));
        }
        width = 4;
        break;
    case ZO_LOGDB_KEY_NUMBER:
        width = 4;
        break;
    case ZO_LOGDB_KEY_BYTES:
    case ZO_LOGDB_KEY_BYTE:
    case ZO_LOGDB_KEY_BYTE_5:
        // These keys have no numeric order to keep. The result is the caller's own pointer, not
        // the buffer, so the key must stay valid as long as the result is used.
        return k;
    default:
        IDX_TRACE(ZO_PRINTER_ERROR, "Keytype out of range\n");
        return k;
    }
    // The number is read in host order from the bytes there are (a short
    // key is zero-extended) and stored most significant byte first; bytes
    // past the number stay as they are, so a wrong length never reads or
    // writes outside the key and the buffer.
    const uint32_t len = std::min<uint32_t>(keyLen, ZO_LOGDB_INDEX_TRANSFORM_BUF);
    memset(buf, 0, ZO_LOGDB_INDEX_TRANSFORM_BUF);
    memcpy(buf, k, len);
    // For a port only two of the four bytes are filled, and the zeros above them keep the value
    // within 16 bits.
    uint8_t host[4] = {0, 0, 0, 0};
    memcpy(host, buf, width);
    uint32_t value = 0;
    memcpy(&value, host, 4); // little-endian host: the low bytes come first
    // Writes the value from the top byte down: port 443 is 0x01BB, so byte 0 becomes 01 from a
    // shift of 8 and byte 1 becomes BB from a shift of 0.
    for (uint32_t i = 0; i < width; i++) {
        buf[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
    }
    return buf;
}

// The one order used by the tree, the key table and the search. Bytes compare unsigned, and only
// the low byte of a length counts, so a length of 256 is taken as 0.
int zoLogDbIndexKeyCompare(uint32_t lenA, const void *keyA, uint32_t lenB, const void *keyB)
{
    lenA &= 0xFF;
    lenB &= 0xFF;
    const auto *a = static_cast<const uint8_t *>(keyA);
    const auto *b = static_cast<const uint8_t *>(keyB);
    const uint32_t common = std::min(lenA, lenB);
    for (uint32_t i = 0; i < common; i++) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    // All common bytes are equal here, so the shorter key sorts first: "ab" comes before "abc".
    if (lenA == lenB) {
        return 0;
    }
    return lenA < lenB ? -1 : 1;
}

// Finds one exact key in the current chunk and returns a cursor the caller must destruct. Null
// stands for an absent key as well as for a failure; most failures leave a trace.
ZoLogDbExtCursor *zoLogDbIndexLookup(ZoLogDbIndex *index, uint32_t keyLen, const void *key)
{
    if (index == nullptr || key == nullptr) {
        return nullptr;
    }
    uint8_t buf[ZO_LOGDB_INDEX_TRANSFORM_BUF];
    const uint8_t *stored = zoLogDbIndexKeyTransform(index, key, keyLen, buf);
    const uint32_t len = cutKeyLen(keyLen);
    // While a chunk is being written its tree answers, so keys can be found before they reach the
    // file.
    if (index->keyTree != nullptr) {
        ZoRedBlackNode *node = zoRedBlackTreeFind(index->keyTree, stored, static_cast<uint8_t>(len));
        if (isTreeEnd(index->keyTree, node)) {
            return nullptr;
        }
        return writeCursor(index, recordsOf(node));
    }
    if (index->chunkHeader != nullptr && index->chunkHeader->numKeys == 0) {
        return nullptr;
    }
    if (index->keyTable == nullptr) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Chunk not loaded\n");
        return nullptr;
    }
    // The search gives the first key that is not smaller, which may be a larger one, so equality
    // has to be tested separately after the bound.
    const uint32_t hi = searchKeys(index, len, stored);
    if (hi >= index->chunkHeader->numKeys) {
        return nullptr;
    }
    const uint8_t *e = entryAt(index, hi);
    if (zoLogDbIndexKeyCompare(len, stored, entryKeyLen(e), e + 8) != 0) {
        return nullptr;
    }
    return cursorForEntry(index, e);
}

namespace
{

// The position is an entry in the mapped key table for one kind and a tree node for the other.
// Neither is owned by the iterator, so it is only good until the chunk is released.
ZoLogDbIndexIterator *keyIterator(ZoLogDbIndex *index, uint32_t kind, const void *position)
{
    auto *it = static_cast<ZoLogDbIndexIterator *>(bvCalloc(1, sizeof(ZoLogDbIndexIterator)));
    if (it == nullptr) {
        return nullptr;
    }
    it->tag = kind == KIND_KEY_ITERATOR ? ZO_LOGDB_INDEX_ITER_TAG : ZO_LOGDB_INDEX_TREE_TAG;
    it->kind = kind;
    it->index = index;
    it->position = position;
    return it;
}

// Each output is optional. The key points into the mapped table and is not a copy. A cursor is
// built only if asked for and then belongs to the caller, apart from the iterator; it is null if
// the entry's list fails its checks.
void entryOutputs(ZoLogDbIndex *index, const uint8_t *e, uint32_t *outKeyLen,
                  const uint8_t **outKey, ZoLogDbExtCursor **outCursor)
{
    if (outKeyLen != nullptr) {
        *outKeyLen = entryKeyLen(e);
    }
    if (outKey != nullptr) {
        *outKey = e + 8;
    }
    if (outCursor != nullptr) {
        *outCursor = cursorForEntry(index, e);
    }
}

// The tree's counterpart of entryOutputs: the key points into the tree's storage, and a requested
// cursor adds a holder to the records.
void nodeOutputs(ZoLogDbIndex *index, ZoRedBlackNode *node, uint32_t *outKeyLen,
                 const uint8_t **outKey, ZoLogDbExtCursor **outCursor)
{
    void *key = nullptr;
    uint8_t size = 0;
    zoRedBlackTreeGetKey(node, &key, &size);
    if (outKeyLen != nullptr) {
        *outKeyLen = size;
    }
    if (outKey != nullptr) {
        *outKey = static_cast<const uint8_t *>(key);
    }
    if (outCursor != nullptr) {
        *outCursor = writeCursor(index, recordsOf(node));
    }
}

} // namespace

// Starts an iteration at the first key equal to or above the given one: with keys 3, 7 and 200,
// asking for 8 starts at 200. It works on a loaded chunk only, not on one being written, and
// leaves the outputs alone when it returns null.
ZoLogDbIndexIterator *zoLogDbIndexNear(ZoLogDbIndex *index, uint32_t keyLen, const void *key,
                                       uint32_t *outKeyLen, const uint8_t **outKey,
                                       ZoLogDbExtCursor **outCursor)
{
    if (index == nullptr || key == nullptr || index->chunkHeader == nullptr ||
        index->chunkHeader->numKeys == 0) {
        return nullptr;
    }
    if (index->keyTable == nullptr) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Chunk not loaded\n");
        return nullptr;
    }
    uint8_t buf[ZO_LOGDB_INDEX_TRANSFORM_BUF];
    const uint8_t *stored = zoLogDbIndexKeyTransform(index, key, keyLen, buf);
    const uint32_t hi = searchKeys(index, cutKeyLen(keyLen), stored);
    if (hi >= index->chunkHeader->numKeys) {
        return nullptr;
    }
    const uint8_t *e = entryAt(index, hi);
    ZoLogDbIndexIterator *it = keyIterator(index, KIND_KEY_ITERATOR, e);
    if (it != nullptr) {
        entryOutputs(index, e, outKeyLen, outKey, outCursor);
    }
    return it;
}

// Starts at the smallest key, from the tree while a chunk is being written and from the mapped
// table otherwise. The outputs are filled only once the iterator exists, so no cursor is made that
// the caller would not know of.
ZoLogDbIndexIterator *zoLogDbIndexFirst(ZoLogDbIndex *index, uint32_t *outKeyLen,
                                        const uint8_t **outKey, ZoLogDbExtCursor **outCursor)
{
    if (index == nullptr) {
        return nullptr;
    }
    if (index->keyTree != nullptr) {
        ZoRedBlackNode *node = zoRedBlackTreeGetMin(index->keyTree);
        if (isTreeEnd(index->keyTree, node)) {
            return nullptr;
        }
        ZoLogDbIndexIterator *it = keyIterator(index, KIND_TREE_ITERATOR, node);
        if (it != nullptr) {
            nodeOutputs(index, node, outKeyLen, outKey, outCursor);
        }
        return it;
    }
    if (index->keyTable == nullptr || index->chunkHeader == nullptr ||
        index->chunkHeader->numKeys == 0) {
        return nullptr;
    }
    const uint8_t *e = entryAt(index, 0);
    ZoLogDbIndexIterator *it = keyIterator(index, KIND_KEY_ITERATOR, e);
    if (it != nullptr) {
        entryOutputs(index, e, outKeyLen, outKey, outCursor);
    }
    return it;
}

// The two kinds signal their end differently. Over a mapped table the call returns 0 and sets the
// key length to 0 and the cursor to null; over a tree it returns -1 and leaves the outputs as they
// were. A loop over either has to check for both.
int zoLogDbIndexNext(ZoLogDbIndexIterator *it, uint32_t *outKeyLen, const uint8_t **outKey,
                     ZoLogDbExtCursor **outCursor)
{
    if (it == nullptr) {
        return 0;
    }
    ZoLogDbIndex *index = it->index;
    if (it->tag == ZO_LOGDB_INDEX_ITER_TAG && it->kind == KIND_KEY_ITERATOR) {
        // The chunk was released under the iterator, so the old entry pointer is not used and the
        // end is reported instead.
        if (index->keyTable == nullptr || index->chunkHeader == nullptr) {
            if (outKeyLen != nullptr) {
                *outKeyLen = 0;
            }
            if (outCursor != nullptr) {
                *outCursor = nullptr;
            }
            return 0;
        }
        const auto *e = static_cast<const uint8_t *>(it->position) + ZO_LOGDB_INDEX_KEY_ENTRY_LEN;
        it->position = e;
        const uint8_t *tableEnd = entryAt(index, index->chunkHeader->numKeys);
        // At the end outKey keeps its earlier value, so the length or the cursor has to be looked
        // at before the key.
        if (e < tableEnd) {
            entryOutputs(index, e, outKeyLen, outKey, outCursor);
        } else {
            if (outKeyLen != nullptr) {
                *outKeyLen = 0;
            }
            if (outCursor != nullptr) {
                *outCursor = nullptr;
            }
        }
        return 0;
    }
    if (it->tag == ZO_LOGDB_INDEX_TREE_TAG && it->kind == KIND_TREE_ITERATOR) {
        // Without the tree the node pointer has nothing behind it.
        if (index->keyTree == nullptr) {
            return -1;
        }
        ZoRedBlackNode *node = zoRedBlackTreeGetNext(
            index->keyTree, static_cast<const ZoRedBlackNode *>(it->position));
        if (isTreeEnd(index->keyTree, node)) {
            return -1;
        }
        it->position = node;
        nodeOutputs(index, node, outKeyLen, outKey, outCursor);
        return 0;
    }
    IDX_TRACE(ZO_PRINTER_ERROR, "Corrupt iterator tag 0x%08x\n", it->tag);
    return -1;
}

// Takes either object and tells them apart by their first two words. The tag is checked before the
// kind is read, and a foreign tag is refused without freeing anything.
int zoLogDbIndexIteratorDestruct(void *iteratorOrCursor)
{
    if (iteratorOrCursor == nullptr) {
        return 0;
    }
    // Both objects start with the tag and the kind.
    uint32_t words[2];
    memcpy(words, iteratorOrCursor, sizeof words[0]);
    if (words[0] != ZO_LOGDB_INDEX_ITER_TAG && words[0] != ZO_LOGDB_INDEX_TREE_TAG) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Cannot free index cursor, wrong tag %d\n",
                  static_cast<int>(words[0]));
        return -1;
    }
    memcpy(words + 1, static_cast<const uint8_t *>(iteratorOrCursor) + 4, sizeof words[1]);
    if (words[1] == KIND_RANGE_CURSOR || words[1] == KIND_WRITE_CURSOR) {
        extCursorDestruct(static_cast<ZoLogDbExtCursor *>(iteratorOrCursor));
        return 0;
    }
    // Clearing the tag takes away the mark that this function and zoLogDbIndexNext accept.
    static_cast<ZoLogDbIndexIterator *>(iteratorOrCursor)->tag = 0;
    bvFree(iteratorOrCursor);
    return 0;
}

// Hands out the current range and steps past it; the result is the number of ids in it, so the
// range 5..7 gives 3. At the end it returns 0 and leaves both outputs as they were.
uint32_t extCursorGetRecordIdRange(ZoLogDbExtCursor *c, uint32_t *first, uint32_t *last)
{
    if (c == nullptr || c->kind != KIND_RANGE_CURSOR || c->position >= c->end) {
        return 0;
    }
    const uint8_t *p = pairAt(c, c->position);
    *first = le32(p);
    *last = le32(p + 4);
    c->position += ZO_LOGDB_INDEX_PAIR_LEN;
    return *last - *first + 1;
}

// Moves forward to the first range that ends at or after the id, without consuming it. With ranges
// 3..5 and 9..12, asking for 4 stays on the first, 7 goes to the second and 13 ends the cursor. It
// never moves back.
int extCursorAdvanceRange(ZoLogDbExtCursor *c, uint32_t recordId)
{
    if (c == nullptr || c->kind != KIND_RANGE_CURSOR || c->position >= c->end) {
        return 0;
    }
    // The list head knows the highest id, so an id beyond it ends the cursor without a scan.
    if (c->list.highRecordId < recordId) {
        c->position = c->end;
        return 0;
    }
    for (uint32_t pos = c->position; pos < c->end; pos += ZO_LOGDB_INDEX_PAIR_LEN) {
        if (le32(pairAt(c, pos) + 4) >= recordId) {
            c->position = pos;
            return 1;
        }
    }
    c->position = c->end;
    return 0;
}

// Must precede a walk from the back, since a new cursor stands at the first pair. For a list
// without ranges the position falls before the start, which the reverse functions read as
// finished.
int extCursorSetupReverse(ZoLogDbExtCursor *c)
{
    if (c == nullptr) {
        return -1;
    }
    c->position = c->end - ZO_LOGDB_INDEX_PAIR_LEN;
    return 0;
}

uint32_t extCursorGetRecordIdRangeReverse(ZoLogDbExtCursor *c, uint32_t *first, uint32_t *last)
{
    if (c == nullptr || c->kind != KIND_RANGE_CURSOR || c->position < c->start ||
        c->position >= c->end) {
        return 0;
    }
    const uint8_t *p = pairAt(c, c->position);
    *first = le32(p);
    *last = le32(p + 4);
    // After the first pair the position lies one pair before the start; that is the mark for the
    // end of a reverse walk.
    c->position -= ZO_LOGDB_INDEX_PAIR_LEN;
    return *last - *first + 1;
}

// The mirror of extCursorAdvanceRange: goes back to the last range that starts at or before the
// id. With ranges 3..5 and 9..12, asking for 10 stays on the second, 7 goes to the first, and 2
// ends the walk.
int extCursorRetreatRange(ZoLogDbExtCursor *c, uint32_t recordId)
{
    if (c == nullptr || c->kind != KIND_RANGE_CURSOR || c->position < c->start ||
        c->position >= c->end) {
        return 0;
    }
    if (c->list.lowRecordId > recordId) {
        c->position = c->start - ZO_LOGDB_INDEX_PAIR_LEN;
        return 0;
    }
    // Starting one pair too high and subtracting inside the loop lets the test compare against the
    // start before the position is lowered, so no pair in front of the list is read.
    for (uint32_t pos = c->position + ZO_LOGDB_INDEX_PAIR_LEN; pos > c->start;) {
        pos -= ZO_LOGDB_INDEX_PAIR_LEN;
        if (le32(pairAt(c, pos)) <= recordId) {
            c->position = pos;
            return 1;
        }
    }
    c->position = c->start - ZO_LOGDB_INDEX_PAIR_LEN;
    return 0;
}

// Answers from the list head copied when the cursor was made, so it works wherever the cursor
// stands and does not move it.
int extCursorListBounds(const ZoLogDbExtCursor *c, uint32_t *low, uint32_t *high)
{
    if (c == nullptr) {
        return -1;
    }
    if (low != nullptr) {
        *low = c->list.lowRecordId;
    }
    if (high != nullptr) {
        *high = c->list.highRecordId;
    }
    return 0;
}

int extCursorListSize(const ZoLogDbExtCursor *c, uint32_t *records, uint32_t *ranges)
{
    if (c == nullptr) {
        return -1;
    }
    if (records != nullptr) {
        *records = c->list.numRecords;
    }
    if (ranges != nullptr) {
        *ranges = c->list.numRanges;
    }
    return 0;
}

void extCursorDestruct(ZoLogDbExtCursor *c)
{
    if (c == nullptr) {
        return;
    }
    // A lookup cursor of the writer that outlived its chunk is the last
    // holder of the key's records.
    if (c->kind == KIND_WRITE_CURSOR && c->records != nullptr && --c->records->refCount == 0) {
        freeChain(c->records->first);
        bvFree(c->records);
    }
    c->tag = 0;
    // Nothing here touches the index: chains are freed directly, not put on its free list, because
    // a writer's cursor may outlive the chunk and even the index.
    bvFree(c);
}

// Prepares a chunk in memory only; nothing reaches the file before zoLogDbIndexWriteChunk. It
// needs write mode, a valid file header and no chunk still held, so each chunk goes through start,
// add, write and release in that order.
int zoLogDbIndexStartNewChunk(ZoLogDbIndex *index)
{
    if (index == nullptr) {
        return -1;
    }
    if (index->accessMode != ZO_LOGDB_INDEX_MODE_WRITE) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Operation not allowed\n");
        return -1;
    }
    if (index->keyTree != nullptr) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Index must release chunk first\n");
        return -1;
    }
    if (index->header == nullptr) {
        IDX_TRACE(ZO_PRINTER_ERROR, "cannot initialize chunk header without index file header\n");
        return -1;
    }
    index->keyTree = zoRedBlackTreeConstruct("LogDbIndex");
    if (index->keyTree == nullptr) {
        return -1;
    }
    // Has to be set while the tree is empty, since the order of entries already placed would not
    // follow the new comparison.
    zoRedBlackTreeOverrideCompFunc(index->keyTree, treeCompare);
    if (index->chunkHeader != nullptr) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Initializing chunk header over old\n");
        bvFree(index->chunkHeader);
        index->chunkHeader = nullptr;
    }
    auto *ch = static_cast<ZoLogDbIndexChunkHeader *>(bvCalloc(1, sizeof(ZoLogDbIndexChunkHeader)));
    if (ch == nullptr) {
        zoRedBlackTreeDestruct(index->keyTree, releaseKey, index);
        index->keyTree = nullptr;
        return -1;
    }
    // Chunk numbers count from 0, so the number of chunks present is the number of the new one.
    ch->chunkNumber = index->header->numChunks;
    if (index->header->numChunks > 0) {
        ZoLogDbIndexChunkHeader prev;
        if (findChunkHeader(index, index->header->numChunks - 1, &prev) != 0) {
            IDX_TRACE(ZO_PRINTER_ERROR,
                      "Cannot read previous chunk header, cannot write current chunk\n");
            bvFree(ch);
            zoRedBlackTreeDestruct(index->keyTree, releaseKey, index);
            index->keyTree = nullptr;
            return -1;
        }
        // The new chunk begins where the last one ends. Leftover bytes of an earlier failed write
        // lie beyond that point and are overwritten. If the last header cannot be read there is no
        // known end, and the start fails.
        ch->ownOffset = prev.chunkEnd;
        ch->highRecordId = prev.highRecordId;
    } else {
        ch->ownOffset = ZO_LOGDB_INDEX_MANIFEST_END;
    }
    IDX_TRACE(ZO_PRINTER_DEBUG, "Starting chunk %d;%s\n", static_cast<int>(ch->chunkNumber),
              nameOf(index));
    // The key table follows directly after the space kept for the chunk header, which is itself
    // written last, when its figures are known.
    ch->keyTableOffset = ch->ownOffset + ZO_LOGDB_INDEX_CHUNK_HEADER_LEN;
    ch->keyTableOffset2 = ch->keyTableOffset;
    index->chunkHeader = ch;
    return 0;
}

// Files one id under one key. Neighbouring ids share a range: adding 4, 5 and 9 gives the ranges
// 4..5 and 9..9, so three records in two ranges. Ids must rise strictly across all keys of the
// chunk, which means one id cannot be filed under two keys.
int zoLogDbIndexAddKeyedRecordId(ZoLogDbIndex *index, uint32_t keyLen, const void *key,
                                 uint32_t recordId)
{
    if (index == nullptr || index->keyTree == nullptr || index->chunkHeader == nullptr) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Index not setup to add records\n");
        return -1;
    }
    ZoLogDbIndexChunkHeader *ch = index->chunkHeader;
    // The count is tested first, so the first id of a chunk is not compared with the highRecordId
    // taken over from the previous chunk.
    if (ch->numRecords != 0 && recordId <= ch->highRecordId) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Record id not increasing whthin chunk %d %d\n",
                  static_cast<int>(recordId), static_cast<int>(ch->highRecordId));
        return -1;
    }
    uint8_t buf[ZO_LOGDB_INDEX_TRANSFORM_BUF];
    const uint8_t *stored = zoLogDbIndexKeyTransform(index, key, keyLen, buf);
    // A key longer than an entry's slot is kept by its first 32 bytes.
    const auto len = static_cast<uint8_t>(cutKeyLen(keyLen));
    ZoRedBlackNode *node = zoRedBlackTreeFind(index->keyTree, stored, len);
    ZoLogDbIndexKeyRecords *r = nullptr;
    if (isTreeEnd(index->keyTree, node)) {
        r = static_cast<ZoLogDbIndexKeyRecords *>(bvCalloc(1, sizeof(ZoLogDbIndexKeyRecords)));
        if (r == nullptr) {
            return -1;
        }
        // The first count is the tree's own hold; each lookup cursor adds one.
        r->refCount = 1;
        // The address of r is passed, so the pointer is what the tree stores. If the insert fails
        // the records belong to nobody and are freed here, with the key count unchanged.
        if (zoRedBlackTreeInsert(index->keyTree, stored, &r, len, sizeof r) != 0) {
            bvFree(r);
            return -1;
        }
        ch->numKeys++;
    } else {
        r = recordsOf(node);
    }
    // Usually a new key, but also one whose first node could not be allocated: it is in the tree
    // with no range, and the next id fills it in.
    if (r->first == nullptr) {
        ZoLogDbIndexRangeNode *n = takeNode(index, recordId);
        if (n == nullptr) {
            return -1;
        }
        r->first = r->last = n;
        r->lowRecordId = r->highRecordId = recordId;
        r->numRecords++;
        r->numRanges++;
    } else if (recordId <= r->highRecordId) {
        IDX_TRACE(ZO_PRINTER_ERROR, "RecordIDs not increasing %d <= %d\n",
                  static_cast<int>(recordId), static_cast<int>(r->highRecordId));
        return -1;
    } else if (recordId == r->last->last + 1) {
        // The id directly follows the last range, so that range grows by one and no node is
        // needed. Ids at or below the highest were turned away before this test.
        r->last->last = recordId;
        r->numRecords++;
        r->highRecordId = recordId;
    } else {
        ZoLogDbIndexRangeNode *n = takeNode(index, recordId);
        if (n == nullptr) {
            return -1;
        }
        r->last->next = n;
        r->last = n;
        r->highRecordId = recordId;
        r->numRecords++;
        r->numRanges++;
    }
    // The chunk's figures change only once the id is taken.
    if (ch->numRecords == 0) {
        ch->lowRecordId = recordId;
    }
    ch->numRecords++;
    ch->highRecordId = recordId;
    return 0;
}

namespace
{

// The key table then the range lists; 0, 2 (key table) or 4 (lists).
int writeKeysAndLists(ZoLogDbIndex *index, ZoLogDbIndexChunkHeader *ch)
{
    ZoRedBlackTree *tree = index->keyTree;
    const uint32_t keys = zoRedBlackTreeGetNumElements(tree);
    ChunkWriter out(index);
    // Every entry has a fixed length, so the place of the first list is known before anything is
    // written. Each further list starts after the head and the ranges of the one before, which
    // lets the first pass write final offsets into the entries.
    uint64_t listOffset = uint64_t{ch->keyTableOffset} + uint64_t{ZO_LOGDB_INDEX_KEY_ENTRY_LEN} * keys;
    const uint64_t firstList = listOffset;
    uint32_t written = 0;
    uint32_t low = 0xFFFFFFFF;
    uint32_t high = 0;
    uint32_t records = 0;
    uint32_t ranges = 0;
    for (ZoRedBlackNode *n = zoRedBlackTreeGetMin(tree); !isTreeEnd(tree, n);
         n = zoRedBlackTreeGetNext(tree, n)) {
        ZoLogDbIndexKeyRecords *r = recordsOf(n);
        void *key = nullptr;
        uint8_t keySize = 0;
        zoRedBlackTreeGetKey(n, &key, &keySize);
        // Offsets in the file are 32-bit words. This catches a list that would start beyond them;
        // a chunk whose last list ends beyond them is caught by the caller.
        if (listOffset > 0xFFFFFFFF) {
            IDX_TRACE(ZO_PRINTER_ERROR, "ScanOne cannot write key %d\n", static_cast<int>(written));
            return 2;
        }
        // Kept in the records as well, so the second pass can compare the promised place with the
        // real one.
        r->listOffset = static_cast<uint32_t>(listOffset);
        uint8_t entry[ZO_LOGDB_INDEX_KEY_ENTRY_LEN] = {};
        putLe32(entry, r->listOffset);
        putLe32(entry + 4, keySize);
        memcpy(entry + 8, key, std::min<uint32_t>(keySize, ZO_LOGDB_INDEX_KEY_LEN));
        if (!out.put(entry, sizeof entry)) {
            IDX_TRACE(ZO_PRINTER_ERROR, "ScanOne cannot write key %d\n", static_cast<int>(written));
            return 2;
        }
        written++;
        low = std::min(low, r->lowRecordId);
        high = std::max(high, r->highRecordId);
        records += r->numRecords;
        ranges += r->numRanges;
        listOffset += ZO_LOGDB_INDEX_LIST_HEAD_LEN + uint64_t{ZO_LOGDB_INDEX_PAIR_LEN} * r->numRanges;
    }
    // This only traces. If the positions differ, the first list's check below fails as well and
    // ends the write with 4.
    if (out.position() != firstList) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Unexpected key table offset %d != %d != %d\n",
                  static_cast<int>(firstList), static_cast<int>(out.position()),
                  static_cast<int>(zoLseek3(index->fd, 0, 1)));
    }
    uint32_t lists = 0;
    for (ZoRedBlackNode *n = zoRedBlackTreeGetMin(tree); !isTreeEnd(tree, n);
         n = zoRedBlackTreeGetNext(tree, n)) {
        ZoLogDbIndexKeyRecords *r = recordsOf(n);
        // Tree order must be the same in both passes and the sizes must add up. Otherwise entries
        // would point at wrong lists, so the chunk is given up.
        if (r->listOffset != out.position()) {
            IDX_TRACE(ZO_PRINTER_ERROR, "List offset skew %d != %d, listNumber(%d)\n",
                      static_cast<int>(r->listOffset), static_cast<int>(out.position()),
                      static_cast<int>(lists));
            return 4;
        }
        uint8_t head[ZO_LOGDB_INDEX_LIST_HEAD_LEN];
        encodeWords(ZoLogDbIndexRangeList{r->listOffset, r->numRanges, r->numRecords,
                                          r->lowRecordId, r->highRecordId},
                    head);
        if (!out.put(head, sizeof head)) {
            IDX_TRACE(ZO_PRINTER_ERROR, "Write error while outputtintg list start\n");
            return 4;
        }
        for (const ZoLogDbIndexRangeNode *p = r->first; p != nullptr; p = p->next) {
            uint8_t pair[ZO_LOGDB_INDEX_PAIR_LEN];
            putLe32(pair, p->first);
            putLe32(pair + 4, p->last);
            if (!out.put(pair, sizeof pair)) {
                IDX_TRACE(ZO_PRINTER_ERROR, "Write error while outputtintg list range\n");
                return 4;
            }
        }
        lists++;
    }
    // The last part of the lists is still in the buffer; without this the caller would take the
    // chunk's end from a position that is too low.
    if (!out.flush()) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Write error while outputtintg list range\n");
        return 4;
    }
    // The figures are summed from the keys themselves. The number of ranges enters the chunk
    // header here for the first time.
    ch->numKeys = keys;
    ch->lowRecordId = low;
    ch->highRecordId = high;
    ch->numRecords = records;
    ch->numRanges = ranges;
    return 0;
}

} // namespace

// Writes from the inside out: keys and lists, then the chunk header, the manifest slot and last
// the file header, whose count makes the chunk visible to later opens. The tree and the chunk
// header stay in memory, so the chunk can still be queried and must be released before the next
// start.
int zoLogDbIndexWriteChunk(ZoLogDbIndex *index, uint32_t *chunkNumber)
{
    if (index == nullptr || index->header == nullptr || index->chunkHeader == nullptr ||
        index->keyTree == nullptr) {
        IDX_TRACE(ZO_PRINTER_ERROR, " Cannot write chunk, not prepared\n");
        return -1;
    }
    ZoLogDbIndexHeader *h = index->header;
    ZoLogDbIndexChunkHeader *ch = index->chunkHeader;
    bool bodyFailed = false;
    if (idxSeek(index, ch->keyTableOffset) != 0) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Cannot seek to write index chunk hey table at %d\n",
                  static_cast<int>(ch->keyTableOffset));
        bodyFailed = true;
    } else if (zoRedBlackTreeGetNumElements(index->keyTree) == 0) {
        IDX_TRACE(ZO_PRINTER_DEBUG, "OK, writing key table for chunk with no members %d\n",
                  static_cast<int>(ch->chunkNumber));
        // Clears the high id taken over from the previous chunk, so an empty chunk claims no ids.
        // The seek above already put the position at the table's start, which becomes the chunk's
        // end.
        ch->numKeys = ch->lowRecordId = ch->highRecordId = ch->numRecords = ch->numRanges = 0;
    } else {
        const int step = writeKeysAndLists(index, ch);
        if (step != 0) {
            IDX_TRACE(ZO_PRINTER_ERROR, "Failed to write index table step(%d)\n", step);
            bodyFailed = true;
        }
    }
    if (bodyFailed) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Failed to write chunk %d %s %s\n",
                  static_cast<int>(h->numChunks + 1), nameOf(index), pathOf(index));
        // The chunk count is unchanged at this point, so the file header still describes the old
        // chunks only and a new start uses the same place again.
        return -1;
    }
    if (index->filePos > 0xFFFFFFFF) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Failed to write chunk %d %s %s\n",
                  static_cast<int>(h->numChunks + 1), nameOf(index), pathOf(index));
        return -1;
    }
    // Taken before the seek back to the chunk header, while the position still stands behind the
    // last list.
    ch->chunkEnd = static_cast<uint32_t>(index->filePos);
    ch->chunkNumber = h->numChunks;
    // Raised before the chunk header and the slot are written. If one of those writes fails, the
    // count in memory is one ahead of the file, and zoLogDbIndexTruncate to this chunk's number
    // takes it back.
    h->numChunks++;
    if (chunkNumber != nullptr) {
        *chunkNumber = ch->chunkNumber;
    }
    if (ch->ownOffset == 0 || ch->keyTableOffset == 0 || ch->keyTableOffset2 == 0) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Chunk header incomplete for writing\n");
        return -1;
    }
    if (idxSeek(index, ch->ownOffset) != 0) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Cannot seek index chunk for write\n");
        return -1;
    }
    uint8_t bytes[ZO_LOGDB_INDEX_CHUNK_HEADER_LEN];
    encodeWords(*ch, bytes);
    if (idxWrite(index, bytes, sizeof bytes) != 0) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Failed to write index chunk header\n");
        return -1;
    }
    // The manifest's place is fixed by the layout; words another process
    // wrote into the header never move it.
    const uint64_t slotPos =
        ZO_LOGDB_INDEX_MANIFEST_OFFSET + uint64_t{ZO_LOGDB_INDEX_SLOT_LEN} * ch->chunkNumber;
    // The last slot may end exactly at the manifest's end. One further would overwrite the header
    // of chunk 0, which starts there.
    if (slotPos > ZO_LOGDB_INDEX_MANIFEST_END - ZO_LOGDB_INDEX_SLOT_LEN) {
        IDX_TRACE(ZO_PRINTER_ERROR, "CHUNK MANIFEST OVERFLOW, cannot write chunk %d @ offfset(%d)\n",
                  static_cast<int>(ch->chunkNumber), static_cast<int>(slotPos));
        return -1;
    }
    if (idxSeek(index, slotPos) != 0) {
        IDX_TRACE(ZO_PRINTER_ERROR, "cannot seek Db index key table at %d\n",
                  static_cast<int>(slotPos));
        return -1;
    }
    IDX_TRACE(ZO_PRINTER_DEBUG, "Writing chunk desc[%d,%d] @ %d\n", static_cast<int>(ch->chunkNumber),
              static_cast<int>(ch->ownOffset), static_cast<int>(slotPos));
    uint8_t slot[ZO_LOGDB_INDEX_SLOT_LEN];
    putLe32(slot, ch->chunkNumber);
    putLe32(slot + 4, ch->ownOffset);
    if (idxWrite(index, slot, sizeof slot) != 0) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Failed to write chunk\n");
        return -1;
    }
    // An empty chunk has both bounds at 0 and would pull the file's low bound down to 0, so it is
    // left out.
    if (ch->numRecords > 0) {
        // The first chunk with records sets the bounds outright, since the initial 0 would win
        // every minimum.
        if (h->numRecords == 0) {
            h->lowRecordId = ch->lowRecordId;
            h->highRecordId = ch->highRecordId;
        } else {
            h->lowRecordId = std::min(h->lowRecordId, ch->lowRecordId);
            h->highRecordId = std::max(h->highRecordId, ch->highRecordId);
        }
    }
    h->numKeys += ch->numKeys;
    h->numRanges += ch->numRanges;
    h->numRecords += ch->numRecords;
    return writeHeader(index);
}

// Drops chunk numChunks and all after it, and rebuilds the totals from what remains. Asking for as
// many chunks as there are, or more, changes nothing and succeeds. A chunk started before the call
// keeps its old number and offset, so it has to be released and started again.
int zoLogDbIndexTruncate(ZoLogDbIndex *index, uint32_t numChunks)
{
    if (index == nullptr || index->header == nullptr) {
        return -1;
    }
    ZoLogDbIndexHeader *h = index->header;
    if (numChunks >= h->numChunks) {
        return 0;
    }
    ZoLogDbIndexChunkHeader cut;
    uint32_t cutAt = 0;
    // This lookup needs the old count, since findChunkHeader refuses numbers at or past numChunks.
    // The count is therefore lowered only after the cut.
    if (findChunkHeader(index, numChunks, &cut) == 0) {
        cutAt = cut.ownOffset;
    } else if (numChunks + 1 == h->numChunks) {
        // The last chunk's write failed before its header or slot reached
        // the file: it starts where the chunk before it ends.
        ZoLogDbIndexChunkHeader before;
        if (numChunks == 0) {
            // With no chunk left, the file ends where the first chunk would begin.
            cutAt = ZO_LOGDB_INDEX_MANIFEST_END;
        } else if (findChunkHeader(index, numChunks - 1, &before) == 0) {
            cutAt = before.chunkEnd;
        }
    }
    // Chunks lie behind the manifest, so 0 can serve as the sign that no place was found. The file
    // is then left untouched.
    if (cutAt == 0) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Cannot truncate index to chunk %d\n", static_cast<int>(numChunks));
        return -1;
    }
    // Old slots stay in the manifest, but the lower count hides them and the next chunk written
    // overwrites the first of them.
    if (zoFtruncate2(index->fd, cutAt) != 0) {
        IDX_TRACE(ZO_PRINTER_ERROR, "Chunk truncation failed\n");
        return -1;
    }
    h->numChunks = numChunks;
    uint32_t records = 0;
    uint32_t ranges = 0;
    uint32_t keys = 0;
    uint32_t low = 0;
    uint32_t high = 0;
    for (uint32_t i = 0; i < numChunks; i++) {
        ZoLogDbIndexChunkHeader c;
        if (findChunkHeader(index, i, &c) != 0) {
            IDX_TRACE(ZO_PRINTER_ERROR,
                      "Truncating more than one chunk, index statistics will be wrong!\n");
            // Totals then cover only the chunks before the unreadable one. The header is still
            // written, with the new chunk count.
            break;
        }
        if (c.numRecords > 0) {
            // While no records have been counted, low and high are taken over outright; comparing
            // with the initial 0 would keep the low bound at 0.
            low = records == 0 ? c.lowRecordId : std::min(low, c.lowRecordId);
            high = records == 0 ? c.highRecordId : std::max(high, c.highRecordId);
        }
        records += c.numRecords;
        ranges += c.numRanges;
        keys += c.numKeys;
    }
    // The bounds and key total follow the chunks that remain, as they would
    // had those chunks been the only ones written.
    h->numRecords = records;
    h->numRanges = ranges;
    h->numKeys = keys;
    h->lowRecordId = low;
    h->highRecordId = high;
    return writeHeader(index);
}

// Counts the index files open across the whole process, so a caller can compare it before and
// after to see whether one stayed open.
uint32_t zoLogDbIndexOpenCount(void)
{
    return openCount.load(std::memory_order_relaxed);
}
