// Test helpers for the host state: a fixture /proc root and file-system
// table in a fresh directory, chosen statfs answers, and the two clocks of
// the refresh rules under the test's hand.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>

#include <cstring>
#include <map>
#include <string>

#include "foundation/sys/sys_test_util.h"
#include "mechs/host_snooper.h"
#include "mechs/zo_state.h"

namespace hosttest {

// What fixtureStatfs reports for one path. Tests fill it by position, as in FsAnswer{4096, 0, 0,
// 0, 0, 0, 255}, so reordering the fields would change the meaning of such answers.
struct FsAnswer {
    long bsize;
    uint64_t blocks;
    uint64_t bfree;
    uint64_t bavail;
    uint64_t files;
    uint64_t ffree;
    long namelen;
};

// The answers and both clocks live in static functions because the seams take plain function
// pointers that carry no object. They therefore outlast a test, and SetUp has to give them fresh
// values each time.
class HostFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir((dir / "proc").c_str(), 0700), 0);
        procRoot = dir / "proc";
        fstab = dir / "fstab";
        answers().clear();
        // The fixture root is the one path known at first. Any other path gets ENOENT until the
        // test adds an answer for it.
        answers()[procRoot] = FsAnswer{4096, 0, 0, 0, 0, 0, 255};
        stateNow() = 1000000;
        tod() = timeval{2000000, 0};
        zoStateSnooperReset();
        zoStateSnooperSetPaths(procRoot.c_str(), fstab.c_str());
        zoStateSnooperSetStatfs(fixtureStatfs);
        zoStateSetClock(stateClock);
        zoStateSnooperSetClock(snooperClock);
        // Start-up comes last, so that the paths, the statfs answers and both clocks are already
        // the fixture's when it runs.
        ASSERT_EQ(sysmonStartup(), 0);
    }
    void TearDown() override
    {
        // Shut down while the fixture's seams are still in place; the null arguments afterwards
        // restore the defaults for the next test.
        sysmonShutdown();
        zoStateSnooperReset();
        zoStateSnooperSetPaths(nullptr, nullptr);
        zoStateSnooperSetStatfs(nullptr);
        zoStateSetClock(nullptr);
        zoStateSnooperSetClock(nullptr);
    }

    void put(const std::string &name, const std::string &text)
    {
        systest::writeFile(procRoot + "/" + name, text);
    }
    // A process directory with its stat line.
    void process(int pid, const std::string &statLine)
    {
        const std::string d = procRoot + "/" + std::to_string(pid);
        // The result is ignored on purpose: a second call for the same pid finds the directory
        // there and goes on to write the new stat line.
        mkdir(d.c_str(), 0755);
        systest::writeFile(d + "/stat", statLine);
    }
    // Moves both clocks on.
    void later(uint32_t seconds)
    {
        stateNow() += seconds;
        tod().tv_sec += seconds;
    }

    static std::map<std::string, FsAnswer> &answers()
    {
        static std::map<std::string, FsAnswer> a;
        return a;
    }
    static ZoTime &stateNow()
    {
        static ZoTime t;
        return t;
    }
    static timeval &tod()
    {
        static timeval t;
        return t;
    }

    systest::TempDir dir;
    std::string procRoot;
    std::string fstab;

private:
    static int fixtureStatfs(const char *path, struct statfs *buf)
    {
        auto it = answers().find(path);
        if (it == answers().end()) {
            errno = ENOENT;
            return -1;
        }
        memset(buf, 0, sizeof(*buf));
        // The end of the path chooses the type: "/tmp/x/proc" gets 0x9FA0 and "/data" gets 0xEF53.
        // The size test comes first because size() - 5 would wrap round for a shorter path.
        buf->f_type = it->first.size() >= 5 && it->first.substr(it->first.size() - 5) == "/proc"
                          ? 0x9FA0
                          : 0xEF53;
        buf->f_bsize = it->second.bsize;
        buf->f_blocks = it->second.blocks;
        buf->f_bfree = it->second.bfree;
        buf->f_bavail = it->second.bavail;
        buf->f_files = it->second.files;
        buf->f_ffree = it->second.ffree;
        buf->f_namelen = it->second.namelen;
        return 0;
    }
    static ZoTime stateClock() { return stateNow(); }
    static int snooperClock(struct timeval *tv)
    {
        *tv = tod();
        return 0;
    }
};

// A stat line in the kernel's layout: name in parentheses, then the fields.
inline std::string statLine(int pid, const std::string &name, int ppid, int session,
                            uint64_t utime, uint64_t stime, int priority, uint64_t vsize,
                            uint64_t rssPages)
{
    // The name goes in unescaped, so one holding ") (" tests that a reader looks for the last
    // parenthesis. The pid appears again as the process group. Times are in clock ticks, vsize is
    // in bytes and rssPages in pages.
    return std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid) + " " +
           std::to_string(pid) + " " + std::to_string(session) + " 0 -1 4194560 100 0 0 0 " +
           std::to_string(utime) + " " + std::to_string(stime) + " 0 0 " +
           std::to_string(priority) + " 0 1 0 1000 " + std::to_string(vsize) + " " +
           std::to_string(rssPages) + " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
}

} // namespace hosttest
