/*
 * Checks how request texts become log queries, which constraints get an index plan, and how a
 * record is tested against a constraint vector. Most tests compose a request text with the
 * fixture's helpers, parse it into a set, construct a query from that and read its fields back.
 * The plan test goes one step further and builds the index on the query, while the record test
 * skips request texts and assembles constraints by hand. Queries belong to the test that made
 * them, and the column hash is shared through the fixture. The trace level is process state, so
 * tests change it through scopes.
 */
#include "logdb/zo_log_db_query_set.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/base/level_scope.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "foundation/containers/zo_hash.h"
#include "logdb/bv_log_db_day_query.h"
#include "logdb/zo_meta_data.h"
#include "mechs/set/set_text_reader.h"
#include "mechs/set/zo_set.h"

namespace
{

// GoogleTest makes a new fixture object for each test, so every test starts with its own column
// hash and the lowered trace level.
class QuerySetTest : public ::testing::Test {
protected:
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    QuerySetTest() { EXPECT_EQ(zoConstraintHashConstruct(&columns_), 0); }
    ~QuerySetTest() override { zoHashDestruct(columns_, nullptr, nullptr); }

    // Returns a query the caller must destroy, or null when the request is refused. The set is
    // destroyed before the query is looked at, so a query must not depend on its request after
    // construction.
    ZoLogDbQuery *build(const std::string &text, uint32_t type = 0)
    {
        ZoSet *set = zoSetFromBuf(text.c_str(), 0, 0, 0, nullptr);
        EXPECT_NE(set, nullptr) << text;
        // Passing 0 for start record and start day leaves both to the request, which is why the
        // tests can expect 20261201 from its text.
        ZoLogDbQuery *q = zoLogDbQueryConstructFromSet(set, type, 7, 0, 0, columns_);
        zoSetDestruct(set);
        return q;
    }

    // The extra text goes in directly after the start record, so it must bring its own leading
    // space. Filters may be empty or several constraint() results joined by spaces.
    static std::string request(const std::string &direction, const std::string &filters,
                               const std::string &extra = "")
    {
        return "(req :direction (" + direction + ") :numberToReturn (all) :startDay (20261201)"
               " :startRecordNum (1)" + extra + " :queryFilter (f " + filters + "))";
    }

    // Yields one unnamed element of the filter list. The column name is quoted because names such
    // as "dst port" contain a space; ranges holds elements of the same unnamed form.
    static std::string constraint(const char *column, const char *io, const std::string &ranges)
    {
        return std::string(": (c :columnName (\"") + column + "\") :inOut (" + io + ") :ranges (r " +
               ranges + "))";
    }

    // Level 1 applies unless a test opens an inner scope; tests that look for trace text raise it
    // to 2 first.
    LevelScope quiet_{logDbLinkSupport_level, 1};
    ZoHash *columns_ = nullptr;
};

TEST_F(QuerySetTest, PositionsLimitsAndRefusals)
{
    ZoLogDbQuery *q = build(request("forward", ""));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->companyId, 7u);
    EXPECT_EQ(q->startDay, 20261201u);
    // Without a stop position, a forward query runs to the largest day and record, a backward one
    // down to 0. "all" likewise becomes the largest count.
    EXPECT_EQ(q->stopDay, 0xFFFFFFFFu);
    EXPECT_EQ(q->stopRecord, 0xFFFFFFFFu);
    EXPECT_EQ(q->numResponses, 0xFFFFFFFFu);
    zoLogDbQueryDestruct(q);
    q = build(request("backward", ""));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->stopDay, 0u);
    EXPECT_EQ(q->stopRecord, 0u);
    zoLogDbQueryDestruct(q);
    q = build("(req :direction (forward) :numberToReturn (many) :startDay (1) :startRecordNum (0))");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->numResponses, 0u); // no digits read as 0
    zoLogDbQueryDestruct(q);
    q = build(request("forward", "", " :collapseField (severity)"));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->collapseField, 26u);
    zoLogDbQueryDestruct(q);

    // The port range without an end is refused here, while text and tuple columns accept a missing
    // end in RangesByTag. 99999999999 does not fit 32 bits, and "1,2,3" has one field too many for
    // a sub category.
    const std::string refused[] = {
        request("sideways", ""),
        request("forward", "", " :collapseField (comment)"),
        request("forward", "", " :collapseField (nosuch)"),
        request("forward", constraint("comment", "in", ": (x :begin (a) :end (b))")),
        request("forward", constraint("dst port", "maybe", ": (x :begin (1) :end (2))")),
        request("forward", constraint("dst port", "in", ": (x :begin (1))")),
        request("forward", constraint("source address", "in", ": (x :begin (99999999999) :end (1))")),
        request("forward", constraint("sub category", "in", ": (x :begin (\"1,2,3\"))")),
        request("forward", constraint("sub category", "in", ": (x :begin (\"1,a\"))")),
        "(req :numberToReturn (1) :startDay (1) :startRecordNum (0))",
        "(req :direction (forward) :startDay (1) :startRecordNum (0))",
        "(req :direction (forward) :numberToReturn (1) :startRecordNum (0))",
    };
    for (const std::string &text : refused) {
        TraceCapture capture;
        // The fixture's level 1 would otherwise still hold while the rejection trace is expected.
        LevelScope level(logDbLinkSupport_level, 2);
        EXPECT_EQ(build(text), nullptr) << text;
        EXPECT_TRUE(capture.contains("the rejected querySet is")) << text;
    }
    // A search needs querySearch.
    EXPECT_EQ(build(request("forward", ""), ZO_LOGDB_QUERY_TYPE_SEARCH), nullptr);
}

TEST_F(QuerySetTest, RangesByTag)
{
    ZoLogDbQuery *q = build(request(
        "forward", constraint("src port", "in", ": (x :begin (min) :end (max)) : (x :begin (70000) :end (70001))") +
                       " " + constraint("category", "in", ": (x :begin (6) :end (6)) : (x :begin (6) :end (7))") +
                       " " + constraint("user", "out", ": (x)") + " " +
                       constraint("sub category", "in", ": (x :begin (\" 1 , * \"))")));
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(zoLogDbQueryGetNumConstraints(q), 4u);
    ZoLogDbConstraint *c = nullptr;
    ZoLogDbRange *r = nullptr;
    zoLogDbQueryGetNthConstraint(q, 0, &c);
    zoLogDbConstraintGetNthRange(c, 0, &r);
    EXPECT_EQ(r->begin.val, 0u);
    EXPECT_EQ(r->end.val, 0xFFFFu);
    zoLogDbConstraintGetNthRange(c, 1, &r);
    // Ports keep their low 16 bits: 70000 - 65536 gives 4464, and the range is accepted rather
    // than refused.
    EXPECT_EQ(r->begin.val, 70000u & 0xFFFF);
    zoLogDbQueryGetNthConstraint(q, 1, &c);
    zoLogDbConstraintGetNthRange(c, 0, &r);
    // A category range with equal ends is widened downwards, so 6 to 6 becomes 5 to 6, while 6 to
    // 7 below keeps its begin.
    EXPECT_EQ(r->begin.val, 5u);
    EXPECT_EQ(r->end.val, 6u);
    zoLogDbConstraintGetNthRange(c, 1, &r);
    EXPECT_EQ(r->begin.val, 6u);
    zoLogDbQueryGetNthConstraint(q, 2, &c);
    EXPECT_EQ(c->inOut, 0u);
    zoLogDbConstraintGetNthRange(c, 0, &r);
    // A text range without a begin holds an empty string, not null.
    ASSERT_NE(r->begin.str, nullptr);
    EXPECT_EQ(zoStringLength(r->begin.str), 0u);
    zoLogDbQueryGetNthConstraint(q, 3, &c);
    zoLogDbConstraintGetNthRange(c, 0, &r);
    ASSERT_NE(r->begin.tuple, nullptr);
    // Blanks around the fields are skipped, so " 1 , * " reads as 1 and the wildcard. With no end
    // in the request, the end tuple stays null.
    EXPECT_EQ(r->begin.tuple->values[0], 1u);
    EXPECT_EQ(r->begin.tuple->values[1], ZO_LOGDB_TUPLE_WILDCARD);
    EXPECT_EQ(r->end.tuple, nullptr);
    zoLogDbQueryDestruct(q);
}

TEST_F(QuerySetTest, TupleTexts)
{
    struct {
        const char *text;
        uint32_t fields;
        bool ok;
        uint32_t v0, v1;
        // Expected trace text, checked for accepted tuples too: "1,2*" parses as a wildcard and
        // "1," as 0, yet both are traced.
        const char *trace;
    } cases[] = {
        {"1, 2", 2, true, 1, 2, nullptr},
        {"1,2", 2, true, 1, 2, nullptr},
        {"1,*", 2, true, 1, ZO_LOGDB_TUPLE_WILDCARD, nullptr},
        {"1,2*", 2, true, 1, ZO_LOGDB_TUPLE_WILDCARD, "Cannot mix digits and wildcard"},
        {"1,", 2, true, 1, 0, "Empty tuple field"},
        {"1,a", 2, false, 0, 0, "Tuple field contains non digit 'a'"},
        {"1,2,3", 2, false, 0, 0, "Tuple had 3 fields, 2 expected"},
        {"1,2,3,4,5,6", 5, false, 0, 0, "Too many fields"},
        {"1,4294967296", 2, false, 0, 0, "cannot convert tuple field"},
        {"1,00000000000000000000000000000001", 2, false, 0, 0, "Tuple fieldName too long"},
    };
    // 4294967296 is 2^32, one past the largest field value. The zero-padded 1 is refused for its
    // length, not its value.
    for (const auto &c : cases) {
        LevelScope level(logDbLinkSupport_level, 2);
        TraceCapture capture;
        ZoLogDbTuple *t = zoLogDbQueryTupleParse(c.text, c.fields);
        EXPECT_EQ(t != nullptr, c.ok) << c.text;
        if (t != nullptr) {
            EXPECT_EQ(t->values[0], c.v0) << c.text;
            EXPECT_EQ(t->values[1], c.v1) << c.text;
        }
        if (c.trace != nullptr) {
            EXPECT_TRUE(capture.contains(c.trace)) << c.text;
        }
        bvFree(t);
    }
    EXPECT_EQ(zoLogDbQueryTupleParse(nullptr, 2), nullptr);
}

TEST_F(QuerySetTest, PlanIndexesOnlyWhatItCanExpress)
{
    zoLogDbQueryReadEnvironment();
    // The switch is process-wide and has to be read before this check, since no plan may have been
    // built yet.
    if (!logDbIndexingConfigured) {
        GTEST_SKIP() << "indexes switched off";
    }
    // A range covering all values gives no plan, even beside a narrow one: 1 to 1 with 0 to
    // 4294967295 still admits everything. The shortened "1::2" is left out where the full
    // eight-group form is planned, and a wildcard tuple where "1,2" is planned.
    struct {
        std::string filters;
        bool planned;
    } cases[] = {
        {constraint("dst port", "in", ": (x :begin (80) :end (80))"), true},
        {constraint("source address", "in", ": (x :begin (min) :end (max))"), false},
        {constraint("source address", "in", ": (x :begin (1) :end (1)) : (x :begin (0) :end (4294967295))"), false},
        {constraint("source address", "in", ": (x :begin (1) :end (1))") + " " +
             constraint("source address v6", "in", ": (x :begin (\"1:0:0:0:0:0:0:2\") :end (\"1:0:0:0:0:0:0:2\"))"),
         true},
        {constraint("source address v6", "in", ": (x :begin (\"1::2\") :end (\"1::2\"))"), false},
        {constraint("source address", "out", ": (x :begin (1) :end (1))") + " " +
             constraint("source address v6", "in", ": (x :begin (\"1:0:0:0:0:0:0:2\") :end (\"1:0:0:0:0:0:0:2\"))"),
         false},
        {constraint("sub category", "in", ": (x :begin (\"1,*\"))"), false},
        {constraint("sub category", "in", ": (x :begin (\"1,2\") :end (\"1,2\"))"), true},
        {constraint("protocol", "in", ": (x :begin (6) :end (6))"), false},
        {constraint("dst port", "in", ": (x :begin (9) :end (3))"), false},
        {constraint("time received", "out", ": (x :begin (1) :end (2))") + " " +
             constraint("severity", "out", ": (x :begin (1) :end (2))"),
         true},
    };
    for (const auto &c : cases) {
        ZoLogDbQuery *q = build(request("backward", c.filters));
        ASSERT_NE(q, nullptr) << c.filters;
        // Construction returns 0 with or without a plan; the outcome shows in planTop and the
        // no-index flag, which must agree.
        ASSERT_EQ(zoLogDbQueryIndexConstruct(q), 0) << c.filters;
        EXPECT_EQ(q->planTop != nullptr, c.planned) << c.filters;
        EXPECT_EQ((q->planFlags & ZO_LOGDB_QUERY_PLAN_NO_INDEX) == 0, c.planned) << c.filters;
        zoLogDbQueryIndexDestruct(q);
        zoLogDbQueryDestruct(q);
    }
}

TEST_F(QuerySetTest, RecordTestUsesEveryConstraint)
{
    // 256 constraints: an 8-bit count would see none and pass everything.
    ZoLogDbQuery *q = zoLogDbQueryConstruct();
    for (int i = 0; i < 256; i++) {
        ZoLogDbConstraint *c = zoLogDbConstraintConstruct(q);
        zoLogDbConstraintSetEnum(c, 13);
        zoLogDbConstraintSetInOut(c, ZO_LOGDB_CONSTRAINT_IN);
        ZoLogDbRange *r = zoLogDbRangeConstruct(c);
        // The first 255 ranges accept 0, and just the last begins at 1. An all-zero record
        // therefore fails only if the last constraint is really tested.
        r->begin.val = i == 255 ? 1 : 0;
        r->end.val = 0xFFFF;
    }
    BvLogCoreData core{};
    BvLogDbLog log{};
    log.log.coreData = &core;
    EXPECT_EQ(bvLogDbDayTestLog(&log, q->constraints), 0);
    // Byte 22 is part of the value column 13 is tested on; once it is nonzero, the last range is
    // met as well.
    core.bytes[22] = 1;
    EXPECT_EQ(bvLogDbDayTestLog(&log, q->constraints), 1);
    zoLogDbQueryDestruct(q);

    // An accounting constraint fails a log without the section, "out" too;
    // the policy id needs both bits 16 and 17 of word 4.
    struct {
        uint32_t e;
        uint32_t inOut;
        uint32_t w4;
        int want;
    } cases[] = {{33, 1, 0, 0}, {33, 0, 0, 0}, {49, 0, 0x10000, 0}, {49, 0, 0x30000, 1},
                 {49, 1, 0x30005, 1}};
    for (const auto &c : cases) {
        q = zoLogDbQueryConstruct();
        ZoLogDbConstraint *k = zoLogDbConstraintConstruct(q);
        zoLogDbConstraintSetEnum(k, c.e);
        zoLogDbConstraintSetInOut(k, c.inOut);
        ZoLogDbRange *r = zoLogDbRangeConstruct(k);
        // Policy 5 is asked for alone. With both bits set, 0x30005 carries 5 and meets "in", and
        // 0x30000 carries 0 and meets "out"; 0x10000 lacks bit 17 and fails even "out".
        r->begin.val = c.e == 49 ? 5 : 0;
        r->end.val = c.e == 49 ? 5 : 100;
        BvLogCoreData cd{};
        memcpy(cd.bytes + 4, &c.w4, 4);
        // Zeroed, so the log has no accounting section and column 33 fails either way, though its
        // range starts at 0.
        BvLogDbLog l{};
        l.log.coreData = &cd;
        EXPECT_EQ(bvLogDbDayTestLog(&l, q->constraints), c.want) << c.e << " " << c.inOut;
        zoLogDbQueryDestruct(q);
    }
}

} // namespace
