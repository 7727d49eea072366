/*
 * Tests the two chained hash tables, bbHash and bvHash, by running one set of test bodies against
 * both. BbOps and BvOps give the two C interfaces the same static functions, and CopyingHashTest
 * takes one of them as its template parameter and builds a fresh table for each test. Most tests
 * fix a status code, the resulting contents and the exact trace lines; a randomized one compares
 * thousands of operations with a std::unordered_map. The last two tests use bbHash directly, for
 * removal from a callback and for the destructor's callback.
 */
#include "foundation/containers/bb_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "foundation/containers/hash_load.h"

namespace
{

// Adapter from the shared test bodies to the bbHash functions. Keys and values travel as
// std::string, so each length comes from size() and never from a terminator, which lets the tests
// pass empty keys and very long ones. Both adapters must offer the same function names and
// signatures, because the typed tests call them only through Ops.
struct BbOps {
    using Table = bbHash;
    // Read at compile time where the two tables must be driven differently: the wording of the
    // ForEach trace, and which element may be removed during a walk.
    static constexpr bool kBb = true;
    // Start of the names that this flavour prints in its traces and status texts. The expected
    // strings are built from it, so one test body fits both.
    static constexpr const char *kPrefix = "BB_HASH";
    // Returned by reference so that a test can change the word this flavour traces under, as the
    // random test does around its removals.
    static ZoLevelWord &level()
    {
        return dsLinkSupport_level;
    }
    static int construct(Table **t, const char *n, uint32_t e)
    {
        return bbHashConstruct(t, n, e);
    }
    static int destruct(Table *t, BbHashElementFunc f, void *u)
    {
        return bbHashDestruct(t, f, u);
    }
    static int overrideHash(Table *t, BbHashFunc f)
    {
        return bbHashOverrideHashFunc(t, f);
    }
    static int overrideComp(Table *t, BbHashCompFunc f)
    {
        return bbHashOverrideCompFunc(t, f);
    }
    static uint32_t count(const Table *t)
    {
        return bbHashNumElements(t);
    }
    static const char *name(const Table *t)
    {
        return bbHashName(t);
    }
    static int insert(Table *t, const std::string &k, const std::string &v)
    {
        return bbHashInsert(t, k.data(), static_cast<uint32_t>(k.size()), v.data(),
                            static_cast<uint32_t>(v.size()));
    }
    static int find(Table *t, const std::string &k, void **v, uint16_t *n)
    {
        return bbHashFind(t, k.data(), static_cast<uint32_t>(k.size()), v, n);
    }
    static int keyPtr(Table *t, const std::string &k, const void **p)
    {
        return bbHashGetKeyPtr(t, k.data(), static_cast<uint32_t>(k.size()), p);
    }
    static int remove(Table *t, const std::string &k, BbHashElementFunc f, void *u)
    {
        return bbHashRemove(t, k.data(), static_cast<uint32_t>(k.size()), f, u);
    }
    static int resetVal(Table *t, const std::string &k, const std::string &v)
    {
        return bbHashResetVal(t, k.data(), static_cast<uint32_t>(k.size()), v.data(),
                              static_cast<uint32_t>(v.size()));
    }
    static int forEach(Table *t, BbHashElementFunc f, void *u)
    {
        return bbHashForEach(t, f, u);
    }
    static const char *status(int s)
    {
        return bbHashStatusToStr(s);
    }
};

// The same adapter for bvHash. It takes the same BbHashElementFunc callbacks, so a lambda in a
// typed test serves either table. The two status enums use equal numbers, which is why the tests
// compare results with plain values such as 5 for an existing element.
struct BvOps {
    using Table = bvHash;
    static constexpr bool kBb = false;
    static constexpr const char *kPrefix = "BV_HASH";
    static ZoLevelWord &level()
    {
        return globalPrinterLevel;
    }
    static int construct(Table **t, const char *n, uint32_t e)
    {
        return bvHashConstruct(t, n, e);
    }
    static int destruct(Table *t, BbHashElementFunc f, void *u)
    {
        return bvHashDestruct(t, f, u);
    }
    static int overrideHash(Table *t, BbHashFunc f)
    {
        return bvHashOverrideHashFunc(t, f);
    }
    static int overrideComp(Table *t, BbHashCompFunc f)
    {
        return bvHashOverrideCompFunc(t, f);
    }
    static uint32_t count(const Table *t)
    {
        return bvHashNumElements(t);
    }
    static const char *name(const Table *t)
    {
        return bvHashName(t);
    }
    static int insert(Table *t, const std::string &k, const std::string &v)
    {
        return bvHashInsert(t, k.data(), static_cast<uint32_t>(k.size()), v.data(),
                            static_cast<uint32_t>(v.size()));
    }
    static int find(Table *t, const std::string &k, void **v, uint16_t *n)
    {
        return bvHashFind(t, k.data(), static_cast<uint32_t>(k.size()), v, n);
    }
    static int keyPtr(Table *t, const std::string &k, const void **p)
    {
        return bvHashGetKeyPtr(t, k.data(), static_cast<uint32_t>(k.size()), p);
    }
    static int remove(Table *t, const std::string &k, BbHashElementFunc f, void *u)
    {
        return bvHashRemove(t, k.data(), static_cast<uint32_t>(k.size()), f, u);
    }
    static int resetVal(Table *t, const std::string &k, const std::string &v)
    {
        return bvHashResetVal(t, k.data(), static_cast<uint32_t>(k.size()), v.data(),
                              static_cast<uint32_t>(v.size()));
    }
    static int forEach(Table *t, BbHashElementFunc f, void *u)
    {
        return bvHashForEach(t, f, u);
    }
    static const char *status(int s)
    {
        return bvHashStatusToStr(s);
    }
};

// Ignores the key, so with any given bucket count all elements land in one chain. That makes the
// order of a walk depend on the chain alone.
uint32_t constantHash(const void *, uint32_t)
{
    return 3;
}

// Fixture holding one table named "copying", a name that reappears in the expected trace lines.
// The table is built in SetUp and destroyed in TearDown, so it never carries elements from one
// test to the next.
template <class Ops> class CopyingHashTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(Ops::construct(&table, "copying", 8), 0);
    }
    void TearDown() override
    {
        Ops::destruct(table, nullptr, nullptr);
    }

    // The stored value under key, or "<absent>".
    std::string valueOf(const std::string &key)
    {
        // Find reports a pointer into the table and a length, and the text is copied out at once.
        // The returned string therefore stays usable after the element has been removed or
        // overwritten.
        void *v = nullptr;
        uint16_t n = 0;
        if (Ops::find(table, key, &v, &n) != 0) {
            return "<absent>";
        }
        return std::string(static_cast<char *>(v), n);
    }

    typename Ops::Table *table = nullptr;
    // Both level words are set, because each flavour traces under a different one and the fixture
    // serves both. As members they are in place before SetUp and last until after TearDown.
    LevelScope dsLevel{dsLinkSupport_level, ZO_PRINTER_WARN};
    LevelScope globalLevel{globalPrinterLevel, ZO_PRINTER_WARN};
};

using Flavours = ::testing::Types<BbOps, BvOps>;
// Instantiates every TYPED_TEST below twice, with TypeParam being BbOps and then BvOps. The base
// class depends on that parameter, so test bodies must reach fixture members through this->.
TYPED_TEST_SUITE(CopyingHashTest, Flavours);

// Checks the starting bucket count for several expected sizes, then the exact insert at which a
// table doubles.
TYPED_TEST(CopyingHashTest, SizingAndGrowth)
{
    using Ops = TypeParam;
    // Pairs of expected elements and resulting buckets. For 50, 8 buckets would average 6.25
    // against a limit of ln(8) + 1 = 3.08, while 16 average 3.125 against 3.77. For 100, 16
    // buckets would again average 6.25, so 32 are needed. Zero expected elements still gives one
    // bucket.
    const std::pair<uint32_t, uint32_t> sizing[] = {{0, 1}, {1, 1}, {50, 16}, {100, 32}};
    for (const auto &[expected, buckets] : sizing) {
        typename Ops::Table *t = nullptr;
        ASSERT_EQ(Ops::construct(&t, "sizing", expected), 0);
        EXPECT_EQ(t->numBuckets, buckets) << expected;
        EXPECT_FLOAT_EQ(t->maxLoad, zoHashLoadLimit(buckets));
        Ops::destruct(t, nullptr, nullptr);
    }
    typename Ops::Table *t = nullptr;
    ASSERT_EQ(Ops::construct(&t, "growth", 1), 0);
    std::vector<uint32_t> seen;
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(Ops::insert(t, "key" + std::to_string(i), "v"), 0);
        seen.push_back(t->numBuckets);
    }
    // The limit must be exceeded, not just reached. One bucket has limit 1, so the second insert
    // doubles it. Two buckets have limit 1.69: three elements average 1.5 and stay, four average 2
    // and double. Four buckets have limit 2.39: nine elements average 2.25 and stay, the tenth
    // gives 2.5 and leads to 8.
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 2, 4, 4, 4, 4, 4, 4, 8}));
    Ops::destruct(t, nullptr, nullptr);
}

// Covers uniqueness, independence from the caller's buffers, the stored key pointer, keys that
// collide, and value alignment.
TYPED_TEST(CopyingHashTest, KeysAreUniqueAndCopied)
{
    using Ops = TypeParam;
    std::string key = "device-17";
    std::string value = "first";
    ASSERT_EQ(Ops::insert(this->table, key, value), 0);
    key[0] = 'X'; // the caller's buffers stay the caller's
    value[0] = 'X';
    EXPECT_EQ(this->valueOf("device-17"), "first");
    // A second insert under a stored key returns 5 and leaves the old value alone; replacing a
    // value is the job of ResetVal.
    EXPECT_EQ(Ops::insert(this->table, "device-17", "second"), 5);
    EXPECT_EQ(this->valueOf("device-17"), "first");
    EXPECT_EQ(Ops::count(this->table), 1u);

    const void *stored = nullptr;
    ASSERT_EQ(Ops::keyPtr(this->table, "device-17", &stored), 0);
    // GetKeyPtr yields no length, so the test supplies the 9 bytes of "device-17" itself.
    EXPECT_EQ(std::string(static_cast<const char *>(stored), 9), "device-17");
    EXPECT_EQ(Ops::keyPtr(this->table, "device-18", &stored), 4);

    // Keys of the same bytes in another order share a bucket and are still
    // told apart; a pair of equal bytes cancels out of the hash.
    EXPECT_EQ(this->table->hashFunc("abc", 3), this->table->hashFunc("cba", 3));
    // The two equal bytes XOR to zero wherever they stand, leaving only x and y. With no bytes at
    // all the result is 0, which makes the empty key an ordinary key.
    EXPECT_EQ(this->table->hashFunc("xaay", 4), this->table->hashFunc("xy", 2));
    EXPECT_EQ(this->table->hashFunc("", 0), 0u);
    ASSERT_EQ(Ops::insert(this->table, "abc", "1"), 0);
    ASSERT_EQ(Ops::insert(this->table, "cba", "2"), 0);
    ASSERT_EQ(Ops::insert(this->table, "bca", "3"), 0);
    EXPECT_EQ(this->valueOf("abc"), "1");
    EXPECT_EQ(this->valueOf("cba"), "2");
    EXPECT_EQ(this->valueOf("bca"), "3");
    EXPECT_EQ(this->valueOf("acb"), "<absent>");

    // Values start 8-byte aligned whatever the key length.
    for (int len = 0; len < 20; len++) {
        // Lengths 0 to 19 pass through every remainder modulo 8 at least twice, so each possible
        // amount of padding between key and value occurs. The length output is not needed here and
        // is passed as null.
        const std::string k(len, 'k');
        Ops::insert(this->table, k, "12345678");
        void *v = nullptr;
        ASSERT_EQ(Ops::find(this->table, k, &v, nullptr), 0);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % 8, 0u) << len;
    }
}

// Fills the table with elements exactly at the limits, then goes one byte past each limit and
// checks that nothing was stored or altered.
TYPED_TEST(CopyingHashTest, OverlongKeysAndValuesAreRefusedNotCut)
{
    using Ops = TypeParam;
    TraceCapture capture;
    ASSERT_EQ(Ops::insert(this->table, "", "empty key"), 0);
    ASSERT_EQ(Ops::insert(this->table, std::string(255, 'k'), "longest"), 0);
    ASSERT_EQ(Ops::insert(this->table, "big", std::string(65535, 'v')), 0);
    // Drops whatever was captured so far, so the comparison below sees only the lines of the two
    // refused inserts.
    capture.clear();

    // 256 bytes would be the empty key in 8 bits: refused instead.
    EXPECT_EQ(Ops::insert(this->table, std::string(256, 'k'), "x"), 1);
    EXPECT_EQ(Ops::insert(this->table, "bigger", std::string(65536, 'v')), 1);
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{
                  "copying: key of 256 bytes or value of 1 bytes too long (limits 255 and 65535), "
                  "not stored\n",
                  "copying: key of 6 bytes or value of 65536 bytes too long (limits 255 and "
                  "65535), not stored\n"}));
    EXPECT_EQ(Ops::count(this->table), 3u);
    // The lookup has to compare the full length as well. Cut to 8 bits, 256 would become 0 and the
    // search could find the element stored under the empty key.
    EXPECT_EQ(this->valueOf(std::string(256, 'k')), "<absent>");
    EXPECT_EQ(this->valueOf(""), "empty key");
    EXPECT_EQ(this->valueOf(std::string(255, 'k')), "longest");
    EXPECT_EQ(this->valueOf("big").size(), 65535u);
    EXPECT_EQ(this->valueOf("bigger"), "<absent>");
    // A too long value can never match a stored length.
    EXPECT_EQ(Ops::resetVal(this->table, "big", std::string(65536 + 65535, 'w')), 6);
}

// Keeps the pointer from one Find across several resets. A reset of another length must leave the
// bytes behind it unchanged, and one of the same length must show through it.
TYPED_TEST(CopyingHashTest, ResetValOverwritesInPlaceOnlyAtTheSameLength)
{
    using Ops = TypeParam;
    TraceCapture capture;
    ASSERT_EQ(Ops::insert(this->table, "k", "abcd"), 0);
    void *v = nullptr;
    uint16_t n = 0;
    ASSERT_EQ(Ops::find(this->table, "k", &v, &n), 0);
    EXPECT_EQ(Ops::resetVal(this->table, "k", "abcde"), 6);
    EXPECT_EQ(std::string(static_cast<char *>(v), n), "abcd");
    EXPECT_EQ(Ops::resetVal(this->table, "k", "wxyz"), 0);
    EXPECT_EQ(std::string(static_cast<char *>(v), n), "wxyz"); // same storage
    EXPECT_EQ(Ops::resetVal(this->table, "nope", "wxyz"), 4);
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"new val's size not equal to old val's size!\n",
                                        "can not find element to resel val for!\n"}));
}

// The name field has 32 bytes including the terminator, so 31 characters of the 40 remain.
// Construction still succeeds and reports the cut as a single warning that quotes both the full
// and the shortened name.
TYPED_TEST(CopyingHashTest, NamesAreCutTo31Characters)
{
    using Ops = TypeParam;
    TraceCapture capture;
    const std::string name40 = "0123456789012345678901234567890123456789";
    typename Ops::Table *t = nullptr;
    ASSERT_EQ(Ops::construct(&t, name40.c_str(), 4), 0);
    EXPECT_EQ(std::string(Ops::name(t)), name40.substr(0, 31));
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].level, ZO_PRINTER_WARN);
    EXPECT_EQ(capture.lines[0].text, "passed name ('" + name40 + "') is longer then " +
                                         Ops::kPrefix + "_MAX_NAME_LEN (32), truncated to '" +
                                         name40.substr(0, 31) + "'\n");
    Ops::destruct(t, nullptr, nullptr);
}

// Changing the hash function while elements exist would leave them in buckets chosen by the old
// one, where lookups would no longer search. Hence 3 on a filled table, success once it is empty,
// and 2 for a second override. The hash and comparison functions are tracked separately, so
// overriding one does not use up the other.
TYPED_TEST(CopyingHashTest, FunctionsAreOverriddenOnceAndOnlyWhileEmpty)
{
    using Ops = TypeParam;
    TraceCapture capture;
    ASSERT_EQ(Ops::insert(this->table, "k", "v"), 0);
    EXPECT_EQ(Ops::overrideHash(this->table, constantHash), 3);
    EXPECT_EQ(Ops::remove(this->table, "k", nullptr, nullptr), 0);
    EXPECT_EQ(Ops::overrideHash(this->table, constantHash), 0);
    EXPECT_EQ(Ops::overrideHash(this->table, constantHash), 2);
    // Returns 1 for equal keys, the reverse of memcmp's convention. The lengths are compared first
    // so that memcmp never reads past the shorter key. Without captures the lambda converts to the
    // plain function pointer the table takes.
    auto comp = [](const void *a, uint32_t la, const void *b, uint32_t lb) {
        return la == lb && memcmp(a, b, la) == 0 ? 1 : 0;
    };
    EXPECT_EQ(Ops::overrideComp(this->table, comp), 0);
    EXPECT_EQ(Ops::overrideComp(this->table, comp), 2);
    EXPECT_EQ(
        capture.texts(),
        (std::vector<std::string>{"copying's hash func can not be overridden when elements exist\n",
                                  "copying's hash func has already been overridden!\n",
                                  "copying's comp func has already been overridden!\n"}));
}

// The delete callback must see the key and value while they are still readable, and its result
// must not decide whether the element goes away.
TYPED_TEST(CopyingHashTest, RemoveAndItsDeleteCallback)
{
    using Ops = TypeParam;
    TraceCapture capture;
    ASSERT_EQ(Ops::insert(this->table, "a", "1"), 0);
    ASSERT_EQ(Ops::insert(this->table, "b", "2"), 0);
    std::string seen;
    EXPECT_EQ(Ops::remove(
                  this->table, "a",
                  [](const void *k, uint32_t kl, void *v, uint32_t vl, void *user) {
                      *static_cast<std::string *>(user) =
                          std::string(static_cast<const char *>(k), kl) + "=" +
                          std::string(static_cast<char *>(v), vl);
                      return 0;
                  },
                  &seen),
              0);
    EXPECT_EQ(seen, "a=1");
    // A failing callback: 7, and the element is gone and counted out.
    EXPECT_EQ(Ops::remove(
                  this->table, "b",
                  [](const void *, uint32_t, void *, uint32_t, void *) { return -1; }, nullptr),
              7);
    EXPECT_EQ(Ops::count(this->table), 0u);
    EXPECT_EQ(this->valueOf("b"), "<absent>");
    // Removing the same key again returns 4, which confirms that the failed callback did not leave
    // the element linked.
    EXPECT_EQ(Ops::remove(this->table, "b", nullptr, nullptr), 4);
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"app's delFunc had an error!\n",
                                        "could not find element to remove from hash!\n"}));
}

// Three walks over five elements, one for each meaning of the callback's result. The counter
// passed as user data shows where each walk ended.
TYPED_TEST(CopyingHashTest, ForEachResults)
{
    using Ops = TypeParam;
    TraceCapture capture;
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(Ops::insert(this->table, "k" + std::to_string(i), "v"), 0);
    }
    int calls = 0;
    EXPECT_EQ(Ops::forEach(
                  this->table,
                  [](const void *, uint32_t, void *, uint32_t, void *user) {
                      // Returns 0 on the second call. That ends the walk early but counts as
                      // success, so the status is 0 and no line is traced.
                      return ++*static_cast<int *>(user) == 2 ? 0 : 1;
                  },
                  &calls),
              0);
    EXPECT_EQ(calls, 2);
    calls = 0;
    EXPECT_EQ(Ops::forEach(
                  this->table,
                  [](const void *, uint32_t, void *, uint32_t, void *user) {
                      // Returns -1 on the third call, which ends the walk as well but turns into
                      // status 7 and the only trace line this test expects.
                      return ++*static_cast<int *>(user) == 3 ? -1 : 1;
                  },
                  &calls),
              7);
    EXPECT_EQ(calls, 3);
    calls = 0;
    EXPECT_EQ(Ops::forEach(
                  this->table,
                  [](const void *, uint32_t, void *, uint32_t, void *user) {
                      ++*static_cast<int *>(user);
                      return 1;
                  },
                  &calls),
              0);
    EXPECT_EQ(calls, 5);
    const std::string expected = std::string(TypeParam::kBb ? "bb" : "bv") +
                                 "HashForEachFunc() failed due to application error.\n";
    EXPECT_EQ(capture.texts(), std::vector<std::string>{expected});
}

// The array index is the status code, so the order of the suffixes must follow the enum. Code 8 is
// the first value past it and must give the fallback text.
TYPED_TEST(CopyingHashTest, StatusTexts)
{
    using Ops = TypeParam;
    const char *suffixes[] = {"_STATUS_NO_ERRORS",        "_MEM_ALLOC_FAILED",
                              "_FUNC_ALREADY_OVERRIDDEN", "_TABLE_NOT_EMPTY",
                              "_ELEMENT_NOT_FOUND",       "_ELEMENT_ALREADY_EXISTS",
                              "_RESET_SIZE_INVALID",      "_APPLICATION_ERROR"};
    for (int s = 0; s < 8; s++) {
        EXPECT_EQ(std::string(Ops::status(s)), std::string(Ops::kPrefix) + suffixes[s]);
    }
    EXPECT_EQ(std::string(Ops::status(8)), std::string(Ops::kPrefix) + "_UNKNOWN_STATUS");
}

// Random operations against std::unordered_map. Keys come from a small
// alphabet so that permutations and cancelling pairs collide often.
TYPED_TEST(CopyingHashTest, RandomOperationsMatchAModel)
{
    using Ops = TypeParam;
    // The fixed seed makes the sequence of operations repeatable, so a failure can be reproduced.
    std::mt19937 rng(77);
    std::unordered_map<std::string, std::string> model;
    // Predicted bucket count. It is doubled in step with the load rule and never lowered, since
    // removing elements does not shrink the table.
    uint32_t expectedBuckets = this->table->numBuckets;
    auto randomKey = [&]() {
        // Lengths 0 to 6 over three letters allow 1093 different keys, the empty one included. The
        // default hash depends only on which letters occur an odd number of times, so these keys
        // have at most 8 hash values; "abca" hashes like "bc". Chains therefore grow long and the
        // key comparison is used heavily.
        std::string k(rng() % 7, ' ');
        for (auto &c : k) {
            c = "abc"[rng() % 3];
        }
        return k;
    };
    // Collects the whole table through ForEach. A failed emplace would mean that the walk
    // delivered the same key twice.
    auto walk = [&]() {
        std::map<std::string, std::string> out;
        Ops::forEach(
            this->table,
            [](const void *k, uint32_t kl, void *v, uint32_t vl, void *user) {
                auto *m = static_cast<std::map<std::string, std::string> *>(user);
                EXPECT_TRUE(m->emplace(std::string(static_cast<const char *>(k), kl),
                                       std::string(static_cast<char *>(v), vl))
                                .second);
                return 1;
            },
            &out);
        return out;
    };
    for (int step = 0; step < 5000; step++) {
        const std::string key = randomKey();
        // Out of 100 draws, about 40 insert, 30 look up, 10 remove, 10 reset a value, 7 compare
        // the full contents and 3 remove during a walk.
        const int op = rng() % 100;
        if (op < 40) {
            const std::string value = std::to_string(rng() % 100000);
            const int s = Ops::insert(this->table, key, value);
            if (model.count(key) != 0) {
                ASSERT_EQ(s, 5);
            } else {
                ASSERT_EQ(s, 0);
                model[key] = value;
                // Checked after the model has gained the element, as the load includes the new
                // one. A refused duplicate adds nothing and so cannot cause growth.
                if (zoHashOverLoaded(model.size(), expectedBuckets,
                                     zoHashLoadLimit(expectedBuckets))) {
                    expectedBuckets *= 2;
                }
            }
        } else if (op < 70) {
            ASSERT_EQ(this->valueOf(key), model.count(key) ? model[key] : "<absent>");
        } else if (op < 80) {
            // Many of the drawn keys are absent, and each such removal would trace a line. The
            // word of this flavour is zeroed for the call and then put back to the level the
            // fixture chose.
            Ops::level() = 0;
            ASSERT_EQ(Ops::remove(this->table, key, nullptr, nullptr), model.count(key) ? 0 : 4);
            Ops::level() = ZO_PRINTER_WARN;
            model.erase(key);
        } else if (op < 90) {
            if (model.count(key) != 0) {
                std::string value = model[key];
                // Only the digits change, not their number, because a reset succeeds only at the
                // stored length.
                for (auto &c : value) {
                    c = static_cast<char>('0' + rng() % 10);
                }
                ASSERT_EQ(Ops::resetVal(this->table, key, value), 0);
                model[key] = value;
            }
        } else if (op < 97) {
            // Copied into an ordered map so that the comparison does not depend on the order of
            // buckets or chains.
            std::map<std::string, std::string> expected(model.begin(), model.end());
            ASSERT_EQ(walk(), expected);
        } else {
            // Walk and remove about half of the elements from inside the
            // walk: bbHash removes the element it was given, bvHash the one
            // after it.
            struct Ctx {
                typename Ops::Table *table;
                std::mt19937 *rng;
                std::vector<std::string> removed;
            } ctx{this->table, &rng, {}};
            Ops::forEach(
                this->table,
                [](const void *k, uint32_t kl, void *, uint32_t, void *user) {
                    auto *c = static_cast<Ctx *>(user);
                    if ((*c->rng)() % 2 == 0) {
                        // Leaves this element's removal out and goes on. The choice comes from the
                        // same generator as the operations, so it is repeatable too.
                        return 1;
                    }
                    if constexpr (Ops::kBb) {
                        // The key is copied before the removal, because k points into the element
                        // that is about to go away and the name is still needed for the list
                        // afterwards.
                        const std::string key(static_cast<const char *>(k), kl);
                        EXPECT_EQ(Ops::remove(c->table, key, nullptr, nullptr), 0);
                        c->removed.push_back(key);
                    } else {
                        // Find this element's successor through the layout.
                        const auto *e = reinterpret_cast<const bbHashElement *>(
                            static_cast<const unsigned char *>(k) - sizeof(bbHashElement));
                        // At the end of a chain there is no successor and nothing is removed.
                        // Otherwise the walk, which reads next only after this callback returns,
                        // continues with the element behind the removed one.
                        if (e->next != nullptr) {
                            const std::string next(reinterpret_cast<const char *>(e->next) +
                                                       sizeof(bbHashElement),
                                                   e->next->keyLength);
                            EXPECT_EQ(Ops::remove(c->table, next, nullptr, nullptr), 0);
                            c->removed.push_back(next);
                        }
                    }
                    return 1;
                },
                &ctx);
            for (const auto &k : ctx.removed) {
                // Each removed key must have been in the model exactly once; erasing it here
                // brings the two back in step before the checks below.
                ASSERT_EQ(model.erase(k), 1u);
            }
        }
        // Runs after every single operation, so a wrong count or an unexpected growth shows up at
        // the step that caused it.
        ASSERT_EQ(Ops::count(this->table), model.size());
        ASSERT_EQ(this->table->numBuckets, expectedBuckets);
    }
}

// ---- bbHash only: remove for callback ----

TEST(BbHashOnlyTest, RemoveForCallbackKeepsTheFlagBetweenCalls)
{
    TraceCapture capture;
    bbHash *t = nullptr;
    ASSERT_EQ(bbHashConstruct(&t, "callback", 4), 0);
    ASSERT_EQ(bbHashOverrideHashFunc(t, constantHash), 0); // one chain
    for (const char *k : {"a", "b", "c"}) {
        ASSERT_EQ(bbHashInsert(t, k, 1, "v", 1), 0);
    }
    // Chain order is newest first: c, b, a. Keep the first, remove the rest.
    int calls = 0;
    EXPECT_EQ(bbHashRemoveForCallback(
                  t,
                  [](const void *, uint32_t, void *, uint32_t, int *remove, void *user) {
                      *remove = ++*static_cast<int *>(user) == 1 ? 0 : 1;
                      return 0;
                  },
                  &calls),
              0);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(bbHashNumElements(t), 1u);
    // Null for both outputs makes this a plain test for presence.
    EXPECT_EQ(bbHashFind(t, "c", 1, nullptr, nullptr), 0);

    for (const char *k : {"d", "e", "f"}) {
        ASSERT_EQ(bbHashInsert(t, k, 1, "v", 1), 0);
    }
    // A callback that writes the flag only once: it stays 1 for the rest.
    calls = 0;
    // The chain is now f, e, d, c. The first call leaves the flag at 0, so f stays; the second
    // sets it to 1, and e, d and c are all removed although the last two calls never touch it.
    EXPECT_EQ(bbHashRemoveForCallback(
                  t,
                  [](const void *, uint32_t, void *, uint32_t, int *remove, void *user) {
                      if (++*static_cast<int *>(user) == 2) {
                          *remove = 1;
                      }
                      return 0;
                  },
                  &calls),
              0);
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(bbHashNumElements(t), 1u); // only the first one visited stays

    // -1 stops the walk with 7; what was removed before stays removed.
    for (const char *k : {"g", "h", "i"}) {
        ASSERT_EQ(bbHashInsert(t, k, 1, "v", 1), 0);
    }
    calls = 0;
    // The chain is now i, h, g, f. The first two calls remove i and h. The third returns -1, which
    // wins over the flag being 1, so g stays, f is never visited, and two elements remain.
    EXPECT_EQ(bbHashRemoveForCallback(
                  t,
                  [](const void *, uint32_t, void *, uint32_t, int *remove, void *user) {
                      *remove = 1;
                      return ++*static_cast<int *>(user) == 3 ? -1 : 0;
                  },
                  &calls),
              7);
    EXPECT_EQ(bbHashNumElements(t), 2u);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"application's removeFunc() failed\n"});
    bbHashDestruct(t, nullptr, nullptr);
}

// Destruct must pass each element to the callback before the storage is released. The values are
// the integers 0 to 19 stored as raw bytes, and their sum is 19 * 20 / 2 = 190. The 8-byte
// alignment of values is what allows the callback to read them directly as int.
TEST(BbHashOnlyTest, DestructOffersEveryElement)
{
    bbHash *t = nullptr;
    ASSERT_EQ(bbHashConstruct(&t, "destruct", 4), 0);
    for (int i = 0; i < 20; i++) {
        const std::string k = "k" + std::to_string(i);
        ASSERT_EQ(bbHashInsert(t, k.data(), static_cast<uint32_t>(k.size()), &i, sizeof i), 0);
    }
    int sum = 0;
    bbHashDestruct(
        t,
        [](const void *, uint32_t, void *v, uint32_t, void *user) {
            *static_cast<int *>(user) += *static_cast<int *>(v);
            return 0;
        },
        &sum);
    EXPECT_EQ(sum, 190);
}

} // namespace
