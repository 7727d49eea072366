// Single list: a singly linked list of data pointers with head, tail, size
// and a destroy function; the two FIFO operations make it a queue.
//
// No lock and no trace: -1 results (empty list, no successor, no memory) are
// the only signals. The size is an atomic word so that a queue built on the
// list may read it without the list's lock.
#pragma once

#include <atomic>
#include <cstdint>

using ZoSingleListDestroyFunc = void (*)(void *data);

struct ZoSingleListElmt {
    void *data;
    ZoSingleListElmt *next;
};

struct ZoSingleList {
    std::atomic<int32_t> size;
    ZoSingleListDestroyFunc destroy; // for each datum left at destroy, or NULL
    ZoSingleListElmt *head;
    ZoSingleListElmt *tail;
    int onHeap; // made by zoSingleList_construct: destroy frees the record
};

ZoSingleList *zoSingleList_construct(ZoSingleListDestroyFunc destroy);
// Sets up caller storage as an empty list and returns it.
ZoSingleList *zoSingleList_init(ZoSingleList *list, ZoSingleListDestroyFunc destroy);
// After element, or at the head when element is NULL.
int zoSingleList_ins_next(ZoSingleList *list, ZoSingleListElmt *element, void *data);
// The element after element, or the head when element is NULL.
int zoSingleList_rem_next(ZoSingleList *list, ZoSingleListElmt *element, void **data);
// Removes every element from the head, handing each datum to the destroy
// function; frees the record when zoSingleList_construct made it.
void zoSingleList_destroy(ZoSingleList *list);
int zoFifoQueue_enqueue_at_end(ZoSingleList *list, void *data);
int zoFifoQueue_dequeue_from_beginning(ZoSingleList *list, void **data);
int32_t zoSingleList_size(const ZoSingleList *list);
