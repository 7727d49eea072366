/*
 * Checks two pointer hash families against the rules they share, then the sorting, early stop and
 * status texts that belong to ZoHash. Two structs of static wrappers give both families the same
 * function names, and the typed fixture compiles every shared test once for each struct. Values
 * are mostly plain integers cast to pointers, while keys live in storage owned by the test,
 * because a table without string keys holds only their addresses. Callbacks are plain function
 * pointers that cannot capture, so results travel back through the user pointer. A long random run
 * keeps a std:: model in step with the table and compares the two at intervals.
 */
#include "foundation/containers/zo_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "foundation/containers/hash_load.h"
#include "foundation/sys/process_state.h"

namespace
{

// The two families behind one interface, so that every shared rule is tested
// on both.
struct ZoOps {
    using Table = ZoHash;
    static constexpr bool kZo = true;
    // Returned by reference so that a test can change the word in place and see whether this
    // family's messages follow it.
    static ZoLevelWord &level()
    {
        return dsLinkSupport_level;
    }
    static Table *construct(const char *n, uint32_t e, uintptr_t u)
    {
        return zoHashConstruct(n, e, u);
    }
    static int destruct(Table *t, ZoHashElementFunc f, void *u)
    {
        return zoHashDestruct(t, f, u);
    }
    static int insert(Table *t, void *k, void *v)
    {
        return zoHashInsert(t, k, v);
    }
    static int remove(Table *t, ZoHashElement *e, void **k, void **v)
    {
        return zoHashRemove(t, e, k, v);
    }
    static int removeAll(Table *t, const void *k, ZoHashElementFunc f, void *u)
    {
        return zoHashRemoveAllWithKey(t, k, f, u);
    }
    static uint32_t count(const Table *t)
    {
        return zoHashNumElements(t);
    }
    static uint32_t buckets(const Table *t)
    {
        return zoHashNumBuckets(t);
    }
    static uint32_t countWithKey(const Table *t, const void *k)
    {
        return zoHashNumElementsWithKey(t, k);
    }
    static ZoHashElement *first(const Table *t, const void *k)
    {
        return zoHashGetFirstElementWithKey(t, k);
    }
    static ZoHashElement *next(const Table *t, const ZoHashElement *e)
    {
        return zoHashGetNextElementWithKey(t, e);
    }
    // Bound to the walk that watches the process-alive flag, not to zoHashForEachLoop, so shared
    // tests need the flag to stay set.
    static int forEach(Table *t, ZoHashElementFunc f, void *u)
    {
        return zoHashForEach(t, f, u);
    }
    static int forEachTwo(Table *t, ZoHashElementIntFunc f, void *u)
    {
        return zoHashForEachTwo(t, f, u);
    }
    // Tests call this straight after construct: an element already linked under the old hash would
    // sit in a bucket that the new hash does not lead to.
    static int overrideHash(Table *t, ZoHashFunc f)
    {
        return zoHashOverrideHashFunc(t, f);
    }
    static void print(const Table *t, ZoHashPrintFunc f)
    {
        zoHashPrint(t, f);
    }
    static Table *stringConstruct(const char *n, uint32_t e)
    {
        return zoStringHashConstruct(n, e);
    }
    // c may be null when the test does not need the address of the table's key copy.
    static int stringInsert(Table *t, const char *k, void *v, char **c)
    {
        return zoStringHashInsert(t, k, v, c);
    }
    static int stringRemoveAll(Table *t, const char *k, ZoHashElementFunc f, void *u)
    {
        return zoStringhashRemoveAllWithKey(t, k, f, u);
    }
    static uint32_t hash131(const char *s)
    {
        return zoHashFunc131(s, 0);
    }
};

// Must offer the same names and signatures as ZoOps, since each shared test is compiled against
// both. Handles need no conversion because __HashElement is an alias of ZoHashElement.
struct BvOps {
    using Table = __Hash;
    static constexpr bool kZo = false;
    static ZoLevelWord &level()
    {
        return globalPrinterLevel;
    }
    static Table *construct(const char *n, uint32_t e, uintptr_t u)
    {
        return __HashConstruct(n, e, u);
    }
    static int destruct(Table *t, ZoHashElementFunc f, void *u)
    {
        return __HashDestruct(t, f, u);
    }
    static int insert(Table *t, void *k, void *v)
    {
        return __HashInsert(t, k, v);
    }
    static int remove(Table *t, ZoHashElement *e, void **k, void **v)
    {
        return __HashRemove(t, e, k, v);
    }
    static int removeAll(Table *t, const void *k, ZoHashElementFunc f, void *u)
    {
        return __HashRemoveAllWithKey(t, k, f, u);
    }
    static uint32_t count(const Table *t)
    {
        return __HashNumElements(t);
    }
    static uint32_t buckets(const Table *t)
    {
        return __HashNumBuckets(t);
    }
    static uint32_t countWithKey(const Table *t, const void *k)
    {
        return __HashNumElementsWithKey(t, k);
    }
    static ZoHashElement *first(const Table *t, const void *k)
    {
        return __HashGetFirstElementWithKey(t, k);
    }
    static ZoHashElement *next(const Table *t, const ZoHashElement *e)
    {
        return __HashGetNextElementWithKey(t, e);
    }
    static int forEach(Table *t, ZoHashElementFunc f, void *u)
    {
        return __HashForEach(t, f, u);
    }
    static int forEachTwo(Table *t, ZoHashElementIntFunc f, void *u)
    {
        return __HashForEachTwo(t, f, u);
    }
    static int overrideHash(Table *t, ZoHashFunc f)
    {
        return __HashOverrideHashFunc(t, f);
    }
    static void print(const Table *t, ZoHashPrintFunc f)
    {
        __HashPrint(t, f);
    }
    static Table *stringConstruct(const char *n, uint32_t e)
    {
        return bvStringHashConstruct(n, e);
    }
    static int stringInsert(Table *t, const char *k, void *v, char **c)
    {
        return bvStringHashInsert(t, k, v, c);
    }
    static int stringRemoveAll(Table *t, const char *k, ZoHashElementFunc f, void *u)
    {
        return bvStringhashRemoveAllWithKey(t, k, f, u);
    }
    static uint32_t hash131(const char *s)
    {
        return __HashFunc131(s, 0);
    }
};

// Stores a small integer in the value pointer itself. The table hands it back unread, so it need
// not point anywhere; asValue(0) is a null pointer and still a legal value, as the growth test
// shows with its first element.
void *asValue(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

uintptr_t fromValue(const void *v)
{
    return reinterpret_cast<uintptr_t>(v);
}

// Forces every key onto one chain whatever the bucket count, so that unequal keys are sure to be
// neighbours.
uint32_t constantHash(const void *, uintptr_t)
{
    return 0;
}

// Fixture for the rules both families share. Tests reach its helper as this->valuesWithKey because
// the base class depends on the type parameter, and an unqualified name would not be looked up
// there.
template <class Ops> class PointerHashTest : public ::testing::Test
{
  protected:
    // Values of every element with key, in chain order.
    static std::vector<uintptr_t> valuesWithKey(const typename Ops::Table *t, const void *key)
    {
        std::vector<uintptr_t> out;
        // Follows handles without changing the table; an insert in between could trigger growth
        // and reorder the chain under the walk.
        for (ZoHashElement *e = Ops::first(t, key); e != nullptr; e = Ops::next(t, e)) {
            out.push_back(fromValue(e->value));
        }
        return out;
    }

    // Both words start at WARN whichever family is under test. A test that then changes one word
    // can tell which of the two a message obeys.
    LevelScope dsLevel{dsLinkSupport_level, ZO_PRINTER_WARN};
    LevelScope globalLevel{globalPrinterLevel, ZO_PRINTER_WARN};
};

using Flavours = ::testing::Types<ZoOps, BvOps>;
// Instantiates the suite, so each TYPED_TEST below runs once with ZoOps and once with BvOps.
TYPED_TEST_SUITE(PointerHashTest, Flavours);

TYPED_TEST(PointerHashTest, SizingAndGrowthFollowTheLogLoadRule)
{
    using Ops = TypeParam;
    // Pairs of expected elements and resulting buckets: the smallest power of two whose load limit
    // is not exceeded. For 100, 16 buckets take 16 * (ln 16 + 1), about 60, which is too few,
    // while 32 take about 142. An expectation of 0 still gives one bucket.
    const std::pair<uint32_t, uint32_t> sizing[] = {{0, 1}, {1, 1}, {2, 2}, {100, 32}, {1024, 256}};
    for (const auto &[expected, buckets] : sizing) {
        // The last argument is the user data, which the default hash and compare functions read as
        // the key length: 4 bytes for a uint32_t.
        auto *t = Ops::construct("sizing", expected, 4);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(Ops::buckets(t), buckets) << expected;
        Ops::destruct(t, nullptr, nullptr);
    }

    // From one bucket: the 2nd insert grows to 2, the 4th to 4, the 10th to 8.
    std::vector<uint32_t> keys(40);
    auto *t = Ops::construct("growth", 1, 4);
    std::vector<uint32_t> seen;
    for (uint32_t i = 0; i < keys.size(); i++) {
        // The vector was sized before the loop and must not grow, as the table keeps the address
        // of each slot.
        keys[i] = i;
        ASSERT_EQ(Ops::insert(t, &keys[i], asValue(i)), ZO_SUCCESS);
        seen.push_back(Ops::buckets(t));
    }
    // The limits for 1, 2 and 4 buckets are 1, 1.69 and 2.39 elements per bucket. Growth therefore
    // comes at 2/1 = 2, 4/2 = 2 and 10/4 = 2.5, while 3/2 = 1.5 and 9/4 = 2.25 are still accepted.
    const std::vector<uint32_t> firstTen = {1, 2, 2, 4, 4, 4, 4, 4, 4, 8};
    EXPECT_EQ(std::vector<uint32_t>(seen.begin(), seen.begin() + 10), firstTen);
    // Beyond that, the bucket count is the one the sizing rule gives.
    for (uint32_t i = 0; i < keys.size(); i++) {
        // Only inserts that changed the count are looked at: i + 1 elements must overload half the
        // new count. At i = 24, for example, 25/8 = 3.125 exceeds ln 8 + 1 = 3.08, so the step
        // from 8 to 16 is due.
        if (i == 0 || seen[i] != seen[i - 1]) {
            EXPECT_TRUE(zoHashOverLoaded(i + 1, seen[i] / 2, zoHashLoadLimit(seen[i] / 2))) << i;
        }
    }
    // Every element is still found after the relinking.
    for (uint32_t i = 0; i < keys.size(); i++) {
        // A copy at another address, so the lookup succeeds only if keys are compared by their
        // bytes and not by pointer.
        uint32_t probe = i;
        ASSERT_EQ(this->valuesWithKey(t, &probe), std::vector<uintptr_t>{i});
    }
    Ops::destruct(t, nullptr, nullptr);
}

TYPED_TEST(PointerHashTest, EqualKeysComeNewestFirstUntilTheTableGrows)
{
    using Ops = TypeParam;
    uint32_t k1 = 7;
    uint32_t k2 = 7; // equal bytes, another pointer
    uint32_t other = 8;
    // Sized for 100 elements, so three inserts cannot trigger growth and the head-first order
    // stays visible.
    auto *t = Ops::construct("dups", 100, 4);
    Ops::insert(t, &k1, asValue(1));
    Ops::insert(t, &other, asValue(3));
    Ops::insert(t, &k2, asValue(2));
    EXPECT_EQ(Ops::countWithKey(t, &k1), 2u);
    ZoHashElement *first = Ops::first(t, &k1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(fromValue(first->value), 2u);
    // The search goes on from the given element to the next equal key; an element with key 8 would
    // be passed over if it shared the chain.
    ZoHashElement *second = Ops::next(t, first);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(fromValue(second->value), 1u);
    EXPECT_EQ(Ops::next(t, second), nullptr);
    Ops::destruct(t, nullptr, nullptr);

    // Growth walks each chain from its head onto new heads, which reverses
    // the order of equal keys.
    auto *small = Ops::construct("dups", 1, 4);
    Ops::insert(small, &k1, asValue(1));
    EXPECT_EQ(Ops::buckets(small), 1u);
    Ops::insert(small, &k2, asValue(2));
    EXPECT_EQ(Ops::buckets(small), 2u);
    // The second insert puts 2 at the head, giving 2, 1 in the only bucket. Growth then relinks
    // from that head: 2 moves first, and 1 is put in front of it, giving 1, 2. The order shows
    // that growth follows the linking of the new element.
    EXPECT_EQ(this->valuesWithKey(small, &k1), (std::vector<uintptr_t>{1, 2}));
    Ops::destruct(small, nullptr, nullptr);
}

TYPED_TEST(PointerHashTest, RemoveAllWithKeyKeepsOtherKeysOfTheBucket)
{
    using Ops = TypeParam;
    auto *t = Ops::construct("removeAll", 8, 4);
    Ops::overrideHash(t, constantHash); // one chain for everything
    // Keys on the heap: the callback frees them, including the one used as
    // the probe, which must not be read afterwards.
    std::vector<uint32_t *> keys;
    for (uint32_t i = 0; i < 6; i++) {
        // Even positions get key 5 and odd ones key 6, so the two keys alternate along the single
        // chain and removal has to unlink from between survivors.
        keys.push_back(new uint32_t(i % 2 == 0 ? 5 : 6));
        Ops::insert(t, keys.back(), asValue(i));
    }
    // Carries the table as well, so the callback can ask for the element count while the removal
    // is still in progress.
    struct Seen {
        typename Ops::Table *table;
        std::vector<std::pair<uintptr_t, uint32_t>> calls; // value, count at the call
    } seen{t, {}};
    // Its key field is the very pointer the table stores for the newest element with key 5, so the
    // callback deletes the probe along with the other matches.
    ZoHashElement *probe = Ops::first(t, keys[0]);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(Ops::removeAll(
                  t, probe->key,
                  [](void *key, void *value, void *user) {
                      auto *s = static_cast<Seen *>(user);
                      s->calls.emplace_back(fromValue(value), Ops::count(s->table));
                      delete static_cast<uint32_t *>(key);
                  },
                  &seen),
              ZO_SUCCESS);
    ASSERT_EQ(seen.calls.size(), 3u);
    // Collected in a set because the order in which removed elements reach the callback is not
    // part of the rule.
    std::set<uintptr_t> removed;
    for (const auto &[value, countAtCall] : seen.calls) {
        removed.insert(value);
        // The count is already 3 at the first call, not 5, 4 and 3 in turn: all matches leave the
        // table before any callback runs.
        EXPECT_EQ(countAtCall, 3u); // the elements were out before the callbacks
    }
    EXPECT_EQ(removed, (std::set<uintptr_t>{0, 2, 4}));
    EXPECT_EQ(Ops::count(t), 3u);
    uint32_t six = 6;
    EXPECT_EQ(Ops::countWithKey(t, &six), 3u);
    // The three elements with key 6 are still stored; the destructor's callback is what frees
    // their heap keys.
    Ops::destruct(
        t, [](void *key, void *, void *) { delete static_cast<uint32_t *>(key); }, nullptr);
}

TYPED_TEST(PointerHashTest, RemovingAStaleHandleIsReportedWithoutReadingIt)
{
    using Ops = TypeParam;
    TraceCapture capture;
    uint32_t keys[3] = {1, 2, 3};
    auto *t = Ops::construct("stale", 4, 4);
    // A second table with an element of its own supplies a handle that is live but foreign to t.
    auto *u = Ops::construct("other", 4, 4);
    for (auto &k : keys) {
        Ops::insert(t, &k, asValue(k));
    }
    Ops::insert(u, &keys[0], asValue(9));
    ZoHashElement *e = Ops::first(t, &keys[1]);
    void *key = nullptr;
    void *value = nullptr;
    ASSERT_EQ(Ops::remove(t, e, &key, &value), ZO_SUCCESS);
    // The caller gets back its own key pointer, not merely an equal key, so it can release the
    // key's storage.
    EXPECT_EQ(key, &keys[1]);
    EXPECT_EQ(fromValue(value), 2u);
    EXPECT_TRUE(capture.lines.empty());

    // The handle now points at freed memory; the sanitizers would see a read.
    EXPECT_EQ(Ops::remove(t, e, nullptr, nullptr), ZO_FAILURE);
    // A null handle is refused in the same way as a stale one and accounts for one of the three
    // messages expected below.
    EXPECT_EQ(Ops::remove(t, nullptr, nullptr, nullptr), ZO_FAILURE);
    // An element of another table is not this table's either.
    EXPECT_EQ(Ops::remove(t, Ops::first(u, &keys[0]), nullptr, nullptr), ZO_FAILURE);
    EXPECT_EQ(capture.texts(), std::vector<std::string>(3, "passed hashIterator not in hash!\n"));
    EXPECT_EQ(Ops::count(t), 2u);
    EXPECT_EQ(Ops::count(u), 1u);

    // The message goes through the family's own level word.
    capture.clear();
    // Only this family's word changes; the other stays at WARN from the fixture. Silence therefore
    // shows that the message obeys its own word, and the call must still return ZO_FAILURE.
    Ops::level() = ZO_PRINTER_NOTICE;
    EXPECT_EQ(Ops::remove(t, e, nullptr, nullptr), ZO_FAILURE);
    EXPECT_TRUE(capture.lines.empty());
    Ops::destruct(t, nullptr, nullptr);
    Ops::destruct(u, nullptr, nullptr);
}

TYPED_TEST(PointerHashTest, ForEachTwoStopsWhenTheCallbackSaysSo)
{
    using Ops = TypeParam;
    uint32_t keys[5] = {1, 2, 3, 4, 5};
    auto *t = Ops::construct("walk", 4, 4);
    for (auto &k : keys) {
        Ops::insert(t, &k, asValue(k));
    }
    int calls = 0;
    // Stopping early is not an error: the walk reports ZO_SUCCESS although only one of five
    // elements was visited.
    EXPECT_EQ(Ops::forEachTwo(
                  t,
                  [](void *, void *, void *user) {
                      ++*static_cast<int *>(user);
                      return 0;
                  },
                  &calls),
              ZO_SUCCESS);
    EXPECT_EQ(calls, 1);
    calls = 0;
    // Returns 1 for the first two calls and 7 for the third. Any result other than 1 ends the
    // walk, not just 0.
    Ops::forEachTwo(
        t, [](void *, void *, void *user) { return ++*static_cast<int *>(user) < 3 ? 1 : 7; },
        &calls);
    EXPECT_EQ(calls, 3);
    Ops::destruct(t, nullptr, nullptr);
}

TYPED_TEST(PointerHashTest, StringKeysAreCopiedAndHashedBy131)
{
    using Ops = TypeParam;
    // Worked by hand: 'a' is 97 and 'b' is 98, so 97 * 131 + 98 = 12805.
    EXPECT_EQ(Ops::hash131("ab"), 12805u);
    EXPECT_EQ(Ops::hash131(""), 0u);
    auto *t = Ops::stringConstruct("strings", 100000);
    // 8192 buckets would take only about 82000 elements, so 100000 need 16384. That is more than
    // 12805, which lets the hash of \"ab\" serve directly as the bucket index further down.
    ASSERT_EQ(Ops::buckets(t), 16384u);

    char key[] = "ab";
    char *copy1 = nullptr;
    char *copy2 = nullptr;
    ASSERT_EQ(Ops::stringInsert(t, key, asValue(1), &copy1), ZO_SUCCESS);
    ASSERT_EQ(Ops::stringInsert(t, key, asValue(2), &copy2), ZO_SUCCESS);
    ASSERT_NE(copy1, nullptr);
    EXPECT_NE(copy1, key);
    // Equal keys do not share storage: each insert makes a copy of its own, and each copy is freed
    // with its own element.
    EXPECT_NE(copy1, copy2);
    key[0] = 'x'; // the table's copies do not follow the caller's buffer
    EXPECT_EQ(Ops::countWithKey(t, "ab"), 2u);
    EXPECT_EQ(Ops::countWithKey(t, "xb"), 0u);
    // Both sit in bucket 12805.
    int inBucket = 0;
    // Reads the bucket array directly, which works for both families because their table structs
    // have this field in common.
    for (ZoHashElement *e = t->buckets[12805]; e != nullptr; e = e->next) {
        inBucket++;
    }
    EXPECT_EQ(inBucket, 2);

    // Removal frees both copies (the leak checker holds us to it) after the
    // callback has seen them.
    std::vector<std::string> seen;
    EXPECT_EQ(Ops::stringRemoveAll(
                  t, "ab",
                  [](void *k, void *, void *user) {
                      // Builds a std::string from the characters, since the pointer itself is no
                      // longer valid once the callback has returned.
                      static_cast<std::vector<std::string> *>(user)->emplace_back(
                          static_cast<char *>(k));
                  },
                  &seen),
              ZO_SUCCESS);
    EXPECT_EQ(seen, (std::vector<std::string>{"ab", "ab"}));
    EXPECT_EQ(Ops::count(t), 0u);

    // On destruction the caller's function gets each copy and frees it.
    Ops::stringInsert(t, "cd", nullptr, nullptr);
    Ops::destruct(
        t, [](void *k, void *, void *) { bvFree(k); }, nullptr);
}

TYPED_TEST(PointerHashTest, PrintLayout)
{
    using Ops = TypeParam;
    uint32_t keys[3] = {10, 11, 12};
    auto *t = Ops::construct("print", 2, 4);
    // With the key as its own hash and two buckets, even keys fall in bucket 0 and odd ones in
    // bucket 1.
    Ops::overrideHash(
        t, [](const void *key, uintptr_t) { return *static_cast<const uint32_t *>(key); });
    for (auto &k : keys) {
        Ops::insert(t, &k, asValue(k * 2));
    }
    // Three elements in two buckets average 1.5, below the limit of 1.69, so no growth disturbs
    // the expected layout.
    ASSERT_EQ(Ops::buckets(t), 2u);
    ::testing::internal::CaptureStdout();
    // The callback prints only the pair; indentation and line ends come from the table's print
    // function.
    Ops::print(t, [](void *key, void *value) {
        printf("%u=%u", *static_cast<uint32_t *>(key), static_cast<unsigned>(fromValue(value)));
    });
    fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Within bucket 0, 12 comes before 10 because the later insert went to the head of the chain.
    EXPECT_EQ(out, "hash table\n"
                   "==========\n"
                   "    num elements = 3\n"
                   "    num buckets  = 2\n"
                   "        bucket #  0\n"
                   "        -----------\n"
                   "                12=24\n"
                   "                10=20\n"
                   "        bucket #  1\n"
                   "        -----------\n"
                   "                11=22\n");
    Ops::destruct(t, nullptr, nullptr);
}

// Random operations against a std:: model: a multimap from key to the
// values stored under it.
TYPED_TEST(PointerHashTest, RandomOperationsMatchAModel)
{
    using Ops = TypeParam;
    constexpr uint32_t kKeys = 300;
    std::vector<uint32_t> keyStore(kKeys);
    for (uint32_t i = 0; i < kKeys; i++) {
        // The multiplier is odd, so multiplication modulo 2^32 maps different i to different keys:
        // 300 distinct keys spread over the whole range.
        keyStore[i] = i * 2654435761u;
    }
    std::map<uint32_t, std::multiset<uintptr_t>> model;
    size_t modelCount = 0;
    // Follows the table's bucket count; it matches the single bucket that an expectation of 0
    // gives below.
    uint32_t expectedBuckets = 1;
    // A fixed seed makes a failing run repeat with the same operations.
    std::mt19937 rng(2024);
    auto *t = Ops::construct("model", 0, 4);
    std::vector<ZoHashElement *> stale;
    // Each insert takes a fresh number, so a value identifies one element even among many with the
    // same key.
    uintptr_t nextValue = 1;

    // Compares counts, buckets and the full set of pairs, leaving chain order out because growth
    // changes it. A failed ASSERT returns from this lambda only; the test is marked failed but its
    // loop goes on.
    auto checkAll = [&]() {
        ASSERT_EQ(Ops::count(t), modelCount);
        ASSERT_EQ(Ops::buckets(t), expectedBuckets);
        std::multiset<std::pair<uint32_t, uintptr_t>> walked;
        struct Ctx {
            std::multiset<std::pair<uint32_t, uintptr_t>> *out;
        } ctx{&walked};
        Ops::forEach(
            t,
            [](void *k, void *v, void *user) {
                static_cast<Ctx *>(user)->out->emplace(*static_cast<uint32_t *>(k), fromValue(v));
            },
            &ctx);
        std::multiset<std::pair<uint32_t, uintptr_t>> expected;
        for (const auto &[k, values] : model) {
            for (uintptr_t v : values) {
                expected.emplace(k, v);
            }
        }
        ASSERT_EQ(walked, expected);
    };

    for (int step = 0; step < 6000; step++) {
        const uint32_t ki = rng() % kKeys;
        uint32_t probe = keyStore[ki]; // equal bytes at another address
        const int op = rng() % 100;
        if (op < 50) {
            const uintptr_t v = nextValue++;
            ASSERT_EQ(Ops::insert(t, &keyStore[ki], asValue(v)), ZO_SUCCESS);
            model[probe].insert(v);
            modelCount++;
            // The model doubles by the load rule after an insert and never lowers its count on
            // removal, since tables do not shrink.
            if (zoHashOverLoaded(modelCount, expectedBuckets, zoHashLoadLimit(expectedBuckets))) {
                expectedBuckets *= 2;
            }
        } else if (op < 70) {
            // Remove one element of the key, picked along its chain.
            std::vector<ZoHashElement *> chain;
            for (ZoHashElement *e = Ops::first(t, &probe); e != nullptr; e = Ops::next(t, e)) {
                chain.push_back(e);
            }
            ASSERT_EQ(chain.size(), model.count(probe) ? model[probe].size() : 0u);
            if (!chain.empty()) {
                // Picks any position, so removal is tried at the head, in the middle and at the
                // end of the equal keys.
                ZoHashElement *victim = chain[rng() % chain.size()];
                void *value = nullptr;
                ASSERT_EQ(Ops::remove(t, victim, nullptr, &value), ZO_SUCCESS);
                auto &values = model[probe];
                ASSERT_EQ(values.count(fromValue(value)), 1u);
                values.erase(fromValue(value));
                modelCount--;
                stale.push_back(victim);
            }
        } else if (op < 75) {
            size_t removed = 0;
            Ops::removeAll(
                t, &probe, [](void *, void *, void *user) { ++*static_cast<size_t *>(user); },
                &removed);
            // The size is taken before the model entry is erased, and count() is asked first so
            // that a key never stored counts as 0.
            const size_t had = model.count(probe) ? model[probe].size() : 0;
            ASSERT_EQ(removed, had);
            modelCount -= had;
            model.erase(probe);
        } else if (op < 95) {
            std::multiset<uintptr_t> found;
            // This walk and the separate counting function must agree with the model and with each
            // other.
            for (ZoHashElement *e = Ops::first(t, &probe); e != nullptr; e = Ops::next(t, e)) {
                ASSERT_EQ(*static_cast<uint32_t *>(e->key), probe);
                found.insert(fromValue(e->value));
            }
            const std::multiset<uintptr_t> none;
            ASSERT_EQ(found, model.count(probe) ? model[probe] : none);
            ASSERT_EQ(Ops::countWithKey(t, &probe), found.size());
        } else if (op < 97 && !stale.empty()) {
            // Handles already removed stay refused (unless the address was
            // reused by a newer element of this table).
            ZoHashElement *old = stale[rng() % stale.size()];
            // The model knows every stored key, so looking up each one visits every live handle.
            // If the allocator has given the old address to a new element, removing it would
            // succeed and put the model out of step, so the attempt is skipped.
            bool reused = false;
            for (const auto &[k, values] : model) {
                (void)values;
                uint32_t kk = k;
                for (ZoHashElement *e = Ops::first(t, &kk); e != nullptr; e = Ops::next(t, e)) {
                    reused = reused || e == old;
                }
            }
            if (!reused) {
                Ops::level() = 0;
                ASSERT_EQ(Ops::remove(t, old, nullptr, nullptr), ZO_FAILURE);
                // Back to WARN, so that a refusal nobody expects later in the run is still
                // reported.
                Ops::level() = ZO_PRINTER_WARN;
            }
        } else {
            // Walk and remove about half of the elements from inside the walk.
            struct Ctx {
                // The generator is shared with the main loop, so the choices made inside the walk
                // come from the same seeded sequence.
                typename Ops::Table *t;
                std::mt19937 *rng;
                std::vector<std::pair<uint32_t, uintptr_t>> removed;
            } ctx{t, &rng, {}};
            Ops::forEach(
                t,
                [](void *k, void *v, void *user) {
                    auto *c = static_cast<Ctx *>(user);
                    if ((*c->rng)() % 2 == 0) {
                        return;
                    }
                    // The callback receives key and value but no handle, so it looks along the
                    // key's chain for the value. As values are unique, the match is the element
                    // being visited, the only one a callback may remove.
                    for (ZoHashElement *e = Ops::first(c->t, k); e != nullptr;
                         e = Ops::next(c->t, e)) {
                        if (e->value == v) {
                            ASSERT_EQ(Ops::remove(c->t, e, nullptr, nullptr), ZO_SUCCESS);
                            // k can still be read here, as it points into keyStore and not into
                            // the freed element.
                            c->removed.emplace_back(*static_cast<uint32_t *>(k), fromValue(v));
                            // Must leave at once: e has been freed, and the loop's step would read
                            // it.
                            return;
                        }
                    }
                    FAIL() << "walked element not found";
                },
                &ctx);
            // The model is brought up to date only after the walk, from the pairs the callback
            // recorded.
            for (const auto &[k, v] : ctx.removed) {
                ASSERT_EQ(model[k].count(v), 1u);
                model[k].erase(v);
                modelCount--;
            }
            stale.clear(); // addresses may be reused from here on
        }
        // The full comparison costs a walk over everything, so it runs every 500 steps and once
        // more after the loop.
        if (step % 500 == 0) {
            checkAll();
        }
    }
    checkAll();
    Ops::destruct(t, nullptr, nullptr);
}

// ---- ZoHash only: ForEachSuccess, sorting, the snapshot ----

TEST(ZoHashOnlyTest, ForEachSuccessStopsAtTheFirstFailure)
{
    TraceCapture capture;
    uint32_t keys[5] = {1, 2, 3, 4, 5};
    ZoHash *t = zoHashConstruct("success", 4, 4);
    for (auto &k : keys) {
        zoHashInsert(t, &k, nullptr);
    }
    int calls = 0;
    // The third callback returns 2: any nonzero result counts as failure, ends the walk and is
    // turned into ZO_FAILURE with one message.
    EXPECT_EQ(
        zoHashForEachSuccess(
            t, [](void *, void *, void *user) { return ++*static_cast<int *>(user) == 3 ? 2 : 0; },
            &calls),
        ZO_FAILURE);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{"encounter failure result at zoHashForEachSuccess!\n"});
    calls = 0;
    // Multiplying the count by 0 keeps the result at success while still counting, so all five
    // elements are visited.
    EXPECT_EQ(
        zoHashForEachSuccess(
            t, [](void *, void *, void *user) { return ++*static_cast<int *>(user) * 0; }, &calls),
        ZO_SUCCESS);
    EXPECT_EQ(calls, 5);
    calls = 0;
    zoHashForEachLoop(
        t, [](void *, void *, void *user) { ++*static_cast<int *>(user); }, &calls);
    EXPECT_EQ(calls, 5);
    zoHashDestruct(t, nullptr, nullptr);
}

TEST(ZoHashOnlyTest, WalksStopOnceTheProcessIsNoLongerAlive)
{
    uint32_t keys[4] = {1, 2, 3, 4};
    ZoHash *zo = zoHashConstruct("alive", 4, 4);
    __Hash *bv = __HashConstruct("alive", 4, 4);
    for (auto &k : keys) {
        zoHashInsert(zo, &k, nullptr);
        __HashInsert(bv, &k, nullptr);
    }
    // With {0, 2} the flag is cleared during the second of four calls, so a walk that watches it
    // ends at 2 and one that does not ends at 4.
    struct Ctx {
        int calls;
        int stopAfter; // the process "stops" during this call
    };
    auto counting = [](void *, void *, void *user) {
        auto *c = static_cast<Ctx *>(user);
        if (++c->calls == c->stopAfter) {
            globalProcessIsAlive = 0;
        }
    };
    auto countingInt = [](void *, void *, void *user) {
        auto *c = static_cast<Ctx *>(user);
        if (++c->calls == c->stopAfter) {
            globalProcessIsAlive = 0;
        }
        return 1;
    };
    // The flag is global to the process. It is put back after each walk, because the next one
    // would otherwise stop early, as would walks in later tests.
    const int saved = globalProcessIsAlive.load();

    Ctx ctx{0, 2};
    EXPECT_EQ(zoHashForEach(zo, counting, &ctx), ZO_SUCCESS);
    EXPECT_EQ(ctx.calls, 2);
    globalProcessIsAlive = saved;
    ctx = {0, 2};
    EXPECT_EQ(zoHashForEachTwo(zo, countingInt, &ctx), ZO_SUCCESS);
    EXPECT_EQ(ctx.calls, 2);
    globalProcessIsAlive = saved;
    ctx = {0, 2};
    // A walk cut short by the flag returns ZO_SUCCESS, so the result alone does not tell the
    // caller that every element was seen.
    EXPECT_EQ(zoHashForEachSuccess(
                  zo,
                  [](void *, void *, void *user) {
                      auto *c = static_cast<Ctx *>(user);
                      if (++c->calls == c->stopAfter) {
                          globalProcessIsAlive = 0;
                      }
                      return 0;
                  },
                  &ctx),
              ZO_SUCCESS);
    EXPECT_EQ(ctx.calls, 2);
    globalProcessIsAlive = saved;
    // The plain loop and the base library's walks take no notice.
    ctx = {0, 2};
    zoHashForEachLoop(zo, counting, &ctx);
    EXPECT_EQ(ctx.calls, 4);
    globalProcessIsAlive = saved;
    ctx = {0, 2};
    __HashForEach(bv, counting, &ctx);
    EXPECT_EQ(ctx.calls, 4);
    globalProcessIsAlive = saved;
    ctx = {0, 2};
    // The callback returns 1 throughout, so nothing but the end of the table can stop this walk.
    __HashForEachTwo(bv, countingInt, &ctx);
    EXPECT_EQ(ctx.calls, 4);
    globalProcessIsAlive = saved;

    zoHashDestruct(zo, nullptr, nullptr);
    __HashDestruct(bv, nullptr, nullptr);
}

TEST(ZoHashOnlyTest, SortedWalksFollowTheSortFunctions)
{
    std::mt19937 rng(5);
    // Both vectors get their full size before any insert; the table stores addresses of their
    // elements, so they must not reallocate.
    std::vector<uint32_t> keys(200);
    std::vector<uint32_t> values(200);
    ZoHash *t = zoHashConstruct("sorted", 16, 4);
    for (size_t i = 0; i < keys.size(); i++) {
        keys[i] = rng();
        values[i] = rng() % 1000;
        zoHashInsert(t, &keys[i], &values[i]);
    }
    uint32_t width = 4;
    // Gathers whatever fn pushes, keys or values. The walk must report success even without a
    // snapshot, which the later checks for an empty result rely on.
    auto walkKeys = [&](ZoHashElementIntFunc fn) {
        std::vector<uint32_t> out;
        EXPECT_EQ(zoHashForEachSorted(t, fn, &out), ZO_SUCCESS);
        return out;
    };
    auto collectKey = [](void *k, void *, void *user) {
        static_cast<std::vector<uint32_t> *>(user)->push_back(*static_cast<uint32_t *>(k));
        // Returning 1 asks for the next element; leaving it out of a collector would end the walk
        // after the first one.
        return 1;
    };
    auto collectValue = [](void *, void *v, void *user) {
        static_cast<std::vector<uint32_t> *>(user)->push_back(*static_cast<uint32_t *>(v));
        return 1;
    };

    // Default sort: memcmp of the first 4 bytes, not numeric order.
    ASSERT_EQ(zoHashSortByKey(t, &width), ZO_HASH_NO_ERRORS);
    std::vector<uint32_t> expected = keys;
    // Repeats the byte order for the expected list. On a little-endian machine 256 is stored as 00
    // 01 00 00 and 1 as 01 00 00 00, so 256 sorts before 1.
    std::sort(expected.begin(), expected.end(),
              [](uint32_t a, uint32_t b) { return memcmp(&a, &b, 4) < 0; });
    EXPECT_EQ(walkKeys(collectKey), expected);

    // Replaces the byte comparison for values with a numeric one. It ignores its sort argument,
    // which is why the sort below may pass null.
    zoHashOverrideValueSortFunc(t, [](const void *a, const void *b, void *) {
        const uint32_t x = *static_cast<const uint32_t *>(a);
        const uint32_t y = *static_cast<const uint32_t *>(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    });
    ASSERT_EQ(zoHashSortByValue(t, nullptr), ZO_HASH_NO_ERRORS);
    std::vector<uint32_t> byValue = walkKeys(collectValue);
    // Only the order is checked, as equal values may come in any order among themselves.
    EXPECT_TRUE(std::is_sorted(byValue.begin(), byValue.end()));
    EXPECT_EQ(byValue.size(), values.size());

    // A callback that returns anything but 1 ends the sorted walk.
    int calls = 0;
    zoHashForEachSorted(
        t, [](void *, void *, void *user) { return ++*static_cast<int *>(user) == 4 ? 0 : 1; },
        &calls);
    EXPECT_EQ(calls, 4);

    // An insert ends the snapshot: the walk then visits nothing.
    uint32_t extra = 1;
    zoHashInsert(t, &extra, &extra);
    // Checked in the struct itself: a null snapshot shows that the insert discarded it, not that
    // the walk merely skipped it.
    EXPECT_EQ(t->sortArray, nullptr);
    EXPECT_TRUE(walkKeys(collectKey).empty());
    ASSERT_EQ(zoHashSortByKey(t, &width), ZO_HASH_NO_ERRORS);
    // The new sort covers the inserted element as well, 201 in all.
    EXPECT_EQ(walkKeys(collectKey).size(), keys.size() + 1);
    zoHashReleaseSortArray(t);
    EXPECT_TRUE(walkKeys(collectKey).empty());

    // Empty table: nothing to sort or walk.
    ZoHash *empty = zoHashConstruct("empty", 0, 4);
    // Sorting nothing counts as success, not as a failed allocation.
    EXPECT_EQ(zoHashSortByKey(empty, &width), ZO_HASH_NO_ERRORS);
    calls = 0;
    zoHashForEachSorted(
        empty, [](void *, void *, void *user) { return ++*static_cast<int *>(user); }, &calls);
    EXPECT_EQ(calls, 0);
    zoHashDestruct(empty, nullptr, nullptr);
    zoHashSortByKey(t, &width); // the destructor frees a live snapshot too
    zoHashDestruct(t, nullptr, nullptr);
}

TEST(ZoHashOnlyTest, StatusTexts)
{
    EXPECT_STREQ(zoHashStatusToStr(0), "ZO_HASH_NO_ERRORS");
    EXPECT_STREQ(zoHashStatusToStr(1), "ZO_HASH_MEM_CALLOC_FAILED");
    // A number outside the enum gets a fixed text of its own, so callers can print any status.
    EXPECT_STREQ(zoHashStatusToStr(2), "ZO_HASH_UNKNOWN_STATUS");
}

} // namespace
