/*
 * Checks the list's order, end pointers, count and return codes in one long sequence on caller
 * storage, then the destroy callback on a heap-made list. The first test builds 0 to 4 out of
 * order and drains it from the front. Its steps depend on one another, so changing one shifts what
 * the later ones expect.
 */
#include "foundation/containers/zo_single_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// Reads each datum as an int pointer, so the list must hold no null data.
std::vector<int> contents(const ZoSingleList *list)
{
    std::vector<int> out;
    for (const ZoSingleListElmt *e = list->head; e != nullptr; e = e->next) {
        out.push_back(*static_cast<int *>(e->data));
    }
    return out;
}

} // namespace

TEST(ZoSingleList, InsertRemoveAndFifo)
{
    static int v[5] = {0, 1, 2, 3, 4};
    ZoSingleList storage;
    ZoSingleList *list = zoSingleList_init(&storage, nullptr);
    void *out = nullptr;
    EXPECT_EQ(zoSingleList_rem_next(list, nullptr, &out), -1);
    EXPECT_EQ(zoFifoQueue_dequeue_from_beginning(list, &out), -1);

    // The tail is still null, so this insert lands at the head and both ends meet on one element.
    ASSERT_EQ(zoFifoQueue_enqueue_at_end(list, &v[1]), 0);
    EXPECT_EQ(list->head, list->tail);
    EXPECT_EQ(list->head->data, &v[1]);
    ASSERT_EQ(zoFifoQueue_enqueue_at_end(list, &v[3]), 0);
    ASSERT_EQ(zoSingleList_ins_next(list, nullptr, &v[0]), 0);          // new head
    ASSERT_EQ(zoSingleList_ins_next(list, list->head->next, &v[2]), 0); // after 1
    ASSERT_EQ(zoSingleList_ins_next(list, list->tail, &v[4]), 0);       // new tail
    EXPECT_EQ(contents(list), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(list->tail->data, &v[4]);
    EXPECT_EQ(zoSingleList_size(list), 5);

    // Nothing follows the tail.
    EXPECT_EQ(zoSingleList_rem_next(list, list->tail, &out), -1);
    // Removing the last element moves the tail back.
    ZoSingleListElmt *beforeTail = list->head->next->next->next;
    ASSERT_EQ(zoSingleList_rem_next(list, beforeTail, &out), 0);
    EXPECT_EQ(out, &v[4]);
    EXPECT_EQ(list->tail, beforeTail);

    for (int want : {0, 1, 2, 3}) {
        ASSERT_EQ(zoFifoQueue_dequeue_from_beginning(list, &out), 0);
        EXPECT_EQ(out, &v[want]);
    }
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(list->tail, nullptr);
    EXPECT_EQ(zoSingleList_size(list), 0);
    zoSingleList_destroy(list); // caller storage: not freed
}

TEST(ZoSingleList, DestroyHandsEveryDatumOver)
{
    // Static because the callback is a plain function pointer: its lambda can capture nothing, so
    // it could not reach an ordinary local.
    static int destroyed;
    destroyed = 0;
    ZoSingleList *list = zoSingleList_construct([](void *) { destroyed++; });
    ASSERT_NE(list, nullptr);
    static int v[3];
    for (int &x : v) {
        zoFifoQueue_enqueue_at_end(list, &x);
    }
    zoSingleList_destroy(list);
    EXPECT_EQ(destroyed, 3);
}
