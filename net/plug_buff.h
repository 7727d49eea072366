// Plug buffers: the descriptor of a memory block that carries one message
// between plug layers, with room in front of the data (headroom) for the
// headers lower layers prepend, and the FIFO of such buffers that keeps its
// bookkeeping inside each buffer's headroom.
//
// Ownership: a receiver that keeps a buffer beyond the call that handed it
// over takes it with netPlugTransferBuff into a descriptor of its own. Heap
// memory then moves (the sender's descriptor is zeroed); borrowed memory is
// copied (the sender's descriptor stays its own). Whoever holds a heap
// descriptor at the end releases it; releasing a zeroed descriptor is
// harmless.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/containers/zo_chain.h"

enum PlugBuffStorage : uint8_t {
    PLUG_BUFF_UNDEFINED = 0,  // no memory
    PLUG_BUFF_BORROWED = 1,   // someone else's memory, never freed through the descriptor
    PLUG_BUFF_HEAP = 2,       // owned memory from bvCalloc
};

struct PlugBuff {
    uint8_t *base;
    uint8_t *dataStart;
    uint8_t *dataEnd;  // one past the last data byte
    uint8_t *limit;    // one past the end of the block
    uint8_t storage;
    uint8_t trace;  // non-zero: every layer that passes the buffer on traces it
    uint32_t userWord;
};

inline size_t plugBuffDataLength(const PlugBuff *buf)
{
    return static_cast<size_t>(buf->dataEnd - buf->dataStart);
}

inline size_t plugBuffHeadroom(const PlugBuff *buf)
{
    return static_cast<size_t>(buf->dataStart - buf->base);
}

// Data above this size stays valid but is traced as suspicious.
inline constexpr size_t PLUG_BUFF_VERY_LONG = 0x3200000;

PlugBuff *zeroPlugBuff(PlugBuff *buf);
PlugBuff *netPlugBindBuff(PlugBuff *buf, int storage, void *memory, size_t dataOffset, size_t size);
PlugBuff *setupPlugBuff(PlugBuff *buf, int storage, void *base, void *dataStart, void *dataEnd,
                        void *limit);
int netPlugValidBuff(const PlugBuff *buf);
int netPlugAllocBuff(PlugBuff *buf, size_t headroom, size_t size);
int netPlugRestockBuff(PlugBuff *buf, size_t headroom, size_t size);
int netPlugTransferBuff(PlugBuff *source, PlugBuff *destination);
int netPlugTransferBuffExpand(PlugBuff *source, PlugBuff *destination, size_t headroom,
                              size_t tailroom);
int netPlugAppendBuff(PlugBuff *buf, const void *data, size_t length);
// Makes room for `want` more bytes behind the data of a buffer that is
// filling up with a message whose announced length calls for a block of
// `full` bytes in all. A peer can announce far more than it ever sends, so
// the block grows only as the bytes come: at least doubling each time (the
// bytes held are copied a bounded number of times), but never past `full`
// unless the bytes held and wanted need more. Data, headroom, user word and
// trace flag are kept. 1, or 0 when out of memory (the buffer is then as
// it was).
int netPlugGrowBuff(PlugBuff *buf, size_t want, size_t full);
int netPlugAlignBuffer(PlugBuff *buf);
int netPlugReleaseBuff(PlugBuff *buf);
void plugBuffTrace(const char *name, const char *secondName, const PlugBuff *buf);

// A queued buffer holds a chain link and a copy of its descriptor at the
// start of its block, so it needs this much headroom.
inline constexpr size_t PLUG_BUFF_QUEUE_HEADROOM = sizeof(bvChain) + sizeof(PlugBuff);

struct PlugBuffQueue {
    uint32_t count;
    uint32_t lowMark;
    uint32_t highMark;
    bvChain head;
};

PlugBuffQueue *plugBuffQueueZero(PlugBuffQueue *queue);
int plugBuffEnqueue(PlugBuffQueue *queue, PlugBuff *buf, uint32_t *overHigh);
int plugBuffRequeue(PlugBuffQueue *queue, PlugBuff *buf);
int plugBuffDequeue(PlugBuffQueue *queue, PlugBuff *buf, uint32_t *underLow);
uint32_t plugBuffQueuePurge(PlugBuffQueue *queue);
