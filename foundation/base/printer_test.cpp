/*
 * Tests the printer by installing tables of callbacks and checking what reaches them, and what
 * goes to stderr instead. The fixture clears the shared list of captured lines, saves the module
 * levels and starts the printer with a recording callback. Its teardown shuts the printer down and
 * puts the levels back. Tests outside the fixture start the printer themselves, or leave it
 * stopped to see console output. The list and the levels are process-wide, so a test must clear or
 * restore what it depends on.
 */
#include "foundation/base/printer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evperr.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/base/module_levels.h"

namespace {

// Holds its own copies of the strings, so a test can look at them after the callback has returned.
// The length is kept as passed, to be checked separately from the text.
struct Captured {
    ZoPrinterLevel level;
    std::string file;
    unsigned line;
    std::string text;
    unsigned length;
};

// Has no lock of its own, so with several writing threads it depends on the printer making its
// callbacks one at a time.
std::vector<Captured> captured;

// The text is read up to its terminator, not by length, so a length that disagrees with the text
// shows up in a test. A negative return would count as a failed write, as failingMessage shows.
int captureMessage(ZoPrinterLevel level, const char *file, unsigned line, const char *text,
                   unsigned length, void *)
{
    captured.push_back({level, file, line, text, length});
    return 1;
}

// The first slot is the startup callback. Leaving it null is accepted, and bvPrinterStartup still
// reports success.
const BvPrinterFuncs captureFuncs = {nullptr, captureMessage, nullptr};

class PrinterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        captured.clear();
        // LevelStrings changes the levels of the modules, so all of them are read here before any
        // test body runs.
        for (unsigned i = 0; i < zoPrinterSupport_num; i++) {
            saved.push_back(zoPrinterSupport_levels[i]->load());
        }
        ASSERT_EQ(bvPrinterStartup(&captureFuncs), BV_PRINTER_STATUS_NO_ERRORS);
    }
    void TearDown() override
    {
        EXPECT_EQ(bvPrinterShutdown(), BV_PRINTER_STATUS_NO_ERRORS);
        // Runs to the number of saved values, so only levels that were really read are written
        // back.
        for (unsigned i = 0; i < saved.size(); i++) {
            zoPrinterSupport_levels[i]->store(saved[i]);
        }
    }
    std::vector<uint32_t> saved;
};

// A line passes when its level is not above the word. At word 0 the error line is dropped and the
// fatal one, level 0, gets through; at warn the warning passes and debug does not. The recorded
// file name has no directory part.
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
    // 808 is 9000 - 8192. The marker is 33 characters long and takes the end of the 8191 kept,
    // which leaves 8158 of the 'b's in front of it.
    const std::string marker = " (TRUNCATED 808 CHARS FROM MSG!)\n";
    EXPECT_EQ(captured[1].length, 8191u);
    ASSERT_EQ(captured[1].text.size(), 8191u);
    EXPECT_EQ(captured[1].text.substr(8191 - marker.size()), marker);
    EXPECT_EQ(captured[1].text.substr(0, 8191 - marker.size()),
              std::string(8191 - marker.size(), 'b'));
}

// Spew names follow the level minus 5, so 12 gives Spew7 and 8 gives spew3, but 15 gives Spew9.
// Level 12 has a line name and no console name, so the two lookups can't stand in for each other.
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

// Refused settings are reported through the printer (so a quiet back end
// silences them) and leave the items before them applied.
TEST_F(PrinterTest, LevelStrings)
{
    const std::string unknown =
        "ERROR: zoPrinterParseVars(): env var BV_PRINTER_LEVEL setting (loud) unknown!\n"
        "  - valid settings include: none, fatal, error, warn, debug, info and spew\n";
    struct Case {
        const char *levels;
        int result;
        uint32_t session, set, sys;
        std::string report;
    };
    // Items apply from left to right. A bare level sets every module checked here and name=level
    // sets one, so "info,set=none" ends as 5, 0, 5. In "session=debug,sys=loud" session is already
    // 4 when the second item is refused, and sys stays at 3.
    const Case cases[] = {
        {"warn", 0, 3, 3, 3, ""},
        {"info", 0, 5, 5, 5, ""},
        {"session=debug,set=info", 0, 4, 5, 3, ""},
        {"foo=debug", -1, 3, 3, 3, "printer lib name \"foo\" not found\n"},
        {"session=debug,sys=loud", -1, 4, 3, 3, unknown},
        {"", 0, 3, 3, 3, ""},
        {"none", 0, 0, 0, 0, ""},
        {"info,set=none", 0, 5, 0, 5, ""},
    };
    for (const Case &c : cases) {
        // Starts each case from warn, so a module the string doesn't touch must read 3 afterwards.
        // Anything captured by this call is then dropped.
        ASSERT_EQ(zoPrinterParseVars("warn"), 0);
        captured.clear();
        testing::internal::CaptureStderr();
        EXPECT_EQ(zoPrinterParseVars(c.levels), c.result) << c.levels;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.levels;
        if (c.report.empty()) {
            EXPECT_TRUE(captured.empty()) << c.levels;
        } else {
            ASSERT_EQ(captured.size(), 1u) << c.levels;
            EXPECT_EQ(captured[0].level, ZO_PRINTER_ERROR);
            EXPECT_EQ(captured[0].text, c.report) << c.levels;
        }
        EXPECT_EQ(sessionLinkSupport_level.load(), c.session) << c.levels;
        EXPECT_EQ(setLinkSupport_level.load(), c.set) << c.levels;
        EXPECT_EQ(sysLinkSupport_level.load(), c.sys) << c.levels;
    }
    // Pins the size of the table and both its ends; index 36 is the last of 37 entries.
    EXPECT_EQ(zoPrinterSupport_num, 37u);
    EXPECT_STREQ(zoPrinterSupport_names[0], "firmwareCacheMgr");
    EXPECT_STREQ(zoPrinterSupport_names[36], "kvxAdapaterServer");
}

TEST_F(PrinterTest, OpenSslErrorLinesArriveAsErrors)
{
    // Empties this thread's OpenSSL error queue first. ERR_print_errors_cb calls back once for
    // each queued error, so a leftover would break the count of one.
    ERR_clear_error();
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    ERR_print_errors_cb(bvSSLErrorPrint, nullptr);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].level, ZO_PRINTER_ERROR);
    // Finding the text at position 0, with the search limited to position 0, is a test for a
    // prefix.
    EXPECT_EQ(captured[0].text.rfind("OPEN SSL ERROR: ", 0), 0u);
    EXPECT_NE(captured[0].text.find("bad decrypt"), std::string::npos);
    EXPECT_EQ(captured[0].text.back(), '\n');
}

int failingStartup(void **)
{
    return -1;
}

int failingMessage(ZoPrinterLevel, const char *, unsigned, const char *, unsigned, void *)
{
    return -1;
}

// Does without the fixture because it needs its own callback tables. A failed startup leaves
// nothing to shut down: the next startup succeeds without a shutdown between them.
TEST(PrinterFailures, ReportedOnStderrNeverThroughThePrinter)
{
    const BvPrinterFuncs noStart = {failingStartup, captureMessage, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(bvPrinterStartup(&noStart), BV_PRINTER_APPLICATION_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "printerStartupFunc() failed : BV_PRINTER_APPLICATION_ERROR\n");

    // Nothing was installed: the line goes to the console.
    captured.clear();
    testing::internal::CaptureStderr();
    BV_TRACE(ZO_PRINTER_ERROR, "to the console %d\n", 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Error] to the console 7\n");
    EXPECT_TRUE(captured.empty());

    const BvPrinterFuncs badMessage = {nullptr, failingMessage, nullptr};
    ASSERT_EQ(bvPrinterStartup(&badMessage), BV_PRINTER_STATUS_NO_ERRORS);
    testing::internal::CaptureStderr();
    // Two lines give two reports, so a failure doesn't silence later ones. The text of the lost
    // lines is not part of the report.
    BV_TRACE(ZO_PRINTER_ERROR, "lost\n");
    BV_TRACE(ZO_PRINTER_ERROR, "lost again\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ERROR] printerMessegeFunc() failed : BV_PRINTER_APPLICATION_ERROR\n"
              "[ERROR] printerMessegeFunc() failed : BV_PRINTER_APPLICATION_ERROR\n");
    EXPECT_EQ(bvPrinterShutdown(), BV_PRINTER_STATUS_NO_ERRORS);
}

TEST(PrinterDeathTest, FatalPathsEndTheProcessWithTheirLine)
{
    // EXPECT_DEATH runs the statement in a child process and matches its stderr against a regular
    // expression, hence the escaped brackets and plus sign.
    EXPECT_DEATH(bvAssert(1 + 1 == 3), "\\[Fatality\\] Assertion \\(1 \\+ 1 == 3\\) failed at "
                                       ".*printer_test.cpp:[0-9]+");
    EXPECT_DEATH(ZO_TRACE_CORE("broken invariant %d\n", 42), "\\[Fatality\\] broken invariant 42");
}

// Lines written by other threads while the back end comes and goes land in
// the back end or on the console, one whole line at a time.
TEST(PrinterConcurrency, LinesSurviveStartupAndShutdownOfTheBackEnd)
{
    // Lines written while no back end is installed go to the console. Stderr is sent to /dev/null
    // meanwhile, and this duplicate is kept to restore it.
    int savedStderr = dup(2);
    int devNull = open("/dev/null", O_WRONLY);
    ASSERT_GE(devNull, 0);
    dup2(devNull, 2);
    close(devNull);

    captured.clear();
    std::atomic<int> running{4};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; t++) {
        writers.emplace_back([&running, t] {
            for (int i = 0; i < 2000; i++) {
                BV_TRACE(ZO_PRINTER_ERROR, "writer %d line %d\n", t, i);
            }
            running--;
        });
    }
    int cycles = 0;
    // Keeps cycling while any writer runs, and makes at least 10 cycles even if the writers finish
    // early.
    while (running > 0 || cycles < 10) {
        ASSERT_EQ(bvPrinterStartup(&captureFuncs), BV_PRINTER_STATUS_NO_ERRORS);
        std::this_thread::yield();
        ASSERT_EQ(bvPrinterShutdown(), BV_PRINTER_STATUS_NO_ERRORS);
        cycles++;
    }
    // The writers must be finished before stderr is restored and before the list is read, since
    // their calls append to it.
    for (std::thread &w : writers) {
        w.join();
    }
    dup2(savedStderr, 2);
    close(savedStderr);
    // How many lines land here depends on timing, so only their form is checked. Shutdown adds a
    // line of its own.
    for (const Captured &c : captured) {
        EXPECT_TRUE(c.text.rfind("writer ", 0) == 0 || c.text == "bvPrinter shutting down\n")
            << c.text;
    }
}

} // namespace
