/*
 * Turns a request set into a ZoLogDbQuery and then works out which of its constraints the day
 * indexes can answer. zoLogDbQueryConstructFromSet fills in direction, count, positions and
 * constraints, and hands back either a complete query or NULL. zoLogDbQueryIndexConstruct runs
 * later on such a query: it builds a tree of index operations under planTop, puts copies of the
 * other constraints in nonIndexed, or sets ZO_LOGDB_QUERY_PLAN_NO_INDEX so that the day query
 * scans. An index key must select the same records as the record test, so a doubtful range is left
 * out of the tree. Three process-wide switches, read once from the environment, steer the plan and
 * its tracing.
 */
#include "logdb/zo_log_db_query_set.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_string.h"
#include "foundation/containers/zo_hash.h"
#include "mechs/set/set_text_writer.h"
#include "mechs/set/zo_set.h"
#include "logdb/zo_log_db_day_index.h"
#include "logdb/zo_log_db_ixop.h"
#include "logdb/zo_meta_data.h"

#define QS_TRACE(level, ...) ZO_TRACE(logDbLinkSupport_level, level, __VA_ARGS__)

// These initial values hold unless the environment names "on" or "off": tracing off, indexing on,
// validation off. zoLogDbQueryReadEnvironment writes them once, before the first plan looks at
// them.
int logDbQueryTraceConfigured = 0;
int logDbIndexingConfigured = 1;
int logDbIndexValidationConfigured = 0;

namespace
{

constexpr uint32_t allOnes = 0xFFFFFFFF;

// strtoul in base 10, refusing only values beyond 32 bits.
bool readDecimal(const char *text, uint32_t *out)
{
    // strtoull sets errno only on failure, so a stale ERANGE from an earlier call would otherwise
    // refuse a good number.
    errno = 0;
    const unsigned long long v = strtoull(text, nullptr, 10);
    // strtoull negates a signed text in 64 bits: "-1" comes back as 0xFFFFFFFFFFFFFFFF, passes the
    // lower bound and is cut to 0xFFFFFFFF. "-4294967296" is the lowest value accepted and gives
    // 0. The test for 0 lets "-0" through.
    const bool negative = strchr(text, '-') != nullptr;
    if (errno == ERANGE || (!negative && v > 0xFFFFFFFFull) ||
        (negative && v < 0xFFFFFFFF00000000ull && v != 0)) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

ZoHashElement *lookupColumn(ZoHash *columns, const char *name)
{
    return columns != nullptr && name != nullptr ? zoHashGetFirstElementWithKey(columns, name)
                                                 : nullptr;
}

// The hash values point to the uint32_t column numbers. An unknown name, a NULL name or a NULL
// hash returns false and leaves *out as it was.
bool columnEnum(ZoHash *columns, const char *name, uint32_t *out)
{
    ZoHashElement *e = lookupColumn(columns, name);
    if (e == nullptr) {
        return false;
    }
    *out = *static_cast<const uint32_t *>(zoHashGetVal(e));
    return true;
}

// The exact number of fields a tuple column takes. Other columns get 0, which
// zoLogDbQueryTupleParse can never satisfy, because even an empty text counts as one field.
uint32_t tupleFields(uint32_t constraintEnum)
{
    switch (constraintEnum) {
    case 6: case 9: case 19: return 2;
    case 7: return 3;
    case 20: return 4;
    case 22: return 5;
    default: return 0;
    }
}

// The range setters copy the string, so the temporary is destroyed here whether or not the setter
// succeeds. A NULL text still gives the slot a string object.
bool setText(ZoLogDbRange *range, bool begin, const char *text)
{
    ZoString *s = zoStringConstruct();
    if (s == nullptr) {
        QS_TRACE(2, "zoStringConstruct failed\n");
        return false;
    }
    if (zoStringSetViaStr(s, text != nullptr ? text : "") != 0) {
        QS_TRACE(2, "zoStringSetViaStr failed\n");
        zoStringDestruct(s);
        return false;
    }
    const int rc = begin ? zoLogDbRangeSetStartValString(range, s)
                         : zoLogDbRangeSetEndValString(range, s);
    zoStringDestruct(s);
    return rc == 0;
}

// The parsed tuple is only a carrier: the setter copies it and it is freed here on both outcomes.
// A NULL text fails in the parser, so an optional end has to be tested by the caller.
bool setTupleText(ZoLogDbRange *range, bool begin, const char *text, uint32_t fields)
{
    ZoLogDbTuple *t = zoLogDbQueryTupleParse(text, fields);
    if (t == nullptr) {
        return false;
    }
    const int rc = begin ? zoLogDbRangeSetStartValTuple(range, t)
                         : zoLogDbRangeSetEndValTuple(range, t);
    bvFree(t);
    return rc == 0;
}

// Reads one end of a numeric range. "min" is understood only as a begin and "max" only as an end,
// where it gives the column's largest value. Other numbers lose the bits above the mask: with mask
// 0xFF, "-1" becomes 255 and "300" becomes 44. The wide flag changes nothing but the trace text.
bool readNumber(const char *text, bool begin, uint32_t mask, uint32_t *out, bool wide)
{
    if (begin && strcmp(text, "min") == 0) {
        *out = 0;
        return true;
    }
    if (!begin && strcmp(text, "max") == 0) {
        *out = mask;
        return true;
    }
    if (!readDecimal(text, out)) {
        if (wide && begin) {
            QS_TRACE(2, "could not convert \"%s\" to integer\n", text);
        } else {
            QS_TRACE(2, "could not convert '%s' to integer\n", text);
        }
        return false;
    }
    *out &= mask;
    return true;
}

// Adds one range to the constraint and fills it from the set. On failure the range is not taken
// back; the false result travels up to zoLogDbQueryConstructFromSet, which destroys the whole
// query.
bool addRange(ZoLogDbConstraint *c, ZoSet *rangeSet, const char *columnName)
{
    ZoLogDbRange *range = zoLogDbRangeConstruct(c);
    if (range == nullptr) {
        QS_TRACE(2, "zoLogDbRangeConstruct failed\n");
        return false;
    }
    const uint32_t tag = c->rangeTag;
    const char *begin = zoSetGetName(rangeSet, "begin");
    const char *end = zoSetGetName(rangeSet, "end");
    if (tag == QUERY_RANGE_NONE) {
        QS_TRACE(2, "Cannot convert constraint to range '%s' %d\n", columnName, c->constraintEnum);
        return false;
    }
    // Which ends may be missing depends on the tag: a string range may lack either end, a tuple
    // range may lack its end, and the other tags need both.
    if (begin == nullptr && tag != QUERY_RANGE_STRING) {
        QS_TRACE(2, "range lacks begin\n");
        return false;
    }
    if (end == nullptr && tag != QUERY_RANGE_STRING && tag != QUERY_RANGE_TUPLE) {
        QS_TRACE(2, "range lacks end\n");
        return false;
    }
    switch (tag) {
    case QUERY_RANGE_UINT32:
    case QUERY_RANGE_UINT16:
    case QUERY_RANGE_UINT8: {
        // The mask is both the value "max" stands for and the cut applied to numbers, so the
        // stored ends always fit the column's width.
        const uint32_t mask = tag == QUERY_RANGE_UINT32 ? 0xFFFFFFFF
                              : tag == QUERY_RANGE_UINT16 ? 0xFFFF
                                                          : 0xFF;
        uint32_t b = 0, e = 0;
        if (!readNumber(begin, true, mask, &b, tag == QUERY_RANGE_UINT32) ||
            !readNumber(end, false, mask, &e, tag == QUERY_RANGE_UINT32)) {
            return false;
        }
        // Category 6 also finds records stored as 5.
        if (c->constraintEnum == 8 && b == 6 && e == 6) {
            b = 5;
        }
        range->begin.val = b;
        range->end.val = e;
        return true;
    }
    case QUERY_RANGE_STRING: {
        if (!setText(range, true, begin)) {
            return false;
        }
        // Only columns 50 to 53 store an end string; other string columns leave the end slot
        // unset. The index plan relies on this for 50 and 51, where it compares both ends to
        // recognise an exact address.
        const bool v6 = c->constraintEnum >= 50 && c->constraintEnum <= 53;
        return v6 ? setText(range, false, end) : true;
    }
    case QUERY_RANGE_SUBSTRING:
        return setText(range, true, begin);
    case QUERY_RANGE_TUPLE: {
        const uint32_t fields = tupleFields(c->constraintEnum);
        if (!setTupleText(range, true, begin, fields)) {
            return false;
        }
        // Without an end the slot stays NULL, which rangeIndexable reads as an end equal to the
        // begin.
        return end == nullptr || setTupleText(range, false, end, fields);
    }
    default:
        return false;
    }
}

// Expands the single "packet data" column into two constraints, on columns 58 and 59, each with
// the one range 0 to 0 and the in/out sense of the request.
bool addSessionConstraints(ZoLogDbQuery *q, uint32_t inOut)
{
    for (uint32_t e : {58u, 59u}) {
        ZoLogDbConstraint *c = zoLogDbConstraintConstruct(q);
        if (c == nullptr) {
            return false;
        }
        zoLogDbConstraintSetEnum(c, e);
        zoLogDbConstraintSetInOut(c, inOut);
        ZoLogDbRange *r = zoLogDbRangeConstruct(c);
        if (r == nullptr) {
            return false;
        }
        r->begin.val = 0;
        r->end.val = 0;
    }
    return true;
}

// Adds the constraints of one group, either the search or the filter, to the query. Each member
// needs "columnName", "inOut" and, except for "packet data", "ranges". Constraints added before a
// failure stay in the query, so the caller must discard the query when this returns false.
bool addConstraints(ZoLogDbQuery *q, ZoSet *group, ZoHash *columns)
{
    ZoSetIter *it = zoSetIterConstruct(group, nullptr);
    if (it == nullptr) {
        return false;
    }
    bool ok = true;
    ZoSet *cs = nullptr;
    while (ok && zoSetIterNext(it, nullptr, &cs) == 0 && cs != nullptr) {
        const char *column = zoSetGetName(cs, "columnName");
        const char *inOut = zoSetGetName(cs, "inOut");
        if (column == nullptr || inOut == nullptr) {
            QS_TRACE(2, "could not get '%s' from request: filter set\n",
                     column == nullptr ? "columnName" : "inOut");
            ok = false;
            // Errors leave by break rather than return, so that the iterator is destructed at the
            // one place below.
            break;
        }
        uint32_t e = 0;
        if (!columnEnum(columns, column, &e)) {
            QS_TRACE(2, "unrecognized column name '%s'\n", column);
            ok = false;
            break;
        }
        uint32_t io = 0;
        if (strcmp(inOut, "in") == 0) {
            io = ZO_LOGDB_CONSTRAINT_IN;
        } else if (strcmp(inOut, "out") == 0) {
            io = ZO_LOGDB_CONSTRAINT_OUT;
        } else {
            QS_TRACE(2, "bad in/out value '%s'\n", inOut);
            ok = false;
            break;
        }
        // This comes after the column lookup, so "packet data" must be in the column hash too,
        // although its number is not used. Its "ranges" are not looked at.
        if (strcmp(column, "packet data") == 0) {
            if (!addSessionConstraints(q, io)) {
                QS_TRACE(2, "addSessionConstraints failed\n");
                ok = false;
            }
            continue;
        }
        ZoLogDbConstraint *c = zoLogDbConstraintConstruct(q);
        if (c == nullptr) {
            ok = false;
            break;
        }
        // The column has to be set before the ranges are read: addRange chooses the value format
        // from the constraint's rangeTag and constraintEnum.
        zoLogDbConstraintSetEnum(c, e);
        zoLogDbConstraintSetInOut(c, io);
        ZoSet *ranges = zoSetGet(cs, "ranges");
        if (ranges == nullptr) {
            QS_TRACE(2, "query lacks range set\n");
            ok = false;
            break;
        }
        ZoSetIter *rit = zoSetIterConstruct(ranges, nullptr);
        ZoSet *rs = nullptr;
        while (ok && rit != nullptr && zoSetIterNext(rit, nullptr, &rs) == 0 && rs != nullptr) {
            if (!addRange(c, rs, column)) {
                QS_TRACE(2, "addRanges failed constraint:%d, column:%s\n", e, column);
                ok = false;
            }
        }
        zoSetIterDestruct(rit);
    }
    zoSetIterDestruct(it);
    return ok;
}

// A nonzero argument from the caller wins over the request. 0 means "not given", so position 0 can
// only come from the request's own text, and the key is then required.
bool readPosition(ZoSet *request, const char *key, uint32_t given, uint32_t *out)
{
    if (given != 0) {
        *out = given;
        return true;
    }
    const char *text = zoSetGetName(request, key);
    if (text == nullptr) {
        QS_TRACE(2, "could not get '%s' from request\n", key);
        return false;
    }
    if (!readDecimal(text, out)) {
        QS_TRACE(2, "could not convert '%s' to integer\n", text);
        return false;
    }
    return true;
}

// Fills the query step by step and stops at the first bad or missing key, leaving the query half
// built; the caller destroys it then. The search constraints come before the filter constraints,
// and both end up in the same vector.
bool buildFromSet(ZoLogDbQuery *q, ZoSet *request, uint32_t type, uint32_t startRecord,
                  ZoDayId startDay, ZoHash *columns)
{
    ZoSet *filter = zoSetGet(request, "queryFilter");
    ZoSet *search = zoSetGet(request, "querySearch");
    // This is the value a query keeps when the request names no collapse field. The same column is
    // refused below, so a request cannot set it explicitly.
    q->collapseField = ZO_CONSTRAINT_COMMENT_ENUM;

    const char *dir = zoSetGetName(request, "direction");
    if (dir == nullptr) {
        QS_TRACE(2, "could not get '%s' from request\n", "direction");
        return false;
    }
    uint32_t direction = 0;
    if (strcmp(dir, "forward") == 0) {
        direction = ZO_LOGDB_QUERY_FORWARD;
    } else if (strcmp(dir, "backward") == 0) {
        direction = ZO_LOGDB_QUERY_BACKWARD;
    } else {
        QS_TRACE(2, "unrecognized query direction '%s'\n", dir);
        return false;
    }
    zoLogDbQuerySetDirEnum(q, direction);

    const char *collapse = zoSetGetName(request, "collapseField");
    if (collapse != nullptr) {
        uint32_t e = 0;
        if (!columnEnum(columns, collapse, &e)) {
            QS_TRACE(2, "unrecognized column name '%s'\n", collapse);
            return false;
        }
        if (e == ZO_CONSTRAINT_COMMENT_ENUM || e == 47) {
            QS_TRACE(2, "this field \"%s\" is not supported for collaspe\n", collapse);
            return false;
        }
        q->collapseField = e;
    }

    // A search wants a single match and must have a "querySearch" group. A list takes its count
    // from "numberToReturn", where "all" becomes 0xFFFFFFFF, and does not look at "querySearch".
    if (type == ZO_LOGDB_QUERY_TYPE_SEARCH) {
        q->numResponses = 1;
        if (search == nullptr || !addConstraints(q, search, columns)) {
            QS_TRACE(2, "addConstraints failed\n");
            return false;
        }
    } else if (type == ZO_LOGDB_QUERY_TYPE_LIST) {
        const char *n = zoSetGetName(request, "numberToReturn");
        if (n == nullptr) {
            QS_TRACE(2, "could not get '%s' from request\n", "numberToReturn");
            return false;
        }
        if (strcmp(n, "all") == 0) {
            q->numResponses = allOnes;
        } else if (!readDecimal(n, &q->numResponses)) {
            QS_TRACE(2, "could not convert '%s' to an integer\n", n);
            return false;
        }
    } else {
        QS_TRACE(2, "unrecognized query type %u\n", type);
        return false;
    }

    uint32_t day = 0, record = 0;
    if (!readPosition(request, "startDay", startDay, &day) ||
        !readPosition(request, "startRecordNum", startRecord, &record)) {
        return false;
    }
    q->startDay = day;
    q->startRecord = record;

    // A missing stop means walking to the far end: forward stops at the newest position,
    // 0xFFFFFFFF, and backward at the oldest, 0. The two stop keys are judged separately, so one
    // may be given without the other.
    const uint32_t unset = direction == ZO_LOGDB_QUERY_FORWARD ? allOnes : 0;
    const struct {
        const char *key;
        uint32_t *field;
        const char *warning;
    } stops[] = {
        {"stopDay", &q->stopDay, "WARNING - query does not specify an stopLogDay\n"},
        {"stopRecordNum", &q->stopRecord, "WARNING - query does not specify an stopRecordNum\n"},
    };
    for (const auto &s : stops) {
        const char *text = zoSetGetName(request, s.key);
        if (text == nullptr) {
            QS_TRACE(4, "%s", s.warning);
            *s.field = unset;
        } else if (!readDecimal(text, s.field)) {
            QS_TRACE(2, "could not convert '%s' to integer\n", text);
            return false;
        }
    }

    // The filter is optional for both query types, but one that is present must be read without
    // error.
    if (filter != nullptr && !addConstraints(q, filter, columns)) {
        QS_TRACE(2, "addConstraints failed\n");
        return false;
    }
    return true;
}

// ---- the plan ----

enum : int {
    FIELD_NONE = -1,
};

// The columns that have a day index, with the index field for each. A constraint on any other
// column goes to the nonIndexed vector.
int indexField(uint32_t constraintEnum)
{
    switch (constraintEnum) {
    case 5: return ZO_LOGDB_FIELD_DOMAIN;
    case 8: return ZO_LOGDB_FIELD_CATEGORY;
    case 9: return ZO_LOGDB_FIELD_SUBCATEGORY;
    case 10: return ZO_LOGDB_FIELD_SRC_ADDR;
    case 11: return ZO_LOGDB_FIELD_DST_ADDR;
    case 12: return ZO_LOGDB_FIELD_SRC_PORT;
    case 13: return ZO_LOGDB_FIELD_DST_PORT;
    case 21: return ZO_LOGDB_FIELD_RULEBASE;
    case 26: return ZO_LOGDB_FIELD_SEVERITY;
    case 27: return ZO_LOGDB_FIELD_ACTION;
    case 31: return ZO_LOGDB_FIELD_DEVICE_FAMILY;
    case 49: return ZO_LOGDB_FIELD_POLICY_ID;
    case 50: return ZO_LOGDB_FIELD_SRC_ADDR_V6;
    case 51: return ZO_LOGDB_FIELD_DST_ADDR_V6;
    default: return FIELD_NONE;
    }
}

// 1 source family, 2 destination family, 0 none.
int addressFamily(uint32_t constraintEnum)
{
    // Columns 10 and 50 share a family, as do 11 and 51, because each pair holds the same address
    // in its two forms. The plan puts the members of a family under one union, and the family
    // number also indexes the small arrays there.
    switch (constraintEnum) {
    case 10: case 50: return 1;
    case 11: case 51: return 2;
    default: return 0;
    }
}

// The key size in bytes for numeric columns. Columns 9, 50 and 51 use text keys and are branched
// off before this is asked, so the default of 1 does not apply to them.
uint32_t keyWidth(uint32_t constraintEnum)
{
    switch (constraintEnum) {
    case 5: case 10: case 11: case 49: return 4;
    case 12: case 13: return 2;
    default: return 1;
    }
}

const char *rangeText(const ZoLogDbRangeSlot &slot)
{
    return slot.str != nullptr ? zoStringStr(slot.str) : "";
}

// Eight groups of one to four lower-case hex digits without leading zeros:
// the only text the records' own form can equal. The record test compares
// group by group and stops at the shorter text, so any other text may match
// records whose key differs from it.
bool canonicalV6(const char *text)
{
    int groups = 0;
    const char *p = text;
    for (;;) {
        const char *start = p;
        while ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')) {
            p++;
        }
        const long len = p - start;
        // An empty group fails here, which rules out the "::" short form. A lone "0" passes, but
        // "0a" does not because of its leading zero.
        if (len == 0 || len > 4 || (len > 1 && *start == '0')) {
            return false;
        }
        groups++;
        if (*p == '\0') {
            return groups == 8;
        }
        // A colon after the eighth group would open a ninth, so it is refused just like a foreign
        // character.
        if (*p != ':' || groups == 8) {
            return false;
        }
        p++;
    }
}

// Whether one range has a key form that selects exactly the records whose
// value lies in it.
bool rangeIndexable(const ZoLogDbConstraint *c, const ZoLogDbRange *r)
{
    switch (c->constraintEnum) {
    case 9: {
        // Text keys "a.b" do not order like the pairs: exact pairs only.
        const ZoLogDbTuple *b = r->begin.tuple;
        // A missing end stands for the begin. When begin is missing too, e is NULL, so b must be
        // tested before e is read.
        const ZoLogDbTuple *e = r->end.tuple != nullptr ? r->end.tuple : r->begin.tuple;
        if (b == nullptr || b->count != 2 || e->count != 2) {
            return false;
        }
        for (uint32_t i = 0; i < 2; i++) {
            // Both fields must be fixed and equal at both ends. The upper limit is there because
            // the key is printed with %d, and a larger value would come out negative.
            if (b->values[i] == ZO_LOGDB_TUPLE_WILDCARD || b->values[i] != e->values[i] ||
                b->values[i] > 0x7FFFFFFF) {
                return false;
            }
        }
        return true;
    }
    case 50:
    case 51:
        // Text keys again: only an exact address, written as the records
        // carry it, finds its records.
        return r->begin.str != nullptr && r->end.str != nullptr &&
               strcmp(rangeText(r->begin), rangeText(r->end)) == 0 &&
               canonicalV6(rangeText(r->begin));
    default:
        break;
    }
    const uint32_t width = keyWidth(c->constraintEnum);
    const uint32_t b = r->begin.val, e = r->end.val;
    if (b > e) {
        return false; // the record test swaps these; a key range would not
    }
    // A 32-bit range from 0 to 0xFFFFFFFF, as "min" to "max" gives, excludes no value, so the
    // index could narrow nothing. Full ranges of the one-byte and two-byte columns still count as
    // indexable.
    return !(width == 4 && b == 0 && e == 0xFFFFFFFF);
}

// Either all ranges of a constraint go to the index or none do. If one range were left out of the
// union, records that match only that range would be lost.
bool constraintIndexable(const ZoLogDbConstraint *c)
{
    if (indexField(c->constraintEnum) == FIELD_NONE) {
        return false;
    }
    const uint32_t n = zoLogDbConstraintGetNumRanges(c);
    if (n == 0) {
        return false; // an empty union would select nothing
    }
    for (uint32_t i = 0; i < n; i++) {
        ZoLogDbRange *r = nullptr;
        if (zoLogDbConstraintGetNthRange(c, i, &r) != 0 || !rangeIndexable(c, r)) {
            return false;
        }
    }
    return true;
}

// Writes the value in the host's byte order, cut to the key width. The caller's buffer must hold
// width bytes.
void hostKey(uint32_t value, uint32_t width, uint8_t *out)
{
    if (width == 4) {
        memcpy(out, &value, 4);
    } else if (width == 2) {
        const uint16_t v = static_cast<uint16_t>(value);
        memcpy(out, &v, 2);
    } else {
        out[0] = static_cast<uint8_t>(value);
    }
}

// Registers one range under the given union node. It relies on constraintIndexable having accepted
// the constraint: it reads the begin tuple without testing it and uses only the begin of text
// ranges, since both ends are known to be equal.
int registerRange(ZoLogDbIXOP *node, const ZoLogDbConstraint *c, const ZoLogDbRange *r)
{
    const char *field = zoLogDbDayIndexFieldName(indexField(c->constraintEnum));
    if (field == nullptr) {
        return -1;
    }
    int rc = 0;
    if (c->constraintEnum == 9) {
        char key[32];
        // The pair 17 and 4 gives the key "17.4" with length 4, so the closing zero is not
        // counted. Two values of at most 2147483647 need 21 characters, which fits the buffer.
        const int n = snprintf(key, sizeof key, "%d.%d", static_cast<int>(r->begin.tuple->values[0]),
                               static_cast<int>(r->begin.tuple->values[1]));
        rc = zoLogDbIXOPAddIndex(node, field, static_cast<uint32_t>(n), key);
    } else if (c->constraintEnum == 50 || c->constraintEnum == 51) {
        const char *text = rangeText(r->begin);
        // Unlike the pair key above, the address key's length includes the closing zero.
        rc = zoLogDbIXOPAddIndex(node, field, static_cast<uint32_t>(strlen(text) + 1), text);
    } else {
        const uint32_t width = keyWidth(c->constraintEnum);
        uint8_t lo[4], hi[4];
        hostKey(r->begin.val, width, lo);
        hostKey(r->end.val, width, hi);
        // Equal ends become a lookup of one key and differing ends a key range. For a port column,
        // 80 to 443 passes two keys of two bytes each.
        rc = r->begin.val == r->end.val
                 ? zoLogDbIXOPAddIndex(node, field, width, lo)
                 : zoLogDbIXOPAddIndexRange(node, field, width, lo, width, hi);
    }
    if (rc != 0) {
        QS_TRACE(2, "Failed to register query indexed field '%s'\n", field);
    }
    return rc;
}

// Callback for zoVectorDestruct: the nonIndexed vector owns its constraint copies, so they are
// freed along with it.
void destroyCopy(void *element, void *user)
{
    zoLogDbConstraintDestruct(static_cast<ZoLogDbConstraint *>(element));
    (void)user;
}

// Falls back to a scan, dropping whatever part of the plan exists. The query's own constraints are
// untouched, since the plan held only copies. It returns 0 because scanning is a valid outcome,
// and the flag makes later calls of zoLogDbQueryIndexConstruct return at once.
int markForScan(ZoLogDbQuery *q)
{
    q->planFlags |= ZO_LOGDB_QUERY_PLAN_NO_INDEX;
    zoLogDbIXOPDestruct(q->planTop);
    q->planTop = nullptr;
    if (q->nonIndexed != nullptr) {
        zoVectorDestruct(q->nonIndexed, destroyCopy, nullptr);
        q->nonIndexed = nullptr;
    }
    return 0;
}

// An unset variable, or a value other than "on" or "off", leaves the word as it is. Only the
// second case is traced and returns false.
bool envSwitch(const char *name, int *word)
{
    const char *v = getenv(name);
    if (v == nullptr) {
        return true;
    }
    if (strcmp(v, "on") == 0) {
        *word = 1;
    } else if (strcmp(v, "off") == 0) {
        *word = 0;
    } else {
        QS_TRACE(2, "ENV value for %s should be 'on' or 'off' not '%s'\n", name, v);
        return false;
    }
    return true;
}

std::once_flag envOnce;

} // namespace

// call_once lets several threads build their first queries together: one reads the environment and
// the others wait for it. Changes to the environment after that have no effect.
void zoLogDbQueryReadEnvironment(void)
{
    std::call_once(envOnce, [] {
        envSwitch("ZO_LOGDB_QUERY_TRACE", &logDbQueryTraceConfigured);
        envSwitch("ZO_LOGDB_INDEX", &logDbIndexingConfigured);
        envSwitch("ZO_LOGDB_INDEX_VALIDATION", &logDbIndexValidationConfigured);
        if (!logDbIndexingConfigured) {
            QS_TRACE(1, "LogDb Index is DISABLED for all queries\n");
        } else {
            QS_TRACE(1, "LogDb INDEX is ENABLED\n");
            QS_TRACE(1, logDbIndexValidationConfigured ? "Index validation is ENABLED\n"
                                                       : "LogDb Index validation is DISABLED\n");
        }
    });
}

// Parses fields separated by commas, each a decimal number or "*", into a new tuple that the
// caller frees with bvFree. With two fields expected, "5, *" gives 5 and ZO_LOGDB_TUPLE_WILDCARD.
// Any failure returns NULL after freeing the tuple.
ZoLogDbTuple *zoLogDbQueryTupleParse(const char *text, uint32_t expectedFields)
{
    if (text == nullptr) {
        QS_TRACE(4, "fieldList is NULL!\n");
        return nullptr;
    }
    auto *t = static_cast<ZoLogDbTuple *>(bvCalloc(1, sizeof(ZoLogDbTuple)));
    if (t == nullptr) {
        QS_TRACE(2, "can not allocate memory!\n");
        return nullptr;
    }
    char field[ZO_LOGDB_TUPLE_FIELD_MAX + 1];
    size_t len = 0;
    bool wildcard = false;
    for (const char *p = text;; p++) {
        const char ch = *p;
        if (ch == ',' || ch == '\0') {
            field[len] = '\0';
            // Checked before the store below, so that a sixth field cannot be written past the end
            // of values.
            if (t->count == ZO_LOGDB_TUPLE_MAX_FIELDS) {
                QS_TRACE(2, "Too many fields in tuple '%s'\n", text);
                bvFree(t);
                return nullptr;
            }
            uint32_t v = 0;
            if (wildcard) {
                v = ZO_LOGDB_TUPLE_WILDCARD;
            } else if (len == 0) {
                // An empty field is traced but accepted as 0, because v keeps its initial value:
                // "3," gives the pair 3 and 0.
                QS_TRACE(2, "Empty tuple field '%s'\n", text);
            } else if (!readDecimal(field, &v)) {
                QS_TRACE(2, "cannot convert tuple field to integer, '%s' in '%s'\n", field, text);
                bvFree(t);
                return nullptr;
            }
            t->values[t->count++] = v;
            len = 0;
            wildcard = false;
            if (ch == '\0') {
                break;
            }
            continue;
        }
        // Blanks are skipped wherever they stand and do not end a field, so "1 2" reads as 12.
        if (ch == ' ' || ch == '\t') {
            continue;
        }
        if (ch >= '0' && ch <= '9') {
            // The wildcard wins over digits in the same field. Digits after "*" are dropped here,
            // and digits before it are ignored when the field ends, so both "*1" and "1*" become
            // the wildcard.
            if (wildcard) {
                QS_TRACE(2, "Tuple field Cannot mix digits and wildcard in %s\n", text);
                continue;
            }
        } else if (ch == '*') {
            if (len > 0) {
                QS_TRACE(2, "Tuple field Cannot mix digits and wildcard in %s\n", text);
            }
            wildcard = true;
        } else {
            QS_TRACE(2, "Tuple field contains non digit '%c', in '%s'\n", ch, text);
            bvFree(t);
            return nullptr;
        }
        // field has one byte more than this limit, which keeps room for the closing zero.
        if (len == ZO_LOGDB_TUPLE_FIELD_MAX) {
            QS_TRACE(2, "Tuple fieldName too long %s\n", text);
            bvFree(t);
            return nullptr;
        }
        field[len++] = ch;
    }
    if (t->count != expectedFields) {
        QS_TRACE(2, "Tuple had %d fields, %d expected in '%s'\n", t->count, expectedFields, text);
        bvFree(t);
        return nullptr;
    }
    return t;
}

// The caller owns the returned query. Nonzero startRecord and startDay override the request's own
// start keys. When the request is refused, the partly built query is destroyed and the request's
// text is traced.
ZoLogDbQuery *zoLogDbQueryConstructFromSet(ZoSet *request, uint32_t type, uint32_t companyId,
                                           uint32_t startRecord, ZoDayId startDay,
                                           ZoHash *columnHash)
{
    ZoLogDbQuery *q = zoLogDbQueryConstruct();
    if (q == nullptr) {
        QS_TRACE(2, "zoLogDbQueryConstruct failed\n");
        return nullptr;
    }
    zoLogDbQuerySetCompanyId(q, companyId);
    if (request != nullptr && buildFromSet(q, request, type, startRecord, startDay, columnHash)) {
        return q;
    }
    if (zoLogDbQueryDestruct(q) != 0) {
        QS_TRACE(2, "zoLogDbQueryDestruct failed\n");
    }
    char *text = nullptr;
    if (request != nullptr && zoSetToStr(request, &text) == 0 && text != nullptr) {
        QS_TRACE(2, "the rejected querySet is %s\n", text);
        bvFree(text);
    } else {
        QS_TRACE(2, "querySet is not in set format!\n");
    }
    return nullptr;
}

// Decides once per query between index and scan. It returns 0 for either choice, and -1 for a NULL
// query or when the root or the vector cannot be constructed; in the latter case the scan flag is
// set as well, so the query remains usable.
int zoLogDbQueryIndexConstruct(ZoLogDbQuery *q)
{
    if (q == nullptr) {
        return -1;
    }
    // A query already marked for scanning is not planned again. A finished plan leaves the flags
    // at 0, so a repeated call on one is caught further down, by the test of planTop and
    // nonIndexed.
    if (q->planFlags != 0) {
        return 0;
    }
    // Must come before the switches are tested, because it may change them.
    zoLogDbQueryReadEnvironment();
    if (!logDbIndexingConfigured) {
        return markForScan(q);
    }
    if (logDbQueryTraceConfigured) {
        char text[ZO_LOGDB_QUERY_PRINT_LEN];
        QS_TRACE(1, "INDEXING QUERY \n%s\n", zoLogDbQueryFormat(q, text, sizeof text));
    }
    if (q->planTop != nullptr || q->nonIndexed != nullptr) {
        QS_TRACE(2, "fieldIndex or nonIndexedConstraintVector have already been constructed\n");
        return 0;
    }
    const uint32_t n = zoLogDbQueryGetNumConstraints(q);
    if (n == 0) {
        q->planFlags |= ZO_LOGDB_QUERY_PLAN_NO_INDEX;
        return 0;
    }
    // The root is an intersection because a record has to meet all the indexed constraints, not
    // just one of them.
    q->planTop = zoLogDbIXOPConstruct(ZO_LOGDB_IXOP_INTERSECTION);
    if (q->planTop == nullptr) {
        QS_TRACE(2, "Cannot construct query index (topop)\n");
        q->planFlags |= ZO_LOGDB_QUERY_PLAN_NO_INDEX;
        return -1;
    }
    q->nonIndexed = zoVectorConstruct("nonIndexed_v", 10);
    if (q->nonIndexed == nullptr) {
        QS_TRACE(2, "Cannot construct query index (topop)\n");
        zoLogDbIXOPDestruct(q->planTop);
        q->planTop = nullptr;
        q->planFlags |= ZO_LOGDB_QUERY_PLAN_NO_INDEX;
        return -1;
    }

    // An address family is indexed only when every constraint on it can
    // be, and not when an "out" constraint shares it with another one: the
    // shared union would then not express what the record test does.
    int familyCount[3] = {0, 0, 0};
    bool familyOut[3] = {false, false, false};
    bool familyBlocked[3] = {false, false, false};
    // A pass of its own is needed because one member can block its whole family; the verdict must
    // be final before the first node is added. Slot 0 of the arrays is unused.
    for (uint32_t i = 0; i < n; i++) {
        ZoLogDbConstraint *c = nullptr;
        zoLogDbQueryGetNthConstraint(q, i, &c);
        const int f = addressFamily(c->constraintEnum);
        if (f != 0) {
            familyCount[f]++;
            familyOut[f] = familyOut[f] || c->inOut == ZO_LOGDB_CONSTRAINT_OUT;
            familyBlocked[f] = familyBlocked[f] || !constraintIndexable(c);
        }
    }
    for (int f = 1; f <= 2; f++) {
        // For example, an "out" on column 10 together with an "in" on column 50 sends both to
        // nonIndexed, while two "in" constraints may share the union.
        familyBlocked[f] = familyBlocked[f] || (familyOut[f] && familyCount[f] > 1);
    }

    ZoLogDbIXOP *familyUnion[3] = {nullptr, nullptr, nullptr};
    uint32_t indexed = 0;
    bool failed = false;
    for (uint32_t i = 0; i < n && !failed; i++) {
        ZoLogDbConstraint *c = nullptr;
        zoLogDbQueryGetNthConstraint(q, i, &c);
        const int f = addressFamily(c->constraintEnum);
        const bool useIndex = constraintIndexable(c) && !(f != 0 && familyBlocked[f]);
        if (!useIndex) {
            // The vector needs a copy because it frees its elements, while the original stays with
            // the query's own constraints.
            ZoLogDbConstraint *copy = zoLogDbConstraintCopy(c);
            if (copy == nullptr) {
                QS_TRACE(2, "Cannot copy query range\n");
                continue;
            }
            if (zoVectorInsertBack(q->nonIndexed, copy) != 0) {
                QS_TRACE(2, "zoVectorInsertBack - failed\n");
                zoLogDbConstraintDestruct(copy);
            }
            continue;
        }
        ZoLogDbIXOP *parent = q->planTop;
        // An "out" constraint puts an inversion above its union, so that a record falling in any
        // of its ranges is left out.
        if (c->inOut == ZO_LOGDB_CONSTRAINT_OUT) {
            parent = zoLogDbIXOPAddOP(q->planTop, ZO_LOGDB_IXOP_INVERSION);
        }
        if (parent != nullptr && f != 0) {
            // The first member of a family creates the shared union and later ones join it, so a
            // match on either address form is enough. An "out" family reaching this point has just
            // one member, so an inversion node made above is never left without its union.
            if (familyUnion[f] == nullptr) {
                familyUnion[f] = zoLogDbIXOPAddOP(parent, ZO_LOGDB_IXOP_UNION);
            }
            parent = familyUnion[f];
        }
        // Each constraint gets its own union, since a value lying in any one of its ranges meets
        // the constraint.
        ZoLogDbIXOP *own = parent != nullptr ? zoLogDbIXOPAddOP(parent, ZO_LOGDB_IXOP_UNION) : nullptr;
        if (own == nullptr) {
            failed = true;
            break;
        }
        const uint32_t nr = zoLogDbConstraintGetNumRanges(c);
        for (uint32_t k = 0; k < nr; k++) {
            ZoLogDbRange *r = nullptr;
            zoLogDbConstraintGetNthRange(c, k, &r);
            if (registerRange(own, c, r) != 0) {
                failed = true;
                break;
            }
            indexed++;
        }
    }
    // indexed is still 0 when every constraint went to nonIndexed, and the root would then have no
    // keys to select by.
    if (failed || indexed == 0) {
        // A partly built plan could drop matching records: scan instead.
        return markForScan(q);
    }
    if (q->direction == ZO_LOGDB_QUERY_BACKWARD) {
        zoLogDbIXOPSetDirection(q->planTop, 1);
    }
    // The optimizer may hand back a different root, so its result must replace planTop. NULL means
    // that no index plan remains, and the query is marked for a scan.
    q->planTop = zoLogDbIXOPoptimize(q->planTop);
    if (q->planTop == nullptr) {
        QS_TRACE(4, "Optimization disabled indexing\n");
        q->planFlags |= ZO_LOGDB_QUERY_PLAN_NO_INDEX;
    }
    return 0;
}
