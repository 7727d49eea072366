#include "mechs/mechs_module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/base/in_child.h"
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
// The exit code counts the failed checks, each named on stderr.
int modulesStartAndStopInOrder()
{
    for (ZoLevelWord *word : {&haStatusLinkSupport_level, &mechsLinkSupport_level,
                              &setLinkSupport_level}) {
        *word = ZO_PRINTER_INFO;
    }
    ChildChecks c;
    TraceCapture capture;
    CHILD_CHECK(c, haStatusLinkSupport_init(nullptr) == 0);
    CHILD_CHECK(c, mechsLinkSupport_init(nullptr) == 0);
    Strings lines = capture.texts();
    const size_t set = position(lines, "initializing library...set\n");
    const size_t mechs = position(lines, "initializing library...mechs\n");
    const size_t ha = position(lines, "initializing library...haStatus\n");
    CHILD_CHECK(c, set < mechs && mechs < ha && ha < lines.size());
    CHILD_CHECK(c, position(lines, "library mechs has already been initialized (2 dependents so "
                                   "far...)\n") < lines.size());
    // The property files work once mechs has started.
    CHILD_CHECK(c, zoPropertyFileRwMutexLock() == 0 && zoPropertyFileRwMutexUnlock() == 0);

    CHILD_CHECK(c, zoHandlePoliceInit() == 0);
    CHILD_CHECK(c, zoHandlePoliceGet() != nullptr);
    const int32_t threads = globalProcessThreadCount.load();
    capture.clear();
    CHILD_CHECK(c, mechsLinkSupport_exit() == 0);
    CHILD_CHECK(c, zoHandlePoliceGet() != nullptr);
    CHILD_CHECK(c, haStatusLinkSupport_exit() == 0);
    lines = capture.texts();
    const size_t haDown = position(lines, "uninitializing library...haStatus\n");
    const size_t mechsDown = position(lines, "uninitializing library...mechs\n");
    const size_t setDown = position(lines, "uninitializing library...set\n");
    CHILD_CHECK(c, haDown < mechsDown && mechsDown < setDown && setDown < lines.size());
    CHILD_CHECK(c, zoHandlePoliceGet() == nullptr);
    CHILD_CHECK(c, globalProcessThreadCount.load() == threads - 1);
    return c.exitCode();
}

TEST(MechsModuleDeathTest, StartsAfterItsDependenciesAndEndsThePolice)
{
    EXPECT_EXIT(_exit(modulesStartAndStopInOrder()), testing::ExitedWithCode(0), "");
}

} // namespace
