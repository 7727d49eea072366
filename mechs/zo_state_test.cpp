// Host state on a fixture /proc root and file-system table: every machine
// and partition variable against values worked out by hand, the refresh
// rule, the registrations and the disk-space probe.
#include "mechs/zo_state.h"

#include <sys/sysinfo.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/base/trace_capture.h"
#include "mechs/host_snooper.h"
#include "mechs/host_test_util.h"

namespace {

using hosttest::FsAnswer;
using hosttest::HostFixture;

const char kMeminfo[] = "MemTotal:       16000000 kB\n"
                        "MemFree:         2000000 kB\n"
                        "MemAvailable:    9000000 kB\n"
                        "Buffers:          300000 kB\n"
                        "Cached:          5000000 kB\n"
                        "SwapCached:          777 kB\n"
                        "Active:          6000000 kB\n"
                        "SwapTotal:       4000000 kB\n"
                        "SwapFree:        3000000 kB\n"
                        "Dirty:               100 kB\n";

class HostState : public HostFixture {
protected:
    ZoStateValue *machine(int id) { return zoStateGetEkoStateVariableValue(0, 0, id); }
    std::string partitionText(int instance, int id)
    {
        ZoStateValue *v = zoStateGetEkoStateVariableValue(PARTITION_STATE, instance, id);
        return v != nullptr ? zoStringStr(v->str) : "<none>";
    }
    uint64_t partitionU64(int instance, int id)
    {
        ZoStateValue *v = zoStateGetEkoStateVariableValue(PARTITION_STATE, instance, id);
        return v != nullptr ? v->u64 : ~0ull;
    }
};

// Load, CPU split over two CPUs (three "cpu" words), memory from a modern
// meminfo (lines between MemFree and Cached, a SwapCached line that must not
// be read as Cached).
TEST_F(HostState, MachineVariablesFromFixture)
{
    put("loadavg", "1.50 0.75 0.25 2/345 6789\n");
    // Per CPU since boot: user 50, nice 0, system 25, idle 425 (of 500).
    put("stat", "cpu  100 0 50 850 0 0 0 0 0 0\ncpu0 50 0 25 425 0 0 0 0 0 0\n"
                "cpu1 50 0 25 425 0 0 0 0 0 0\nintr 1 2 3\nctxt 99\n");
    put("meminfo", kMeminfo);

    ASSERT_NE(machine(MAC_LAST_PID), nullptr);
    EXPECT_EQ(machine(MAC_LAST_PID)->u32, 6789u);
    EXPECT_DOUBLE_EQ(machine(MAC_LOAD_AVG_1)->d, 1.5);
    EXPECT_DOUBLE_EQ(machine(MAC_LOAD_AVG_5)->d, 0.75);
    EXPECT_DOUBLE_EQ(machine(MAC_LOAD_AVG_15)->d, 0.25);
    EXPECT_FLOAT_EQ(machine(MAC_CPU_USER)->f, 10.0f);
    EXPECT_FLOAT_EQ(machine(MAC_CPU_SYSTEM)->f, 5.0f);
    EXPECT_FLOAT_EQ(machine(MAC_CPU_IDLE)->f, 85.0f);
    EXPECT_EQ(machine(MAC_MEM_TOTAL_KB)->u64, 16000000u);
    EXPECT_EQ(machine(MAC_MEM_FREE_KB)->u64, 7000000u);
    EXPECT_EQ(machine(MAC_SWAP_USED_KB)->u64, 1000000u);
    EXPECT_EQ(machine(MAC_SWAP_FREE_KB)->u64, 3000000u);
    EXPECT_EQ(zoStateGetNumOfMsInstances(ZO_STATE_MACHINE), 1);

    // Differences per CPU: user 30, nice 0, system 10, idle 60.
    put("stat", "cpu  160 0 70 970 0 0 0 0 0 0\ncpu0 80 0 35 485\ncpu1 80 0 35 485\n");
    later(3);
    EXPECT_FLOAT_EQ(machine(MAC_CPU_USER)->f, 30.0f);
    EXPECT_FLOAT_EQ(machine(MAC_CPU_SYSTEM)->f, 10.0f);
    EXPECT_FLOAT_EQ(machine(MAC_CPU_IDLE)->f, 60.0f);
    // No difference at all: every share 0.
    later(3);
    EXPECT_FLOAT_EQ(machine(MAC_CPU_USER)->f, 0.0f);
    EXPECT_FLOAT_EQ(machine(MAC_CPU_IDLE)->f, 0.0f);

    // One machine line only: one CPU, the ticks not divided. Load without
    // the last field: -1.
    put("stat", "cpu 180 0 70 1070\n");
    put("loadavg", "0.00 0.01 0.05 1/99\n");
    later(3);
    // Since the previous sample (80/0/35/485 per CPU): 100, 0, 35, 585.
    EXPECT_FLOAT_EQ(machine(MAC_CPU_USER)->f, 13.9f);
    EXPECT_FLOAT_EQ(machine(MAC_CPU_SYSTEM)->f, 4.9f);
    EXPECT_FLOAT_EQ(machine(MAC_CPU_IDLE)->f, 81.3f);
    EXPECT_EQ(machine(MAC_LAST_PID)->u32, 0xFFFFFFFFu);
}

// meminfo without "Cached:" does not match as a whole: the kernel's sysinfo
// figures are used. Unreadable files give zeros and -1.
TEST_F(HostState, MeminfoFallsBackToSysinfo)
{
    put("meminfo", "MemTotal: 100 kB\nMemFree: 50 kB\nSwapTotal: 10 kB\nSwapFree: 5 kB\n");
    TraceCapture capture;
    ASSERT_NE(machine(MAC_MEM_TOTAL_KB), nullptr);
    EXPECT_TRUE(capture.contains("Error parsing /proc/meminfo. Will try calling sysinfo() instead.\n"));
    struct sysinfo si {};
    ASSERT_EQ(sysinfo(&si), 0);
    EXPECT_EQ(machine(MAC_MEM_TOTAL_KB)->u64,
              static_cast<uint64_t>(si.totalram) * si.mem_unit / 1024);
    EXPECT_EQ(machine(MAC_SWAP_USED_KB)->u64 + machine(MAC_SWAP_FREE_KB)->u64,
              static_cast<uint64_t>(si.totalswap) * si.mem_unit / 1024);
    EXPECT_DOUBLE_EQ(machine(MAC_LOAD_AVG_1)->d, 0.0);
    EXPECT_EQ(machine(MAC_LAST_PID)->u32, 0xFFFFFFFFu);
}

// Partitions follow the table: only mount points beginning with "/", in
// file order, sizes in 64 bits (a 4 PiB volume), a block size below 1024.
TEST_F(HostState, PartitionsFollowFstab)
{
    systest::writeFile(fstab, "# static file system information\n"
                              "/dev/sda1  /       ext4  defaults 0 1\n"
                              "/dev/sda2  /data   xfs   defaults 0 2\n"
                              "/dev/sda3  none    swap  sw       0 0\n"
                              "proc       /proc   proc  defaults 0 0\n"
                              "\n"
                              "UUID=abcd  /big    ext3  defaults 0 2\n"
                              "/dev/sdb1  /a\\040b ext2  defaults 0 2\n");
    answers()["/"] = FsAnswer{4096, 1000, 300, 250, 500, 100, 255};
    answers()["/data"] = FsAnswer{512, 10, 4, 2, 7, 3, 255};
    answers()["/proc"] = FsAnswer{4096, 0, 0, 0, 0, 0, 255};
    answers()["/big"] = FsAnswer{4096, 1ull << 40, 1ull << 39, 1ull << 38, 1ull << 33, 5, 1024};
    answers()["/a b"] = FsAnswer{1024, 8, 8, 8, 1, 1, 14};

    ASSERT_EQ(zoStateGetNumOfMsInstances(PARTITION_STATE), 5);
    const std::vector<std::vector<std::string>> texts = {{"/dev/sda1", "/", "ext4"},
                                                         {"/dev/sda2", "/data", "xfs"},
                                                         {"proc", "/proc", "proc"},
                                                         {"UUID=abcd", "/big", "ext3"},
                                                         {"/dev/sdb1", "/a b", "ext2"}};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(partitionText(i, MAC_PARTITION_FILESYSTEM_NAME), texts[i][0]);
        EXPECT_EQ(partitionText(i, MAC_PARTITION_MOUNT_POINT), texts[i][1]);
        EXPECT_EQ(partitionText(i, MAC_PARTITION_FILESYSTEM_TYPE), texts[i][2]);
    }
    EXPECT_EQ(partitionU64(0, MAC_PARTITION_SIZE_KBYTES), 4000u);
    EXPECT_EQ(partitionU64(0, MAC_PARTITION_FREE_KBYTES), 1200u);
    EXPECT_EQ(partitionU64(0, MAC_PARTITION_AVAIL_KBYTES), 1000u);
    EXPECT_EQ(partitionU64(0, MAC_PARTITION_INODES), 500u);
    EXPECT_EQ(partitionU64(0, MAC_PARTITION_FREE_INODES), 100u);
    EXPECT_EQ(zoStateGetEkoStateVariableValue(1, 0, MAC_PARTITION_NAME_MAX)->u32, 255u);
    EXPECT_EQ(partitionU64(1, MAC_PARTITION_SIZE_KBYTES), 5u);
    EXPECT_EQ(partitionU64(1, MAC_PARTITION_AVAIL_KBYTES), 1u);
    EXPECT_EQ(partitionU64(3, MAC_PARTITION_SIZE_KBYTES), 1ull << 42);
    EXPECT_EQ(partitionU64(3, MAC_PARTITION_INODES), 1ull << 33);

    // Out of range and unknown ids.
    TraceCapture capture;
    EXPECT_EQ(zoStateGetEkoStateVariableValue(1, 5, MAC_PARTITION_SIZE_KBYTES), nullptr);
    EXPECT_TRUE(capture.contains("Invalid macStateIndex value. macStateIndex <= 5\n"));
    EXPECT_EQ(zoStateGetEkoStateVariableValue(1, -1, MAC_PARTITION_SIZE_KBYTES), nullptr);
    EXPECT_EQ(zoStateGetEkoStateVariableValue(1, 0, MAC_CPU_IDLE), nullptr);
    EXPECT_TRUE(capture.contains("Data is invalid."));

    // A mount point statfs cannot examine fails the refresh; the next
    // query tries again.
    answers().erase("/big");
    later(3);
    capture.clear();
    EXPECT_EQ(zoStateGetEkoStateVariableValue(0, 0, MAC_CPU_IDLE), nullptr);
    EXPECT_TRUE(capture.contains("statfs failed for /big, [errorno = 2, No such file or directory]\n"));
    EXPECT_TRUE(capture.contains("snoopeSystem failed\n"));
    answers()["/big"] = FsAnswer{1024, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(partitionU64(3, MAC_PARTITION_SIZE_KBYTES), 1u);
}

// Figures older than 2 seconds are refreshed before a query; a clock that
// went back counts as due.
TEST_F(HostState, RefreshRule)
{
    put("loadavg", "1.00 1.00 1.00 1/1 1\n");
    EXPECT_DOUBLE_EQ(machine(MAC_LOAD_AVG_1)->d, 1.0);
    put("loadavg", "2.00 2.00 2.00 1/1 1\n");
    later(2);
    EXPECT_DOUBLE_EQ(machine(MAC_LOAD_AVG_1)->d, 1.0);
    later(1);
    EXPECT_DOUBLE_EQ(machine(MAC_LOAD_AVG_1)->d, 2.0);
    put("loadavg", "3.00 2.00 2.00 1/1 1\n");
    stateNow() -= 10;
    EXPECT_DOUBLE_EQ(machine(MAC_LOAD_AVG_1)->d, 3.0);
}

// Ids count up across unregistrations; the pid of a registration follows
// the application records whose names agree in the first 15 characters.
TEST_F(HostState, RegistrationsIdsAndPids)
{
    const int32_t cpuIds[] = {PROC_CPU_PERCENT, PROC_VM_SIZE, PROC_RSS};
    const int32_t both[] = {PROC_CPU_SECONDS, PROC_CPU_PERCENT};
    const int a = zoStateRegisterApplication(10, "first", 3, cpuIds);
    ASSERT_GE(a, 0);
    const int b = zoStateRegisterApplication(20, "second", 2, both);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(zoStateUnregisterApplication(b), 1);
    const int c = zoStateRegisterApplication(30, "0123456789abcdeXYZ", 2, both);
    EXPECT_EQ(c, a + 2);

    process(11, hosttest::statLine(11, "java", 1, 1, 0, 0, 20, 4096, 1));
    process(31, hosttest::statLine(31, "java", 1, 1, 0, 0, 20, 4096, 1));
    MonitoredApp apps[3] = {};
    strcpy(apps[0].appName, "first");
    apps[0].processId = 11;
    strcpy(apps[1].appName, "firstXX");
    apps[1].processId = 99;
    strcpy(apps[2].appName, "0123456789abcdeQQQ");
    apps[2].processId = 31;
    EXPECT_EQ(zoStateUpdateJavaPid(apps, 3), 0);
    EXPECT_EQ(zoStateGetNumOfProcesses(a), 1);
    EXPECT_EQ(zoStateGetNumOfProcessesPid(11), 1);
    EXPECT_EQ(zoStateGetNumOfProcesses(c), 1);
    EXPECT_EQ(zoStateGetNumOfProcessesPid(30), 0);
    EXPECT_EQ(zoStateGetNumOfProcesses(b), 0);

    EXPECT_EQ(zoStateUnregisterApplication(a), 1);
    EXPECT_EQ(zoStateUnregisterApplication(c), 0);
}

// The list holds what was registered: names cut to 15 characters, 30 added
// after 32 when missing, not added when present.
TEST_F(HostState, RegistrationRecords)
{
    const int32_t cpuIds[] = {PROC_CPU_PERCENT, PROC_VM_SIZE, PROC_RSS};
    const int32_t both[] = {PROC_CPU_SECONDS, PROC_CPU_PERCENT};
    const int a = zoStateRegisterApplication(10, "a-very-long-process-name", 3, cpuIds);
    const int b = zoStateRegisterApplication(20, "other", 2, both);
    // Processes of both, to reach the records through the process refresh.
    process(10, hosttest::statLine(10, "x", 1, 1, 0, 0, 20, 4096, 1));
    process(20, hosttest::statLine(20, "other", 1, 1, 0, 0, 20, 4096, 1));
    ASSERT_EQ(zoStateGetNumOfProcesses(a), 1);
    ASSERT_EQ(zoStateGetNumOfProcesses(b), 1);
    // Four variables for a, the last being the CPU seconds; two for b.
    EXPECT_NE(zoStateGetEpsStateVariableValue(a, 0, PROC_CPU_SECONDS), nullptr);
    EXPECT_NE(zoStateGetEpsStateVariableValue(b, 0, PROC_CPU_SECONDS), nullptr);
    EXPECT_EQ(zoStateGetEpsStateVariableValue(b, 0, PROC_VM_SIZE), nullptr);
    EXPECT_EQ(zoStateGetEpsStateVariableValue(a, 1, PROC_VM_SIZE), nullptr);
    EXPECT_EQ(zoStateGetEpsStateVariableValue(a + 100, 0, PROC_VM_SIZE), nullptr);
    zoStateUnregisterApplication(a);
    zoStateUnregisterApplication(b);
}

TEST_F(HostState, ConstructRegistersTheApplications)
{
    MonitoredApp apps[2] = {};
    strcpy(apps[0].appName, ".devSvrDataCollector");
    apps[0].processId = 4321;
    strcpy(apps[1].appName, "plain");
    apps[1].processId = -1;
    ZoState *state = zoStateConstruct(2, apps);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->registered, 2);
    EXPECT_EQ(apps[1].appId, apps[0].appId + 1);
    // Matched by pid: the Java name is not the process name.
    process(4321, hosttest::statLine(4321, "java", 1, 1, 0, 0, 20, 1 << 20, 3));
    process(4322, hosttest::statLine(4322, "plain", 1, 1, 0, 0, 20, 1 << 20, 3));
    EXPECT_EQ(zoStateGetNumOfProcesses(apps[0].appId), 1);
    EXPECT_EQ(zoStateGetNumOfProcesses(apps[1].appId), 1);
    EXPECT_EQ(zoStateGetNumOfProcessesPid(4321), 1);
    EXPECT_EQ(zoStateDestruct(state), 0);
    EXPECT_EQ(zoStateGetNumOfProcesses(apps[0].appId), 0);
}

// 1000 blocks of 4096 bytes, 250 available: 4000 KB, 1000 free, 3000 used,
// 75 %.
TEST_F(HostState, DiskSpace)
{
    answers()["/srv"] = FsAnswer{4096, 1000, 400, 250, 200, 50, 255};
    diskStruct d{};
    ASSERT_EQ(diskSpaceStatusMonitor(&d, "/srv"), 0);
    EXPECT_EQ(d.dtotal, 4000u);
    EXPECT_EQ(d.dfree, 1000u);
    EXPECT_EQ(d.dused, 3000u);
    EXPECT_EQ(d.dusage, 7500u);
    EXPECT_EQ(d.itotal, 200u);
    EXPECT_EQ(d.ifree, 50u);
    EXPECT_EQ(d.iused, 150u);
    EXPECT_EQ(d.iusage, 7500u);
    answers()["/empty"] = FsAnswer{4096, 0, 0, 0, 0, 0, 255};
    ASSERT_EQ(diskSpaceStatusMonitor(&d, "/empty"), 0);
    EXPECT_EQ(d.dusage, 0u);
    EXPECT_EQ(d.iusage, 0u);
    TraceCapture capture;
    EXPECT_EQ(diskSpaceStatusMonitor(&d, "/missing"), -1);
    EXPECT_TRUE(capture.contains("Failed to retrieve partition info for /missing\n"));
}

} // namespace
