/*
 * Creates, checks, moves, grows and frees message buffers, and queues them without allocating
 * queue nodes. The storage field decides whether a transfer moves or copies the block and whether
 * a release frees it. A queue writes its link and a copy of the descriptor into the block's own
 * headroom, so a buffer must own its block and have that headroom before it is linked. Dequeue and
 * purge read the copy back to recover ownership. Calls returning int give 1 on success and 0 on
 * failure, except netPlugAlignBuffer, which gives the data length or -1.
 */
#include "net/plug_buff.h"

#include <cstdint>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "net/net_plug.h"

namespace {

// Keeps the low 32 bits so that an address fits the %08x fields of the trace; on a 64-bit platform
// two different addresses can therefore print alike.
unsigned low32(const void *p)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// A new zero-filled heap block of size bytes whose data starts headroom
// bytes in.
bool allocBlock(PlugBuff *buf, size_t headroom, size_t size)
{
    // The data start must lie strictly before the limit, so a headroom equal to size fails just
    // like an allocation failure, and size 0 fails for every headroom. On failure the descriptor
    // is left as it was.
    auto *mem = headroom < size ? static_cast<uint8_t *>(bvCalloc(1, size)) : nullptr;
    if (mem == nullptr) {
        return false;
    }
    buf->base = mem;
    buf->dataStart = mem + headroom;
    buf->dataEnd = mem + headroom;
    buf->limit = mem + size;
    buf->storage = PLUG_BUFF_HEAP;
    buf->trace = 0;
    buf->userWord = 0;
    return true;
}

// The bookkeeping of a queued buffer, at the start of its block.
bvChain *queueLink(uint8_t *base)
{
    return reinterpret_cast<bvChain *>(base);
}

// The descriptor copy follows directly behind the link, which is why the two sizes together make
// up PLUG_BUFF_QUEUE_HEADROOM.
PlugBuff *queueCopy(uint8_t *base)
{
    return reinterpret_cast<PlugBuff *>(base + sizeof(bvChain));
}

// Overwrites the first bytes of the headroom, so callers check the headroom first; with less room
// this would run into the message data. The base address becomes the link's payload, from which
// dequeue and purge find the block again.
void writeBookkeeping(const PlugBuff *own)
{
    bvChainZero(queueLink(own->base), own->base);
    *queueCopy(own->base) = *own;
}

} // namespace

// Forgets the block without freeing it, so a heap block must have been released or handed on
// before.
PlugBuff *zeroPlugBuff(PlugBuff *buf)
{
    *buf = PlugBuff{};
    return buf;
}

// Describes existing memory as an empty buffer; nothing is checked here. Binding with
// PLUG_BUFF_HEAP makes a later release pass the memory to bvFree.
PlugBuff *netPlugBindBuff(PlugBuff *buf, int storage, void *memory, size_t dataOffset, size_t size)
{
    auto *mem = static_cast<uint8_t *>(memory);
    buf->base = mem;
    buf->dataStart = mem + dataOffset;
    buf->dataEnd = mem + dataOffset;
    buf->limit = mem + size;
    buf->storage = static_cast<uint8_t>(storage);
    buf->trace = 0;
    buf->userWord = 0;
    return buf;
}

PlugBuff *setupPlugBuff(PlugBuff *buf, int storage, void *base, void *dataStart, void *dataEnd,
                        void *limit)
{
    buf->base = static_cast<uint8_t *>(base);
    buf->dataStart = static_cast<uint8_t *>(dataStart);
    buf->dataEnd = static_cast<uint8_t *>(dataEnd);
    buf->limit = static_cast<uint8_t *>(limit);
    buf->storage = static_cast<uint8_t>(storage);
    buf->trace = 0;
    buf->userWord = 0;
    return buf;
}

// The checks build on one another: null pointers are ruled out before any comparison, and the
// block limits are checked before the data pointers are measured against them.
int netPlugValidBuff(const PlugBuff *buf)
{
    if (buf == nullptr) {
        return 0;
    }
    if (buf->storage == PLUG_BUFF_UNDEFINED) {
        BV_TRACE(ZO_PRINTER_ERROR, "Storage type undefined\n");
        return 0;
    }
    if (buf->base == nullptr || buf->dataStart == nullptr || buf->dataEnd == nullptr ||
        buf->limit == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "Null pointers in plug buffer\n");
        return 0;
    }
    if (buf->base >= buf->limit) {
        BV_TRACE(ZO_PRINTER_ERROR, "Inverted buffer limits\n");
        return 0;
    }
    // A data start at the limit is refused even for an empty buffer, whereas a data end at the
    // limit is fine and means that the block is full.
    if (buf->dataStart < buf->base || buf->dataStart >= buf->limit) {
        BV_TRACE(ZO_PRINTER_ERROR, "Data start out of bounds\n");
        return 0;
    }
    if (buf->dataEnd < buf->dataStart || buf->dataEnd > buf->limit) {
        BV_TRACE(ZO_PRINTER_ERROR, "Buffer underrun or overrun\n");
        return 0;
    }
    if (plugBuffDataLength(buf) > PLUG_BUFF_VERY_LONG) {
        BV_TRACE(ZO_PRINTER_ERROR, "Very long buffer %d\n", static_cast<int>(plugBuffDataLength(buf)));
        BV_TRACE(ZO_PRINTER_WARN, "Buffer is very big but we can still continue.\n");
    }
    return 1;
}

// Overwrites the descriptor without releasing what it held, so it must not own a block on entry.
// On failure it is zeroed, and releasing it stays harmless.
int netPlugAllocBuff(PlugBuff *buf, size_t headroom, size_t size)
{
    if (!allocBlock(buf, headroom, size)) {
        BV_TRACE(ZO_PRINTER_ERROR, "Failed to allocate netPLug buffer\n");
        zeroPlugBuff(buf);
        return 0;
    }
    return 1;
}

// Empties a buffer for reuse. With a block present, size is ignored, the old bytes are not
// cleared, and the user word and trace flag stay.
int netPlugRestockBuff(PlugBuff *buf, size_t headroom, size_t size)
{
    if (buf->storage == PLUG_BUFF_UNDEFINED) {
        return netPlugAllocBuff(buf, headroom, size);
    }
    // The block is kept; a headroom it cannot hold is clamped to keep the
    // descriptor valid.
    const size_t blockSize = static_cast<size_t>(buf->limit - buf->base);
    // In a 64-byte block, a requested headroom of 64 or more becomes 63, leaving one byte for
    // data.
    if (headroom >= blockSize) {
        headroom = blockSize - 1;
    }
    buf->dataStart = buf->base + headroom;
    buf->dataEnd = buf->dataStart;
    return 1;
}

// The destination is overwritten without being released, so it must not own a block.
int netPlugTransferBuff(PlugBuff *source, PlugBuff *destination)
{
    // Without this exit, a heap buffer transferred to itself would be zeroed below and its block
    // lost.
    if (source == destination) {
        return 1;
    }
    switch (source->storage) {
    case PLUG_BUFF_HEAP:
        *destination = *source;
        // The source must forget the block, or both descriptors would free it.
        zeroPlugBuff(source);
        if (destination->trace) {
            plugBuffTrace("transferBuff", nullptr, destination);
        }
        return 1;
    case PLUG_BUFF_BORROWED: {
        const size_t headroom = plugBuffHeadroom(source);
        const size_t length = plugBuffDataLength(source);
        PlugBuff copy{};
        // The new block has the full size of the borrowed one, so headroom and tailroom are kept,
        // but just the data bytes are copied. Working on a local descriptor leaves the destination
        // unchanged if the allocation fails.
        if (!allocBlock(&copy, headroom, static_cast<size_t>(source->limit - source->base))) {
            BV_TRACE(ZO_PRINTER_ERROR, "Failed to allocate netPLug buffer\n");
            return 0;
        }
        memcpy(copy.dataStart, source->dataStart, length);
        copy.dataEnd = copy.dataStart + length;
        copy.userWord = source->userWord;
        copy.trace = source->trace;
        *destination = copy;
        if (destination->trace) {
            plugBuffTrace("transfer", nullptr, destination);
        }
        return 1;
    }
    case PLUG_BUFF_UNDEFINED:
        BV_TRACE(ZO_PRINTER_ERROR, "Cannot transfer undefined buffer\n");
        return 0;
    default:
        BV_TRACE(ZO_PRINTER_ERROR, "Unsupported Plug buffer storage type\n");
        netPlugError(nullptr);
        return 0;
    }
}

// Transfers with guaranteed room around the data. When the room is already there this is a plain
// transfer; otherwise the data is copied and the source is left intact, even a heap source, which
// its owner must still release.
int netPlugTransferBuffExpand(PlugBuff *source, PlugBuff *destination, size_t headroom,
                              size_t tailroom)
{
    // The tail test is strict: a request for tailroom 0 still wants one spare byte, so a
    // completely full buffer is copied.
    if (source->storage != PLUG_BUFF_UNDEFINED && plugBuffHeadroom(source) >= headroom &&
        static_cast<size_t>(source->limit - source->dataEnd) > tailroom) {
        return netPlugTransferBuff(source, destination);
    }
    // Undefined or unknown storage has nothing to copy; netPlugTransferBuff traces the error and
    // returns 0.
    if (source->storage != PLUG_BUFF_HEAP && source->storage != PLUG_BUFF_BORROWED) {
        return netPlugTransferBuff(source, destination);
    }
    BV_TRACE(ZO_PRINTER_WARN, "Expanding buffer %d,%d\n", static_cast<int>(headroom),
             static_cast<int>(tailroom));
    const size_t length = plugBuffDataLength(source);
    // An empty message still needs one byte behind the headroom for the
    // descriptor to be valid.
    const size_t size = headroom + length + (length + tailroom == 0 ? 1 : tailroom);
    PlugBuff copy{};
    // The copy gets exactly the room asked for, not the source's: headroom 16, 7 data bytes and
    // tailroom 4 make 27 bytes.
    if (!allocBlock(&copy, headroom, size)) {
        BV_TRACE(ZO_PRINTER_ERROR, "Failed to expand buffer header\n");
        return 0;
    }
    memcpy(copy.dataStart, source->dataStart, length);
    copy.dataEnd = copy.dataStart + length;
    copy.userWord = source->userWord;
    *destination = copy;
    return 1;
}

int netPlugAppendBuff(PlugBuff *buf, const void *data, size_t length)
{
    // Compares with the room left instead of adding to dataEnd, so a huge length cannot wrap
    // round. A length that fills the block exactly is accepted, and a refused append changes
    // nothing.
    if (length > static_cast<size_t>(buf->limit - buf->dataEnd)) {
        BV_TRACE(ZO_PRINTER_ERROR, "Buffer would overflow\n");
        netPlugError(nullptr);
        return 0;
    }
    memcpy(buf->dataEnd, data, length);
    buf->dataEnd += length;
    return 1;
}

int netPlugGrowBuff(PlugBuff *buf, size_t want, size_t full)
{
    if (buf->storage == PLUG_BUFF_UNDEFINED) {
        BV_TRACE(ZO_PRINTER_ERROR, "Cannot grow undefined buffer\n");
        return 0;
    }
    if (static_cast<size_t>(buf->limit - buf->dataEnd) >= want) {
        return 1;
    }
    const size_t used = static_cast<size_t>(buf->dataEnd - buf->base);
    const size_t block = static_cast<size_t>(buf->limit - buf->base);
    const size_t needed = used + want;
    // With a 100-byte block, 90 bytes used and 20 wanted, needed is 110 and doubling gives 200. A
    // full of 150 caps that at 150; a full of 105 would cap it at 105, and needed then raises it
    // to 110.
    size_t size = block > (SIZE_MAX / 2) ? SIZE_MAX : 2 * block;
    if (size > full) {
        size = full;
    }
    if (size < needed) {
        size = needed;
    }
    const size_t headroom = plugBuffHeadroom(buf);
    if (size <= headroom) {
        size = headroom + 1;
    }
    PlugBuff grown{};
    if (!allocBlock(&grown, headroom, size)) {
        BV_TRACE(ZO_PRINTER_ERROR, "Failed to allocate netPLug buffer\n");
        return 0;
    }
    const size_t length = plugBuffDataLength(buf);
    if (length != 0) {
        memcpy(grown.dataStart, buf->dataStart, length);
    }
    grown.dataEnd = grown.dataStart + length;
    grown.userWord = buf->userWord;
    grown.trace = buf->trace;
    // The old block has to go before the assignment; afterwards the release would free the new
    // block instead. Pointers into the old heap block are invalid from here on, and a borrowed
    // buffer has become a heap buffer.
    netPlugReleaseBuff(buf);
    *buf = grown;
    return 1;
}

// Moves the data down to a multiple of 4, turning up to three bytes of headroom into tailroom. A
// return of 0 means an aligned empty buffer; failure is -1.
int netPlugAlignBuffer(PlugBuff *buf)
{
    const size_t shift = reinterpret_cast<uintptr_t>(buf->dataStart) % 4;
    const size_t length = plugBuffDataLength(buf);
    if (plugBuffHeadroom(buf) < shift) {
        BV_TRACE(ZO_PRINTER_ERROR, "There is not space to align the buffer!\n");
        return -1;
    }
    if (shift != 0) {
        // The old and new ranges can overlap, hence memmove.
        memmove(buf->dataStart - shift, buf->dataStart, length);
        buf->dataStart -= shift;
        buf->dataEnd -= shift;
    }
    return static_cast<int>(length);
}

int netPlugReleaseBuff(PlugBuff *buf)
{
    switch (buf->storage) {
    case PLUG_BUFF_HEAP:
        if (buf->trace) {
            // Traced first, because zeroing wipes the pointers that the trace prints.
            plugBuffTrace("release", nullptr, buf);
        }
        bvFree(buf->base);
        zeroPlugBuff(buf);
        return 1;
    case PLUG_BUFF_BORROWED:
        zeroPlugBuff(buf);
        return 1;
    case PLUG_BUFF_UNDEFINED:
        // A zeroed descriptor has no base, which makes a repeated release succeed. A base without
        // a storage type is reported and left as it is, since its owner is unknown.
        if (buf->base == nullptr) {
            return 1;
        }
        BV_TRACE(ZO_PRINTER_ERROR, "Releasing a corrupt buffer descriptor\n");
        return 0;
    default:
        BV_TRACE(ZO_PRINTER_ERROR, "Releasing a bogus buffer descriptor\n");
        return 0;
    }
}

void plugBuffTrace(const char *name, const char *secondName, const PlugBuff *buf)
{
    BV_TRACE(ZO_PRINTER_NOTICE, "plugBuff %08x %s,%s type:%d %08x:%08x:%08x:%08x\n", low32(buf),
             name != nullptr ? name : "", secondName != nullptr ? secondName : "", buf->storage,
             low32(buf->base), low32(buf->dataStart), low32(buf->dataEnd), low32(buf->limit));
}

// Forgets any linked buffers without freeing them, so a queue in use needs plugBuffQueuePurge
// first.
PlugBuffQueue *plugBuffQueueZero(PlugBuffQueue *queue)
{
    queue->count = 0;
    queue->lowMark = 2;
    queue->highMark = 3;
    bvChainZero(&queue->head, nullptr);
    return queue;
}

// Appends at the tail and takes the buffer over. If the transfer itself fails, the buffer stays
// with the caller.
int plugBuffEnqueue(PlugBuffQueue *queue, PlugBuff *buf, uint32_t *overHigh)
{
    PlugBuff own{};
    if (!netPlugTransferBuffExpand(buf, &own, PLUG_BUFF_QUEUE_HEADROOM, 0)) {
        return 0;
    }
    // After a move this finds a zeroed descriptor and does nothing; after a copy it frees the heap
    // original or drops the borrowed description.
    netPlugReleaseBuff(buf);
    if (plugBuffHeadroom(&own) < PLUG_BUFF_QUEUE_HEADROOM) {
        BV_TRACE(ZO_PRINTER_ERROR, "Cannot queue plug buffer, DATA DROPPED, no headroom\n");
        netPlugReleaseBuff(&own);
        return 0;
    }
    writeBookkeeping(&own);
    bvChainInsert(bvChainPrev(&queue->head), queueLink(own.base));
    // Tested before the count goes up: with highMark 3, the fourth buffer is the first to report
    // 1.
    if (overHigh != nullptr) {
        *overHigh = queue->count >= queue->highMark ? 1 : 0;
    }
    queue->count++;
    return 1;
}

// Puts a buffer back at the front, for instance one just dequeued. Unlike enqueue it never
// expands: a buffer short of headroom is freed, not returned.
int plugBuffRequeue(PlugBuffQueue *queue, PlugBuff *buf)
{
    PlugBuff own{};
    if (!netPlugTransferBuff(buf, &own)) {
        return 0;
    }
    if (plugBuffHeadroom(&own) < PLUG_BUFF_QUEUE_HEADROOM) {
        BV_TRACE(ZO_PRINTER_ERROR, "Cannot queue plug buffer, DATA DROPPED, no headroom\n");
        netPlugReleaseBuff(&own);
        return 0;
    }
    writeBookkeeping(&own);
    bvChainInsert(&queue->head, queueLink(own.base));
    queue->count++;
    return 1;
}

// Overwrites buf without releasing it. On an empty queue buf is zeroed and underLow is not
// written.
int plugBuffDequeue(PlugBuffQueue *queue, PlugBuff *buf, uint32_t *underLow)
{
    if (bvChainEmpty(&queue->head)) {
        zeroPlugBuff(buf);
        return 0;
    }
    bvChain *link = bvChainNext(&queue->head);
    auto *base = static_cast<uint8_t *>(bvChainPayload(link));
    if (base == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "plugBuffDequeue: null buffer pointer encountered\n");
        return 0;
    }
    bvChainExtract(link);
    PlugBuff *copy = queueCopy(base);
    *buf = *copy;
    // Cleared after the copy to the caller, so no second descriptor of the block stays behind in
    // its headroom.
    zeroPlugBuff(copy);
    // Tested before the count goes down: with lowMark 2, taking one of three buffers reports 0,
    // taking one of two reports 1.
    if (underLow != nullptr) {
        *underLow = queue->count <= queue->lowMark ? 1 : 0;
    }
    queue->count--;
    if (buf->trace) {
        plugBuffTrace("dequeue", nullptr, buf);
    }
    return 1;
}

uint32_t plugBuffQueuePurge(PlugBuffQueue *queue)
{
    const uint32_t count = queue->count;
    while (!bvChainEmpty(&queue->head)) {
        bvChain *link = bvChainNext(&queue->head);
        auto *base = static_cast<uint8_t *>(bvChainPayload(link));
        if (base == nullptr) {
            BV_TRACE(ZO_PRINTER_ERROR, "plugBuffQueuePurge: null buffer pointer encountered\n");
            break;
        }
        bvChainExtract(link);
        // The descriptor is copied out first because it lies in the very block that the release
        // frees and is zeroed after that.
        PlugBuff own = *queueCopy(base);
        netPlugReleaseBuff(&own);
    }
    queue->count = 0;
    return count;
}
