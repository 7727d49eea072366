/*
 * Tests the insertion-ordered hash through its public calls and, in places, its bucket count and
 * order links. Most tests build a table, change it and compare walk(), which lists the elements
 * through an iterator, with an expected sequence; one compares it with a std::list after each of
 * 5000 random steps. Others check destruction with a callback, deletion during a walk, and null
 * tables. The last runs operations in a fresh process with tracing on and checks the counts
 * written to the trace file.
 */
#include "foundation/containers/zo_ohash.h"

#include "foundation/base/func_trace.h"

#include <gtest/gtest.h>


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <list>
#include <random>
#include <string>
#include <vector>

namespace {

// Makes a key whose length counts the terminating NUL, so key("k3") is 3 bytes long. Tests that
// pass such a key by hand must use that length.
std::string key(const std::string &s)
{
    return std::string(s.c_str(), s.size() + 1);
}

// Passes pointer and length, so a NUL inside the key is kept. Values go in without their
// terminator.
int insert(ZoOHash *t, const std::string &k, const std::string &v)
{
    return zoOHashInsert(t, k.data(), k.size(), v.data(), v.size());
}

// "key=value" of every element in insertion order.
std::vector<std::string> walk(ZoOHash *t)
{
    // For keys made by key() the NUL stays in the text, between name and equals sign. Expected
    // strings therefore have to be built with key() as well.
    std::vector<std::string> out;
    ZoOHashIter it;
    zoOHashIterInit(t, &it);
    void *k;
    unsigned kl;
    void *v;
    unsigned vl;
    while (zoOHashIterNext(&it, &k, &kl, &v, &vl) == 0) {
        out.push_back(std::string(static_cast<char *>(k), kl) + "=" +
                      std::string(static_cast<char *>(v), vl));
    }
    return out;
}

TEST(OHash, FindOrInsertAppendsOnlyWhatIsNew)
{
    ZoOHash *t = zoOHashConstruct(1, 0);
    // Starts at a value the call never reports, so reading 0 or 1 later means the call wrote it.
    int inserted = -1;
    for (const char *k : {"a", "b", "a", "c", "b", "d"}) {
        ZoSHashElement *e = zoOHashFindOrInsert_i(t, k, 1, "1", 1, &inserted);
        ASSERT_NE(e, nullptr);
    }
    // Reflects only the last key, d, which was new. The repeated a and b were found, not added, so
    // four elements remain in the order they first appeared.
    EXPECT_EQ(inserted, 1);
    EXPECT_EQ(t->shash.nBuckets, 4u);
    EXPECT_EQ(walk(t), (std::vector<std::string>{"a=1", "b=1", "c=1", "d=1"}));
    EXPECT_EQ(zoOHashFindOrInsert_i(nullptr, "a", 1, "1", 1, &inserted), nullptr);
    // The flag is cleared even for a null table, so a caller may read it after a failure.
    EXPECT_EQ(inserted, 0);
    zoOHashDestruct(t);
}

// Destruction hands every element over once, in insertion order (moves
// included), and frees it: the leak checker sees the rest.
TEST(OHash, DestructCallFuncWalksInsertionOrder)
{
    ZoOHash *t = zoOHashConstruct(1, 0);
    std::vector<std::string> expected;
    for (int i = 0; i < 40; i++) {
        ASSERT_EQ(insert(t, key("k" + std::to_string(i)), std::to_string(i)), 0);
    }
    // The length 3 is two characters and the NUL. k3 now comes last and k7 is gone, so 39 of the
    // 40 elements are left.
    ASSERT_EQ(zoOHashMoveEnd(t, key("k3").data(), 3), 0);
    ASSERT_EQ(zoOHashDelete(t, key("k7").data(), 3), 0);
    // Taken before the destruction, because the table cannot be walked afterwards.
    expected = walk(t);
    std::vector<std::string> seen;
    zoOHashDestructCallFunc(
        t,
        [](ZoSHashElement *e, void *user) {
            void *k;
            unsigned kl;
            void *v;
            unsigned vl;
            zoSHashElementGet(e, &k, &kl, &v, &vl);
            // The bytes are copied into strings, as the element is freed once the callback
            // returns.
            static_cast<std::vector<std::string> *>(user)->push_back(
                std::string(static_cast<char *>(k), kl) + "=" +
                std::string(static_cast<char *>(v), vl));
        },
        &seen);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(seen.size(), 39u);

    ZoOHash *small = zoOHashConstruct(1, 0);
    ASSERT_EQ(insert(small, "x", "1"), 0);
    // Without a callback the elements are simply freed, and a null table is accepted.
    zoOHashDestructCallFunc(small, nullptr, nullptr);
    zoOHashDestructCallFunc(nullptr, nullptr, nullptr);
}

TEST(OHash, KeepsInsertionOrderThroughMoveAndDelete)
{
    ZoOHash *t = zoOHashConstruct(1, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->shash.nBuckets, 1u);
    for (const char *k : {"a", "b", "c", "d", "e"}) {
        ASSERT_EQ(insert(t, k, std::string(k) + "1"), 0);
    }
    EXPECT_EQ(t->shash.nBuckets, 4u); // grew on the 4th, order unchanged
    EXPECT_EQ(walk(t), (std::vector<std::string>{"a=a1", "b=b1", "c=c1", "d=d1", "e=e1"}));

    // Moving the first element makes b the new head, and b must take over the pointer to the last
    // link.
    EXPECT_EQ(zoOHashMoveEnd(t, "a", 1), 0);
    EXPECT_EQ(walk(t), (std::vector<std::string>{"b=b1", "c=c1", "d=d1", "e=e1", "a=a1"}));
    EXPECT_EQ(zoOHashMoveEnd(t, "a", 1), 0); // the last one stays last
    EXPECT_EQ(zoOHashMoveEnd(t, "zz", 2), -1);

    // The order before these three is b, c, d, e, a. Each takes a different path through the
    // unlinking, and c, e are left.
    EXPECT_EQ(zoOHashDelete(t, "d", 1), 0);  // middle
    EXPECT_EQ(zoOHashRemove(t, "b", 1), 0);  // first
    EXPECT_EQ(zoOHashDelete(t, "a", 1), 0);  // last
    EXPECT_EQ(zoOHashDelete(t, "a", 1), -1);
    EXPECT_EQ(zoOHashRemove(t, "a", 1), -1);
    EXPECT_EQ(walk(t), (std::vector<std::string>{"c=c1", "e=e1"}));
    EXPECT_EQ(zoOHashNElements(t), 2u);

    void *k;
    unsigned kl;
    void *v;
    unsigned vl;
    ASSERT_EQ(zoOHashGetFirst(t, &k, &kl, &v, &vl), 0);
    EXPECT_EQ(std::string(static_cast<char *>(k), kl), "c");
    EXPECT_EQ(zoOHashFind(t, "e", 1, &v, &vl), 0);
    EXPECT_EQ(std::string(static_cast<char *>(v), vl), "e1");

    // The first element's prev is the last link; a sole element's is itself.
    EXPECT_EQ(t->first->prev, t->first->next);
    EXPECT_EQ(zoOHashDelete(t, "e", 1), 0);
    EXPECT_EQ(t->first->prev, t->first);
    EXPECT_EQ(t->first->next, nullptr);

    // The table must stay usable after being emptied; the insert that follows fails if the old
    // head was kept.
    zoOHashDeleteAll(t);
    EXPECT_EQ(zoOHashNElements(t), 0u);
    EXPECT_EQ(zoOHashGetFirst(t, &k, &kl, &v, &vl), -1);
    EXPECT_EQ(insert(t, "new", "n"), 0);
    EXPECT_EQ(walk(t), (std::vector<std::string>{"new=n"}));
    zoOHashDestruct(t);
    zoOHashDestruct(nullptr);
}

TEST(OHash, IteratorEndsAndNullTables)
{
    ZoOHash *empty = zoOHashConstruct(1, 0);
    ZoOHashIter *onEmpty = zoOHashIterConstruct(empty);
    ZoOHashIter *onNull = zoOHashIterConstruct(nullptr);
    ASSERT_NE(onEmpty, nullptr);
    ASSERT_NE(onNull, nullptr);
    EXPECT_EQ(zoOHashIterNext(onEmpty, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(zoOHashIterNext(onNull, nullptr, nullptr, nullptr, nullptr), -1);
    // onEmpty reached its end before this insert, so a new iterator is needed to see x.
    insert(empty, "x", "1");
    ZoOHashIter *one = zoOHashIterConstruct(empty);
    // Null out arguments are allowed, for a caller that only wants to step or count.
    EXPECT_EQ(zoOHashIterNext(one, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(zoOHashIterNext(one, nullptr, nullptr, nullptr, nullptr), -1);
    // Asking again past the end keeps returning -1.
    EXPECT_EQ(zoOHashIterNext(one, nullptr, nullptr, nullptr, nullptr), -1);
    zoOHashIterDestruct(one);
    zoOHashIterDestruct(onEmpty);
    zoOHashIterDestruct(onNull);
    zoOHashIterDestruct(nullptr);

    int calls = 0;
    zoOHashForEach(nullptr, [](void *, unsigned, void *u) { return ++*static_cast<int *>(u); },
                   &calls);
    EXPECT_EQ(calls, 0);
    zoOHashForEach(empty, [](void *, unsigned, void *u) { return ++*static_cast<int *>(u); },
                   &calls);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(zoOHashNElements(nullptr), 0u);
    zoOHashDestruct(empty);
}

TEST(OHash, DeletingTheElementJustReturnedKeepsTheWalkGoing)
{
    ZoOHash *t = zoOHashConstruct(1, 0);
    std::vector<std::string> names;
    for (int i = 0; i < 40; i++) {
        names.push_back(key("noname$$_" + std::to_string(i)));
        insert(t, names.back(), std::to_string(i));
    }
    ZoOHashIter it;
    zoOHashIterInit(t, &it);
    void *k;
    unsigned kl;
    std::vector<std::string> visited;
    int n = 0;
    while (zoOHashIterNext(&it, &k, &kl, nullptr, nullptr) == 0) {
        // Copied out first, since k points into the element that the delete below frees.
        std::string name(static_cast<char *>(k), kl);
        visited.push_back(name);
        if (n++ % 3 != 1) { // delete two of every three, including the last
            ASSERT_EQ(zoOHashDelete(t, name.data(), name.size()), 0);
        }
    }
    // All 40 must have been visited, whatever was deleted on the way. Those kept are 1, 4, 7 up to
    // 37, which makes 13.
    EXPECT_EQ(visited, names);
    EXPECT_EQ(zoOHashNElements(t), 13u);
    std::vector<std::string> left = walk(t);
    ASSERT_EQ(left.size(), 13u);
    EXPECT_EQ(left.front(), key("noname$$_1") + "=1");
    EXPECT_EQ(left.back(), key("noname$$_37") + "=37");
    zoOHashDestruct(t);
}

// Model check against a std::list: random inserts, moves, deletes and
// removes (unique keys, as the set tree uses them), with the order and every
// lookup compared after each step.
TEST(OHash, RandomOperationsAgreeWithAList)
{
    // The fixed seed repeats the same steps on each run, and the step number printed on failure
    // shows where the order first went wrong.
    std::mt19937 rng(20031119);
    ZoOHash *t = zoOHashConstruct(1, 0);
    std::list<std::pair<std::string, std::string>> model;
    auto inModel = [&](const std::string &k) {
        return std::find_if(model.begin(), model.end(),
                            [&](auto &p) { return p.first == k; });
    };
    for (int step = 0; step < 5000; step++) {
        // With only 120 names, hits and misses are both common. A quarter of the steps add an
        // absent key and half drop a present one, which settles at around 40 stored elements.
        const std::string k = key("attr$$_" + std::to_string(rng() % 120));
        auto it = inModel(k);
        switch (rng() % 4) {
        case 0:
            // The table would accept a second element under the same key, so the test itself keeps
            // the keys unique.
            if (it == model.end()) {
                const std::string v = std::to_string(step);
                ASSERT_EQ(insert(t, k, v), 0);
                model.emplace_back(k, v);
            }
            break;
        case 1:
            ASSERT_EQ(zoOHashMoveEnd(t, k.data(), k.size()), it == model.end() ? -1 : 0);
            if (it != model.end()) {
                // Moves the node within its own list without copying it, the same effect as
                // zoOHashMoveEnd.
                model.splice(model.end(), model, it);
            }
            break;
        case 2:
            ASSERT_EQ(zoOHashDelete(t, k.data(), k.size()), it == model.end() ? -1 : 0);
            if (it != model.end()) {
                model.erase(it);
            }
            break;
        // Delete and remove reach the element by different calls but must give the same result, so
        // the model treats them alike.
        default:
            ASSERT_EQ(zoOHashRemove(t, k.data(), k.size()), it == model.end() ? -1 : 0);
            if (it != model.end()) {
                model.erase(it);
            }
            break;
        }
        std::vector<std::string> expected;
        for (auto &[mk, mv] : model) {
            expected.push_back(mk + "=" + mv);
        }
        ASSERT_EQ(walk(t), expected) << "step " << step;
        ASSERT_EQ(zoOHashNElements(t), model.size());
    }
    zoOHashDestruct(t);
}

// Traces five inserts into a private trace file and describes the records
// found there, one "function/library=count" per record, in name order.
std::string tracedOperations()
{
    char dir[] = "/tmp/ohashtraceXXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return "no temporary directory";
    }
    const std::string path = std::string(dir) + "/bvtracedata";
    // One zeroed page is filled in by hand as the start of the trace file: the version at 0, the
    // time at 4, the number of patterns at 10 and the pattern text at 20.
    std::vector<unsigned char> page(8192, 0);
    const uint32_t version = 1;
    const uint32_t now = (uint32_t)time(nullptr);
    const uint16_t patterns = 1;
    memcpy(&page[0], &version, 4);
    memcpy(&page[4], &now, 4);
    memcpy(&page[10], &patterns, 2);
    // Selects names beginning with zoOHash, so the helper add_to_end, also traced under set, does
    // not appear in the result. sizeof includes the terminating NUL.
    const char pattern[] = "e*/zo_ohash.cpp/set/zoOHash*";
    memcpy(&page[20], pattern, sizeof pattern);
    {
        // The inner block closes the stream, so the page is on disk before tracing opens the file.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(page.data()), page.size());
    }
    // Has to come before the first traced call in the process, which is the construct on the next
    // line.
    BVTraceSetFileName(path.c_str());
    ZoOHash *t = zoOHashConstruct(1, 0);
    for (int i = 0; i < 5; i++) {
        insert(t, key("noname$$_" + std::to_string(i)), "v");
    }
    zoOHashDestruct(t);

    std::ifstream in(path, std::ios::binary);
    // The whole file is read into memory here, so the directory can be removed before the records
    // are examined.
    const std::vector<unsigned char> f((std::istreambuf_iterator<char>(in)), {});
    std::system((std::string("rm -rf ") + dir).c_str());
    // A file shorter than 24576 bytes has no full record area. The text returned instead does not
    // match the expected pattern and shows the size in the failure output.
    if (f.size() < 8192u + 16384u) {
        return "trace file of " + std::to_string(f.size()) + " bytes";
    }
    // Copies the four bytes out rather than casting, so alignment does not matter; at() throws on
    // an offset outside the file.
    auto u32 = [&](size_t off) { uint32_t v; memcpy(&v, &f.at(off), 4); return v; };
    std::map<std::string, uint32_t> counts;
    // Records are 16 bytes apart, at most 1024 of them, and the marker value ends them early. The
    // first word is the count; the one at 12 is an offset from 8192 to two strings in a row,
    // function and then library.
    for (size_t rec = 8192; rec < 8192u + 16384u && u32(rec) != 0x80000000u; rec += 16) {
        const char *names = reinterpret_cast<const char *>(&f.at(8192 + u32(rec + 12)));
        counts[std::string(names) + "/" + (names + strlen(names) + 1)] = u32(rec);
    }
    std::string out;
    // A std::map iterates in key order, so the text does not depend on the order of the records.
    for (const auto &[name, count] : counts) {
        out += (out.empty() ? "" : " ") + name + "=" + std::to_string(count);
    }
    return out;
}

// The ordered hash's operations are trace points of module "set", named
// after the operation. The first traced call of a process whose trace file
// is missing switches tracing off for good, and earlier tests of this
// program may have made that call, so the operations run in a fresh process.
TEST(OHash, OperationsAreTimedUnderTheSetModule)
{
    // In this style the child process starts the test program anew and runs only this test, so no
    // earlier traced call has settled the tracing state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through stderr, which is what the pattern is matched against. Each call
    // adds two to its count: one construct and one destruct give 2 each, and five inserts give 10.
    EXPECT_EXIT(
        {
            fprintf(stderr, "traced: [%s]\n", tracedOperations().c_str());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "traced: \\[zoOHashConstruct/set=2 zoOHashDestruct/set=2 zoOHashInsert/set=10\\]");
}

} // namespace
