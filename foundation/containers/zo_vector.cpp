/*
 * Keeps an array of pointers packed from slot 0 and replaces that array as the count changes.
 * Appending writes into spare room when there is some; other insertions go through insertAt, and
 * they and removals copy the two parts around the changed slot into a fresh array. In these paths
 * the new array is obtained before the vector is touched, and the old one is freed only after
 * copying, which is what leaves the vector intact on failure. Elements are disposed of only by
 * destruct and delete-all; removal just hands the pointer back.
 */
#include "foundation/containers/zo_vector.h"

#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_qsort.h"
#include "foundation/base/zo_string.h"

#define VEC_TRACE(level, ...) ZO_TRACE(dsLinkSupport_level, level, __VA_ARGS__)

namespace
{

void **newArray(uint32_t capacity)
{
    if (capacity == 0) {
        // Doubling past 2^31 slots wrapped.
        VEC_TRACE(ZO_PRINTER_ERROR, "zoCalloc failed\n");
        return nullptr;
    }
    auto **array = static_cast<void **>(bvCalloc(capacity, sizeof(void *)));
    if (array == nullptr) {
        VEC_TRACE(ZO_PRINTER_ERROR, "zoCalloc failed\n");
    }
    return array;
}

// Takes a 64-bit index so that both the unsigned indexes and a negative position such as -2 arrive
// unchanged.
void badIndex(const ZoVector *vector, int64_t index)
{
    VEC_TRACE(ZO_PRINTER_ERROR, "vector has %d elements, not %d\n",
              static_cast<int>(vector->numElements), static_cast<int>(index));
}

// Puts the element at index (0 to count) through a new array, twice as large
// when the old one is full.
int insertAt(ZoVector *vector, uint32_t index, void *element)
{
    if (vector->numElements == 0 && index == 0 && vector->capacity > 0) {
        // The only insert besides appending that writes in place.
        vector->elements[0] = element;
        vector->numElements = 1;
        return 0;
    }
    uint32_t capacity =
        vector->numElements == vector->capacity ? vector->capacity * 2 : vector->capacity;
    void **array = newArray(capacity);
    if (array == nullptr) {
        return -1;
    }
    // The slots before index keep their place and the rest move up by one. With A B C and index 1,
    // one slot is copied, the new element takes slot 1, and B C land in slots 2 and 3. At index
    // equal to the count the second copy has length zero.
    std::memcpy(array, vector->elements, index * sizeof(void *));
    array[index] = element;
    std::memcpy(array + index + 1, vector->elements + index,
                (vector->numElements - index) * sizeof(void *));
    bvFree(vector->elements);
    vector->elements = array;
    vector->capacity = capacity;
    vector->numElements++;
    return 0;
}

void disposeAll(ZoVector *vector, ZoVectorElementFunc fn, void *user)
{
    for (uint32_t i = 0; i < vector->numElements; i++) {
        void *e = vector->elements[i];
        if (e == nullptr) {
            continue;
        }
        if (fn != nullptr) {
            fn(e, user);
        } else {
            bvFree(e);
        }
        // Clearing the slot keeps a disposed pointer from lingering in the array; the count is
        // left for the caller to reset.
        vector->elements[i] = nullptr;
    }
}

} // namespace

ZoVector *zoVectorConstruct(const char *name, uint32_t initialCapacity)
{
    uint32_t capacity = 1;
    // Rounds up to a power of two: 5 gives 8, and 0 gives 1. The second condition stops at 2^31,
    // since one more shift would wrap to 0 and the loop would never end.
    while (capacity < initialCapacity && capacity < 0x80000000u) {
        capacity <<= 1;
    }
    auto *vector = static_cast<ZoVector *>(bvCalloc(1, sizeof(ZoVector)));
    if (vector == nullptr) {
        VEC_TRACE(ZO_PRINTER_ERROR, "zoCalloc failed to allocate vector\n");
        return nullptr;
    }
    vector->name = zoStrdup(name != nullptr ? name : "");
    vector->elements = static_cast<void **>(bvCalloc(capacity, sizeof(void *)));
    if (vector->name == nullptr || vector->elements == nullptr) {
        VEC_TRACE(ZO_PRINTER_ERROR, "zoCalloc(%u, %u) failed\n", capacity,
                  static_cast<unsigned>(sizeof(void *)));
        bvFree(vector->name);
        bvFree(vector->elements);
        bvFree(vector);
        return nullptr;
    }
    // The count is not set here; it is 0 because the record was allocated zeroed.
    vector->capacity = capacity;
    return vector;
}

int zoVectorDestruct(ZoVector *vector, ZoVectorElementFunc fn, void *user)
{
    if (vector == nullptr) {
        return 0;
    }
    disposeAll(vector, fn, user);
    bvFree(vector->elements);
    bvFree(vector->name);
    bvFree(vector);
    return 0;
}

int zoVectorDeleteAll(ZoVector *vector, ZoVectorElementFunc fn, void *user)
{
    disposeAll(vector, fn, user);
    vector->numElements = 0;
    return 0;
}

int zoVectorForEach(ZoVector *vector, ZoVectorElementFunc fn, void *user)
{
    // Tested before the function, so a null vector yields 0 even when the function is null too.
    if (vector == nullptr) {
        return 0;
    }
    if (fn == nullptr) {
        return -1;
    }
    for (uint32_t i = 0; i < vector->numElements; i++) {
        if (vector->elements[i] != nullptr) {
            fn(vector->elements[i], user);
        }
    }
    return 0;
}

const char *zoVectorName(const ZoVector *vector)
{
    return vector->name;
}

uint32_t zoVectorNumElements(const ZoVector *vector)
{
    return vector->numElements;
}

void *zoVectorFrontGetData(const ZoVector *vector)
{
    if (vector->numElements == 0) {
        VEC_TRACE(ZO_PRINTER_WARN, "vector->numElements == 0!\n");
        return nullptr;
    }
    // May itself be null, since null elements can be stored; only the count tells that apart from
    // an empty vector.
    return vector->elements[0];
}

void *zoVectorBackGetData(const ZoVector *vector)
{
    if (vector->numElements == 0) {
        VEC_TRACE(ZO_PRINTER_WARN, "vector->numElements == 0!\n");
        return nullptr;
    }
    return vector->elements[vector->numElements - 1];
}

void *zoVectorGetData(const ZoVector *vector, uint32_t index)
{
    if (index >= vector->numElements) {
        badIndex(vector, index);
        return nullptr;
    }
    return vector->elements[index];
}

// The address points into the current array. A successful removal, or an insertion that replaces
// the array, leaves it dangling, so use it before changing the vector.
void **zoVectorGetDataPtr(ZoVector *vector, uint32_t index)
{
    if (index >= vector->numElements) {
        badIndex(vector, index);
        return nullptr;
    }
    return &vector->elements[index];
}

int zoVectorInsertBack(ZoVector *vector, void *element)
{
    if (vector->numElements == vector->capacity) {
        uint32_t capacity = vector->capacity * 2;
        void **array = newArray(capacity);
        if (array == nullptr) {
            return -1;
        }
        std::memcpy(array, vector->elements, vector->numElements * sizeof(void *));
        bvFree(vector->elements);
        vector->elements = array;
        vector->capacity = capacity;
    }
    vector->elements[vector->numElements++] = element;
    return 0;
}

int zoVectorInsertFront(ZoVector *vector, void *element)
{
    return insertAt(vector, 0, element);
}

int zoVectorInsertAfter(ZoVector *vector, int32_t index, void *element)
{
    // The count is widened to a signed type because comparing -1 with an unsigned 32-bit count
    // would turn it into 4294967295 and refuse the front position.
    if (index < -1 || index >= static_cast<int64_t>(vector->numElements)) {
        badIndex(vector, index);
        return -1;
    }
    return insertAt(vector, static_cast<uint32_t>(index + 1), element);
}

int zoVectorInsertBefore(ZoVector *vector, uint32_t position, void *element)
{
    if (position < 1 || position > vector->numElements + 1u) {
        badIndex(vector, position);
        return -1;
    }
    // Position 1 becomes slot 0. With three elements, position 4 becomes slot 3, the end.
    return insertAt(vector, position - 1, element);
}

int zoVectorInsertAfterData(ZoVector *vector, ZoVectorMatchFunc fn, void *user, void *newElement)
{
    for (uint32_t i = 0; i < vector->numElements; i++) {
        // Stored null elements are passed to the match function too, unlike in the walks. The
        // first 0 ends the search; finding no match returns -1 without a trace.
        if (fn(newElement, vector->elements[i], user) == 0) {
            return zoVectorInsertAfter(vector, static_cast<int32_t>(i), newElement);
        }
    }
    return -1;
}

int zoVectorRemove(ZoVector *vector, uint32_t index, void **element)
{
    if (index >= vector->numElements) {
        badIndex(vector, index);
        return -1;
    }
    uint32_t capacity = vector->capacity;
    // Compares the count before the removal, and only for equality: with 16 slots, 16 / 3 is 5, so
    // a removal starting at 5 moves to 8 slots while one starting at 6 or 4 keeps 16.
    if (vector->numElements == capacity / 3) {
        capacity /= 2;
    }
    void **array = newArray(capacity);
    if (array == nullptr) {
        return -1;
    }
    // Written only once the allocation has succeeded, so the caller's variable is untouched on
    // failure.
    if (element != nullptr) {
        *element = vector->elements[index];
    }
    std::memcpy(array, vector->elements, index * sizeof(void *));
    std::memcpy(array + index, vector->elements + index + 1,
                (vector->numElements - index - 1) * sizeof(void *));
    bvFree(vector->elements);
    vector->elements = array;
    vector->capacity = capacity;
    vector->numElements--;
    return 0;
}

int zoVectorSort(ZoVector *vector, ZoVectorCompFunc compare, uint32_t elementSize, void *user)
{
    // A mismatch is only traced; the sort still runs on whole slots and returns 0.
    if (elementSize != sizeof(void *)) {
        VEC_TRACE(ZO_PRINTER_DEBUG, "vector %s: sorting slots of %u bytes, not %u\n", vector->name,
                  static_cast<unsigned>(sizeof(void *)), elementSize);
    }
    zoQSort(vector->elements, vector->numElements, sizeof(void *), compare, user);
    return 0;
}
