/*
 * Converts between seconds and calendar fields and reads the wall clock. split turns the C
 * library's struct tm into plain numbers for both break-down functions, and bvMktime reverses its
 * year and month offsets.
 */
#include "foundation/base/bv_time.h"

namespace {

void split(const struct tm &tm, int *year, int *month, int *day, int *hour, int *minute,
           int *second)
{
    *year = tm.tm_year + 1900;
    *month = tm.tm_mon + 1;
    *day = tm.tm_mday;
    *hour = tm.tm_hour;
    *minute = tm.tm_min;
    *second = tm.tm_sec;
}

} // namespace

void bvGmTime(time_t t, int *year, int *month, int *day, int *hour, int *minute, int *second)
{
    struct tm tm{};
    gmtime_r(&t, &tm);
    split(tm, year, month, day, hour, minute, second);
}

void bvLocalTime(time_t t, int *year, int *month, int *day, int *hour, int *minute, int *second)
{
    struct tm tm{};
    localtime_r(&t, &tm);
    split(tm, year, month, day, hour, minute, second);
}

time_t bvMktime(int year, int month, int day, int hour, int minute, int second)
{
    struct tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime work out whether daylight saving applies; 0 would claim that it does not.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

time_t bvTime(void)
{
    return time(nullptr);
}

int bvGetTimeOfDay(struct timeval *tv)
{
    return gettimeofday(tv, nullptr);
}

uint32_t bvGetElapsedUsecs(const struct timeval *start)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Unsigned arithmetic lets the microsecond part borrow by itself: from 10.9 s to 12.1 s it
    // gives 2000000 + 100000 - 900000 = 1200000. Setting the wall clock in between changes the
    // result.
    return (static_cast<uint32_t>(now.tv_sec) - static_cast<uint32_t>(start->tv_sec)) * 1000000u +
           static_cast<uint32_t>(now.tv_usec) - static_cast<uint32_t>(start->tv_usec);
}

char *bvCtime(time_t t, char *buf)
{
    return ctime_r(&t, buf);
}
