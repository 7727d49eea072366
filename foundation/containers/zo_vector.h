// Vector: a named, growable array of the caller's pointers, with insertion at
// both ends and at positions, removal, lookup by index and sorting.
//
// The capacity is a power of two. Appending doubles it when the array is
// full; inserting anywhere else builds a new array (twice as large when full);
// removal builds a new array too, of half the capacity when the count has
// fallen to a third of it. The capacity changes only with a successful
// allocation, so after a failure the vector is as it was.
//
// Positions: zoVectorInsertAfter counts from 0 (-1 means the front),
// zoVectorInsertBefore counts from 1 (count + 1 means the end). Out of range
// positions and indexes are refused with -1.
//
// Traces under the ds module's level word. No lock.
#pragma once

#include <cstdint>

using ZoVectorElementFunc = void (*)(void *element, void *user);
// 0 for the element after which newElement goes.
using ZoVectorMatchFunc = int (*)(void *newElement, void *element, void *user);
// Receives the addresses of two slots.
using ZoVectorCompFunc = int (*)(const void *slot1, const void *slot2, void *user);

struct ZoVector {
    char *name;
    uint32_t capacity;
    uint32_t numElements;
    void **elements;
};

ZoVector *zoVectorConstruct(const char *name, uint32_t initialCapacity);
// Disposes of every non-NULL element (fn, or bvFree without one), then frees
// the vector.
int zoVectorDestruct(ZoVector *vector, ZoVectorElementFunc fn, void *user);
int zoVectorDeleteAll(ZoVector *vector, ZoVectorElementFunc fn, void *user);
int zoVectorForEach(ZoVector *vector, ZoVectorElementFunc fn, void *user);
const char *zoVectorName(const ZoVector *vector);
uint32_t zoVectorNumElements(const ZoVector *vector);
void *zoVectorFrontGetData(const ZoVector *vector);
void *zoVectorBackGetData(const ZoVector *vector);
void *zoVectorGetData(const ZoVector *vector, uint32_t index);
void **zoVectorGetDataPtr(ZoVector *vector, uint32_t index);
int zoVectorInsertBack(ZoVector *vector, void *element);
int zoVectorInsertFront(ZoVector *vector, void *element);
int zoVectorInsertAfter(ZoVector *vector, int32_t index, void *element);
int zoVectorInsertBefore(ZoVector *vector, uint32_t position, void *element);
int zoVectorInsertAfterData(ZoVector *vector, ZoVectorMatchFunc fn, void *user, void *newElement);
int zoVectorRemove(ZoVector *vector, uint32_t index, void **element);
// Sorts the slots with zoQSort. The slots are pointers whatever elementSize
// says: a size other than the slot's would tear them apart.
int zoVectorSort(ZoVector *vector, ZoVectorCompFunc compare, uint32_t elementSize, void *user);
