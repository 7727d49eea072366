/*
 * Chained hash tables from key pointers to value pointers, in which equal keys may coexist because
 * insert does not compare. The public functions of both families are mostly thin wrappers over the
 * HashCore template. It keeps each element on two chains: one chosen by the key's hash, for
 * lookups, and one chosen by the element's own address, so that a handle can be checked before it
 * is read. Growth doubles both sets of chains and relinks the same elements. Sorted walks run over
 * a snapshot array that insert and remove discard. The string variants store their own copies of
 * the keys.
 */
#include "foundation/containers/zo_hash.h"

#include <cstdio>
#include <cstring>

#include "foundation/base/hash32.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_qsort.h"
#include "foundation/base/zo_string.h"
#include "foundation/base/zo_types.h"
#include "foundation/containers/family_trace.h"
#include "foundation/containers/hash_load.h"
#include "foundation/sys/process_state.h"

namespace
{

// Indexed by status code in zoHashStatusToStr, so the order must follow the numeric values of the
// codes.
constexpr const char *kStatusText[] = {"ZO_HASH_NO_ERRORS", "ZO_HASH_MEM_CALLOC_FAILED"};

uint32_t defaultHash(const void *key, uintptr_t userData)
{
    return zoHash32(key, userData);
}

// Returns 1 for equal keys, the reverse of memcmp's convention, because keysEqual tests for 1. The
// user data is the key size in bytes, so both keys must have that many readable bytes.
int defaultComp(const void *key1, const void *key2, uintptr_t userData)
{
    return memcmp(key1, key2, userData) == 0 ? 1 : 0;
}

int _zoHashDefaultSort(const void *item1, const void *item2, void *sortArg)
{
    // The sort argument must point to a uint32_t holding the number of bytes to compare. This is
    // the default for keys and values alike, so sorting by value compares the memory the values
    // point to.
    return memcmp(item1, item2, *static_cast<const uint32_t *>(sortArg));
}

// Spreads element addresses over the address chains.
uint32_t addressIndex(const void *element, uint32_t numBuckets)
{
    // Allocated addresses tend to share their low bits; the multiplication spreads their
    // differences into the upper half, which the shift keeps. With 16 chains, address 0x10 gives
    // an upper half of 0xE3779B97 and index 7, and 0x20 gives 0xC6EF372F and index 15. The mask
    // needs a power-of-two count.
    const uint64_t x =
        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(element)) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(x >> 32) & (numBuckets - 1);
}

// The two families differ in their level word, their message texts, the
// sort snapshot and the alive checks of their walks.
struct ZoFlavour {
    static constexpr bool kZo = true;
};
struct BvFlavour {
    static constexpr bool kZo = false;
};

template <class T, class F> struct HashCore {
    using E = ZoHashElement;

    static uint32_t bucketOf(const T *t, const void *key)
    {
        // The mask replaces a remainder and works only while numBuckets is a power of two: hash
        // 0x1234 with 16 buckets gives bucket 4.
        return t->hashFunc(key, t->userData) & (t->numBuckets - 1);
    }

    static bool keysEqual(const T *t, const void *key1, const void *key2)
    {
        return t->compFunc(key1, key2, t->userData) == 1;
    }

    static void dropSnapshot(T *t)
    {
        // The discarded branch is not instantiated for the other flavour, so its table type needs
        // no sortArray member. Any change to the set of elements must come through here, or the
        // snapshot would keep pointers to freed elements.
        if constexpr (F::kZo) {
            bvFree(t->sortArray);
            t->sortArray = nullptr;
        }
    }

    static T *construct(const char *name, uint32_t expected, uintptr_t userData)
    {
        T *t = static_cast<T *>(bvCalloc(1, sizeof(T)));
        if (t == nullptr) {
            ZO_FAMILY_TRACE(F::kZo, ZO_PRINTER_ERROR, "zoCalloc(%u, %u) failed\n",
                            "bvCalloc(%u, %u) failed\n", 1u, static_cast<unsigned>(sizeof(T)));
            return nullptr;
        }
        const uint32_t n = zoHashBucketsFor(expected);
        // One zeroed block holds both arrays: the first n slots head the key chains, the next n
        // the address chains. With n = 16 the address chains start at slot 16. Freeing t->buckets
        // therefore releases both.
        E **block = static_cast<E **>(bvCalloc(2 * static_cast<size_t>(n), sizeof(E *)));
        if (block == nullptr) {
            ZO_FAMILY_TRACE(F::kZo, ZO_PRINTER_ERROR, "zoCalloc(%u, %u) failed\n",
                            "bvCalloc(%u, %u) failed\n", n, static_cast<unsigned>(sizeof(E *)));
            bvFree(t);
            return nullptr;
        }
        // The name is kept as a pointer, not copied, so it must outlive the table.
        t->name = name;
        t->userData = userData;
        t->numBuckets = n;
        t->maxLoad = zoHashLoadLimit(n);
        t->hashFunc = defaultHash;
        t->compFunc = defaultComp;
        if constexpr (F::kZo) {
            t->keySortFunc = _zoHashDefaultSort;
            t->valueSortFunc = _zoHashDefaultSort;
            t->sortArray = nullptr;
        }
        t->numElements = 0;
        t->buckets = block;
        t->addrBuckets = block + n;
        return t;
    }

    static int destruct(T *t, ZoHashElementFunc fn, void *user)
    {
        if (t == nullptr) {
            return ZO_SUCCESS;
        }
        for (uint32_t i = 0; i < t->numBuckets; i++) {
            E *next = nullptr;
            for (E *e = t->buckets[i]; e != nullptr; e = next) {
                // The successor is read before the element is freed. The callback runs while the
                // element still exists and is the caller's chance to release key and value; the
                // table frees just its own element.
                next = e->next;
                if (fn != nullptr) {
                    fn(e->key, e->value, user);
                }
                bvFree(e);
            }
        }
        dropSnapshot(t);
        bvFree(t->buckets);
        bvFree(t);
        return ZO_SUCCESS;
    }

    static int resize(T *t)
    {
        // Doubling 2^31 would wrap to 0 in 32 bits. The table then stays at this size and reports
        // success.
        if (t->numBuckets >= (1u << 31)) {
            return ZO_SUCCESS; // as large as a bucket index can address
        }
        const uint32_t n = t->numBuckets * 2;
        // The new block is obtained before anything is changed, so a failed allocation leaves the
        // table as it was.
        E **block = static_cast<E **>(bvCalloc(2 * static_cast<size_t>(n), sizeof(E *)));
        if (block == nullptr) {
            ZO_FAMILY_TRACE(F::kZo, ZO_PRINTER_ERROR,
                            "zoCalloc(%u, %u)  failed while trying to resize\n",
                            "bvCalloc(%u, %u)  failed while trying to resize\n", n,
                            static_cast<unsigned>(sizeof(E *)));
            return ZO_FAILURE;
        }
        E **keyChains = block;
        E **addrChains = block + n;
        for (uint32_t i = 0; i < t->numBuckets; i++) {
            E *next = nullptr;
            for (E *e = t->buckets[i]; e != nullptr; e = next) {
                next = e->next;
                // The wider mask adds one hash bit: elements of bucket 5 out of 16 go to bucket 5
                // or 21 out of 32. Pushing at the head reverses the relative order of elements
                // that stay together, so the newest-first order of equal keys does not survive
                // growth. The elements themselves do not move, so handles stay valid.
                const uint32_t k = t->hashFunc(e->key, t->userData) & (n - 1);
                e->next = keyChains[k];
                keyChains[k] = e;
                const uint32_t a = addressIndex(e, n);
                e->addrNext = addrChains[a];
                addrChains[a] = e;
            }
        }
        bvFree(t->buckets);
        t->buckets = keyChains;
        t->addrBuckets = addrChains;
        t->numBuckets = n;
        t->maxLoad = zoHashLoadLimit(n);
        return ZO_SUCCESS;
    }

    static int insert(T *t, void *key, void *value)
    {
        // This is the only step that can make an insert fail, and it comes before the table is
        // touched. Key and value are stored as pointers and stay the caller's on failure. An equal
        // key is not looked for; the new element simply goes to the head of its chain.
        E *e = static_cast<E *>(bvCalloc(1, sizeof(E)));
        if (e == nullptr) {
            ZO_FAMILY_TRACE(F::kZo, ZO_PRINTER_ERROR, "zoCalloc(1, %d) failed\n",
                            "bvCalloc(1, %d) failed\n", static_cast<int>(sizeof(E)));
            return ZO_FAILURE;
        }
        e->key = key;
        e->value = value;
        const uint32_t k = bucketOf(t, key);
        e->next = t->buckets[k];
        t->buckets[k] = e;
        const uint32_t a = addressIndex(e, t->numBuckets);
        e->addrNext = t->addrBuckets[a];
        t->addrBuckets[a] = e;
        t->numElements++;
        dropSnapshot(t);
        if (zoHashOverLoaded(t->numElements, t->numBuckets, t->maxLoad) &&
            resize(t) != ZO_SUCCESS) {
            // The element stays: the table only keeps its longer chains.
            ZO_FAMILY_TRACE(F::kZo, ZO_PRINTER_WARN, "zoHashInsert() - error in zoHashResize()\n",
                            "__HashInsert() - error in __HashResize()\n");
        }
        return ZO_SUCCESS;
    }

    // The link that points at element on its address chain, or NULL when
    // element is not a live element of the table. Reads live elements only.
    static E **findAddressLink(T *t, const E *element)
    {
        E **link = &t->addrBuckets[addressIndex(element, t->numBuckets)];
        while (*link != nullptr && *link != element) {
            link = &(*link)->addrNext;
        }
        return *link != nullptr ? link : nullptr;
    }

    static E **findKeyLink(T *t, const E *element)
    {
        // Reads the element's key, so the element must be live. The key is hashed again, so its
        // contents must not change while it is in the table, or the search runs on the wrong
        // chain.
        E **link = &t->buckets[bucketOf(t, element->key)];
        while (*link != nullptr && *link != element) {
            link = &(*link)->next;
        }
        return *link != nullptr ? link : nullptr;
    }

    static int remove(T *t, E *element, void **key, void **value)
    {
        // Looking up the address chain uses only the pointer's value, so an unknown handle is
        // rejected without being read. Both links are found before either is changed; a failure
        // therefore leaves the chains whole.
        E **addrLink = element != nullptr ? findAddressLink(t, element) : nullptr;
        // The key chain is searched only for a live element: a stale handle
        // must not be read.
        E **keyLink = addrLink != nullptr ? findKeyLink(t, element) : nullptr;
        if (keyLink == nullptr) {
            ZO_FAMILY_TRACE(F::kZo, ZO_PRINTER_ERROR, "passed hashIterator not in hash!\n",
                            "passed hashIterator not in hash!\n");
            return ZO_FAILURE;
        }
        *keyLink = element->next;
        *addrLink = element->addrNext;
        if (key != nullptr) {
            *key = element->key;
        }
        if (value != nullptr) {
            *value = element->value;
        }
        bvFree(element);
        t->numElements--;
        dropSnapshot(t);
        return ZO_SUCCESS;
    }

    static int removeAllWithKey(T *t, const void *key, ZoHashElementFunc fn, void *user)
    {
        // Unlink every match first: fn may free the key that the others are
        // compared with.
        E *removed = nullptr;
        // The tail pointer appends each match, so the callbacks later run in chain order.
        E **tail = &removed;
        E **link = &t->buckets[bucketOf(t, key)];
        while (*link != nullptr) {
            E *e = *link;
            if (!keysEqual(t, key, e->key)) {
                // The link moves on only past elements that stay. After a removal it already
                // points at the successor, so neighbouring matches are all caught.
                link = &e->next;
                continue;
            }
            *link = e->next;
            E **addrLink = findAddressLink(t, e);
            if (addrLink == nullptr) {
                ZO_TRACE_CORE("hash %s: element %p missing from its address chain\n", t->name,
                              static_cast<void *>(e));
            }
            *addrLink = e->addrNext;
            e->next = nullptr;
            *tail = e;
            tail = &e->next;
            t->numElements--;
        }
        if (removed != nullptr) {
            dropSnapshot(t);
        }
        E *next = nullptr;
        for (E *e = removed; e != nullptr; e = next) {
            next = e->next;
            void *k = e->key;
            void *v = e->value;
            // The element is freed before the callback, which gets key and value from local
            // copies. By now the matches are off both chains and the count is settled. Finding no
            // match is a success too.
            bvFree(e);
            if (fn != nullptr) {
                fn(k, v, user);
            }
        }
        return ZO_SUCCESS;
    }

    static uint32_t numWithKey(const T *t, const void *key)
    {
        uint32_t n = 0;
        for (const E *e = t->buckets[bucketOf(t, key)]; e != nullptr; e = e->next) {
            if (keysEqual(t, key, e->key)) {
                n++;
            }
        }
        return n;
    }

    static E *firstWithKey(const T *t, const void *key)
    {
        for (E *e = t->buckets[bucketOf(t, key)]; e != nullptr; e = e->next) {
            if (keysEqual(t, key, e->key)) {
                return e;
            }
        }
        return nullptr;
    }

    static E *nextWithKey(const T *t, const E *element)
    {
        // Equal keys hash alike and so share a bucket, which is why the rest of this chain is
        // enough. The element must still be in the table: fetch the next one before removing the
        // current one.
        for (E *e = element->next; e != nullptr; e = e->next) {
            if (keysEqual(t, element->key, e->key)) {
                return e;
            }
        }
        return nullptr;
    }

    // Calls visit(element) in bucket order while it returns true. The
    // successor is read first, so visit may remove its element.
    template <class V> static void walk(T *t, bool aliveChecks, V visit)
    {
        for (uint32_t i = 0; i < t->numBuckets; i++) {
            E *next = nullptr;
            for (E *e = t->buckets[i]; e != nullptr; e = next) {
                next = e->next;
                // Checked before each element, so a walk can stop midway once the process is no
                // longer alive; walk does not tell its caller. The visitor must not remove the
                // element after its own, since that pointer is already held.
                if (aliveChecks && zoProcessIsAlive() != ZO_TRUE) {
                    return;
                }
                if (!visit(e)) {
                    return;
                }
            }
        }
    }

    static void printLine(const char *text)
    {
        if constexpr (F::kZo) {
            // The text goes through "%s", so a percent sign in it is printed and not taken as a
            // format.
            zoPrintf("%s", text);
        } else {
            bvPrintf("%s", text);
        }
    }

    static void printLines(const T *t, ZoHashPrintFunc fn)
    {
        char line[64];
        printLine("hash table\n");
        printLine("==========\n");
        snprintf(line, sizeof line, "    num elements = %u\n", t->numElements);
        printLine(line);
        snprintf(line, sizeof line, "    num buckets  = %u\n", t->numBuckets);
        printLine(line);
        for (uint32_t i = 0; i < t->numBuckets; i++) {
            snprintf(line, sizeof line, "        bucket #%3u\n", i);
            printLine(line);
            printLine("        -----------\n");
            for (E *e = t->buckets[i]; e != nullptr; e = e->next) {
                printLine("                ");
                fn(e->key, e->value);
                printLine("\n");
            }
        }
    }
};

using ZoCore = HashCore<ZoHash, ZoFlavour>;
using BvCore = HashCore<__Hash, BvFlavour>;

// Sort adaptor: zoQSort hands element-pointer slots.
struct SortContext {
    // zoQSort passes a single user pointer to its comparator, so the sort function and its
    // argument travel together. The struct lives on the stack of sortBy for the length of the
    // sort.
    ZoHashSortFunc fn;
    void *sortArg;
};

int _zoHashKeySortFunc(const void *slot1, const void *slot2, void *user)
{
    const auto *ctx = static_cast<const SortContext *>(user);
    // The array being sorted holds element pointers, so each slot is a pointer to such a pointer
    // and needs one more step to reach the element.
    const ZoHashElement *e1 = *static_cast<ZoHashElement *const *>(slot1);
    const ZoHashElement *e2 = *static_cast<ZoHashElement *const *>(slot2);
    return ctx->fn(e1->key, e2->key, ctx->sortArg);
}

int _zoHashValueSortFunc(const void *slot1, const void *slot2, void *user)
{
    const auto *ctx = static_cast<const SortContext *>(user);
    const ZoHashElement *e1 = *static_cast<ZoHashElement *const *>(slot1);
    const ZoHashElement *e2 = *static_cast<ZoHashElement *const *>(slot2);
    return ctx->fn(e1->value, e2->value, ctx->sortArg);
}

int _zoHashPrepareSortArray(ZoHash *t)
{
    // The old snapshot goes first, so an empty table or a failed allocation leaves sortArray NULL.
    // An empty table counts as success, which is why sortBy tests the pointer again before
    // sorting. The array has one slot per element, so numElements must match what the chains hold.
    bvFree(t->sortArray);
    t->sortArray = nullptr;
    if (t->numElements == 0) {
        return ZO_HASH_NO_ERRORS;
    }
    auto **array = static_cast<ZoHashElement **>(bvCalloc(t->numElements, sizeof(ZoHashElement *)));
    if (array == nullptr) {
        ZO_TRACE(dsLinkSupport_level, ZO_PRINTER_ERROR, "zoCalloc(%u, %u) sort array failed\n",
                 t->numElements, static_cast<unsigned>(sizeof(ZoHashElement *)));
        return ZO_HASH_MEM_CALLOC_FAILED;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < t->numBuckets; i++) {
        for (ZoHashElement *e = t->buckets[i]; e != nullptr; e = e->next) {
            array[n++] = e;
        }
    }
    t->sortArray = array;
    return ZO_HASH_NO_ERRORS;
}

int sortBy(ZoHash *t, void *sortArg, bool byKey)
{
    const int status = _zoHashPrepareSortArray(t);
    if (status != ZO_HASH_NO_ERRORS) {
        ZO_TRACE(dsLinkSupport_level, ZO_PRINTER_ERROR, "_zoHashPrepareSortArray failed - %s\n",
                 zoHashStatusToStr(status));
        return status;
    }
    if (t->sortArray != nullptr) {
        SortContext ctx{byKey ? t->keySortFunc : t->valueSortFunc, sortArg};
        zoQSort(t->sortArray, t->numElements, sizeof(ZoHashElement *),
                byKey ? _zoHashKeySortFunc : _zoHashValueSortFunc, &ctx);
    }
    return ZO_HASH_NO_ERRORS;
}

// Hashes up to the terminating NUL, with 32-bit wrap-around and unsigned bytes; an empty string
// gives 0. The result is not reduced here, since bucketOf masks it: "ab" gives 97 * 131 + 98 =
// 12,805, which is bucket 5 of 16.
uint32_t hash131(const void *key)
{
    uint32_t h = 0;
    for (const auto *p = static_cast<const unsigned char *>(key); *p != '\0'; p++) {
        h = h * 131 + *p;
    }
    return h;
}

// Carries the caller's callback through the removal of string keys, whose
// copies belong to the table.
struct StringRemoval {
    ZoHashElementFunc fn;
    void *user;
};

void freeKeyCopy(void *key, void *value, void *user)
{
    const auto *removal = static_cast<const StringRemoval *>(user);
    if (removal->fn != nullptr) {
        // The caller's callback sees the key copy while it can still be read. It must neither free
        // the copy nor keep the pointer, because the copy is released right after.
        removal->fn(key, value, removal->user);
    }
    bvFree(key);
}

} // namespace

// ---- ZoHash ----

ZoHash *zoHashConstruct(const char *name, uint32_t expectedElements, uintptr_t userData)
{
    return ZoCore::construct(name, expectedElements, userData);
}

int zoHashDestruct(ZoHash *table, ZoHashElementFunc fn, void *user)
{
    return ZoCore::destruct(table, fn, user);
}

const char *zoHashName(const ZoHash *table)
{
    return table->name;
}

uint32_t zoHashNumBuckets(const ZoHash *table)
{
    return table->numBuckets;
}

uint32_t zoHashNumElements(const ZoHash *table)
{
    return table->numElements;
}

uint32_t zoHashNumElementsWithKey(const ZoHash *table, const void *key)
{
    return ZoCore::numWithKey(table, key);
}

ZoHashElement *zoHashGetFirstElementWithKey(const ZoHash *table, const void *key)
{
    return ZoCore::firstWithKey(table, key);
}

ZoHashElement *zoHashGetNextElementWithKey(const ZoHash *table, const ZoHashElement *element)
{
    return ZoCore::nextWithKey(table, element);
}

int zoHashInsert(ZoHash *table, void *key, void *value)
{
    return ZoCore::insert(table, key, value);
}

int zoHashResetVal(ZoHashElement *element, void *value)
{
    if (element == nullptr) {
        return ZO_FAILURE;
    }
    // The snapshot holds elements, not values, so a sorted walk shows the new value but at its old
    // place until the table is sorted again.
    element->value = value;
    return ZO_SUCCESS;
}

void *zoHashGetKey(const ZoHashElement *element)
{
    return element->key;
}

void *zoHashGetVal(const ZoHashElement *element)
{
    return element->value;
}

int zoHashRemove(ZoHash *table, ZoHashElement *element, void **key, void **value)
{
    return ZoCore::remove(table, element, key, value);
}

int zoHashRemoveAllWithKey(ZoHash *table, const void *key, ZoHashElementFunc fn, void *user)
{
    return ZoCore::removeAllWithKey(table, key, fn, user);
}

int zoHashForEachLoop(ZoHash *table, ZoHashElementFunc fn, void *user)
{
    ZoCore::walk(table, false, [&](ZoHashElement *e) {
        fn(e->key, e->value, user);
        return true;
    });
    return ZO_SUCCESS;
}

int zoHashForEach(ZoHash *table, ZoHashElementFunc fn, void *user)
{
    // Unlike zoHashForEachLoop, this walk checks before each element that the process is alive. A
    // walk cut short this way still returns ZO_SUCCESS.
    ZoCore::walk(table, true, [&](ZoHashElement *e) {
        fn(e->key, e->value, user);
        return true;
    });
    return ZO_SUCCESS;
}

int zoHashForEachTwo(ZoHash *table, ZoHashElementIntFunc fn, void *user)
{
    // The callback returns 1 to go on; any other value ends the walk, and that is not reported as
    // an error.
    ZoCore::walk(table, true, [&](ZoHashElement *e) { return fn(e->key, e->value, user) == 1; });
    return ZO_SUCCESS;
}

int zoHashForEachSuccess(ZoHash *table, ZoHashElementIntFunc fn, void *user)
{
    bool failed = false;
    ZoCore::walk(table, true, [&](ZoHashElement *e) {
        // Here 0 means go on, the opposite of zoHashForEachTwo. The first nonzero result stops the
        // walk and becomes ZO_FAILURE, while a stop by the alive check leaves failed at false.
        failed = fn(e->key, e->value, user) != 0;
        return !failed;
    });
    if (failed) {
        ZO_TRACE(dsLinkSupport_level, ZO_PRINTER_ERROR,
                 "encounter failure result at zoHashForEachSuccess!\n");
        return ZO_FAILURE;
    }
    return ZO_SUCCESS;
}

int zoHashSortByKey(ZoHash *table, void *sortArg)
{
    return sortBy(table, sortArg, true);
}

int zoHashSortByValue(ZoHash *table, void *sortArg)
{
    return sortBy(table, sortArg, false);
}

int zoHashForEachSorted(ZoHash *table, ZoHashElementIntFunc fn, void *user)
{
    // An unsorted or empty table has no snapshot and gives no calls. The callback must not insert
    // or remove, since either would free the array this loop is reading.
    if (table->sortArray == nullptr) {
        return ZO_SUCCESS;
    }
    // The snapshot is dropped by every insert and remove, so it still holds
    // exactly the table's elements.
    for (uint32_t i = 0; i < table->numElements; i++) {
        const ZoHashElement *e = table->sortArray[i];
        if (fn(e->key, e->value, user) != 1) {
            break;
        }
    }
    return ZO_SUCCESS;
}

void zoHashReleaseSortArray(ZoHash *table)
{
    bvFree(table->sortArray);
    table->sortArray = nullptr;
}

void zoHashPrint(const ZoHash *table, ZoHashPrintFunc fn)
{
    ZoCore::printLines(table, fn);
}

int zoHashOverrideHashFunc(ZoHash *table, ZoHashFunc fn)
{
    // Set this while the table is empty. Stored elements are not moved to the buckets the new
    // function picks, so lookups would search other chains than the ones they are on.
    table->hashFunc = fn;
    return ZO_SUCCESS;
}

int zoHashOverrideCompFunc(ZoHash *table, ZoHashCompFunc fn)
{
    table->compFunc = fn;
    return ZO_SUCCESS;
}

int zoHashOverrideKeySortFunc(ZoHash *table, ZoHashSortFunc fn)
{
    // Takes effect at the next zoHashSortByKey; an existing snapshot keeps its order.
    table->keySortFunc = fn;
    return ZO_SUCCESS;
}

int zoHashOverrideValueSortFunc(ZoHash *table, ZoHashSortFunc fn)
{
    table->valueSortFunc = fn;
    return ZO_SUCCESS;
}

const char *zoHashStatusToStr(int status)
{
    // Codes outside the text table, such as -1, get a fixed string, so the index below stays in
    // range.
    if (status < 0 || status > ZO_HASH_MEM_CALLOC_FAILED) {
        return "ZO_HASH_UNKNOWN_STATUS";
    }
    return kStatusText[status];
}

ZoHash *zoStringHashConstruct(const char *name, uint32_t expectedElements)
{
    // The user data 4 has no effect on string keys: both functions set below ignore that parameter
    // and go by the terminating NUL.
    ZoHash *table = zoHashConstruct(name, expectedElements, 4);
    if (table != nullptr) {
        zoHashOverrideHashFunc(table, zoHashFunc131);
        zoHashOverrideCompFunc(table, zoStringHashCompFunc);
    }
    return table;
}

int zoStringHashInsert(ZoHash *table, const char *key, void *value, char **keyCopy)
{
    // The table stores a private copy, so the caller's string may go away after the call. If the
    // insert fails, the copy is freed here. zoHashRemove and zoHashDestruct release only the
    // element, so with them the copy is left to the caller or the callback.
    char *copy = zoStrdup(key);
    if (copy == nullptr) {
        return ZO_FAILURE;
    }
    if (zoHashInsert(table, copy, value) != ZO_SUCCESS) {
        ZO_TRACE(dsLinkSupport_level, ZO_PRINTER_ERROR, "Failed to insert\n");
        bvFree(copy);
        return ZO_FAILURE;
    }
    if (keyCopy != nullptr) {
        *keyCopy = copy;
    }
    return ZO_SUCCESS;
}

int zoStringhashRemoveAllWithKey(ZoHash *table, const char *key, ZoHashElementFunc fn, void *user)
{
    // May live on the stack, because the callbacks have all run by the time the removal returns.
    StringRemoval removal{fn, user};
    return zoHashRemoveAllWithKey(table, key, freeKeyCopy, &removal);
}

uint32_t zoHashFunc131(const void *key, uintptr_t)
{
    return hash131(key);
}

int zoStringHashCompFunc(const void *key1, const void *key2, uintptr_t)
{
    return strcmp(static_cast<const char *>(key1), static_cast<const char *>(key2)) == 0 ? 1 : 0;
}

// ---- __Hash ----

__Hash *__HashConstruct(const char *name, uint32_t expectedElements, uintptr_t userData)
{
    return BvCore::construct(name, expectedElements, userData);
}

int __HashDestruct(__Hash *table, ZoHashElementFunc fn, void *user)
{
    return BvCore::destruct(table, fn, user);
}

const char *__HashName(const __Hash *table)
{
    return table->name;
}

uint32_t __HashNumBuckets(const __Hash *table)
{
    return table->numBuckets;
}

uint32_t __HashNumElements(const __Hash *table)
{
    return table->numElements;
}

uint32_t __HashNumElementsWithKey(const __Hash *table, const void *key)
{
    return BvCore::numWithKey(table, key);
}

__HashElement *__HashGetFirstElementWithKey(const __Hash *table, const void *key)
{
    return BvCore::firstWithKey(table, key);
}

__HashElement *__HashGetNextElementWithKey(const __Hash *table, const __HashElement *element)
{
    return BvCore::nextWithKey(table, element);
}

int __HashInsert(__Hash *table, void *key, void *value)
{
    return BvCore::insert(table, key, value);
}

int __HashResetVal(__HashElement *element, void *value)
{
    // Both families use the same element type, so the other family's function serves here as well.
    return zoHashResetVal(element, value);
}

void *__HashGetKey(const __HashElement *element)
{
    return element->key;
}

void *__HashGetVal(const __HashElement *element)
{
    return element->value;
}

int __HashRemove(__Hash *table, __HashElement *element, void **key, void **value)
{
    return BvCore::remove(table, element, key, value);
}

int __HashRemoveAllWithKey(__Hash *table, const void *key, ZoHashElementFunc fn, void *user)
{
    return BvCore::removeAllWithKey(table, key, fn, user);
}

int __HashForEach(__Hash *table, ZoHashElementFunc fn, void *user)
{
    // No alive check here: this family walks on to the end whatever the process state, unlike
    // zoHashForEach.
    BvCore::walk(table, false, [&](__HashElement *e) {
        fn(e->key, e->value, user);
        return true;
    });
    return ZO_SUCCESS;
}

int __HashForEachTwo(__Hash *table, ZoHashElementIntFunc fn, void *user)
{
    BvCore::walk(table, false, [&](__HashElement *e) { return fn(e->key, e->value, user) == 1; });
    return ZO_SUCCESS;
}

void __HashPrint(const __Hash *table, ZoHashPrintFunc fn)
{
    BvCore::printLines(table, fn);
}

int __HashOverrideHashFunc(__Hash *table, ZoHashFunc fn)
{
    table->hashFunc = fn;
    return ZO_SUCCESS;
}

int __HashOverrideCompFunc(__Hash *table, ZoHashCompFunc fn)
{
    table->compFunc = fn;
    return ZO_SUCCESS;
}

uint32_t __HashFunc131(const void *key, uintptr_t)
{
    return hash131(key);
}

int bvStringHashCompFunc(const void *key1, const void *key2, uintptr_t)
{
    // Turns strcmp's 0 for equal into the 1 that keysEqual expects.
    return strcmp(static_cast<const char *>(key1), static_cast<const char *>(key2)) == 0 ? 1 : 0;
}

__Hash *bvStringHashConstruct(const char *name, uint32_t expectedElements)
{
    __Hash *table = __HashConstruct(name, expectedElements, 4);
    if (table != nullptr) {
        __HashOverrideHashFunc(table, __HashFunc131);
        __HashOverrideCompFunc(table, bvStringHashCompFunc);
    }
    return table;
}

int bvStringHashInsert(__Hash *table, const char *key, void *value, char **keyCopy)
{
    // Follows zoStringHashInsert: the copy belongs to the table once inserted and is freed here if
    // the insert fails. The optional keyCopy gives the caller the stored pointer.
    char *copy = bvStrdup(key);
    if (copy == nullptr) {
        return ZO_FAILURE;
    }
    if (__HashInsert(table, copy, value) != ZO_SUCCESS) {
        BV_TRACE(ZO_PRINTER_ERROR, "Failed to insert\n");
        bvFree(copy);
        return ZO_FAILURE;
    }
    if (keyCopy != nullptr) {
        *keyCopy = copy;
    }
    return ZO_SUCCESS;
}

int bvStringhashRemoveAllWithKey(__Hash *table, const char *key, ZoHashElementFunc fn, void *user)
{
    StringRemoval removal{fn, user};
    // The key is compared only before the first callback runs, so the caller may pass the stored
    // copy itself, even though freeKeyCopy then frees it.
    return __HashRemoveAllWithKey(table, key, freeKeyCopy, &removal);
}
