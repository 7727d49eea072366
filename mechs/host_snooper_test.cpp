// Host snooper: the CPU split, process lines of a fixture /proc root read by
// position, and the live system against the kernel's own accounting and ps.
#include "mechs/host_snooper.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "foundation/base/trace_capture.h"
#include "mechs/host_test_util.h"

namespace {

using hosttest::HostFixture;
using hosttest::statLine;

TEST(HostSnooper, Percentages)
{
    struct Case {
        uint64_t now[4];
        uint64_t old[4];
        int32_t shares[4];
    } cases[] = {
        {{30, 0, 10, 60}, {0, 0, 0, 0}, {300, 0, 100, 600}},
        {{5, 5, 5, 5}, {5, 5, 5, 5}, {0, 0, 0, 0}},
        // Rounded half up: 1/3 is 333.3, 2/3 666.7.
        {{1, 2, 0, 0}, {0, 0, 0, 0}, {333, 667, 0, 0}},
        {{1, 0, 0, 1999}, {0, 0, 0, 0}, {1, 0, 0, 1000}},
        // A counter that went back gives no negative share.
        {{10, 0, 0, 100}, {20, 0, 0, 0}, {0, 0, 0, 1111}},
    };
    for (auto &c : cases) {
        int32_t out[4];
        int64_t diffs[4];
        uint64_t old[4];
        memcpy(old, c.old, sizeof(old));
        percentages(4, out, c.now, old, diffs);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(out[i], c.shares[i]) << i;
            EXPECT_EQ(old[i], c.now[i]);
        }
    }
    EXPECT_EQ(static_cast<double>(convertFractionToPercent(0x14000)), 50.0);
}

class Snooper : public HostFixture {};

// Process lines: a name holding ") (" and spaces, fields by position after
// the last ")", a virtual size above 4 GiB, a real-time priority, CPU use
// over a known interval, entries that are not processes.
TEST_F(Snooper, ProcessesFromFixture)
{
    const long hz = sysconf(_SC_CLK_TCK);
    const long page = sysconf(_SC_PAGESIZE);
    const int32_t ids[] = {PROC_PID, PROC_OWNER, PROC_ZERO_22, PROC_OWNER_AGAIN, PROC_PARENT_PID,
                           PROC_SESSION, PROC_VM_SIZE, PROC_RSS, PROC_PRIORITY, PROC_CPU_PERCENT,
                           PROC_MEM_PERCENT, 77};
    const int named = zoStateRegisterApplication(-1, "we) (ird", 12, ids);
    const int32_t two[] = {PROC_CPU_PERCENT, PROC_RSS};
    const int java = zoStateRegisterApplication(456, "x", 2, two);

    process(123, statLine(123, "we) (ird", 1, 77, 250, 50, -2, 8589934592ull, 1000));
    process(456, statLine(456, "java", 1, 400, 0, 0, 20, 1 << 20, 10));
    process(457, statLine(457, "java", 1, 400, 0, 0, 20, 1 << 20, 10));
    process(789, statLine(789, "other", 1, 789, 0, 0, 20, 1 << 20, 10));
    mkdir((procRoot + "/900").c_str(), 0755);  // gone before its stat was read
    mkdir((procRoot + "/abc").c_str(), 0755);
    mkdir((procRoot + "/0").c_str(), 0755);
    process(901, "901 no name here\n");
    process(902, "902 (unterminated S 1 2 3\n");

    TraceCapture capture;
    const uint32_t savedLevel = sysmonLinkSupport_level.load();
    sysmonLinkSupport_level = ZO_PRINTER_INFO;
    ASSERT_EQ(zoStateGetNumOfProcesses(named), 1);
    EXPECT_EQ(zoStateGetNumOfProcesses(java), 1);
    sysmonLinkSupport_level = savedLevel;
    EXPECT_TRUE(capture.contains("Tried to open stat file '" + procRoot +
                                 "/900/stat' that doesn't exist anymore\n"));
    EXPECT_TRUE(capture.contains("Process name not found for pid 901. Skipping...\n"));
    EXPECT_TRUE(capture.contains("Error reading process name for pid 902. Skipping...\n"));
    EXPECT_TRUE(capture.contains("Don't know how to process variable : 77\n"));

    auto var = [&](int id) { return zoStateGetEpsStateVariableValue(named, 0, id); };
    EXPECT_EQ(var(PROC_PID)->u32, 123u);
    EXPECT_EQ(var(PROC_OWNER)->u32, geteuid());
    EXPECT_EQ(var(PROC_OWNER_AGAIN)->u32, geteuid());
    EXPECT_EQ(var(PROC_ZERO_22)->u32, 0u);
    EXPECT_EQ(var(PROC_PARENT_PID)->u32, 1u);
    EXPECT_EQ(var(PROC_SESSION)->u32, 77u);
    EXPECT_EQ(var(PROC_VM_SIZE)->u64, 8589934592ull);
    EXPECT_EQ(var(PROC_RSS)->u64, 1000ull * page);
    EXPECT_EQ(static_cast<int32_t>(var(PROC_PRIORITY)->u32), -2);
    EXPECT_EQ(var(77), nullptr);
    // Seen for the first time: all its ticks over 10^9 seconds.
    EXPECT_LT(var(PROC_CPU_PERCENT)->f, 1e-4f);
    EXPECT_FLOAT_EQ(var(PROC_CPU_SECONDS)->f, 300.0f / hz);
    const double physicalKb = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * page / 1024;
    EXPECT_NEAR(var(PROC_MEM_PERCENT)->f, 1000.0 * page / 1024 / physicalKb * 100, 1e-4);

    // 10 seconds later, 500 more ticks: half of one CPU (the clock-tick rate
    // is the system's).
    process(123, statLine(123, "we) (ird", 1, 77, 250 + hz * 4, 50 + hz, -2, 8589934592ull, 1000));
    later(10);
    ASSERT_EQ(zoStateGetNumOfProcesses(named), 1);
    EXPECT_FLOAT_EQ(var(PROC_CPU_PERCENT)->f, 50.0f);
    // A younger process under the same pid has fewer ticks: no negative use.
    process(123, statLine(123, "we) (ird", 1, 77, 1, 1, -2, 8589934592ull, 1000));
    later(10);
    ASSERT_EQ(zoStateGetNumOfProcesses(named), 1);
    EXPECT_FLOAT_EQ(var(PROC_CPU_PERCENT)->f, 0.0f);

    zoStateUnregisterApplication(named);
    zoStateUnregisterApplication(java);
}

// The live system: a child that keeps one CPU busy shows about 100 %, and
// ps reports the same sizes.
class LiveSnooper : public ::testing::Test {
protected:
    void SetUp() override
    {
        zoStateSnooperReset();
        ASSERT_EQ(sysmonStartup(), 0);
    }
    void TearDown() override
    {
        sysmonShutdown();
        zoStateSnooperReset();
        zoStateSetClock(nullptr);
    }
    static ZoTime &now()
    {
        static ZoTime t;
        return t;
    }
    static ZoTime clock() { return now(); }
};

TEST_F(LiveSnooper, BusyChildAndPsAgree)
{
    const pid_t child = fork();
    if (child == 0) {
        volatile uint64_t spins = 0;
        for (;;) {
            spins = spins + 1;
        }
    }
    ASSERT_GT(child, 0);
    struct ChildGuard {
        pid_t pid;
        ~ChildGuard()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } guard{child};
    // The state's clock moves 3 seconds per query so that each one refreshes.
    now() = 1000;
    zoStateSetClock(clock);
    const int32_t ids[] = {PROC_CPU_PERCENT, PROC_VM_SIZE, PROC_RSS};
    const int id = zoStateRegisterApplication(child, "not-its-name", 3, ids);
    ASSERT_EQ(zoStateGetNumOfProcesses(id), 1);

    // Measure over one second of the child's run.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
        usleep(50000);
    }
    now() += 3;
    ASSERT_EQ(zoStateGetNumOfProcesses(id), 1);
    const float cpu = zoStateGetEpsStateVariableValue(id, 0, PROC_CPU_PERCENT)->f;
    const uint64_t vsz = zoStateGetEpsStateVariableValue(id, 0, PROC_VM_SIZE)->u64;
    const uint64_t rss = zoStateGetEpsStateVariableValue(id, 0, PROC_RSS)->u64;
    // Generous: the machine may be busy with other tests.
    EXPECT_GT(cpu, 10.0f);
    EXPECT_LT(cpu, 115.0f);

    if (access("/bin/ps", X_OK) == 0) {
        const std::string cmd = "/bin/ps -o vsz=,rss= -p " + std::to_string(child);
        FILE *ps = popen(cmd.c_str(), "r");
        ASSERT_NE(ps, nullptr);
        unsigned long long psVsz = 0;
        unsigned long long psRss = 0;
        EXPECT_EQ(fscanf(ps, "%llu %llu", &psVsz, &psRss), 2);
        pclose(ps);
        EXPECT_EQ(vsz / 1024, psVsz);
        // The kernel keeps resident counts per CPU and sums them lazily, so
        // two readings may differ by a few batches of pages.
        EXPECT_NEAR(static_cast<double>(rss / 1024), static_cast<double>(psRss), 2048.0);
    } else {
        ADD_FAILURE() << "/bin/ps (procps) is missing";
    }
    zoStateUnregisterApplication(id);
}

} // namespace
