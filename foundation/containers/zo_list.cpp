/*
 * Implements a doubly linked list once, as a template of static functions, and exposes it through
 * two families of plain functions that forward to it. An insert checks its arguments, allocates a
 * node and hands it to one linking routine; a removal goes through one unlinking routine before
 * the node is freed, so the end pointers and the element count change in few places. Functions
 * that can fail return 0 or -1, or a null pointer, and an insert that fails leaves the list as it
 * was. The list frees its nodes and its name, while element data is only passed back or given to a
 * callback.
 */
#include "foundation/containers/zo_list.h"

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_string.h"

namespace {

// ZoList and __List share every rule; they differ in the level word their
// messages go through, in the names of the memory functions those messages
// give, and in the NULL tolerance of __List's accessors.
#define LIST_TRACE(level, zoText, bvText, ...)                                                     \
    do {                                                                                           \
        if constexpr (Base) {                                                                      \
            BV_TRACE(level, bvText __VA_OPT__(, ) __VA_ARGS__);                                    \
        } else {                                                                                   \
            ZO_TRACE(dsLinkSupport_level, level, zoText __VA_OPT__(, ) __VA_ARGS__);               \
        }                                                                                          \
    } while (0)

// L and N need only offer the field names used here, which is how two unrelated struct pairs share
// the code. Base is fixed at compile time and picks both the trace macro and the function that
// copies the name.
template <typename L, typename N, bool Base>
struct ListImpl {
    // Gives traces a printable string: name is NULL for a list built without one or whose copy
    // failed, and a NULL argument for %s is undefined.
    static const char *shownName(const L *list)
    {
        return list->name != nullptr ? list->name : "<anonymous>";
    }

    static L *construct(const char *name)
    {
        // Only name is assigned below, so the empty state (both ends NULL, count 0) rests on this
        // memory arriving zeroed.
        L *list = static_cast<L *>(bvCalloc(1, sizeof(L)));
        if (list == nullptr) {
            LIST_TRACE(ZO_PRINTER_ERROR, "zoCalloc() failed\n", "bvCalloc() failed\n");
            return nullptr;
        }
        if (name != nullptr) {
            list->name = Base ? bvStrdup(name) : zoStrdup(name);
            if (list->name == nullptr) {
                // The list still works; it is only anonymous.
                LIST_TRACE(ZO_PRINTER_WARN, "zoStrdup(%s) failed", "bvStrdup(%s) failed", name);
            }
        }
        return list;
    }

    // Frees nodes from front to back, then the name and the list. func may be NULL when the data
    // needs no cleanup; otherwise it sees each element once, before that element's node is freed.
    // The result is always NULL, so a caller can write list = destruct(list, ...) and keep no
    // stale pointer.
    template <typename F>
    static L *destruct(L *list, F func, void *user)
    {
        if (list == nullptr) {
            return nullptr;
        }
        for (N *node = list->front; node != nullptr;) {
            // Read before the node is freed, since its next field is gone afterwards.
            N *next = node->next;
            if (func != nullptr) {
                func(node->data, user);
            }
            bvFree(node);
            node = next;
        }
        bvFree(list->name);
        bvFree(list);
        return nullptr;
    }

    // Compares pointers, not what they point to, and walks from the front, so if the same pointer
    // was inserted twice the node nearer the front is returned. Searching for NULL finds nothing
    // because the inserts refuse it.
    static N *find(const L *list, const void *data)
    {
        for (N *node = list->front; node != nullptr; node = node->next) {
            if (node->data == data) {
                return node;
            }
        }
        return nullptr;
    }

    // The node comes back unlinked; until link() runs the caller holds the only pointer to it.
    // Callers validate their arguments first, so no path has to free an unused node.
    static N *newNode(void *data)
    {
        N *node = static_cast<N *>(bvCalloc(1, sizeof(N)));
        if (node == nullptr) {
            LIST_TRACE(ZO_PRINTER_ERROR, "zoCalloc(1, %d) failed\n", "bvCalloc(1, %d) failed\n",
                       static_cast<int>(sizeof(N)));
            return nullptr;
        }
        node->data = data;
        return node;
    }

    // Links a new node between prev and next (either may be NULL at an end).
    static void link(L *list, N *node, N *prev, N *next)
    {
        // prev and next must be neighbours in this list, or NULL past an end. In an empty list
        // both are NULL, so both else branches run and the node becomes front and back at once.
        node->prev = prev;
        node->next = next;
        if (prev != nullptr) {
            prev->next = node;
        } else {
            list->front = node;
        }
        if (next != nullptr) {
            next->prev = node;
        } else {
            list->back = node;
        }
        list->numElements++;
    }

    // Undoes link() but leaves the node's own fields alone, so callers can still read its data
    // before freeing it. Removing the sole node of a list takes both else branches: front and back
    // become NULL and the count goes from 1 to 0.
    static void unlink(L *list, N *node)
    {
        if (node->prev != nullptr) {
            node->prev->next = node->next;
        } else {
            list->front = node->next;
        }
        if (node->next != nullptr) {
            node->next->prev = node->prev;
        } else {
            list->back = node->prev;
        }
        list->numElements--;
    }

    static int insertFront(L *list, void *data)
    {
        if (data == nullptr) {
            LIST_TRACE(ZO_PRINTER_ERROR, "data == NULL\n", "data == NULL\n");
            return -1;
        }
        N *node = newNode(data);
        if (node == nullptr) {
            return -1;
        }
        link(list, node, nullptr, list->front);
        return 0;
    }

    static int insertBack(L *list, void *data)
    {
        if (data == nullptr) {
            LIST_TRACE(ZO_PRINTER_ERROR, "list %s: data == NULL\n", "list %s: data == NULL\n",
                       shownName(list));
            return -1;
        }
        N *node = newNode(data);
        if (node == nullptr) {
            return -1;
        }
        link(list, node, list->back, nullptr);
        return 0;
    }

    // Inserts next to position, which must belong to this list since that is not checked. With A
    // and B in the list, X before B links between A and B; X before A gets prev == NULL, so link()
    // also moves front to X.
    static int insertBeside(L *list, N *position, void *data, bool before)
    {
        if (position == nullptr) {
            LIST_TRACE(ZO_PRINTER_ERROR, "list %s: listIterator == NULL\n",
                       "list %s: listIterator == NULL\n", shownName(list));
            return -1;
        }
        if (data == nullptr) {
            LIST_TRACE(ZO_PRINTER_ERROR, "list %s: data == NULL\n", "list %s: data == NULL\n",
                       shownName(list));
            return -1;
        }
        N *node = newNode(data);
        if (node == nullptr) {
            return -1;
        }
        if (before) {
            link(list, node, position->prev, position);
        } else {
            link(list, node, position, position->next);
        }
        return 0;
    }

    // An empty list yields -1 without a trace and leaves *data unwritten, so a caller can drain a
    // list by looping until the call fails. data may be NULL to drop the element's pointer.
    static int removeEnd(L *list, void **data, bool front)
    {
        N *node = front ? list->front : list->back;
        if (node == nullptr) {
            return -1;
        }
        unlink(list, node);
        if (data != nullptr) {
            *data = node->data;
        }
        bvFree(node);
        return 0;
    }

    // On success the former neighbours are handed out, so a caller can remove while iterating and
    // carry on from *next, which is NULL if the node was last. On failure none of the outputs are
    // written. A NULL node also ends in the error, as the walk never matches it.
    static int remove(L *list, N *node, void **data, N **prev, N **next)
    {
        // A node handed in twice has been freed already: find it by identity
        // before touching it, so the mistake is reported instead of reading
        // freed memory. The walk is linear; the lists kept this way are short.
        if (!holds(list, node)) {
            LIST_TRACE(ZO_PRINTER_ERROR, "list %s: node not in list\n",
                       "list %s: node not in list\n", shownName(list));
            return -1;
        }
        if (prev != nullptr) {
            *prev = node->prev;
        }
        if (next != nullptr) {
            *next = node->next;
        }
        if (data != nullptr) {
            *data = node->data;
        }
        // The outputs above must be filled before this point, because the node is freed right
        // after.
        unlink(list, node);
        bvFree(node);
        return 0;
    }

    // Compares addresses only and never reads through wanted, which is what lets remove() pass a
    // pointer that may be stale.
    static bool holds(const L *list, const N *wanted)
    {
        for (const N *node = list->front; node != nullptr; node = node->next) {
            if (node == wanted) {
                return true;
            }
        }
        return false;
    }

    // Moves all of other's nodes to the end of list in constant time, with no allocation or
    // copying: 2 elements plus 3 gives 5 in list and 0 in other. Node pointers held by callers
    // stay valid but now belong to list. The two arguments must be different lists.
    static int postpend(L *list, L *other)
    {
        if (other->front == nullptr) {
            return 0;
        }
        if (list->back == nullptr) {
            // With list empty there is no last node to join, so other's front simply becomes the
            // front.
            list->front = other->front;
        } else {
            list->back->next = other->front;
            other->front->prev = list->back;
        }
        list->back = other->back;
        list->numElements += other->numElements;
        // Each node must have one owner: if other kept its ends, destructing it would free nodes
        // that list now holds. other remains a usable empty list, still to be destructed by its
        // owner.
        other->front = nullptr;
        other->back = nullptr;
        other->numElements = 0;
        return 0;
    }

    template <typename F>
    static int forEach(const L *list, F func, void *user)
    {
        // next is read after func returns, so func must not remove the element it is called for.
        // Unlike in destruct(), func must not be NULL. Its return value is void, so a walk cannot
        // be stopped early.
        for (N *node = list->front; node != nullptr; node = node->next) {
            func(node->data, user);
        }
        return 0;
    }
};

#undef LIST_TRACE

using Zo = ListImpl<ZoList, ZoListNode, false>;
using Bv = ListImpl<__List, __ListNode, true>;

}  // namespace

ZoList *zoListConstruct(const char *name)
{
    return Zo::construct(name);
}

ZoList *zoListDestruct(ZoList *list, ZoListFunc func, void *user)
{
    return Zo::destruct(list, func, user);
}

// Returns the list's own string, valid until the list is destructed, and NULL for an unnamed list;
// the "<anonymous>" text appears only in traces.
const char *zoListName(const ZoList *list)
{
    return list->name;
}

uint32_t zoListNumElements(const ZoList *list)
{
    return list->numElements;
}

ZoListNode *zoListFront(const ZoList *list)
{
    return list->front;
}

ZoListNode *zoListBack(const ZoList *list)
{
    return list->back;
}

// Returns NULL after the last node, which ends an iteration; node itself must not be NULL here.
ZoListNode *zoListNext(const ZoListNode *node)
{
    return node->next;
}

ZoListNode *zoListPrev(const ZoListNode *node)
{
    return node->prev;
}

void *zoListGetData(const ZoListNode *node)
{
    return node != nullptr ? node->data : nullptr;
}

// An empty list gives NULL through the check in zoListGetData(). As stored data is never NULL,
// that result can only mean empty, but list itself must be valid.
void *zoListFrontGetData(const ZoList *list)
{
    return zoListGetData(list->front);
}

void *zoListBackGetData(const ZoList *list)
{
    return zoListGetData(list->back);
}

ZoListNode *zoListFind(const ZoList *list, const void *data)
{
    return Zo::find(list, data);
}

int zoListInsertFront(ZoList *list, void *data)
{
    return Zo::insertFront(list, data);
}

int zoListInsertBack(ZoList *list, void *data)
{
    return Zo::insertBack(list, data);
}

int zoListInsertBefore(ZoList *list, ZoListNode *node, void *data)
{
    return Zo::insertBeside(list, node, data, true);
}

int zoListInsertAfter(ZoList *list, ZoListNode *node, void *data)
{
    return Zo::insertBeside(list, node, data, false);
}

int zoListRemoveFront(ZoList *list, void **data)
{
    return Zo::removeEnd(list, data, true);
}

int zoListRemoveBack(ZoList *list, void **data)
{
    return Zo::removeEnd(list, data, false);
}

// Costs a walk over the list to confirm membership, while removing at either end takes constant
// time.
int zoListRemove(ZoList *list, ZoListNode *node, void **data, ZoListNode **prev,
                 ZoListNode **next)
{
    return Zo::remove(list, node, data, prev, next);
}

int zoListPostpend(ZoList *list, ZoList *other)
{
    return Zo::postpend(list, other);
}

int zoListForEach(const ZoList *list, ZoListFunc func, void *user)
{
    return Zo::forEach(list, func, user);
}

__List *__ListConstruct(const char *name)
{
    return Bv::construct(name);
}

__List *__ListDestruct(__List *list, __ListFunc func, void *user)
{
    return Bv::destruct(list, func, user);
}

const char *__ListName(const __List *list)
{
    return list != nullptr ? list->name : nullptr;
}

// A NULL list counts as 0, so the result does not tell it apart from an empty one.
uint32_t __ListNumElements(const __List *list)
{
    return list != nullptr ? list->numElements : 0;
}

__ListNode *__ListFront(const __List *list)
{
    return list != nullptr ? list->front : nullptr;
}

__ListNode *__ListBack(const __List *list)
{
    return list != nullptr ? list->back : nullptr;
}

__ListNode *__ListNext(const __ListNode *node)
{
    return node != nullptr ? node->next : nullptr;
}

__ListNode *__ListPrev(const __ListNode *node)
{
    return node != nullptr ? node->prev : nullptr;
}

void *__ListGetData(const __ListNode *node)
{
    return node != nullptr ? node->data : nullptr;
}

// Tolerates a NULL list because __ListFront() turns it into a NULL node, which __ListGetData()
// accepts in turn.
void *__ListFrontGetData(const __List *list)
{
    return __ListGetData(__ListFront(list));
}

void *__ListBackGetData(const __List *list)
{
    return __ListGetData(__ListBack(list));
}

__ListNode *__ListFind(const __List *list, const void *data)
{
    // The check is made here since the shared find() dereferences list at once.
    return list != nullptr ? Bv::find(list, data) : nullptr;
}

// The NULL tolerance of the accessors stops here: the functions that change a list, and
// __ListForEach(), need a real one. __ListDestruct() is the exception and accepts NULL.
int __ListInsertFront(__List *list, void *data)
{
    return Bv::insertFront(list, data);
}

int __ListInsertBack(__List *list, void *data)
{
    return Bv::insertBack(list, data);
}

int __ListInsertBefore(__List *list, __ListNode *node, void *data)
{
    return Bv::insertBeside(list, node, data, true);
}

int __ListInsertAfter(__List *list, __ListNode *node, void *data)
{
    return Bv::insertBeside(list, node, data, false);
}

int __ListRemoveFront(__List *list, void **data)
{
    return Bv::removeEnd(list, data, true);
}

int __ListRemoveBack(__List *list, void **data)
{
    return Bv::removeEnd(list, data, false);
}

int __ListRemove(__List *list, __ListNode *node, void **data, __ListNode **prev,
                 __ListNode **next)
{
    return Bv::remove(list, node, data, prev, next);
}

int __ListPostpend(__List *list, __List *other)
{
    return Bv::postpend(list, other);
}

int __ListForEach(const __List *list, __ListFunc func, void *user)
{
    return Bv::forEach(list, func, user);
}
