/*
 * Checks the chained hash table against a std::map model and against fixed cases. One typed test
 * drives the byte-key and the integer-key functions through a common static interface, using
 * seeded random operations; after every step the entry count must match the model, which also
 * predicts the walk order and the pointers given to the destructor callback. The plain tests then
 * pin down hash values, chain order, refused inserts, and what deletes and inserts do to a walk in
 * progress. The data pointers serve as bare identities: they are compared, not read through.
 */
#include "foundation/containers/zo_ehash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Gives distinct addresses to use as data pointers. The index must stay below 100,000; the random
// test makes at most one per step, so it uses no more than 4,000.
void *item(int i)
{
    static char items[100000];
    return &items[i];
}

// Bucket of a byte key as the table defines it, computed here on its own.
uint32_t byteBucket(const std::string &key)
{
    uint64_t h = 0;
    for (unsigned char c : key) {
        // The sum is formed in 64 bits and cut to 32 at each byte, which gives the same
        // wrap-around as 32-bit arithmetic. For "ab" it is 97 * 131 + 98 = 12,805.
        h = (h * 131 + c) & 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(h % 65521);
}

uint32_t intBucket(uint32_t key)
{
    // No remainder is needed: the largest product is 255 * 131 = 33,405, which is below 65,521.
    return (key & 0xFF) * 131;
}

// The std:: reference: contents plus the insertion stamp that orders a chain
// (newest first) inside its bucket.
template <typename K>
struct Model {
    struct Value {
        void *data;
        uint64_t stamp;
    };
    std::map<K, Value> entries;
    // The clock only moves forward, so a key that is deleted and inserted again gets a fresh stamp
    // and moves to the front of its chain.
    uint64_t clock = 0;

    std::vector<std::pair<K, void *>> order(uint32_t (*bucket)(K)) const
    {
        std::vector<std::tuple<uint32_t, uint64_t, K, void *>> all;
        for (const auto &[k, v] : entries) {
            // Inverting the stamp turns an ascending sort into newest first: stamp 0 becomes the
            // largest 64-bit value and stamp 1 the one below it.
            all.emplace_back(bucket(k), ~v.stamp, k, v.data);
        }
        // Bucket and stamp alone decide the order. No two entries share a stamp, so there are no
        // ties and the result is fully determined.
        std::sort(all.begin(), all.end(), [](const auto &a, const auto &b) {
            return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
        });
        std::vector<std::pair<K, void *>> out;
        for (auto &t : all) {
            out.emplace_back(std::get<2>(t), std::get<3>(t));
        }
        return out;
    }
};

// The two variants behind one face.
struct ByteVariant {
    using K = std::string;
    static ZoEhash *construct() { return zoEhashConstruct(0); }
    static int destruct(ZoEhash *t, ZoEhashDataFunc f) { return zoEhashDestruct(t, f); }
    static void *insert(ZoEhash *t, const K &k, void *d)
    {
        return zoEhashInsert(t, k.data(), static_cast<int32_t>(k.size()), d);
    }
    static void *remove(ZoEhash *t, const K &k)
    {
        return zoEhashDelete(t, k.data(), static_cast<int32_t>(k.size()));
    }
    static void *lookup(ZoEhash *t, const K &k)
    {
        return zoEhashLookup(t, k.data(), static_cast<int32_t>(k.size()));
    }
    static void reset(ZoEhash *t) { zoEhashResetIterator(t); }
    static void *next(ZoEhash *t, K *k)
    {
        const void *key = nullptr;
        int32_t length = -1;
        void *d = zoEhashNext(t, &key, &length);
        // The key is copied out here because a caller may delete the entry next, and the pointer
        // leads to the table's own bytes. Building the string from pointer and length also keeps
        // NUL bytes inside the key.
        if (d != nullptr) {
            *k = std::string(static_cast<const char *>(key), static_cast<size_t>(length));
        }
        return d;
    }
    static void *nth(ZoEhash *t, uint32_t n, K *k)
    {
        const void *key = nullptr;
        int32_t length = -1;
        void *d = zoEhashN(t, n, &key, &length);
        if (d != nullptr) {
            *k = std::string(static_cast<const char *>(key), static_cast<size_t>(length));
        }
        return d;
    }
    static uint32_t bucket(K k) { return byteBucket(k); }
    // Short keys over a small alphabet, plus keys built to share bucket 12,805
    // with "ab" (one of them longer, one with a NUL byte).
    static K randomKey(std::mt19937 &rng)
    {
        // The second key gives 96 * 131 + 229 = 12,805, just like "ab". In the third the leading
        // NUL leaves the hash at 0, so the rest counts as "ab"; it needs the explicit length, or
        // the literal would end at once. The empty key hashes to 0 and sits apart in bucket 0.
        static const std::vector<K> colliding = {"ab", std::string("\x60\xE5", 2),
                                                 std::string("\0ab", 3), ""};
        if (rng() % 8 == 0) {
            return colliding[rng() % colliding.size()];
        }
        // One to three letters from a to f make 6 + 36 + 216 = 258 possible keys, few enough that
        // duplicates, hits and deletes come up often in 4,000 steps.
        K k(1 + rng() % 3, 'a');
        for (char &c : k) {
            c = static_cast<char>('a' + rng() % 6);
        }
        return k;
    }
};

struct IntVariant {
    using K = uint32_t;
    static ZoEhash *construct() { return zoIntEhashConstruct(0); }
    static int destruct(ZoEhash *t, ZoEhashDataFunc f) { return zoIntEhashDestruct(t, f); }
    static void *insert(ZoEhash *t, K k, void *d)
    {
        // Odd keys take the plain functions and even keys the Noresize ones, here and in remove,
        // so both pairs work on one table and must agree with one model.
        return k % 2 ? zoIntEhashInsert(t, k, d) : zoIntEhashInsertNoresize(t, k, d);
    }
    static void *remove(ZoEhash *t, K k)
    {
        return k % 2 ? zoIntEhashDelete(t, k) : zoIntEhashDeleteNoresize(t, k);
    }
    static void *lookup(ZoEhash *t, K k) { return zoIntEhashLookup(t, k); }
    static void reset(ZoEhash *t) { zoIntEhashResetIterator(t); }
    static void *next(ZoEhash *t, K *k) { return zoIntEhashNext(t, k); }
    static void *nth(ZoEhash *t, uint32_t n, K *k) { return zoIntEhashN(t, n, k); }
    static uint32_t bucket(K k) { return intBucket(k); }
    // Few low bytes, many high parts: long shared chains.
    static K randomKey(std::mt19937 &rng)
    {
        // Each high part has a zero low byte, so the low byte is the random 0 to 11. That makes 6
        // * 12 = 72 keys in 12 buckets, with up to six entries on a chain.
        static const K highs[] = {0, 0x100, 0x200, 0x12300, 0xFFFFFF00u, 0x80000000u};
        return highs[rng() % 6] | (rng() % 12);
    }
};

template <typename V>
class EhashModelTest : public ::testing::Test {};

using Variants = ::testing::Types<ByteVariant, IntVariant>;
TYPED_TEST_SUITE(EhashModelTest, Variants);

TYPED_TEST(EhashModelTest, MatchesStdMapUnderRandomOperations)
{
    using V = TypeParam;
    using K = typename V::K;
    // The fixed seed makes a failing step come up again on the next run.
    std::mt19937 rng(77);
    ZoEhash *table = V::construct();
    ASSERT_NE(table, nullptr);
    Model<K> model;
    int nextItem = 0;
    for (int step = 0; step < 4000; step++) {
        K key = V::randomKey(rng);
        auto found = model.entries.find(key);
        switch (rng() % 8) {
        case 0:
        case 1:
        case 7: {
            // A refused insert uses up a pointer too, so each attempt offers a new one. A table
            // that replaced the data of an equal key would then fail a later lookup or walk.
            void *d = item(nextItem++);
            void *r = V::insert(table, key, d);
            if (found != model.entries.end()) {
                ASSERT_EQ(r, nullptr);  // an equal key keeps its first entry
            } else {
                ASSERT_EQ(r, d);
                model.entries[key] = {d, model.clock++};
            }
            break;
        }
        case 2: {
            void *r = V::remove(table, key);
            ASSERT_EQ(r, found == model.entries.end() ? nullptr : found->second.data);
            if (found != model.entries.end()) {
                model.entries.erase(found);
            }
            break;
        }
        case 3:
            ASSERT_EQ(V::lookup(table, key),
                      found == model.entries.end() ? nullptr : found->second.data);
            break;
        case 4: {
            // A full walk in the reference order.
            auto expected = model.order(V::bucket);
            std::vector<std::pair<K, void *>> got;
            V::reset(table);
            K k{};
            for (void *d; (d = V::next(table, &k)) != nullptr;) {
                got.emplace_back(k, d);
            }
            ASSERT_EQ(got, expected);
            ASSERT_EQ(V::next(table, &k), nullptr);  // stays at the end
            break;
        }
        case 5: {
            // A walk that deletes some of the entries just handed out.
            auto expected = model.order(V::bucket);
            V::reset(table);
            K k{};
            size_t i = 0;
            // The expected order is taken once, before the walk. Deleting an entry already handed
            // out must change nothing about those still to come.
            for (void *d; (d = V::next(table, &k)) != nullptr; i++) {
                ASSERT_LT(i, expected.size());
                ASSERT_EQ(std::make_pair(k, d), expected[i]);
                if (rng() % 6 == 0) {
                    ASSERT_EQ(V::remove(table, k), d);
                    model.entries.erase(k);
                }
            }
            ASSERT_EQ(i, expected.size());
            break;
        }
        case 6: {
            auto expected = model.order(V::bucket);
            // The range runs to one past the first invalid position. With 5 entries n is 0 to 6,
            // where 5 and 6 must give NULL; an empty table is asked for 0 or 1.
            uint32_t n = static_cast<uint32_t>(rng() % (expected.size() + 2));
            K k{};
            void *d = V::nth(table, n, &k);
            if (n >= expected.size()) {
                ASSERT_EQ(d, nullptr);
            } else {
                ASSERT_EQ(std::make_pair(k, d), expected[n]);
                // The iterator is left just after that entry.
                void *after = V::next(table, &k);
                ASSERT_EQ(after, n + 1 < expected.size() ? expected[n + 1].second : nullptr);
            }
            break;
        }
        }
        ASSERT_EQ(table->numEntries, model.entries.size());
    }
    // Makes sure the destructor check below has a filled table to work on.
    ASSERT_GT(model.entries.size(), 10u);

    // Static, because the callback is a plain function pointer: a lambda converts to one only
    // without captures, and a static variable can be used without capturing it. The clear covers a
    // repeated run in the same process.
    static std::multiset<void *> destroyed;
    destroyed.clear();
    EXPECT_EQ(V::destruct(table, [](void *d) { destroyed.insert(d); }), 0);
    std::multiset<void *> expected;
    for (const auto &[k, v] : model.entries) {
        expected.insert(v.data);
    }
    EXPECT_EQ(destroyed, expected);  // each data pointer exactly once
}

TEST(ZoEhash, BucketsOfTheHashFunctions)
{
    EXPECT_EQ(hash131("ab", 2, ZO_EHASH_NUM_BUCKETS), 12805u);
    // The byte 0xE5 must count as 229. Read as a signed char it would be -27 and the sum 12,549.
    EXPECT_EQ(hash131("\x60\xE5", 2, ZO_EHASH_NUM_BUCKETS), 12805u);
    EXPECT_EQ(hash131("", 0, ZO_EHASH_NUM_BUCKETS), 0u);
    // 32-bit wrap-around before the remainder.
    std::string longKey(40, '\xFF');
    EXPECT_EQ(hash131(longKey.data(), 40, ZO_EHASH_NUM_BUCKETS), byteBucket(longKey));

    auto key = [](uint32_t v) { return reinterpret_cast<const void *>(static_cast<uintptr_t>(v)); };
    EXPECT_EQ(inthash131(key(0x105), 4, ZO_EHASH_NUM_BUCKETS), 655u);
    EXPECT_EQ(inthash131(key(0x205), 4, ZO_EHASH_NUM_BUCKETS), 655u);
    EXPECT_EQ(inthash131(key(0xFFFFFFFF), 4, ZO_EHASH_NUM_BUCKETS), 255u * 131);

    EXPECT_EQ(hash_vector_compare("ab", 2, "ab", 2), 0);
    EXPECT_EQ(hash_vector_compare("ab", 2, "abc", 3), -1);
    EXPECT_EQ(hash_vector_compare("ab", 2, "ac", 2), 1);
    EXPECT_EQ(hash_int_compare(key(7), 4, key(7), 4), 0);
    EXPECT_EQ(hash_int_compare(key(7), 4, key(0x107), 4), 1);
}

TEST(ZoEhash, IntegerKeysSharingABucketComeNewestFirst)
{
    ZoEhash *t = zoIntEhashConstruct(100);
    int a = 0, b = 0, c = 0;
    EXPECT_EQ(zoIntEhashInsert(t, 0x105, &a), &a);
    EXPECT_EQ(zoIntEhashInsert(t, 0x205, &b), &b);
    EXPECT_EQ(zoIntEhashInsert(t, 0x04, &c), &c);
    EXPECT_EQ(t->buckets[655]->keyLength, 4);
    EXPECT_EQ(t->buckets[655]->bucketIndex, 655u);
    EXPECT_EQ(zoIntEhashLookup(t, 0x105), &a);
    EXPECT_EQ(zoIntEhashLookup(t, 0x205), &b);
    EXPECT_EQ(zoIntEhashLookup(t, 0x305), nullptr);

    uint32_t k = 0;
    zoIntEhashResetIterator(t);
    // Key 0x04 was inserted last but lies in bucket 4 * 131 = 524, ahead of bucket 655, which the
    // other two share through their low byte 5.
    EXPECT_EQ(zoIntEhashNext(t, &k), &c);  // low byte 4 comes first
    EXPECT_EQ(k, 0x04u);
    EXPECT_EQ(zoIntEhashNext(t, &k), &b);
    EXPECT_EQ(k, 0x205u);
    EXPECT_EQ(zoIntEhashNext(t, &k), &a);
    EXPECT_EQ(k, 0x105u);
    EXPECT_EQ(zoIntEhashNext(t, nullptr), nullptr);
    zoIntEhashDestruct(t, nullptr);
}

TEST(ZoEhash, DuplicatesAbsentKeysAndPositions)
{
    ZoEhash *t = zoEhashConstruct(1);
    int first = 0, second = 0;
    EXPECT_EQ(zoEhashInsert(t, "key", 3, &first), &first);
    EXPECT_EQ(zoEhashInsert(t, "key", 3, &second), nullptr);
    EXPECT_EQ(t->numEntries, 1u);
    EXPECT_EQ(zoEhashLookup(t, "key", 3), &first);
    EXPECT_EQ(zoEhashLookup(t, "ke", 2), nullptr);
    EXPECT_EQ(zoEhashDelete(t, "nope", 4), nullptr);
    EXPECT_EQ(zoEhashInsert(t, "neg", -1, &second), nullptr);  // refused, not copied
    EXPECT_EQ(t->numEntries, 1u);

    const void *key = nullptr;
    int32_t length = 0;
    EXPECT_EQ(zoEhashN(t, 0, &key, &length), &first);
    EXPECT_EQ(std::string(static_cast<const char *>(key), static_cast<size_t>(length)), "key");
    EXPECT_EQ(zoEhashN(t, 1, nullptr, nullptr), nullptr);
    EXPECT_EQ(zoEhashN(t, UINT32_MAX, nullptr, nullptr), nullptr);
    EXPECT_EQ(zoEhashDelete(t, "key", 3), &first);
    EXPECT_EQ(t->numEntries, 0u);
    EXPECT_EQ(zoEhashN(t, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(zoEhashDestruct(t, nullptr), 0);
}

TEST(ZoEhash, DeletingEachEntryAsItComesEmptiesTheTable)
{
    ZoEhash *t = zoIntEhashConstruct(0);
    std::set<uint32_t> keys;
    for (uint32_t i = 0; i < 300; i++) {
        // The key equals i * 549, so the 300 keys are distinct. Its low byte is i * 37 modulo 256,
        // and since 37 is odd, 256 consecutive values of i reach each low byte once. The last 44
        // keys therefore share a bucket with an earlier one, and the walk also deletes from chains
        // of two.
        uint32_t k = i * 37 + (i << 9);
        keys.insert(k);
        ASSERT_NE(zoIntEhashInsert(t, k, item(static_cast<int>(i))), nullptr);
    }
    std::set<uint32_t> seen;
    zoIntEhashResetIterator(t);
    uint32_t k = 0;
    while (zoIntEhashNext(t, &k) != nullptr) {
        EXPECT_TRUE(seen.insert(k).second);
        ASSERT_NE(zoIntEhashDelete(t, k), nullptr);
    }
    EXPECT_EQ(seen, keys);
    EXPECT_EQ(t->numEntries, 0u);
    zoIntEhashDestruct(t, nullptr);
}

// The iterator has already taken the next entry of the chain when it hands
// one out. Deleting that pending entry must not leave the iterator on freed
// memory: the walk goes on with the entry after it.
TEST(ZoEhash, DeletingThePendingEntryDuringAWalkIsSafe)
{
    ZoEhash *t = zoIntEhashConstruct(0);
    int a = 0, b = 0, c = 0, d = 0;
    zoIntEhashInsert(t, 0x105, &a);
    zoIntEhashInsert(t, 0x205, &b);
    zoIntEhashInsert(t, 0x305, &c);  // chain of bucket 655: c, b, a
    zoIntEhashInsert(t, 0x09, &d);
    zoIntEhashResetIterator(t);
    uint32_t k = 0;
    EXPECT_EQ(zoIntEhashNext(t, &k), &c);
    EXPECT_EQ(zoIntEhashDelete(t, 0x205), &b);  // the pending one
    EXPECT_EQ(zoIntEhashNext(t, &k), &a);
    // Key 0x09 lies in bucket 9 * 131 = 1,179, beyond bucket 655 where the walk stands, so the
    // scan must find that bucket empty.
    EXPECT_EQ(zoIntEhashDelete(t, 0x09), &d);  // not reached yet
    EXPECT_EQ(zoIntEhashNext(t, &k), nullptr);
    zoIntEhashDestruct(t, nullptr);
}

TEST(ZoEhash, InsertsDuringAWalkAreSeenOnlyAheadOfTheScan)
{
    ZoEhash *t = zoIntEhashConstruct(0);
    int x = 0, behind = 0, same = 0, ahead = 0;
    zoIntEhashInsert(t, 0x05, &x);
    zoIntEhashResetIterator(t);
    uint32_t k = 0;
    EXPECT_EQ(zoIntEhashNext(t, &k), &x);
    // The walk stands in bucket 655. Key 0x03 goes to bucket 393, already passed; 0x105 goes to
    // the head of 655, before the entry handed out; 0x09 goes to 1,179, still ahead. Only the last
    // one can turn up before a reset.
    zoIntEhashInsert(t, 0x03, &behind);
    zoIntEhashInsert(t, 0x105, &same);  // head of the bucket already scanned
    zoIntEhashInsert(t, 0x09, &ahead);
    EXPECT_EQ(zoIntEhashNext(t, &k), &ahead);
    EXPECT_EQ(zoIntEhashNext(t, &k), nullptr);
    // Past the end the walk stays ended until a reset.
    zoIntEhashInsert(t, 0xFF, &x);
    EXPECT_EQ(zoIntEhashNext(t, &k), nullptr);
    zoIntEhashResetIterator(t);
    EXPECT_EQ(zoIntEhashNext(t, &k), &behind);
    zoIntEhashDestruct(t, nullptr);
}

TEST(ZoEhash, CustomFunctionsThroughNewHashTable)
{
    // Case-blind byte keys in a table of the caller's making.
    auto hash = [](const void *, int32_t length, uint32_t count) -> uint32_t {
        // Keys that compare as equal must hash alike. The length does not depend on letter case,
        // so "Echo" and "ECHO" both land in bucket 4.
        return static_cast<uint32_t>(length) % count;
    };
    auto compare = [](const void *k1, int32_t l1, const void *k2, int32_t l2) -> int {
        // The lengths are compared first, so strncasecmp is not asked to read past the shorter
        // key.
        return l1 == l2 && strncasecmp(static_cast<const char *>(k1),
                                       static_cast<const char *>(k2),
                                       static_cast<size_t>(l1)) == 0
                   ? 0
                   : 1;
    };
    ZoEhash *t = new_hash_table(hash, compare);
    int a = 0;
    EXPECT_EQ(zoEhashInsert(t, "Echo", 4, &a), &a);
    EXPECT_EQ(zoEhashLookup(t, "ECHO", 4), &a);
    EXPECT_EQ(zoEhashInsert(t, "echo", 4, &a), nullptr);
    EXPECT_EQ(t->buckets[4]->bucketIndex, 4u);
    zoEhashDestruct(t, nullptr);
}

}  // namespace
