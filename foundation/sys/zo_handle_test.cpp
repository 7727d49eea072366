/*
 * Exercises the handle manager through its public calls and, where needed, by reading its fields
 * directly. The single-threaded tests pin exact handle numbers and printed messages, which follow
 * from slots being taken in index order and generations starting at 1. The threaded ones check
 * that a held lock delays withdrawal, that one of two competing withdrawals gets the object, and
 * that all slots return to the free list.
 */
#include "foundation/sys/zo_handle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "foundation/base/wait_until.h"
#include "foundation/sys/sys_test_util.h"

namespace {

using namespace std::chrono_literals;

// Only the addresses matter; the values are neither read nor written, so threads can share them
// freely.
int objects[16];

TEST(HandleMgr, GenerationsMakeOldHandlesStale)
{
    systest::CapturePrinter capture;
    ZoHandleMgr *mgr = zoHandleMgrConstruct(2, ZO_HANDLE_SLOT_MUTEX | ZO_HANDLE_MGR_MUTEX);
    ASSERT_NE(mgr, nullptr);
    EXPECT_EQ(mgr->generationMask, 0xFFFFFCu);
    // 0xFFFFFC >> 2 is 2^22 - 1, and the limit is one less.
    EXPECT_EQ(mgr->generationLimit, (1u << 22) - 2);
    for (uint32_t i = 0; i < 4; i++) {
        // Slots come in index order at generation 1, so the handle is (1 << 2) | i = 4 + i.
        EXPECT_EQ(zoHandleConstruct(mgr, &objects[i]), 4 + i);
    }
    // All four slots are taken, so the fifth request gets 0 and the message shows 0 free of 4.
    EXPECT_EQ(zoHandleConstruct(mgr, &objects[4]), 0u);
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"no available handles 0/4\n"}));

    // Handle 5 is slot 1 at generation 1. As the only free slot, it must be the one reused next.
    EXPECT_EQ(zoHandleDestruct(mgr, 5), &objects[1]);
    EXPECT_EQ(zoHandleConstruct(mgr, &objects[5]), 9u); // slot 1, generation 2
    EXPECT_EQ(zoHandleLookup(mgr, 5), nullptr);
    EXPECT_EQ(zoHandleLookup(mgr, 9), &objects[5]);
    EXPECT_EQ(zoHandleLookup(mgr, 0xAB000009), &objects[5]); // the caller's bits are ignored
    EXPECT_EQ(zoHandleLookup(mgr, 6), &objects[2]);

    // Freed slots are reused first in, first out.
    EXPECT_EQ(zoHandleDestruct(mgr, 6), &objects[2]);
    // Slot 2 was freed before slot 0, so the next two constructs return them in that order, as
    // handles 10 and 8; & 3 leaves just the index.
    EXPECT_EQ(zoHandleDestruct(mgr, 4), &objects[0]);
    EXPECT_EQ(zoHandleConstruct(mgr, &objects[6]) & 3, 2u);
    EXPECT_EQ(zoHandleConstruct(mgr, &objects[7]) & 3, 0u);

    capture.clear();
    // Slot 1 now holds 9, so withdrawing the old 5 must fail and leave the new object registered.
    EXPECT_EQ(zoHandleDestruct(mgr, 5), nullptr);
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{" lookup failed within handle destruct\n"}));
    // These are the four live handles: slots 2, 0 and 1 at generation 2, and slot 3 still at
    // generation 1.
    for (ZoHandle h : {10u, 8u, 9u, 7u}) {
        EXPECT_NE(zoHandleDestruct(mgr, h), nullptr) << h;
    }
    capture.clear();
    zoHandleMgrDestruct(mgr); // nothing in use: no message
    EXPECT_TRUE(capture.texts().empty());
}

TEST(HandleMgr, GenerationsWrapToOneAtTheLimit)
{
    // n = 10: one slot cycled while all the others stay in use.
    const uint32_t n = 10;
    ZoHandleMgr *mgr = zoHandleMgrConstruct(n, 0);
    std::vector<ZoHandle> held;
    // Takes 1023 of the 1024 slots, 0 to 1022, so slot 1023 is the only one left to cycle.
    for (uint32_t i = 0; i + 1 < (1u << n); i++) {
        held.push_back(zoHandleConstruct(mgr, &objects[0]));
    }
    const uint32_t last = (1u << n) - 1;
    // For n = 10 this is 2^14 - 2 = 16382, so the loop below covers generations 1 to 16381.
    const uint32_t limit = (1u << (24 - n)) - 2;
    ASSERT_EQ(mgr->generationLimit, limit);
    ZoHandle h = 0;
    for (uint32_t generation = 1; generation < limit; generation++) {
        h = zoHandleConstruct(mgr, &objects[3]);
        // The shift binds tighter than the or, so this is slot 1023 with the generation above it.
        // FAIL leaves the test at the first mismatch instead of reporting thousands.
        if (h != (last | generation << n)) {
            FAIL() << "generation " << generation << " gave " << h;
        }
        zoHandleDestruct(mgr, h);
    }
    EXPECT_EQ(h >> n, limit - 1); // 2^(24-n) - 3, the highest
    // The next increment reaches 16382, the limit, and is turned into 1, so the slot's very first
    // handle number comes back.
    EXPECT_EQ(zoHandleConstruct(mgr, &objects[3]), last | 1u << n);
    // The handle just made was only compared, not kept, so its known number is added for the
    // cleanup.
    held.push_back(last | 1u << n);
    for (ZoHandle in : held) {
        zoHandleDestruct(mgr, in);
    }
    EXPECT_EQ(mgr->freeCount.load(), 1u << n);
    zoHandleMgrDestruct(mgr);

    // With 22 or 23 index bits one or no generation bit is left.
    for (uint32_t n : {22u, 23u}) {
        // Repeats the manager's arithmetic without building one of 4 or 8 million slots. For n =
        // 22 the limit is 3 - 1 = 2, for n = 23 it is 1 - 1 = 0, so each increment ends at 1.
        const uint32_t mask = ((1u << n) - 1) ^ 0xFFFFFF;
        const uint32_t generationLimit = (mask >> n) - 1;
        uint32_t generation = 0;
        for (int reuse = 0; reuse < 3; reuse++) {
            generation++;
            if (generation >= generationLimit) {
                generation = 1;
            }
            EXPECT_EQ(generation, 1u) << n;
        }
    }
}

TEST(HandleMgr, RefusalsAndTheirMessages)
{
    systest::CapturePrinter capture;
    EXPECT_EQ(zoHandleMgrConstruct(24, 0), nullptr);
    EXPECT_EQ(zoHandleConstruct(nullptr, objects), 0u);
    EXPECT_EQ(zoHandleLookup(nullptr, 4), nullptr);
    EXPECT_EQ(zoHandleIteratorConstruct(nullptr), nullptr);
    // A null iterator is refused without a message, so it has no entry in the expected list.
    EXPECT_EQ(zoHandleIteratorNext(nullptr, nullptr), 0u);

    // Built without flags, so its slots have no mutex and both lock and unlock are refused, each
    // with its own message.
    ZoHandleMgr *bare = zoHandleMgrConstruct(3, 0);
    const ZoHandle h = zoHandleConstruct(bare, &objects[0]);
    EXPECT_EQ(zoHandleLock(bare, h), nullptr);
    EXPECT_EQ(zoHandleUnlock(bare, h), -1);
    // No handle, and a free slot's bare index, resolve to nothing.
    EXPECT_EQ(zoHandleLookup(bare, 0), nullptr);
    // Slot 1 is free and its value is 1, equal to this number; the lookup fails only because the
    // number has no generation bits.
    EXPECT_EQ(zoHandleLookup(bare, 1), nullptr);
    EXPECT_EQ(zoHandleLookup(bare, h), &objects[0]);
    // In the order of the calls above. Lookups that merely find no match print nothing, so the
    // three on this manager add no entries.
    const std::vector<std::string> expected = {
        "Validate failed for expression (n <= 23), at file " __FILE__,
        "cannot allocate handle, invalid handle manager\n",
        "Invalid handle manager\n",
        "cannot construct handle iterator, no container\n",
        "Handle manager is not configured to use semmaphores\n",
        "Using unlock with handles not configured for mutexes\n",
    };
    auto texts = capture.texts();
    ASSERT_EQ(texts.size(), expected.size());
    // The full message goes on with a file and a line number, so only its start is compared and
    // the loop begins at 1.
    EXPECT_EQ(texts[0].rfind("Validate failed for expression (n <= 23), at file ", 0), 0u);
    for (size_t i = 1; i < expected.size(); i++) {
        EXPECT_EQ(texts[i], expected[i]);
    }

    capture.clear();
    zoHandleMgrDestruct(bare); // one handle still in use
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{
                  "Freeing the handle manager  while there are still allocated handles\n"}));
}

TEST(HandleMgr, LockGuardsTheObjectAgainstWithdrawal)
{
    systest::CapturePrinter capture;
    ZoHandleMgr *mgr = zoHandleMgrConstruct(4, ZO_HANDLE_SLOT_MUTEX | ZO_HANDLE_MGR_MUTEX);
    const ZoHandle h = zoHandleConstruct(mgr, &objects[3]);
    ZoHandleSlot &slot = mgr->slots[h & mgr->indexMask];
    // This thread now holds the slot mutex, which the withdrawal must take before it can change
    // the slot.
    ASSERT_EQ(zoHandleLock(mgr, h), &objects[3]);
    EXPECT_EQ(slot.locked.load(), 1);
    slot.lockAge = 5; // as the handle police counts rounds

    std::atomic<bool> withdrawn{false};
    std::atomic<void *> got{nullptr};
    std::thread withdrawer([&] {
        got = zoHandleDestruct(mgr, h);
        withdrawn = true;
    });
    // The withdrawal waits for the holder. (glibc marks a mutex that has a
    // waiter with lock word 2; the wait for it is only a best effort.)
    waitUntil([&] { return slot.mutex->mutex.__data.__lock > 1; }, 1s);
    // Holds whether or not the other thread has reached the mutex, so a slow start cannot make the
    // test fail.
    EXPECT_FALSE(withdrawn.load());
    EXPECT_EQ(zoHandleUnlock(mgr, h), 0);
    withdrawer.join();
    EXPECT_EQ(got.load(), &objects[3]);
    EXPECT_EQ(slot.locked.load(), 0);
    // The 5 set above must be gone, so that the next holder does not inherit an old age.
    EXPECT_EQ(slot.lockAge.load(), 0);

    // Unlocking a withdrawn handle unlocks nothing.
    EXPECT_EQ(zoHandleUnlock(mgr, h), -1);
    // With n = 4 the first handle is 16, printed as 00000010.
    EXPECT_TRUE(capture.has("Failed to unlock handle " + [&] {
        char buf[16];
        snprintf(buf, sizeof buf, "%08x", h);
        return std::string(buf);
    }() + ", lookup failed,deadlocks will happen\n"));
    zoHandleMgrDestruct(mgr);
}

// A lock that waits while the handle is withdrawn gets nothing and leaves
// the mutex free; racing withdrawals give the object exactly once.
TEST(HandleMgr, RacesBetweenLockAndWithdrawal)
{
    systest::CapturePrinter capture; // the losing withdrawal's message
    ZoHandleMgr *mgr = zoHandleMgrConstruct(4, ZO_HANDLE_SLOT_MUTEX | ZO_HANDLE_MGR_MUTEX);
    for (int round = 0; round < 300; round++) {
        // Freed slots go to the end of the list, so the rounds move through all 16 slots in turn.
        const ZoHandle h = zoHandleConstruct(mgr, &objects[round % 16]);
        ZoHandleSlot &slot = mgr->slots[h & mgr->indexMask];
        // While this lock is held neither withdrawal can finish, so the handle stays valid until
        // the threads below have been started.
        ASSERT_NE(zoHandleLock(mgr, h), nullptr);
        std::atomic<int> gotObject{0};
        std::thread locker([&] {
            // Getting null is a correct outcome too, when a withdrawal comes first. If the lock
            // succeeds, the handle cannot be withdrawn before the unlock.
            if (zoHandleLock(mgr, h) != nullptr) {
                zoHandleUnlock(mgr, h);
            }
        });
        std::vector<std::thread> withdrawers;
        for (int w = 0; w < 2; w++) {
            withdrawers.emplace_back([&] {
                if (zoHandleDestruct(mgr, h) != nullptr) {
                    // The loser may fail at its first lookup or later at the swap; either way it
                    // gets null and is not counted.
                    gotObject++;
                }
            });
        }
        zoHandleUnlock(mgr, h);
        locker.join();
        for (auto &t : withdrawers) {
            t.join();
        }
        EXPECT_EQ(gotObject.load(), 1);
        // Zero means the mutex was free and this thread now has it, hence the unlock that follows.
        EXPECT_EQ(zoMutexTrylock(slot.mutex), 0); // nobody kept it
        zoMutexUnlock(slot.mutex);
        EXPECT_EQ(zoHandleLookup(mgr, h), nullptr);
    }
    EXPECT_EQ(mgr->freeCount.load(), mgr->nSlots);
    zoHandleMgrDestruct(mgr);
}

TEST(HandleMgr, IteratorVisitsHandlesInUseInSlotOrder)
{
    ZoHandleMgr *mgr = zoHandleMgrConstruct(3, ZO_HANDLE_MGR_MUTEX);
    std::vector<ZoHandle> handles;
    for (int i = 0; i < 5; i++) {
        handles.push_back(zoHandleConstruct(mgr, &objects[i]));
    }
    // Leaves a gap at slot 2, between slots in use; slots 5 to 7 were never taken. The walk has to
    // skip both kinds.
    zoHandleDestruct(mgr, handles[2]);
    ZoHandleIterator *it = zoHandleIteratorConstruct(mgr);
    std::vector<std::pair<ZoHandle, void *>> seen;
    void *object = nullptr;
    // No valid handle is 0, so 0 can serve as the end mark.
    for (ZoHandle h; (h = zoHandleIteratorNext(it, &object)) != 0;) {
        seen.emplace_back(h, object);
    }
    // The position stays at the end, so asking again gives 0 again. A null object pointer is
    // allowed.
    EXPECT_EQ(zoHandleIteratorNext(it, nullptr), 0u);
    zoHandleIteratorDestruct(it);
    const std::vector<std::pair<ZoHandle, void *>> expected = {
        {handles[0], &objects[0]}, {handles[1], &objects[1]}, {handles[3], &objects[3]},
        {handles[4], &objects[4]}};
    EXPECT_EQ(seen, expected);
    for (ZoHandle h : {handles[0], handles[1], handles[3], handles[4]}) {
        zoHandleDestruct(mgr, h);
    }
    zoHandleMgrDestruct(mgr);
}

// Several threads make, use and withdraw handles of one manager while a
// police-like reader walks the slots without locks.
TEST(HandleMgr, SharedBetweenThreads)
{
    // Each of the four workers has at most one handle at a time, so 64 slots cannot run out and a
    // 0 is a real failure.
    ZoHandleMgr *mgr = zoHandleMgrConstruct(6, ZO_HANDLE_SLOT_MUTEX | ZO_HANDLE_MGR_MUTEX);
    std::atomic<bool> stop{false};
    std::thread police([&] {
        while (!stop) {
            for (uint32_t i = 0; i < mgr->nSlots; i++) {
                if (mgr->slots[i].locked.load(std::memory_order_relaxed)) {
                    // The holder may unlock between the check and this increment, leaving an age
                    // on an unlocked slot; the next zoHandleLock sets it back to 0.
                    mgr->slots[i].lockAge.fetch_add(1, std::memory_order_relaxed);
                }
            }
            ZoHandleIterator *it = zoHandleIteratorConstruct(mgr);
            while (zoHandleIteratorNext(it, nullptr) != 0) {
            }
            zoHandleIteratorDestruct(it);
        }
    });
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int w = 0; w < 4; w++) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < 2000; i++) {
                const ZoHandle h = zoHandleConstruct(mgr, &objects[w]);
                // The steps run in order and stop at the first wrong answer. The last lookup must
                // give null even if another worker has already reused the slot, since its
                // generation has moved on; 8000 constructs in all cannot reach the limit of 2^18 -
                // 2.
                if (h == 0 || zoHandleLookup(mgr, h) != &objects[w] ||
                    zoHandleLock(mgr, h) != &objects[w] || zoHandleUnlock(mgr, h) != 0 ||
                    zoHandleDestruct(mgr, h) != &objects[w] || zoHandleLookup(mgr, h) != nullptr) {
                    failures++;
                }
            }
        });
    }
    for (auto &t : workers) {
        t.join();
    }
    stop = true;
    // The reader touches the slots until it ends, so it must be joined before the manager is
    // destructed.
    police.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mgr->freeCount.load(), 64u);
    zoHandleMgrDestruct(mgr);
}

} // namespace
