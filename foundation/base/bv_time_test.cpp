/*
 * Checks the break-down at a known instant, a local round trip, the elapsed time and the ctime
 * text.
 */
#include "foundation/base/bv_time.h"

#include <gtest/gtest.h>

namespace {

TEST(BvTime, BreaksDownAndElapses)
{
    int y, mo, d, h, mi, s;
    // 2^31 - 1, the last second a signed 32-bit time can hold.
    bvGmTime(2147483647, &y, &mo, &d, &h, &mi, &s);
    EXPECT_EQ(y, 2038);
    EXPECT_EQ(mo, 1);
    EXPECT_EQ(d, 19);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(mi, 14);
    EXPECT_EQ(s, 7);

    time_t now = bvTime();
    bvLocalTime(now, &y, &mo, &d, &h, &mi, &s);
    EXPECT_EQ(bvMktime(y, mo, d, h, mi, s), now);

    struct timeval start;
    ASSERT_EQ(bvGetTimeOfDay(&start), 0);
    // Moves the start back, so 2 seconds have passed without a wait.
    start.tv_sec -= 2;
    uint32_t elapsed = bvGetElapsedUsecs(&start);
    EXPECT_GE(elapsed, 2000000u);
    EXPECT_LT(elapsed, 62000000u);

    char text[26];
    EXPECT_EQ(bvCtime(now, text), text);
    EXPECT_EQ(text[24], '\n');
}

} // namespace
