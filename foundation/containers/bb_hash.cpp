/*
 * Implements a chained hash table that copies each key and value into one heap block behind the
 * element header. The logic is written once as a template and instantiated for two table types,
 * which differ in trace text and in how an iteration finds its next element; the public functions
 * at the end forward to it or read a field. Inserting may double the bucket array, which relinks
 * elements without moving them in memory, so pointers to a stored key or value stay good until
 * that element is freed. Hash and comparison functions can be replaced only while the table is
 * empty. No table lock is taken, so threads sharing a table must serialise their calls.
 */
#include "foundation/containers/bb_hash.h"

#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/containers/family_trace.h"
#include "foundation/containers/hash_load.h"

namespace
{

// Indexed directly by the status value, so the order must follow the enum below. A new status
// needs an entry in both text tables and a new upper bound in statusText.
constexpr const char *kBbStatusText[] = {
    "BB_HASH_STATUS_NO_ERRORS",   "BB_HASH_MEM_ALLOC_FAILED",  "BB_HASH_FUNC_ALREADY_OVERRIDDEN",
    "BB_HASH_TABLE_NOT_EMPTY",    "BB_HASH_ELEMENT_NOT_FOUND", "BB_HASH_ELEMENT_ALREADY_EXISTS",
    "BB_HASH_RESET_SIZE_INVALID", "BB_HASH_APPLICATION_ERROR",
};

constexpr const char *kBvStatusText[] = {
    "BV_HASH_STATUS_NO_ERRORS",   "BV_HASH_MEM_ALLOC_FAILED",  "BV_HASH_FUNC_ALREADY_OVERRIDDEN",
    "BV_HASH_TABLE_NOT_EMPTY",    "BV_HASH_ELEMENT_NOT_FOUND", "BV_HASH_ELEMENT_ALREADY_EXISTS",
    "BV_HASH_RESET_SIZE_INVALID", "BV_HASH_APPLICATION_ERROR",
};

// These values are returned to callers as plain int, so renumbering them changes the public
// results as well as the text lookup.
enum : int {
    kOk = 0,
    kAllocFailed = 1,
    kAlreadyOverridden = 2,
    kNotEmpty = 3,
    kNotFound = 4,
    kExists = 5,
    kResetSize = 6,
    kApplicationError = 7,
};

// XOR of a per-byte value: independent of the order of the bytes.
uint32_t defaultHash(const void *key, uint32_t keyLength)
{
    // A byte that occurs twice cancels itself out, so "aa" hashes to 0 just like an empty key.
    // Such collisions are harmless to correctness because the comparison function decides the
    // match.
    static constexpr int kShifts[] = {0, 1, 3, 5, 7, 11, 13, 17, 23, 29, 31};
    uint32_t h = 0;
    const auto *p = static_cast<const unsigned char *>(key);
    for (uint32_t i = 0; i < keyLength; i++) {
        for (int s : kShifts) {
            // The byte is widened to unsigned first: shifted as an int, it could run into the sign
            // bit at 23 places and more. Bits pushed past bit 31 drop out.
            h ^= static_cast<uint32_t>(p[i]) << s;
        }
    }
    return h;
}

// Whole lengths are compared: a 256-byte key is not the empty key.
int defaultComp(const void *key1, uint32_t keyLength1, const void *key2, uint32_t keyLength2)
{
    // The length test comes first, so memcmp never reads past the shorter key.
    return keyLength1 == keyLength2 && memcmp(key1, key2, keyLength1) == 0 ? 1 : 0;
}

// An element is one block: header, key, padding, value. A header size divisible by 8 keeps the key
// aligned whenever the block itself is.
constexpr size_t kHeaderSize = sizeof(bbHashElement);
static_assert(kHeaderSize % 8 == 0, "the key must start 8-byte aligned");

unsigned char *keyOf(bbHashElement *e)
{
    return reinterpret_cast<unsigned char *>(e) + kHeaderSize;
}

// The padding rounds the key up to a multiple of 8, so the value is aligned like the key. A 5-byte
// key has 3 bytes of padding and its value starts 8 bytes after the key.
unsigned char *valueOf(bbHashElement *e)
{
    return keyOf(e) + e->keyLength + e->padLength;
}

// The flavours are compile-time tags. kBb picks the trace wording and status texts, and in forEach
// also the moment the next link is read.
struct BbFlavour {
    static constexpr bool kBb = true;
};
struct BvFlavour {
    static constexpr bool kBb = false;
};

// T is the table type and F its flavour. Both table types must offer the same fields, and both use
// the same element layout, so a change to that layout affects both families.
template <class T, class F> struct CopyCore {
    using E = bbHashElement;

    static const char *statusText(int status)
    {
        // The range check keeps an arbitrary int from a caller from indexing outside the text
        // tables.
        if (status < kOk || status > kApplicationError) {
            return F::kBb ? "BB_HASH_UNKNOWN_STATUS" : "BV_HASH_UNKNOWN_STATUS";
        }
        return F::kBb ? kBbStatusText[status] : kBvStatusText[status];
    }

    static int construct(T **out, const char *name, uint32_t expected)
    {
        *out = nullptr;
        // Nothing is stored in *out until the table is complete, so on failure the caller is left
        // with null and has nothing to free.
        T *t = static_cast<T *>(bvCalloc(1, sizeof(T)));
        if (t == nullptr) {
            ZO_FAMILY_TRACE(F::kBb, ZO_PRINTER_ERROR, "zoCalloc(1, sizeof(bbHash)) failed\n",
                            "bvCalloc(1, sizeof(bvHash)) failed\n");
            return kAllocFailed;
        }
        if (name == nullptr) {
            name = "";
        }
        const size_t nameLength = strlen(name);
        // At most sizeof t->name - 1 characters are kept, leaving a byte for the terminator. With
        // an array of 8 bytes, a 10-character name would keep 7.
        const size_t kept = nameLength < sizeof t->name ? nameLength : sizeof t->name - 1;
        memcpy(t->name, name, kept);
        t->name[kept] = '\0';
        if (kept < nameLength) {
            ZO_FAMILY_TRACE(
                F::kBb, ZO_PRINTER_WARN,
                "passed name ('%s') is longer then BB_HASH_MAX_NAME_LEN (%u), truncated to "
                "'%s'\n",
                "passed name ('%s') is longer then BV_HASH_MAX_NAME_LEN (%u), truncated to "
                "'%s'\n",
                name, static_cast<unsigned>(sizeof t->name), t->name);
        }
        // The count must be a power of two, because bucket indexes are taken with the mask
        // numBuckets - 1.
        const uint32_t n = zoHashBucketsFor(expected);
        t->buckets = static_cast<E **>(bvCalloc(n, sizeof(E *)));
        if (t->buckets == nullptr) {
            ZO_FAMILY_TRACE(F::kBb, ZO_PRINTER_ERROR,
                            "zoCalloc(%u, sizeof(bbHashElement*)) failed\n",
                            "bvCalloc(%u, sizeof(bvHashElement*)) failed\n", n);
            // The table block is already allocated at this point and is not yet known to the
            // caller, so it has to be released here.
            bvFree(t);
            return kAllocFailed;
        }
        t->hashFunc = defaultHash;
        t->compFunc = defaultComp;
        t->numBuckets = n;
        t->maxLoad = zoHashLoadLimit(n);
        t->numElements = 0;
        *out = t;
        return kOk;
    }

    // Frees the elements, then the bucket array, then the table; a null table is accepted. The
    // result of delFn is ignored here, unlike in remove, so a failing callback does not stop the
    // teardown.
    static int destruct(T *t, BbHashElementFunc delFn, void *user)
    {
        if (t == nullptr) {
            return kOk;
        }
        for (uint32_t i = 0; i < t->numBuckets; i++) {
            E *next = nullptr;
            for (E *e = t->buckets[i]; e != nullptr; e = next) {
                // Read before the element is freed, since the link lives inside the block. delFn
                // gets pointers into that block, so it may release what the value refers to but
                // not the key or value memory itself.
                next = e->next;
                if (delFn != nullptr) {
                    delFn(keyOf(e), e->keyLength, valueOf(e), e->valueLength, user);
                }
                bvFree(e);
            }
        }
        bvFree(t->buckets);
        bvFree(t);
        return kOk;
    }

    static int overrideHash(T *t, BbHashFunc fn)
    {
        // Stored elements sit in buckets chosen by the current function. Under another one,
        // lookups would search the wrong chains.
        if (t->numElements != 0) {
            ZO_FAMILY_TRACE(F::kBb, ZO_PRINTER_ERROR,
                            "%s's hash func can not be overridden when elements exist\n",
                            "%s's hash func can not be overridden when elements exist\n", t->name);
            return kNotEmpty;
        }
        // Still holding the default means not yet overridden, so a second override is refused even
        // on an empty table.
        if (t->hashFunc != defaultHash) {
            ZO_FAMILY_TRACE(F::kBb, ZO_PRINTER_ERROR,
                            "%s's hash func has already been overridden!\n",
                            "%s's hash func has already been overridden!\n", t->name);
            return kAlreadyOverridden;
        }
        t->hashFunc = fn;
        return kOk;
    }

    static int overrideComp(T *t, BbHashCompFunc fn)
    {
        // The comparison decided which of the stored keys counted as duplicates, so it too may
        // change only while nothing is stored.
        if (t->numElements != 0) {
            ZO_FAMILY_TRACE(F::kBb, ZO_PRINTER_ERROR,
                            "%s's comp func can not be overridden when elements exist\n",
                            "%s's comp func can not be overridden when elements exist\n", t->name);
            return kNotEmpty;
        }
        if (t->compFunc != defaultComp) {
            ZO_FAMILY_TRACE(F::kBb, ZO_PRINTER_ERROR,
                            "%s's comp func has already been overridden!\n",
                            "%s's comp func has already been overridden!\n", t->name);
            return kAlreadyOverridden;
        }
        t->compFunc = fn;
        return kOk;
    }

    // The link pointing at the element with key, or NULL. No stored key is
    // longer than 255 bytes, so a longer one is simply not there.
    static E **findLink(T *t, const void *key, uint32_t keyLength)
    {
        if (keyLength > BB_HASH_MAX_KEY_LEN) {
            return nullptr;
        }
        // Works on the address of the link and not on the element, so remove can unlink without
        // tracking a predecessor, and the head of a bucket needs no special case.
        E **link = &t->buckets[t->hashFunc(key, keyLength) & (t->numBuckets - 1)];
        for (; *link != nullptr; link = &(*link)->next) {
            // Exactly 1 means equal; a custom comparison returning another nonzero value does not
            // match. The key searched for is the first argument, the stored one the second.
            if (t->compFunc(key, keyLength, keyOf(*link), (*link)->keyLength) == 1) {
                return link;
            }
        }
        return nullptr;
    }

    // Doubles the bucket array and relinks the existing elements into it. The old array stays in
    // use until the new one is allocated, so a failed call leaves the table as it was, which
    // insert relies on to undo its work.
    static int resize(T *t)
    {
        ZO_FAMILY_TRACE(F::kBb, ZO_PRINTER_INFO, "hash table '%s' resizing for %u elements!\n",
                        "hash table '%s' resizing for %u elements!\n", t->name, t->numElements);
        if (t->numBuckets >= (1u << 31)) {
            // Doubling 2^31 would wrap the 32-bit count to 0. Reporting success lets inserts go
            // on, with longer chains.
            return kOk; // as large as a bucket index can address
        }
        const uint32_t n = t->numBuckets * 2;
        E **chains = static_cast<E **>(bvCalloc(n, sizeof(E *)));
        if (chains == nullptr) {
            ZO_FAMILY_TRACE(F::kBb, ZO_PRINTER_ERROR,
                            "zoCalloc(%u, sizeof(bbHashElement*) failed\n",
                            "bvCalloc(%u, sizeof(bvHashElement*) failed\n", n);
            return kAllocFailed;
        }
        for (uint32_t i = 0; i < t->numBuckets; i++) {
            E *next = nullptr;
            for (E *e = t->buckets[i]; e != nullptr; e = next) {
                next = e->next;
                // One more hash bit now counts, so an element stays at its index or moves up by
                // the old size. With hash 13, growing from 8 to 16 buckets moves it from 5 to 13.
                const uint32_t k = t->hashFunc(keyOf(e), e->keyLength) & (n - 1);
                // Pushing at the head needs no search for the tail, but it can change the order of
                // elements within a chain, so callers must not depend on iteration order.
                e->next = chains[k];
                chains[k] = e;
            }
        }
        bvFree(t->buckets);
        t->buckets = chains;
        t->numBuckets = n;
        t->maxLoad = zoHashLoadLimit(n);
        return kOk;
    }

    // Stores copies of key and value, so the caller keeps ownership of both buffers. An existing
    // key is left with its old value and gives kExists; use resetVal to change it.
    static int insert(T *t, const void *key, uint32_t keyLength, const void *value,
                      uint32_t valueLength)
    {
        // The element keeps its lengths in 8 and 16 bits, so they are checked before anything is
        // narrowed. The refusal shares its status with a failed allocation: either way nothing was
        // stored.
        if (keyLength > BB_HASH_MAX_KEY_LEN || valueLength > BB_HASH_MAX_VALUE_LEN) {
            ZO_FAMILY_TRACE(F::kBb, ZO_PRINTER_ERROR,
                            "%s: key of %u bytes or value of %u bytes too long (limits %u and %u), "
                            "not stored\n",
                            "%s: key of %u bytes or value of %u bytes too long (limits %u and %u), "
                            "not stored\n",
                            t->name, keyLength, valueLength, BB_HASH_MAX_KEY_LEN,
                            BB_HASH_MAX_VALUE_LEN);
            return kAllocFailed;
        }
        if (findLink(t, key, keyLength) != nullptr) {
            return kExists;
        }
        // The outer % 8 turns a full 8 into 0: a 5-byte key gets 3 bytes of padding, while keys of
        // 8 or 0 bytes get none.
        const uint32_t pad = (8 - keyLength % 8) % 8;
        const uint32_t size = static_cast<uint32_t>(kHeaderSize) + keyLength + pad + valueLength;
        E *e = static_cast<E *>(bvCalloc(1, size));
        if (e == nullptr) {
            ZO_FAMILY_TRACE(F::kBb, ZO_PRINTER_ERROR, "zoCalloc(1, %u) failed\n",
                            "bvCalloc(1, %u) failed\n", size);
            return kAllocFailed;
        }
        // The lengths must be set before the copies below, because valueOf computes its address
        // from keyLength and padLength.
        e->keyLength = static_cast<uint8_t>(keyLength);
        e->padLength = static_cast<uint8_t>(pad);
        e->valueLength = static_cast<uint16_t>(valueLength);
        // An empty key or value may come with a null pointer, which must not be handed to memcpy.
        if (keyLength != 0) {
            memcpy(keyOf(e), key, keyLength);
        }
        if (valueLength != 0) {
            memcpy(valueOf(e), value, valueLength);
        }
        // New elements go to the front of their chain. head stays usable for the undo below
        // because a failed resize keeps the old bucket array.
        E **head = &t->buckets[t->hashFunc(key, keyLength) & (t->numBuckets - 1)];
        e->next = *head;
        *head = e;
        t->numElements++;
        // Checked after the new element is linked and counted, so a resize carries it over
        // together with the others.
        if (zoHashOverLoaded(t->numElements, t->numBuckets, t->maxLoad)) {
            const int status = resize(t);
            if (status != kOk) {
                ZO_FAMILY_TRACE(F::kBb, ZO_PRINTER_ERROR, "bbHashResize() failed (%s)\n",
                                "bvHashResize() failed (%s)\n", statusText(status));
                // Callers dispose of what they meant to store when they get
                // 1, so the table must not keep it.
                *head = e->next;
                t->numElements--;
                bvFree(e);
                return kAllocFailed;
            }
        }
        return kOk;
    }

    // Hands out a pointer into the element, not a copy. Either output may be null, which makes
    // this usable as a plain existence test, and on kNotFound neither output is written.
    static int find(T *t, const void *key, uint32_t keyLength, void **value, uint16_t *valueLength)
    {
        E **link = findLink(t, key, keyLength);
        if (link == nullptr) {
            return kNotFound;
        }
        if (value != nullptr) {
            *value = valueOf(*link);
        }
        if (valueLength != nullptr) {
            *valueLength = (*link)->valueLength;
        }
        return kOk;
    }

    // Returns the table's own copy of the key, which outlives the buffer used for the search but
    // not the element.
    static int getKeyPtr(T *t, const void *key, uint32_t keyLength, const void **keyPtr)
    {
        E **link = findLink(t, key, keyLength);
        if (link == nullptr) {
            return kNotFound;
        }
        if (keyPtr != nullptr) {
            *keyPtr = keyOf(*link);
        }
        return kOk;
    }

    static int remove(T *t, const void *key, uint32_t keyLength, BbHashElementFunc delFn,
                      void *user)
    {
        E **link = findLink(t, key, keyLength);
        if (link == nullptr) {
            ZO_FAMILY_TRACE(F::kBb, ZO_PRINTER_ERROR,
                            "could not find element to remove from hash!\n",
                            "could not find element to remove from hash!\n");
            return kNotFound;
        }
        // The element is unlinked before delFn runs, so a lookup from the callback no longer finds
        // it, although the element count still includes it until the callback has returned.
        E *e = *link;
        *link = e->next;
        int status = kOk;
        if (delFn != nullptr &&
            delFn(keyOf(e), e->keyLength, valueOf(e), e->valueLength, user) == -1) {
            ZO_FAMILY_TRACE(F::kBb, ZO_PRINTER_ERROR, "app's delFunc had an error!\n",
                            "app's delFunc had an error!\n");
            status = kApplicationError;
        }
        // Out of its chain either way, so it is freed and counted out either
        // way: the count stays the number of elements in the table.
        bvFree(e);
        t->numElements--;
        return status;
    }

    static int resetVal(T *t, const void *key, uint32_t keyLength, const void *value,
                        uint32_t valueLength)
    {
        E **link = findLink(t, key, keyLength);
        if (link == nullptr) {
            ZO_FAMILY_TRACE(F::kBb, ZO_PRINTER_ERROR, "can not find element to resel val for!\n",
                            "can not find element to resel val for!\n");
            return kNotFound;
        }
        E *e = *link;
        // The block was allocated for the old length and the value is overwritten in place, so
        // only an equal length is accepted. Pointers obtained earlier from find then see the new
        // bytes.
        if (valueLength != e->valueLength) {
            ZO_FAMILY_TRACE(F::kBb, ZO_PRINTER_ERROR,
                            "new val's size not equal to old val's size!\n",
                            "new val's size not equal to old val's size!\n");
            return kResetSize;
        }
        if (valueLength != 0) {
            // memmove allows the new value to overlap the stored one, for example when the caller
            // passes back the pointer it got from find.
            memmove(valueOf(e), value, valueLength);
        }
        return kOk;
    }

    // The callback's result steers the walk: 1 goes on, -1 ends it with kApplicationError, and any
    // other value ends it early with success. fn must not insert, because a resize would replace
    // the bucket array and relink the chains under the walk.
    static int forEach(T *t, BbHashElementFunc fn, void *user)
    {
        for (uint32_t i = 0; i < t->numBuckets; i++) {
            E *e = t->buckets[i];
            while (e != nullptr) {
                // bbHash lets fn remove the element it was given; bvHash lets
                // it remove the one after.
                E *next = e->next;
                const int r = fn(keyOf(e), e->keyLength, valueOf(e), e->valueLength, user);
                // Reading the link again after the call picks up a successor that fn has changed,
                // but it also means that the current element must still exist at that point.
                if constexpr (!F::kBb) {
                    next = e->next;
                }
                if (r == -1) {
                    ZO_FAMILY_TRACE(F::kBb, ZO_PRINTER_ERROR,
                                    "bbHashForEachFunc() failed due to application error.\n",
                                    "bvHashForEachFunc() failed due to application error.\n");
                    return kApplicationError;
                }
                if (r != 1) {
                    return kOk;
                }
                e = next;
            }
        }
        return kOk;
    }

    // Walks the table once and frees the elements the callback marks by setting its flag to 1.
    // There is no delete callback here, so fn itself must release whatever a marked value refers
    // to.
    static int removeForCallback(T *t, BbHashRemoveFunc fn, void *user)
    {
        int remove = 0; // cleared once: callbacks write it on every call
        for (uint32_t i = 0; i < t->numBuckets; i++) {
            E **link = &t->buckets[i];
            while (*link != nullptr) {
                E *e = *link;
                // A failure stops the walk at once: the current element stays even if the flag was
                // set, and elements removed earlier are not restored.
                if (fn(keyOf(e), e->keyLength, valueOf(e), e->valueLength, &remove, user) == -1) {
                    ZO_TRACE(dsLinkSupport_level, ZO_PRINTER_ERROR,
                             "application's removeFunc() failed\n");
                    return kApplicationError;
                }
                // After an unlink, link already refers to the next element, so it advances only
                // when the element is kept. This also handles several removals in a row.
                if (remove == 1) {
                    *link = e->next;
                    bvFree(e);
                    t->numElements--;
                } else {
                    link = &e->next;
                }
            }
        }
        return kOk;
    }
};

using BbCore = CopyCore<bbHash, BbFlavour>;
using BvCore = CopyCore<bvHash, BvFlavour>;

} // namespace

// ---- bbHash ----

int bbHashConstruct(bbHash **table, const char *name, uint32_t expectedElements)
{
    // The name is copied into the table, so the caller's string need not outlive this call.
    return BbCore::construct(table, name, expectedElements);
}

int bbHashDestruct(bbHash *table, BbHashElementFunc delFn, void *user)
{
    return BbCore::destruct(table, delFn, user);
}

int bbHashOverrideHashFunc(bbHash *table, BbHashFunc fn)
{
    return BbCore::overrideHash(table, fn);
}

int bbHashOverrideCompFunc(bbHash *table, BbHashCompFunc fn)
{
    return BbCore::overrideComp(table, fn);
}

// The returned pointer refers to the table's own, possibly shortened, copy and ends with the
// table.
const char *bbHashName(const bbHash *table)
{
    return table->name;
}

uint32_t bbHashNumElements(const bbHash *table)
{
    return table->numElements;
}

int bbHashInsert(bbHash *table, const void *key, uint32_t keyLength, const void *value,
                 uint32_t valueLength)
{
    return BbCore::insert(table, key, keyLength, value, valueLength);
}

// The value pointer stays good across later inserts, even when they resize, and ends with the
// removal of the element or the destruction of the table.
int bbHashFind(bbHash *table, const void *key, uint32_t keyLength, void **value,
               uint16_t *valueLength)
{
    return BbCore::find(table, key, keyLength, value, valueLength);
}

int bbHashGetKeyPtr(bbHash *table, const void *key, uint32_t keyLength, const void **keyPtr)
{
    return BbCore::getKeyPtr(table, key, keyLength, keyPtr);
}

// A result of kApplicationError still means that the element is gone, so the caller must not retry
// the removal.
int bbHashRemove(bbHash *table, const void *key, uint32_t keyLength, BbHashElementFunc delFn,
                 void *user)
{
    return BbCore::remove(table, key, keyLength, delFn, user);
}

int bbHashResetVal(bbHash *table, const void *key, uint32_t keyLength, const void *value,
                   uint32_t valueLength)
{
    return BbCore::resetVal(table, key, keyLength, value, valueLength);
}

// fn may remove the element it was given but not the one after it, whose address was saved before
// the call.
int bbHashForEach(bbHash *table, BbHashElementFunc fn, void *user)
{
    return BbCore::forEach(table, fn, user);
}

int bbHashRemoveForCallback(bbHash *table, BbHashRemoveFunc fn, void *user)
{
    return BbCore::removeForCallback(table, fn, user);
}

const char *bbHashStatusToStr(int status)
{
    return BbCore::statusText(status);
}

// ---- bvHash ----

int bvHashConstruct(bvHash **table, const char *name, uint32_t expectedElements)
{
    return BvCore::construct(table, name, expectedElements);
}

// delFn may be null when the values refer to nothing that needs releasing.
int bvHashDestruct(bvHash *table, BbHashElementFunc delFn, void *user)
{
    return BvCore::destruct(table, delFn, user);
}

// Call it right after construction: it is refused once an element exists or a replacement has been
// set.
int bvHashOverrideHashFunc(bvHash *table, BbHashFunc fn)
{
    return BvCore::overrideHash(table, fn);
}

int bvHashOverrideCompFunc(bvHash *table, BbHashCompFunc fn)
{
    return BvCore::overrideComp(table, fn);
}

const char *bvHashName(const bvHash *table)
{
    return table->name;
}

uint32_t bvHashNumElements(const bvHash *table)
{
    return table->numElements;
}

// On any result other than 0 the table holds nothing of this call, so the caller still has to
// dispose of what the value refers to.
int bvHashInsert(bvHash *table, const void *key, uint32_t keyLength, const void *value,
                 uint32_t valueLength)
{
    return BvCore::insert(table, key, keyLength, value, valueLength);
}

int bvHashFind(bvHash *table, const void *key, uint32_t keyLength, void **value,
               uint16_t *valueLength)
{
    return BvCore::find(table, key, keyLength, value, valueLength);
}

int bvHashGetKeyPtr(bvHash *table, const void *key, uint32_t keyLength, const void **keyPtr)
{
    return BvCore::getKeyPtr(table, key, keyLength, keyPtr);
}

int bvHashRemove(bvHash *table, const void *key, uint32_t keyLength, BbHashElementFunc delFn,
                 void *user)
{
    return BvCore::remove(table, key, keyLength, delFn, user);
}

// No callback sees the old value, so the caller must release anything it refers to before
// overwriting it.
int bvHashResetVal(bvHash *table, const void *key, uint32_t keyLength, const void *value,
                   uint32_t valueLength)
{
    return BvCore::resetVal(table, key, keyLength, value, valueLength);
}

// The reverse of the bbHash rule: fn may remove the following element, but not the one it was
// given, because its link is read after the call.
int bvHashForEach(bvHash *table, BbHashElementFunc fn, void *user)
{
    return BvCore::forEach(table, fn, user);
}

// Returns static text that must not be freed; an unknown status gives a fixed text and never null.
const char *bvHashStatusToStr(int status)
{
    return BvCore::statusText(status);
}
