// Test helpers for checks that must run in a process of their own (a fresh
// module state, or a process-wide table they fill up).
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

// Runs body in a forked child and returns its exit code, or 200 + the signal
// that ended it. The child ends with _exit, so nothing of the parent's state
// is torn down twice. childPid, when given, receives the child's id.
inline int inChild(const std::function<int()> &body, pid_t *childPid = nullptr)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    if (childPid != nullptr) {
        *childPid = pid;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

// Checks inside a child process, which has no test framework to report to:
// each failed check is named on stderr (shown with the child's failure) and
// counted; the count is the child's exit code.
struct ChildChecks {
    int failed = 0;
    void check(bool ok, const char *what)
    {
        if (!ok) {
            fprintf(stderr, "failed: %s\n", what);
            failed++;
        }
    }
    int exitCode() const { return failed < 100 ? failed : 100; }
};

#define CHILD_CHECK(checks, ...) (checks).check(static_cast<bool>(__VA_ARGS__), #__VA_ARGS__)
