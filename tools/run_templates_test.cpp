// The run root's templates (server/runroot) as `make run` lays them out
// under $BVROOT/DevSvr: the per-family mapping files load through the
// converter without an error line, and the settings file leaves the trace
// levels of the environment alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/printer_settings.h"
#include "foundation/sys/sys_test_util.h"
#include "logrecorder/sys_log_to_bv_log_converter.h"

namespace {

// Gives each test a temporary root whose DevSvr is a symlink to the source templates, so the tests
// read the real files and not copies of them. BVROOT belongs to the whole process, so TearDown
// puts it back for whatever test runs next.
class RunRootTemplates : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directory_symlink(KVX_RUNROOT_DIR, root / "DevSvr");
        // The value is copied because setenv below may invalidate the pointer getenv returned.
        // hadRoot keeps a variable that was set but empty apart from one that was not set at all.
        if (const char *old = getenv("BVROOT"); old != nullptr) {
            savedRoot = old;
            hadRoot = true;
        }
        setenv("BVROOT", root.path().c_str(), 1);
    }
    void TearDown() override
    {
        destructSyslogConvertor();
        if (hadRoot) {
            setenv("BVROOT", savedRoot.c_str(), 1);
        } else {
            unsetenv("BVROOT");
        }
    }

    systest::TempDir root;
    std::string savedRoot;
    bool hadRoot = false;
};

} // namespace

TEST_F(RunRootTemplates, MappingFilesLoadWithoutAnErrorLine)
{
    systest::CapturePrinter traces;
    // The families are counted from trace lines, so the converter's module has to be at a level
    // that lets them through.
    LevelScope level(hviLogAdaptorLinkSupport_level, ZO_PRINTER_SPEW);
    ASSERT_EQ(initializeSyslogConverter(), 0);
    int families = 0;
    for (const CapturedTraceLine &l : traces.lines()) {
        EXPECT_NE(l.level, ZO_PRINTER_FATAL) << l.text;
        EXPECT_NE(l.level, ZO_PRINTER_ERROR) << l.text;
        // rfind from position 0 matches only at the start of the line, so this is a prefix test.
        families += l.text.rfind("Creating MApping data for deviceFamily", 0) == 0 ? 1 : 0;
    }
    // One line for each of the families 3 to 7 asked for below.
    EXPECT_EQ(families, 5);
    for (uint32_t family : {3u, 4u, 5u, 6u, 7u}) {
        uint32_t fields = 1;
        uint32_t cats = 1;
        EXPECT_EQ(hviMappingCounts(family, &fields, &cats), 0) << family;
    }
}

TEST_F(RunRootTemplates, SettingsKeepTheEnvironmentsTraceLevels)
{
    // The levels are the process's: the ones set here go back afterwards.
    auto levels = [] {
        std::vector<uint32_t> all{globalPrinterLevel.load()};
        for (unsigned i = 0; i < zoPrinterSupport_num; i++) {
            all.push_back(zoPrinterSupport_levels[i]->load());
        }
        return all;
    };
    const std::vector<uint32_t> before = levels();
    {
        systest::CapturePrinter traces;
        // Sets a default of warn and an override for session. After the settings file is parsed,
        // session must still read debug, and sys, which is not named here, must still read warn.
        ASSERT_EQ(zoPrinterParseVars("warn,session=debug"), 0);
        ASSERT_EQ(zoPrinterParseCfg((std::string(KVX_RUNROOT_DIR) + "/var/kvxSvr.cfg").c_str(),
                                    "kvxSvrManager"),
                  0);
        EXPECT_EQ(sessionLinkSupport_level.load(), ZO_PRINTER_DEBUG);
        EXPECT_EQ(sysLinkSupport_level.load(), ZO_PRINTER_WARN);
    }
    EXPECT_EQ(levels(), before);
}
