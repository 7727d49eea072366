// Clock, calendar, sleeping and day ids.
//
// Times are 32-bit counts of seconds since the epoch (unsigned, so they run
// to 2106; day ids are valid up to 2038). Calendar fields are separate ints:
// the full year, month 1-12, day 1-31, hour, minute, second.
#pragma once

#include <cstdint>
#include <sys/time.h>

using ZoTime = uint32_t;
// A day as the number yyyymmdd: 2026-12-15 is 20261215, so numeric order is
// date order.
using ZoDayId = uint32_t;

ZoTime zoTime(void);
ZoTime zoTimeGm(void);
// ctime text of a local time into buf (at least 26 characters).
char *zoCtime(ZoTime t, char *buf);
void zoLocaltime(ZoTime t, int *year, int *month, int *day, int *hour, int *minute, int *second);
void zoGmtime(ZoTime t, int *year, int *month, int *day, int *hour, int *minute, int *second);
// Local date and time to a time; the daylight-saving state is the
// platform's choice.
ZoTime zoMktime(int year, int month, int day, int hour, int minute, int second);
// UTC date and time to a time by Gauss's day count. No field is checked:
// hours, minutes and seconds beyond their ranges simply add up.
ZoTime zoMktimeGm(int year, int month, int day, int hour, int minute, int second);

int zoGetTimeOfDay(struct timeval *tv);
int zoSetTimeOfDay(const struct timeval *tv);
// Microseconds since then, in 32 bits (wraps after about 71.6 minutes);
// 0xFFFFFFFF when the clock cannot be read.
uint32_t zoGetElapsedUsecs(const struct timeval *then);

// Pauses. A signal ends them early. zoSleep reports other failures; the bv
// ones report nothing and return select()'s result.
void zoSleep(uint32_t usecs);
// Replaces the pause zoSleep makes (nullptr restores it), for drivers that
// must not wait on real time, such as the fuzz targets: a caller that pauses
// to let more input arrive then sees the input it would have seen had the
// pause been short.
using ZoSleepFunc = void (*)(uint32_t usecs);
void zoSleepSetFunc(ZoSleepFunc func);
int bvSleepSecs(uint32_t secs);
int bvSleepMsecs(uint32_t msecs);
int bvSleepUsecs(uint32_t usecs);

// Day ids.
void zoDayGetDateFromDayId(ZoDayId id, int *year, int *month, int *day);
ZoDayId zoDayGetDayIdFromDate(int year, int month, int day);
ZoDayId zoDayGetDayIdFromTime(ZoTime t);
ZoDayId zoDayGetDayIdFromTimeGm(ZoTime t);
ZoDayId zoDayGetToday(void);
ZoDayId zoDayGetTodayGm(void);
// Local or UTC midnight at the start of the day.
ZoTime zoMkTimeFromDayId(ZoDayId id);
ZoTime zoMkStartTimeFromDayIdGm(ZoDayId id);
int zoYearIsLeapYear(int year);
// 28 to 31; 0 for a month outside 1-12.
int zoDayGetDaysInMonth(int year, int month);
// Move the id one day forward or back in place; -1 (id unchanged) for an
// impossible date.
int zoDayGetNextDayId(ZoDayId *id);
int zoDayGetPrevDayId(ZoDayId *id);
// ZO_TRUE for a valid day of the years 1970 to 2038.
int zoIsNumADay(uint32_t number);
