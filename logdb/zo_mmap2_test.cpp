/*
 * Checks the one-window file mapping and the numbered file calls against real files in a temporary
 * directory. Windows are compared with the kernel's own list of mappings as well as with the
 * object's fields, so a wrong mapping cannot hide behind right bookkeeping. The fixture makes the
 * sparse files and keeps their descriptors open while each test constructs and destructs its
 * ZoMmap2 over them. Error messages are read through TraceCapture. The last test stands outside
 * the fixture because it needs no file, only the process's size limit.
 */
#include "logdb/zo_mmap2.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "foundation/sys/sys_test_util.h"
#include "logdb/zo_file2.h"

namespace
{

using systest::TempDir;
using systest::writeFile;

constexpr size_t MiB = 1024 * 1024;

// The kernel's record of a mapping: its length and file offset, read from
// /proc/self/maps by its start address.
struct Mapping {
    bool found = false;
    size_t length = 0;
    size_t offset = 0;
};

// Matches only the first address of a mapping; a pointer into the middle of one gives found =
// false. That is why the object test looks up m->map and not the object pointer.
Mapping mappingAt(const void *start)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const unsigned long want = reinterpret_cast<unsigned long>(start);
    while (std::getline(maps, line)) {
        unsigned long lo = 0, hi = 0, off = 0;
        char perms[8];
        // All four fields must parse, the numbers as hexadecimal. The width 7 leaves room in perms
        // for the terminator.
        if (sscanf(line.c_str(), "%lx-%lx %7s %lx", &lo, &hi, perms, &off) == 4 && lo == want) {
            return {true, hi - lo, off};
        }
    }
    return {};
}

class Mmap2Test : public ::testing::Test {
protected:
    // The fixture keeps the descriptor, so tests must not close it. path_ names only the file made
    // last, which the checks by path rely on.
    int makeFile(const std::string &name, off_t size)
    {
        path_ = dir_ / name;
        fds_.push_back(systest::openSparseFile(path_, size));
        return fds_.back();
    }
    // The body runs before the members are destroyed, so the descriptors are closed before dir_
    // goes.
    ~Mmap2Test() override
    {
        for (int fd : fds_) {
            close(fd);
        }
    }
    TempDir dir_;
    std::string path_;
    std::vector<int> fds_;
    LevelScope level_{logDbLinkSupport_level, ZO_PRINTER_ERROR};
};

TEST_F(Mmap2Test, WholeFileView)
{
    ZoMmap2 *m = zoMmapConstruct2(makeFile("empty", 0), ZO_MMAP_MAPPING_READ_ONLY);
    ASSERT_NE(m, nullptr);
    // Starting from a non-null pointer and a non-zero size shows that an empty file overwrites
    // both outputs.
    void *p = reinterpret_cast<void *>(1);
    size_t size = 7;
    ASSERT_EQ(zoMmapGet2(m, &p, &size), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(m->map, nullptr);
    zoMmapDestruct2(m);

    const int fd = makeFile("small", 100);
    m = zoMmapConstruct2(fd, ZO_MMAP_MAPPING_READ_WRITE);
    ASSERT_EQ(zoMmapGet2(m, &p, &size), 0);
    EXPECT_EQ(size, 100u);
    // 100 bytes of file plus the 65,536 spare. The kernel then lists 17 pages of 4096, which is
    // 69,632.
    EXPECT_EQ(m->len, 65636u);
    Mapping seen = mappingAt(p);
    ASSERT_TRUE(seen.found);
    EXPECT_EQ(seen.length, 69632u) << "65,636 bytes in whole pages";
    // Growing within the spare 64 KiB maps nothing new.
    ASSERT_EQ(ftruncate(fd, 60000), 0);
    void *again = nullptr;
    // 60,000 bytes still lie within the 65,636 mapped, so the address stays and only the reported
    // size follows the file.
    ASSERT_EQ(zoMmapGet2(m, &again, &size), 0);
    EXPECT_EQ(again, p);
    EXPECT_EQ(size, 60000u);
    zoMmapDestruct2(m);
    EXPECT_FALSE(mappingAt(p).found) << "destruct unmaps";
}

TEST_F(Mmap2Test, ObjectWindows)
{
    ZoMmap2 *m = zoMmapConstruct2(makeFile("big", 48 * MiB), ZO_MMAP_MAPPING_READ_ONLY);
    // Expected windows start 16 MiB before the object, rounded down to a page and not below zero:
    // 20 MiB + 5000 gives 4 MiB + 5000, hence 4 MiB + 4096. The length is 32 MiB unless the file
    // ends first (48 - 24 = 24 MiB) or the object reaches further (1 + 40 = 41 MiB).
    struct Case {
        size_t offset;
        size_t size;
        size_t start;
        size_t length;
    } cases[] = {
        {20 * MiB, 100, 4 * MiB, 32 * MiB},
        {5000, 100, 0, 32 * MiB},
        {20 * MiB + 5000, 100, 4 * MiB + 4096, 32 * MiB},
        {40 * MiB, 8 * MiB, 24 * MiB, 24 * MiB},      // the window stops at the end
        {1 * MiB, 40 * MiB, 0, 41 * MiB},             // an object longer than the window
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        // A fresh object for each case, or the window left by the case before could serve the
        // request and hide the placement.
        zoMmapDestruct2(m);
        m = zoMmapConstruct2(fds_.back(), ZO_MMAP_MAPPING_READ_ONLY);
        void *p = nullptr;
        ASSERT_EQ(__zoMmapGetObject2(m, c.offset, c.size, &p), 0);
        EXPECT_EQ(m->offset, c.start);
        EXPECT_EQ(m->len, c.length);
        Mapping seen = mappingAt(m->map);
        ASSERT_TRUE(seen.found);
        EXPECT_EQ(seen.offset, c.start);
        EXPECT_GE(seen.length, c.length);
        EXPECT_EQ(static_cast<char *>(p) - static_cast<char *>(m->map),
                  static_cast<long>(c.offset - c.start));
        // The last byte of the object is mapped.
        volatile char last = static_cast<char *>(p)[c.size - 1];
        (void)last;
    }
    // An object inside the window is served without a new mapping.
    void *before = m->map;
    // The last case left a window over 0 to 41 MiB, so an object at 2 MiB lies inside it.
    void *p = nullptr;
    ASSERT_EQ(__zoMmapGetObject2(m, 2 * MiB, 10, &p), 0);
    EXPECT_EQ(m->map, before);

    TraceCapture capture;
    // Ten bytes are left before the end at 50,331,648 and eleven are asked for, so the object
    // misses by a single byte.
    EXPECT_EQ(__zoMmapGetObject2(m, 48 * MiB - 10, 11, &p), -1);
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(capture.contains("Object is not in file: 50331638 + 11 > 50331648"));
    EXPECT_EQ(m->map, before) << "a refused object keeps the window";
    zoMmapDestruct2(m);
}

TEST_F(Mmap2Test, SegmentsAndExtending)
{
    const int fd = makeFile("seg", 3 * 4096 + 10);
    ZoMmap2 *m = zoMmapConstruct2(fd, ZO_MMAP_MAPPING_READ_WRITE);
    // The file has 12,298 bytes. This segment ends at 12,288 and fits; the next starts at 8192,
    // where only 4106 bytes remain; the third starts past the end and leaves no mapping, though
    // its offset is still recorded.
    ASSERT_EQ(zoMmapGetSegment2(m, 8192, 4096), 0);
    EXPECT_EQ(m->len, 8192u);
    EXPECT_EQ(m->offset, 4096u);
    ASSERT_EQ(zoMmapGetSegment2(m, 8192, 8192), 0);
    EXPECT_EQ(m->len, 4096u + 10) << "clipped to the file";
    ASSERT_EQ(zoMmapGetSegment2(m, 4096, 16384), 0);
    EXPECT_EQ(m->map, nullptr);
    EXPECT_EQ(m->len, 0u);
    EXPECT_EQ(m->offset, 16384u);

    ASSERT_EQ(zoMmapExtend2(m, 100), 0);
    uint32_t size = 0;
    ASSERT_EQ(zoFileSize_2(fd, &size), 0);
    EXPECT_EQ(size, 3u * 4096 + 10) << "a shorter size changes nothing";
    ASSERT_EQ(zoMmapExtend2(m, 6 * MiB + 1), 0);
    ASSERT_EQ(zoFileSize2_2(path_.c_str(), &size), 0);
    EXPECT_EQ(size, 6 * MiB + 1);
    EXPECT_EQ(zoMmapFD2(m), fd);
    zoMmapDestruct2(m);
    zoMmapDestruct2(nullptr);

    TraceCapture capture;
    // Types 1 to 3 are the valid ones, so 4 is the first value refused.
    EXPECT_EQ(zoMmapConstruct2(fd, 4), nullptr);
    EXPECT_TRUE(capture.contains("unknown mapping type 4\n"));
}

TEST_F(Mmap2Test, FileCalls)
{
    writeFile(dir_ / "target", "data");
    ASSERT_EQ(symlink((dir_ / "target").c_str(), (dir_ / "link").c_str()), 0);
    {
        TraceCapture capture;
        // A symbolic link is reported whatever the report argument is, hence two lines. A missing
        // file, by contrast, is silent with report 0.
        for (int report : {0, 1}) {
            EXPECT_EQ(zoOpen_2((dir_ / "link").c_str(), ZO_FD_RDONLY, 0, report), -1);
        }
        EXPECT_EQ(capture.lines.size(), 2u);
        EXPECT_TRUE(capture.contains("/link is a symbolic link!\n"));
        capture.clear();
        EXPECT_EQ(zoOpen_2((dir_ / "none").c_str(), ZO_FD_RDONLY, 0, 0), -1);
        EXPECT_TRUE(capture.lines.empty());
        EXPECT_EQ(zoOpen2((dir_ / "none").c_str(), ZO_FD_RDONLY, 0), -1);
        EXPECT_TRUE(capture.contains("open("));
    }

    // Flags 3: read-only wins over write-only.
    const int ro = zoOpen2((dir_ / "target").c_str(), ZO_FD_RDONLY | ZO_FD_WRONLY, 0);
    ASSERT_GE(ro, 0);
    EXPECT_EQ(fcntl(ro, F_GETFL) & O_ACCMODE, O_RDONLY);
    char buf[8] = {};
    // The file holds four bytes, so the first read comes back short of the eight asked for.
    EXPECT_EQ(zoRead2(ro, buf, sizeof buf), 4);
    EXPECT_EQ(zoRead2(ro, buf, sizeof buf), 0) << "end of file";
    {
        TraceCapture capture;
        EXPECT_EQ(zoWrite2(ro, "x", 1), -1);
        EXPECT_EQ(zoLseek2(ro, 0, 3), -1);
        EXPECT_TRUE(capture.contains("unknown whence value 3\n"));
    }
    EXPECT_EQ(zoClose2(ro), 0);
    EXPECT_EQ(fcntl(ro, F_GETFD), -1);
    const int synced = zoOpen2((dir_ / "synced").c_str(), ZO_FD_RDWR | ZO_FD_CREAT | ZO_FD_SYNC, 0600);
    ASSERT_GE(synced, 0);
    // O_SYNC can be more than one bit, so the whole mask is compared rather than tested for
    // non-zero.
    EXPECT_EQ(fcntl(synced, F_GETFL) & O_SYNC, O_SYNC);
    EXPECT_EQ(fcntl(synced, F_GETFL) & O_ACCMODE, O_RDWR);
    zoClose2(synced);

    // Positions past 4 GiB: only zoLseek3 carries them whole.
    const int fd = makeFile("sparse", 0);
    const int64_t far = (5LL << 30) + 12;
    EXPECT_EQ(zoLseek3(fd, far, 0), far);
    // One byte written at 5 GiB + 12 makes the file 5 GiB + 13 long. zoLseek2 and zoFileSize_2
    // give only the low 32 bits of that, 1 GiB + 13.
    EXPECT_EQ(zoWrite2(fd, "z", 1), 1);
    EXPECT_EQ(zoLseek3(fd, -1, 1), far);
    EXPECT_EQ(zoLseek2(fd, 0, 2), static_cast<int64_t>(static_cast<uint32_t>(far + 1)));
    uint32_t size = 0;
    ASSERT_EQ(zoFileSize_2(fd, &size), 0);
    EXPECT_EQ(size, static_cast<uint32_t>(far + 1));
    EXPECT_EQ(zoLseek3(fd, -1, 0), -1);

    EXPECT_EQ(zoFtruncate2(fd, 10), 0);
    ASSERT_EQ(zoFileSize_2(fd, &size), 0);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(zoTestFile2(path_.c_str()), 1);
    EXPECT_EQ(zoTestFile2(dir_.path().c_str()), 0);
    EXPECT_EQ(zoTestFile2((dir_ / "link").c_str()), 1) << "links followed";
    EXPECT_EQ(zoRemove2(path_.c_str()), 0);
    EXPECT_EQ(zoTestFile2(path_.c_str()), 0);
    // The calls below are meant to fail; level 0 keeps their messages out of the test output.
    LevelScope quiet(logDbLinkSupport_level, 0);
    EXPECT_EQ(zoRemove2(path_.c_str()), -1);
    EXPECT_EQ(zoFileSize2_2(path_.c_str(), &size), -1);
}

TEST(ZoFile2, FileSizeLimit)
{
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limit = saved;
    // The first limit fits 32 bits and comes back as it is; 8 GiB does not and comes back as
    // 0xFFFFFFFF. A value above the hard limit is skipped, since the soft limit cannot be raised
    // past it.
    for (rlim_t cur : {rlim_t{1 << 20}, rlim_t{8ULL << 30}}) {
        if (saved.rlim_max != RLIM_INFINITY && cur > saved.rlim_max) {
            continue;
        }
        limit.rlim_cur = cur;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        EXPECT_EQ(zoGetFileSizeLimit2(), cur > 0xFFFFFFFF ? 0xFFFFFFFFu : cur);
    }
    // The limit holds for the whole process, so the saved one goes back for tests that run later.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
}

} // namespace
