/*
 * Runs a server binary as a child process on a temporary root and watches it through one pipe that
 * carries both its stdout and stderr. spawnServer fills a ServerChild, whose saw and exited then
 * poll through waitFor, draining the pipe and trying to reap the child on each round. They share
 * status, which stays -1 until the child has been reaped; after that the pid must not be waited
 * for again.
 */
#include "tools/sim/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace fs = std::filesystem;

namespace simpeer {

// Tests the condition about every 20 ms, and once more after the deadline, so a wait of 0 seconds
// still tests it and a change during the last sleep counts.
bool waitFor(const std::function<bool()> &done, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        poll(nullptr, 0, 20);
    }
    return done();
}

// Binding to port 0 makes the kernel pick a port, which getsockname reads back. The socket is
// closed so that the caller can bind the number itself.
int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The caller owns the returned descriptor. Close-on-exec keeps a server spawned later from
// inheriting the listener.
int listenOn(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

ServerRoot::ServerRoot()
{
    // mkdtemp writes the chosen name over the Xs, so this must be a writable array.
    char tmpl[] = "/tmp/kvx-server-XXXXXX";
    top = mkdtemp(tmpl);
    dir = top / "DevSvr";
    fs::create_directories(dir / "var" / "pids");
    fs::create_directories(dir / "var" / "errorLog");
    std::ofstream(dir / "var" / "kvxSvr.cfg") << "kvxSvr.listenAddress 127.0.0.1\n";
}

ServerRoot::~ServerRoot()
{
    std::error_code ec;
    fs::remove_all(top, ec);
}

bool ServerRoot::pidFilePresent() const
{
    for (const auto &e : fs::directory_iterator(dir / "var" / "pids")) {
        if (e.path().extension() == ".pid") {
            return true;
        }
    }
    return false;
}

void ServerChild::drain()
{
    char buf[4096];
    ssize_t n;
    // The descriptor is nonblocking, so an empty pipe ends the loop with -1 instead of hanging.
    while ((n = read(outFd, buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
}

bool ServerChild::exited(int seconds)
{
    return waitFor(
        [&] {
            drain();
            return status != -1 || waitpid(pid, &status, WNOHANG) == pid;
        },
        seconds);
}

int ServerChild::exitCode() const
{
    // Death by signal is moved above the exit code range: SIGKILL (9) gives 1009.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// Searches all output since the spawn, and stops early once the child has ended.
bool ServerChild::saw(const std::string &text, int seconds)
{
    waitFor(
        [&] {
            drain();
            return out.find(text) != std::string::npos || status != -1 ||
                   waitpid(pid, &status, WNOHANG) == pid;
        },
        seconds);
    return out.find(text) != std::string::npos;
}

ServerChild::~ServerChild()
{
    reset();
}

void ServerChild::reset()
{
    // A result of 0 means the child is still running; if it had already ended, this call reaps it
    // and no signal is sent.
    if (pid > 0 && status == -1 && waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    if (outFd >= 0) {
        close(outFd);
    }
    pid = -1;
    outFd = -1;
    out.clear();
    status = -1;
}

// False means only that the pipe or fork failed. A failed chdir or exec shows up later as exit
// code 127.
bool spawnServer(ServerChild &c, const std::string &binary, const fs::path &dir, const fs::path &root,
                 std::vector<std::string> args, std::vector<std::string> env)
{
    int pipeFd[2];
    if (pipe2(pipeFd, O_CLOEXEC) != 0) {
        return false;
    }
    c.pid = fork();
    if (c.pid < 0) {
        close(pipeFd[0]);
        close(pipeFd[1]);
        return false;
    }
    if (c.pid == 0) {
        // Descriptors made by dup2 do not inherit close-on-exec, so 1 and 2 survive the exec while
        // the pipe's originals close.
        dup2(pipeFd[1], 1);
        dup2(pipeFd[1], 2);
        if (chdir(dir.c_str()) != 0) {
            _exit(127);
        }
        setenv("BVROOT", root.c_str(), 1);
        setenv("__GDB__", "1", 1);
        setenv("BV_PRINTER_LEVEL", "debug", 1);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        // Applied after the defaults so that entries override them: "-BV_PRINTER_LEVEL" removes
        // that variable, "NAME=value" sets one. putenv keeps the pointer it is given, hence the
        // strdup.
        for (const auto &e : env) {
            if (e[0] == '-') {
                unsetenv(e.c_str() + 1);
            } else {
                putenv(strdup(e.c_str()));
            }
        }
        std::vector<char *> argv{const_cast<char *>(binary.c_str())};
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    close(pipeFd[1]);
    c.outFd = pipeFd[0];
    fcntl(c.outFd, F_SETFL, O_NONBLOCK);
    return true;
}

} // namespace simpeer
