/*
 * Checks the time functions against libc's gmtime_r and timegm, against chosen dates and against
 * the running clock. Where refusals matter, a trace capture shows that bad input is reported and
 * good input stays silent. Local conversions run in a fixture that swaps the process-wide TZ and
 * puts it back. Timing checks have an exact lower bound and, where there is an upper one, a
 * generous one, since a busy machine can only make a pause longer.
 */
#include "foundation/sys/zo_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "foundation/base/trace_capture.h"

namespace {

// Builds the expected id from gmtime_r alone, so the code under test does not check itself.
// tm_year counts from 1900 and tm_mon from 0: time 0 has 70, 0 and 1, which gives 19700101.
ZoDayId dayIdOfUtc(time_t t)
{
    struct tm tm{};
    gmtime_r(&t, &tm);
    return static_cast<ZoDayId>((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
}

TEST(ZoTime, MktimeGmMatchesTimegm)
{
    EXPECT_EQ(zoMktimeGm(1970, 1, 1, 0, 0, 0), 0u);
    // The first day after a leap day in a century year that is a leap year, and the first month in
    // the March-based count. The next line is the largest signed 32-bit time.
    EXPECT_EQ(zoMktimeGm(2000, 3, 1, 0, 0, 0), 951868800u);
    EXPECT_EQ(zoMktimeGm(2038, 1, 19, 3, 14, 7), 2147483647u);
    // Fields beyond their ranges simply add up.
    EXPECT_EQ(zoMktimeGm(1970, 1, 1, 25, 61, 61), 25u * 3600 + 61 * 60 + 61);

    // libc's timegm is the reference, over the whole unsigned 32-bit range.
    std::mt19937 rng(2026);
    // The generator has a fixed seed, so a failing time comes up again on every run.
    for (int i = 0; i < 20000; i++) {
        time_t t = static_cast<time_t>(rng());
        struct tm tm{};
        gmtime_r(&t, &tm);
        ASSERT_EQ(zoMktimeGm(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                             tm.tm_sec),
                  static_cast<ZoTime>(timegm(&tm)))
            << "t=" << t;
        int y, mo, d, h, mi, s;
        // The way back: splitting the same time and joining the fields must return the starting
        // number.
        zoGmtime(static_cast<ZoTime>(t), &y, &mo, &d, &h, &mi, &s);
        ASSERT_EQ(zoMktimeGm(y, mo, d, h, mi, s), static_cast<ZoTime>(t));
    }
}

TEST(ZoTime, DayIdsStepThroughEveryDayLikeTheCalendar)
{
    TraceCapture capture;
    // Every day from 1970 to 2038 against gmtime_r, next and previous.
    for (time_t t = 0; t < 2177452800; t += 86400) { // up to 2039-01-01
        ZoDayId id = dayIdOfUtc(t);
        ZoDayId next = id;
        ASSERT_EQ(zoDayGetNextDayId(&next), 0);
        ASSERT_EQ(next, dayIdOfUtc(t + 86400)) << id;
        ZoDayId prev = next;
        ASSERT_EQ(zoDayGetPrevDayId(&prev), 0);
        ASSERT_EQ(prev, id) << next;
        // Asked of id and not of next: in the last round next is 20390101, which is outside the
        // accepted years.
        ASSERT_EQ(zoIsNumADay(id), ZO_TRUE) << id;
        // The last second of the day must still belong to it; the line below checks the first
        // second.
        ASSERT_EQ(zoDayGetDayIdFromTimeGm(static_cast<ZoTime>(t) + 86399), id);
        ASSERT_EQ(zoMkStartTimeFromDayIdGm(id), static_cast<ZoTime>(t));
    }
    EXPECT_TRUE(capture.lines.empty());

    struct Step {
        ZoDayId from, next;
    };
    // Leap days, year ends and the century rule: 2000 has a February 29, 1900 has none. The 1900
    // dates also show that stepping works before 1970. Each pair is walked forward and then back.
    const Step steps[] = {{20240228, 20240229}, {20230228, 20230301}, {20261231, 20270101},
                          {20000228, 20000229}, {19000228, 19000301}, {19000101, 19000102}};
    for (const Step &s : steps) {
        ZoDayId id = s.from;
        EXPECT_EQ(zoDayGetNextDayId(&id), 0);
        EXPECT_EQ(id, s.next) << s.from;
        EXPECT_EQ(zoDayGetPrevDayId(&id), 0);
        EXPECT_EQ(id, s.from) << s.next;
    }
    EXPECT_TRUE(capture.lines.empty());
}

TEST(ZoTime, ImpossibleDaysAreRefused)
{
    TraceCapture capture;
    // In turn: a day past the end of February, month 13, day 0 and year 0.
    for (ZoDayId bad : {20240230u, 20241300u, 20240100u, 101u}) {
        ZoDayId id = bad;
        EXPECT_EQ(zoDayGetNextDayId(&id), -1);
        EXPECT_EQ(id, bad);
        EXPECT_EQ(zoDayGetPrevDayId(&id), -1);
        EXPECT_EQ(id, bad);
    }
    // Four ids with two calls each, and one trace for each refused call.
    ASSERT_EQ(capture.lines.size(), 8u);
    EXPECT_EQ(capture.lines[0].text,
              ": Invalid date. Day Id = 20240230, year = 2024, month = 2, day = 30\n");
    EXPECT_EQ(capture.lines[0].level, ZO_PRINTER_ERROR);

    capture.clear();
    struct Case {
        uint32_t number;
        const char *message;
    };
    // Each number breaks a different check or the other end of its range, and the exact text shows
    // which check refused it.
    const Case cases[] = {
        {20390101, "year 2039 is not between 1970 & 2038!\n"},
        {19691231, "year 1969 is not between 1970 & 2038!\n"},
        {20261301, "month 13 is not between 1 & 12!\n"},
        {20260229, "day 29 is not between 1 & 28 (num days in 2/2026)!\n"},
        {20260400, "day 0 is not between 1 & 30 (num days in 4/2026)!\n"},
    };
    for (const Case &c : cases) {
        capture.clear();
        EXPECT_EQ(zoIsNumADay(c.number), ZO_FALSE) << c.number;
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0].text, c.message);
    }
    EXPECT_EQ(zoIsNumADay(20240229), ZO_TRUE);
    EXPECT_EQ(zoIsNumADay(20381231), ZO_TRUE);

    EXPECT_EQ(zoYearIsLeapYear(2000), 1);
    EXPECT_EQ(zoYearIsLeapYear(2024), 1);
    EXPECT_EQ(zoYearIsLeapYear(1900), 0);
    EXPECT_EQ(zoYearIsLeapYear(2026), 0);
    EXPECT_EQ(zoDayGetDaysInMonth(2024, 2), 29);
    EXPECT_EQ(zoDayGetDaysInMonth(2024, 13), 0);
}

// Local conversions in a zone with daylight saving (a POSIX rule, so no time
// zone files are needed).
class ZoLocalTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        hadTz = tz != nullptr;
        // The value is copied into a string because the setenv below may invalidate the pointer
        // from getenv. The flag keeps an unset TZ apart from an empty one.
        if (hadTz) {
            savedTz = tz;
        }
        // Five hours behind UTC in winter and four in summer, which runs from the second Sunday of
        // March to the first Sunday of November. tzset makes libc take up the new value.
        setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
        tzset();
    }
    void TearDown() override
    {
        if (hadTz) {
            setenv("TZ", savedTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    bool hadTz = false;
    std::string savedTz;
};

TEST_F(ZoLocalTime, LocalFieldsRoundTripAcrossDaylightSaving)
{
    // 2026-03-08 07:00 UTC is 03:00 EDT, the first hour of summer time.
    ZoTime t = zoMktimeGm(2026, 3, 8, 7, 0, 0);
    int y, mo, d, h, mi, s;
    zoLocaltime(t, &y, &mo, &d, &h, &mi, &s);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(zoMktime(y, mo, d, h, mi, s), t);
    // One second earlier is 01:59:59 winter time; hour 2 does not exist on this day.
    zoLocaltime(t - 1, &y, &mo, &d, &h, &mi, &s);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(mi, 59);

    // Late evening local time is already the next day in UTC.
    ZoTime evening = zoMktime(2026, 12, 15, 22, 0, 0);
    EXPECT_EQ(evening, zoMktimeGm(2026, 12, 16, 3, 0, 0));
    EXPECT_EQ(zoDayGetDayIdFromTime(evening), 20261215u);
    EXPECT_EQ(zoDayGetDayIdFromTimeGm(evening), 20261216u);
    // Local midnight in winter is 05:00 UTC.
    EXPECT_EQ(zoMkTimeFromDayId(20261215), zoMktimeGm(2026, 12, 15, 5, 0, 0));

    // Exactly the size needed: 24 characters, the newline and the terminating zero.
    char text[26];
    EXPECT_STREQ(zoCtime(evening, text), "Tue Dec 15 22:00:00 2026\n");
}

TEST(ZoTime, ElapsedAndSleeping)
{
    struct timeval then;
    ASSERT_EQ(zoGetTimeOfDay(&then), 0);
    // Three seconds back and half a second forward puts the start 2.5 seconds ago; the carry keeps
    // tv_usec below one million.
    then.tv_sec -= 3;
    then.tv_usec += 500000;
    if (then.tv_usec >= 1000000) {
        then.tv_sec += 1;
        then.tv_usec -= 1000000;
    }
    uint32_t elapsed = zoGetElapsedUsecs(&then);
    EXPECT_GE(elapsed, 2500000u);
    EXPECT_LT(elapsed, 2500000u + 60000000u);

    // A timestamp 72 minutes old wraps in 32 bits.
    ASSERT_EQ(zoGetTimeOfDay(&then), 0);
    then.tv_sec -= 72 * 60;
    // 4320000000 microseconds less 4294967296 leaves 25032704.
    const uint32_t wrapped = static_cast<uint32_t>(72ull * 60 * 1000000 % 4294967296ull);
    uint32_t late = zoGetElapsedUsecs(&then);
    EXPECT_GE(late, wrapped);
    EXPECT_LT(late, wrapped + 60000000u);

    struct timeval start;
    ASSERT_EQ(zoGetTimeOfDay(&start), 0);
    zoSleep(20000);
    EXPECT_GE(zoGetElapsedUsecs(&start), 20000u);
    ASSERT_EQ(zoGetTimeOfDay(&start), 0);
    // 0 is select()'s result for a timeout that ran out in full.
    EXPECT_EQ(bvSleepMsecs(15), 0);
    EXPECT_GE(zoGetElapsedUsecs(&start), 15000u);
    ASSERT_EQ(zoGetTimeOfDay(&start), 0);
    EXPECT_EQ(bvSleepUsecs(1000), 0);
    EXPECT_GE(zoGetElapsedUsecs(&start), 1000u);
}

// Kept outside the test because ZoSleepFunc is a plain function pointer, so the lambda passed as
// one cannot capture a local.
std::vector<uint32_t> pausesAsked;

TEST(ZoTime, ReplacedPauseIsCalledInsteadOfWaiting)
{
    pausesAsked.clear();
    zoSleepSetFunc([](uint32_t usecs) { pausesAsked.push_back(usecs); });
    struct timeval start;
    ASSERT_EQ(zoGetTimeOfDay(&start), 0);
    zoSleep(5000000);
    zoSleep(100);
    // Had the first pause been real, at least five seconds would have passed.
    EXPECT_LT(zoGetElapsedUsecs(&start), 5000000u);
    // Restored at once, as the pointer is shared by the whole process and later pauses must really
    // wait.
    zoSleepSetFunc(nullptr);
    EXPECT_EQ(pausesAsked, (std::vector<uint32_t>{5000000, 100}));
    ASSERT_EQ(zoGetTimeOfDay(&start), 0);
    zoSleep(2000);
    EXPECT_GE(zoGetElapsedUsecs(&start), 2000u);
    // Still two entries: the last pause went to select() and not to the replacement.
    EXPECT_EQ(pausesAsked.size(), 2u);
}

} // namespace
