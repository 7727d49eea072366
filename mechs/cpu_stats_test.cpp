// CPU statistics: the version probe against stub programs, the
// configuration and pid files, the published counters on a fixture host,
// and the thread from start to stop on the live system.
#include "mechs/cpu_stats.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "foundation/sys/zo_thread.h"
#include "mechs/host_test_util.h"
#include "mechs/zo_stat.h"

namespace {

namespace fs = std::filesystem;
using hosttest::HostFixture;
using hosttest::statLine;

// Ends a child of the test however the test ends.
struct ChildGuard {
    pid_t pid;
    ~ChildGuard()
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// A program that prints the given text.
void stub(const std::string &path, const std::string &output)
{
    std::string escaped;
    for (char c : output) {
        if (c == '\'') {
            escaped += "'\\''";
        } else {
            escaped += c;
        }
    }
    systest::writeFile(path, "#!/bin/sh\nprintf '%s' '" + escaped + "'\n");
    chmod(path.c_str(), 0755);
}

class CpuStatsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (globalProcessThreadListMutex == nullptr) {
            globalProcessThreadListMutex = zoMutexConstruct();
        }
        savedLevel = sysCpuStatsLinkSupport_level.load();
        sysCpuStatsLinkSupport_level = ZO_PRINTER_DEBUG;
        fs::create_directories(dir / "var/pids");
        fs::create_directories(dir / "app dir");
        cpuStatsSetBaseDir(dir.path().c_str());
    }
    void TearDown() override
    {
        cleanCpuStats();
        zoStatisticsShutdown(); // the nodes made for the applications
        cpuStatsSetBaseDir(nullptr);
        cpuStatsSetPauses(0, 0, 0, 0);
        sysCpuStatsLinkSupport_level = savedLevel;
    }
    // A record as initCpuStats makes it, without the thread.
    void makeRecord()
    {
        myCpuStatsData = static_cast<CpuStatsData *>(bvCalloc(1, sizeof(CpuStatsData)));
        snprintf(myCpuStatsData->configPath, sizeof(myCpuStatsData->configPath), "%s",
                 (dir / "var/devSvr.cfg").c_str());
    }
    uint32_t value(const std::string &path)
    {
        ZoStatNode *node = zoStatisticFindNode(zoStatisticsGetRoot(), path.c_str());
        return node != nullptr && node->statistic != nullptr
                   ? zoStatisticGetValue(node->statistic, 0)
                   : 0xDEADBEEF;
    }

    systest::TempDir dir;
    uint32_t savedLevel = 0;
};

TEST_F(CpuStatsTest, VersionProbe)
{
    struct Case {
        const char *output;
        int result;
        const char *version;
    } cases[] = {
        {"Device Handler 5.1.2 (Build# ABC123), Copyright\n", 0, "v5.1.2 (build ABC123)"},
        {"Master Controller 7.0.1  (Build# Z9),\n", 0, "v7.0.1 (build Z9)"},
        {"Data Collector 1.2.3 (Build# abc),", 0, "v1.2.3 (build abc)"},
        {"Handler at first Controller 2.0.0 (Build# X),", 0, "at first Controller 2.0.0 (Build# X),"},
        {"garbage line\n", 0, "garbage line\n"},
        {"Handler 1.1.1 (Build# ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789),\n", 0,
         "v1.1.1 (build ABCDEFGHIJKLMNOPQRSTUVWXYZ01234)"},
        {"", -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        // A name and a directory that a shell would split or run.
        MonitoredApp app{};
        strcpy(app.appName, "agent;touch pwned");
        stub(dir / "app dir/agent;touch pwned", c.output);
        EXPECT_EQ(cpuStatsVersionProbe(&app, (dir / "app dir").c_str()), c.result);
        EXPECT_STREQ(app.appVersion, c.version);
    }
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(dir / "app dir/pwned"));
    MonitoredApp missing{};
    strcpy(missing.appName, "nothing-here");
    TraceCapture capture;
    EXPECT_EQ(cpuStatsVersionProbe(&missing, dir.path().c_str()), -1);
    EXPECT_TRUE(capture.contains("could not run " + dir / "nothing-here" + " -v\n"));
}

// Keys, pid files (a Java name with a pid file, one without) and the probe
// of an agent; a missing key fails the whole reading; a pid file that goes
// leaves the last process id.
TEST_F(CpuStatsTest, ConfigurationAndPidFiles)
{
    systest::writeFile(dir / "var/devSvr.cfg",
                       "statusMonitor.numApps 3\n"
                       "statusMonitor.0.appName .devSvrDataCollector\n"
                       "statusMonitor.0.appPath " + (dir / "apps") + "\n"
                       "statusMonitor.0.appIsAgent yes\n"
                       "statusMonitor.1.appName .guiSvrWebProxy\n"
                       "statusMonitor.1.appPath /nowhere\n"
                       "statusMonitor.1.appIsAgent no\n"
                       "statusMonitor.2.appName other\n"
                       "statusMonitor.2.appPath /nowhere\n"
                       "statusMonitor.2.appIsAgent YES\n");
    fs::create_directories(dir / "apps");
    stub(dir / "apps/.devSvrDataCollector", "Data Collector 3.4.5 (Build# B42), x\n");
    systest::writeFile(dir / "var/pids/devSvrDataCollector.pid", "4242\n");
    systest::writeFile(dir / "var/pids/guiSvrWebProxy.pid", "77");
    makeRecord();
    ASSERT_EQ(readConfigFile(), 0);
    CpuStatsData *d = myCpuStatsData;
    ASSERT_EQ(d->numApps, 3);
    EXPECT_STREQ(d->apps[0].appName, ".devSvrDataCollector");
    EXPECT_EQ(d->apps[0].processId, 4242);
    EXPECT_EQ(d->apps[0].appIsAgent, 1);
    EXPECT_STREQ(d->apps[0].appVersion, "v3.4.5 (build B42)");
    EXPECT_EQ(d->apps[1].processId, 77);
    EXPECT_EQ(d->apps[1].appIsAgent, 0);
    EXPECT_EQ(d->apps[2].processId, -1);
    EXPECT_EQ(d->apps[2].appIsAgent, 0);

    TraceCapture capture;
    fs::remove(dir / "var/pids/guiSvrWebProxy.pid");
    systest::writeFile(dir / "var/pids/devSvrDataCollector.pid", "5000");
    EXPECT_EQ(updateJavaPid(), 0);
    EXPECT_EQ(d->apps[0].processId, 5000);
    EXPECT_EQ(d->apps[1].processId, 77);
    EXPECT_TRUE(capture.contains("Process shutdown: " + dir / "var/pids/guiSvrWebProxy.pid" +
                                 "\n"));
    cleanCpuStats();

    systest::writeFile(dir / "var/devSvr.cfg", "statusMonitor.numApps 1\n"
                                               "statusMonitor.0.appName plain\n"
                                               "statusMonitor.0.appIsAgent no\n");
    makeRecord();
    EXPECT_EQ(readConfigFile(), -1);
    EXPECT_TRUE(capture.contains("zoPropertyGetStr('statusMonitor.0.appPath') failed\n"));
    EXPECT_EQ(myCpuStatsData->apps, nullptr);
}

class CpuStatsOnFixture : public HostFixture {
protected:
    void TearDown() override
    {
        cleanCpuStats();
        zoStatisticsShutdown(); // the nodes made for the applications
        HostFixture::TearDown();
    }
    uint32_t value(const char *path)
    {
        ZoStatNode *node = zoStatisticFindNode(zoStatisticsGetRoot(), path);
        return node != nullptr && node->statistic != nullptr
                   ? zoStatisticGetValue(node->statistic, 0)
                   : 0xDEADBEEF;
    }
};

// The first process of an application is measured: CPU in hundredths of a
// percent (12.345 % is 1234; 800 % is 80000, not wrapped), sizes in KB
// (above 4 GiB too). An application without processes shows zeros.
TEST_F(CpuStatsOnFixture, PublishedCounters)
{
    const long hz = sysconf(_SC_CLK_TCK);
    const long page = sysconf(_SC_PAGESIZE);
    myCpuStatsData = static_cast<CpuStatsData *>(bvCalloc(1, sizeof(CpuStatsData)));
    CpuStatsData *d = myCpuStatsData;
    d->numApps = 2;
    d->apps = static_cast<MonitoredApp *>(bvCalloc(2, sizeof(MonitoredApp)));
    strcpy(d->apps[0].appName, ".alpha");
    d->apps[0].processId = -1;
    strcpy(d->apps[1].appName, ".beta");
    d->apps[1].processId = -1;
    ASSERT_EQ(createCpuStatisticsTree(), 0);
    d->hostState = zoStateConstruct(2, d->apps);
    ASSERT_NE(d->hostState, nullptr);
    ZoStatNode *cpu = zoStatisticFindNode(zoStatisticsGetRoot(), "ProcessCpuInfo.alpha.cpuUse");
    ASSERT_NE(cpu, nullptr);
    EXPECT_STREQ(cpu->help, "CPU % (1%=100)");
    EXPECT_STREQ(zoStatisticFindNode(zoStatisticsGetRoot(), "ProcessCpuInfo.beta.vmRSS")->help, "VmRSS");

    process(10, statLine(10, ".alpha", 1, 1, 0, 0, 20, 6ull << 30, 300));
    process(11, statLine(11, ".alpha", 1, 1, 0, 0, 20, 1 << 20, 1));
    ASSERT_EQ(getCpuProcData(), 0);
    later(200);
    // 200 s at hz ticks a second: 12.345 % is 0.12345 x 200 x hz ticks.
    const uint64_t ticks = static_cast<uint64_t>(0.12345 * 200 * hz + 0.5);
    process(10, statLine(10, ".alpha", 1, 1, ticks, 0, 20, 6ull << 30, 300));
    process(11, statLine(11, ".alpha", 1, 1, 50 * hz, 0, 20, 1 << 20, 1));
    ASSERT_EQ(getCpuProcData(), 0);
    EXPECT_EQ(value("ProcessCpuInfo.alpha.cpuUse"), 1234u);
    EXPECT_EQ(value("ProcessCpuInfo.alpha.vmSize"), 6u * 1024 * 1024);
    EXPECT_EQ(value("ProcessCpuInfo.alpha.vmRSS"), static_cast<uint32_t>(300 * page / 1024));
    EXPECT_EQ(value("ProcessCpuInfo.beta.cpuUse"), 0u);
    EXPECT_EQ(value("ProcessCpuInfo.beta.vmSize"), 0u);

    later(200);
    process(10, statLine(10, ".alpha", 1, 1, ticks + 8 * 200 * hz, 0, 20, 6ull << 30, 300));
    ASSERT_EQ(getCpuProcData(), 0);
    EXPECT_EQ(value("ProcessCpuInfo.alpha.cpuUse"), 80000u);

    cleanCpuStats();
    EXPECT_EQ(zoStatisticFindNode(zoStatisticsGetRoot(), "ProcessCpuInfo.alpha.cpuUse"), nullptr);
    EXPECT_EQ(myCpuStatsData, nullptr);
}

// The thread on the live system: it publishes the figures of the process
// its pid file names and stops when asked, before its data is freed.
TEST_F(CpuStatsTest, ThreadPublishesAndStops)
{
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    const ChildGuard guard{child};
    ASSERT_EQ(sysmonStartup(), 0);
    systest::writeFile(dir / "var/devSvr.cfg",
                       "statusMonitor.numApps 1\n"
                       "statusMonitor.0.appName .devSvrDataCollector\n"
                       "statusMonitor.0.appPath /nowhere\n"
                       "statusMonitor.0.appIsAgent no\n");
    systest::writeFile(dir / "var/pids/devSvrDataCollector.pid", std::to_string(child) + "\n");
    cpuStatsSetPauses(1, 1, 20, 5);
    const auto waitFor = [](const std::function<bool()> &done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    };

    // guiSvr reads guiSvr.cfg, which is not there: the configuration fails
    // and the thread waits to be stopped.
    TraceCapture capture;
    EXPECT_EQ(initCpuStats(nullptr, "guiSvr"), 0);
    EXPECT_EQ(initCpuStats(nullptr, "devSvr"), -1);  // one at a time
    ASSERT_TRUE(waitFor([] { return cpuStatsPhase() == CPU_STATS_ENDED; }));
    EXPECT_EQ(cpuStatsRunning(), 0);
    EXPECT_TRUE(capture.contains("initCpuStats: readConfigFile() failed\n"));
    EXPECT_EQ(uninitCpuStats(), 1);
    EXPECT_EQ(cpuStatsPhase(), CPU_STATS_IDLE);
    cleanCpuStats();

    EXPECT_EQ(initCpuStats(nullptr, "devSvr"), 0);
    ASSERT_TRUE(waitFor([&] {
        ZoStatNode *n = zoStatisticFindNode(zoStatisticsGetRoot(), "ProcessCpuInfo.devSvrDataCollector.vmSize");
        return n != nullptr && zoStatisticGetValue(n->statistic, 0) != 0;
    }));
    EXPECT_EQ(cpuStatsRunning(), 1);
    EXPECT_EQ(uninitCpuStats(), 1);
    EXPECT_EQ(cpuStatsRunning(), 0);
    // The thread's data, read once it has stopped.
    EXPECT_EQ(myCpuStatsData->apps[0].processId, child);
    cleanCpuStats();
    EXPECT_EQ(zoStatisticFindNode(zoStatisticsGetRoot(), "ProcessCpuInfo.devSvrDataCollector.vmSize"), nullptr);

    // Stopped in its first, long pause: freed at once, safely.
    cpuStatsSetPauses(0, 0, 0, 0);
    EXPECT_EQ(initCpuStats(nullptr, "devSvr"), 0);
    const auto start = std::chrono::steady_clock::now();
    cleanCpuStats();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(myCpuStatsData, nullptr);

    capture.clear();
    EXPECT_EQ(initCpuStats(nullptr, "webSvr"), -1);
    EXPECT_TRUE(capture.contains("initCpuStats() failed in zoThreadConstruct() \n"));
    EXPECT_EQ(myCpuStatsData, nullptr);

    sysmonShutdown();
}

// Waiting for a pid file that does not appear ends when the waiting thread
// is asked to stop.
TEST_F(CpuStatsTest, PidWaitEndsWhenStopped)
{
    struct Run {
        MonitoredApp app{};
        std::atomic<bool> entered{false};
        std::atomic<int> result{1};
    } run;
    strcpy(run.app.appName, ".guiSvrMasterController");
    cpuStatsSetPauses(0, 0, 0, 5);
    TraceCapture capture;
    ZoThread *t = zoThreadConstruct(
        [](ZoThread *, void *user) {
            auto *r = static_cast<Run *>(user);
            r->entered = true;
            r->result = setJavaPid(&r->app, 1);
        },
        &run, "pidWait", nullptr);
    ASSERT_NE(t, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!run.entered && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(run.entered);
    EXPECT_EQ(zoThreadDestruct(t), 0);
    EXPECT_EQ(run.result.load(), -1);
    EXPECT_TRUE(capture.contains("Wait until java process up.\n"));
}

} // namespace
