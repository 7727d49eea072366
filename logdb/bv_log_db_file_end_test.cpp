#include "logdb/bv_log_db_file_end.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "foundation/sys/sys_test_util.h"

namespace {

// The size seen is trusted for a while; a cut by this process is seen at
// once, one by another process within the interval, or at once with the
// interval at 0.
TEST(BvLogDbFileEnd, CutsAreSeenAtOnceFromThisProcessAndWithinTheIntervalOtherwise)
{
    systest::TempDir dir;
    const std::string path = dir.path() + "/logs.0";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 8192), 0);
    BvLogDbFileEnd seen{};
    const uint32_t previous = bvLogDbSetFileEndInterval(60000);
    EXPECT_TRUE(bvLogDbFileEndReaches(&seen, fd, 8192));
    EXPECT_FALSE(bvLogDbFileEndReaches(&seen, fd, 8193)); // past what was seen: looked at
    // Cut as another process would: trusted until the interval has passed.
    ASSERT_EQ(ftruncate(fd, 100), 0);
    EXPECT_TRUE(bvLogDbFileEndReaches(&seen, fd, 4096));
    {
        BvLogDbFileEndEveryRead everyRead;
        EXPECT_FALSE(bvLogDbFileEndReaches(&seen, fd, 4096));
        EXPECT_TRUE(bvLogDbFileEndReaches(&seen, fd, 100));
    }
    EXPECT_EQ(bvLogDbSetFileEndInterval(60000), 60000u);
    // Grown, then cut by this process, which says so.
    ASSERT_EQ(ftruncate(fd, 8192), 0);
    EXPECT_TRUE(bvLogDbFileEndReaches(&seen, fd, 8192));
    ASSERT_EQ(ftruncate(fd, 100), 0);
    bvLogDbFileCutNotice();
    EXPECT_FALSE(bvLogDbFileEndReaches(&seen, fd, 4096));
    // A descriptor whose size cannot be read reaches nowhere.
    close(fd);
    bvLogDbSetFileEndInterval(0);
    EXPECT_FALSE(bvLogDbFileEndReaches(&seen, fd, 1));
    bvLogDbSetFileEndInterval(previous);
}

} // namespace
