#include "foundation/sys/process_frame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <regex>
#include <sstream>
#include <arpa/inet.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/base/in_child.h"
#include "foundation/sys/foundation_modules.h"
#include "foundation/sys/module_link.h"
#include "foundation/sys/sys_test_util.h"
#include "foundation/sys/zo_path.h"

using systest::TempDir;

namespace {

// The process-ending behaviours run in child processes: the test daemon, or
// a fork of this test.

struct DaemonRun {
    pid_t pid = -1;
    int in = -1;   // the child's stdin
    int out = -1;  // the child's stdout
    int err = -1;  // the child's stderr
    int status = -1;
    std::string stdoutText;
    std::string stderrText;
};

// Started with posix_spawn: a fork of this (large, sanitized) test process
// would copy its whole address space's tables for each start.
DaemonRun startDaemon(const std::string &cwd, const std::vector<std::string> &args,
                const std::vector<std::string> &env, const std::string &binary = SYS_TEST_DAEMON,
                const char *argv0 = "kvxAdapaterServer")
{
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(argv0));
    for (const auto &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const auto &e : env) {
        envp.push_back(const_cast<char *>(e.c_str()));
    }
    envp.push_back(nullptr);
    DaemonRun run;
    EXPECT_EQ(posix_spawn(&run.pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()),
              0)
        << binary << " in " << cwd;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    run.in = in[1];
    run.out = out[0];
    run.err = err[0];
    return run;
}

// Reads both pipes to their end and reaps the child.
void finish(DaemonRun &run)
{
    close(run.in);
    run.in = -1;
    systest::readPipes(run.out, run.err, run.stdoutText, run.stderrText);
    waitpid(run.pid, &run.status, 0);
}

// Reads the child's stdout up to the first newline.
std::string readLine(int fd)
{
    std::string line;
    char c;
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 20000) > 0 && read(fd, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

class Daemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = root / "DevSvr";
        std::filesystem::create_directories(base + "/var/errorLog");
        std::filesystem::create_directories(base + "/var/pids");
        env = {"BVROOT=" + root.path()};
    }
    std::string log() const
    {
        return systest::readFile(base + "/var/errorLog/kvxAdapaterServer.0");
    }
    // Waits (up to 30 s, so a loaded machine cannot fail it) until the error
    // log holds the text.
    bool waitForLog(const std::string &text) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos) {
                return true;
            }
            usleep(1000);
        }
        return false;
    }
    // The message texts of the error log's lines, in order.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        std::istringstream in(log());
        std::string line;
        while (std::getline(in, line)) {
            const size_t at = line.find(".cpp:");
            const size_t text = at == std::string::npos ? at : line.find("] ", at);
            if (text != std::string::npos) {
                out.push_back(line.substr(text + 2));
            }
        }
        return out;
    }

    TempDir root;
    std::string base;
    std::vector<std::string> env;
};

TEST_F(Daemon, ModulesStartOnceInDependencyOrderAndStopInListOrder)
{
    env.push_back("BV_PRINTER_LEVEL=info");
    DaemonRun run = startDaemon(base, {"modules"}, env);
    finish(run);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << run.status << run.stderrText;
    const std::vector<std::string> expected = {
        "initializing library...sys",
        "initializing library...alpha",
        "alphaStartup",
        "library sys has already been initialized (2 dependents so far...)",
        "initializing library...algs",
        "library sys has already been initialized (3 dependents so far...)",
        "initializing library...ds",
        "initializing library...beta",
        "betaStartup",
        "library alpha has already been initialized (2 dependents so far...)",
        "initializing library...gamma",
        "gammaStartup",
        "library beta has already been initialized (2 dependents so far...)",
        "uninitializing library...gamma",
        "gammaShutdown",
        "library beta not ready to be uninitialized (1 dependents left...)",
        "library alpha not ready to be uninitialized (1 dependents left...)",
        "uninitializing library...beta",
        "betaShutdown",
        "uninitializing library...alpha",
        "alphaShutdown",
        "library sys not ready to be uninitialized (2 dependents left...)",
        "uninitializing library...ds",
        "uninitializing library...algs",
        "library sys not ready to be uninitialized (1 dependents left...)",
        "uninitializing library...sys",
        "Exiting...",
    };
    std::vector<std::string> frame;
    for (const auto &m : messages()) {
        if (m.find("library") != std::string::npos || m.find("Startup") != std::string::npos ||
            m.find("Shutdown") != std::string::npos || m == "Exiting...") {
            frame.push_back(m);
        }
    }
    EXPECT_EQ(frame, expected);
    EXPECT_FALSE(zoTestFile((base + "/var/pids/vxAdapaterServer.pid").c_str()))
        << "the sys module's shut-down removes the pid file";
}

TEST_F(Daemon, FailingStartUpIsFatal)
{
    DaemonRun run = startDaemon(base, {"failstart"}, env);
    finish(run);
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
    EXPECT_EQ(WTERMSIG(run.status), SIGABRT);
    EXPECT_NE(log().find("[Fatality] ["), std::string::npos);
    const auto m = messages();
    EXPECT_NE(std::find(m.begin(), m.end(), "alphaStartup() failed"), m.end()) << log();
    EXPECT_EQ(std::find(m.begin(), m.end(), "initializing library...ds"), m.end())
        << "nothing starts after a failed start-up";
}

TEST_F(Daemon, SignalsUsr1OnlyLogsPipeIsIgnoredIntEndsWith99)
{
    env.push_back("BV_PRINTER_LEVEL=info");
    DaemonRun run = startDaemon(base, {"signals"}, env);
    ASSERT_EQ(readLine(run.out), "ready");
    const std::string pidFile = base + "/var/pids/vxAdapaterServer.pid";
    EXPECT_EQ(systest::readFile(pidFile), std::to_string(run.pid) + "\n");

    kill(run.pid, SIGUSR1);
    EXPECT_TRUE(waitForLog("handling unkown signal 10\n"));
    kill(run.pid, SIGUSR2);
    EXPECT_TRUE(waitForLog("handling unkown signal 12\n"));
    // The daemon watches the flag closely from here until it ends.
    ASSERT_EQ(write(run.in, "watch\n", 6), 6);
    ASSERT_EQ(readLine(run.out), "watching");
    kill(run.pid, SIGPIPE);
    kill(run.pid, SIGINT);
    finish(run);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 99);
    const auto m = messages();
    for (const char *line : {"received signal 10", "received signal 12", "received signal 2",
                             "setting globalProcessIsAlive to ZO_FALSE",
                             "Instant exit, no graceful shutdown"}) {
        EXPECT_NE(std::find(m.begin(), m.end(), line), m.end()) << line << "\n" << log();
    }
    EXPECT_EQ(std::find(m.begin(), m.end(), "received signal 13"), m.end());
    EXPECT_TRUE(zoTestFile(pidFile.c_str())) << "an instant exit leaves the pid file";
}

// A pid file is judged by its lock alone. One whose lock is free is stale,
// whatever it names (this program running in another role, another program,
// a process gone, nothing): a start takes it over and removes it when it
// stops. One whose lock is held belongs to the running instance: a second
// start, from this file or a copy elsewhere, writes nothing and removes
// nothing.
TEST_F(Daemon, PidFileIsJudgedByItsLock)
{
    const pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string pidFile = base + "/var/pids/vxAdapaterServer.pid";
    // This program in another role, which holds a file of another name.
    DaemonRun sibling = startDaemon(base, {"signals"}, env, SYS_TEST_DAEMON, "kvxSiblingServer");
    ASSERT_EQ(readLine(sibling.out), "ready");
    const std::string installed = root / "bin";
    std::filesystem::create_directories(installed);
    const std::string copy =
        installed + "/" + std::filesystem::path(SYS_TEST_DAEMON).filename().string();
    std::filesystem::copy_file(SYS_TEST_DAEMON, copy);
    struct Case {
        const char *name;
        std::string found;
    };
    const Case stale[] = {
        {"this program running", std::to_string(sibling.pid) + "\n"},
        {"another program running", std::to_string(getpid()) + "\n"},
        {"gone", std::to_string(gone) + "\n"},
        {"no number", "x\n"},
        {"empty", ""},
    };
    for (const Case &k : stale) {
        systest::writeFile(pidFile, k.found);
        DaemonRun run = startDaemon(base, {"log", "1"}, env);
        finish(run);
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << k.name << " " << run.status << run.stderrText;
        EXPECT_FALSE(zoTestFile(pidFile.c_str())) << k.name;
    }
    DaemonRun running = startDaemon(base, {"signals"}, env);
    ASSERT_EQ(readLine(running.out), "ready");
    const std::string mine = std::to_string(running.pid) + "\n";
    ASSERT_EQ(systest::readFile(pidFile), mine);
    for (const std::string &binary : {std::string(SYS_TEST_DAEMON), copy}) {
        DaemonRun run = startDaemon(base, {"log", "1"}, env, binary);
        finish(run);
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << binary << " " << run.status << run.stderrText;
        EXPECT_EQ(systest::readFile(pidFile), mine) << binary;
    }
    for (DaemonRun *r : {&sibling, &running}) {
        kill(r->pid, SIGINT);
        ASSERT_EQ(waitpid(r->pid, &r->status, 0), r->pid);
        for (int fd : {r->in, r->out, r->err}) {
            close(fd);
        }
    }
    EXPECT_TRUE(WIFEXITED(running.status) && WEXITSTATUS(running.status) == 99)
        << running.status;
}

// A free loopback port, chosen by the kernel.
int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
    close(fd);
    return ntohs(address.sin_port);
}

// Whether someone holds a lock on the file (a test of the lock that, when
// it is free, lets it go again at once).
bool lockHeld(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

// Two starts at one moment in one base directory, contending for one port
// as two servers do: one takes the port and runs, the other stops. The
// running one has the pid file, naming it and locked, whether there was no
// file before, a stale one, or one of a live server (which then keeps its
// own); SIGTERM removes it. The starts take the port at staggered moments
// after their start-up, so that either may have claimed the file first.
// Rounds run side by side, each in a base directory of its own, and take
// the three states before them in turn.
TEST(PidFile, TwoStartsAtOneMomentLeaveTheRunningServerItsFile)
{
    constexpr int kRounds = 50;
    constexpr int kBatch = 10;
    enum Before { NONE, STALE, LIVE };
    struct Round {
        TempDir root;
        Before before = NONE;
        std::string base;
        std::string pidFile;
        std::vector<std::string> env;
        int port = 0;
        DaemonRun live;
        DaemonRun starts[2];
        // A round given up part way leaves no process behind.
        ~Round()
        {
            for (DaemonRun *run : {&live, &starts[0], &starts[1]}) {
                if (run->pid > 0 && run->status == -1) {
                    kill(run->pid, SIGKILL);
                    finish(*run);
                }
            }
        }
    };
    {
        for (int first = 0; first < kRounds; first += kBatch) {
            std::vector<std::unique_ptr<Round>> rounds;
            for (int r = first; r < first + kBatch; r++) {
                auto round = std::make_unique<Round>();
                Round &k = *round;
                k.before = static_cast<Before>(r % 3);
                const Before before = k.before;
                k.base = k.root / "DevSvr";
                std::filesystem::create_directories(k.base + "/var/errorLog");
                std::filesystem::create_directories(k.base + "/var/pids");
                systest::writeFile(k.base + "/var/kvxSvr.cfg",
                                   "kvxSvrManager.printProperties\tsync=0\n");
                k.pidFile = k.base + "/var/pids/vxAdapaterServer.pid";
                // (The leak check at each exit would cost more than the rest.)
                k.env = {"BVROOT=" + k.root.path(), "ASAN_OPTIONS=detect_leaks=0"};
                k.port = freePort();
                if (before == STALE) {
                    systest::writeFile(k.pidFile, std::to_string(getpid()) + "\n");
                }
                if (before == LIVE) {
                    k.live = startDaemon(k.base, {"serve", std::to_string(k.port), "0"}, k.env);
                    ASSERT_EQ(readLine(k.live.out), "serving") << r;
                }
                for (int s = 0; s < 2; s++) {
                    const int delay = ((r + 1) * (s == 0 ? 7919 : 6007)) % 40000;
                    k.starts[s] = startDaemon(
                        k.base, {"serve", std::to_string(k.port), std::to_string(delay)}, k.env);
                }
                rounds.push_back(std::move(round));
            }
            for (int r = first; r < first + kBatch; r++) {
                Round &k = *rounds[static_cast<size_t>(r - first)];
                const Before before = k.before;
                DaemonRun *server = before == LIVE ? &k.live : nullptr;
                int stopped = 0;
                for (DaemonRun &start : k.starts) {
                    if (readLine(start.out) == "serving") {
                        EXPECT_EQ(server, nullptr) << "two servers on one port, round " << r;
                        server = &start;
                    } else {
                        finish(start);
                        EXPECT_TRUE(WIFEXITED(start.status) && WEXITSTATUS(start.status) == 1)
                            << "round " << r << " " << start.status << start.stderrText;
                        stopped++;
                    }
                }
                ASSERT_NE(server, nullptr) << "round " << r;
                EXPECT_EQ(stopped, before == LIVE ? 2 : 1) << "round " << r;
                // The other start has ended: the file is the running
                // server's, or becomes it as the other lets it go.
                const std::string mine = std::to_string(server->pid) + "\n";
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while ((systest::readFile(k.pidFile) != mine || !lockHeld(k.pidFile)) &&
                       std::chrono::steady_clock::now() < deadline) {
                    usleep(1000);
                }
                EXPECT_EQ(systest::readFile(k.pidFile), mine)
                    << "before " << before << ", round " << r;
                EXPECT_TRUE(lockHeld(k.pidFile)) << "before " << before << ", round " << r;
                kill(server->pid, SIGTERM);
                finish(*server);
                EXPECT_TRUE(WIFEXITED(server->status) && WEXITSTATUS(server->status) == 0)
                    << "round " << r << " " << server->status << server->stderrText;
                EXPECT_FALSE(zoTestFile(k.pidFile.c_str())) << "before " << before << ", round "
                                                            << r;
            }
        }
    }
}

// The threads of this process.
int threadCount()
{
    int count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        count++;
    }
    return count;
}

// A start that found the pid file held and has stopped since writes
// nothing, even when the holder lets the file go after that stop (a server
// stopping as a second start on its port gives up): no empty file is left
// behind at the name.
TEST(PidFile, AStartThatStoppedBeforeTheHolderLetsGoLeavesNoFile)
{
    TempDir root;
    const std::string base = root / "DevSvr";
    std::filesystem::create_directories(base + "/var/pids");
    const std::string path = base + "/var/pids/vxAdapaterServer.pid";
    // The holder: a running server of this base directory.
    const int held = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    ASSERT_EQ(write(held, "1\n", 2), 2);
    int stopped[2];
    ASSERT_EQ(pipe(stopped), 0);
    fflush(nullptr);
    const pid_t start = fork();
    if (start == 0) {
        close(held);
        close(stopped[0]);
        setenv("BVROOT", root.path().c_str(), 1);
        if (chdir(base.c_str()) != 0 || zoSetBaseDir(0) != 1) {
            _exit(1);
        }
        char *argv[] = {const_cast<char *>("kvxAdapaterServer"), nullptr};
        if (sysLinkSupport_init(argv) != 0) {
            _exit(2);
        }
        // With the thread that waits for the file.
        const int started = threadCount();
        sysLinkSupport_exit();
        if (write(stopped[1], "s", 1) != 1) {
            _exit(3);
        }
        // The thread that waited for the file ends once it has seen it let
        // go.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (threadCount() >= started && std::chrono::steady_clock::now() < deadline) {
            usleep(1000);
        }
        _exit(threadCount() >= started ? 4 : zoTestFile(path.c_str()) ? 5 : 0);
    }
    close(stopped[1]);
    char c = 0;
    struct pollfd p = {stopped[0], POLLIN, 0};
    EXPECT_TRUE(poll(&p, 1, 20000) == 1 && read(stopped[0], &c, 1) == 1);
    close(stopped[0]);
    // The holder stops as a server does: the file goes, then the lock.
    EXPECT_EQ(unlink(path.c_str()), 0);
    close(held);
    int status = -1;
    ASSERT_EQ(waitpid(start, &status, 0), start);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "4: still waiting, 5: a file was left";
    EXPECT_FALSE(zoTestFile(path.c_str()));
}

TEST_F(Daemon, ErrorLogRotatesAtTheConfiguredSize)
{
    systest::writeFile(base + "/var/kvxSvr.cfg",
                       "# printer\n"
                       "kvxSvrManager.printProperties\twhere=file,sync=0,maxfilesize=2000,"
                       "maxfilenum=2\n");
    DaemonRun run = startDaemon(base, {"log", "100"}, env);
    finish(run);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.stderrText;
    const std::string logDir = base + "/var/errorLog/kvxAdapaterServer.";
    for (int k : {1, 2}) {
        EXPECT_GT(std::filesystem::file_size(logDir + std::to_string(k)), 2000u);
    }
    EXPECT_FALSE(std::filesystem::exists(logDir + "3"));
    const std::string current = log();
    EXPECT_TRUE(std::regex_search(current,
                                  std::regex("^\\d\\d:\\d\\d:\\d\\d " + base +
                                             "/var/errorLog/kvxAdapaterServer\\.20\\d{6}\n")))
        << current;
    EXPECT_TRUE(std::regex_search(
        current, std::regex("\\[\\d\\d/\\d\\d/20\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] "
                            "\\[Warning\\] \\[\\d+-sys_test_daemon\\.cpp:\\d+\\] line 100 of "
                            "100\n")))
        << current;
}

// A file size limit on the process, which the error log has reached (as a
// full disk): a write beyond it fails and its line is dropped; the process
// goes on instead of being ended by the signal that the limit raises.
TEST_F(Daemon, AFileSizeLimitDropsLogLinesAndEndsNothing)
{
    constexpr rlim_t kLimit = 4096;
    const std::string held = std::string(kLimit - 1, 'h') + "\n";
    systest::writeFile(base + "/var/errorLog/kvxAdapaterServer.0", held);
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit limited = before;
    limited.rlim_cur = kLimit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    DaemonRun run = startDaemon(base, {"log", "3"}, env);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    finish(run);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << (WIFSIGNALED(run.status) ? strsignal(WTERMSIG(run.status)) : "") << run.stderrText;
    EXPECT_EQ(log(), held);
    EXPECT_NE(run.stderrText.find("failed [errno=" + std::to_string(EFBIG)), std::string::npos)
        << run.stderrText;
}

TEST_F(Daemon, MutexHeldOverTwentyOneRoundsIsReported)
{
    DaemonRun run = startDaemon(base, {"watchdog"}, env);
    finish(run);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.stderrText;
    EXPECT_NE(run.stdoutText.find("round 20 quiet\nround 21 reported\n"), std::string::npos)
        << run.stdoutText;
    EXPECT_NE(log().find("] FATAL Mutex BUG detected "), std::string::npos);
}

TEST_F(Daemon, RefusesToStartWithoutItsDirectories)
{
    struct Case {
        std::vector<std::string> env;
        std::string cwd;
        int status;
        std::string message;
    } cases[] = {
        {{}, base, 1, "\nthe environment variable \"BVROOT\" is not set!\n\n"},
        {{"BVROOT=" + root / "none"}, base, 1,
         "\n$BVROOT directory \"" + root / "none" + "\" does not exist!\n\n"},
    };
    for (const auto &c : cases) {
        DaemonRun run = startDaemon(c.cwd, {"log", "1"}, c.env);
        finish(run);
        ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
        EXPECT_EQ(WEXITSTATUS(run.status), c.status) << run.stderrText;
        if (!c.message.empty()) {
            EXPECT_EQ(run.stderrText, c.message);
        }
    }
    // A base directory named like a server's needs its pid directory.
    std::filesystem::remove_all(base + "/var/pids");
    DaemonRun run = startDaemon(base, {"log", "1"}, env);
    finish(run);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 255);
    const std::string message = "\npid dir \"" + base + "/var/pids\" does not exist!\n\n";
    ASSERT_GE(run.stderrText.size(), message.size());
    EXPECT_EQ(run.stderrText.substr(run.stderrText.size() - message.size()), message);
}

// In-process checks of the frame, each in a fork of this test.
TEST(ProcessFrame, BaseDirectoryFromTheApplicationType)
{
    TempDir root;
    std::filesystem::create_directories(root / "DevSvr");
    std::filesystem::create_directories(root / "GuiSvr");
    struct Case {
        std::string bvroot;
        uint32_t type;
        std::string base;
    } cases[] = {
        {root.path(), ZO_APP_DEV_SVR, root / "DevSvr"},
        {root.path() + "/", ZO_APP_DEV_SVR, root / "DevSvr"},
        {root.path(), ZO_APP_GUI_SVR | ZO_APP_DEV_SVR, root / "GuiSvr"},
        {root.path(), 0x2000008, root / "GuiSvr"}, // the current directory
    };
    for (const auto &c : cases) {
        int status = inChild([&] {
            setenv("BVROOT", c.bvroot.c_str(), 1);
            if (chdir((root / "GuiSvr").c_str()) != 0 || zoSetBaseDir(c.type) != 1) {
                return 1;
            }
            return std::string(zoGetBaseDir()) == c.base && zoGetAppType() == c.type ? 0 : 2;
        });
        EXPECT_EQ(status, 0) << c.bvroot << " " << c.type;
    }
    // The HaSvr directory is missing.
    testing::internal::CaptureStderr();
    int status = inChild([&] {
        setenv("BVROOT", root.path().c_str(), 1);
        zoSetBaseDir(ZO_APP_HA_SVR);
        return 0;
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n$BVROOT-based directory \"" + root / "HaSvr" + "\" does not exist!\n\n");
}

TEST(ProcessFrame, PidFileNameInTmpForOtherDirectories)
{
    TempDir root;
    const std::string unique = "kvxFrameTest" + std::to_string(getpid());
    struct Case {
        std::string argv0;
        std::string file;
    } cases[] = {
        {"/opt/suite/." + unique, "/tmp/" + unique + ".pid"},
        {"x" + unique, "/tmp/" + unique + ".pid"},
        {"", "/tmp/" + unique + "Name.pid"},
        {"z", "/tmp/" + unique + "Name.pid"},
    };
    for (const auto &c : cases) {
        const std::string name = unique + "Name";
        int status = inChild([&] {
            globalProcessName = name.c_str();
            setenv("BVROOT", root.path().c_str(), 1);
            if (chdir(root.path().c_str()) != 0) {
                return 1;
            }
            zoSetBaseDir(0);
            char *argv[] = {const_cast<char *>(c.argv0.c_str()), nullptr};
            if (sysLinkSupport_init(argv) != 0) {
                return 2;
            }
            const bool written = systest::readFile(c.file) == std::to_string(getpid()) + "\n";
            sysLinkSupport_exit();
            return written ? (zoTestFile(c.file.c_str()) ? 4 : 0) : 3;
        });
        EXPECT_EQ(status, 0) << "'" << c.argv0 << "'";
        unlink(c.file.c_str());
    }
}

} // namespace
