/*
 * Builds and takes apart a singly linked list whose elements are allocated here, while the data
 * pointers stay the caller's. Insertion and removal both work through a reference to the link
 * being changed, so the head needs no code path of its own. The queue calls are thin wrappers:
 * enqueue inserts after the tail, dequeue removes at the head. Head and tail are both null when
 * the list is empty, and both edits keep that so.
 */
#include "foundation/containers/zo_single_list.h"

#include <new>

#include "foundation/base/memory.h"

ZoSingleList *zoSingleList_construct(ZoSingleListDestroyFunc destroy)
{
    void *block = bvMalloc(sizeof(ZoSingleList));
    if (block == nullptr) {
        return nullptr;
    }
    ZoSingleList *list = zoSingleList_init(new (block) ZoSingleList, destroy);
    // Must follow the init call, which clears the flag; otherwise destroy would not free the
    // record.
    list->onHeap = 1;
    return list;
}

ZoSingleList *zoSingleList_init(ZoSingleList *list, ZoSingleListDestroyFunc destroy)
{
    list->size.store(0, std::memory_order_relaxed);
    list->destroy = destroy;
    list->head = nullptr;
    list->tail = nullptr;
    list->onHeap = 0;
    return list;
}

int zoSingleList_ins_next(ZoSingleList *list, ZoSingleListElmt *element, void *data)
{
    auto *e = static_cast<ZoSingleListElmt *>(bvMalloc(sizeof(ZoSingleListElmt)));
    if (e == nullptr) {
        return -1;
    }
    e->data = data;
    // The new element goes in at the head, or after the given element.
    ZoSingleListElmt *&link = element == nullptr ? list->head : element->next;
    if (link == nullptr) {
        list->tail = e;
    }
    e->next = link;
    link = e;
    list->size.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int zoSingleList_rem_next(ZoSingleList *list, ZoSingleListElmt *element, void **data)
{
    // The link that holds the element to remove: the head, or the given
    // element's next. When it empties, the tail is the given element (or
    // nothing at the head).
    ZoSingleListElmt *&link = element == nullptr ? list->head : element->next;
    if (link == nullptr) {
        return -1;
    }
    ZoSingleListElmt *old = link;
    link = old->next;
    if (link == nullptr) {
        list->tail = element;
    }
    if (data != nullptr) {
        *data = old->data;
    }
    bvFree(old);
    list->size.fetch_sub(1, std::memory_order_relaxed);
    return 0;
}

void zoSingleList_destroy(ZoSingleList *list)
{
    void *data = nullptr;
    // Each datum is already unlinked, and its element freed, when the destroy function receives
    // it.
    while (zoSingleList_rem_next(list, nullptr, &data) == 0) {
        if (list->destroy != nullptr) {
            list->destroy(data);
        }
    }
    if (list->onHeap) {
        list->~ZoSingleList();
        bvFree(list);
    }
}

int zoFifoQueue_enqueue_at_end(ZoSingleList *list, void *data)
{
    // On an empty list the tail is null, which the insert takes to mean the head.
    return zoSingleList_ins_next(list, list->tail, data);
}

int zoFifoQueue_dequeue_from_beginning(ZoSingleList *list, void **data)
{
    return zoSingleList_rem_next(list, nullptr, data);
}

int32_t zoSingleList_size(const ZoSingleList *list)
{
    return list->size.load(std::memory_order_relaxed);
}
