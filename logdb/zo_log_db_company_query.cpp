// The company query driver: clips a query's days to the day directories
// that exist, trims days and record numbers by the query's time window, and
// runs the day query one calendar day after the other.
#include <cstring>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "logdb/bv_log_db_mmap_cache.h"
#include "logdb/zo_log_db.h"
#include "logdb/zo_log_db_query.h"

#define CQ_TRACE(level, ...) ZO_TRACE(logDbLinkSupport_level, level, __VA_ARGS__)

namespace
{

// Doubles as the highest record number, an open end time, a response count without limit and the
// day that nextDay gives when there is no next one.
constexpr uint32_t allOnes = 0xFFFFFFFF;

// The record of a day found by time; false when the day has none (or
// cannot be read: the query then keeps its untrimmed bounds there).
bool timeSearch(ZoLogDbCompany *company, ZoDayId dayId, uint32_t time, int mode,
                uint32_t *record)
{
    // A successful get pins the day object, so each path below has to reach decDayRefCount.
    BvLogDbDay *day = zoLogDbCompanyGetDayIncRefCount(company, dayId);
    if (day == nullptr) {
        CQ_TRACE(2, "zoLogDbCompanyGetDayIncRefCount(currentLogDay=%u) failed\n", dayId);
        return false;
    }
    uint32_t n = 0;
    bool found = false;
    // The day is mapped before its logs are counted, and the search runs only when the count is
    // above zero. An empty day therefore reports false and leaves the record unset.
    if (zoLogDbDayOpenMmaps(day) == 0 && bvLogDbDayGetNumLogs(day, &n) == 0) {
        found = n > 0 && bvLogDbDaySearchTimestamp(day, n, time, record, mode) == 0;
    } else if (day->dirExists) {
        CQ_TRACE(2, "zoLogDbDayGetNumLogs(dayId=%u) failed\n", dayId);
    }
    if (decDayRefCount(company, dayId) != 0) {
        CQ_TRACE(2, "decDayRefCount(dayId=%u) failed\n", dayId);
        return false;
    }
    return found;
}

// On failure the result is the largest day number, which lies past any real stop day and so ends a
// forward walk.
ZoDayId nextDay(ZoDayId d)
{
    return zoDayGetNextDayId(&d) == 0 ? d : allOnes;
}

// On failure the result is 0. The query loop stops on it because it is below the stop day, or
// equal to the current day.
ZoDayId prevDay(ZoDayId d)
{
    return zoDayGetPrevDayId(&d) == 0 ? d : 0;
}

// Clips the query's days to [first, last]; false when nothing can match.
bool clipDays(ZoLogDbQuery *q, ZoDayId first, ZoDayId last)
{
    if (q->direction == ZO_LOGDB_QUERY_FORWARD) {
        if (q->stopDay < q->startDay) {
            CQ_TRACE(4, "forward query startDay(%u) > stopLogDay.(%u)..no match possible!\n",
                     q->startDay, q->stopDay);
            return false;
        }
        // A record number belongs to its own day, so moving a day bound also resets its record.
        // With directories 10 to 20, a forward query for days 5 to 25 becomes 10 from record 0 to
        // 20 up to the highest record.
        if (q->startDay < first) {
            q->startDay = first;
            q->startRecord = 0;
        } else if (q->startDay > last) {
            CQ_TRACE(4, "forward query startDay(%u) > lastDay(%u)...no match possible!\n",
                     q->startDay, last);
            return false;
        }
        if (q->stopDay > last) {
            q->stopDay = last;
            q->stopRecord = allOnes;
        } else if (q->stopDay < first) {
            CQ_TRACE(4, "forward query stopLogDay(%u) < firstLogDay(%u)...no match possible!\n",
                     q->stopDay, first);
            return false;
        }
        return true;
    }
    // A backward query starts at its latest day, so the tests mirror those above: with directories
    // 10 to 20, start 25 and stop 5 become start 20 at the highest record and stop 10 at record 0.
    if (q->startDay < q->stopDay) {
        CQ_TRACE(4, "backward query startLogDay(%u) < stopLogDay(%u)...no match possible!\n",
                 q->startDay, q->stopDay);
        return false;
    }
    if (q->startDay > last) {
        q->startDay = last;
        q->startRecord = allOnes;
    } else if (q->startDay < first) {
        CQ_TRACE(4, "backward query startLogDay(%u) < firstLogDay(%u)...no match possible!\n",
                 q->startDay, first);
        return false;
    }
    if (q->stopDay < first) {
        q->stopDay = first;
        q->stopRecord = 0;
    } else if (q->stopDay > last) {
        CQ_TRACE(4, "backward query stopLogDay(%u) > lastLogDay(%u)...no match possible!\n",
                 q->stopDay, last);
        return false;
    }
    return true;
}

// Narrows days and records by the query's time window; false when no
// record can match.
bool trimByTime(ZoLogDbCompany *company, ZoLogDbQuery *q)
{
    CQ_TRACE(4, "applying time optimization\n");
    uint32_t startTime = 0, endTime = 0;
    int found = 0;
    // Trimming only narrows the query, so when no window can be extracted the query goes on with
    // its clipped days.
    if (zoLogDbQueryGetStartEndTime(q, &startTime, &endTime, &found) != 0) {
        CQ_TRACE(2, "Cannot extract start end end time from query\n");
        return true;
    }
    if (!found) {
        return true;
    }
    CQ_TRACE(4, "Time constraint: %d...%d\n", startTime, endTime);
    const bool forward = q->direction == ZO_LOGDB_QUERY_FORWARD;
    // These references order the query's bounds by calendar instead of by direction. One set of
    // steps then serves both directions, and assigning to them at the end writes into the query.
    ZoDayId &earlier = forward ? q->startDay : q->stopDay;
    ZoDayId &later = forward ? q->stopDay : q->startDay;
    uint32_t &earlierRecord = forward ? q->startRecord : q->stopRecord;
    uint32_t &laterRecord = forward ? q->stopRecord : q->startRecord;
    if (endTime < startTime) {
        CQ_TRACE(2, "Starttime(%d) > endTime(%d)\n", startTime, endTime);
        CQ_TRACE(5, "Time constraints trim query to 0 days, no match possible\n");
        return false;
    }
    const ZoDayId oldStart = q->startDay, oldStop = q->stopDay;
    ZoDayId lo = earlier, hi = later;
    // A start time of 0 and an end time of all ones mean an open side, which must not be turned
    // into a day.
    if (startTime != 0) {
        const ZoDayId d = zoDayGetDayIdFromTimeGm(startTime);
        lo = d > lo ? d : lo;
    }
    if (endTime != allOnes) {
        const ZoDayId d = zoDayGetDayIdFromTimeGm(endTime);
        hi = d < hi ? d : hi;
    }
    CQ_TRACE(4, "TrimDaysTime Times(%08x,%08x) Days[%d,%d] -->> [%d,%d]\n", startTime, endTime,
             oldStart, oldStop, lo, hi);
    if (lo > hi) {
        CQ_TRACE(5, "Time constraints trim query to 0 days, no match possible\n");
        return false;
    }
    // The days before trimming show later whether the caller's record bounds still refer to the
    // same day.
    const ZoDayId lo0 = earlier, hi0 = later;
    uint32_t loRecord = earlierRecord, hiRecord = laterRecord;

    // The lower bound: the first record at or after the start time.
    uint32_t r = 0;
    if (!timeSearch(company, lo, startTime, 0, &r)) {
        if (lo == hi) {
            return false;
        }
        lo = nextDay(lo);
        r = 0;
        loRecord = 0;
    }
    // On an unchanged day the tighter bound wins: with a caller's bound of 50, a found record 30
    // keeps 50 and 70 replaces it. On a different day the caller's number means nothing, so the
    // found record is taken even if smaller.
    if (lo != lo0 || r > loRecord) {
        loRecord = r;
    }
    // The upper bound: the last record at or before the end time.
    if (!timeSearch(company, hi, endTime, 1, &r)) {
        if (lo == hi) {
            return false;
        }
        hi = prevDay(hi);
        r = allOnes;
        hiRecord = allOnes;
    }
    if (hi != hi0 || r < hiRecord) {
        hiRecord = r;
    }
    // The bounds cross when the window falls between two neighbouring logs. If record 7 is at time
    // 100 and record 8 at 200, a window of 120 to 180 gives a lower bound of 8 and an upper bound
    // of 7.
    if (lo > hi || (lo == hi && hiRecord < loRecord)) {
        CQ_TRACE(5, "Time trimmed to yield no records [%d,%d]\n", loRecord, hiRecord);
        return false;
    }
    // The query is written only here, so a false return leaves its days and records as clipDays
    // set them.
    earlier = lo;
    later = hi;
    earlierRecord = loRecord;
    laterRecord = hiRecord;
    return true;
}

} // namespace

// Narrows the caller's query in place, so its days and records may differ afterwards. A query that
// can match nothing returns 0, like a completed one; -1 means a failure, possibly after some days
// were already delivered.
int zoLogDbCompanyQueryWithCallback(ZoLogDbCompany *company, ZoLogDbQuery *q, BvLogDbQueryFn fn,
                                    void *user)
{
    if (q->numResponses == 0) {
        CQ_TRACE(5, "numToReturn = 0! - nothing to do...\n");
        return 0;
    }
    ZoDayId first = 0, last = 0;
    if (zoLogDbCompanyGetFirstLastDayDirs(company, &first, &last) != 0) {
        CQ_TRACE(2, "zoLogDbCompanyGetFirstLastDayDirs() failed\n");
        return -1;
    }
    // This pair marks a company without day directories and must be caught before clipping, which
    // would otherwise raise a forward start to all ones, cut its stop to 0 and still report a
    // possible match.
    if (first == allOnes && last == 0) {
        CQ_TRACE(5, "no day dirs implies no logs to query for...\n");
        return 0;
    }
    CQ_TRACE(5, "the first day is %u, the last day is %u\n", first, last);
    CQ_TRACE(5, "requested start/stop days = %u / %u\n", q->startDay, q->stopDay);
    // Checked before clipDays, which treats anything other than forward as backward.
    if (q->direction != ZO_LOGDB_QUERY_FORWARD && q->direction != ZO_LOGDB_QUERY_BACKWARD) {
        CQ_TRACE(2, "unrecognized queryDirEnum (%u)\n", q->direction);
        return -1;
    }
    if (!clipDays(q, first, last)) {
        return 0;
    }
    // From here on, every way out has to leave the region again; the loop's failures break instead
    // of returning for that reason.
    if (logDbEnterQueryLimitedRegion() != 1) {
        return -1;
    }
    int rc = 0;
    if (__atomic_load_n(&logDbTimeOptimization, __ATOMIC_RELAXED) && !trimByTime(company, q)) {
        logDbExitQueryLimitedRegion();
        return 0;
    }
    CQ_TRACE(5, "final start/stop days = %u / %u\n", q->startDay, q->stopDay);
    q->responses = 0;
    int more = 1;
    const bool forward = q->direction == ZO_LOGDB_QUERY_FORWARD;
    ZoDayId current = q->startDay;
    while (more == 1) {
        CQ_TRACE(4, "About to query day %u\n", current);
        BvLogDbDay *day = zoLogDbCompanyGetDayIncRefCount(company, current);
        if (day == nullptr) {
            CQ_TRACE(2, "zoLogDbCompanyGetDayIncRefCount(currentLogDay=%u) failed\n", current);
            rc = -1;
            break;
        }
        if (bvLogDbDayQueryWithCallback(day, q, fn, user, &more) != 0) {
            CQ_TRACE(4, "zoLogDbDayQueryWithCallback(day=%u failed\n", current);
            decDayRefCount(company, current);
            rc = -1;
            break;
        }
        if (decDayRefCount(company, current) != 0) {
            CQ_TRACE(2, "decDayRefCount(dayId=%u) failed\n", current);
            rc = -1;
            break;
        }
        CQ_TRACE(4, "Back from quering day %u\n", current);
        // The day query can end the whole walk through this flag, whatever the response count
        // says.
        if (more != 1) {
            break;
        }
        // The limit spans all days: with 100 wanted and 60 found so far the walk goes on, and at
        // 100 it stops.
        if (q->responses < q->numResponses || q->numResponses == allOnes) {
            const ZoDayId next = forward ? nextDay(current) : prevDay(current);
            // The equality test covers a step that cannot move: at day 0 with stop day 0, prevDay
            // gives 0 again, which is never below the stop day.
            if (forward ? (next > q->stopDay || next == current) : (next < q->stopDay || next == current)) {
                CQ_TRACE(4,
                         forward ? "currentLogDay(%u) > stopLogDay(%u) --- terminating query\n"
                                 : "currentLogDay(%u) < stopLogDay(%u) --- terminating query\n",
                         next, q->stopDay);
                more = 0;
            }
            current = next;
        } else {
            CQ_TRACE(4, "numFoundSoFar(%u) >= numToReturn(%u) !!! terminating query\n",
                     q->responses, q->numResponses);
            more = 0;
        }
    }
    logDbExitQueryLimitedRegion();
    return rc;
}
