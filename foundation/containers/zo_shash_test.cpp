/*
 * Exercises the chained hash from its hash function to teardown, checking return codes, the
 * table's own fields and the messages it reports. Bucket choice is compared with fixed numbers,
 * while growth, duplicates and random operation runs are compared with saved element pointers, a
 * second table or a std::map model. Keys and values travel as byte strings with explicit lengths,
 * so a NUL inside a key counts. Tests that need a table build and release their own, and those
 * that expect messages read them from a fixture that is fresh for each test.
 */
#include "foundation/containers/zo_shash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/trace_capture.h"

namespace {

class SHashTest : public ::testing::Test {
protected:
    // Being a member, the capture exists before the test body starts, so line counts checked in a
    // test cover that test's messages alone.
    TraceCapture capture;
    std::vector<std::string> lines() const { return capture.texts(); }
};

// The result's size() counts the NUL, so key("dup") is 4 bytes long, which is why calls that
// bypass the helpers pass 4 as its length.
std::string key(const std::string &s)
{
    return std::string(s.c_str(), s.size() + 1); // with its NUL, as the set tree stores names
}

// Passing temporaries is fine here, since the table copies both key and value into the element.
// The result is 0 on success.
int insert(ZoSHash *t, const std::string &k, const std::string &v)
{
    return zoSHashInsert(t, k.data(), k.size(), v.data(), v.size());
}

std::string find(ZoSHash *t, const std::string &k)
{
    void *v = nullptr;
    unsigned vl = 0;
    if (zoSHashFind(t, k.data(), k.size(), &v, &vl) != 0) {
        return "<none>";
    }
    return std::string(static_cast<char *>(v), vl);
}

// Expected buckets come from an independent script of the published rules.
TEST(SHashHashfunc, NumberRuleAndMixing)
{
    struct Case {
        std::string key;
        uint32_t buckets;
        uint32_t bucket;
        bool number;
    };
    // Where the number rule applies, the bucket is the number modulo the bucket count: 21 and 37
    // both give 5 in 16 buckets, and 123456 stays itself in 1 << 20. Keys with NUL bytes inside
    // need the std::string constructor that takes a length, since a plain literal would stop at
    // the first NUL.
    const Case cases[] = {
        {key("5"), 16, 5, true},
        {key("x_5"), 16, 5, true},
        {key("noname$$_21"), 16, 5, true},
        {key("abc_37"), 16, 5, true},
        {key("123456"), 1 << 20, 123456, true},
        {key("_99999"), 1 << 20, 99999, true},
        {key("a_99999"), 1 << 20, 99999, true},
        {key("1234567"), 16, 2, false},   // seven digits
        {key("a_123456"), 16, 9, false},  // six digits after '_'
        {key("abc_"), 16, 11, false},
        {key("x1"), 16, 0, false},
        {"x_5", 16, 0, false},            // no final NUL
        {key("hello world"), 1024, 590, false},
        {"abcdefghij", 1 << 17, 75842, false},
        {std::string("\x00\x00\x00\x80", 4), 1 << 20, 1016832, false}, // sign fills the fold
        {"\xf0\xf0\xf0\xf0", 1 << 20, 32888, false},
        {std::string("\x01\x00\x00\x01", 4), 1 << 20, 491913, false},
        {key("anything"), 1, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(zoSHashHashfunc(c.key.data(), c.key.size(), c.buckets), c.bucket);
        uint32_t n = 0;
        EXPECT_EQ(zoSHashNumberHashFunc(c.key.data(), c.key.size(), &n), c.number ? 1 : 0);
    }
    // Only the first 64 bytes count, and alignment does not.
    std::string base;
    // The 64 bytes are all different and nonzero (1 to 64).
    for (int i = 1; i <= 64; i++) {
        base += static_cast<char>(i);
    }
    EXPECT_EQ(zoSHashHashfunc(base.data(), base.size(), 1 << 20), 16896u);
    // 64 + 8 = 72 bytes, and the bucket must stay that of the bare 64, so long keys that differ
    // after byte 64 share a bucket and are told apart by comparing them.
    EXPECT_EQ(zoSHashHashfunc((base + "tail-one").data(), 72, 1 << 20), 16896u);
    // The spare byte lets the same 64 bytes start one past the buffer's beginning, at an odd
    // address.
    std::vector<char> shifted(base.size() + 1);
    memcpy(shifted.data() + 1, base.data(), base.size());
    EXPECT_EQ(zoSHashHashfunc(shifted.data() + 1, base.size(), 1 << 20), 16896u);
    // A 32-byte counter name is past the number rule.
    const std::string longName = key(std::string(28, 'n') + "_12");
    // 28 letters, "_12" and the NUL make 32 bytes. The number pointer may be NULL for a key the
    // rule rejects.
    EXPECT_EQ(zoSHashNumberHashFunc(longName.data(), longName.size(), nullptr), 0);
}

TEST_F(SHashTest, GrowsByFourAndKeepsElementsInPlace)
{
    ZoSHash *t = zoSHashConstruct(0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->nBuckets, 1u);
    // Saved element pointers are the reference for the whole test: if growth copied an element
    // instead of relinking it, a later lookup would return another address.
    std::vector<ZoSHashElement *> els;
    std::vector<std::string> keys;
    for (int i = 0; i < 64; i++) {
        keys.push_back(key("attr" + std::to_string(i)));
        els.push_back(zoSHashInsert_i(t, keys.back().data(), keys.back().size(), &i, sizeof i));
        ASSERT_NE(els.back(), nullptr);
        // Growth happens on the insert that reaches four times the bucket count: the 4th takes 1
        // bucket to 4, the 16th takes 4 to 16 and the 64th takes 16 to 64. As i counts from 0, the
        // limits read 3, 15 and 63.
        const uint32_t expected = i < 3 ? 1 : i < 15 ? 4 : i < 63 ? 16 : 64;
        EXPECT_EQ(t->nBuckets, expected) << "after insert " << i + 1;
        // Looking up every earlier key after each insert catches an element lost or misplaced by a
        // rehash at the step where it happens.
        for (int j = 0; j <= i; j++) {
            ASSERT_EQ(zoSHashFind_i(t, keys[j].data(), keys[j].size()), els[j]);
        }
    }
    EXPECT_EQ(zoSHashNElements(t), 64u);
    zoSHashDestruct(t);

    ZoSHash *sized = zoSHashConstruct(17);
    // The expected count is rounded up to a power of two, 17 to 32, as the table needs for its
    // bucket count.
    EXPECT_EQ(sized->nBuckets, 32u);
    zoSHashDestruct(sized);
    zoSHashDestruct(nullptr);
}

TEST_F(SHashTest, EqualKeysFindTheNewestUntilItIsDeleted)
{
    ZoSHash *t = zoSHashConstruct(1);
    ASSERT_EQ(insert(t, key("dup"), "first"), 0);
    ASSERT_EQ(insert(t, key("dup"), "second"), 0);
    EXPECT_EQ(zoSHashNElements(t), 2u);
    EXPECT_EQ(find(t, key("dup")), "second");
    // One delete removes one element, the newest, and uncovers the older one beneath it. The third
    // delete finds nothing and returns -1.
    EXPECT_EQ(zoSHashDelete(t, key("dup").data(), 4), 0);
    EXPECT_EQ(find(t, key("dup")), "first");
    EXPECT_EQ(zoSHashDelete(t, key("dup").data(), 4), 0);
    EXPECT_EQ(zoSHashDelete(t, key("dup").data(), 4), -1);
    EXPECT_EQ(find(t, key("dup")), "<none>");
    // The length is part of the key: "dup" without its NUL is another key.
    ASSERT_EQ(insert(t, "dup", "bare"), 0);
    EXPECT_EQ(find(t, key("dup")), "<none>");
    EXPECT_EQ(find(t, "dup"), "bare");
    zoSHashDestruct(t);

    // Growth must not turn the order of equal keys around.
    t = zoSHashConstruct(1);
    // Three elements stay below the limit of four, so all three values sit in the single bucket
    // before any growth.
    for (const char *v : {"old", "mid", "new"}) {
        ASSERT_EQ(insert(t, key("dup"), v), 0);
    }
    ASSERT_EQ(t->nBuckets, 1u);
    // 3 + 60 = 63 elements pass the growth points at 4 and 16 but stop short of 64, so the chain
    // has been relinked twice and 16 buckets remain. A rehash that pushed elements onto new chains
    // in walking order would reverse the duplicates once per growth.
    for (int i = 0; i < 60; i++) {
        ASSERT_EQ(insert(t, key("other" + std::to_string(i)), "x"), 0);
    }
    ASSERT_EQ(t->nBuckets, 16u);
    // Deleting after each lookup uncovers the next older value, so the full order of the three is
    // checked.
    for (const char *v : {"new", "mid", "old"}) {
        EXPECT_EQ(find(t, key("dup")), v);
        EXPECT_EQ(zoSHashDelete(t, key("dup").data(), 4), 0);
    }
    zoSHashDestruct(t);
}

// Find-or-insert must leave the table exactly as a find followed, on a
// miss, by an insert does: same buckets, same growth points, same elements.
TEST_F(SHashTest, FindOrInsertMatchesFindThenInsert)
{
    ZoSHash *a = zoSHashConstruct(0);
    ZoSHash *b = zoSHashConstruct(0);
    // The fixed seed makes every run draw the same keys, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<ZoSHashElement *> made;
    for (int i = 0; i < 3000; i++) {
        // Drawing from 700 and 1500 names over 3000 steps gives both hits and misses, for counter
        // keys and mixed keys alike.
        const std::string k = (i % 3 == 0) ? key("noname$$_" + std::to_string(rng() % 700))
                                           : key("attr" + std::to_string(rng() % 1500));
        const std::string v = std::to_string(i);
        // Starting from -1 proves that the call writes the flag on a hit too, where it must become
        // 0.
        int inserted = -1;
        ZoSHashElement *e =
            zoSHashFindOrInsert_i(a, k.data(), k.size(), v.data(), v.size(), &inserted);
        ASSERT_NE(e, nullptr);
        ZoSHashElement *found = zoSHashFind_i(b, k.data(), k.size());
        ASSERT_EQ(inserted, found == nullptr ? 1 : 0) << k;
        if (found == nullptr) {
            ASSERT_EQ(insert(b, k, v), 0);
            made.push_back(e);
        } else {
            void *fv;
            unsigned fl;
            zoSHashElementGet(e, nullptr, nullptr, &fv, &fl);
            void *bv;
            unsigned bl;
            zoSHashElementGet(found, nullptr, nullptr, &bv, &bl);
            // On a hit the value passed in is ignored: an element made at step 3 still holds "3"
            // when its key comes up again later. Table b gets no insert on a hit, so equal values
            // show that a kept the old one.
            ASSERT_EQ(std::string(static_cast<char *>(fv), fl),
                      std::string(static_cast<char *>(bv), bl));
        }
        ASSERT_EQ(a->nBuckets, b->nBuckets) << "after step " << i;
        ASSERT_EQ(a->nElements, b->nElements);
    }
    // Same chains, bucket by bucket, and no element moved when the table grew.
    for (uint32_t i = 0; i < a->nBuckets; i++) {
        // Reading through array requires more than one bucket, which both tables passed early in
        // the run. With a single bucket the union would hold the chain head instead.
        ZoSHashElement *x = a->buckets.array[i];
        ZoSHashElement *y = b->buckets.array[i];
        // The walk stops at the end of the shorter chain, so both pointers must be checked for
        // NULL afterwards to prove equal lengths.
        for (; x != nullptr && y != nullptr; x = x->bucketLink, y = y->bucketLink) {
            void *xk;
            unsigned xl;
            void *yk;
            unsigned yl;
            zoSHashElementGet(x, &xk, &xl, nullptr, nullptr);
            zoSHashElementGet(y, &yk, &yl, nullptr, nullptr);
            ASSERT_EQ(std::string(static_cast<char *>(xk), xl),
                      std::string(static_cast<char *>(yk), yl));
        }
        ASSERT_EQ(x, nullptr);
        ASSERT_EQ(y, nullptr);
    }
    for (ZoSHashElement *e : made) {
        void *k;
        unsigned kl;
        zoSHashElementGet(e, &k, &kl, nullptr, nullptr);
        // Each key was made once in this table, so the lookup has one possible answer and must
        // give the address returned at creation.
        ASSERT_EQ(zoSHashFind_i(a, k, kl), e);
    }
    zoSHashDestruct(a);
    zoSHashDestruct(b);

    // The newest of equal keys is the one found; a refused call says why.
    ZoSHash *t = zoSHashConstruct(1);
    ASSERT_EQ(insert(t, key("dup"), "old"), 0);
    ASSERT_EQ(insert(t, key("dup"), "new"), 0);
    int inserted = -1;
    ZoSHashElement *e = zoSHashFindOrInsert_i(t, key("dup").data(), 4, "x", 1, &inserted);
    EXPECT_EQ(inserted, 0);
    EXPECT_EQ(e, zoSHashFind_i(t, key("dup").data(), 4));
    // The literal holds just two bytes, so the length has to be refused before any key byte is
    // read.
    EXPECT_EQ(zoSHashFindOrInsert_i(t, "k", ZO_SHASH_MAX_LEN + 1, "x", 1, &inserted), nullptr);
    EXPECT_EQ(inserted, 0);
    EXPECT_EQ(zoSHashFindOrInsert_i(t, "k", 1, "x", ZO_SHASH_MAX_LEN + 1, &inserted), nullptr);
    // Neither the hit nor the two refusals may add an element, and each refusal reports one
    // message.
    EXPECT_EQ(zoSHashNElements(t), 2u);
    ASSERT_EQ(lines().size(), 2u);
    // rfind with position 0 can match at the start of the line alone, which makes it a prefix
    // test.
    EXPECT_EQ(lines()[0].rfind("Validate failed for expression (keyLen <= ZO_SHASH_MAX_LEN)", 0),
              0u);
    zoSHashDestruct(t);
}

TEST_F(SHashTest, ValuesArePointerAlignedAndReadableInPlace)
{
    ZoSHash *t = zoSHashConstruct(1);
    // With 8-byte pointers, lengths 1 to 17 cover every remainder modulo 8, including the exact
    // multiples 8 and 16 that need no padding. The first letter changes with the length as well.
    for (unsigned klen = 1; klen <= 17; klen++) {
        std::string k(klen, 'k');
        k[0] = static_cast<char>('a' + klen);
        void *child = this; // any pointer value
        ZoSHashElement *e = zoSHashInsert_i(t, k.data(), k.size(), &child, sizeof child);
        ASSERT_NE(e, nullptr);
        void *v = nullptr;
        unsigned vl = 0;
        ASSERT_EQ(zoSHashFind(t, k.data(), k.size(), &v, &vl), 0);
        EXPECT_EQ(vl, sizeof child);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % alignof(void *), 0u);
        EXPECT_EQ(*static_cast<void **>(v), child);
        // The last bytes of the padded area are the value here because a pointer fills its area
        // exactly. A 4-byte value would be followed by padding on a 64-bit build, and the two
        // addresses would differ.
        EXPECT_EQ(getOHashElementPointer(e, sizeof child), v);
    }
    // A NULL value pointer leaves a zero-filled value area.
    ZoSHashElement *e = zoSHashInsert_i(t, "z", 1, nullptr, 12);
    void *v = nullptr;
    unsigned vl = 0;
    zoSHashElementGet(e, nullptr, nullptr, &v, &vl);
    EXPECT_EQ(vl, 12u);
    EXPECT_EQ(std::string(static_cast<char *>(v), 12), std::string(12, '\0'));
    zoSHashDestruct(t);
}

TEST_F(SHashTest, OverlongKeysAndValuesAreRefused)
{
    ZoSHash *t = zoSHashConstruct(1);
    // One byte more than the maximum. Lengths are kept in 16 bits, where 65536 would become 0, so
    // it must be refused rather than stored.
    std::vector<char> big(65536, 'x');
    EXPECT_EQ(zoSHashInsert(t, big.data(), 65536, "v", 1), -1);
    EXPECT_EQ(zoSHashInsert(t, "k", 1, big.data(), 65536), -1);
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_NE(lines()[0].find("Validate failed for expression (keyLen <= ZO_SHASH_MAX_LEN)"),
              std::string::npos);
    EXPECT_EQ(zoSHashInsert(t, big.data(), 65535, big.data(), 65535), 0);
    EXPECT_EQ(zoSHashNElements(t), 1u);
    // The first 65535 bytes equal the stored key, yet the longer length has to miss. The output
    // pointers may be NULL.
    EXPECT_EQ(zoSHashFind(t, big.data(), 65536, nullptr, nullptr), -1);
    zoSHashDestruct(t);
}

// Model check: the hash against a map of stacks (newest value first), with
// bucket-order walks that must see every element exactly once.
TEST_F(SHashTest, RandomOperationsAgreeWithAModel)
{
    std::mt19937 rng(20040204);
    ZoSHash *t = zoSHashConstruct(0);
    // The back of each vector is the newest value, matching what a lookup or delete in the table
    // must reach first.
    std::map<std::string, std::vector<std::string>> model;
    size_t count = 0;
    for (int step = 0; step < 20000; step++) {
        // Out of 100 draws, 55 insert, 30 delete and 15 look up, so the table keeps growing while
        // chains with duplicates are also cut.
        const int r = rng() % 100;
        std::string k = (rng() % 3 == 0) ? key("noname$$_" + std::to_string(rng() % 400))
                                          : "k" + std::to_string(rng() % 300);
        if (r < 55) {
            const std::string v = std::to_string(step);
            ASSERT_EQ(insert(t, k, v), 0);
            model[k].push_back(v);
            count++;
        } else if (r < 85) {
            auto it = model.find(k);
            // A key whose values are all deleted stays in the model with an empty vector, so
            // presence needs both tests.
            const bool present = it != model.end() && !it->second.empty();
            ASSERT_EQ(zoSHashDelete(t, k.data(), k.size()), present ? 0 : -1);
            if (present) {
                it->second.pop_back();
                count--;
            }
        } else {
            auto it = model.find(k);
            const bool present = it != model.end() && !it->second.empty();
            ASSERT_EQ(find(t, k), present ? it->second.back() : "<none>");
        }
        ASSERT_EQ(zoSHashNElements(t), count);
    }
    // A multiset keeps repeats, so an element visited twice shows up as a difference. A plain set
    // would hide it.
    std::multiset<std::string> walked;
    ZoSHashIter *it = zoSHashIterConstruct(t);
    void *k;
    unsigned kl;
    void *v;
    unsigned vl;
    while (zoSHashIterNext(it, &k, &kl, &v, &vl) == 0) {
        walked.insert(std::string(static_cast<char *>(k), kl) + "=" +
                      std::string(static_cast<char *>(v), vl));
    }
    // Once at the end, the iterator must keep answering -1 when asked again.
    EXPECT_EQ(zoSHashIterNext(it, &k, &kl, &v, &vl), -1);
    zoSHashIterDestruct(it);
    std::multiset<std::string> expected;
    for (auto &[mk, vals] : model) {
        for (auto &mv : vals) {
            expected.insert(mk + "=" + mv);
        }
    }
    EXPECT_EQ(walked, expected);

    size_t visits = 0;
    // The lambda captures nothing so that it converts to a plain function pointer, and the counter
    // reaches it through the user argument.
    zoSHashForEach(
        t, [](void *, unsigned, void *user) { return ++*static_cast<size_t *>(user), 0; },
        &visits);
    EXPECT_EQ(visits, count);

    zoSHashDeleteAll(t);
    EXPECT_EQ(zoSHashNElements(t), 0u);
    // This read relies on the emptied table still having more than one bucket, because array is
    // the active union member just then.
    for (uint32_t i = 0; i < t->nBuckets; i++) {
        EXPECT_EQ(t->buckets.array[i], nullptr);
    }
    EXPECT_EQ(insert(t, "again", "1"), 0);
    EXPECT_EQ(find(t, "again"), "1");
    zoSHashDestruct(t);
}

TEST_F(SHashTest, CallFuncHandsOverTheUnlinkedElement)
{
    ZoSHash *t = zoSHashConstruct(4);
    insert(t, "a", "1");
    insert(t, "b", "2");
    struct Seen {
        ZoSHash *t;
        std::string value;
        // Starts at 99, a count this table cannot have, so an unrun callback is noticed.
        uint32_t countInside;
    } seen{t, "", 99};
    auto fn = [](ZoSHashElement *e, void *user) {
        auto *s = static_cast<Seen *>(user);
        void *v;
        unsigned vl;
        zoSHashElementGet(e, nullptr, nullptr, &v, &vl);
        // The bytes must be copied here, since the element is freed as soon as the callback
        // returns.
        s->value.assign(static_cast<char *>(v), vl);
        s->countInside = zoSHashNElements(s->t);
    };
    EXPECT_EQ(zoSHashCallFunc(t, "b", 1, fn, &seen), 0);
    EXPECT_EQ(seen.value, "2");
    // Two elements went in, so a count of 1 inside the callback proves that the element was
    // unlinked and counted out before the call.
    EXPECT_EQ(seen.countInside, 1u);
    EXPECT_EQ(zoSHashCallFunc(t, "b", 1, fn, &seen), -1);
    EXPECT_EQ(zoSHashCallFunc(t, "a", 1, nullptr, nullptr), 0);
    EXPECT_EQ(zoSHashNElements(t), 0u);

    // A link that holds nothing is refused with the message.
    ZoSHashElement **end = _zoSHashFind_i(t, "zz", 2);
    ASSERT_EQ(*end, nullptr);
    EXPECT_EQ(zoSHashDelete_i(t, end), -1);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].rfind("corrupted bucket ", 0), 0u);
    zoSHashDestruct(t);
}

TEST_F(SHashTest, PrintBucketsReportsCrowdedChains)
{
    ZoSHash *t = zoSHashConstruct(4);
    // The keys "0" to "36" fall under the number rule and are multiples of 4, so each one lands in
    // bucket 0 of 4. Ten elements stay below the growth limit of 16, which would spread them out.
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(insert(t, key(std::to_string(i * 4)), "v"), 0); // all in bucket 0
    }
    ASSERT_EQ(t->nBuckets, 4u);
    zoSHashPrintBuckets(t);
    // Whole lines are compared, including newlines and the space after "(>8).", so any change of
    // wording in the report breaks this test.
    const std::vector<std::string> expected = {
        "Simplehash has 10 elements and 4 buckets.\n",
        "bucket[0] = 10\n",
        "SimpleHash has 3 buckets with zero elements.\n",
        "SimpleHash has 1 buckets that have too many elements (>8). \n",
        "Max elements in a bucket is 10\n",
        "End.\n",
    };
    EXPECT_EQ(lines(), expected);
    zoSHashDestruct(t);
}

TEST_F(SHashTest, DebugDumpShowsFourByteElements)
{
    ZoSHash *t = zoSHashConstruct(1);
    const unsigned char k[4] = {0xde, 0xad, 0xbe, 0xef};
    const unsigned char v[4] = {0x01, 0x02, 0x03, 0x04};
    ZoSHashElement *e4 = zoSHashInsert_i(t, k, 4, v, 4);
    ZoSHashElement *e5 = zoSHashInsert_i(t, "other", 5, v, 4);
    // The dump goes to standard output, not to the trace the fixture captures, so it needs its own
    // capture.
    testing::internal::CaptureStdout();
    zoSHashDebug(t);
    const std::string out = testing::internal::GetCapturedStdout();
    char buf[256];
    std::string expected;
    snprintf(buf, sizeof buf, "hash %lx:\n", (unsigned long)(uintptr_t)t);
    expected += buf;
    // New elements go to the head of the chain, so the one inserted last is printed first. Its
    // 5-byte key makes it take the mismatch line.
    snprintf(buf, sizeof buf, "  elp %lx: ksz or vsz != 4!\n", (unsigned long)(uintptr_t)e5);
    expected += buf;
    // Bytes appear in memory order, which keeps the text the same on little-endian and big-endian
    // machines.
    snprintf(buf, sizeof buf, "  elp %lx: key=deadbeef, val=01020304\n",
             (unsigned long)(uintptr_t)e4);
    expected += buf;
    EXPECT_EQ(out, expected);
    zoSHashDestruct(t);
}

TEST_F(SHashTest, InitSetsUpCallerStorage)
{
    ZoSHash storage;
    // The filler makes any field that zoSHashInit leaves unset visible as garbage.
    memset(&storage, 0x5a, sizeof storage);
    ASSERT_EQ(zoSHashInit(&storage, 3), &storage);
    EXPECT_EQ(storage.nBuckets, 4u);
    EXPECT_EQ(storage.nElements, 0u);
    insert(&storage, "x", "y");
    // The header lives on the stack, so this call is used to release the contents while leaving
    // the header itself alone.
    zoSHashDestructAllElements(&storage);
    // The emptied header must still answer a lookup with a miss and can then be set up again with
    // another size.
    EXPECT_EQ(zoSHashFind(&storage, "x", 1, nullptr, nullptr), -1);
    ASSERT_EQ(zoSHashInit(&storage, 1), &storage);
    insert(&storage, "x", "z");
    EXPECT_EQ(find(&storage, "x"), "z");
    zoSHashDestructAllElements(&storage);
}

} // namespace
