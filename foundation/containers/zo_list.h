// Named doubly linked list of data pointers; the list allocates its nodes.
// A node also serves as the caller's iterator. Data pointers are never NULL
// and stay the caller's.
//
// ZoList traces under the ds module's level word; __List, the base library's
// twin with the same layout and rules, traces under globalPrinterLevel and
// lets its accessors take a NULL list or node.
//
// No function takes a lock; the list's owner serialises its use.
#pragma once

#include <cstdint>

struct ZoListNode {
    ZoListNode *prev;  // toward the front, NULL at the front
    ZoListNode *next;  // toward the back, NULL at the back
    void *data;
};

struct ZoList {
    char *name;  // owned copy, or NULL
    uint32_t numElements;
    ZoListNode *front;
    ZoListNode *back;
};

// Called with each element's data and the caller's user pointer.
using ZoListFunc = void (*)(void *data, void *user);

ZoList *zoListConstruct(const char *name);
ZoList *zoListDestruct(ZoList *list, ZoListFunc func, void *user);
const char *zoListName(const ZoList *list);
uint32_t zoListNumElements(const ZoList *list);
ZoListNode *zoListFront(const ZoList *list);
ZoListNode *zoListBack(const ZoList *list);
ZoListNode *zoListNext(const ZoListNode *node);
ZoListNode *zoListPrev(const ZoListNode *node);
void *zoListGetData(const ZoListNode *node);
void *zoListFrontGetData(const ZoList *list);
void *zoListBackGetData(const ZoList *list);
ZoListNode *zoListFind(const ZoList *list, const void *data);
int zoListInsertFront(ZoList *list, void *data);
int zoListInsertBack(ZoList *list, void *data);
int zoListInsertBefore(ZoList *list, ZoListNode *node, void *data);
int zoListInsertAfter(ZoList *list, ZoListNode *node, void *data);
int zoListRemoveFront(ZoList *list, void **data);
int zoListRemoveBack(ZoList *list, void **data);
int zoListRemove(ZoList *list, ZoListNode *node, void **data, ZoListNode **prev,
                 ZoListNode **next);
int zoListPostpend(ZoList *list, ZoList *other);
int zoListForEach(const ZoList *list, ZoListFunc func, void *user);

struct __ListNode {
    __ListNode *prev;
    __ListNode *next;
    void *data;
};

struct __List {
    char *name;
    uint32_t numElements;
    __ListNode *front;
    __ListNode *back;
};

using __ListFunc = void (*)(void *data, void *user);

__List *__ListConstruct(const char *name);
__List *__ListDestruct(__List *list, __ListFunc func, void *user);
const char *__ListName(const __List *list);
uint32_t __ListNumElements(const __List *list);
__ListNode *__ListFront(const __List *list);
__ListNode *__ListBack(const __List *list);
__ListNode *__ListNext(const __ListNode *node);
__ListNode *__ListPrev(const __ListNode *node);
void *__ListGetData(const __ListNode *node);
void *__ListFrontGetData(const __List *list);
void *__ListBackGetData(const __List *list);
__ListNode *__ListFind(const __List *list, const void *data);
int __ListInsertFront(__List *list, void *data);
int __ListInsertBack(__List *list, void *data);
int __ListInsertBefore(__List *list, __ListNode *node, void *data);
int __ListInsertAfter(__List *list, __ListNode *node, void *data);
int __ListRemoveFront(__List *list, void **data);
int __ListRemoveBack(__List *list, void **data);
int __ListRemove(__List *list, __ListNode *node, void **data, __ListNode **prev,
                 __ListNode **next);
int __ListPostpend(__List *list, __List *other);
int __ListForEach(const __List *list, __ListFunc func, void *user);
