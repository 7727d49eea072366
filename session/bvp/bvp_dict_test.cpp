/*
 * Exercises the dictionary through its public functions: lookups and their copies, added entries,
 * missing entries, rebuilding, walking and the OID hash. The dictionary is shared by the whole
 * process, so each test that uses it calls bvBvpDictInit first, and the one that adds an entry
 * rebuilds the table before it ends. Trace captures check the error lines, or catch them where a
 * lookup is meant to fail.
 */
#include "session/bvp/bvp_dict.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/base/trace_capture.h"

namespace {

// A NULL array, as an empty side has, becomes an empty vector, so the expected codes can be
// compared in one step.
std::vector<uint8_t> codes(const uint8_t *types, uint32_t count)
{
    return types == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(types, types + count);
}

TEST(BvpDict, LookupsGiveIndependentCopies)
{
    bvBvpDictInit();
    const BvpOid init{10, 0, 22};
    BvpApiType *t = get_bvp_api_type(&init);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->inputCount, 0u);
    EXPECT_EQ(t->inputTypes, nullptr);
    // The digits of "202202022" in order, zeros included: code 0 is an ordinary code, not a
    // terminator.
    EXPECT_EQ(codes(t->outputTypes, t->outputCount), (std::vector<uint8_t>{2, 0, 2, 2, 0, 2, 0, 2, 2}));
    EXPECT_FALSE(t->outputIsTable);
    destroy_bvp_api_type(t);

    const BvpOid vsys{8, 0, 29};
    BvpApiType *a = get_bvp_api_type(&vsys);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->outputIsTable);
    EXPECT_EQ(codes(a->outputTypes, a->outputCount), (std::vector<uint8_t>{7, 4, 2, 2}));
    // Spoils the first copy before the second is taken; if lookups shared their arrays, b would
    // show 5 instead of 7.
    a->outputTypes[0] = 5;
    a->outputIsTable = 0;
    BvpApiType *b = get_bvp_api_type(&vsys);
    EXPECT_EQ(b->outputTypes[0], 7);
    EXPECT_TRUE(b->outputIsTable);
    destroy_bvp_api_type(a);
    destroy_bvp_api_type(b);

    // The one table input side.
    const BvpOid batch{11, 0, 33};
    BvpApiType *c = get_bvp_api_type(&batch);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->inputIsTable);
    EXPECT_EQ(codes(c->inputTypes, c->inputCount), (std::vector<uint8_t>{2, 2, 2}));
    destroy_bvp_api_type(c);
}

TEST(BvpDict, AddedEntriesAreLookedUpAndBuiltInOnesKept)
{
    bvBvpDictInit();
    const BvpOid added{14, 0, 27};
    // Group 27 has no built-in entry, so the OID is absent until the next call adds it.
    EXPECT_FALSE(bvBvpDictHas(&added));
    EXPECT_EQ(bvBvpDictAddMapping(27, 14, "", false, "742", true), 0);
    EXPECT_TRUE(bvBvpDictHas(&added));
    BvpApiType *t = get_bvp_api_type(&added);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->outputIsTable);
    EXPECT_EQ(codes(t->outputTypes, t->outputCount), (std::vector<uint8_t>{7, 4, 2}));
    destroy_bvp_api_type(t);
    // An existing entry stays as it is.
    EXPECT_EQ(bvBvpDictAddMapping(29, 8, "", false, "2", false), 0);
    const BvpOid vsys{8, 0, 29};
    BvpApiType *v = get_bvp_api_type(&vsys);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(codes(v->outputTypes, v->outputCount), (std::vector<uint8_t>{7, 4, 2, 2}));
    destroy_bvp_api_type(v);
    // Codes outside 0-7 or too many of them.
    EXPECT_EQ(bvBvpDictAddMapping(27, 15, "9", false, "", false), -1);
    // Nine valid digits, one more than an input side may have.
    EXPECT_EQ(bvBvpDictAddMapping(27, 15, "222222222", false, "", false), -1);
    const BvpOid refused{15, 0, 27};
    TraceCapture trace;
    EXPECT_EQ(get_bvp_api_type(&refused), nullptr);
    // The built-in dictionary again, for the tests that count it.
    bvBvpDictDestruct();
    bvBvpDictInit();
}

TEST(BvpDict, MissingEntryIsReportedInHex)
{
    bvBvpDictInit();
    TraceCapture trace;
    // Index 10 of group 22 exists with sub 0 only. Sub is part of the key, so sub 1 misses; the
    // trace shows group 22 as 16 and index 10 as a padded " a".
    const BvpOid sub1{10, 1, 22};
    EXPECT_EQ(get_bvp_api_type(&sub1), nullptr);
    EXPECT_EQ(trace.texts(),
              std::vector<std::string>{">>> did not even have iterator group: 16, index:  a\n"});
    // Entries this server does not use are absent, not guessed.
    const BvpOid unused{9, 0, 33};
    EXPECT_EQ(get_bvp_api_type(&unused), nullptr);
}

TEST(BvpDict, InitIsIdempotentAndRebuildsAfterDestruct)
{
    bvBvpDictInit();
    const uint32_t n = bvBvpDictNumEntries();
    // Sum of the built-in tables in the order bvBvpDictInit adds them: 1+2+1+5+3+1+13+6+1+8+3+1. A
    // new built-in mapping changes this number, and perhaps the tallies below.
    EXPECT_EQ(n, 45u);
    bvBvpDictInit();
    EXPECT_EQ(bvBvpDictNumEntries(), n);
    EXPECT_EQ(bvBvpDictDestruct(), 0);
    EXPECT_EQ(bvBvpDictNumEntries(), 0u);
    const BvpOid init{10, 0, 22};
    // Between destruct and the next init a known OID is missing like any other.
    EXPECT_EQ(get_bvp_api_type(&init), nullptr);
    bvBvpDictInit();
    EXPECT_EQ(bvBvpDictNumEntries(), n);

    // Every entry has sub 0; six have both sides empty; one table input.
    struct Tally {
        int entries = 0, emptyBoth = 0, tableIn = 0, nonZeroSub = 0;
    } tally;
    bvBvpDictForEach(
        [](BvpDictEntry *e, void *u) {
            Tally *t = static_cast<Tally *>(u);
            t->entries++;
            t->emptyBoth += e->apiType->inputCount == 0 && e->apiType->outputCount == 0;
            t->tableIn += e->apiType->inputIsTable;
            t->nonZeroSub += e->oid.sub != 0;
            // Asks for the next entry; any other value would end the walk early and leave the
            // tally short.
            return 1;
        },
        &tally);
    EXPECT_EQ(tally.entries, int(n));
    EXPECT_EQ(tally.emptyBoth, 6);
    EXPECT_EQ(tally.tableIn, 1);
    EXPECT_EQ(tally.nonZeroSub, 0);

    // A visitor's -1 stops the walk with a trace line.
    TraceCapture trace;
    int visits = 0;
    bvBvpDictForEach(
        [](BvpDictEntry *, void *u) {
            ++*static_cast<int *>(u);
            return -1;
        },
        &visits);
    // One visit out of 45 entries shows that -1 ended the walk.
    EXPECT_EQ(visits, 1);
    EXPECT_TRUE(trace.contains("application error\n"));
}

TEST(BvpDict, HashOid)
{
    const BvpOid oid{10, 0, 22};
    EXPECT_EQ(hash_oid(&oid), 28u);
    const BvpOid wide{1, 2, 0x0304};
    // Group 0x0304 is split into bytes 4 and 3, so the XOR is 4; this covers the high byte, which
    // is 0 in the first case.
    EXPECT_EQ(hash_oid(&wide), (1u ^ 2u ^ 4u ^ 3u) % 37);
}

} // namespace
