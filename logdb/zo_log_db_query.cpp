/*
 * Holds a log query in memory and tests column values against it. A query owns a vector of
 * constraints, a constraint owns a vector of ranges, and a range owns copies of its strings and
 * tuples, so destructing the query releases the whole tree. A constraint should get its enum
 * before its ranges are constructed, because the enum selects the range tag that a new range takes
 * over. The check functions return 1 when a value passes and 0 when it does not, and they share
 * one rule for "in" and "out". The query also carries an index plan that can be moved to another
 * query or dropped on its own, and there are functions to validate its start, stop and direction,
 * to extract its time bounds and to print it.
 */
#include "logdb/zo_log_db_query.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_string.h"
#include "logdb/zo_log_db_ixop.h"
#include "logdb/zo_meta_data.h"

#define QUERY_TRACE(level, ...) ZO_TRACE(logDbLinkSupport_level, level, __VA_ARGS__)

namespace
{

// As a day or record number this stands for the open upper end. In the time bounds it is the
// starting minimum that the first real value replaces.
constexpr uint32_t allOnes = 0xFFFFFFFF;

// Releases both owned pointers whatever the range's tag is, so changing a constraint's tag later
// cannot leak a value. Ranges come from bvCalloc, so a pointer that was not set is null here.
void freeSlot(ZoLogDbRangeSlot *slot)
{
    zoStringDestruct(slot->str);
    slot->str = nullptr;
    bvFree(slot->tuple);
    slot->tuple = nullptr;
}

void freeRange(void *element, void *user)
{
    (void)user;
    auto *r = static_cast<ZoLogDbRange *>(element);
    freeSlot(&r->begin);
    freeSlot(&r->end);
    bvFree(r);
}

int destroyConstraint(ZoLogDbConstraint *c)
{
    int result = 0;
    // A failure to destruct the ranges is reported, but the constraint itself is still freed. The
    // caller must not touch it again after either result.
    if (c->ranges != nullptr && zoVectorDestruct(c->ranges, freeRange, nullptr) != 0) {
        QUERY_TRACE(ZO_PRINTER_ERROR, "zoVectorDestruct - failed to destruct range vector\n");
        result = -1;
    }
    bvFree(c);
    return result;
}

// Vector element functions cannot report; the failure is kept in user.
void destroyConstraintElement(void *element, void *user)
{
    // The flag is set on failure and not reset on success, so one bad element among many is still
    // visible once the vector has been walked.
    if (destroyConstraint(static_cast<ZoLogDbConstraint *>(element)) != 0) {
        *static_cast<int *>(user) = -1;
    }
}

bool isIPv6Column(uint32_t constraintEnum)
{
    // These four columns hold addresses that are compared as a range from begin to end; other
    // string columns use the begin value alone. The same numbers must stay among the string
    // columns in constraintEnumToRangeTag.
    return constraintEnum >= 50 && constraintEnum <= 53;
}

// The index must be below rangeCount, which also covers a missing vector by returning 0 for it.
const ZoLogDbRange *rangeAt(const ZoLogDbConstraint *c, uint32_t i)
{
    return static_cast<const ZoLogDbRange *>(zoVectorGetData(c->ranges, i));
}

uint32_t rangeCount(const ZoLogDbConstraint *c)
{
    return c->ranges != nullptr ? zoVectorNumElements(c->ranges) : 0;
}

// "in": a containing range passes; "out": it fails.
int verdict(const ZoLogDbConstraint *c, bool contained)
{
    // Any value other than the "out" constant counts as "in". For "in", contained gives 1 and not
    // contained 0; for "out" the two are exchanged.
    const bool in = c->inOut != ZO_LOGDB_CONSTRAINT_OUT;
    return contained == in ? 1 : 0;
}

// A constraint without ranges lets the record through for "in" and "out" alike, so it does not
// filter at all.
int noRanges()
{
    QUERY_TRACE(ZO_PRINTER_WARN, "constraint has no ranges! - why?\n");
    return 1;
}

// Ranges are alternatives: the first one that contains the value settles the result, and the "not
// contained" verdict is reached after all of them have failed.
int checkScalar(const ZoLogDbConstraint *c, uint32_t value, uint32_t mask)
{
    const uint32_t n = rangeCount(c);
    if (n == 0) {
        return noRanges();
    }
    // The mask is applied to the value and to both ends, so bits above the column's width play no
    // part. With the 16-bit mask a value of 65616 is compared as 80.
    value &= mask;
    for (uint32_t i = 0; i < n; i++) {
        const ZoLogDbRange *r = rangeAt(c, i);
        uint32_t lo = r->begin.val & mask;
        uint32_t hi = r->end.val & mask;
        // Ends given the wrong way round are exchanged on local copies: begin 20 and end 10 accept
        // 10 to 20, and the stored range stays as it was.
        if (lo > hi) {
            QUERY_TRACE(ZO_PRINTER_WARN, "range startVal(%u) > endVal(%u)\n", lo, hi);
            std::swap(lo, hi);
        }
        if (lo <= value && value <= hi) {
            return verdict(c, true);
        }
    }
    return verdict(c, false);
}

// Tuples are read through this view so that a count past five never reads
// beyond the values.
struct TupleView {
    uint32_t count;
    const uint32_t *values;
};

// The view borrows the tuple's values, so it must not outlive the tuple.
TupleView viewOf(const ZoLogDbTuple *t)
{
    return {std::min<uint32_t>(t->count, ZO_LOGDB_TUPLE_MAX_FIELDS), t->values};
}

bool wild(uint32_t v)
{
    return v == ZO_LOGDB_TUPLE_WILDCARD;
}

// Compares field by field, where a wildcard in begin matches whatever the record has. A wildcard
// value in the record gets no such treatment.
bool exactTuple(TupleView rec, TupleView begin)
{
    if (rec.count != begin.count) {
        QUERY_TRACE(ZO_PRINTER_ERROR, "logTuple->count %d != queryTuple->count %d\n",
                    static_cast<int>(rec.count), static_cast<int>(begin.count));
        // A longer record is refused because begin has no values for its extra fields. A shorter
        // one is compared on the fields it has: {6} against {6, 80} is logged and still matches.
        if (rec.count > begin.count) {
            return false;
        }
    }
    for (uint32_t i = 0; i < rec.count; i++) {
        if (!wild(begin.values[i]) && rec.values[i] != begin.values[i]) {
            return false;
        }
    }
    return true;
}

// 1 contained, 0 not, -1 the range's tuples disagree on their counts.
int tupleRangeContains(const ZoLogDbRange *r, TupleView rec)
{
    // A range without a begin tuple contains nothing, even if an end tuple was set.
    if (r->begin.tuple == nullptr) {
        return 0;
    }
    const TupleView begin = viewOf(r->begin.tuple);
    if (r->end.tuple == nullptr) {
        // A range given by one tuple means that tuple.
        return exactTuple(rec, begin) ? 1 : 0;
    }
    const TupleView end = viewOf(r->end.tuple);
    if (begin.count != end.count) {
        QUERY_TRACE(ZO_PRINTER_ERROR, "beginTuple->count %d != queryTuple->count %d\n",
                    static_cast<int>(begin.count), static_cast<int>(end.count));
        return -1;
    }
    // The first field where both ends hold a value and differ decides which tuple is the lower
    // one. For {6, 80} and {6, 20} the first fields are equal, the second has 80 > 20, and so the
    // end tuple becomes the low side.
    int order = 0; // 0 equal, 1 ordered, 2 reversed
    for (uint32_t i = 0; i < begin.count && order == 0; i++) {
        if (wild(begin.values[i]) || wild(end.values[i]) || begin.values[i] == end.values[i]) {
            continue;
        }
        order = begin.values[i] > end.values[i] ? 2 : 1;
    }
    // No field orders the two tuples, so the range means a single tuple, and begin supplies its
    // values.
    if (order == 0) {
        return exactTuple(rec, begin) ? 1 : 0;
    }
    const TupleView low = order == 1 ? begin : end;
    const TupleView high = order == 1 ? end : begin;
    if (rec.count != low.count) {
        QUERY_TRACE(ZO_PRINTER_ERROR, "beginTuple->count %d != testTuple->count %d\n",
                    static_cast<int>(low.count), static_cast<int>(rec.count));
        return 0;
    }
    // Each field is tested against its own two limits, not as part of one combined number. {1, 10}
    // to {3, 20} contains {2, 15} but not {2, 25}. A wildcard on either side leaves that field
    // open.
    for (uint32_t i = 0; i < rec.count; i++) {
        if (wild(low.values[i]) || wild(high.values[i])) {
            continue;
        }
        if (rec.values[i] < low.values[i] || rec.values[i] > high.values[i]) {
            return 0;
        }
    }
    return 1;
}

int checkTuple(const ZoLogDbConstraint *c, uint32_t count, const uint32_t values[5])
{
    const uint32_t n = rangeCount(c);
    if (n == 0) {
        return noRanges();
    }
    // The count comes from the caller while the array has five values, so it is capped before
    // anything is read.
    const TupleView rec{std::min<uint32_t>(count, ZO_LOGDB_TUPLE_MAX_FIELDS), values};
    for (uint32_t i = 0; i < n; i++) {
        const int contained = tupleRangeContains(rangeAt(c, i), rec);
        // Malformed ranges fail the record outright, for "out" constraints too, and later ranges
        // are not looked at. An earlier range that contained the record has already returned its
        // verdict.
        if (contained < 0) {
            QUERY_TRACE(ZO_PRINTER_ERROR, "error in comparing start and end tuple!\n");
            return 0;
        }
        if (contained == 1) {
            return verdict(c, true);
        }
    }
    return verdict(c, false);
}

// Replaces the slot's string with a copy, so the caller keeps ownership of value. A null value
// clears the slot. The old string is released first, so value must not be the slot's own string.
int setString(ZoLogDbRangeSlot *slot, const ZoString *value)
{
    zoStringDestruct(slot->str);
    slot->str = nullptr;
    if (value == nullptr) {
        return 0;
    }
    slot->str = zoStringConstruct();
    if (slot->str == nullptr) {
        QUERY_TRACE(ZO_PRINTER_ERROR, "zoStringConstruct\n");
        return -1;
    }
    zoStringCopy(value, slot->str);
    return 0;
}

// Same contract as setString: the tuple is copied, null clears the slot, and value must not be the
// tuple that the slot already holds. After a failed allocation the slot is left empty.
int setTuple(ZoLogDbRangeSlot *slot, const ZoLogDbTuple *value)
{
    bvFree(slot->tuple);
    slot->tuple = nullptr;
    if (value == nullptr) {
        return 0;
    }
    slot->tuple = static_cast<ZoLogDbTuple *>(bvMalloc(sizeof(ZoLogDbTuple)));
    if (slot->tuple == nullptr) {
        return -1;
    }
    *slot->tuple = *value;
    return 0;
}

// Appends one piece of the text form; false once the text must end.
class TextForm {
public:
    TextForm(char *buf, size_t size) : buf_(buf), size_(size) {}
    bool add(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        // The end is final. Once a piece has failed or filled the buffer, later calls write
        // nothing, so callers can chain pieces with && and stop at the first false.
        if (done_) {
            return false;
        }
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(buf_ + pos_, size_ - pos_, format, args);
        va_end(args);
        // Covers an output error and also a piece that produces no characters, since vsnprintf
        // returns the length without the terminator.
        if (n < 1) {
            QUERY_TRACE(ZO_PRINTER_ERROR,
                        "There is problem for copying over string with zoSnprintf, quit copy!\n");
            done_ = true;
            return false;
        }
        // vsnprintf returns the length it wanted, not what fitted, so pos_ can pass the end of the
        // buffer. In a buffer of 10 a piece of 12 characters sets it to 12, and the test below
        // then bars further writes. A piece of exactly 9 characters fits completely and ends the
        // text as well.
        pos_ += static_cast<size_t>(n);
        if (pos_ >= size_ - 1) {
            QUERY_TRACE(ZO_PRINTER_ERROR, "reach the end of buff, quit copy!\n");
            done_ = true;
            return false;
        }
        return true;
    }

private:
    char *buf_;
    size_t size_;
    size_t pos_ = 0;
    bool done_ = false;
};

const char *text(const ZoString *s)
{
    return s != nullptr ? s->chars : "";
}

// Returns false only when the text must end. The constraint's current tag chooses the form, not
// the tag stored in the range, so both follow a later change of the enum.
bool formatRange(TextForm &t, const ZoLogDbConstraint *c, const ZoLogDbRange *r)
{
    switch (c->rangeTag) {
    case QUERY_RANGE_UINT32:
        return t.add("\t\t\t\tbegin (%u)\n", r->begin.val) && t.add("\t\t\t\tend (%u)\n", r->end.val);
    case QUERY_RANGE_UINT16:
        return t.add("\t\t\t\t:begin (%u)\n", r->begin.val & 0xFFFF) &&
               t.add("\t\t\t\t:end  (%u)\n", r->end.val & 0xFFFF);
    case QUERY_RANGE_UINT8:
        return t.add("\t\t\t\t:begin (%u)\n", r->begin.val & 0xFF) &&
               t.add("\t\t\t\t:end (%u)\n", r->end.val & 0xFF);
    case QUERY_RANGE_STRING:
    case QUERY_RANGE_SUBSTRING:
        if (!t.add("\t\t\t\t:begin (\"%s\")\n", text(r->begin.str))) {
            return false;
        }
        // The end is printed for address columns alone, because the other string columns are
        // matched on begin.
        return !isIPv6Column(c->constraintEnum) || t.add("\t\t\t\t:end (\"%s\")\n", text(r->end.str));
    case QUERY_RANGE_TUPLE: {
        if (r->begin.tuple == nullptr) {
            return t.add("\t\t\t\t:begin (\"ERROR:-noTuple\")\n");
        }
        const TupleView v = viewOf(r->begin.tuple);
        if (!t.add("\t\t\t\t:begin  (\"")) {
            return false;
        }
        for (uint32_t i = 0; i < v.count; i++) {
            // A comma follows each value but the last, so {6, 80} comes out as 6,80.
            if (!t.add(i + 1 < v.count ? "%d," : "%d", static_cast<int>(v.values[i]))) {
                return false;
            }
        }
        return t.add("\")\n");
    }
    default:
        QUERY_TRACE(ZO_PRINTER_ERROR, " #  unrecognized constraint enum %u\n", c->constraintEnum);
        // An unknown tag is logged and adds no text, and returning true lets the rest of the query
        // still be printed.
        return true;
    }
}

} // namespace

// Decides how a column's ranges are stored, compared and printed. A number outside the lists gives
// QUERY_RANGE_NONE, and callers get no other sign that the column is unknown.
uint32_t constraintEnumToRangeTag(uint32_t e)
{
    switch (e) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 10: case 11: case 14: case 15:
    case 32: case 33: case 34: case 35: case 37: case 38: case 39: case 49: case 58: case 59:
        return QUERY_RANGE_UINT32;
    case 12: case 13: case 16: case 17: case 18: case 24:
        return QUERY_RANGE_UINT16;
    case 8: case 21: case 23: case 25: case 26: case 27: case 28: case 29: case 30: case 31:
    case 36:
        return QUERY_RANGE_UINT8;
    case 40: case 42: case 43: case 44: case 45: case 46: case 48: case 50: case 51: case 52:
    case 53:
        return QUERY_RANGE_STRING;
    case 41: case 47:
        return QUERY_RANGE_SUBSTRING;
    case 6: case 7: case 9: case 19: case 20: case 22:
        return QUERY_RANGE_TUPLE;
    default:
        return QUERY_RANGE_NONE;
    }
}

ZoLogDbQuery *zoLogDbQueryConstruct(void)
{
    // Zeroed memory matters here: the plan pointers start out null, so the destructor can run on a
    // query that is only half built, as it does below when the vector cannot be made.
    auto *q = static_cast<ZoLogDbQuery *>(bvCalloc(1, sizeof(ZoLogDbQuery)));
    if (q == nullptr) {
        QUERY_TRACE(ZO_PRINTER_ERROR, "zoCalloc(1, %u) failed\n", static_cast<unsigned>(sizeof(ZoLogDbQuery)));
        return nullptr;
    }
    q->collapseField = ZO_CONSTRAINT_COMMENT_ENUM;
    q->constraints = zoVectorConstruct("constraint_v", 10);
    if (q->constraints == nullptr) {
        QUERY_TRACE(ZO_PRINTER_ERROR, "zoVectorConstruct - failed\n");
        zoLogDbQueryDestruct(q);
        return nullptr;
    }
    return q;
}

// Carries on after a failure so that the remaining parts are still released, and reports -1 if any
// step failed. The query is gone in either case; null is accepted and gives 0.
int zoLogDbQueryDestruct(ZoLogDbQuery *query)
{
    if (query == nullptr) {
        return 0;
    }
    int result = 0;
    if (query->constraints != nullptr) {
        int elements = 0;
        if (zoVectorDestruct(query->constraints, destroyConstraintElement, &elements) != 0) {
            QUERY_TRACE(ZO_PRINTER_ERROR, "zoVectorDestruct - failed to destruct constraint vector\n");
            result = -1;
        }
        if (elements != 0) {
            result = -1;
        }
    }
    // The plan has its own vector of constraints, which is destroyed element by element like the
    // query's. One constraint must therefore not be in both vectors, or it would be freed twice;
    // zoLogDbConstraintCopy makes a separate one.
    if (zoLogDbQueryIndexDestruct(query) != 0) {
        result = -1;
    }
    bvFree(query);
    return result;
}

// Clears the plan fields without releasing them. It suits a query whose plan is unset or has just
// been handed over; zoLogDbQueryIndexDestruct is the call that frees a plan.
ZoLogDbQuery *zoLogDbQueryIndexInit(ZoLogDbQuery *query)
{
    if (query != nullptr) {
        query->planFlags = 0;
        query->planTop = nullptr;
        query->nonIndexed = nullptr;
    }
    return query;
}

int zoLogDbQueryIndexTransfer(ZoLogDbQuery *from, ZoLogDbQuery *to)
{
    // The target must have no plan yet, because overwriting its pointers would lose the only
    // reference to what they own. The source is left untouched when this is refused.
    if (to == nullptr || to->planTop != nullptr || to->nonIndexed != nullptr) {
        QUERY_TRACE(ZO_PRINTER_ERROR, "Cannot overwrite index, memory leak\n");
        return -1;
    }
    if (from == nullptr) {
        return 0;
    }
    to->planFlags = from->planFlags;
    to->planTop = from->planTop;
    to->nonIndexed = from->nonIndexed;
    // Ownership has moved, so the source forgets its pointers; otherwise destructing both queries
    // would free the plan twice.
    zoLogDbQueryIndexInit(from);
    return 0;
}

// Drops the plan and leaves the rest of the query usable. The pointers are reset, so a second call
// finds nothing to free and the query can receive a new plan.
int zoLogDbQueryIndexDestruct(ZoLogDbQuery *query)
{
    if (query == nullptr) {
        return 0;
    }
    query->planFlags = 0;
    zoLogDbIXOPDestruct(query->planTop);
    query->planTop = nullptr;
    if (query->nonIndexed == nullptr) {
        return 0;
    }
    int elements = 0;
    int result = zoVectorDestruct(query->nonIndexed, destroyConstraintElement, &elements);
    query->nonIndexed = nullptr;
    return result != 0 || elements != 0 ? -1 : 0;
}

void zoLogDbQuerySetCompanyId(ZoLogDbQuery *q, uint32_t v) { q->companyId = v; }
uint32_t zoLogDbQueryGetCompanyId(const ZoLogDbQuery *q) { return q->companyId; }
void zoLogDbQuerySetNumResponses(ZoLogDbQuery *q, uint32_t v) { q->numResponses = v; }
uint32_t zoLogDbQueryGetNumResponses(const ZoLogDbQuery *q) { return q->numResponses; }
void zoLogDbQuerySetStartDayId(ZoLogDbQuery *q, ZoDayId v) { q->startDay = v; }
ZoDayId zoLogDbQueryGetStartDayId(const ZoLogDbQuery *q) { return q->startDay; }
void zoLogDbQuerySetStartRecordId(ZoLogDbQuery *q, uint32_t v) { q->startRecord = v; }
uint32_t zoLogDbQueryGetStartRecordId(const ZoLogDbQuery *q) { return q->startRecord; }
void zoLogDbQuerySetStopDayId(ZoLogDbQuery *q, ZoDayId v) { q->stopDay = v; }
ZoDayId zoLogDbQueryGetStopDayId(const ZoLogDbQuery *q) { return q->stopDay; }
void zoLogDbQuerySetStopRecordId(ZoLogDbQuery *q, uint32_t v) { q->stopRecord = v; }
uint32_t zoLogDbQueryGetStopRecordId(const ZoLogDbQuery *q) { return q->stopRecord; }
uint32_t zoLogDbQueryGetDirEnum(const ZoLogDbQuery *q) { return q->direction; }

// Set the stop before the direction if it is to differ from the default. A forward query whose
// stop is still 0/0 gets the open upper end here, while a stop that was set earlier is kept. A
// stop set afterwards replaces that default.
void zoLogDbQuerySetDirEnum(ZoLogDbQuery *q, uint32_t direction)
{
    q->direction = static_cast<uint8_t>(direction);
    // An unset stop reaches the newest record going forward; going
    // backward 0/0 already is the oldest.
    if (q->stopDay == 0 && q->stopRecord == 0 && q->direction == ZO_LOGDB_QUERY_FORWARD) {
        q->stopDay = allOnes;
        q->stopRecord = allOnes;
    }
}

uint32_t zoLogDbQueryGetNumConstraints(const ZoLogDbQuery *q)
{
    return q->constraints != nullptr ? zoVectorNumElements(q->constraints) : 0;
}

// The result is cleared first, so it is null whenever -1 is returned. The constraint still belongs
// to the query and must not be destructed by the caller.
int zoLogDbQueryGetNthConstraint(const ZoLogDbQuery *q, uint32_t index, ZoLogDbConstraint **c)
{
    *c = nullptr;
    if (index >= zoLogDbQueryGetNumConstraints(q)) {
        QUERY_TRACE(ZO_PRINTER_ERROR, "zoVectorGetData(constraintVector, %u) failed\n", index);
        return -1;
    }
    *c = static_cast<ZoLogDbConstraint *>(zoVectorGetData(q->constraints, index));
    return 0;
}

// Finding nothing is not an error: the return value is 0 and *c is null, so callers have to test
// the pointer. If several constraints share the enum, the first one added is returned.
int zoLogDbQueryGetConstraint(const ZoLogDbQuery *q, uint32_t constraintEnum, ZoLogDbConstraint **c)
{
    *c = nullptr;
    const uint32_t n = zoLogDbQueryGetNumConstraints(q);
    for (uint32_t i = 0; i < n; i++) {
        ZoLogDbConstraint *each = nullptr;
        if (zoLogDbQueryGetNthConstraint(q, i, &each) != 0) {
            QUERY_TRACE(ZO_PRINTER_ERROR, "zoLogDbQueryGetNthConstraint(%u) failed\n", i);
            return -1;
        }
        if (each->constraintEnum == constraintEnum) {
            *c = each;
            return 0;
        }
    }
    return 0;
}

// With a query, the new constraint is added to it and the query owns it. With null it stands
// alone, and the caller has to release it with zoLogDbConstraintDestruct.
ZoLogDbConstraint *zoLogDbConstraintConstruct(ZoLogDbQuery *q)
{
    auto *c = static_cast<ZoLogDbConstraint *>(bvCalloc(1, sizeof(ZoLogDbConstraint)));
    if (c == nullptr) {
        QUERY_TRACE(ZO_PRINTER_ERROR, "zoCalloc(1, %u) failed\n",
                    static_cast<unsigned>(sizeof(ZoLogDbConstraint)));
        return nullptr;
    }
    c->query = q;
    c->ranges = zoVectorConstruct("range_v", 1);
    if (c->ranges == nullptr) {
        QUERY_TRACE(ZO_PRINTER_ERROR, "zoVectorConstruct - failed\n");
        bvFree(c);
        return nullptr;
    }
    if (q != nullptr && zoVectorInsertBack(q->constraints, c) != 0) {
        QUERY_TRACE(ZO_PRINTER_ERROR, "zoVectorInsertBack - failed\n");
        destroyConstraint(c);
        return nullptr;
    }
    return c;
}

// Makes a deep copy that the caller owns. It refers to the same query but is not added to that
// query's constraints, so destructing the query does not release it.
ZoLogDbConstraint *zoLogDbConstraintCopy(const ZoLogDbConstraint *c)
{
    ZoLogDbConstraint *copy = zoLogDbConstraintConstruct(nullptr);
    if (copy == nullptr) {
        return nullptr;
    }
    copy->constraintEnum = c->constraintEnum;
    copy->rangeTag = c->rangeTag;
    copy->inOut = c->inOut;
    copy->query = c->query;
    for (uint32_t i = 0; i < rangeCount(c); i++) {
        const ZoLogDbRange *from = rangeAt(c, i);
        // The new range joins the copy before its values are filled in. If a string or tuple then
        // fails to copy, destroying the copy also frees the half-filled range.
        ZoLogDbRange *to = zoLogDbRangeConstruct(copy);
        if (to == nullptr) {
            destroyConstraint(copy);
            return nullptr;
        }
        // The range's own tag is copied because it can differ from its constraint's, for instance
        // when the enum was changed after the range was made.
        to->tag = from->tag;
        to->begin.val = from->begin.val;
        to->end.val = from->end.val;
        if (setString(&to->begin, from->begin.str) != 0 || setString(&to->end, from->end.str) != 0 ||
            setTuple(&to->begin, from->begin.tuple) != 0 || setTuple(&to->end, from->end.tuple) != 0) {
            destroyConstraint(copy);
            return nullptr;
        }
    }
    return copy;
}

// Meant for constraints that no vector holds. One that a query still lists would be freed a second
// time together with that query.
void zoLogDbConstraintDestruct(ZoLogDbConstraint *c)
{
    if (c != nullptr) {
        destroyConstraint(c);
    }
}

uint32_t zoLogDbConstraintGetEnum(const ZoLogDbConstraint *c) { return c->constraintEnum; }

int zoLogDbConstraintSetEnum(ZoLogDbConstraint *c, uint32_t constraintEnum)
{
    const uint32_t tag = constraintEnumToRangeTag(constraintEnum);
    // A change of range type is logged but still carried out. Existing ranges keep their old tag
    // and their values.
    if (c->rangeTag != QUERY_RANGE_NONE && c->rangeTag != tag) {
        QUERY_TRACE(ZO_PRINTER_WARN, "Constraint QueryRangeTag had been changed c:%d\n",
                    static_cast<int>(constraintEnum));
    }
    c->constraintEnum = constraintEnum;
    c->rangeTag = tag;
    return 0;
}

uint32_t zoLogDbConstraintGetInOut(const ZoLogDbConstraint *c) { return c->inOut; }
void zoLogDbConstraintSetInOut(ZoLogDbConstraint *c, uint32_t inOut) { c->inOut = inOut; }
uint32_t zoLogDbConstraintGetNumRanges(const ZoLogDbConstraint *c) { return rangeCount(c); }

int zoLogDbConstraintGetNthRange(const ZoLogDbConstraint *c, uint32_t index, ZoLogDbRange **r)
{
    *r = nullptr;
    if (index >= rangeCount(c)) {
        QUERY_TRACE(ZO_PRINTER_ERROR, "zoVectorGetData(rangeVector, %u) failed\n", index);
        return -1;
    }
    *r = static_cast<ZoLogDbRange *>(zoVectorGetData(c->ranges, index));
    return 0;
}

// Adds an empty range that the constraint owns. It takes over the constraint's tag as it is now,
// so the enum should be set first.
ZoLogDbRange *zoLogDbRangeConstruct(ZoLogDbConstraint *c)
{
    auto *r = static_cast<ZoLogDbRange *>(bvCalloc(1, sizeof(ZoLogDbRange)));
    if (r == nullptr) {
        QUERY_TRACE(ZO_PRINTER_ERROR, "zoCalloc(1, %u) failed\n", static_cast<unsigned>(sizeof(ZoLogDbRange)));
        return nullptr;
    }
    r->tag = c->rangeTag;
    if (zoVectorInsertBack(c->ranges, r) != 0) {
        QUERY_TRACE(ZO_PRINTER_ERROR, "zoVectorInsertBack - failed\n");
        bvFree(r);
        return nullptr;
    }
    return r;
}

// Generates the four accessors for one integer type over the same 32-bit field. The mask on
// storing keeps the sign extension of a negative number out of the upper bits: -1 as int8_t is
// stored as 255, and the cast on reading turns it back into -1.
#define KVX_RANGE_SCALAR(Kind, type, mask)                                                         \
    type zoLogDbRangeGetStartVal##Kind(const ZoLogDbRange *r)                                      \
    {                                                                                              \
        return static_cast<type>(r->begin.val & (mask));                                           \
    }                                                                                              \
    type zoLogDbRangeGetEndVal##Kind(const ZoLogDbRange *r)                                        \
    {                                                                                              \
        return static_cast<type>(r->end.val & (mask));                                             \
    }                                                                                              \
    int zoLogDbRangeSetStartVal##Kind(ZoLogDbRange *r, type v)                                     \
    {                                                                                              \
        r->begin.val = static_cast<uint32_t>(v) & (mask);                                          \
        return 0;                                                                                  \
    }                                                                                              \
    int zoLogDbRangeSetEndVal##Kind(ZoLogDbRange *r, type v)                                       \
    {                                                                                              \
        r->end.val = static_cast<uint32_t>(v) & (mask);                                            \
        return 0;                                                                                  \
    }

// The signed kinds differ from the unsigned ones at this interface only. The check functions
// compare the stored bits as unsigned numbers, so an int8_t of -1 counts as 255 there.
KVX_RANGE_SCALAR(Int8, int8_t, 0xFFu)
KVX_RANGE_SCALAR(Uint8, uint8_t, 0xFFu)
KVX_RANGE_SCALAR(Int16, int16_t, 0xFFFFu)
KVX_RANGE_SCALAR(Uint16, uint16_t, 0xFFFFu)
KVX_RANGE_SCALAR(Uint32, uint32_t, 0xFFFFFFFFu)
#undef KVX_RANGE_SCALAR

ZoString *zoLogDbRangeGetStartValString(const ZoLogDbRange *r) { return r->begin.str; }
ZoString *zoLogDbRangeGetEndValString(const ZoLogDbRange *r) { return r->end.str; }
// These setters copy what they are given, whereas the getters return the range's own object, which
// is valid until it is set again or the range is destroyed.
int zoLogDbRangeSetStartValString(ZoLogDbRange *r, const ZoString *v) { return setString(&r->begin, v); }
int zoLogDbRangeSetEndValString(ZoLogDbRange *r, const ZoString *v) { return setString(&r->end, v); }
int zoLogDbRangeSetStartValTuple(ZoLogDbRange *r, const ZoLogDbTuple *v) { return setTuple(&r->begin, v); }
int zoLogDbRangeSetEndValTuple(ZoLogDbRange *r, const ZoLogDbTuple *v) { return setTuple(&r->end, v); }
const ZoLogDbTuple *zoLogDbRangeGetStartValTuple(const ZoLogDbRange *r) { return r->begin.tuple; }
const ZoLogDbTuple *zoLogDbRangeGetEndValTuple(const ZoLogDbRange *r) { return r->end.tuple; }

int zoLogDbConstraintCheckValUint32(const ZoLogDbConstraint *c, uint32_t value)
{
    return checkScalar(c, value, 0xFFFFFFFFu);
}

int zoLogDbConstraintCheckValUint16(const ZoLogDbConstraint *c, uint32_t value)
{
    return checkScalar(c, value, 0xFFFFu);
}

int zoLogDbConstraintCheckValUint8(const ZoLogDbConstraint *c, uint32_t value)
{
    return checkScalar(c, value, 0xFFu);
}

int zoLogDbConstraintCheckValString(const ZoLogDbConstraint *c, const char *value)
{
    // Without a value the record fails for "in" and "out" alike, before the test for a constraint
    // that has no ranges.
    if (value == nullptr) {
        return 0;
    }
    const uint32_t n = rangeCount(c);
    if (n == 0) {
        return noRanges();
    }
    const bool v6 = isIPv6Column(c->constraintEnum);
    for (uint32_t i = 0; i < n; i++) {
        const ZoLogDbRange *r = rangeAt(c, i);
        // A range that has no begin string cannot contain anything and is skipped, so an "out"
        // constraint made of such ranges lets the value pass.
        if (r->begin.str == nullptr) {
            continue;
        }
        bool contained = false;
        if (v6) {
            // Without an end the begin address serves as both limits, which reduces the range to
            // that one address.
            const char *end = r->end.str != nullptr ? r->end.str->chars : r->begin.str->chars;
            contained = zoIPv6Strcmp(value, r->begin.str->chars) >= 0 && zoIPv6Strcmp(value, end) <= 0;
        } else {
            contained = strcmp(value, r->begin.str->chars) == 0;
        }
        if (contained) {
            return verdict(c, true);
        }
    }
    return verdict(c, false);
}

int zoLogDbConstraintCheckValSubString(const ZoLogDbConstraint *c, const char *value)
{
    if (value == nullptr) {
        return 0;
    }
    const uint32_t n = rangeCount(c);
    if (n == 0) {
        return noRanges();
    }
    for (uint32_t i = 0; i < n; i++) {
        const ZoLogDbRange *r = rangeAt(c, i);
        // The value must contain the range's begin string, with upper and lower case kept apart.
        // The end string is not used.
        if (r->begin.str != nullptr && strstr(value, r->begin.str->chars) != nullptr) {
            return verdict(c, true);
        }
    }
    return verdict(c, false);
}

int zoLogDbConstraintCheckValTuple(const ZoLogDbConstraint *c, uint32_t count, uint32_t v0,
                                   uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4)
{
    const uint32_t values[5] = {v0, v1, v2, v3, v4};
    return checkTuple(c, count, values);
}

int zoLogDbConstraintCheckValTupleForSubCategory(const ZoLogDbConstraint *c, uint32_t count,
                                                 uint32_t v0, uint32_t v1, uint32_t v2, uint32_t v3,
                                                 uint32_t v4)
{
    return zoLogDbConstraintCheckValTuple(c, count, v0, v1, v2, v3, v4);
}

// Checks first that start and stop lie in the order of travel, and then that the two open ends, 0
// and all ones, are used with a direction that can leave or reach them.
int zoLogDbQueryIsValid(const ZoLogDbQuery *q)
{
    const bool forward = q->direction == ZO_LOGDB_QUERY_FORWARD;
    const bool backward = q->direction == ZO_LOGDB_QUERY_BACKWARD;
    // Within one day the record numbers decide: forward from 5/10 to 5/9 is refused, while from
    // 5/10 to 5/10 is accepted as a query for one position.
    if (forward && (q->stopDay < q->startDay ||
                    (q->stopDay == q->startDay && q->stopRecord < q->startRecord))) {
        QUERY_TRACE(ZO_PRINTER_DEBUG,
                    "start (%u/%u) must be less then stop (%u/%u) for FORWARD queries\n",
                    q->startDay, q->startRecord, q->stopDay, q->stopRecord);
        return ZO_FALSE;
    }
    if (backward && (q->startDay < q->stopDay ||
                     (q->startDay == q->stopDay && q->startRecord < q->stopRecord))) {
        QUERY_TRACE(ZO_PRINTER_ERROR,
                    "start (%u/%u) must be greater then stop (%u/%u) for BACKWARD queries\n",
                    q->startDay, q->startRecord, q->stopDay, q->stopRecord);
        return ZO_FALSE;
    }
    // Day 0 means the oldest end. A record number would have no meaning there, and the only way to
    // go from it is forward.
    if (q->startDay == 0) {
        if (q->startRecord != 0) {
            QUERY_TRACE(ZO_PRINTER_ERROR, "startLogNum must == 0 if startLogDay == 0\n");
            return ZO_FALSE;
        }
        if (!forward) {
            QUERY_TRACE(ZO_PRINTER_ERROR, "Dir must be FORWARD if startLogDay/Num == 0\n");
            return ZO_FALSE;
        }
        return ZO_TRUE;
    }
    // The mirror case: all ones is the newest end, needs the same value as record number, and can
    // only be left backward.
    if (q->startDay == allOnes) {
        if (q->startRecord != allOnes) {
            QUERY_TRACE(ZO_PRINTER_ERROR, "startLogNum must == -1 if startLogDay == -1\n");
            return ZO_FALSE;
        }
        if (!backward) {
            QUERY_TRACE(ZO_PRINTER_ERROR, "Dir must be BACKWARD if startLogDay/Num == -1\n");
            return ZO_FALSE;
        }
        return ZO_TRUE;
    }
    // Reached when the start is an ordinary day. An open stop at the oldest end can be met only by
    // going backward, and the one at the newest end below only by going forward.
    if (q->stopDay == 0) {
        if (q->stopRecord != 0) {
            QUERY_TRACE(ZO_PRINTER_ERROR, "stopLogNum must == 0 if stopLogDay == 0\n");
            return ZO_FALSE;
        }
        if (!backward) {
            QUERY_TRACE(ZO_PRINTER_ERROR, "Dir must be BACKWARD if stopLogDay/Num == 0\n");
            return ZO_FALSE;
        }
        return ZO_TRUE;
    }
    if (q->stopDay == allOnes) {
        if (q->stopRecord != allOnes) {
            QUERY_TRACE(ZO_PRINTER_ERROR, "stopLogNum must == -1 if stopLogDay == -1\n");
            return ZO_FALSE;
        }
        if (!forward) {
            QUERY_TRACE(ZO_PRINTER_ERROR, "Dir must be FORWARD if stopLogDay/Num == -1\n");
            return ZO_FALSE;
        }
    }
    return ZO_TRUE;
}

// Gives one span that encloses the ranges of all received-time constraints, so that days outside
// it need not be read. Ranges 100..200 and 50..80 give 50 to 200, gap included, which means
// records inside the span still have to be checked.
int zoLogDbQueryGetStartEndTime(const ZoLogDbQuery *q, uint32_t *start, uint32_t *end, int *found)
{
    *start = allOnes;
    *end = 0;
    *found = 0;
    uint32_t lo = allOnes;
    uint32_t hi = 0;
    bool any = false;
    const uint32_t n = zoLogDbQueryGetNumConstraints(q);
    for (uint32_t i = 0; i < n; i++) {
        ZoLogDbConstraint *c = nullptr;
        if (zoLogDbQueryGetNthConstraint(q, i, &c) != 0) {
            QUERY_TRACE(ZO_PRINTER_ERROR, "zoLogDbQueryGetNthConstraint(%u) failed\n", i);
            return -1;
        }
        if (c->constraintEnum != ZO_LOGDB_TIME_RECEIVED_ENUM) {
            continue;
        }
        // Only "in" ranges bound the records that can match; anything else
        // leaves the days untrimmed rather than drop a match.
        const uint32_t ranges = rangeCount(c);
        if (c->inOut == ZO_LOGDB_CONSTRAINT_OUT || ranges == 0) {
            // Returns success with *found still 0, even if an earlier constraint had already given
            // bounds. Those are held in locals for this reason and reach the caller only at the
            // end.
            return 0;
        }
        for (uint32_t j = 0; j < ranges; j++) {
            const ZoLogDbRange *r = rangeAt(c, j);
            // Both ends go into the minimum and the maximum, so a range stored the wrong way round
            // is handled as well.
            lo = std::min({lo, r->begin.val, r->end.val});
            hi = std::max({hi, r->begin.val, r->end.val});
        }
        any = true;
    }
    if (any) {
        *start = lo;
        *end = hi;
        *found = 1;
    }
    return 0;
}

// Writes the query as readable text and returns the caller's buffer. When the buffer fills up the
// text is cut off there, still terminated, and the return value does not show it; only the trace
// does.
char *zoLogDbQueryFormat(const ZoLogDbQuery *q, char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0) {
        return buffer;
    }
    buffer[size - 1] = 0;
    // Makes the buffer a valid empty string from the start, so returning early leaves nothing
    // unterminated.
    buffer[0] = 0;
    TextForm t(buffer, size);
    if (!t.add("\t:command (getLogs)\n") || !t.add("\t:request (\n") ||
        !t.add("\t\t:direction (%s)\n", q->direction == 0 ? "forward" : "backward") ||
        !t.add("\t\t:numberToReturn (%u)\n", q->numResponses) ||
        !t.add("\t\t:startDay (%u)\n", q->startDay) ||
        !t.add("\t\t:startRecordNum (%u)\n", q->startRecord) ||
        !t.add("\t\t:stopDay (%u)\n", q->stopDay) ||
        !t.add("\t\t:stopRecordNUm (%u)\n", q->stopRecord)) {
        return buffer;
    }
    const uint32_t n = zoLogDbQueryGetNumConstraints(q);
    if (!t.add("\t\t:queryFilter ( :  # constraints  %u\n", n)) {
        return buffer;
    }
    for (uint32_t i = 0; i < n; i++) {
        const auto *c = static_cast<const ZoLogDbConstraint *>(zoVectorGetData(q->constraints, i));
        if (!t.add("\t\t\t:columnName (\"%s\") \n", zoConstraintGetName(c->constraintEnum)) ||
            !t.add("\t\t\t:inOut (%s)\n", c->inOut != 0 ? "in" : "out") || !t.add("\t\t\t:ranges (\n")) {
            return buffer;
        }
        for (uint32_t j = 0; j < rangeCount(c); j++) {
            if (!t.add("\t\t\t     : (  # %u\n", j) || !formatRange(t, c, rangeAt(c, j)) ||
                !t.add("\t\t\t\t)\n")) {
                return buffer;
            }
        }
        if (!t.add("\t\t)\n")) {
            return buffer;
        }
    }
    t.add("\t)\n");
    return buffer;
}

// Prints through a temporary buffer, so a query longer than ZO_LOGDB_QUERY_PRINT_LEN is cut off.
// If the buffer cannot be allocated, nothing is printed.
void zoLogDbQueryPrint(const ZoLogDbQuery *q)
{
    char *block = static_cast<char *>(bvCalloc(1, ZO_LOGDB_QUERY_PRINT_LEN));
    if (block == nullptr) {
        return;
    }
    fputs(zoLogDbQueryFormat(q, block, ZO_LOGDB_QUERY_PRINT_LEN), stdout);
    bvFree(block);
}
