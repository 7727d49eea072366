// Default status record for three applications on a fixture host, read
// back by a decoder written here from the record layout, byte by byte.
#include "mechs/default_status.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/trace_capture.h"
#include "mechs/host_test_util.h"

namespace {

using hosttest::FsAnswer;
using hosttest::HostFixture;
using hosttest::statLine;

// ---- the decoder ----

struct Bytes {
    // The vector is held by reference, so it must outlive the Bytes. Reads go through at(), so a
    // record shorter than the layout throws instead of reading past the end.
    const std::vector<uint8_t> &b;
    // The most significant byte comes first: 01 02 03 04 gives 0x01020304. The casts come before
    // the shifts because a uint8_t is promoted to int, where a first byte of 0x80 or more shifted
    // by 24 would reach the sign bit.
    uint32_t u32(size_t at) const
    {
        return static_cast<uint32_t>(b.at(at)) << 24 | static_cast<uint32_t>(b.at(at + 1)) << 16 |
               static_cast<uint32_t>(b.at(at + 2)) << 8 | b.at(at + 3);
    }
    // The bytes 09 C4 give 0x09C4, which is 2500, or 25.00 % in a CPU field.
    uint16_t u16(size_t at) const { return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1)); }
    // A zero-padded text field: the text, and whether every byte after it
    // is zero.
    std::string text(size_t at, size_t size, bool *padded) const
    {
        std::string s;
        size_t i = 0;
        // The size limit matters as much as the zero: a text that fills its field has no
        // terminator, and without the limit the loop would run into the next field.
        while (i < size && b.at(at + i) != 0) {
            s += static_cast<char>(b.at(at + i++));
        }
        *padded = true;
        // i still stands on the first zero, so only the tail is checked. A text that fills the
        // field leaves no tail and counts as padded.
        for (; i < size; i++) {
            *padded = *padded && b.at(at + i) == 0;
        }
        return s;
    }
    bool zero(size_t at, size_t size) const
    {
        for (size_t i = 0; i < size; i++) {
            if (b.at(at + i) != 0) {
                return false;
            }
        }
        return true;
    }
};

struct Partition {
    uint32_t totalKb;
    uint32_t usedKb;
    std::string name;
};

struct Process {
    uint32_t type;
    uint32_t totalMemKb;
    uint32_t rssMemKb;
    uint16_t cpuUsage;
    std::string name;
    std::string vendor;
    std::string version;
};

struct Decoded {
    uint8_t records;
    uint32_t type;
    uint32_t lastUpdate;
    uint32_t received;
    uint32_t caller;
    uint32_t mem[4];
    uint16_t cpuIdle, cpuUser, cpuKernel;
    uint16_t load[3];
    uint8_t processCount;
    std::string host, machine, system;
    std::vector<Partition> partitions;  // slots with a non-zero total or name
    std::vector<Process> processes;
    // Gathers the outcome of each padding check in decode(), so one false here means that some gap
    // or text tail held a non-zero byte.
    bool padding = true;
};

// Walks the record by fixed offsets. The buffer must hold 1468 + 144 x apps bytes, since apps is
// taken from the caller and not from the process count stored in the record.
Decoded decode(const std::vector<uint8_t> &buffer, size_t apps)
{
    const Bytes b{buffer};
    Decoded d{};
    bool padded = true;
    d.records = buffer.at(2);
    // The machine record starts after the 4-byte prefix, so the time received, at m + 8, is buffer
    // offset 12.
    const size_t m = 4;
    d.type = b.u32(m);
    d.lastUpdate = b.u32(m + 4);
    d.received = b.u32(m + 8);
    d.caller = b.u32(m + 12);
    for (int i = 0; i < 4; i++) {
        d.mem[i] = b.u32(m + 16 + 4 * i);
    }
    d.cpuIdle = b.u16(m + 32);
    d.cpuUser = b.u16(m + 34);
    d.cpuKernel = b.u16(m + 36);
    for (int i = 0; i < 3; i++) {
        d.load[i] = b.u16(m + 38 + 2 * i);
    }
    d.processCount = buffer.at(m + 44);
    d.padding = b.zero(m + 45, 3);
    d.host = b.text(m + 48, 32, &padded);
    d.padding = d.padding && padded;
    d.machine = b.text(m + 80, 32, &padded);
    d.padding = d.padding && padded;
    d.system = b.text(m + 112, 32, &padded);
    d.padding = d.padding && padded;
    for (size_t s = 0; s < 5; s++) {
        // A slot is two 4-byte sizes and a 256-byte name, 264 bytes in all. Five of them after the
        // first 144 bytes end the machine record at 144 + 1320 = 1464.
        const size_t at = m + 144 + s * 264;
        Partition p{b.u32(at), b.u32(at + 4), b.text(at + 8, 256, &padded)};
        d.padding = d.padding && padded;
        // Unused slots are dropped, so an index into partitions equals the slot number only while
        // no empty slot comes before it.
        if (p.totalKb != 0 || !p.name.empty() || p.usedKb != 0) {
            d.partitions.push_back(p);
        }
    }
    for (size_t a = 0; a < apps; a++) {
        // 1468 is the prefix plus the machine record; the second application therefore starts at
        // 1612.
        const size_t at = 1468 + a * 144;
        Process p{};
        p.type = b.u32(at);
        p.totalMemKb = b.u32(at + 4);
        p.rssMemKb = b.u32(at + 8);
        p.cpuUsage = b.u16(at + 12);
        d.padding = d.padding && b.zero(at + 14, 2);
        p.name = b.text(at + 16, 32, &padded);
        d.padding = d.padding && padded;
        p.vendor = b.text(at + 48, 32, &padded);
        d.padding = d.padding && padded;
        p.version = b.text(at + 80, 64, &padded);
        d.padding = d.padding && padded;
        d.processes.push_back(p);
    }
    return d;
}

// Gives the expected identity text independently of the code under test: the first line without
// its newline, cut to the 32 bytes of the field. A command that prints nothing gives an empty
// string.
std::string firstLineOf(const std::string &command)
{
    FILE *f = popen(command.c_str(), "r");
    char line[256] = {};
    if (f == nullptr || fgets(line, sizeof(line), f) == nullptr) {
        line[0] = '\0';
    }
    if (f != nullptr) {
        pclose(f);
    }
    std::string s(line);
    if (!s.empty() && s.back() == '\n') {
        s.pop_back();
    }
    return s.substr(0, 32);
}

class DefaultStatus : public HostFixture {
protected:
    void TearDown() override
    {
        // The commands are set without naming a ZoState, so the defaults are put back here to keep
        // one test's commands out of the next.
        zoStateSetIdentityCommands(nullptr, nullptr, nullptr);
        HostFixture::TearDown();
    }
};

TEST_F(DefaultStatus, ThreeApplicationsByteForByte)
{
    // The CPU times in the stat lines are clock ticks, so seconds are multiplied by this.
    const long hz = sysconf(_SC_CLK_TCK);
    // Loads are stored in hundredths: 1.50 becomes 150, while 700.00 would be 70000 and exceeds 16
    // bits.
    put("loadavg", "1.50 0.75 700.00 1/100 4242\n");
    put("stat", "cpu 600 0 150 250 0 0 0\n");  // one CPU: user 60 %, system 15 %, idle 25 %
    // Expected from these: free memory 1000 + 500 = 1500 with the cache counted in, and used swap
    // 9000 - 2000 = 7000.
    put("meminfo", "MemTotal: 5000000000 kB\nMemFree: 1000 kB\nCached: 500 kB\n"
                   "SwapTotal: 9000 kB\nSwapFree: 2000 kB\n");
    // Six of the seven entries are ext file systems, one more than the record has slots for, so
    // /e6 must be left out.
    systest::writeFile(fstab, "/dev/r   /     ext4 defaults 0 1\n"
                              "/dev/x   /x    xfs  defaults 0 2\n"
                              "/dev/e2  /e2   ext2 defaults 0 2\n"
                              "/dev/e3  /e3   ext3 defaults 0 2\n"
                              "/dev/e4  /e4   ext4 defaults 0 2\n"
                              "/dev/e5  /e5   ext4 defaults 0 2\n"
                              "/dev/e6  /e6   ext4 defaults 0 2\n");
    // 1000 blocks of 4096 bytes are 4000 KB. Used is (1000 - 300) x 4 = 2800 KB, so the 300 is
    // what gets subtracted, not the 250.
    answers()["/"] = FsAnswer{4096, 1000, 300, 250, 1, 1, 255};
    answers()["/x"] = FsAnswer{4096, 7, 7, 7, 1, 1, 255};
    answers()["/e2"] = FsAnswer{1024, 10, 4, 4, 1, 1, 255};
    answers()["/e3"] = FsAnswer{4096, 1ull << 31, 0, 0, 1, 1, 255};  // 8 TiB: clamped
    answers()["/e4"] = FsAnswer{2048, 3, 1, 1, 1, 1, 255};
    answers()["/e5"] = FsAnswer{4096, 5, 5, 5, 1, 1, 255};
    answers()["/e6"] = FsAnswer{4096, 9, 1, 1, 1, 1, 255};

    MonitoredApp apps[3] = {};
    strcpy(apps[0].appName, "agentd");
    apps[0].appIsAgent = 1;
    // The trailing newline must not reach the record; the version is expected back without it.
    strcpy(apps[0].appVersion, "v5.1.2 (build ABC123)\n");
    apps[0].processId = -1;
    // At 40 characters the name is longer than its 32-byte field, which tests the cut and the
    // missing terminator.
    strcpy(apps[1].appName, ".devSvrDirectiveHandler-with-a-long-name");
    apps[1].processId = 501;
    strcpy(apps[2].appName, "idle");
    apps[2].processId = -1;
    ZoState *state = zoStateConstruct(3, apps);
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(zoStateGetDefaultStatusSize(state), 1900u);

    // Three agent processes, then 10 s at 40 % each; the long-named one at
    // 12.5 % with a 16 TiB virtual size.
    for (int pid : {401, 402, 403}) {
        process(pid, statLine(pid, "agentd", 1, 1, 0, 0, 20, 2ull << 30, 256));
    }
    process(501, statLine(501, "java", 1, 1, 0, 0, 20, 1ull << 44, 2560));
    ASSERT_EQ(zoStateGetNumOfProcesses(apps[0].appId), 3);
    later(10);
    for (int pid : {401, 402, 403}) {
        // 4 x hz ticks are 4 s of CPU time in 10 s, 40 % for each of the three.
        process(pid, statLine(pid, "agentd", 1, 1, 4 * hz, 0, 20, 2ull << 30, 256));
    }
    // hz + hz / 4 ticks are 1.25 s in 10 s, which is 12.5 % and is stored as 1250.
    process(501, statLine(501, "java", 1, 1, hz, hz / 4, 20, 1ull << 44, 2560));

    // The fill value shows which bytes the call writes: the caller's prefix bytes must keep it,
    // and padding left unwritten would fail the zero checks.
    std::vector<uint8_t> buffer(1900, 0xAA);
    // The clock is read on both sides of the call, so the test holds even when the second changes
    // during it.
    const uint32_t before = static_cast<uint32_t>(time(nullptr));
    ASSERT_EQ(zoStateGetDefaultStatus(state, buffer.data(), 0xC0FFEE11), 0);
    const uint32_t after = static_cast<uint32_t>(time(nullptr));
    EXPECT_EQ(buffer[0], 0xAA);
    EXPECT_EQ(buffer[1], 0xAA);
    EXPECT_EQ(buffer[3], 0xAA);

    const Decoded d = decode(buffer, 3);
    // One machine record and three application records.
    EXPECT_EQ(d.records, 4);
    EXPECT_EQ(d.type, 1u);
    EXPECT_GE(d.lastUpdate, before);
    EXPECT_LE(d.lastUpdate, after);
    EXPECT_EQ(d.received, 0u);
    EXPECT_EQ(d.caller, 0xC0FFEE11u);
    EXPECT_EQ(d.mem[0], 0xFFFFFFFFu);  // 5,000,000,000 KB does not fit
    EXPECT_EQ(d.mem[1], 1500u);
    EXPECT_EQ(d.mem[2], 7000u);
    EXPECT_EQ(d.mem[3], 2000u);
    EXPECT_EQ(d.cpuIdle, 2500);
    EXPECT_EQ(d.cpuUser, 6000);
    EXPECT_EQ(d.cpuKernel, 1500);
    EXPECT_EQ(d.load[0], 150);
    EXPECT_EQ(d.load[1], 75);
    EXPECT_EQ(d.load[2], 65535);  // 70000 does not fit
    EXPECT_EQ(d.processCount, 3);

    struct utsname u {};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(d.host, std::string(u.nodename).substr(0, 32));
    EXPECT_EQ(d.system, (std::string(u.sysname) + " " + u.release).substr(0, 32));
    EXPECT_EQ(d.machine, firstLineOf("/bin/uname -pm"));
    EXPECT_NE(d.machine.find(u.machine), std::string::npos);

    // The first five ext partitions in table order; xfs passed over.
    ASSERT_EQ(d.partitions.size(), 5u);
    const std::vector<Partition> parts = {{4000, 2800, "/dev/r"},
                                          {10, 6, "/dev/e2"},
                                          {0xFFFFFFFFu, 0xFFFFFFFFu, "/dev/e3"},
                                          {6, 4, "/dev/e4"},
                                          {20, 0, "/dev/e5"}};
    for (size_t i = 0; i < parts.size(); i++) {
        EXPECT_EQ(d.partitions[i].totalKb, parts[i].totalKb) << i;
        EXPECT_EQ(d.partitions[i].usedKb, parts[i].usedKb) << i;
        EXPECT_EQ(d.partitions[i].name, parts[i].name) << i;
    }

    const long page = sysconf(_SC_PAGESIZE);
    const Process &agent = d.processes[0];
    EXPECT_EQ(agent.type, 2u);
    EXPECT_EQ(agent.totalMemKb, 3u * 2 * 1024 * 1024);
    EXPECT_EQ(agent.rssMemKb, 3u * 256 * page / 1024);
    EXPECT_EQ(agent.cpuUsage, 10000);  // 3 x 40 % capped
    EXPECT_EQ(agent.name, "agentd");
    EXPECT_EQ(agent.vendor, "Brelvane");
    EXPECT_EQ(agent.version, "v5.1.2 (build ABC123)");
    const Process &java = d.processes[1];
    EXPECT_EQ(java.totalMemKb, 0xFFFFFFFFu);
    EXPECT_EQ(java.rssMemKb, 2560u * page / 1024);
    EXPECT_EQ(java.cpuUsage, 1250);
    EXPECT_EQ(java.name, std::string(apps[1].appName).substr(0, 32));
    EXPECT_EQ(java.vendor, "processVendor");
    EXPECT_EQ(java.version, "");
    const Process &idle = d.processes[2];
    EXPECT_EQ(idle.type, 2u);
    EXPECT_EQ(idle.totalMemKb, 0u);
    EXPECT_EQ(idle.cpuUsage, 0);
    EXPECT_EQ(idle.name, "idle");
    EXPECT_TRUE(d.padding);

    // The name that fills its field has no terminator: the vendor follows.
    EXPECT_EQ(buffer[1468 + 144 + 16 + 31], static_cast<uint8_t>(apps[1].appName[31]));

    // Four different bytes are used so that a wrong byte order would show.
    ASSERT_EQ(zoStateSetTimeReceived(buffer.data(), 0x01020304), 0);
    EXPECT_EQ(decode(buffer, 3).received, 0x01020304u);
    zoStateDestruct(state);
}

// Identity commands that cannot be run, print nothing or an empty line give
// "n/a"; with no applications the record is the machine record alone.
TEST_F(DefaultStatus, IdentityFailuresAndNoApplications)
{
    // Each command fails in its own way: the first does not exist, the second prints nothing, and
    // the third prints only a newline. Each leaves its own trace, checked below.
    zoStateSetIdentityCommands("/nonexistent/uname -n", "/bin/true", "/bin/echo");
    ZoState *state = zoStateConstruct(0, nullptr);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(zoStateGetDefaultStatusSize(state), 1468u);
    std::vector<uint8_t> buffer(1468, 0xAA);
    // The capture has to exist before the status is built, because the traces are written during
    // that call.
    TraceCapture capture;
    ASSERT_EQ(zoStateGetDefaultStatus(state, buffer.data(), 0), 0);
    const Decoded d = decode(buffer, 0);
    EXPECT_EQ(d.records, 1);
    EXPECT_EQ(d.host, "n/a");
    EXPECT_EQ(d.machine, "n/a");
    EXPECT_EQ(d.system, "n/a");
    EXPECT_TRUE(d.partitions.empty());
    EXPECT_TRUE(d.padding);
    EXPECT_TRUE(capture.contains("could not run /nonexistent/uname -n\n"));
    EXPECT_TRUE(capture.contains("error running /bin/true\n"));
    EXPECT_TRUE(capture.contains("error removing newline character\n"));
    zoStateDestruct(state);
}

} // namespace
