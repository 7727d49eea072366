// The syslog adaptor module, run in a child process (the sys module's
// start-up takes the process's signals).
#include "logrecorder/hvi_log_adaptor_module.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/sys/sys_test_util.h"
#include "logrecorder/hvi_syslog_parser.h"
#include "logrecorder/sys_log_to_bv_log_converter.h"

namespace {

// Start-up builds the parser map and loads the mapping files once; the last
// exit releases both.
TEST(HviLogAdaptorModule, CountedStartAndStop)
{
    // A fresh process of its own: one forked from this one, where earlier
    // tests leave threads, could inherit a lock such a thread held, and the
    // module starts threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        systest::TempDir dir;
        const std::string d = dir / "DevSvr/var/update/qrm/logging/pelix";
        std::filesystem::create_directories(d);
        systest::writeFile(d + "/logging-field-mappings.xml",
                           "<m><field-mapping><field-tag>port</field-tag>"
                           "<map-to-field-tag>srcPort</map-to-field-tag></field-mapping></m>");
        LevelScope quiet(hviLogAdaptorLinkSupport_level, 0);
        setenv("BVROOT", dir.path().c_str(), 1);
        char arg0[] = "test";
        char *argv[] = {arg0, nullptr};
        uint32_t fields = 0;
        uint32_t cats = 0;
        if (hviLogAdaptorLinkSupport_init(argv) != 0 || hviLogAdaptorLinkSupport_init(argv) != 0) {
            return 1;
        }
        if (hviMappingCounts(7, &fields, &cats) != 0 || fields != 1 || cats != 0) {
            return 2;
        }
        char chunk[] = "<rpc-reply><syslog>";
        if (devDaemonHviLogMsgHandler(1, 2, 7, chunk, sizeof chunk - 1) != 0 ||
            hviSyslogParserCount() != 1) {
            return 3;
        }
        if (hviLogAdaptorLinkSupport_exit() != 0 || hviMappingCounts(7, &fields, &cats) != 0) {
            return 4;
        }
        if (hviLogAdaptorLinkSupport_exit() != 0 || hviMappingCounts(7, &fields, &cats) != -1 ||
            hviSyslogParserCount() != 0) {
            return 5;
        }
        return 0;
    };
    EXPECT_EXIT(_exit(run()), ::testing::ExitedWithCode(0), "");
}

} // namespace
