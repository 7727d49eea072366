// The server program run as a child process in a fresh installation root
// (DevSvr/var under a private temporary directory), for tests and load runs
// that drive the real binary: its output is collected through a pipe, and
// it is killed when the handle goes unless it has exited.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace simpeer {

// Polls done every 20 ms until it holds or the time is up; its last value.
bool waitFor(const std::function<bool()> &done, int seconds);
// A port the kernel just handed out and took back.
int freePort();
// A listening socket on any address, or -1.
int listenOn(int port);

// A fresh installation root with DevSvr/var in it, removed with the handle.
struct ServerRoot {
    std::filesystem::path top;
    std::filesystem::path dir;
    ServerRoot();
    ~ServerRoot();
    ServerRoot(const ServerRoot &) = delete;
    ServerRoot &operator=(const ServerRoot &) = delete;
    bool pidFilePresent() const;
};

struct ServerChild {
    pid_t pid = -1;
    int outFd = -1;  // stdout and stderr together
    std::string out;
    int status = -1;

    ServerChild() = default;
    ServerChild(const ServerChild &) = delete;
    ServerChild &operator=(const ServerChild &) = delete;
    ~ServerChild();
    // Kills the child if it still runs and forgets it, for a new start.
    void reset();
    // Reads what the child wrote so far.
    void drain();
    bool exited(int seconds);
    int exitCode() const;
    // Waits until the output holds text; false when the child exited first
    // or the time is up.
    bool saw(const std::string &text, int seconds);
};

// Starts binary with args in dir, root as BVROOT, traces on standard error at
// debug level; env entries are "NAME=value" or "-NAME" to remove one. false
// when the child could not be made.
bool spawnServer(ServerChild &c, const std::string &binary, const std::filesystem::path &dir,
                 const std::filesystem::path &root, std::vector<std::string> args,
                 std::vector<std::string> env = {});

} // namespace simpeer
