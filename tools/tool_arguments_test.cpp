// The command-line tools as a user runs them: a malformed argument ends the
// program with status 2 and the usage on standard error, --help prints the
// usage and succeeds, and well-formed arguments are not refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/sys/sys_test_util.h"

namespace {

struct Run {
    int status;
    std::string out;
    std::string err;
};

// Runs the program with standard input on /dev/null.
Run runTool(const char *binary, const std::vector<std::string> &args)
{
    int outPipe[2];
    int errPipe[2];
    EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(binary));
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execv(binary, argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    Run run{-1, "", ""};
    systest::readPipes(outPipe[0], errPipe[0], run.out, run.err);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

struct Case {
    std::vector<std::string> args;
    int status;
    // Text expected on standard error (status 2: the usage line).
    const char *err;
};

std::string shown(const std::vector<std::string> &args)
{
    std::string s;
    for (const std::string &a : args) {
        s += " '" + a + "'";
    }
    return s;
}

void checkTable(const char *binary, const std::vector<Case> &cases)
{
    const std::string name = std::string(binary).substr(std::string(binary).rfind('/') + 1);
    for (const Case &c : cases) {
        const Run run = runTool(binary, c.args);
        EXPECT_EQ(run.status, c.status) << name << shown(c.args) << "\n" << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << name << shown(c.args) << "\n"
                                                          << run.err;
        if (c.status == 2) {
            // The usage line starts a line of its own, after any reason.
            const std::string usage = "usage: " + std::string(binary) + " ";
            EXPECT_TRUE(run.err.rfind(usage, 0) == 0 ||
                        run.err.find("\n" + usage) != std::string::npos)
                << name << shown(c.args) << "\n" << run.err;
            EXPECT_EQ(run.out, "") << name << shown(c.args);
        }
    }
    const Run help = runTool(binary, {"--help"});
    EXPECT_EQ(help.status, 0) << name;
    EXPECT_EQ(help.out.rfind("usage: " + std::string(binary), 0), 0u) << name << "\n" << help.out;
    EXPECT_EQ(help.err, "") << name;
}

} // namespace

TEST(ToolArguments, LogRingWriter)
{
    // No row names a live ring (0xABBAABBA may be a running server's): a
    // writer that took a malformed row for a good one must find nothing.
    const std::string noRing = "0x6b76ff01";
    checkTable(KVX_LOG_RING_WRITER_BINARY,
               {
                   {{}, 2, "usage: "},
                   {{noRing}, 2, "usage: "},
                   {{noRing, "abc"}, 2, "usage: "},
                   {{noRing, "10x"}, 2, "usage: "},
                   {{noRing, ""}, 2, "usage: "},
                   {{noRing, "-1"}, 2, "usage: "},
                   {{noRing, " 5"}, 2, "usage: "},
                   {{noRing, "4294967296"}, 2, "usage: "},
                   {{"ring", "10"}, 2, "usage: "},
                   {{"0", "10"}, 2, "usage: "},
                   {{"0x16b76ff01", "10"}, 2, "usage: "},
                   {{noRing, "10", "fast"}, 2, "usage: "},
                   {{noRing, "10", "0", "first"}, 2, "usage: "},
                   {{noRing, "10", "0", "0", "extra"}, 2, "usage: "},
                   // Well-formed: only the missing ring stops it.
                   {{noRing, "10"}, 1, "no ring under key 0x6b76ff01"},
                   {{noRing, "0x10", "100", "7"}, 1, "no ring under key"},
               });
}

TEST(ToolArguments, LogDbIndexer)
{
    systest::TempDir logs;
    checkTable(KVX_LOGDB_INDEXER_BINARY,
               {
                   {{}, 2, "usage: "},
                   {{logs.path()}, 2, "usage: "},
                   {{logs.path(), "2026121"}, 2, "usage: "},
                   {{logs.path(), "202612150"}, 2, "usage: "},
                   {{logs.path(), "2026-12-15"}, 2, "usage: "},
                   {{logs.path(), "20261315"}, 2, "usage: "},
                   {{logs.path(), "20261200"}, 2, "usage: "},
                   {{logs.path(), "20250229"}, 2, "usage: "},
                   {{logs.path(), "+2026121"}, 2, "usage: "},
                   {{logs.path(), "today"}, 2, "usage: "},
                   {{logs.path(), "20261215", "all"}, 2, "usage: "},
                   {{logs.path(), "20261215", "-1"}, 2, "usage: "},
                   {{logs.path(), "20261215", "10", "extra"}, 2, "usage: "},
                   {{"", "20261215"}, 2, "usage: "},
                   // Well-formed: a leap day, then a directory that is not there.
                   {{logs / "missing", "20240229"}, 1, "no log directory"},
                   {{logs / "missing", "20261215", "100"}, 1, "no log directory"},
               });
}

TEST(ToolArguments, Console)
{
    // A listener that is never accepted from: the kernel completes the
    // connection, so well-formed arguments with no input end with 0.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &length), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    checkTable(KVX_CONSOLE_BINARY,
               {
                   {{"-x"}, 2, "usage: "},
                   {{"-p"}, 2, "usage: "},
                   {{"-h"}, 2, "usage: "},
                   {{"-p", "0"}, 2, "usage: "},
                   {{"-p", "65536"}, 2, "usage: "},
                   {{"-p", "78o1"}, 2, "usage: "},
                   {{"-p", "-7801"}, 2, "usage: "},
                   {{"-h", "localhost"}, 2, "usage: "},
                   {{"-h", "127.0.0.256"}, 2, "usage: "},
                   {{"help"}, 2, "usage: "},
                   {{"-p", port, "extra"}, 2, "usage: "},
                   {{"-h", "127.0.0.1", "-p", port}, 0, ""},
                   {{"-u", "-p", port}, 0, ""},
               });
    close(listener);
}
