/*
 * Checks the profiling functions when nothing is instrumented, and the setting and emptying of the
 * data directory. The first test offers a directory through the environment, expects no start,
 * then steps the empty export once. The second depends on its order of calls, because the path is
 * state of the whole process.
 */
#include "foundation/sys/arc_profile.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/sys/sys_test_util.h"
#include "foundation/sys/zo_path.h"

using systest::TempDir;

namespace {

TEST(ArcProfile, NothingInstrumentedMeansNothingStarts)
{
    TempDir dir;
    setenv("GCOV_DATA_PATH", (dir / "gcov").c_str(), 1);
    EXPECT_EQ(__bb_is_active(), 0);
    EXPECT_EQ(zoBBInitPath(), 0);
    EXPECT_FALSE(zoTestDir((dir / "gcov").c_str())) << "no directory made";
    EXPECT_STREQ(__bb_get_data_path(), "");
    EXPECT_EQ(__bb_disable(), 0);
    unsetenv("GCOV_DATA_PATH");

    // Neither kind nor length starts at its expected value, so the checks below show that the step
    // wrote both.
    int kind = -1;
    size_t length = 99;
    uint32_t flags = 0;
    char buffer[64];
    EXPECT_EQ(__bb_reset_iterator(ZO_BB_FLAG_RESET), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(__bb_step(&kind, &length, &flags, buffer, sizeof(buffer)), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "bbstep endblock\n");
    EXPECT_EQ(kind, ZO_BB_KIND_NONE);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(flags, ZO_BB_FLAG_END_OF_TRANSFER);
    // Without a place for the kind or the length the step returns 0, not 1.
    EXPECT_EQ(__bb_step(nullptr, &length, &flags, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(__bb_step(&kind, nullptr, &flags, buffer, sizeof(buffer)), 0);
}

TEST(ArcProfile, DataPathAndItsDataFiles)
{
    // The directory cannot be unset, so its absence is seen in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(__bb_unlink_data_files() == 0 ? 0 : 1), testing::ExitedWithCode(0), "")
        << "no data directory yet";
    EXPECT_EQ(__bb_set_data_path(""), 0);
    EXPECT_EQ(__bb_set_data_path(nullptr), 0);
    EXPECT_EQ(__bb_set_data_path(std::string(512, 'd').c_str()), 0);

    TempDir dir;
    systest::writeFile(dir / "a.da", "");
    systest::writeFile(dir / "b.da", "");
    systest::writeFile(dir / "keep.dat", "");
    // The slash and 510 letters make 511 characters, the longest text accepted; the 512 above are
    // refused.
    const std::string longest = "/" + std::string(510, 'd');
    EXPECT_EQ(__bb_set_data_path(longest.c_str()), 511);
    // Must come before the removal, which works on the directory set last.
    EXPECT_EQ(__bb_set_data_path(dir.path().c_str()), static_cast<int>(dir.path().size()));
    EXPECT_EQ(__bb_unlink_data_files(), 0);
    EXPECT_FALSE(zoTestFile((dir / "a.da").c_str()));
    EXPECT_FALSE(zoTestFile((dir / "b.da").c_str()));
    EXPECT_TRUE(zoTestFile((dir / "keep.dat").c_str()));
}

} // namespace
