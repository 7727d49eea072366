// The base library's clock and calendar wrappers.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

// Seconds since 1970 broken down in UTC or local time: four-digit year,
// month 1-12, day, hour, minute, second.
void bvGmTime(time_t t, int *year, int *month, int *day, int *hour, int *minute, int *second);
void bvLocalTime(time_t t, int *year, int *month, int *day, int *hour, int *minute, int *second);
// Local date and time to seconds by mktime; daylight saving left to the
// library.
time_t bvMktime(int year, int month, int day, int hour, int minute, int second);
time_t bvTime(void);
int bvGetTimeOfDay(struct timeval *tv);
// Microseconds from start to now in 32 bits (wraps after about 71.6 min).
uint32_t bvGetElapsedUsecs(const struct timeval *start);
// ctime_r's text into buf (at least 26 bytes).
char *bvCtime(time_t t, char *buf);
