/*
 * Drives the aging hash with a hand-moved clock and checks when objects leave, in which order, and
 * what the callback receives. The clock is shared and keeps its value from one test to the next,
 * so the tests that move it count from the time they find. Keys and values sit in a local Keys
 * object that has to outlive the hash, because the hash stores pointers into it. Gone collects the
 * departed objects in the order they are handed over.
 */
#include "mechs/zo_zrt_hash.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"

namespace
{

// The clock of the tests: seconds moved by hand, never slept.
struct Clock {
    // The timer's clock is a plain function without a user argument, so the time it reads has to
    // be static.
    static inline ZoTime now = 1700000000;
    static ZoTime read()
    {
        return now;
    }
};

struct Gone {
    std::vector<std::string> keys;
    std::vector<int> values;
    static void record(void *key, void *value, void *user)
    {
        auto *g = static_cast<Gone *>(user);
        // The keys have no terminating zero, so the length is given; without it the string would
        // read past the four bytes.
        g->keys.emplace_back(static_cast<char *>(key), 4);
        g->values.push_back(*static_cast<int *>(value));
    }
};

// Keys of 4 bytes, as the log database uses them.
struct Keys {
    // Each row is filled to its last byte, which matches the key length of 4 given in makeHash.
    // Value i is the number i, so the tests can name objects by number.
    char k[8][4] = {{'d', 'a', 'y', '0'}, {'d', 'a', 'y', '1'}, {'d', 'a', 'y', '2'},
                    {'d', 'a', 'y', '3'}, {'d', 'a', 'y', '4'}, {'d', 'a', 'y', '5'},
                    {'d', 'a', 'y', '6'}, {'d', 'a', 'y', '7'}};
    int v[8] = {0, 1, 2, 3, 4, 5, 6, 7};
};

ZoZrtHash *makeHash(uint32_t timeout)
{
    ZoZrtHash *zrt = zoZrtHashConstruct("dayZrtHash", 16, 4, timeout);
    EXPECT_NE(zrt, nullptr);
    // Set before the first insertion, so that no node is stamped with the real time and then aged
    // against the test's clock.
    zoZrtHashSetClock(zrt, Clock::read);
    return zrt;
}

} // namespace

TEST(ZoZrtHash, ExpiresOnlyAfterMoreThanTheTimeout)
{
    Keys k;
    ZoZrtHash *zrt = makeHash(30);
    const ZoTime inserted = Clock::now;
    ASSERT_EQ(zoZrtHashInsert(zrt, k.k[0], &k.v[0]), 0);
    EXPECT_EQ(zoZrtHashGetObjRefCount(zoZrtHashFind(zrt, k.k[0])), 0);
    Gone gone;
    // The age is now exactly 30, equal to the timeout, and expiry needs more. One second later, at
    // 31, the object goes.
    Clock::now = inserted + 30;
    EXPECT_EQ(zoZrtHashCycle(zrt, Gone::record, &gone), 0);
    EXPECT_TRUE(gone.keys.empty()) << "not at 30 s";
    EXPECT_NE(zoZrtHashFind(zrt, k.k[0]), nullptr);
    Clock::now = inserted + 31;
    {
        // Raises the level far enough for the informational expiry line to be written. The exact
        // comparison below also shows that one object expired and nothing else was traced.
        LevelScope level(mechsLinkSupport_level, ZO_PRINTER_INFO);
        TraceCapture capture;
        EXPECT_EQ(zoZrtHashCycle(zrt, Gone::record, &gone), 0);
        EXPECT_EQ(capture.texts(), std::vector<std::string>{"zrtHashObj timing out!\n"});
    }
    EXPECT_EQ(gone.keys, std::vector<std::string>{"day0"});
    EXPECT_EQ(zoZrtHashFind(zrt, k.k[0]), nullptr);
    EXPECT_EQ(zoZrtHashNumElements(zrt), 0u);

    // Expiry stops at the first object young enough, oldest first.
    gone = {};
    // The three are stamped 110, 120 and 130 seconds after the first insertion. At 151 their ages
    // are 41, 31 and 21, so the cycle takes two and stops at day3.
    for (int i = 1; i <= 3; i++) {
        Clock::now = inserted + 100 + static_cast<ZoTime>(i) * 10;
        ASSERT_EQ(zoZrtHashInsert(zrt, k.k[i], &k.v[i]), 0);
    }
    Clock::now = inserted + 100 + 20 + 31; // day1 and day2 are older than 30 s
    zoZrtHashCycle(zrt, Gone::record, &gone);
    EXPECT_EQ(gone.values, (std::vector<int>{1, 2}));
    EXPECT_EQ(zoZrtHashNumElements(zrt), 1u);
    zoZrtHashDestruct(zrt, nullptr, nullptr);
}

TEST(ZoZrtHash, ReferencesAndRelease)
{
    Keys k;
    ZoZrtHash *zrt = makeHash(30);
    ZoTime start = Clock::now;
    ASSERT_EQ(zoZrtHashInsert(zrt, k.k[0], &k.v[0]), 0);
    ZoZrtHashObj *obj = zoZrtHashFind(zrt, k.k[0]);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(zoZrtHashGetKey(obj), k.k[0]);
    EXPECT_EQ(zoZrtHashGetVal(obj), &k.v[0]);

    // Twice referenced, once released: still referenced, never expires.
    EXPECT_EQ(zoZrtHashIncObjRefCount(zrt, obj), 1u);
    EXPECT_EQ(zoZrtHashIncObjRefCount(zrt, obj), 2u);
    EXPECT_EQ(zoZrtHashDecObjRefCount(zrt, obj), 1u);
    // Far past the timeout, but the remaining reference keeps the object off the list that the
    // cycle and the least-recent take look at.
    Clock::now = start + 1000;
    Gone gone;
    zoZrtHashCycle(zrt, Gone::record, &gone);
    EXPECT_TRUE(gone.keys.empty());
    EXPECT_EQ(zoZrtHashRemoveLRUObj(zrt, Gone::record, &gone), -1) << "nothing unreferenced";

    // The second release returns the time and puts it at the tail.
    ASSERT_EQ(zoZrtHashInsert(zrt, k.k[1], &k.v[1]), 0);
    // day1 was stamped at 1000 and is already waiting, so day0, released at 1005, has to queue
    // behind it.
    Clock::now = start + 1005;
    EXPECT_EQ(zoZrtHashDecObjRefCount(zrt, obj), start + 1005);
    EXPECT_EQ(zrt->timer->notRefedTail->object, obj);
    EXPECT_EQ(zrt->timer->notRefedHead->object, zoZrtHashFind(zrt, k.k[1]));

    // Re-referenced before it expires: off the unreferenced list; a later
    // release starts its aging again.
    Clock::now = start + 1030;
    obj = zoZrtHashFind(zrt, k.k[0]);
    zoZrtHashIncObjRefCount(zrt, obj);
    Clock::now = start + 1100;
    zoZrtHashDecObjRefCount(zrt, obj);
    // day1 is 130 seconds old and leaves, while day0 is exactly 30 and stays until 1131. Had its
    // first release at 1005 still counted, day0 would have gone here too.
    Clock::now = start + 1130; // day1 released at 1000, day0 again at 1100
    zoZrtHashCycle(zrt, Gone::record, &gone);
    EXPECT_EQ(gone.keys, std::vector<std::string>{"day1"});
    Clock::now = start + 1131;
    zoZrtHashCycle(zrt, Gone::record, &gone);
    EXPECT_EQ(gone.keys, (std::vector<std::string>{"day1", "day0"}));

    // Removed whatever its count.
    ASSERT_EQ(zoZrtHashInsert(zrt, k.k[2], &k.v[2]), 0);
    obj = zoZrtHashFind(zrt, k.k[2]);
    zoZrtHashIncObjRefCount(zrt, obj);
    void *key = nullptr;
    void *value = nullptr;
    EXPECT_EQ(zoZrtHashRemove(zrt, obj, &key, &value), 0);
    // The caller's own pointers come back, so addresses are compared and not contents.
    EXPECT_EQ(key, k.k[2]);
    EXPECT_EQ(value, &k.v[2]);
    EXPECT_EQ(zoZrtHashNumElements(zrt), 0u);
    // The object had the only reference count above 0, so an empty list shows that its timer node
    // went along with the hash element.
    EXPECT_EQ(zrt->timer->refedHead, nullptr);
    zoZrtHashDestruct(zrt, nullptr, nullptr);
}

TEST(ZoZrtHash, LeastRecentlyReleasedFirstAndDestruct)
{
    Keys k;
    ZoZrtHash *zrt = makeHash(300);
    EXPECT_STREQ(zoZrtHashName(zrt), "dayZrtHash");
    ZoTime t = Clock::now;
    // Inserted as 0, 1, 2 but released as 2, 0, 1, so the expected result can come only from the
    // release order.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(zoZrtHashInsert(zrt, k.k[i], &k.v[i]), 0);
        zoZrtHashIncObjRefCount(zrt, zoZrtHashFind(zrt, k.k[i]));
    }
    // Released at t, t+1, t+2 in the order 2, 0, 1.
    for (int i : {2, 0, 1}) {
        zoZrtHashDecObjRefCount(zrt, zoZrtHashFind(zrt, k.k[i]));
        Clock::now++;
    }
    Gone gone;
    for (int n = 0; n < 3; n++) {
        EXPECT_EQ(zoZrtHashRemoveLRUObj(zrt, Gone::record, &gone), 0);
    }
    EXPECT_EQ(gone.values, (std::vector<int>{2, 0, 1}));
    EXPECT_EQ(zoZrtHashRemoveLRUObj(zrt, Gone::record, &gone), -1);
    // The hash is empty at this point, so moving the clock back leaves no node with a release time
    // in the future.
    Clock::now = t;

    // Walks see the values.
    for (int i = 3; i < 8; i++) {
        ASSERT_EQ(zoZrtHashInsert(zrt, k.k[i], &k.v[i]), 0);
    }
    std::set<int> seen;
    zoZrtHashForEach(
        zrt,
        [](void *, void *v, void *u) {
            static_cast<std::set<int> *>(u)->insert(*static_cast<int *>(v));
        },
        &seen);
    EXPECT_EQ(seen, (std::set<int>{3, 4, 5, 6, 7}));
    int calls = 0;
    TraceCapture quiet; // the walk reports the result that stopped it
    // The callback returns 0 on its first call and 1 on its second, so the walk ends after two of
    // the five objects. The result is -1, not the callback's own 1.
    EXPECT_EQ(zoZrtHashForEachWithResult(
                  zrt,
                  [](void *, void *, void *u) { return ++*static_cast<int *>(u) == 2 ? 1 : 0; },
                  &calls),
              -1);
    EXPECT_EQ(calls, 2);

    // Destruction hands every object over once, referenced or not.
    zoZrtHashIncObjRefCount(zrt, zoZrtHashFind(zrt, k.k[4]));
    zoZrtHashIncObjRefCount(zrt, zoZrtHashFind(zrt, k.k[6]));
    gone = {};
    EXPECT_EQ(zoZrtHashDestruct(zrt, Gone::record, &gone), 0);
    std::multiset<int> handed(gone.values.begin(), gone.values.end());
    EXPECT_EQ(handed, (std::multiset<int>{3, 4, 5, 6, 7}));
}

TEST(ZoZrtHashDeathTest, ReleaseWithoutReferenceIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Keys k;
    ZoZrtHash *zrt = makeHash(30);
    ASSERT_EQ(zoZrtHashInsert(zrt, k.k[0], &k.v[0]), 0);
    // The count is still 0 after insertion, so this release has nothing to give back. Only the
    // child process of the death test ends; the parent's hash is untouched and is destroyed
    // normally below.
    EXPECT_DEATH(zoZrtHashDecObjRefCount(zrt, zoZrtHashFind(zrt, k.k[0])), "refCount <= 0");
    zoZrtHashDestruct(zrt, nullptr, nullptr);
}
