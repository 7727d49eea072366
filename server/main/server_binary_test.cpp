// The server program itself, run as a child in a fresh root named DevSvr:
// the informational arguments, start-up failures, both consoles on both
// ports, the loopback link, and how each signal and "quit really" end it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/sim/server_process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Starts the built server binary as a child process and judges it by its exit code, the output
// collected in the child object, its answers on the console ports and its pid file. The serving
// cases share a fixture that has already waited for "Processing..."; the other cases build their
// own root and child because they need special files, binaries or parents. Console checks speak
// the length-prefixed frames over a plain socket, and one case goes through the real console
// client. Cases that need port 7800 first probe it by listening, and must close the probe before
// the server starts.
const char *const kServer = KVX_SERVER_BINARY;
const char *const kConsole = KVX_CONSOLE_BINARY;

using simpeer::freePort;
using simpeer::listenOn;
using simpeer::waitFor;
using Root = simpeer::ServerRoot;
using Child = simpeer::ServerChild;

// Starts the server with args in dir; env entries are "NAME=value" or
// "-NAME" to remove one.
void spawn(Child &c, const fs::path &dir, const fs::path &root, std::vector<std::string> args,
           std::vector<std::string> env = {})
{
    // A failed assertion returns from this helper only, so the calling test runs on to its own
    // next check.
    ASSERT_TRUE(simpeer::spawnServer(c, kServer, dir, root, std::move(args), std::move(env)));
}

// One console exchange over a raw socket: the PET frame, one line, the
// frames until the prompt.
std::string consoleAsk(int port, uint32_t pet, const std::string &line, const std::string &prompt)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return "<no connection>";
    }
    // Each frame is a four-byte big-endian length and then the payload: "help" goes out as 00 00
    // 00 04 followed by its four letters.
    auto frame = [](const std::string &payload) {
        std::string f(4, '\0');
        const uint32_t n = static_cast<uint32_t>(payload.size());
        f[0] = static_cast<char>(n >> 24);
        f[1] = static_cast<char>(n >> 16);
        f[2] = static_cast<char>(n >> 8);
        f[3] = static_cast<char>(n);
        return f + payload;
    };
    // The PET is itself the payload of the first frame, high byte first: 0x84000e00 becomes 84 00
    // 0e 00.
    std::string petBytes(4, '\0');
    for (int i = 0; i < 4; i++) {
        petBytes[i] = static_cast<char>(pet >> (24 - 8 * i));
    }
    // Both frames leave in one send, without waiting for an answer to the first. MSG_NOSIGNAL
    // turns a connection closed by the peer into an error instead of a SIGPIPE that would kill the
    // test program.
    const std::string out = frame(petBytes) + frame(line);
    send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    // These outlive the single calls of the lambda below: in holds bytes that do not yet make a
    // whole frame, last the newest whole frame.
    std::string in;
    std::string last;
    waitFor(
        [&] {
            // The wait is at most 50 ms, so a silent server cannot hold the lambda in recv and
            // waitFor gets to check its limit.
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[8192];
                const ssize_t n = recv(fd, buf, sizeof(buf), 0);
                // Zero means the server closed the connection, a negative value an error. Either
                // ends the wait, and the caller sees the last whole frame instead of the prompt.
                if (n <= 0) {
                    return true;
                }
                in.append(buf, static_cast<size_t>(n));
            }
            // One read may bring several frames or only part of one. With 7 bytes of a "debug>"
            // frame there are 3 payload bytes for a length of 6, so the loop stops and keeps them
            // for the next read.
            while (in.size() >= 4) {
                // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended where
                // char is signed, which would spoil the higher bits of the length.
                const uint32_t len = (static_cast<uint8_t>(in[0]) << 24) |
                                     (static_cast<uint8_t>(in[1]) << 16) |
                                     (static_cast<uint8_t>(in[2]) << 8) | static_cast<uint8_t>(in[3]);
                // The subtraction cannot wrap because the loop needs at least 4 bytes. Written as
                // 4 + len, the sum would be formed in 32 bits and could wrap for a huge length.
                if (in.size() - 4 < len) {
                    break;
                }
                last = in.substr(4, len);
                in.erase(0, 4 + len);
                // The prompt has to be a frame of its own; text that merely ends in it does not
                // stop the exchange.
                if (last == prompt) {
                    return true;
                }
            }
            return false;
        },
        10);
    close(fd);
    return last;
}

// Every run starts in "/" with BVROOT removed and a root that does not exist, so an answer cannot
// depend on an installed tree.
TEST(ServerBinary, InformationalArgumentsNeedNoRoot)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        size_t lines;         // of the output; 0: not checked
        const char *contains;
    };
    // An exit status keeps only the low 8 bits, so 777 arrives as 777 - 3 * 256 = 9. The port rows
    // take both values just outside 1-65535, numbers that are too long, leading zeros that do not
    // hide 78012, and trailing text.
    const Case cases[] = {
        {{"-v"}, 777 % 256, 1, "(Build unknown)"},
        {{"-V"}, 0, 37, "  - sys := \n"},
        {{"--help"}, 0, 0, "BVROOT"},
        {{"abc"}, 1, 0, "Invalid application port 'abc'"},
        {{"0"}, 1, 0, "Invalid application port"},
        {{"65536"}, 1, 0, "Invalid application port"},
        {{"7801234"}, 1, 0, "Invalid application port '7801234' (1-65535 expected)"},
        {{"00078012"}, 1, 0, "Invalid application port '00078012' (1-65535 expected)"},
        {{"780   x"}, 1, 0, "Invalid application port '780   x' (1-65535 expected)"},
    };
    for (const Case &k : cases) {
        Child c;
        spawn(c, "/", "/nonexistent", k.args, {"-BVROOT"});
        ASSERT_TRUE(c.exited(30)) << k.args[0];
        EXPECT_EQ(c.exitCode(), k.code) << k.args[0] << "\n" << c.out;
        EXPECT_NE(c.out.find(k.contains), std::string::npos) << k.args[0] << "\n" << c.out;
        if (k.lines != 0) {
            EXPECT_EQ(static_cast<size_t>(std::count(c.out.begin(), c.out.end(), '\n')), k.lines)
                << c.out;
        }
    }
    Child v;
    spawn(v, "/", "/nonexistent", {"-V"}, {"-BVROOT"});
    ASSERT_TRUE(v.exited(30));
    // The table only asks whether a text occurs somewhere; rfind with position 0 matches at the
    // very start alone, so this line must come first.
    EXPECT_EQ(v.out.rfind("kvxAdapaterServer := \n", 0), 0u) << v.out;
}

TEST(ServerBinary, StartUpFailuresExitOneWithAMessage)
{
    const int port = freePort();
    struct Case {
        const char *name;
        // Runs on the fresh root before the server starts, to bring about the failure the row
        // names.
        std::function<void(Root &)> prepare;
        std::vector<std::string> env;
        const char *message;
    };
    // The listening socket of the "port taken" row, or -1. It is declared ahead of the table
    // because that row's lambda sets it by reference.
    int taken = -1;
    const Case cases[] = {
        {"no BVROOT", [](Root &) {}, {"-BVROOT"}, "BVROOT"},
        {"kvxSvr.cfg a directory",
         [](Root &r) {
             // The regular file has to go first, as a directory cannot be created over it. A
             // directory in its place cannot be read as a file even by the superuser, whom file
             // permissions would not stop.
             fs::remove(r.dir / "var" / "kvxSvr.cfg");
             fs::create_directory(r.dir / "var" / "kvxSvr.cfg");
         },
         {},
         "Cannot read"},
        {"port taken", [&](Root &) { taken = listenOn(port); }, {},
         "Cannot listen for incoming connections on port"},
        {"heartbeat past 32 bits",
         [](Root &r) {
             // Opening the stream truncates the file, so this setting becomes its whole content.
             std::ofstream(r.dir / "var" / "kvxSvr.cfg")
                 << "kvxDaemon.deviceHeartbeatTimeout 50000\n";
         },
         {},
         "out of range"},
        {"negative reconnect",
         [](Root &r) {
             std::ofstream(r.dir / "var" / "kvxSvr.cfg") << "kvxDaemon.reconnectTimeout -3\n";
         },
         {},
         "out of range"},
    };
    for (const Case &k : cases) {
        Root root;
        k.prepare(root);
        Child c;
        spawn(c, root.dir, root.top, {std::to_string(port)}, k.env);
        ASSERT_TRUE(c.exited(30)) << k.name;
        EXPECT_EQ(c.exitCode(), 1) << k.name << "\n" << c.out;
        EXPECT_NE(c.out.find(k.message), std::string::npos) << k.name << "\n" << c.out;
        // Frees the port again, or the rows after this one would meet the same listener.
        if (taken >= 0) {
            close(taken);
            taken = -1;
        }
    }
}

// The serving cases hold port 7800; another program on it skips them.
class ServingServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        const int probe = listenOn(7800);
        // A skip or a failed assertion in SetUp also keeps the test body from running.
        if (probe < 0) {
            GTEST_SKIP() << "port 7800 is held by another program";
        }
        close(probe);
        port = freePort();
        spawn(child, root.dir, root.top, {std::to_string(port)});
        ASSERT_TRUE(child.saw("Processing...", 30)) << child.out;
        // A status of -1 stands for a child that has not ended, so a server that printed the line
        // and then quit is caught here.
        ASSERT_EQ(child.status, -1) << child.out;
    }
    // Declared before child and so destroyed after it: the directory object outlives the child
    // that runs in it.
    Root root;
    Child child;
    int port = 0;
};

TEST_F(ServingServer, ConsolesAnswerOnBothPortsAndTheLoopbackLinkComesUp)
{
    // The PET chooses the console, not the port: 0x84000e00 gives "debug>" and 0x84000f00 gives
    // "util>" on either one.
    for (int p : {port, 7800}) {
        EXPECT_EQ(consoleAsk(p, 0x84000e00, "help", "debug>"), "debug>") << p;
        EXPECT_EQ(consoleAsk(p, 0x84000f00, "help", "util>"), "util>") << p;
    }
    // The link comes up in its own time, so each round drains new output before searching all of
    // it.
    EXPECT_TRUE(waitFor([&] {
        child.drain();
        return child.out.find("connectionMgr connected to loopback-dd-in") != std::string::npos;
    }, 15)) << child.out;
    EXPECT_TRUE(root.pidFilePresent());
}

TEST_F(ServingServer, UserSignalsAreSurvived)
{
    // By default both signals terminate a process, so a server that still answers must handle or
    // ignore them.
    kill(child.pid, SIGUSR1);
    kill(child.pid, SIGUSR2);
    EXPECT_EQ(consoleAsk(port, 0x84000e00, "help", "debug>"), "debug>");
    // With WNOHANG, 0 means the child is still running; the status is then put back to -1, the
    // mark of a child that has not ended.
    EXPECT_EQ(waitpid(child.pid, &child.status, WNOHANG), 0);
    child.status = -1;
}

TEST_F(ServingServer, ExitSignalsEndWithNinetyNine)
{
    kill(child.pid, SIGINT);
    ASSERT_TRUE(child.exited(10));
    EXPECT_EQ(child.exitCode(), 99) << child.out;
}

TEST_F(ServingServer, HangUpEndsWithNinetyNine)
{
    kill(child.pid, SIGHUP);
    ASSERT_TRUE(child.exited(10));
    EXPECT_EQ(child.exitCode(), 99) << child.out;
}

TEST_F(ServingServer, TerminateStopsInOrderAndRemovesThePidFile)
{
    // Checked beforehand, so that the file's absence at the end shows a removal and not a file
    // that was never written.
    ASSERT_TRUE(root.pidFilePresent());
    kill(child.pid, SIGTERM);
    ASSERT_TRUE(child.exited(5)) << child.out;
    EXPECT_EQ(child.exitCode(), 0) << child.out;
    EXPECT_NE(child.out.find("Shutting down kvxAdapaterServer"), std::string::npos);
    EXPECT_FALSE(root.pidFilePresent());
}

// A second start on the taken port fails, and leaves the running server's
// pid file as it is, whatever copy of the program either one runs: the
// same file, a copy elsewhere, or the file the running one came from
// replaced on disk since (an upgrade). The first still owns the file and
// removes it when it stops.
TEST(ServerBinary, ASecondStartOnTheTakenPortLeavesTheRunningOnesPidFile)
{
    const int probe = listenOn(7800);
    if (probe < 0) {
        GTEST_SKIP() << "port 7800 is held by another program";
    }
    close(probe);
    struct Row {
        const char *name;
        bool firstFromCopy;
        bool secondFromCopy;
        bool replaceCopy;
    };
    const Row rows[] = {
        {"the same file", false, false, false},
        {"a copy at another path", false, true, false},
        {"the running one's file replaced on disk", true, true, true},
    };
    for (const Row &row : rows) {
        Root root;
        const fs::path installed = root.top / "bin";
        fs::create_directories(installed);
        const fs::path copy = installed / fs::path(kServer).filename();
        fs::copy_file(kServer, copy);
        const fs::path pidFile = root.dir / "var" / "pids" / "vxAdapaterServer.pid";
        // Reads the file anew at each call; a missing file gives an empty string, which cannot
        // equal a pid line.
        auto content = [&] {
            std::ifstream in(pidFile);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        const int port = freePort();
        Child first;
        ASSERT_TRUE(simpeer::spawnServer(first, row.firstFromCopy ? copy.string() : kServer,
                                         root.dir, root.top, {std::to_string(port)}))
            << row.name;
        ASSERT_TRUE(first.saw("Processing...", 30)) << row.name << "\n" << first.out;
        const std::string mine = std::to_string(first.pid) + "\n";
        ASSERT_EQ(content(), mine) << row.name;
        // Linux refuses to write into an executable that is running, so the new file is made
        // beside it and renamed over it. The path then names a new inode while the first server
        // keeps running from the old one.
        if (row.replaceCopy) {
            const fs::path fresh = installed / "replacement";
            fs::copy_file(kServer, fresh);
            fs::rename(fresh, copy);
        }
        Child second;
        ASSERT_TRUE(simpeer::spawnServer(second, row.secondFromCopy ? copy.string() : kServer,
                                         root.dir, root.top, {std::to_string(port)}))
            << row.name;
        ASSERT_TRUE(second.exited(30)) << row.name << "\n" << second.out;
        EXPECT_EQ(second.exitCode(), 1) << row.name << "\n" << second.out;
        EXPECT_NE(second.out.find("Cannot listen for incoming connections on port"),
                  std::string::npos)
            << row.name << "\n" << second.out;
        // Read after the second server has ended, so anything it did to the file on its way out
        // would show.
        EXPECT_EQ(content(), mine) << row.name;
        kill(first.pid, SIGTERM);
        ASSERT_TRUE(first.exited(5)) << row.name << "\n" << first.out;
        EXPECT_EQ(first.exitCode(), 0) << row.name << "\n" << first.out;
        EXPECT_FALSE(fs::exists(pidFile)) << row.name;
    }
}

// A server that ended at once (Ctrl-C, HUP, its parent's death) leaves its
// pid file behind, and the pid may belong to another program by now. A new
// start takes such a file over, and removes it when it stops.
TEST(ServerBinary, APidFileNamingAnotherProgramIsTakenOver)
{
    const int probe = listenOn(7800);
    if (probe < 0) {
        GTEST_SKIP() << "port 7800 is held by another program";
    }
    close(probe);
    Root root;
    const fs::path pidFile = root.dir / "var" / "pids" / "vxAdapaterServer.pid";
    auto content = [&] {
        std::ifstream in(pidFile);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const pid_t sleeper = fork();
    ASSERT_GE(sleeper, 0);
    if (sleeper == 0) {
        // execlp returns only on failure; _exit then ends the child without running the test
        // program's own clean-up a second time. If an assertion stops the test early, the sleeper
        // still ends by itself after 60 seconds.
        execlp("sleep", "sleep", "60", static_cast<char *>(nullptr));
        _exit(127);
    }
    // The sleeper runs sleep once its executable is no longer this test's.
    struct stat self {};
    ASSERT_EQ(stat("/proc/self/exe", &self), 0);
    const std::string exe = "/proc/" + std::to_string(sleeper) + "/exe";
    ASSERT_TRUE(waitFor([&] {
        struct stat st {};
        // Inode numbers are unique only within one file system, so a difference in either the
        // inode or the device counts as another executable.
        return stat(exe.c_str(), &st) == 0 && (st.st_ino != self.st_ino || st.st_dev != self.st_dev);
    }, 10));
    // The temporary stream is closed at the end of this statement, so the line is on disk before
    // the server starts.
    std::ofstream(pidFile) << sleeper << "\n";
    Child c;
    spawn(c, root.dir, root.top, {std::to_string(freePort())});
    ASSERT_TRUE(c.saw("Processing...", 30)) << c.out;
    EXPECT_EQ(content(), std::to_string(c.pid) + "\n");
    kill(c.pid, SIGTERM);
    ASSERT_TRUE(c.exited(5)) << c.out;
    EXPECT_EQ(c.exitCode(), 0) << c.out;
    EXPECT_FALSE(fs::exists(pidFile));
    // The sleeper is this test's child and not yet reaped, so its pid cannot have been reused; 0
    // means it still runs.
    EXPECT_EQ(waitpid(sleeper, nullptr, WNOHANG), 0) << "the sleeper was left alone";
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
}

TEST_F(ServingServer, QuitReallyThroughTheConsoleClient)
{
    // The shell reports the status of the last command in a pipeline, so the check below is on the
    // console client, not on echo.
    const std::string cmd = "echo 'quit really' | " + std::string(kConsole) + " -p " +
                            std::to_string(port) + " > /dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0);
    ASSERT_TRUE(child.exited(5)) << child.out;
    EXPECT_EQ(child.exitCode(), 0) << child.out;
    EXPECT_FALSE(root.pidFilePresent());
}

TEST(ServerBinary, ParentDeathEndsWithNinetyNine)
{
    const int probe = listenOn(7800);
    if (probe < 0) {
        GTEST_SKIP() << "port 7800 is held by another program";
    }
    close(probe);
    Root root;
    const int port = freePort();
    // A middle process starts the server and dies; the server's status
    // reaches us through a pipe the grandchild's reaper (subreaper) writes.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The pipe carries only the server's pid. The exit status comes from waitpid below, which
    // works because the orphaned server is handed to this process as the subreaper.
    int sync[2];
    ASSERT_EQ(pipe(sync), 0);
    const pid_t middle = fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        Child c;
        spawn(c, root.dir, root.top, {std::to_string(port)});
        const pid_t server = c.pid;
        (void)!write(sync[1], &server, sizeof(server));
        // The middle process stays alive until the server is up, so that its death meets a running
        // server and not one still starting.
        waitFor([&] {
            c.drain();
            return c.out.find("Processing...") != std::string::npos;
        }, 30);
        c.pid = -1;  // leave it running
        // _exit runs no destructors, so the middle process's copies of root and c do not touch the
        // directory or the server.
        _exit(0);
    }
    // An open write end in this process would keep the read below waiting even after the other
    // writers were gone.
    close(sync[1]);
    pid_t server = -1;
    ASSERT_EQ(read(sync[0], &server, sizeof(server)), static_cast<ssize_t>(sizeof(server)));
    close(sync[0]);
    int status = 0;
    waitpid(middle, &status, 0);
    int serverStatus = 0;
    ASSERT_TRUE(waitFor([&] { return waitpid(server, &serverStatus, WNOHANG) == server; }, 15));
    // The subreaper setting belongs to the whole process, so it is cleared for the tests that run
    // later.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    // The exit code has a meaning only after a normal exit; a server killed by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(serverStatus));
    EXPECT_EQ(WEXITSTATUS(serverStatus), 99);
}

} // namespace
