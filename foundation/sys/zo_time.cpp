/*
 * Turns seconds since the epoch into calendar fields and packed day ids and back, reads and sets
 * the clock, and pauses the caller. Splitting a time and joining local fields are left to the bv
 * time functions, while the UTC join is computed here. The day-id functions build on these: an id
 * is cut into fields, changed or converted, and put together again. Pauses end in one select()
 * call, but zoSleep first looks at a replaceable function pointer, the only state kept here that
 * can change.
 */
#include "foundation/sys/zo_time.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/select.h>

#include "foundation/base/bv_time.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"

namespace {

// With no descriptors to watch, select() simply waits out the timeout: 0 means the full time
// passed, -1 an early end with errno set. Callers split their time so that usecs stays below one
// million.
int selectSleep(uint32_t secs, uint32_t usecs)
{
    struct timeval tv;
    tv.tv_sec = secs;
    tv.tv_usec = usecs;
    return select(0, nullptr, nullptr, nullptr, &tv);
}

// Entry 0 is a filler so that a month number 1-12 is the index. February holds 28 here; leap years
// are handled in zoDayGetDaysInMonth.
constexpr int daysPerMonth[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Splits an id for next/prev; false (traced) when it is no real date. The
// year range of zoIsNumADay is not applied here.
bool splitValidDate(ZoDayId id, int *year, int *month, int *day)
{
    // The fields come out unchecked, so year 0, as in id 101, has to be refused here as well as
    // bad months and days.
    zoDayGetDateFromDayId(id, year, month, day);
    if (*year == 0 || *month < 1 || *month > 12 || *day < 1 ||
        *day > zoDayGetDaysInMonth(*year, *month)) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 ": Invalid date. Day Id = %u, year = %u, month = %u, day = %u\n", id, *year,
                 *month, *day);
        return false;
    }
    return true;
}

} // namespace

ZoTime zoTime(void)
{
    return static_cast<ZoTime>(time(nullptr));
}

ZoTime zoTimeGm(void)
{
    // The count from time() has no zone, so local and UTC callers get the same number; the zone
    // matters only when it is split into fields.
    return zoTime();
}

char *zoCtime(ZoTime t, char *buf)
{
    return bvCtime(t, buf);
}

void zoLocaltime(ZoTime t, int *year, int *month, int *day, int *hour, int *minute, int *second)
{
    bvLocalTime(t, year, month, day, hour, minute, second);
}

void zoGmtime(ZoTime t, int *year, int *month, int *day, int *hour, int *minute, int *second)
{
    bvGmTime(t, year, month, day, hour, minute, second);
}

ZoTime zoMktime(int year, int month, int day, int hour, int minute, int second)
{
    return static_cast<ZoTime>(bvMktime(year, month, day, hour, minute, second));
}

ZoTime zoMktimeGm(int year, int month, int day, int hour, int minute, int second)
{
    // Months counted from March put the leap day at the end of the year.
    uint32_t y = static_cast<uint32_t>(year);
    // January and February become months 11 and 12 of the year before: month 1 gives -1, which is
    // 11 after the correction. The arithmetic is unsigned, hence the signed cast in the test
    // below.
    uint32_t m = static_cast<uint32_t>(month) - 2;
    if (static_cast<int32_t>(m) <= 0) {
        m += 12;
        y -= 1;
    }
    // 367 * m / 12 yields the days of the months before m plus a constant offset that 719499 takes
    // out again. For 1970-01-01, y is 1969 and m is 11: 492 - 19 + 4 + 336 + 1 + 718685 - 719499 =
    // 0.
    uint32_t days = y / 4 - y / 100 + y / 400 + 367 * m / 12 + static_cast<uint32_t>(day) +
                    y * 365 - 719499;
    return ((days * 24 + static_cast<uint32_t>(hour)) * 60 + static_cast<uint32_t>(minute)) * 60 +
           static_cast<uint32_t>(second);
}

int zoGetTimeOfDay(struct timeval *tv)
{
    if (gettimeofday(tv, nullptr) != 0) {
        // errno is copied first, because the calls made while tracing may overwrite it.
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, ": gettimeofday() failed [errno=%d, %s]\n",
                 err, strerror(err));
        return -1;
    }
    return 0;
}

int zoSetTimeOfDay(const struct timeval *tv)
{
    if (settimeofday(tv, nullptr) != 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, ": settimeofday() failed [errno=%d, %s]\n",
                 err, strerror(err));
        return -1;
    }
    return 0;
}

uint32_t zoGetElapsedUsecs(const struct timeval *then)
{
    struct timeval now;
    if (zoGetTimeOfDay(&now) != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, ": zoGetTimeOfDay() failed\n");
        return 0xFFFFFFFFu;
    }
    // Unsigned wrap-around does the borrow when the microseconds run backwards: from 10.900000 to
    // 12.100000 gives 2000000 + 100000 - 900000 = 1200000.
    return (static_cast<uint32_t>(now.tv_sec) - static_cast<uint32_t>(then->tv_sec)) * 1000000u +
           static_cast<uint32_t>(now.tv_usec) - static_cast<uint32_t>(then->tv_usec);
}

namespace {
std::atomic<ZoSleepFunc> sleepFunc{nullptr};
}

void zoSleepSetFunc(ZoSleepFunc func)
{
    // Relaxed order is enough for the pointer itself; it does not publish other data that a
    // replacement function may need.
    sleepFunc.store(func, std::memory_order_relaxed);
}

void zoSleep(uint32_t usecs)
{
    if (ZoSleepFunc func = sleepFunc.load(std::memory_order_relaxed); func != nullptr) {
        func(usecs);
        return;
    }
    uint32_t secs = usecs / 1000000;
    uint32_t rest = usecs % 1000000;
    // A signal is an accepted way to end the pause, so EINTR is not reported and the remaining
    // time is not slept.
    if (selectSleep(secs, rest) < 0 && errno != EINTR) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 " select(to=%u.%06u) failed [errno=%d, %s]\n", secs, rest, err, strerror(err));
    }
}

int bvSleepSecs(uint32_t secs)
{
    // The bv pauses go straight to select(), so a function set by zoSleepSetFunc does not affect
    // them.
    return selectSleep(secs, 0);
}

int bvSleepMsecs(uint32_t msecs)
{
    // 1500 ms becomes 1 second and 500000 microseconds.
    return selectSleep(msecs / 1000, (msecs % 1000) * 1000);
}

int bvSleepUsecs(uint32_t usecs)
{
    return selectSleep(usecs / 1000000, usecs % 1000000);
}

void zoDayGetDateFromDayId(ZoDayId id, int *year, int *month, int *day)
{
    *year = static_cast<int>(id / 10000);
    *month = static_cast<int>((id % 10000) / 100);
    *day = static_cast<int>(id % 100);
}

ZoDayId zoDayGetDayIdFromDate(int year, int month, int day)
{
    // Fields are not checked: month 13 of 2024 gives 20241301, not a day in 2025.
    return static_cast<ZoDayId>(year) * 10000 + static_cast<ZoDayId>(month) * 100 +
           static_cast<ZoDayId>(day);
}

ZoDayId zoDayGetDayIdFromTime(ZoTime t)
{
    int y, mo, d, h, mi, s;
    zoLocaltime(t, &y, &mo, &d, &h, &mi, &s);
    return zoDayGetDayIdFromDate(y, mo, d);
}

ZoDayId zoDayGetDayIdFromTimeGm(ZoTime t)
{
    int y, mo, d, h, mi, s;
    zoGmtime(t, &y, &mo, &d, &h, &mi, &s);
    return zoDayGetDayIdFromDate(y, mo, d);
}

ZoDayId zoDayGetToday(void)
{
    return zoDayGetDayIdFromTime(zoTime());
}

ZoDayId zoDayGetTodayGm(void)
{
    return zoDayGetDayIdFromTimeGm(zoTime());
}

ZoTime zoMkTimeFromDayId(ZoDayId id)
{
    int y, m, d;
    zoDayGetDateFromDayId(id, &y, &m, &d);
    return zoMktime(y, m, d, 0, 0, 0);
}

ZoTime zoMkStartTimeFromDayIdGm(ZoDayId id)
{
    int y, m, d;
    zoDayGetDateFromDayId(id, &y, &m, &d);
    return zoMktimeGm(y, m, d, 0, 0, 0);
}

int zoYearIsLeapYear(int year)
{
    return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 1 : 0;
}

int zoDayGetDaysInMonth(int year, int month)
{
    // This check also keeps the table index in bounds for callers that pass an unchecked month.
    if (month < 1 || month > 12) {
        return 0;
    }
    return month == 2 && zoYearIsLeapYear(year) ? 29 : daysPerMonth[month];
}

int zoDayGetNextDayId(ZoDayId *id)
{
    int y, m, d;
    if (!splitValidDate(*id, &y, &m, &d)) {
        return -1;
    }
    if (d < zoDayGetDaysInMonth(y, m)) {
        d++;
    } else if (m < 12) {
        m++;
        d = 1;
    } else {
        y++;
        m = 1;
        d = 1;
    }
    // Summed in 64 bits because the year can outgrow the id: 4294961231 is a valid December 31,
    // but the day after would be 4294970101, above UINT32_MAX. The id is written only after this
    // check.
    uint64_t next = static_cast<uint64_t>(y) * 10000 + static_cast<uint64_t>(m) * 100 + d;
    if (next > UINT32_MAX) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 ": Invalid date. Day Id = %u, year = %u, month = %u, day = %u\n", *id, y, m, d);
        return -1;
    }
    *id = static_cast<ZoDayId>(next);
    return 0;
}

int zoDayGetPrevDayId(ZoDayId *id)
{
    int y, m, d;
    if (!splitValidDate(*id, &y, &m, &d)) {
        return -1;
    }
    if (d > 1) {
        d--;
    } else if (m > 1) {
        // The month is moved back before its length is looked up, so 20240301 becomes 20240229.
        m--;
        d = zoDayGetDaysInMonth(y, m);
    } else {
        y--;
        m = 12;
        d = 31;
    }
    *id = zoDayGetDayIdFromDate(y, m, d);
    return 0;
}

int zoIsNumADay(uint32_t number)
{
    int y, m, d;
    zoDayGetDateFromDayId(number, &y, &m, &d);
    // Year, month and day are checked in this order and the first failure returns, so a bad number
    // leaves one message, and the day is compared only with the length of a real month.
    if (y < 1970 || y > 2038) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "year %u is not between 1970 & 2038!\n",
                 y);
        return ZO_FALSE;
    }
    if (m < 1 || m > 12) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "month %u is not between 1 & 12!\n", m);
        return ZO_FALSE;
    }
    int days = zoDayGetDaysInMonth(y, m);
    if (d < 1 || d > days) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "day %u is not between 1 & %u (num days in %u/%u)!\n", d, days, m, y);
        return ZO_FALSE;
    }
    return ZO_TRUE;
}
