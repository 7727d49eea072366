// ZoOHash: a ZoSHash with an insertion-order list threaded through its
// elements. It is the attribute store of the set tree, whose writers walk
// attributes in the order they were stored.
//
// No lock: a table and its iterators are used by one thread at a time.
#pragma once

#include <cstdint>

#include "foundation/containers/zo_shash.h"

struct ZoOHash {
    ZoSHash shash;
    ZoSHashOrderLink *first; // NULL when empty
};

// May be caller-held (the set tree embeds one in its own iterator).
struct ZoOHashIter {
    ZoOHash *table;
    ZoSHashOrderLink *current; // NULL at the end
};

// `unused` is kept for the callers' sake; it changes nothing.
ZoOHash *zoOHashConstruct(uint32_t expectedElements, int unused);
void zoOHashDestruct(ZoOHash *table);
// Hands each element to fn (which may be NULL) in insertion order and frees
// it, then frees the table. fn must not touch the table.
void zoOHashDestructCallFunc(ZoOHash *table, ZoSHashElementFn fn, void *user);

// Appends at the end of the insertion order; no duplicate check.
int zoOHashInsert(ZoOHash *table, const void *key, unsigned keyLen, const void *value,
                  unsigned valueLen);
// The element stored under the key, or a new one appended at the end of the
// insertion order (*inserted set to 1); NULL when it cannot be made.
ZoSHashElement *zoOHashFindOrInsert_i(ZoOHash *table, const void *key, unsigned keyLen,
                                      const void *value, unsigned valueLen, int *inserted);
int zoOHashFind(ZoOHash *table, const void *key, unsigned keyLen, void **value,
                unsigned *valueLen);
int zoOHashGetFirst(ZoOHash *table, void **key, unsigned *keyLen, void **value,
                    unsigned *valueLen);
int zoOHashMoveEnd(ZoOHash *table, const void *key, unsigned keyLen);
int zoOHashDelete(ZoOHash *table, const void *key, unsigned keyLen);
int zoOHashRemove(ZoOHash *table, const void *key, unsigned keyLen);
void zoOHashRemoveCallback(ZoSHashElement *element, void *table);
int zoOHashDelete_i(ZoOHash *table, ZoSHashElement **link);
void zoOHashDeleteAll(ZoOHash *table);

// Bucket order, not insertion order. A NULL table does nothing.
void zoOHashForEach(ZoOHash *table, ZoSHashForEachFn fn, void *user);
uint32_t zoOHashNElements(ZoOHash *table);

// Insertion order. The successor is read before an element is handed out,
// so the caller may delete the element it was just given and go on.
ZoOHashIter *zoOHashIterConstruct(ZoOHash *table);
ZoOHashIter *zoOHashIterInit(ZoOHash *table, ZoOHashIter *iter);
int zoOHashIterNext(ZoOHashIter *iter, void **key, unsigned *keyLen, void **value,
                    unsigned *valueLen);
void zoOHashIterDestruct(ZoOHashIter *iter);

void zoOHashDebug(ZoOHash *table);
