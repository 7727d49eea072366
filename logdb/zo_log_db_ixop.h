// Index operation trees: the index plan of one log query. Leaves name keys
// of a day's field index files (one key, or every key between a low and a
// high key); inner nodes combine what they yield by identity, union,
// intersection and inversion. Bound to one chunk of one day at a time, a
// tree yields ascending ranges of record ids whose records may match the
// query; the query reads only those and tests them in full.
//
// Backward trees run the same code on mirrored ids t(x) = 0xFFFFFFFE - x,
// which turn descending record ids into ascending values; only the range
// cursors read backwards. GetRangeReverse hands ranges back in record ids.
//
// Ranges a tree yields may start below the position a consumer has
// reached, and a union may yield two ranges that share an id: consumers
// clip every range to their own position.
//
// No lock: a tree belongs to the query that runs it.
#pragma once

#include <cstdint>

#include "foundation/containers/zo_chain.h"

struct ZoLogDbIndex;
struct ZoLogDbExtCursor;
struct ZoPrioTree;
struct zoPrioNode;

enum : uint32_t {
    ZO_LOGDB_IXOP_FREED = 0xBABA00,
    ZO_LOGDB_IXOP_IDENTITY = 0xBABA01,
    ZO_LOGDB_IXOP_UNION = 0xBABA02,
    ZO_LOGDB_IXOP_INTERSECTION = 0xBABA03,
    ZO_LOGDB_IXOP_INVERSION = 0xBABA04,
};

// Node flags.
enum : uint32_t {
    ZO_LOGDB_IXOP_EXHAUSTED = 0x01,
    ZO_LOGDB_IXOP_SETUP_FAILED = 0x02,
    ZO_LOGDB_IXOP_TOP = 0x04,
    ZO_LOGDB_IXOP_DAY_BOUND = 0x08,
    ZO_LOGDB_IXOP_CHUNK_BOUND = 0x10,
    ZO_LOGDB_IXOP_BACKWARD = 0x20,
};

enum : uint32_t {
    ZO_LOGDB_IXOP_MEMBER_INDEX = 1,
    ZO_LOGDB_IXOP_MEMBER_OP = 2,
    ZO_LOGDB_IXOP_MEMBER_ACTIVE = 0x01,
    ZO_LOGDB_IXOP_MEMBER_REVERSE = 0x10,
    ZO_LOGDB_IXOP_MAX_KEY = 40,
    ZO_LOGDB_IXOP_MAX_FIELD = 16,
    ZO_LOGDB_IXOP_LABEL_LEN = 260,
    ZO_LOGDB_IXOP_DESC_ATTACHED = 0x01,
    ZO_LOGDB_IXOP_DESC_LOADED = 0x02,
};

struct ZoLogDbIXOP;

struct ZoLogDbIXOPIndexDesc {
    char fieldName[ZO_LOGDB_IXOP_MAX_FIELD + 1];
    uint32_t flags;
    ZoLogDbIndex *index; // read mode, owned
    ZoLogDbIXOPIndexDesc *next;
};

struct ZoLogDbIXOPBindings {
    uint32_t refCount;
    char label[ZO_LOGDB_IXOP_LABEL_LEN]; // printed in traces; nothing fills it
    uint32_t records;
    uint32_t low; // mirrored once a backward tree is bound
    uint32_t high;
    ZoLogDbIXOPIndexDesc *descs;
};

struct ZoLogDbIXOPKeyRange {
    ZoLogDbIndex *index;
    char fieldName[ZO_LOGDB_IXOP_MAX_FIELD + 1];
    uint32_t lowLen;
    uint8_t low[ZO_LOGDB_IXOP_MAX_KEY];
    uint32_t highLen;
    uint8_t high[ZO_LOGDB_IXOP_MAX_KEY];
    ZoLogDbIXOPKeyRange *next;
};

struct ZoLogDbIXOPMember {
    uint32_t kind;
    char fieldName[ZO_LOGDB_IXOP_MAX_FIELD + 1];
    uint32_t keyLen;
    uint8_t key[ZO_LOGDB_IXOP_MAX_KEY];
    uint32_t flags;
    ZoLogDbExtCursor *cursor; // kind 1
    ZoLogDbIXOP *op;          // kind 2
    ZoChain link;
    int64_t estimate;
    uint32_t low; // current range
    uint32_t high;
    zoPrioNode *prio; // when the parent is a union
};

struct ZoLogDbIXOP {
    uint32_t kind;
    ZoLogDbIXOPBindings *bindings;
    uint32_t flags;
    // Identity and inversion.
    ZoLogDbIXOPMember *member;
    // Union.
    ZoChain members; // also the intersection's chain
    ZoChain keyMembers;
    uint32_t numMembers; // also the intersection's count
    ZoPrioTree *prio;
    ZoLogDbIXOPKeyRange *keyRanges;
    int direction;
    // Intersection.
    int candidate;
    uint32_t candLow;
    uint32_t candHigh;
    // Inversion.
    int firstGapPending;
    uint32_t coveredLow;
    uint32_t coveredHigh;
    uint32_t chunkHigh;
    int held;
    uint32_t heldLow;
    uint32_t heldHigh;
};

// Mirrors a record id for backward trees.
constexpr uint32_t zoLogDbIXOPMirror(uint32_t x)
{
    return 0xFFFFFFFEu - x;
}

ZoLogDbIXOP *zoLogDbIXOPConstruct(uint32_t kind);
ZoLogDbIXOP *zoLogDbIXOPAddOP(ZoLogDbIXOP *parent, uint32_t kind);
int zoLogDbIXOPAddIndex(ZoLogDbIXOP *node, const char *fieldName, uint32_t keyLen, const void *key);
int zoLogDbIXOPAddIndexRange(ZoLogDbIXOP *node, const char *fieldName, uint32_t lowLen,
                             const void *low, uint32_t highLen, const void *high);
int zoLogDbIXOPSetDirection(ZoLogDbIXOP *node, int direction);
ZoLogDbIXOP *zoLogDbIXOPoptimize(ZoLogDbIXOP *node);
int zoLogDbIXOPBindDay(ZoLogDbIXOP *top, const char *dayPath);
int zoLogDbIXOPBindChunk(ZoLogDbIXOP *top, uint32_t chunk, uint32_t records, uint32_t low,
                         uint32_t high);
uint32_t zoLogDbIXOPGetRange(ZoLogDbIXOP *node, uint32_t *low, uint32_t *high);
uint32_t zoLogDbIXOPGetRangeReverse(ZoLogDbIXOP *node, uint32_t *low, uint32_t *high);
int zoLogDbIXOPAdvanceRange(ZoLogDbIXOP *node, uint32_t recordId);
int zoLogDbIXOPRetreatRange(ZoLogDbIXOP *node, uint32_t recordId);
int zoLogDbIXOPDestruct(ZoLogDbIXOP *top);
