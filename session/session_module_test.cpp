// The session and sysCpuStats modules on the module template, run in a
// child process (the sys module's start-up takes the process's signals).
#include "session/session_module.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/trace_capture.h"
#include "foundation/sys/sys_test_util.h"
#include "mechs/cpu_stats.h"
#include "net/net_plug_service.h"
#include "net/queued_plug.h"
#include "session/cpu_stats_module.h"

namespace {

// Positions of the lines that contain each text, in capture order.
std::vector<size_t> where(const TraceCapture &capture, const std::string &text)
{
    std::vector<size_t> at;
    for (size_t i = 0; i < capture.lines.size(); i++) {
        if (capture.lines[i].text == text) {
            at.push_back(i);
        }
    }
    return at;
}

// sysCpuStats starts its dependencies first and each module once; session
// counts its dependents and cleans up only at the last exit, which also
// stops the statistics thread and frees its data.
TEST(SessionModule, CountedInitAndExit)
{
    // A fresh process of its own: one forked from this one, where earlier
    // tests leave threads, could inherit a lock such a thread held, and the
    // module starts threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        systest::TempDir dir;
        return [&] {
            for (unsigned i = 0; i < zoPrinterSupport_num; i++) {
                zoPrinterSupport_levels[i]->store(ZO_PRINTER_INFO);
            }
            TraceCapture capture;
            if (sysCpuStatsLinkSupport_init(nullptr) != 0 || sessionLinkSupport_init(nullptr) != 0) {
                return 1;
            }
            const char *order[] = {"sys", "algs", "ds", "mechs", "sysmon", "session", "sysCpuStats"};
            size_t last = 0;
            for (const char *name : order) {
                const auto at = where(capture, std::string("initializing library...") + name + "\n");
                if (at.size() != 1 || at[0] < last) {
                    return 2;
                }
                last = at[0];
            }
            // The session layer's queued plugs are available.
            NetPlug *queued = QPlugConstruct(nullptr, nullptr);
            if (netPlugServiceFindName("QueuedPlugService") == nullptr || queued == nullptr) {
                return 9;
            }
            netPlugDisconnect(queued, NETPLUG_CAUSE_NORMAL);
            // A running statistics thread goes with the module.
            cpuStatsSetBaseDir(dir.path().c_str());
            if (initCpuStats(nullptr, "devSvr") != 0) {
                return 3;
            }
            if (sysCpuStatsLinkSupport_exit() != 0) {
                return 4;
            }
            if (myCpuStatsData != nullptr || cpuStatsPhase() != CPU_STATS_IDLE) {
                return 5;
            }
            if (!where(capture, "Clean up session module.\n").empty()) {
                return 6;  // session still has a dependent
            }
            if (sessionLinkSupport_exit() != 0) {
                return 7;
            }
            const auto cleanup = where(capture, "Clean up session module.\n");
            const auto uninit = where(capture, "uninitializing library...session\n");
            if (cleanup.size() != 1 || uninit.size() != 1 || cleanup[0] < uninit[0]) {
                return 8;
            }
            if (QPlugConstruct(nullptr, nullptr) != nullptr) {
                return 10;  // the service has stopped
            }
            return 0;
        }();
    };
    EXPECT_EXIT(_exit(run()), ::testing::ExitedWithCode(0), "");
}

} // namespace
