// Cost of the host snooper's process refresh, which reads the stat file of
// every process on the host: on the live /proc, and on a fixture /proc of
// 1,000 processes (two of them matching a registration). Beside it, one
// machine and partition refresh, and one default status record of three
// applications built from the live host.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "mechs/default_status.h"
#include "mechs/host_snooper.h"
#include "mechs/zo_state.h"

namespace {

// Registered by both process benchmarks, so the live and fixture figures cover the same
// attributes.
const int32_t kIds[] = {PROC_CPU_PERCENT, PROC_VM_SIZE, PROC_RSS};

// Unregistering resets the refresh time, so the query that follows
// refreshes.
void forceRefresh()
{
    zoStateUnregisterApplication(zoStateRegisterApplication(-2, "x", 0, nullptr));
}

void liveProcessRefresh(benchmark::State &state)
{
    // The snooper's paths are shared by the benchmarks in this process; null puts it back on the
    // live host whatever ran before.
    zoStateSnooperSetPaths(nullptr, nullptr);
    const int id = zoStateRegisterApplication(getpid(), "bench", 3, kIds);
    for (auto _ : state) {
        forceRefresh();
        benchmark::DoNotOptimize(zoStateGetNumOfProcesses(id));
    }
    zoStateUnregisterApplication(id);
    state.SetLabel("live /proc");
}
BENCHMARK(liveProcessRefresh)->Unit(benchmark::kMillisecond);

class FixtureProc {
public:
    // Writes one directory with a stat file per pid, counting from 1. The snooper is pointed here
    // in place of /proc.
    explicit FixtureProc(int processes)
    {
        char pattern[] = "/tmp/kvxhostbench.XXXXXX";
        root_ = mkdtemp(pattern);
        for (int pid = 1; pid <= processes; pid++) {
            const std::string dir = root_ + "/" + std::to_string(pid);
            mkdir(dir.c_str(), 0755);
            // Every 500th process gets the registered name, so with 1000 processes pids 500 and
            // 1000 match.
            const std::string name = pid % 500 == 0 ? "benchd" : "proc" + std::to_string(pid);
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement.
            std::ofstream(dir + "/stat")
                << pid << " (" << name << ") S 1 " << pid << " " << pid
                << " 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 1 0 1000 8589934592 1000 "
                   "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
        }
    }
    ~FixtureProc()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::string &root() const { return root_; }

private:
    std::string root_;
};

void fixtureProcessRefresh(benchmark::State &state)
{
    FixtureProc proc(static_cast<int>(state.range(0)));
    zoStateSnooperSetPaths(proc.root().c_str(), nullptr);
    // No pid is given here, so the match has to come from the name.
    const int id = zoStateRegisterApplication(-1, "benchd", 3, kIds);
    for (auto _ : state) {
        forceRefresh();
        benchmark::DoNotOptimize(zoStateGetNumOfProcesses(id));
    }
    zoStateUnregisterApplication(id);
    // Reset before proc goes out of scope, so the snooper is not left pointing at a deleted tree.
    zoStateSnooperSetPaths(nullptr, nullptr);
}
BENCHMARK(fixtureProcessRefresh)->Arg(1000)->Unit(benchmark::kMillisecond);

void machineRefresh(benchmark::State &state)
{
    sysmonStartup();
    zoStateSnooperSetPaths(nullptr, nullptr);
    for (auto _ : state) {
        // A fresh table each round, with both entries passed to the delete function before it goes
        // out of scope; that cleanup is part of the measured time.
        MacState table[2] = {{0, 0, nullptr}, {1, 0, nullptr}};
        benchmark::DoNotOptimize(snoopSystem(table));
        macStateInstanceDelFunc(&table[0]);
        macStateInstanceDelFunc(&table[1]);
    }
    sysmonShutdown();
}
BENCHMARK(machineRefresh)->Unit(benchmark::kMicrosecond);

void defaultStatus(benchmark::State &state)
{
    sysmonStartup();
    MonitoredApp apps[3] = {};
    for (int i = 0; i < 3; i++) {
        snprintf(apps[i].appName, sizeof(apps[i].appName), "app%d", i);
        // The first application is this process itself; the other two are given by name only.
        apps[i].processId = i == 0 ? getpid() : -1;
    }
    ZoState *st = zoStateConstruct(3, apps);
    // 1900 bytes. The call below is not told the size, so the array must hold a whole record for
    // three applications.
    uint8_t buffer[1468 + 3 * 144];
    for (auto _ : state) {
        benchmark::DoNotOptimize(zoStateGetDefaultStatus(st, buffer, 0));
    }
    zoStateDestruct(st);
    sysmonShutdown();
    state.SetLabel("includes three /bin/uname runs");
}
BENCHMARK(defaultStatus)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Both levels are set to 0 before any benchmark runs, to keep diagnostic printing out of the
    // timings.
    globalPrinterLevel = 0;
    sysmonLinkSupport_level = 0;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
