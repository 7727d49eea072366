#include "mechs/set/set_module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"

namespace {

using Strings = std::vector<std::string>;

// The module starts once with its first dependent and stops with its last.
// Run in a child process: the first init also starts sys (signals, threads).
bool moduleCountsDependents()
{
    setLinkSupport_level = ZO_PRINTER_INFO;
    TraceCapture capture;
    bool ok = setLinkSupport_init(nullptr) == 0 && setLinkSupport_init(nullptr) == 0 &&
              setLinkSupport_exit() == 0;
    ok = ok && capture.texts() ==
                   Strings{"initializing library...set\n",
                           "library set has already been initialized (2 dependents so far...)\n",
                           "library set not ready to be uninitialized (1 dependents left...)\n"};
    capture.clear();
    ok = ok && setLinkSupport_exit() == 0;
    // Then the exits of ds and sys, which trace lines of their own.
    const Strings lines = capture.texts();
    return ok && lines.size() >= 2 && lines[0] == "uninitializing library...set\n" &&
           lines[1] == "Set memory usage detail:\n";
}

TEST(SetModuleDeathTest, InitAndExitCountDependents)
{
    EXPECT_EXIT(_exit(moduleCountsDependents() ? 0 : 1), testing::ExitedWithCode(0), "");
}

} // namespace
