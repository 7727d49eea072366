/*
 * Runs a query over one day of the log database and hands each matching record to a callback,
 * forward or backward. bvLogDbDayQueryWithCallback clips the query to the day's records,
 * setupIndex tries to bind the query's plan to the day's index, and walkForward or walkBackward
 * then visits the ids in order. The index only narrows the ids to look at: each candidate still
 * goes through the constraint tests, and ids the index does not describe are scanned directly. The
 * same field decoding also yields index keys, and a separate search finds a record by its receive
 * time.
 */
#include "logdb/bv_log_db_day_query.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/process_state.h"
#include "foundation/sys/zo_path.h"
#include "logdb/bv_log_to_str.h"
#include "logdb/zo_log_db_day_index.h"
#include "logdb/zo_log_db_ixop.h"
#include "logdb/zo_log_db_query_set.h"

#define DQ_TRACE(level, ...) ZO_TRACE(logDbLinkSupport_level, level, __VA_ARGS__)

namespace
{

// The three loaders read the record's 44-byte core block by byte offset; the constraint tests and
// the index keys both go through them, so the two see the same values.
uint32_t core8(const BvLog &l, size_t off)
{
    return l.coreData->bytes[off];
}
uint32_t core16(const BvLog &l, size_t off)
{
    return bvLogLoad16(l.coreData->bytes + off);
}
uint32_t core32(const BvLog &l, size_t off)
{
    return bvLogLoad32(l.coreData->bytes + off);
}

// The value is split over two bytes: bits 1 to 3 of byte 42 are its low part and bit 0 of byte 40
// is its bit 3. With byte 42 = 0x0A and that bit set, 5 | 8 gives 13.
uint32_t severityOf(const BvLog &l)
{
    return ((core8(l, 42) >> 1) & 7) | ((core8(l, 40) & 1) << 3);
}

// Category 5 reads as 6 everywhere a query looks at it.
uint32_t categoryOf(const BvLog &l)
{
    const uint32_t cat = core8(l, 11) >> 4;
    return cat == 5 ? 6 : cat;
}

// Puts together a 24-bit id from byte 39 and the low half of the word at 4. It is there only when
// bits 16 and 17 of that word are both set; otherwise the function returns false and leaves *out
// alone. Byte 39 = 2 and word 0x00030010 give 0x020010.
bool policyIdOf(const BvLog &l, uint32_t *out)
{
    const uint32_t w4 = core32(l, 4);
    if ((w4 & 0x30000) != 0x30000) {
        return false;
    }
    *out = (core8(l, 39) << 16) | (w4 & 0xFFFF);
    return true;
}

// Tells which constraint enums occur in the query, indexed by the enum itself, hence 54 entries
// for 0 to 53. testV4 and testV6 need it because their answer can depend on another constraint of
// the same list.
struct AddressPresence {
    bool has[54] = {};
};

// Tests an IPv4 constraint. When the record holds an IPv6 address in that place, the constraint
// passes only if the query also has the paired IPv6 constraint, which then decides. A query with
// both 10 and 50 thus accepts a source address that matches in either family, although constraints
// are otherwise joined by "and".
int testV4(const ZoLogDbConstraint *c, const BvLogIPv6 *v6, uint32_t v4, uint32_t pairEnum,
           const AddressPresence &p)
{
    if (v6 != nullptr) {
        return p.has[pairEnum] ? 1 : 0;
    }
    return zoLogDbConstraintCheckValUint32(c, v4);
}

// The mirror of testV4: an IPv4 record passes only when the paired IPv4 constraint is there to
// judge it. IPv6 addresses are compared as text, so the constraint has to hold the spelling that
// bvLogIPv6ToText produces.
int testV6(const ZoLogDbConstraint *c, const BvLogIPv6 *v6, uint32_t pairEnum,
           const AddressPresence &p)
{
    if (v6 == nullptr) {
        return p.has[pairEnum] ? 1 : 0;
    }
    char text[BV_LOG_IPV6_TEXT_LEN];
    return zoLogDbConstraintCheckValString(c, bvLogIPv6ToText(v6, text, sizeof text));
}

// A record without an accounting block fails each accounting constraint, even one that asks for 0.
// NAT fields behave differently, see natWord.
int testAccounting(const ZoLogDbConstraint *c, const BvLog &l, size_t off)
{
    if (l.acctingData == nullptr) {
        return 0;
    }
    return zoLogDbConstraintCheckValUint32(c, bvLogLoad32(l.acctingData->bytes + off));
}

// Without a NAT block the address words and ports read as 0, so a constraint that accepts 0 also
// matches records that were never translated.
uint32_t natWord(const BvLog &l, size_t off)
{
    return l.natData != nullptr ? bvLogLoad32(l.natData->bytes + off) : 0;
}
uint32_t natHalf(const BvLog &l, size_t off)
{
    return l.natData != nullptr ? bvLogLoad16(l.natData->bytes + off) : 0;
}

// Tests one record against one constraint; nonzero means it passes. The numbers are the constraint
// enums. coreOnlyEnum lists the cases that need nothing but the core block and the record's ids,
// so a case that starts to read other data must leave that list.
int testOne(const ZoLogDbConstraint *c, const BvLogDbLog *dbLog, const AddressPresence &p)
{
    const BvLog &l = dbLog->log;
    const uint32_t domain = core16(l, 6) >> 2;
    // The version is 18 bits wide and the domain 14. In the half-word at 26 the two lowest bits
    // belong to the version, which is why ruleDomain is shifted by 2.
    const uint32_t version = core32(l, 24) & 0x3FFFF;
    const uint32_t ruleDomain = core16(l, 26) >> 2;
    const uint32_t rulebase = core8(l, 43) & 0xF;
    switch (c->constraintEnum) {
    case 1: return zoLogDbConstraintCheckValUint32(c, dbLog->dayId);
    case 2: return zoLogDbConstraintCheckValUint32(c, dbLog->recordId);
    case 3: return zoLogDbConstraintCheckValUint32(c, dbLog->timeReceived);
    case 4: return zoLogDbConstraintCheckValUint32(c, core32(l, 0));
    case 5: return zoLogDbConstraintCheckValUint32(c, domain);
    case 6: return zoLogDbConstraintCheckValTuple(c, 2, domain, version, 0, 0, 0);
    case 7: return zoLogDbConstraintCheckValTuple(c, 3, domain, version, core16(l, 28), 0, 0);
    case 8: return zoLogDbConstraintCheckValUint8(c, categoryOf(l));
    // The word at 8 carries the category in its top four bits, which are also the upper half of
    // byte 11 on a host with the low-order byte first; the mask keeps the 28 bits below.
    case 9:
        return zoLogDbConstraintCheckValTupleForSubCategory(c, 2, core8(l, 11) >> 4,
                                                            core32(l, 8) & 0xFFFFFFF, 0, 0, 0);
    // The last number names the constraint of the other address family for the same place: 10 with
    // 50, 11 with 51, 14 with 52 and 15 with 53. Cases 50 to 53 name the same pairs the other way
    // round.
    case 10: return testV4(c, l.srcAddrv6, core32(l, 12), 50, p);
    case 11: return testV4(c, l.dstAddrv6, core32(l, 16), 51, p);
    case 12: return zoLogDbConstraintCheckValUint16(c, core16(l, 20));
    case 13: return zoLogDbConstraintCheckValUint16(c, core16(l, 22));
    case 14: return testV4(c, l.natSrcAddrv6, natWord(l, 0), 52, p);
    case 15: return testV4(c, l.natDstAddrv6, natWord(l, 4), 53, p);
    case 16: return zoLogDbConstraintCheckValUint16(c, natHalf(l, 8));
    case 17: return zoLogDbConstraintCheckValUint16(c, natHalf(l, 10));
    case 18: return zoLogDbConstraintCheckValUint16(c, ruleDomain);
    case 19: return zoLogDbConstraintCheckValTuple(c, 2, ruleDomain, version, 0, 0, 0);
    case 20:
        return zoLogDbConstraintCheckValTuple(c, 4, ruleDomain, version, rulebase, core16(l, 30), 0);
    case 21: return zoLogDbConstraintCheckValUint8(c, rulebase);
    case 22:
        return zoLogDbConstraintCheckValTuple(c, 5, ruleDomain, version, rulebase, core16(l, 30),
                                              core16(l, 32));
    case 23: return zoLogDbConstraintCheckValUint8(c, core8(l, 38));
    case 24: return zoLogDbConstraintCheckValUint16(c, core16(l, 34));
    case 25: return zoLogDbConstraintCheckValUint8(c, core8(l, 43) >> 4);
    case 26:
        return zoLogDbConstraintCheckValUint8(c, severityOf(l));
    case 27: return zoLogDbConstraintCheckValUint8(c, core8(l, 42) >> 4);
    case 28: return zoLogDbConstraintCheckValUint8(c, core8(l, 42) & 1);
    case 29: return zoLogDbConstraintCheckValUint8(c, core8(l, 41) >> 7);
    case 30: return zoLogDbConstraintCheckValUint8(c, core8(l, 41) & 7);
    case 31: {
        DQ_TRACE(4, "MMMM bvLogDbDayTestLog case ZO_LOG_DB_CONSTRAINT_DEVICE_FAMILY*******\n");
        DQ_TRACE(4, "MMMM bvLogDbDayTestLog log->log.coreData->deviceFamilyEnum =(%d)\n",
                 core8(l, 40) >> 1);
        const int ok = zoLogDbConstraintCheckValUint8(c, core8(l, 40) >> 1);
        if (!ok) {
            DQ_TRACE(4, "MMMM bvLogDbDayTestLog case ZO_LOG_DB_CONSTRAINT_DEVICE_FAMILY FAILED\n");
        }
        return ok;
    }
    case 32: return testAccounting(c, l, 0);
    case 33: return testAccounting(c, l, 4);
    case 34: return testAccounting(c, l, 8);
    case 35: return testAccounting(c, l, 12);
    case 36: return zoLogDbConstraintCheckValUint8(c, (core8(l, 41) >> 4) & 1);
    case 37: return testAccounting(c, l, 16);
    case 38: return testAccounting(c, l, 20);
    case 39: return testAccounting(c, l, 24);
    case 40: return zoLogDbConstraintCheckValString(c, l.userStr);
    case 41: return zoLogDbConstraintCheckValSubString(c, l.roleStr);
    case 42: return zoLogDbConstraintCheckValString(c, l.uriStr);
    case 43: return zoLogDbConstraintCheckValString(c, l.srcZoneStr);
    case 44: return zoLogDbConstraintCheckValString(c, l.dstZoneStr);
    case 45: return zoLogDbConstraintCheckValString(c, l.srcIntfStr);
    case 46: return zoLogDbConstraintCheckValString(c, l.dstIntfStr);
    case 47: return zoLogDbConstraintCheckValSubString(c, l.miscStr);
    // A record without a policy id matches no constraint on it, whatever value is asked for.
    case 48: return zoLogDbConstraintCheckValString(c, dbLog->comment);
    case 49: {
        uint32_t id = 0;
        return policyIdOf(l, &id) ? zoLogDbConstraintCheckValUint32(c, id) : 0;
    }
    case 50: return testV6(c, l.srcAddrv6, 10, p);
    case 51: return testV6(c, l.dstAddrv6, 11, p);
    case 52: return testV6(c, l.natSrcAddrv6, 14, p);
    case 53: return testV6(c, l.natDstAddrv6, 15, p);
    default:
        // An unknown enum rejects the record, so a query that contains one yields no matches
        // rather than too many.
        DQ_TRACE(2, "unrecognized constraint enum %u\n", c->constraintEnum);
        return 0;
    }
}

// ---- the walk ----

struct Walk {
    // State of one walk over one day, set up by bvLogDbDayQueryWithCallback and passed through
    // each step. Query, day and lastResult belong to the caller; index and the references in
    // holder are given back there after the walk.
    BvLogDbDay *day;
    ZoLogDbQuery *query;
    BvLogDbQueryFn fn;
    void *user;
    int *lastResult;
    BvLogDbQueryHolder holder;
    uint32_t numLogs;
    int fetchMode;
    bool validate;
    bool stopped; // the callback said stop
    // Null when the walk goes without an index; the chunk numbers below mean something only when
    // it is set.
    ZoLogDbDayIndex *index;
    uint32_t firstChunk;
    uint32_t lastChunk;
    uint32_t highIndexed;
    // Statistics of the chunk that stepChunk loaded last.
    ZoLogDbDayChunkStats chunk;
    // Index ranges taken from the plan so far, counted for the traces only.
    uint32_t ranges;
    // Every constraint reads only the core block and the record's ids: a
    // record is tested from its slot before anything else of it is fetched.
    bool coreOnly;
};

// Addresses are left out although their IPv4 words sit in the core block, because testV4 also
// looks at the record's IPv6 data and at the paired constraint.
bool coreOnlyEnum(uint32_t e)
{
    return (e >= 1 && e <= 9) || e == 12 || e == 13 || (e >= 18 && e <= 26) || e == 49;
}

// True only when no constraint needs more than the core. An empty or null list gives false: every
// record matches then, and a test beforehand would just fetch each of them twice.
bool coreOnlyQuery(const ZoVector *constraints)
{
    const uint32_t n = constraints != nullptr ? zoVectorNumElements(constraints) : 0;
    for (uint32_t i = 0; i < n; i++) {
        const auto *c = static_cast<const ZoLogDbConstraint *>(zoVectorGetData(constraints, i));
        if (!coreOnlyEnum(c->constraintEnum)) {
            return false;
        }
    }
    return n != 0;
}

// What a step tells the walk: go on, end early with success, or end with an error. stepResult maps
// both STEP_ON and STEP_STOP to 0.
enum Step { STEP_ON, STEP_STOP, STEP_FAIL };

void traceQuery(const ZoLogDbQuery *q)
{
    char text[ZO_LOGDB_QUERY_PRINT_LEN];
    DQ_TRACE(2, "Query in error\n");
    DQ_TRACE(2, "%s\n", zoLogDbQueryFormat(q, text, sizeof text));
}

// How each walk logs a record it cannot fetch and a bad record: the
// indexed walks forward and backward, and the direct scans.
struct FetchTexts {
    const char *failed;
    const char *bad;
};
constexpr FetchTexts kForwardIndexed{"FR getLog(%u, %u) failed, numlogs:%d\n",
                                     "FR getLog(%u, %u) bad log, numlogs:%d\n"};
constexpr FetchTexts kBackwardIndexed{"RR getLog(%u, %u) failed numLogs%d\n",
                                      "RR getLog(%u, %u) bad log numLogs%d\n"};
constexpr FetchTexts kForwardScan{"FA getLog(%u, %u) failed numLogs:%d\n",
                                  "FA getLog(%u, %u) bad log numLogs:%d\n"};
constexpr FetchTexts kBackwardScan{"RP getLog(%u, %u) failed numLogs:%d\n",
                                   "RP getLog(%u, %u) bad log numLogs:%d\n"};

// Fetches r, tests it against every constraint and hands a match over.
Step handle(Walk &w, uint32_t r, const FetchTexts &texts)
{
    BvLogDbLog log;
    // A cheap first look: when the core alone can decide, the record is fetched in the smallest
    // mode and dropped before its strings and other sections are read. It is skipped when the
    // query asks for no more than that mode anyway.
    if (w.coreOnly && w.fetchMode != BV_LOG_DB_FETCH_CORE_ADDR) {
        const int pre = getLog(w.day, r, &log, &w.holder.refs, BV_LOG_DB_FETCH_CORE_ADDR);
        if (pre == BV_LOG_DB_FETCH_FAILED) {
            DQ_TRACE(2, texts.failed, w.day->dayId, r, static_cast<int>(w.numLogs));
            return STEP_FAIL;
        }
        // Any other result than OK is not judged here; the full fetch below meets the record again
        // and reports it once.
        if (pre == BV_LOG_DB_FETCH_OK) {
            const uint32_t n = zoVectorNumElements(w.query->constraints);
            // An empty presence table is enough, since none of the constraints admitted by
            // coreOnlyEnum consults it.
            static const AddressPresence none;
            for (uint32_t i = 0; i < n; i++) {
                const auto *c = static_cast<const ZoLogDbConstraint *>(zoVectorGetData(w.query->constraints, i));
                if (!testOne(c, &log, none)) {
                    return STEP_ON;
                }
            }
        }
    }
    const int rc = getLog(w.day, r, &log, &w.holder.refs, w.fetchMode);
    if (rc == BV_LOG_DB_FETCH_FAILED) {
        DQ_TRACE(2, texts.failed, w.day->dayId, r, static_cast<int>(w.numLogs));
        return STEP_FAIL;
    }
    // A bad record is traced and passed over, so one damaged slot does not end the query; only a
    // failed fetch does.
    if (rc != BV_LOG_DB_FETCH_OK) {
        DQ_TRACE(2, texts.bad, w.day->dayId, r, static_cast<int>(w.numLogs));
        return STEP_ON;
    }
    if (!bvLogDbDayTestLog(&log, w.query->constraints)) {
        return STEP_ON;
    }
    *w.lastResult = w.fn(&w.holder, &log, w.user);
    // The callback's return value goes to the caller through lastResult. Zero ends the walk
    // without an error, and any other value asks for the next match.
    if (*w.lastResult == 0) {
        w.stopped = true;
        return STEP_STOP;
    }
    return STEP_ON;
}

// Validation mode: records the index left out must not match.
Step checkExcluded(Walk &w, int64_t from, int64_t to)
{
    if (!w.validate || from > to) {
        return STEP_ON;
    }
    DQ_TRACE(5, "Validating excluded[%d,%d]\n", static_cast<int>(from), static_cast<int>(to));
    for (int64_t r = from; r <= to; r++) {
        BvLogDbLog log;
        const int rc = getLog(w.day, static_cast<uint32_t>(r), &log, &w.holder.refs, w.fetchMode);
        if (rc == BV_LOG_DB_FETCH_FAILED) {
            DQ_TRACE(2, "VL getLog(%u, %u) failed\n", w.day->dayId, static_cast<uint32_t>(r));
            return STEP_FAIL;
        }
        if (rc != BV_LOG_DB_FETCH_OK) {
            DQ_TRACE(2, "Bad log day:%d log %d\n", w.day->dayId, static_cast<int>(r));
            return STEP_FAIL;
        }
        if (bvLogDbDayTestLog(&log, w.query->constraints)) {
            DQ_TRACE(2, "INDEX MATCH ERROR(%d) day:%d log %d dstport:%d\n", 3, w.day->dayId,
                     static_cast<int>(r), core16(log.log, 22));
            traceQuery(w.query);
            return STEP_FAIL;
        }
    }
    return STEP_ON;
}

// Handles from..to, both included. The bounds are 64-bit because callers pass empty ranges such as
// 0..-1, which arise when a chunk starts at record 0.
Step scanForward(Walk &w, int64_t from, int64_t to, const FetchTexts &texts)
{
    for (int64_t r = from; r <= to; r++) {
        // Checked before each record so that a process shutting down leaves a long scan quickly.
        // The query then returns 0, as after a stop by the callback.
        if (!zoProcessIsAlive()) {
            DQ_TRACE(4, "query terminated prematurely (zoProcessIsAlive=ZO_FALSE)\n");
            return STEP_STOP;
        }
        const Step s = handle(w, static_cast<uint32_t>(r), texts);
        if (s != STEP_ON) {
            return s;
        }
    }
    return STEP_ON;
}

// Counts down from from to to, both included. With to = 0 the loop ends when r reaches -1, which
// an unsigned counter could never do.
Step scanBackward(Walk &w, int64_t from, int64_t to, const FetchTexts &texts)
{
    for (int64_t r = from; r >= to; r--) {
        if (!zoProcessIsAlive()) {
            DQ_TRACE(4, "query terminated prematurely (zoProcessIsAlive=ZO_FALSE)\n");
            return STEP_STOP;
        }
        const Step s = handle(w, static_cast<uint32_t>(r), texts);
        if (s != STEP_ON) {
            return s;
        }
    }
    return STEP_ON;
}

int stepResult(Step s)
{
    return s == STEP_FAIL ? -1 : 0;
}

// Opens the day's index set and binds the query's plan to it for [a, b].
void setupIndex(Walk &w, uint32_t a, uint32_t b)
{
    ZoLogDbQuery *q = w.query;
    if ((q->planFlags & ZO_LOGDB_QUERY_PLAN_NO_INDEX) != 0) {
        return;
    }
    // The plan is kept in the query, so a later day finds it ready and only binds it again. A
    // query found unfit for indexes is marked by the flag and goes without.
    if (q->planTop == nullptr) {
        if (zoLogDbQueryIndexConstruct(q) != 0) {
            DQ_TRACE(2, "Failed to index the query\n");
            return;
        }
        if (q->planTop == nullptr || (q->planFlags & ZO_LOGDB_QUERY_PLAN_NO_INDEX) != 0) {
            return;
        }
    }
    w.index = zoLogDbDayIndexConstruct(w.day->dayId, w.day->path, 0);
    if (w.index == nullptr) {
        DQ_TRACE(3, "Cannot construct day index, query proceeds without indexes\n");
        return;
    }
    ZoLogDbDayFileStats st{};
    bool ok = zoLogDbDayIndexGetFileStats(w.index, &st) == 0;
    if (ok) {
        DQ_TRACE(4, "DAYSTATS: day:%d chunks:%d records:%d [%d,%d]\n", w.day->dayId, st.chunks,
                 st.records, st.lowRecordId, st.highRecordId);
        // The master statistics could be newer than the count the set read.
        w.index->chunkCount = std::min(w.index->chunkCount, st.chunks);
    }
    // Binding comes last, after the statistics show some records and [a, b] maps to chunks; only
    // this path leaves the index set.
    if (ok && st.chunks > 0 && st.records > 0 &&
        zoLogDbDayIndexGetChunkRange(w.index, a, b, &w.firstChunk, &w.lastChunk) == 0) {
        DQ_TRACE(4, "startChunk=%u, stopChunk=%u\n", w.firstChunk, w.lastChunk);
        if (zoLogDbIXOPBindDay(q->planTop, w.day->path) == 0) {
            DQ_TRACE(4, "OK Setup day index\n");
            w.highIndexed = st.highRecordId;
            return;
        }
        DQ_TRACE(2, "Cannot bind query to indexes\n");
        DQ_TRACE(5, "Failed to setup the query index\n");
    } else if (ok) {
        DQ_TRACE(4, "No chunks in range [%d,%d] chunks:%d, records:%d\n", a, b, st.chunks,
                 st.records);
    }
    zoLogDbDayIndexDestruct(w.index);
    w.index = nullptr;
}

// Loads chunk c, reads its statistics into w.chunk and binds the plan to it. False makes the
// caller give up on the index and scan the rest. An empty chunk returns true without being bound,
// so callers must test records before they ask the plan for ranges.
bool stepChunk(Walk &w, uint32_t c)
{
    if (zoLogDbDayIndexLoadChunkN(w.index, c) != 0) {
        DQ_TRACE(4, "Cannot load chunk %d\n", c);
        return false;
    }
    if (zoLogDbDayIndexGetChunkStats(w.index, &w.chunk) != 0) {
        DQ_TRACE(2, "Cannot get chunk stats, using unindexed query\n");
        return false;
    }
    if (w.chunk.records == 0) {
        return true;
    }
    // A chunk whose bounds leave its own id span is damaged.
    if (w.chunk.lowRecordId > w.chunk.highRecordId ||
        (w.chunk.lowRecordId >> ZO_LOGDB_CHUNK_SHIFT) != c ||
        (w.chunk.highRecordId >> ZO_LOGDB_CHUNK_SHIFT) != c ||
        zoLogDbIXOPBindChunk(w.query->planTop, c, w.chunk.records, w.chunk.lowRecordId,
                             w.chunk.highRecordId) != 0) {
        DQ_TRACE(2, "Aborting chunk stepping, cannot bind chunk %d [%d,%d]\n", c,
                 w.chunk.lowRecordId, w.chunk.highRecordId);
        return false;
    }
    DQ_TRACE(5, "Stepping into chunk %d\n", c);
    return true;
}

// Visits first..last upward. Take 0..99, one chunk [10,79] and index ranges [20,29] and [60,90]:
// 0..9 are scanned directly, 10..19 left out, 20..29 scanned, 30..59 left out, 60..79 scanned, and
// 80..99 scanned directly at the end.
int walkForward(Walk &w, uint32_t first, uint32_t last)
{
    // Everything below next has been scanned or ruled out by the index. That holds wherever the
    // loop is left, which lets the final scan simply start at next.
    int64_t next = first; // the lowest id not handled yet
    if (w.index != nullptr) {
        ZoLogDbIXOP *top = w.query->planTop;
        for (uint32_t c = w.firstChunk; c <= w.lastChunk && next <= last; c++) {
            if (!stepChunk(w, c)) {
                if (c == w.firstChunk) {
                    DQ_TRACE(3, "Chunk setup failed, fallback to direct scan\n");
                } else {
                    DQ_TRACE(3, "Chunk step failed, fallback to direct scan\n");
                }
                break;
            }
            // Nothing to do for an empty chunk or one that lies wholly before next. next does not
            // move, so ids that no chunk describes are still picked up by a later direct scan.
            if (w.chunk.records == 0 || w.chunk.highRecordId < next) {
                continue;
            }
            // Ids before the chunk that no chunk describes.
            Step s = scanForward(w, next, std::min<int64_t>(int64_t{w.chunk.lowRecordId} - 1, last),
                                 kForwardScan);
            if (s != STEP_ON) {
                return stepResult(s);
            }
            next = std::max<int64_t>(next, w.chunk.lowRecordId);
            if (next > last) {
                break;
            }
            // The walk enters in the middle of the chunk, so the plan is told to move on to next
            // first.
            if (w.chunk.lowRecordId < next) {
                zoLogDbIXOPAdvanceRange(top, static_cast<uint32_t>(next));
            }
            const int64_t chunkEnd = std::min<int64_t>(w.chunk.highRecordId, last);
            uint32_t lo = 0, hi = 0;
            while (next <= chunkEnd && zoLogDbIXOPGetRange(top, &lo, &hi) != 0) {
                w.ranges++;
                // The range starts beyond the part of the chunk that is wanted. What remains up to
                // chunkEnd counts as excluded and is checked below.
                if (lo > chunkEnd) {
                    break;
                }
                const int64_t from = std::max<int64_t>(lo, next);
                const int64_t to = std::min<int64_t>(hi, chunkEnd);
                // After clipping nothing is left of this range, for example because it ends before
                // next. next must stay where it is, and the plan is asked for another one.
                if (from > to) {
                    DQ_TRACE(4, "Range setup inversion [%d,%d]\n", lo, hi);
                    continue;
                }
                s = checkExcluded(w, next, from - 1);
                if (s == STEP_ON) {
                    s = scanForward(w, from, to, kForwardIndexed);
                }
                if (s != STEP_ON) {
                    return stepResult(s);
                }
                next = to + 1;
            }
            DQ_TRACE(5, "Validate chunk remains: rc:%u day:%d ck:%d [%d,%d]\n", w.ranges,
                     w.day->dayId, c, static_cast<int>(next), static_cast<int>(chunkEnd));
            // Ids after the last range are excluded as well, so validation covers them before next
            // moves past the chunk.
            s = checkExcluded(w, next, chunkEnd);
            if (s != STEP_ON) {
                return stepResult(s);
            }
            next = std::max<int64_t>(next, chunkEnd + 1);
        }
        if (next > last) {
            DQ_TRACE(4,
                     "Afterindexing (whole) ranges:%d currLog:%d startLog=%u, stopLog=%u, "
                     "highIndex:%d\n",
                     w.ranges, static_cast<int>(next), first, last, w.highIndexed);
            return 0;
        }
    }
    // Reached without an index, after a chunk failed to load or bind, or with ids left above the
    // last chunk. The direct scan covers whatever is still open.
    DQ_TRACE(4, "Afterindexing(part) ranges:%d currLog:%d startLog=%u, stopLog=%u, highIndex:%d\n",
             w.ranges, static_cast<int>(next), first, last, w.highIndexed);
    return stepResult(scanForward(w, next, last, kForwardScan));
}

int walkBackward(Walk &w, uint32_t low, uint32_t high)
{
    // Signed and wider than an id because it becomes -1 once record 0 has been handled; the chunk
    // counter below is signed for the same reason.
    int64_t pos = high; // the highest id not handled yet
    if (w.index != nullptr) {
        ZoLogDbIXOP *top = w.query->planTop;
        for (int64_t c = w.lastChunk; c >= static_cast<int64_t>(w.firstChunk) && pos >= low; c--) {
            if (!stepChunk(w, static_cast<uint32_t>(c))) {
                if (c == w.lastChunk) {
                    DQ_TRACE(5, "Failed(R) to setup chunk %d\n", static_cast<int>(c));
                } else {
                    DQ_TRACE(2, "Failed(R) to step chunk %d\n", static_cast<int>(c));
                }
                break;
            }
            if (w.chunk.records == 0 || w.chunk.lowRecordId > pos) {
                continue;
            }
            // Ids above the chunk that no chunk describes.
            Step s = scanBackward(w, pos, std::max<int64_t>(int64_t{w.chunk.highRecordId} + 1, low),
                                  kBackwardScan);
            if (s != STEP_ON) {
                return stepResult(s);
            }
            pos = std::min<int64_t>(pos, w.chunk.highRecordId);
            if (pos < low) {
                break;
            }
            // The walk starts below the chunk's top, so the plan is moved down to pos before it
            // gives its first range.
            if (w.chunk.highRecordId > pos) {
                zoLogDbIXOPRetreatRange(top, static_cast<uint32_t>(pos));
            }
            const int64_t chunkStart = std::max<int64_t>(w.chunk.lowRecordId, low);
            uint32_t lo = 0, hi = 0;
            while (pos >= chunkStart && zoLogDbIXOPGetRangeReverse(top, &lo, &hi) != 0) {
                w.ranges++;
                if (hi < chunkStart) {
                    break;
                }
                // Read downward: from is the upper end and to the lower. A range that clipping
                // turns round has nothing left to scan and is skipped.
                const int64_t from = std::min<int64_t>(hi, pos);
                const int64_t to = std::max<int64_t>(lo, chunkStart);
                if (to > from) {
                    continue;
                }
                s = checkExcluded(w, from + 1, pos);
                if (s == STEP_ON) {
                    s = scanBackward(w, from, to, kBackwardIndexed);
                }
                if (s != STEP_ON) {
                    return stepResult(s);
                }
                pos = to - 1;
            }
            s = checkExcluded(w, chunkStart, pos);
            if (s != STEP_ON) {
                return stepResult(s);
            }
            pos = std::min<int64_t>(pos, chunkStart - 1);
        }
        DQ_TRACE(4, "afterIndexing ranges:%d\n", w.ranges);
    }
    // Takes the ids still open below pos, or all of them when there is no index. When the chunks
    // covered everything, pos is below low and the scan is empty.
    return stepResult(scanBackward(w, pos, low, kBackwardScan));
}

// 1 when the day can be walked, 0 when it has nothing, -1 on failure.
int prepareDay(BvLogDbDay *day, uint32_t *numLogs, bool forSearch)
{
    const bool existed = day->dirExists.load() != 0;
    const bool exists = zoTestDir(day->path) != 0;
    day->dirExists = exists ? 1 : 0;
    if (!exists) {
        if (existed) {
            DQ_TRACE(2, "dayDir %s has dissappeared!\n", day->path);
            return -1;
        }
        if (forSearch) {
            DQ_TRACE(5, "dir[%s] doesn't exist - setup fails  with no result\n", day->path);
            return -1;
        }
        DQ_TRACE(5, "dir[%s] doesn't exist - query succeeds with no result\n", day->path);
        return 0;
    }
    if (zoLogDbDayOpenMmaps(day) != 0) {
        DQ_TRACE(2, "zoLogDbDayOpenMmaps(%u) failed\n", day->dayId);
        return -1;
    }
    if (bvLogDbDayGetNumLogs(day, numLogs) != 0) {
        DQ_TRACE(2, "zoLogDbDayGetNumLogs(%u) failed\n", day->dayId);
        return -1;
    }
    return 1;
}

} // namespace

// Returns 1 when the record passes every constraint; an empty or null list lets each record
// through.
int bvLogDbDayTestLog(const BvLogDbLog *log, ZoVector *constraints)
{
    const uint32_t n = constraints != nullptr ? zoVectorNumElements(constraints) : 0;
    if (n == 0) {
        return 1;
    }
    AddressPresence presence;
    // The presence table must be complete before the first test, since the partner of an address
    // constraint may come later in the list. The bound keeps an unknown enum from writing outside
    // the table; testOne then rejects it.
    for (uint32_t i = 0; i < n; i++) {
        const auto *c = static_cast<const ZoLogDbConstraint *>(zoVectorGetData(constraints, i));
        if (c->constraintEnum < 54) {
            presence.has[c->constraintEnum] = true;
        }
    }
    for (uint32_t i = 0; i < n; i++) {
        const auto *c = static_cast<const ZoLogDbConstraint *>(zoVectorGetData(constraints, i));
        if (!testOne(c, log, presence)) {
            return 0;
        }
    }
    return 1;
}

// Writes the index key of one field and its length. Returns 0 with a key, 1 when the record has no
// value for that field, and -1 for an unknown field. key must have room for
// BV_LOG_DB_FIELD_KEY_MAX bytes. Severity, category and policy id come from the helpers the
// constraint tests use, so both sides agree on the value.
int bvLogDbLogFieldKey(const BvLogDbLog *dbLog, int field, uint8_t *key, uint32_t *keyLen)
{
    const BvLog &l = dbLog->log;
    // Numbers are stored in host order at the given width. memcpy is used because key is a plain
    // byte buffer that need not be aligned.
    auto put = [&](uint32_t value, uint32_t width) {
        if (width == 4) {
            memcpy(key, &value, 4);
        } else if (width == 2) {
            const uint16_t v = static_cast<uint16_t>(value);
            memcpy(key, &v, 2);
        } else {
            key[0] = static_cast<uint8_t>(value);
        }
        *keyLen = width;
        return 0;
    };
    // IPv6 keys are the address text, and their length counts the closing NUL.
    auto v6 = [&](const BvLogIPv6 *a) {
        if (a == nullptr) {
            return 1;
        }
        bvLogIPv6ToText(a, reinterpret_cast<char *>(key), BV_LOG_DB_FIELD_KEY_MAX);
        *keyLen = static_cast<uint32_t>(strlen(reinterpret_cast<char *>(key)) + 1);
        return 0;
    };
    switch (field) {
    // An IPv6 record has no key in the IPv4 field, and the other way round in the V6 fields, so an
    // address is filed under one family only.
    case ZO_LOGDB_FIELD_SRC_ADDR: return l.srcAddrv6 != nullptr ? 1 : put(core32(l, 12), 4);
    case ZO_LOGDB_FIELD_DST_ADDR: return l.dstAddrv6 != nullptr ? 1 : put(core32(l, 16), 4);
    case ZO_LOGDB_FIELD_SRC_PORT: return put(core16(l, 20), 2);
    case ZO_LOGDB_FIELD_DST_PORT: return put(core16(l, 22), 2);
    case ZO_LOGDB_FIELD_DOMAIN: return put(core16(l, 6) >> 2, 4);
    case ZO_LOGDB_FIELD_SEVERITY: return put(severityOf(l), 1);
    case ZO_LOGDB_FIELD_CATEGORY: return put(categoryOf(l), 1);
    // A text key, "category.subcategory": 3 and 17 give "3.17" with length 4, the NUL not counted.
    case ZO_LOGDB_FIELD_SUBCATEGORY: {
        const int n = snprintf(reinterpret_cast<char *>(key), BV_LOG_DB_FIELD_KEY_MAX, "%d.%d",
                               static_cast<int>(core8(l, 11) >> 4),
                               static_cast<int>(core32(l, 8) & 0xFFFFFFF));
        *keyLen = static_cast<uint32_t>(n);
        return 0;
    }
    case ZO_LOGDB_FIELD_RULEBASE: return put(core8(l, 43) & 0xF, 1);
    case ZO_LOGDB_FIELD_ACTION: return put(core8(l, 42) >> 4, 1);
    case ZO_LOGDB_FIELD_DEVICE_FAMILY: return put(core8(l, 40) >> 1, 1);
    case ZO_LOGDB_FIELD_POLICY_ID: {
        uint32_t id = 0;
        return policyIdOf(l, &id) ? put(id, 4) : 1;
    }
    case ZO_LOGDB_FIELD_SRC_ADDR_V6: return v6(l.srcAddrv6);
    case ZO_LOGDB_FIELD_DST_ADDR_V6: return v6(l.dstAddrv6);
    default: return -1;
    }
}

// Walks one day for the query. Returns 0 when the walk ended normally, was stopped or had nothing
// to visit, and -1 on failure. *lastResult is written only when a record matched, so the caller
// must set it beforehand if it wants to tell a stop from no match.
int bvLogDbDayQueryWithCallback(BvLogDbDay *day, ZoLogDbQuery *query, BvLogDbQueryFn fn,
                                void *user, int *lastResult)
{
    if (day == nullptr || query == nullptr || fn == nullptr || lastResult == nullptr) {
        return -1;
    }
    if (query->direction != ZO_LOGDB_QUERY_FORWARD && query->direction != ZO_LOGDB_QUERY_BACKWARD) {
        DQ_TRACE(2, "Impossible direction enum! (%u)\n", query->direction);
        return -1;
    }
    Walk w{};
    w.day = day;
    w.query = query;
    w.fn = fn;
    w.user = user;
    w.lastResult = lastResult;
    w.holder.day = day;
    w.fetchMode = query->fetchDepth;
    w.coreOnly = coreOnlyQuery(query->constraints);
    // Read once, so that the whole walk over the day either validates or does not.
    w.validate = __atomic_load_n(&logDbIndexValidationConfigured, __ATOMIC_RELAXED) != 0;
    const int ready = prepareDay(day, &w.numLogs, false);
    if (ready <= 0) {
        return ready;
    }
    const uint32_t n = w.numLogs;
    const bool backward = query->direction == ZO_LOGDB_QUERY_BACKWARD;
    if (n == 0) {
        if (backward) {
            DQ_TRACE(1, "OK zoLogDbDayGetNumLogs() == 0!\n");
        }
        return 0;
    }
    // The record limits apply only on the query's first and last day; days between them are walked
    // in full.
    const bool isStart = day->dayId == query->startDay;
    const bool isStop = day->dayId == query->stopDay;
    uint32_t a = 0, b = n - 1;
    // Forward, the start record is the lower bound and the stop record the upper. With 100
    // records, start 40 and stop 500 the walk covers 40..99; a start beyond 99 leaves nothing.
    if (!backward) {
        if (isStart) {
            if (query->startRecord > n - 1) {
                return 0;
            }
            a = query->startRecord;
        }
        if (isStop) {
            b = std::min(query->stopRecord, n - 1);
        }
    } else {
        // Backward, the start is the upper bound. A start beyond the last record means the walk
        // begins at the last one, whereas a stop beyond it leaves nothing to visit.
        if (isStart && query->startRecord <= n - 1) {
            b = query->startRecord;
        }
        if (isStop) {
            if (query->stopRecord > n - 1) {
                return 0;
            }
            a = query->stopRecord;
        }
    }
    if (a > b) {
        return 0;
    }
    // The returns above come before this point, so they have nothing to release. From here on the
    // references and the index must both be given back after the walk, whatever its result.
    bvLogDbSegRefsInit(&w.holder.refs);
    setupIndex(w, a, b);
    const int rc = backward ? walkBackward(w, a, b) : walkForward(w, a, b);
    bvLogDbSegRefsRelease(&w.holder.refs);
    zoLogDbDayIndexDestruct(w.index);
    return rc;
}

// Finds a record by receive time among the first count records: the first one at or after time, or
// in the other mode the last one at or before it. Returns -1 when there is none or a fetch fails,
// and *recordId is then unchanged. The halving relies on times that rise with the record id.
int bvLogDbDaySearchTimestamp(BvLogDbDay *day, uint32_t count, uint32_t time, uint32_t *recordId,
                              int mode)
{
    if (day == nullptr || count == 0 || recordId == nullptr) {
        return -1;
    }
    uint32_t numLogs = 0;
    if (prepareDay(day, &numLogs, true) != 1) {
        DQ_TRACE(5, "Cannot setup day for timesearch\n");
        return -1;
    }
    BvLogDbSegRefs refs;
    bvLogDbSegRefsInit(&refs);
    bool failed = false;
    // A failed fetch sets failed and returns 0, which looks like a real time; every use therefore
    // has to test failed before it trusts a comparison.
    auto timeOf = [&](uint32_t r) -> uint32_t {
        BvLogDbLog log;
        if (getLog(day, r, &log, &refs, BV_LOG_DB_FETCH_CORE_ADDR) != BV_LOG_DB_FETCH_OK) {
            DQ_TRACE(2, "TS getLog(%u, %u) failed numLogs:%d\n", day->dayId, r, count);
            failed = true;
            return 0;
        }
        return log.timeReceived;
    };
    int rc = -1;
    uint32_t r = 0;
    do {
        // Tests the end of the day that settles whether an answer can exist: if even the last
        // record is too early, or in the other mode the first one too late, the search ends with
        // -1.
        if (mode == BV_LOG_DB_TIME_AT_OR_AFTER) {
            const uint32_t t = timeOf(count - 1);
            if (failed || t < time) {
                break;
            }
        } else {
            const uint32_t t = timeOf(0);
            if (failed || t > time) {
                break;
            }
        }
        // Halves the span until lo and hi are neighbours or an equal time is met. For the times
        // 10, 20, 20, 30 and time 20, mid = 1 hits at once and r becomes 1; for time 25 lo climbs
        // to 2 and r stays 3.
        uint32_t lo = 0, hi = count - 1;
        r = hi;
        while (hi - lo > 1) {
            const uint32_t mid = lo + (hi - lo) / 2;
            const uint32_t t = timeOf(mid);
            if (failed) {
                break;
            }
            if (t == time) {
                hi = mid;
                break;
            }
            if (t < time) {
                lo = mid;
            } else {
                hi = mid;
            }
        }
        r = hi;
        if (failed) {
            break;
        }
        // The halving only lands near the answer, because equal times may lie on both sides of r.
        // Here r moves up while it is too early, or else down to the first record that still
        // qualifies: time 20 in the example stays at 1.
        if (mode == BV_LOG_DB_TIME_AT_OR_AFTER) {
            if (timeOf(r) < time) {
                while (!failed && timeOf(r) < time) {
                    if (++r >= count) {
                        failed = true;
                    }
                }
            } else {
                while (!failed && r > 0 && timeOf(r - 1) >= time) {
                    r--;
                }
            }
        } else {
            // The same in the other direction: down while the record is too late, or else up to
            // the last one that qualifies. In the example time 20 moves from 1 to 2, and time 25
            // from 3 back to 2.
            if (timeOf(r) > time) {
                while (!failed && timeOf(r) > time) {
                    if (r == 0) {
                        failed = true;
                        break;
                    }
                    r--;
                }
            } else {
                while (!failed && r + 1 < count && timeOf(r + 1) <= time) {
                    r++;
                }
            }
        }
        if (!failed) {
            *recordId = r;
            rc = 0;
        }
    } while (false);
    bvLogDbSegRefsRelease(&refs);
    return rc;
}
