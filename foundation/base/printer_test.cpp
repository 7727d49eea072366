#include "foundation/base/printer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/module_levels.h"

namespace {

struct Captured {
    ZoPrinterLevel level;
    std::string file;
    unsigned line;
    std::string text;
    unsigned length;
};

std::vector<Captured> captured;

int captureMessage(ZoPrinterLevel level, const char *file, unsigned line, const char *text,
                   unsigned length, void *)
{
    captured.push_back({level, file, line, text, length});
    return 1;
}

const BvPrinterFuncs captureFuncs = {nullptr, captureMessage, nullptr};

class PrinterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        captured.clear();
        for (unsigned i = 0; i < zoPrinterSupport_num; i++) {
            saved.push_back(zoPrinterSupport_levels[i]->load());
        }
        ASSERT_EQ(bvPrinterStartup(&captureFuncs), BV_PRINTER_STATUS_NO_ERRORS);
    }
    void TearDown() override
    {
        EXPECT_EQ(bvPrinterShutdown(), BV_PRINTER_STATUS_NO_ERRORS);
        for (unsigned i = 0; i < saved.size(); i++) {
            zoPrinterSupport_levels[i]->store(saved[i]);
        }
    }
    std::vector<uint32_t> saved;
};

TEST_F(PrinterTest, LevelTestComesBeforeTheHeaderAndFatalAlwaysPasses)
{
    ZoLevelWord word{0};
    ZO_TRACE(word, ZO_PRINTER_ERROR, "suppressed %d\n", 1);
    ZO_TRACE(word, ZO_PRINTER_FATAL, "fatal %d\n", 2);
    word = ZO_PRINTER_WARN;
    ZO_TRACE(word, ZO_PRINTER_WARN, "warn\n");
    ZO_TRACE(word, ZO_PRINTER_DEBUG, "debug\n");
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_EQ(captured[0].text, "fatal 2\n");
    EXPECT_EQ(captured[0].level, 0u);
    EXPECT_EQ(captured[0].file, "printer_test.cpp");
    EXPECT_EQ(captured[1].text, "warn\n");
}

TEST_F(PrinterTest, LongMessagesAreCutWithTheMarker)
{
    std::string exact(8191, 'a');
    std::string over(9000, 'b');
    BV_TRACE(ZO_PRINTER_ERROR, "%s", exact.c_str());
    BV_TRACE(ZO_PRINTER_ERROR, "%s", over.c_str());
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_EQ(captured[0].text, exact);
    EXPECT_EQ(captured[0].length, 8191u);
    const std::string marker = " (TRUNCATED 808 CHARS FROM MSG!)\n";
    EXPECT_EQ(captured[1].length, 8191u);
    ASSERT_EQ(captured[1].text.size(), 8191u);
    EXPECT_EQ(captured[1].text.substr(8191 - marker.size()), marker);
    EXPECT_EQ(captured[1].text.substr(0, 8191 - marker.size()),
              std::string(8191 - marker.size(), 'b'));
}

TEST(PrinterNames, LineAndConsoleNames)
{
    EXPECT_STREQ(zoPrinterLevelLineName(3), "Warning");
    EXPECT_STREQ(zoPrinterLevelLineName(12), "Spew7");
    EXPECT_STREQ(zoPrinterLevelLineName(15), "Spew9");
    EXPECT_STREQ(zoPrinterLevelLineName(16), "qrmFatality");
    EXPECT_STREQ(zoPrinterLevelLineName(19), "qrmWarning");
    EXPECT_STREQ(zoPrinterLevelConsoleName(8), "spew3");
    EXPECT_STREQ(zoPrinterLevelConsoleName(12), "-undefined-");
}

TEST_F(PrinterTest, LevelStrings)
{
    struct Case {
        const char *levels;
        int result;
        uint32_t session, set, sys;
    };
    const Case cases[] = {
        {"warn", 0, 3, 3, 3},
        {"info", 0, 5, 5, 5},
        {"session=debug,set=info", 0, 4, 5, 3},
        {"foo=debug", -1, 3, 3, 3},
        {"session=debug,sys=loud", -1, 4, 3, 3},
        {"", 0, 3, 3, 3},
        {"none", -1, 3, 3, 3},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(zoPrinterParseVars("warn"), 0);
        EXPECT_EQ(zoPrinterParseVars(c.levels), c.result) << c.levels;
        EXPECT_EQ(sessionLinkSupport_level.load(), c.session) << c.levels;
        EXPECT_EQ(setLinkSupport_level.load(), c.set) << c.levels;
        EXPECT_EQ(sysLinkSupport_level.load(), c.sys) << c.levels;
    }
    EXPECT_EQ(zoPrinterSupport_num, 37u);
    EXPECT_STREQ(zoPrinterSupport_names[0], "firmwareCacheMgr");
    EXPECT_STREQ(zoPrinterSupport_names[36], "kvxAdapaterServer");
}

} // namespace
