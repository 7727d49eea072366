/*
 * Checks the query object of the log database: building constraints and ranges, matching single
 * values against them, judging start and stop positions, deriving a time window, printing the
 * query as text and handing over planning results. The tests call the checkers directly on
 * hand-built constraints, so no database or file is involved. A constraint's enum decides its
 * range tag, and the tag decides which checker fits, so the enum has to be set before ranges are
 * added. Table-driven tests that add constraints per row swap in a new query for each row.
 */
#include "logdb/zo_log_db_query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "logdb/zo_meta_data.h"

namespace
{

// Owns one query per test. Constraints and ranges are built inside that query and are not
// destructed one by one; a test that replaces q_ must leave a live query in it, because the
// destructor destructs whatever it holds.
class QueryTest : public ::testing::Test {
protected:
    ~QueryTest() override { zoLogDbQueryDestruct(q_); }

    // Sets the enum before anything else touches the constraint: the range tag follows from it,
    // and ranges constructed later take that tag. The result belongs to q_, so it must not be used
    // after q_ is replaced.
    ZoLogDbConstraint *constraint(uint32_t e, uint32_t inOut)
    {
        ZoLogDbConstraint *c = zoLogDbConstraintConstruct(q_);
        zoLogDbConstraintSetEnum(c, e);
        zoLogDbConstraintSetInOut(c, inOut);
        return c;
    }
    // Writes both ends as 32-bit values even when the constraint is 16 or 8 bits wide, and passes
    // them in the order given, so a caller can build a swapped range such as 80..22 on purpose.
    static void range(ZoLogDbConstraint *c, uint32_t b, uint32_t e)
    {
        ZoLogDbRange *r = zoLogDbRangeConstruct(c);
        zoLogDbRangeSetStartValUint32(r, b);
        zoLogDbRangeSetEndValUint32(r, e);
    }
    // Without e the end stays unset, which the string tests use for "equal to b". One local
    // ZoString serves both ends and is gone on return, so the expected matches hold only if the
    // setters keep the text, not a pointer to s.
    static void text(ZoLogDbConstraint *c, const char *b, const char *e = nullptr)
    {
        ZoLogDbRange *r = zoLogDbRangeConstruct(c);
        ZoString s;
        zoStringSetViaStr(&s, b);
        zoLogDbRangeSetStartValString(r, &s);
        if (e != nullptr) {
            zoStringSetViaStr(&s, e);
            zoLogDbRangeSetEndValString(r, &s);
        }
    }
    // An empty e leaves the end tuple unset. The element count comes from the vector's size and
    // the copy has no bound of its own, so callers must stay within the capacity of the tuple's
    // value array.
    static void tuple(ZoLogDbConstraint *c, std::vector<uint32_t> b, std::vector<uint32_t> e)
    {
        ZoLogDbRange *r = zoLogDbRangeConstruct(c);
        auto make = [](const std::vector<uint32_t> &v) {
            ZoLogDbTuple t{static_cast<uint32_t>(v.size()), {}};
            std::copy(v.begin(), v.end(), t.values);
            return t;
        };
        const ZoLogDbTuple tb = make(b);
        zoLogDbRangeSetStartValTuple(r, &tb);
        if (!e.empty()) {
            const ZoLogDbTuple te = make(e);
            zoLogDbRangeSetEndValTuple(r, &te);
        }
    }

    ZoLogDbQuery *q_ = zoLogDbQueryConstruct();
};

constexpr uint32_t IN = ZO_LOGDB_CONSTRAINT_IN;
constexpr uint32_t OUT = ZO_LOGDB_CONSTRAINT_OUT;
// Stands for "*" in the tuple tables; the text form prints it as -1.
constexpr uint32_t W = ZO_LOGDB_TUPLE_WILDCARD;

TEST_F(QueryTest, RangeTagsAndAccessors)
{
    struct TagCase {
        uint32_t e;
        uint32_t tag;
    };
    // The tests below rely on this mapping: 0 and 3 get 32-bit checks, 12 16-bit, 8 8-bit, 40 and
    // 50 string, 41 substring and 9 tuple checks. An enum without a range kind, such as 54, gives
    // tag 0.
    for (TagCase t : {TagCase{0, 1}, TagCase{3, 1}, TagCase{49, 1}, TagCase{59, 1}, TagCase{12, 2},
                      TagCase{24, 2}, TagCase{8, 3}, TagCase{36, 3}, TagCase{40, 4}, TagCase{53, 4},
                      TagCase{41, 5}, TagCase{47, 5}, TagCase{6, 6}, TagCase{9, 6}, TagCase{22, 6},
                      TagCase{54, 0}, TagCase{60, 0}, TagCase{61, 0}}) {
        EXPECT_EQ(constraintEnumToRangeTag(t.e), t.tag) << t.e;
    }
    ZoLogDbConstraint *c = constraint(12, IN);
    ZoLogDbRange *r = zoLogDbRangeConstruct(c);
    EXPECT_EQ(r->tag, QUERY_RANGE_UINT16);
    // The signed and unsigned accessors read the same stored bits: -2 as 8 bits is 0xFE, and -3 as
    // 16 bits below is 0xFFFD.
    zoLogDbRangeSetStartValInt8(r, -2);
    EXPECT_EQ(zoLogDbRangeGetStartValInt8(r), -2);
    EXPECT_EQ(zoLogDbRangeGetStartValUint8(r), 0xFE);
    zoLogDbRangeSetEndValInt16(r, -3);
    EXPECT_EQ(zoLogDbRangeGetEndValInt16(r), -3);
    EXPECT_EQ(zoLogDbRangeGetEndValUint16(r), 0xFFFD);
    {
        TraceCapture capture;
        LevelScope level(logDbLinkSupport_level, ZO_PRINTER_WARN);
        // The constraint already has a range tagged for enum 12, so moving it to 40 changes the
        // tag under that range. The call goes through, but it must leave a warning; capture and
        // level are set up first so that the trace is seen.
        zoLogDbConstraintSetEnum(c, 40);
        EXPECT_TRUE(capture.contains("Constraint QueryRangeTag had been changed c:40"));
    }
    ZoLogDbConstraint *found = nullptr;
    EXPECT_EQ(zoLogDbQueryGetConstraint(q_, 40, &found), 0);
    EXPECT_EQ(found, c);
    // A lookup by enum that finds nothing still returns 0 and reports the miss through a null
    // pointer. found holds c from the call before, so this also shows that the miss overwrites it.
    // The lookups by index below return -1 instead when the index is past the end.
    EXPECT_EQ(zoLogDbQueryGetConstraint(q_, 41, &found), 0);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(zoLogDbQueryGetNthConstraint(q_, 1, &found), -1);
    EXPECT_EQ(zoLogDbConstraintGetNthRange(c, 1, &r), -1);

    // Forward on an unset stop means up to the newest; backward keeps 0/0.
    zoLogDbQuerySetDirEnum(q_, 1);
    EXPECT_EQ(zoLogDbQueryGetStopDayId(q_), 0u);
    // The direction is kept in 8 bits, so 0x100 becomes 0, which is forward. Since the stop is
    // still 0/0 at this point, setting forward moves it to 0xFFFFFFFF/0xFFFFFFFF.
    zoLogDbQuerySetDirEnum(q_, 0x100);
    EXPECT_EQ(zoLogDbQueryGetDirEnum(q_), 0u);
    EXPECT_EQ(zoLogDbQueryGetStopDayId(q_), 0xFFFFFFFFu);
    EXPECT_EQ(zoLogDbQueryGetStopRecordId(q_), 0xFFFFFFFFu);
}

// Runs 32, 16 and 8-bit values through "in" and "out" constraints. Both ends of a range belong to
// it, and with several ranges one match is enough.
TEST_F(QueryTest, ScalarChecks)
{
    struct Case {
        uint32_t e;
        uint32_t inOut;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        uint32_t value;
        int want;
    };
    // A value is cut to the column's width before the comparison: 0x10050 on a 16-bit column
    // becomes 0x50, which is 80, and 0x102 on an 8-bit column becomes 2, which lies in 1..3.
    const Case cases[] = {
        {0, IN, {{10, 20}}, 10, 1},
        {0, IN, {{10, 20}}, 21, 0},
        {0, OUT, {{10, 20}}, 15, 0},
        {0, OUT, {{10, 20}}, 9, 1},
        {0, IN, {{5, 6}, {0xFFFFFFF0, 0xFFFFFFFF}}, 0xFFFFFFFF, 1},
        {12, IN, {{80, 22}}, 22, 1},   // swapped range used as 22..80
        {12, IN, {{80, 22}}, 81, 0},
        {12, IN, {{80, 80}}, 0x10050, 1}, // low 16 bits
        {8, IN, {{1, 3}}, 0x102, 1},
        {8, OUT, {{1, 3}}, 4, 1},
        {0, IN, {}, 99, 1},  // no ranges: everything passes
        {0, OUT, {}, 99, 1},
    };
    for (const Case &c : cases) {
        // A new query per row keeps the constraints of earlier rows from piling up. q_ is refilled
        // at once because the fixture destructs it again at the end.
        zoLogDbQueryDestruct(q_);
        q_ = zoLogDbQueryConstruct();
        ZoLogDbConstraint *k = constraint(c.e, c.inOut);
        for (auto [b, e] : c.ranges) {
            range(k, b, e);
        }
        int got = -1;
        // The tag was set through the enum in constraint(), so each row picks its checker by its
        // column number alone.
        switch (k->rangeTag) {
        case QUERY_RANGE_UINT16:
            got = zoLogDbConstraintCheckValUint16(k, c.value);
            break;
        case QUERY_RANGE_UINT8:
            got = zoLogDbConstraintCheckValUint8(k, c.value);
            break;
        default:
            got = zoLogDbConstraintCheckValUint32(k, c.value);
        }
        EXPECT_EQ(got, c.want) << c.e << " " << c.value;
    }
    // Opened after the table, whose swapped and range-less rows take the same paths, so what is
    // captured comes from the two checks below.
    TraceCapture capture;
    LevelScope level(logDbLinkSupport_level, ZO_PRINTER_WARN);
    zoLogDbQueryDestruct(q_);
    q_ = zoLogDbQueryConstruct();
    ZoLogDbConstraint *k = constraint(12, IN);
    range(k, 80, 22);
    // The result is left unchecked here; the table covers it. The message shows the ends as they
    // were set, 80 and 22, although the check itself uses 22..80.
    zoLogDbConstraintCheckValUint16(k, 50);
    EXPECT_TRUE(capture.contains("range startVal(80) > endVal(22)"));
    ZoLogDbConstraint *none = constraint(0, OUT);
    zoLogDbConstraintCheckValUint32(none, 1);
    EXPECT_TRUE(capture.contains("constraint has no ranges! - why?"));
}

// All constraints sit on one query, three of them on the same column, yet each is checked alone:
// nothing here combines their results.
TEST_F(QueryTest, StringChecks)
{
    // Two ranges with a begin only: the value must equal one of them in full and in case, so "bo"
    // and "Bob" fail.
    ZoLogDbConstraint *user = constraint(40, IN);
    text(user, "alice");
    text(user, "bob");
    ZoLogDbConstraint *notUser = constraint(40, OUT);
    text(notUser, "alice");
    ZoLogDbConstraint *misc = constraint(41, IN);
    text(misc, "drop");
    // Addresses compare by value, not as text. As text, "...:0:f" would sort after "...:0:10" and
    // before "...:1:0" and so fall inside; as an address 0xf is below 0x10 and falls outside. Both
    // ends are included.
    ZoLogDbConstraint *v6 = constraint(50, IN);
    text(v6, "2001:db8:0:0:0:0:0:10", "2001:db8:0:0:0:0:1:0");
    // Has no ranges, so "x" passes, but a null value fails all the same. The rows for notUser show
    // that null fails under "out" too.
    ZoLogDbConstraint *emptyIn = constraint(40, IN);
    struct Case {
        ZoLogDbConstraint *c;
        const char *value;
        int want;
    };
    const Case cases[] = {
        {user, "bob", 1},       {user, "Bob", 0},        {user, "bo", 0},
        {user, nullptr, 0},     {notUser, nullptr, 0},   {notUser, "bob", 1},
        {notUser, "alice", 0},  {misc, "was dropped", 1}, {misc, "DROP", 0},
        {misc, nullptr, 0},     {v6, "2001:db8:0:0:0:0:0:10", 1}, {v6, "2001:db8:0:0:0:0:0:ff", 1},
        {v6, "2001:db8:0:0:0:0:0:f", 0}, {v6, "2001:db8:0:0:0:0:1:0", 1},
        {v6, "2001:db8:0:0:0:0:1:1", 0},
        {emptyIn, nullptr, 0},  {emptyIn, "x", 1},
    };
    for (const Case &c : cases) {
        // Only the substring tag has its own checker here; columns 40 and 50 both go through the
        // string one.
        const int got = c.c->rangeTag == QUERY_RANGE_SUBSTRING
                            ? zoLogDbConstraintCheckValSubString(c.c, c.value)
                            : zoLogDbConstraintCheckValString(c.c, c.value);
        EXPECT_EQ(got, c.want) << c.c->constraintEnum << " " << (c.value ? c.value : "NULL");
    }
}

// Tuples compare field by field between begin and end. The number of fields has to agree, except
// that a begin with a wildcard accepts a record that stops before that field.
TEST_F(QueryTest, TupleChecks)
{
    struct Case {
        std::vector<uint32_t> begin, end, record;
        uint32_t inOut;
        int want;
    };
    // For 1,2..3,* the record 2,77 passes because 1 <= 2 <= 3 and the second field is skipped.
    // When begin and end have different field counts the check gives 0 for "in" and "out" alike,
    // so "out" does not turn a malformed range into a match.
    const Case cases[] = {
        // "1,*".."1,5" compares equal: an exact match on "1,*".
        {{1, W}, {1, 5}, {1}, IN, 1},
        {{1, W}, {1, 5}, {1, 9}, IN, 1},
        {{1, W}, {1, 5}, {2, 3}, IN, 0},
        {{1, W}, {1, 5}, {1, 2, 3}, IN, 0},
        {{1, 2}, {1, 5}, {1, 4}, IN, 1},
        {{1, 5}, {1, 2}, {1, 4}, IN, 1}, // reversed
        {{1, 2}, {1, 5}, {1, 6}, IN, 0},
        {{1, 2}, {1, 5}, {1}, IN, 0},    // counts differ
        {{1, 2}, {3, W}, {2, 77}, IN, 1}, // wildcard field not tested
        {{1, 2}, {1, 5}, {1, 3}, OUT, 0},
        {{1, 2}, {1, 5}, {1, 7}, OUT, 1},
        {{7, 8}, {}, {7, 8}, IN, 1}, // no end tuple: the begin tuple exactly
        {{7, 8}, {}, {7, 9}, IN, 0},
        {{1, 2}, {1, 2, 3}, {1, 2}, IN, 0}, // begin and end disagree
        {{1, 2}, {1, 2, 3}, {1, 2}, OUT, 0},
    };
    for (const Case &c : cases) {
        zoLogDbQueryDestruct(q_);
        q_ = zoLogDbQueryConstruct();
        ZoLogDbConstraint *k = constraint(9, c.inOut);
        tuple(k, c.begin, c.end);
        // The checker takes a count and five separate values, so shorter records are padded with
        // zeros that the count excludes. A table record may hold at most five fields.
        uint32_t v[5] = {};
        std::copy(c.record.begin(), c.record.end(), v);
        EXPECT_EQ(zoLogDbConstraintCheckValTupleForSubCategory(k, static_cast<uint32_t>(c.record.size()),
                                                               v[0], v[1], v[2], v[3], v[4]),
                  c.want)
            << testing::PrintToString(c.begin) << testing::PrintToString(c.end)
            << testing::PrintToString(c.record) << c.inOut;
    }
}

// A position is a day and a record number, compared by day first: going backward, 20200105/3 to
// 20200101/9 is valid although 9 is greater than 3. 0/0 and N/N are the open ends; half of such a
// pair, as in N/5 or 0/1, is refused.
TEST_F(QueryTest, ValidityRulesInOrder)
{
    constexpr uint32_t N = 0xFFFFFFFF;
    struct Case {
        uint32_t dir, startDay, startRec, stopDay, stopRec;
        int valid;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0, 1},          // 0/0 forward: valid whatever the stop
        {0, 0, 0, 20200101, 7, 1},
        {0, 0, 5, N, N, 0},          // 0/5 is not a position
        {1, 0, 0, 0, 0, 0},          // 0/0 must go forward
        {1, N, N, 0, 0, 1},
        {1, N, 5, 0, 0, 0},
        {0, N, N, N, N, 0},
        {1, 20200101, 3, 20200102, 0, 0}, // backward start before stop
        {0, 20200102, 3, 20200101, 9, 0}, // forward stop before start
        {0, 20200101, 3, 20200101, 2, 0},
        {0, 20200101, 3, N, N, 1},
        {0, 20200101, 3, N, 5, 0},
        {1, 20200101, 3, 0, 0, 1},
        {1, 20200101, 3, 0, 1, 0},
        {1, 20200101, 3, N, N, 0},
        {1, 20200105, 3, 20200101, 9, 1},
        {2, 20200101, 3, 20200102, 0, 1}, // another direction skips the order rule
    };
    for (const Case &c : cases) {
        // Written to the field directly because zoLogDbQuerySetDirEnum can move an unset stop when
        // it sets forward, which would change the row under test. All five inputs are overwritten
        // per row, so one query serves the whole table.
        q_->direction = static_cast<uint8_t>(c.dir);
        zoLogDbQuerySetStartDayId(q_, c.startDay);
        zoLogDbQuerySetStartRecordId(q_, c.startRec);
        zoLogDbQuerySetStopDayId(q_, c.stopDay);
        zoLogDbQuerySetStopRecordId(q_, c.stopRec);
        EXPECT_EQ(zoLogDbQueryIsValid(q_), c.valid)
            << c.dir << " " << c.startDay << "/" << c.startRec << " " << c.stopDay << "/" << c.stopRec;
    }
}

// The window spans all time ranges together, from the lowest begin to the highest end, with gaps
// included. Here 200..300, 50..60 and 500..400, read as 400..500, give 50..500.
TEST_F(QueryTest, TimeWindow)
{
    uint32_t start = 0, end = 0;
    int found = -1;
    // Having no time constraint is not an error: the call returns 0 and clears found, and start
    // and end then carry no window.
    ASSERT_EQ(zoLogDbQueryGetStartEndTime(q_, &start, &end, &found), 0);
    EXPECT_EQ(found, 0);
    ZoLogDbConstraint *t1 = constraint(3, IN);
    range(t1, 200, 300);
    range(t1, 50, 60);
    ZoLogDbConstraint *t2 = constraint(3, IN);
    range(t2, 500, 400); // swapped
    constraint(0, OUT);  // another column changes nothing
    ASSERT_EQ(zoLogDbQueryGetStartEndTime(q_, &start, &end, &found), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(start, 50u);
    EXPECT_EQ(end, 500u);
    // An "out" or range-less time constraint leaves the window open.
    for (bool out : {true, false}) {
        zoLogDbQueryDestruct(q_);
        q_ = zoLogDbQueryConstruct();
        range(constraint(3, IN), 200, 300);
        ZoLogDbConstraint *other = constraint(3, out ? OUT : IN);
        if (out) {
            range(other, 250, 260);
        }
        // found is still 1 from the check above on the first pass, so the call has to clear it.
        // One open time constraint is enough to drop the window that 200..300 alone would give.
        ASSERT_EQ(zoLogDbQueryGetStartEndTime(q_, &start, &end, &found), 0);
        EXPECT_EQ(found, 0) << out;
    }
}

// Compares the whole printed query character by character, including its uneven spacing and
// spelling, so a change to the format shows up here. Direction and start record are left at their
// defaults, forward and 0.
TEST_F(QueryTest, TextForm)
{
    zoLogDbQuerySetNumResponses(q_, 100);
    zoLogDbQuerySetStartDayId(q_, 20200101);
    zoLogDbQuerySetStopDayId(q_, 20200102);
    zoLogDbQuerySetStopRecordId(q_, 9);
    ZoLogDbConstraint *port = constraint(12, IN);
    range(port, 22, 80);
    ZoLogDbConstraint *v6 = constraint(50, OUT);
    text(v6, "::1", "::2");
    ZoLogDbConstraint *sub = constraint(9, IN);
    // Begin and end compare equal through the wildcard, so the text shows the begin alone and no
    // end.
    tuple(sub, {1, W}, {1, 5});
    // A tuple range with neither end set prints an error marker instead of values.
    zoLogDbRangeConstruct(sub);
    range(constraint(0, IN), 1, 2);
    char buf[2048];
    // Filled with non-zero bytes so that a missing terminator would show as trailing x's in the
    // comparison.
    memset(buf, 'x', sizeof buf);
    // Column names are fetched from zoConstraintGetName, so renaming a column does not break this
    // test.
    const std::string want =
        "\t:command (getLogs)\n\t:request (\n\t\t:direction (forward)\n\t\t:numberToReturn (100)\n"
        "\t\t:startDay (20200101)\n\t\t:startRecordNum (0)\n\t\t:stopDay (20200102)\n"
        "\t\t:stopRecordNUm (9)\n\t\t:queryFilter ( :  # constraints  4\n"
        "\t\t\t:columnName (\"" + std::string(zoConstraintGetName(12)) + "\") \n\t\t\t:inOut (in)\n\t\t\t:ranges (\n"
        "\t\t\t     : (  # 0\n\t\t\t\t:begin (22)\n\t\t\t\t:end  (80)\n\t\t\t\t)\n\t\t)\n"
        "\t\t\t:columnName (\"" + std::string(zoConstraintGetName(50)) + "\") \n\t\t\t:inOut (out)\n\t\t\t:ranges (\n"
        "\t\t\t     : (  # 0\n\t\t\t\t:begin (\"::1\")\n\t\t\t\t:end (\"::2\")\n\t\t\t\t)\n\t\t)\n"
        "\t\t\t:columnName (\"" + std::string(zoConstraintGetName(9)) + "\") \n\t\t\t:inOut (in)\n\t\t\t:ranges (\n"
        "\t\t\t     : (  # 0\n\t\t\t\t:begin  (\"1,-1\")\n\t\t\t\t)\n"
        "\t\t\t     : (  # 1\n\t\t\t\t:begin (\"ERROR:-noTuple\")\n\t\t\t\t)\n\t\t)\n"
        "\t\t\t:columnName (\"" + std::string(zoConstraintGetName(0)) + "\") \n\t\t\t:inOut (in)\n\t\t\t:ranges (\n"
        "\t\t\t     : (  # 0\n\t\t\t\tbegin (1)\n\t\t\t\tend (2)\n\t\t\t\t)\n\t\t)\n"
        "\t)\n";
    EXPECT_EQ(std::string(zoLogDbQueryFormat(q_, buf, sizeof buf)), want);

    TraceCapture capture;
    char small[50];
    memset(small, 'x', sizeof small);
    EXPECT_EQ(zoLogDbQueryFormat(q_, small, sizeof small), small);
    // A 50-byte buffer takes the first 49 characters and the terminator. Truncation still returns
    // the buffer and is reported by a trace message.
    EXPECT_EQ(std::string(small), want.substr(0, 49));
    EXPECT_TRUE(capture.contains("reach the end of buff, quit copy!"));
}

TEST_F(QueryTest, PlanHolderTransferAndDestruct)
{
    ZoLogDbQuery *other = zoLogDbQueryConstruct();
    q_->planFlags = ZO_LOGDB_QUERY_PLAN_NO_INDEX;
    q_->nonIndexed = zoVectorConstruct("nonIndexed_v", 2);
    ZoLogDbQuery *source = zoLogDbQueryConstruct();
    // constraint() builds into q_, so source takes its place while the two constraints are made
    // and is swapped back afterwards. That way the originals belong to a query that can be
    // destructed apart from the copies.
    std::swap(source, q_);
    ZoLogDbConstraint *user = constraint(40, OUT);
    text(user, "alice");
    ZoLogDbConstraint *sub = constraint(9, IN);
    tuple(sub, {1, 2}, {1, 5});
    std::swap(source, q_);
    for (ZoLogDbConstraint *c : {user, sub}) {
        zoVectorInsertBack(q_->nonIndexed, zoLogDbConstraintCopy(c));
    }
    // The copies stand alone: the originals go, the copies still check.
    zoLogDbQueryDestruct(source);
    const auto *userCopy = static_cast<ZoLogDbConstraint *>(zoVectorGetData(q_->nonIndexed, 0));
    const auto *subCopy = static_cast<ZoLogDbConstraint *>(zoVectorGetData(q_->nonIndexed, 1));
    EXPECT_EQ(zoLogDbConstraintCheckValString(userCopy, "alice"), 0);
    EXPECT_EQ(zoLogDbConstraintCheckValString(userCopy, "bob"), 1);
    EXPECT_EQ(zoLogDbConstraintCheckValTuple(subCopy, 2, 1, 3, 0, 0, 0), 1);
    EXPECT_EQ(zoLogDbConstraintCheckValTuple(subCopy, 2, 1, 6, 0, 0, 0), 0);
    // Moves the plan flags and the vector of copies to other. The source pointer must end up null,
    // or both queries would release the same vector.
    EXPECT_EQ(zoLogDbQueryIndexTransfer(q_, other), 0);
    EXPECT_EQ(q_->nonIndexed, nullptr);
    EXPECT_EQ(other->planFlags, uint32_t{ZO_LOGDB_QUERY_PLAN_NO_INDEX});
    // other already holds a vector, so a second transfer is refused even though q_ has none left
    // to give. A null source, on the next line, counts as nothing to do.
    EXPECT_EQ(zoLogDbQueryIndexTransfer(q_, other), -1) << "would overwrite";
    EXPECT_EQ(zoLogDbQueryIndexTransfer(nullptr, q_), 0);
    // other now holds the copies and is not known to the fixture, so the test destructs it itself.
    EXPECT_EQ(zoLogDbQueryDestruct(other), 0);
}

} // namespace
