/*
 * Runs the command starters against real programs such as /bin/sh and /bin/echo and checks what
 * the caller sees: refusals with their messages, wait statuses, captured output and the state of
 * signals. CapturePrinter collects the traced messages for comparison, and TempDir holds the files
 * that the started commands write. The spawn tests use sh scripts as probes, so that what a script
 * prints or how it exits shows how its arguments, input and signals arrived.
 */
#include "foundation/sys/zo_command.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

#include "foundation/sys/sys_test_util.h"
#include "foundation/sys/zo_path.h"

using systest::CapturePrinter;
using systest::TempDir;

namespace {

TEST(ZoCommand, OnlyFullPathsOfExistingFilesAreStarted)
{
    CapturePrinter printer;
    // The shell would find this through PATH, but a bare name is no full path, so nothing is
    // started.
    EXPECT_EQ(zoSystem("true"), -1);
    EXPECT_EQ(printer.texts(), std::vector<std::string>{"zoTestFile('true') failed\n"});
    printer.clear();
    EXPECT_EQ(zoPopen("sh -c true", "r"), nullptr);
    // Only the first word of the line is tested as a file, hence sh and not the whole text; this
    // message has no quotes, unlike zoSystem's.
    EXPECT_EQ(printer.texts(), std::vector<std::string>{"zoTestFile(sh) failed\n"});
    printer.clear();
    EXPECT_EQ(zoSystem(nullptr), -1);
    EXPECT_EQ(zoPopen(nullptr, "r"), nullptr);
    EXPECT_EQ(printer.texts(), (std::vector<std::string>{"NULL command\n", "NULL command \n"}));

    // A first word longer than the word buffer is refused, never copied.
    const std::string longWord = "/" + std::string(300, 'b');
    // The word is 301 characters long with its slash.
    EXPECT_EQ(zoSystem(longWord.c_str()), -1);
    EXPECT_EQ(zoPopen(longWord.c_str(), "r"), nullptr);

    EXPECT_EQ(zoSystem("/bin/true"), 0);
    // A wait status is not the exit code itself: exit 3 has to be unpacked with WIFEXITED and
    // WEXITSTATUS.
    int status = zoSystem("/bin/sh -c 'exit 3'");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << "the wait status comes back";
}

TEST(ZoCommand, PopenReadsTheCommandsOutput)
{
    // The literal holds a real tab. The shell splits the line there and echo joins its two
    // arguments with one space, which is why a space is read back.
    FILE *f = zoPopen("/bin/echo hello\tworld", "r");
    ASSERT_NE(f, nullptr);
    char buf[64] = {};
    ASSERT_NE(fgets(buf, sizeof(buf), f), nullptr);
    EXPECT_STREQ(buf, "hello world\n");
    EXPECT_EQ(zoPclose(f), 0);

    CapturePrinter printer;
    FILE *other = tmpfile();
    // A stream that zoPopen did not open is refused with one message and stays open, so the test
    // closes it itself.
    EXPECT_EQ(zoPclose(other), -1);
    EXPECT_EQ(printer.lines().size(), 1u);
    fclose(other);
}

// The server ignores a broken pipe and a file size limit; a command it
// starts gets their default actions back.
TEST(ZoCommand, StartedCommandsGetTheDefaultActionsOfTheIgnoredSignals)
{
    for (const int signal : {SIGPIPE, SIGXFSZ}) {
        SCOPED_TRACE(strsignal(signal));
        struct sigaction ignore = {}, old = {};
        // An ignored signal stays ignored across exec, so without a reset in the starter the
        // command would inherit this setting.
        ignore.sa_handler = SIG_IGN;
        sigaction(signal, &ignore, &old);
        // The shell sends the signal to itself; if it were still ignored, the script would go on
        // to exit 0.
        const std::string kill = "kill -" + std::to_string(signal) + " $$; exit 0";
        int status = zoSystem(("/bin/sh -c '" + kill + "'").c_str());
        char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                              const_cast<char *>(kill.c_str()), nullptr};
        int spawned = zoSpawnv("/bin/sh", argv);
        struct sigaction now = {};
        // One call puts the old action back and fetches the one that was in force, before a check
        // can fail.
        sigaction(signal, &old, &now);
        EXPECT_EQ(now.sa_handler, SIG_IGN) << "this process keeps ignoring it";
        // zoSystem has a shell of its own around this one. That shell either becomes the inner one
        // and dies of the signal, or waits and exits with 128 plus its number, such as 141 for
        // SIGPIPE (13). zoSpawnv has no outer shell, so only the first form counts there.
        const bool killed = (WIFSIGNALED(status) && WTERMSIG(status) == signal) ||
                            (WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal);
        EXPECT_TRUE(killed) << status;
        EXPECT_TRUE(WIFSIGNALED(spawned) && WTERMSIG(spawned) == signal) << spawned;
    }
}

TEST(ZoCommand, SpawnPassesArgumentsWithoutAShell)
{
    TempDir dir;
    const std::string marker = dir / "pwned";
    // Both the semicolon and the command substitution would create the marker file if a shell ever
    // parsed this text.
    const std::string hostile = "x; /usr/bin/touch " + marker + " $(/usr/bin/touch " + marker + ")";
    const std::string out = dir / "out";
    const std::string script = "printf '%s' \"$1\" > " + out;
    // After -c and the script, the next argument becomes $0 and the hostile text $1.
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                          const_cast<char *>(script.c_str()), const_cast<char *>("sh"),
                          const_cast<char *>(hostile.c_str()), nullptr};
    EXPECT_EQ(zoSpawnv("/bin/sh", argv), 0);
    EXPECT_EQ(systest::readFile(out), hostile);
    EXPECT_FALSE(zoTestFile(marker.c_str()));

    char *const exit4[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                           const_cast<char *>("exit 4"), nullptr};
    int status = zoSpawnv("/bin/sh", exit4);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);

    CapturePrinter printer;
    char *const bare[] = {const_cast<char *>("sh"), nullptr};
    // The path decides, not argv[0], and it follows the same full path rule as the other starters.
    EXPECT_EQ(zoSpawnv("sh", bare), -1);
    EXPECT_EQ(printer.texts(), std::vector<std::string>{"zoTestFile('sh') failed\n"});
}

TEST(ZoCommand, SpawnWithInputFeedsAPipeAndSurvivesAReaderThatLeaves)
{
    TempDir dir;
    const std::string out = dir / "out";
    FILE *sink = fopen(out.c_str(), "w");
    ASSERT_NE(sink, nullptr);
    // The script copies its input and then prints $1, so the file shows both the piped bytes and
    // that "a b" stayed one argument.
    char *const cat[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                         const_cast<char *>("cat; echo \" $1\""), const_cast<char *>("sh"),
                         const_cast<char *>("a b"), nullptr};
    const std::string input = "put \"x\" \"y\"\n";
    EXPECT_EQ(zoSpawnvInput("/bin/sh", cat, input.data(), input.size(), fileno(sink)), 0);
    fclose(sink);
    EXPECT_EQ(systest::readFile(out), input + " a b\n");

    // A command that exits without reading: the write fails, this process
    // lives on, and the pending broken-pipe signal is gone.
    const std::string big(1 << 20, 'x');
    char *const quit[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>("exit 0"),
                          nullptr};
    CapturePrinter printer;
    // One MiB is more than a pipe holds by default, so the write cannot finish once the reader is
    // gone. The result is -1 although the command itself exits with 0.
    EXPECT_EQ(zoSpawnvInput("/bin/sh", quit, big.data(), big.size(), -1), -1);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    char *const bare[] = {const_cast<char *>("sh"), nullptr};
    EXPECT_EQ(zoSpawnvInput("sh", bare, "", 0, -1), -1);
}

} // namespace
