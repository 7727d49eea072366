/*
 * Checks how the process ends on SIGINT, zoStop and the instant-exit option, and how the stdio
 * wrappers trace failures. The exit cases run as death tests in child processes, where a handler
 * is installed and the exit code tells which path was taken. The wrapper cases run in the test
 * process itself and read the traced lines through TraceCapture, so they must put the shared fgets
 * flag back.
 */
#include "foundation/sys/process_state.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "foundation/base/trace_capture.h"

namespace {

// A handler shaped like the process frame's: clear the alive flag, then
// apply the instant-exit option.
void sigintHandler(int)
{
    // Cleared first, because the next call may not return; when it does, loops already find the
    // flag at 0.
    globalProcessIsAlive = ZO_FALSE;
    zoInstantExitOptionFromSignal();
}

void installSigint()
{
    struct sigaction sa{};
    sa.sa_handler = sigintHandler;
    sigemptyset(&sa.sa_mask);
    // System calls that can be restarted go on after the handler instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
}

TEST(ProcessStateDeathTest, SigintEndsAtOnceWithCode99)
{
    EXPECT_EQ(zoProcessIsAlive(), ZO_TRUE);
    // The statement runs in a child, so its handler and cleared flag do not reach the parent. Code
    // 1 appears only if the signal failed to end the child.
    EXPECT_EXIT(
        {
            installSigint();
            raise(SIGINT);
            _exit(1);
        },
        testing::ExitedWithCode(99), "Instant exit, no graceful shutdown");

    // Also while the interrupted thread holds the printer lock: the exit must
    // not trace through it.
    EXPECT_EXIT(
        {
            installSigint();
            bvPrintHeader(ZO_PRINTER_ERROR, __FILE__, __LINE__);
            raise(SIGINT);
            _exit(1);
        },
        testing::ExitedWithCode(99), "Instant exit, no graceful shutdown");

    // With instant exit off, loops see the cleared flag and the process goes
    // on.
    EXPECT_EXIT(
        {
            installSigint();
            EXPECT_EQ(zoEnableInstantExit(0), 0);
            raise(SIGINT);
            _exit(zoProcessIsAlive() == ZO_FALSE ? 7 : 8);
        },
        testing::ExitedWithCode(7), "");

    // zoStop goes the same way through the signal.
    EXPECT_EXIT(
        {
            installSigint();
            zoStop();
            _exit(1);
        },
        testing::ExitedWithCode(99), "\\[Notice\\]  Graceful shut down \n(.|\n)*Instant exit");

    // From an ordinary thread the option traces and exits.
    EXPECT_EXIT(zoInstantExitOption(), testing::ExitedWithCode(99),
                "\\[Notice\\] Instant exit, no graceful shutdown");
    // Code 5 proves that the option returned; had it exited, the code would be 99.
    EXPECT_EXIT(
        {
            zoEnableInstantExit(0);
            zoInstantExitOption();
            zoExit(5);
        },
        testing::ExitedWithCode(5), "");
}

TEST(ProcessState, FgetsReportsUntilSwitchedOff)
{
    char path[] = "/tmp/kvx_fgets_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Reading a write-only stream makes fgets fail with EBADF, which is 9 on Linux, and sets the
    // error indicator.
    FILE *writeOnly = fopen(path, "w");
    ASSERT_NE(writeOnly, nullptr);

    isDisableErrorFgets = 0; // as the process starts, whatever ran before
    TraceCapture capture;
    char buf[16];
    EXPECT_EQ(zoFgets(buf, sizeof(buf), writeOnly), nullptr);
    ASSERT_EQ(capture.lines.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(capture.lines[0].text.rfind("fgets(", 0), 0u);
    EXPECT_NE(capture.lines[0].text.find(", 16, "), std::string::npos);
    EXPECT_NE(capture.lines[0].text.find("failed [errno=9, "), std::string::npos);

    EXPECT_EQ(zoDisableErrorFgets(), 1);
    capture.clear();
    // The read fails as before; only the report is gone.
    EXPECT_EQ(zoFgets(buf, sizeof(buf), writeOnly), nullptr);
    EXPECT_TRUE(capture.lines.empty());
    fclose(writeOnly);

    FILE *readable = fopen(path, "r+");
    ASSERT_NE(readable, nullptr);
    EXPECT_GE(zoFputs("line\n", readable), 0);
    // C requires repositioning between writing and reading on one stream; it also returns to the
    // start of the line just written.
    rewind(readable);
    EXPECT_EQ(zoFgets(buf, sizeof(buf), readable), buf);
    EXPECT_STREQ(buf, "line\n");
    fclose(readable);
    unlink(path);
    // The flag is process-wide, so later tests would otherwise run with reports off.
    isDisableErrorFgets = 0;
}

TEST(ProcessState, StandardStreamsByNumber)
{
    EXPECT_EQ(zoStdStream(reinterpret_cast<FILE *>(0)), stdin);
    EXPECT_EQ(zoStdStream(reinterpret_cast<FILE *>(1)), stdout);
    EXPECT_EQ(zoStdStream(reinterpret_cast<FILE *>(2)), stderr);

    testing::internal::CaptureStdout();
    // The result counts characters: "5-x" and the newline make 4.
    EXPECT_EQ(zoPrintf("%d-%s\n", 5, "x"), 4);
    EXPECT_GE(zoFputs("via number\n", reinterpret_cast<FILE *>(1)), 0);
    // The text may still sit in the stdio buffer, where the capture cannot see it.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "5-x\nvia number\n");

    TraceCapture capture;
    int a = 0;
    EXPECT_EQ(zoSscanf("17", "%d", &a), 1);
    EXPECT_EQ(a, 17);
    EXPECT_TRUE(capture.lines.empty());
    // Empty text ends before any conversion, so EOF comes back and one line is traced.
    EXPECT_EQ(zoSscanf("", "%d", &a), EOF);
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].text.rfind("vscanf(, %d, ...) failed [errno=", 0), 0u);
}

} // namespace
