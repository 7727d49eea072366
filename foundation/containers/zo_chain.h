// Intrusive circular chain. The link lives inside its owner, so linking and
// unlinking never allocate and never fail.
//
// A chain is a circle of links. A head is a link whose payload is NULL and
// which stands for the chain itself: the first member follows it, the last
// precedes it. A link alone in its circle belongs to no chain; an empty head
// is such a link. A walk from a head ends when it comes back to the head
// (equivalently, at the first link with a NULL payload).
//
// No function takes a lock or checks its arguments; the chain's owner
// serialises its use.
#pragma once

struct ZoChain {
    ZoChain *next;
    ZoChain *prev;
    void *payload;  // the owner of the link, NULL for a head
};

// Makes the link a one-element circle carrying the payload (NULL: an empty
// head). Returns the link.
inline ZoChain *zoChainZero(ZoChain *link, void *payload)
{
    link->next = link;
    link->prev = link;
    link->payload = payload;
    return link;
}

// 1 when the link is alone in its circle, else 0.
inline int zoChainEmpty(const ZoChain *link)
{
    return link->next == link ? 1 : 0;
}

// Puts the (lone) link right after the position: after a head is the front,
// after the head's previous link the end. Returns the position.
inline ZoChain *zoChainInsert(ZoChain *position, ZoChain *link)
{
    ZoChain *after = position->next;
    link->next = after;
    link->prev = position;
    after->prev = link;
    position->next = link;
    return position;
}

// Takes the link out of its circle, joining its neighbours, and leaves it
// alone. A lone link stays as it is. Returns the link.
inline ZoChain *zoChainExtract(ZoChain *link)
{
    link->prev->next = link->next;
    link->next->prev = link->prev;
    link->next = link;
    link->prev = link;
    return link;
}

// Extracts the link when it is in a chain, else does nothing.
inline ZoChain *zoChainIsolate(ZoChain *link)
{
    if (!zoChainEmpty(link)) {
        zoChainExtract(link);
    }
    return link;
}

// Moves the link from whatever chain holds it (if any) to right after the
// position. Returns the position.
inline ZoChain *zoChainTransfer(ZoChain *position, ZoChain *link)
{
    zoChainIsolate(link);
    return zoChainInsert(position, link);
}

// Joins b's circle into a's right after a: a, b, the rest of b's circle, then
// what followed a before. Returns the link that preceded b. Splicing two
// chains by their heads leaves b's head among the members; the caller
// extracts it.
inline ZoChain *zoChainSplice(ZoChain *a, ZoChain *b)
{
    ZoChain *aNext = a->next;
    ZoChain *bPrev = b->prev;
    a->next = b;
    b->prev = a;
    bPrev->next = aNext;
    aNext->prev = bPrev;
    return bPrev;
}

inline ZoChain *zoChainNext(const ZoChain *link)
{
    return link->next;
}

inline ZoChain *zoChainPrev(const ZoChain *link)
{
    return link->prev;
}

inline void *zoChainPayload(const ZoChain *link)
{
    return link->payload;
}

// Payload of the neighbour: NULL when the neighbour is the head.
inline void *zoChainNextPayload(const ZoChain *link)
{
    return link->next->payload;
}

inline void *zoChainPrevPayload(const ZoChain *link)
{
    return link->prev->payload;
}

// The base library's name for the same chain; the plug buffer queues are
// built on it. Same links, same rules.
using bvChain = ZoChain;

inline bvChain *bvChainZero(bvChain *link, void *payload)
{
    return zoChainZero(link, payload);
}

inline int bvChainEmpty(const bvChain *link)
{
    return zoChainEmpty(link);
}

inline bvChain *bvChainInsert(bvChain *position, bvChain *link)
{
    return zoChainInsert(position, link);
}

inline bvChain *bvChainExtract(bvChain *link)
{
    return zoChainExtract(link);
}

inline bvChain *bvChainIsolate(bvChain *link)
{
    return zoChainIsolate(link);
}

inline bvChain *bvChainTransfer(bvChain *position, bvChain *link)
{
    return zoChainTransfer(position, link);
}

inline bvChain *bvChainSplice(bvChain *a, bvChain *b)
{
    return zoChainSplice(a, b);
}

inline bvChain *bvChainNext(const bvChain *link)
{
    return zoChainNext(link);
}

inline bvChain *bvChainPrev(const bvChain *link)
{
    return zoChainPrev(link);
}

inline void *bvChainPayload(const bvChain *link)
{
    return zoChainPayload(link);
}

inline void *bvChainNextPayload(const bvChain *link)
{
    return zoChainNextPayload(link);
}

inline void *bvChainPrevPayload(const bvChain *link)
{
    return zoChainPrevPayload(link);
}
