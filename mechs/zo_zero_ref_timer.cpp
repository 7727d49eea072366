/*
 * Keeps a node for each object on one of two linked lists, by whether its reference count is above
 * zero, and gives up objects that have stayed unreferenced too long. A node is stamped and
 * appended at the tail when its count falls to zero, so with a clock that does not run backwards
 * the unreferenced list goes from longest idle to most recent. Expiry and removal of the least
 * recently used object therefore both work from its head. Only nodes are freed here; the object
 * goes back through a callback or an output pointer. No lock is taken, so callers must serialise
 * their calls.
 */
#include "mechs/zo_zero_ref_timer.h"

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"

#define ZRT_TRACE(level, ...) ZO_TRACE(mechsLinkSupport_level, level, __VA_ARGS__)

namespace
{

// Points at the timer's own head and tail fields, so the same link code serves both lists and a
// copy of this struct still changes the timer.
struct List {
    ZoZeroRefTimerNode **head;
    ZoZeroRefTimerNode **tail;
    const char *headName;
    const char *tailName;
};

List refed(ZoZeroRefTimer *t)
{
    return {&t->refedHead, &t->refedTail, "refedHead is NULL\n", "refedTail is NULL\n"};
}

List notRefed(ZoZeroRefTimer *t)
{
    return {&t->notRefedHead, &t->notRefedTail, "notRefedHead is NULL\n", "notRefedTail is NULL\n"};
}

// Relies on the count as it was when the node was last linked, so ask before changing refCount.
List listOf(ZoZeroRefTimer *t, const ZoZeroRefTimerNode *node)
{
    return node->refCount > 0 ? refed(t) : notRefed(t);
}

// The list must be the one that holds the node, because removing an end node writes through that
// list's head or tail. Removing a sole node sets both to null.
void unlink(List list, ZoZeroRefTimerNode *node)
{
    if (*list.head == nullptr) {
        ZO_TRACE_CORE("%s", list.headName);
    }
    if (*list.tail == nullptr) {
        ZO_TRACE_CORE("%s", list.tailName);
    }
    if (node->older != nullptr) {
        node->older->newer = node->newer;
    } else {
        *list.head = node->newer;
    }
    if (node->newer != nullptr) {
        node->newer->older = node->older;
    } else {
        *list.tail = node->older;
    }
    node->older = nullptr;
    node->newer = nullptr;
}

void appendTail(List list, ZoZeroRefTimerNode *node)
{
    node->older = *list.tail;
    node->newer = nullptr;
    if (*list.tail != nullptr) {
        (*list.tail)->newer = node;
    } else {
        *list.head = node;
    }
    *list.tail = node;
}

void destroyList(ZoZeroRefTimerNode *node, ZoZeroRefTimerFunc fn, void *user)
{
    while (node != nullptr) {
        // Read first, since the node is gone after bvFree.
        ZoZeroRefTimerNode *newer = node->newer;
        if (fn != nullptr) {
            fn(node->object, user);
        }
        bvFree(node);
        node = newer;
    }
}

} // namespace

ZoZeroRefTimer *zoZeroRefTimerConstruct(uint32_t timeoutSeconds)
{
    auto *t = static_cast<ZoZeroRefTimer *>(bvCalloc(1, sizeof(ZoZeroRefTimer)));
    if (t == nullptr) {
        ZRT_TRACE(ZO_PRINTER_ERROR, "zoCalloc(1, %u) failed\n",
                  static_cast<unsigned>(sizeof(ZoZeroRefTimer)));
        return nullptr;
    }
    t->timeout = timeoutSeconds;
    t->now = zoTime;
    return t;
}

// Passes every object to fn, including those still referenced. A null timer is accepted and does
// nothing.
int zoZeroRefTimerDestruct(ZoZeroRefTimer *t, ZoZeroRefTimerFunc fn, void *user)
{
    if (t == nullptr) {
        return 0;
    }
    ZoZeroRefTimerNode *refedFirst = t->refedHead;
    ZoZeroRefTimerNode *notRefedFirst = t->notRefedHead;
    // Emptied before the callbacks run, so a callback that looks at the timer does not meet nodes
    // being freed.
    t->refedHead = t->refedTail = t->notRefedHead = t->notRefedTail = nullptr;
    destroyList(refedFirst, fn, user);
    destroyList(notRefedFirst, fn, user);
    bvFree(t);
    return 0;
}

// Null brings back zoTime. Stamps already taken are not converted, so a clock with a different
// origin belongs before the first object is added.
void zoZeroRefTimerSetClock(ZoZeroRefTimer *t, ZoZeroRefTimerClock now)
{
    t->now = now != nullptr ? now : zoTime;
}

// The object starts with a count of 0 and ages from now, so it can expire without ever having been
// referenced. The timer owns the returned node.
ZoZeroRefTimerNode *zoZeroRefTimerAddObj(ZoZeroRefTimer *t, void *object)
{
    auto *node = static_cast<ZoZeroRefTimerNode *>(bvCalloc(1, sizeof(ZoZeroRefTimerNode)));
    if (node == nullptr) {
        ZRT_TRACE(ZO_PRINTER_ERROR, "zoCalloc(1, %u) failed\n",
                  static_cast<unsigned>(sizeof(ZoZeroRefTimerNode)));
        return nullptr;
    }
    node->object = object;
    node->released = t->now();
    appendTail(notRefed(t), node);
    return node;
}

// Works at any count. The node pointer is dead afterwards.
int zoZeroRefTimerRemoveObj(ZoZeroRefTimer *t, ZoZeroRefTimerNode *node, void **object)
{
    if (object != nullptr) {
        *object = node->object;
    }
    unlink(listOf(t, node), node);
    bvFree(node);
    return 0;
}

uint32_t zoZeroRefTimerIncObjRefCount(ZoZeroRefTimer *t, ZoZeroRefTimerNode *node)
{
    // Only the step from 0 to 1 changes lists. The old stamp stays but is not looked at while the
    // object is referenced.
    if (node->refCount == 0) {
        unlink(notRefed(t), node);
        appendTail(refed(t), node);
    }
    node->refCount++;
    return static_cast<uint32_t>(node->refCount);
}

// The result has two meanings: going from 2 to 1 returns the count 1, while going from 1 to 0
// returns the release time.
uint32_t zoZeroRefTimerDecObjRefCount(ZoZeroRefTimer *t, ZoZeroRefTimerNode *node)
{
    if (node->refCount <= 0) {
        ZO_TRACE_CORE("refCount <= 0\n");
    }
    if (node->refCount > 1) {
        node->refCount--;
        return static_cast<uint32_t>(node->refCount);
    }
    unlink(refed(t), node);
    node->refCount = 0;
    node->released = t->now();
    appendTail(notRefed(t), node);
    return node->released;
}

int zoZeroRefTimerGetRefCount(const ZoZeroRefTimerNode *node)
{
    return node->refCount;
}

int zoZeroRefTimerCycle(ZoZeroRefTimer *t, ZoZeroRefTimerFunc fn, void *user)
{
    // Read once, so slow callbacks do not make further objects expire in the same call. With a
    // timeout of 10, an object released at 100 stays at 110 and goes at 111.
    const ZoTime now = t->now();
    // Strictly longer than the timeout; the first young object ends the walk.
    while (t->notRefedHead != nullptr && now - t->notRefedHead->released > t->timeout) {
        ZoZeroRefTimerNode *node = t->notRefedHead;
        // Taken off the list before the callback, and the head is read afresh each turn, so the
        // walk holds no pointer across fn.
        unlink(notRefed(t), node);
        if (fn != nullptr) {
            fn(node->object, user);
        }
        bvFree(node);
    }
    return 0;
}

// Ignores the timeout and takes the longest idle object at once. With none unreferenced it returns
// -1 and leaves *object untouched.
int zoZeroRefTimerRemoveNextLRUObj(ZoZeroRefTimer *t, void **object)
{
    ZoZeroRefTimerNode *node = t->notRefedHead;
    if (node == nullptr) {
        return -1;
    }
    unlink(notRefed(t), node);
    if (object != nullptr) {
        *object = node->object;
    }
    bvFree(node);
    return 0;
}
