// The whole module list in a fresh process: the order in which the start-ups
// really run, the dependents counts they leave, and the shut-downs that one
// pass of exits runs. The cycles session -> guitlsplug -> serverCore ->
// session and NthConn -> logRecorder -> NthConn decide both.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/in_child.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "server/main/module_list.h"

namespace {

using Names = std::vector<std::string>;

// The first init called is firmwareCacheMgr's, yet its dependencies start before it. In the cycle,
// session asks for guitlsplug and that for serverCore, whose request for session finds it already
// under way; so they start as serverCore, guitlsplug, session.
const Names kStartOrder = {
    "sys", "algs", "ds", "set", "mechs", "serverCore", "guitlsplug", "session",
    "firmwareCacheMgr", "syslogReceiver", "GuiClusterMgr", "fileCacheMgr", "devSvrHaMgr",
    "tpxCompilerMgr", "sshplug", "sshapi", "plugs", "bvpServerUtils", "kvxAdapterCryptoDbPlugs",
    "logDb", "logDbUtils", "preutils", "logRecorder", "NthConn", "hviLogAdaptor", "tlsPlugDb",
    "reportDb", "reportDbUtils", "ir", "irUtils", "devMiscMgr", "bvpDeviceServer", "dbMgrApi",
    "haStatus", "sysmon", "sysCpuStats"};

// Only 20 of the 36 shut down; the cycles keep the rest held. A module goes when its last holder
// lets go: devMiscMgr has a count of 2, its own init and bvpDeviceServer's, so it follows
// bvpDeviceServer.
const Names kShutdowns = {
    "firmwareCacheMgr", "syslogReceiver", "GuiClusterMgr", "fileCacheMgr", "devSvrHaMgr",
    "tpxCompilerMgr", "sshplug", "sshapi", "hviLogAdaptor", "tlsPlugDb", "reportDbUtils",
    "reportDb", "irUtils", "ir", "bvpDeviceServer", "dbMgrApi", "devMiscMgr", "haStatus",
    "sysCpuStats", "sysmon"};

// Lists only counts above 1; the test expects 1 for a module that is missing here.
const std::map<std::string, unsigned> kCounts = {
    {"sys", 34}, {"ds", 29}, {"mechs", 27}, {"set", 26}, {"algs", 25}, {"session", 19},
    {"logDb", 7}, {"serverCore", 6}, {"preutils", 5}, {"bvpServerUtils", 4}, {"logRecorder", 3},
    {"guitlsplug", 2}, {"plugs", 2}, {"NthConn", 2}, {"kvxAdapterCryptoDbPlugs", 2},
    {"logDbUtils", 2}, {"reportDb", 2}, {"ir", 2}, {"devMiscMgr", 2}, {"sysmon", 2}};

// The names after a fixed lead-in, in the order the lines came.
Names after(const TraceCapture &capture, const std::string &lead)
{
    Names out;
    for (const std::string &text : capture.texts()) {
        // Matches at position 0 only, so "uninitializing library..." is not taken for
        // "initializing library...". The final -1 drops the newline: "initializing library...ds\n"
        // has 26 characters, and 26 - 23 - 1 leaves the 2 of "ds".
        if (text.rfind(lead, 0) == 0) {
            out.push_back(text.substr(lead.size(), text.size() - lead.size() - 1));
        }
    }
    return out;
}

// Each module's count: its last "already initialized" line, else 1.
std::map<std::string, unsigned> counts(const TraceCapture &capture)
{
    std::map<std::string, unsigned> out;
    for (const ZoModuleDependency &m : kvxModuleList) {
        out[m.name] = 1;
    }
    for (const std::string &text : capture.texts()) {
        char name[64];
        unsigned n = 0;
        // Later lines overwrite earlier ones, so the last count stands. The width 63 leaves room
        // for the null in name.
        if (sscanf(text.c_str(), "library %63s has already been initialized (%u", name, &n) == 2) {
            out[name] = n;
        }
    }
    return out;
}

void report(ChildChecks &checks, const Names &got, const Names &want, const char *what)
{
    checks.check(got == want, what);
    if (got != want) {
        for (const std::string &n : got) {
            fprintf(stderr, " %s", n.c_str());
        }
        fprintf(stderr, "\n");
    }
}

TEST(ModuleList, StartupOrderCountsAndShutdowns)
{
    ASSERT_EQ(KVX_MODULE_COUNT, 36);
    // Module state and trace levels belong to the whole process, hence the child. A failed EXPECT
    // there would not reach this process, so ChildChecks counts failures and the count comes back
    // as the result.
    const int failed = inChild([] {
        ChildChecks checks;
#define KVX_LEVEL_INFO(name) name##LinkSupport_level = ZO_PRINTER_INFO;
        ZO_MODULE_LEVELS(KVX_LEVEL_INFO)
#undef KVX_LEVEL_INFO
        TraceCapture capture;
        checks.check(kvxModulesInit(nullptr) == 0, "init result");
        report(checks, after(capture, "initializing library..."), kStartOrder, "start order");
        const auto got = counts(capture);
        for (const ZoModuleDependency &m : kvxModuleList) {
            const auto want = kCounts.find(m.name);
            const unsigned expected = want != kCounts.end() ? want->second : 1;
            if (got.at(m.name) != expected) {
                fprintf(stderr, "%s: %u, not %u\n", m.name, got.at(m.name), expected);
                checks.check(false, "count");
            }
        }
        capture.clear();
        checks.check(kvxModulesExit() == 0, "exit result");
        report(checks, after(capture, "uninitializing library..."), kShutdowns, "shutdowns");
        // The newline keeps the lines of sysmon and sysCpuStats, which do shut down, from
        // matching. The server's main() relies on this result and calls sysShutdown() itself.
        checks.check(!capture.contains("uninitializing library...sys\n"), "sys stays up");
        return checks.failed;
    });
    EXPECT_EQ(failed, 0);
}

TEST(ModuleList, EveryNameResolves)
{
    for (const ZoModuleDependency &m : kvxModuleList) {
        // Comparing addresses also proves the names unique: a repeated name would resolve to its
        // first entry and fail for the second.
        EXPECT_EQ(kvxModuleLookup(m.name), &m);
    }
    EXPECT_EQ(kvxModuleLookup("nosuch"), nullptr);
    EXPECT_EQ(kvxModuleLookup(nullptr), nullptr);
}

} // namespace
