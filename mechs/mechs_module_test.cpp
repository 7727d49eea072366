#include "mechs/mechs_module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "mechs/ha_status.h"
#include "mechs/handle_police.h"
#include "mechs/property_file.h"

namespace {

using Strings = std::vector<std::string>;

size_t position(const Strings &lines, const std::string &line)
{
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

// haStatus starts mechs, which starts its own dependencies first; the last
// exit of mechs ends the handle police that someone started meanwhile.
// Run in a child process: the first init also starts sys (signals, threads).
bool modulesStartAndStopInOrder()
{
    for (ZoLevelWord *word : {&haStatusLinkSupport_level, &mechsLinkSupport_level,
                              &setLinkSupport_level}) {
        *word = ZO_PRINTER_INFO;
    }
    TraceCapture capture;
    bool ok = haStatusLinkSupport_init(nullptr) == 0 && mechsLinkSupport_init(nullptr) == 0;
    Strings lines = capture.texts();
    const size_t set = position(lines, "initializing library...set\n");
    const size_t mechs = position(lines, "initializing library...mechs\n");
    const size_t ha = position(lines, "initializing library...haStatus\n");
    ok = ok && set < mechs && mechs < ha && ha < lines.size() &&
         position(lines, "library mechs has already been initialized (2 dependents so far...)\n") <
             lines.size();
    // The property files work once mechs has started.
    ok = ok && zoPropertyFileRwMutexLock() == 0 && zoPropertyFileRwMutexUnlock() == 0;

    ok = ok && zoHandlePoliceInit() == 0 && zoHandlePoliceGet() != nullptr;
    const int32_t threads = globalProcessThreadCount.load();
    capture.clear();
    ok = ok && mechsLinkSupport_exit() == 0 && zoHandlePoliceGet() != nullptr;
    ok = ok && haStatusLinkSupport_exit() == 0;
    lines = capture.texts();
    ok = ok && position(lines, "uninitializing library...haStatus\n") <
                   position(lines, "uninitializing library...mechs\n") &&
         position(lines, "uninitializing library...mechs\n") <
             position(lines, "uninitializing library...set\n") &&
         position(lines, "uninitializing library...set\n") < lines.size();
    return ok && zoHandlePoliceGet() == nullptr && globalProcessThreadCount.load() == threads - 1;
}

TEST(MechsModuleDeathTest, StartsAfterItsDependenciesAndEndsThePolice)
{
    EXPECT_EXIT(_exit(modulesStartAndStopInOrder() ? 0 : 1), testing::ExitedWithCode(0), "");
}

} // namespace
