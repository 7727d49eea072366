/*
 * Keeps hash elements in insertion order by threading a list through a link embedded in each of
 * them. The hash owns the elements and answers lookups by key, while the list head in the table
 * gives the order that iterators follow. An insert goes into the hash first and is then linked at
 * the end; a delete unlinks first and then lets the hash drop the element. The list ends in a null
 * next, but the first link's prev points at the last link, so appending needs neither a walk nor a
 * tail pointer.
 */
#include "foundation/containers/zo_ohash.h"

#include <cstddef>

#include "foundation/base/func_trace.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/containers/zo_chunk_cache.h"

namespace {

// Steps back from the embedded link to the element around it: if order sat 32 bytes in, a link at
// 0x1020 would give 0x1000. The link must not be null, since the subtraction would yield a bad
// non-null pointer.
ZoSHashElement *elementOf(ZoSHashOrderLink *link)
{
    return reinterpret_cast<ZoSHashElement *>(reinterpret_cast<char *>(link) -
                                              offsetof(ZoSHashElement, order));
}

void add_to_end(ZoOHash *table, ZoSHashOrderLink *link)
{
    BV_TRACE_FUNCTION("set", "add_to_end");
    link->next = nullptr;
    if (table->first == nullptr) {
        table->first = link;
        link->prev = link;
        return;
    }
    ZoSHashOrderLink *last = table->first->prev;
    link->prev = last;
    last->next = link;
    table->first->prev = link;
}

// Takes a link out of the list it is in, leaving its element in the hash. A null next marks the
// last link; prev cannot mark the first one, because there it holds the last link, so that case is
// found by comparing with table->first.
void remove_ele(ZoOHash *table, ZoSHashOrderLink *link)
{
    BV_TRACE_FUNCTION("set", "remove_ele");
    ZoSHashOrderLink *first = table->first;
    if (link->next == nullptr) {
        if (link == first) {
            table->first = nullptr;
        } else {
            // With two links pred is the first itself, so its prev ends up pointing at itself, as
            // a sole link's must.
            ZoSHashOrderLink *pred = link->prev;
            pred->next = nullptr;
            first->prev = pred;
        }
    } else if (link == first) {
        ZoSHashOrderLink *succ = link->next;
        table->first = succ;
        // The new first link inherits the pointer to the last one. If only succ remains, that
        // pointer is already succ.
        succ->prev = link->prev;
    } else {
        link->prev->next = link->next;
        link->next->prev = link->prev;
    }
    link->next = nullptr;
    link->prev = nullptr;
}

} // namespace

// Returns null with nothing left allocated on failure. The second argument is ignored.
ZoOHash *zoOHashConstruct(uint32_t expectedElements, int)
{
    BV_TRACE_FUNCTION("set", "zoOHashConstruct");
    // The chunk calls take the size again when freeing, so each zoChunkFree of a table has to pass
    // this same sizeof.
    auto *t = static_cast<ZoOHash *>(zoChunkCalloc(sizeof(ZoOHash)));
    if (t == nullptr) {
        ZO_TRACE(setLinkSupport_level, ZO_PRINTER_ERROR, "zoCalloc(1, %zu) failed\n",
                 sizeof(ZoOHash));
        return nullptr;
    }
    if (zoSHashInit(&t->shash, expectedElements) == nullptr) {
        ZO_TRACE(setLinkSupport_level, ZO_PRINTER_ERROR, "zoSHashInit() failed\n");
        zoChunkFree(t, sizeof(ZoOHash));
        return nullptr;
    }
    t->first = nullptr;
    return t;
}

void zoOHashDestruct(ZoOHash *table)
{
    BV_TRACE_FUNCTION("set", "zoOHashDestruct");
    if (table == nullptr) {
        return;
    }
    // The hash is embedded in the table, so its contents have to go before the table's own memory.
    // The order links vanish with their elements and need no unlinking.
    zoSHashDestructAllElements(&table->shash);
    zoChunkFree(table, sizeof(ZoOHash));
}

void zoOHashDestructCallFunc(ZoOHash *table, ZoSHashElementFn fn, void *user)
{
    BV_TRACE_FUNCTION("set", "zoOHashDestructCallFunc");
    if (table == nullptr) {
        return;
    }
    // One walk in insertion order hands out and frees each element, instead
    // of a walk for the caller and another over the buckets to free.
    ZoSHashOrderLink *link = table->first;
    while (link != nullptr) {
        // Read before the callback and the free, as the link lies inside the element that is about
        // to go.
        ZoSHashOrderLink *next = link->next;
        // Fetched while this element's value is dealt with.
        if (next != nullptr) {
            __builtin_prefetch(next);
        }
        ZoSHashElement *e = elementOf(link);
        if (fn != nullptr) {
            fn(e, user);
        }
        zoSHashElementFree(e);
        link = next;
    }
    // The chains only held the freed elements: the bucket heads are not
    // read again.
    zoSHashFreeBuckets(&table->shash);
    zoChunkFree(table, sizeof(ZoOHash));
}

int zoOHashInsert(ZoOHash *table, const void *key, unsigned keyLen, const void *value,
                  unsigned valueLen)
{
    BV_TRACE_FUNCTION("set", "zoOHashInsert");
    if (table == nullptr) {
        return -1;
    }
    ZoSHashElement *e = zoSHashInsert_i(&table->shash, key, keyLen, value, valueLen);
    if (e == nullptr) {
        ZO_TRACE(setLinkSupport_level, ZO_PRINTER_ERROR, "zoSHashInsert_i() failed\n");
        return -1;
    }
    // Reached only once the hash has the element, so a failed insert leaves the order as it was.
    add_to_end(table, &e->order);
    return 0;
}

ZoSHashElement *zoOHashFindOrInsert_i(ZoOHash *table, const void *key, unsigned keyLen,
                                      const void *value, unsigned valueLen, int *inserted)
{
    BV_TRACE_FUNCTION("set", "zoOHashFindOrInsert_i");
    *inserted = 0;
    if (table == nullptr) {
        return nullptr;
    }
    ZoSHashElement *e =
        zoSHashFindOrInsert_i(&table->shash, key, keyLen, value, valueLen, inserted);
    if (e == nullptr) {
        ZO_TRACE(setLinkSupport_level, ZO_PRINTER_ERROR, "zoSHashInsert_i() failed\n");
        return nullptr;
    }
    // An element that was already there keeps its place; linking it a second time would corrupt
    // the list.
    if (*inserted) {
        add_to_end(table, &e->order);
    }
    return e;
}

int zoOHashFind(ZoOHash *table, const void *key, unsigned keyLen, void **value,
                unsigned *valueLen)
{
    BV_TRACE_FUNCTION("set", "zoOHashFind");
    if (table == nullptr) {
        return -1;
    }
    return zoSHashFind(&table->shash, key, keyLen, value, valueLen);
}

// Gives the element at the head of the order: the oldest, unless moves to the end have changed
// that. On -1 the out arguments are not written.
int zoOHashGetFirst(ZoOHash *table, void **key, unsigned *keyLen, void **value,
                    unsigned *valueLen)
{
    BV_TRACE_FUNCTION("set", "zoOHashGetFirst");
    if (table == nullptr || table->first == nullptr) {
        return -1;
    }
    zoSHashElementGet(elementOf(table->first), key, keyLen, value, valueLen);
    return 0;
}

// Only the order links change, so the element keeps its address and its place in the hash. A sole
// element works too: the list is briefly empty and then starts again with it.
int zoOHashMoveEnd(ZoOHash *table, const void *key, unsigned keyLen)
{
    BV_TRACE_FUNCTION("set", "zoOHashMoveEnd");
    if (table == nullptr) {
        return -1;
    }
    ZoSHashElement *e = zoSHashFind_i(&table->shash, key, keyLen);
    if (e == nullptr) {
        return -1;
    }
    remove_ele(table, &e->order);
    add_to_end(table, &e->order);
    return 0;
}

// Here link is the address of the pointer that leads to the element, as the hash needs it to cut
// the element out of its chain. The order list goes first, while the element still exists. The
// caller must have ruled out a null table.
int zoOHashDelete_i(ZoOHash *table, ZoSHashElement **link)
{
    BV_TRACE_FUNCTION("set", "zoOHashDelete_i");
    if (link != nullptr && *link != nullptr) {
        remove_ele(table, &(*link)->order);
    }
    return zoSHashDelete_i(&table->shash, link);
}

int zoOHashDelete(ZoOHash *table, const void *key, unsigned keyLen)
{
    BV_TRACE_FUNCTION("set", "zoOHashDelete");
    // Over-long keys are turned away before the lookup, whose result is dereferenced at once.
    if (table == nullptr || keyLen > ZO_SHASH_MAX_LEN) {
        return -1;
    }
    ZoSHashElement **link = _zoSHashFind_i(&table->shash, key, keyLen);
    if (*link == nullptr) {
        return -1;
    }
    return zoOHashDelete_i(table, link);
}

// Passed to the hash by zoOHashRemove to unlink the element from the order. The table argument
// must be the one that owns the element, since its first pointer may change.
void zoOHashRemoveCallback(ZoSHashElement *element, void *table)
{
    remove_ele(static_cast<ZoOHash *>(table), &element->order);
}

int zoOHashRemove(ZoOHash *table, const void *key, unsigned keyLen)
{
    BV_TRACE_FUNCTION("set", "zoOHashRemove");
    if (table == nullptr) {
        return -1;
    }
    return zoSHashCallFunc(&table->shash, key, keyLen, zoOHashRemoveCallback, table);
}

void zoOHashDeleteAll(ZoOHash *table)
{
    BV_TRACE_FUNCTION("set", "zoOHashDeleteAll");
    if (table == nullptr) {
        return;
    }
    zoSHashDeleteAll(&table->shash);
    // Without this the next insert would append through a link in an element that no longer
    // exists.
    table->first = nullptr;
}

void zoOHashForEach(ZoOHash *table, ZoSHashForEachFn fn, void *user)
{
    if (table != nullptr) {
        zoSHashForEach(&table->shash, fn, user);
    }
}

uint32_t zoOHashNElements(ZoOHash *table)
{
    return table != nullptr ? zoSHashNElements(&table->shash) : 0;
}

// A null or empty table gives an iterator that is already at its end, and it stays there even if
// elements are added later. iter itself must not be null.
ZoOHashIter *zoOHashIterInit(ZoOHash *table, ZoOHashIter *iter)
{
    BV_TRACE_FUNCTION("set", "zoOHashIterInit");
    iter->table = table;
    iter->current = table != nullptr ? table->first : nullptr;
    return iter;
}

// Comes from bvCalloc, not the chunk calls, and is released with zoOHashIterDestruct.
ZoOHashIter *zoOHashIterConstruct(ZoOHash *table)
{
    BV_TRACE_FUNCTION("set", "zoOHashIterConstruct");
    auto *it = static_cast<ZoOHashIter *>(bvCalloc(1, sizeof(ZoOHashIter)));
    if (it == nullptr) {
        ZO_TRACE(setLinkSupport_level, ZO_PRINTER_ERROR, "zoCalloc(1, %zu) failed\n",
                 sizeof(ZoOHashIter));
        return nullptr;
    }
    return zoOHashIterInit(table, it);
}

int zoOHashIterNext(ZoOHashIter *iter, void **key, unsigned *keyLen, void **value,
                    unsigned *valueLen)
{
    BV_TRACE_FUNCTION("set", "zoOHashIterNext");
    if (iter == nullptr || iter->table == nullptr || iter->current == nullptr) {
        return -1;
    }
    ZoSHashOrderLink *link = iter->current;
    // Moving on first is what allows the returned element to be deleted. Deleting the one after it
    // instead would leave current dangling. An element moved to the end during the walk is met
    // again, unless it was already last.
    iter->current = link->next;
    zoSHashElementGet(elementOf(link), key, keyLen, value, valueLen);
    return 0;
}

void zoOHashIterDestruct(ZoOHashIter *iter)
{
    BV_TRACE_FUNCTION("set", "zoOHashIterDestruct");
    bvFree(iter);
}

void zoOHashDebug(ZoOHash *table)
{
    zoSHashDebug(table != nullptr ? &table->shash : nullptr);
}
