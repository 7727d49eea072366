#include "foundation/sys/zo_mmap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "foundation/sys/sys_test_util.h"

namespace
{

constexpr uint32_t MiB = 1024 * 1024;

class ZoMmapTest : public ::testing::Test
{
  protected:
    int openFile(const std::string &name, off_t size)
    {
        path_ = dir_ / name;
        return systest::openSparseFile(path_, size);
    }
    int countLines(const std::string &piece) const
    {
        int n = 0;
        for (const auto &l : capture_.lines()) {
            n += l.text.find(piece) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    systest::TempDir dir_;
    systest::CapturePrinter capture_{ZO_PRINTER_DEBUG};
    std::string path_;
};

} // namespace

TEST_F(ZoMmapTest, WholeFileViewGrowsWithTheFile)
{
    int fd = openFile("whole", 100);
    ZoMmap *m = zoMmapConstruct(fd, ZO_MMAP_MAPPING_READ_WRITE);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(zoMmapFD(m), fd);
    void *a = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(zoMmapGet(m, &a, &size), 0);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(m->length, 65636u);
    EXPECT_EQ(countLines(": remapped 0 (0) -> "), 1);
    // Written through the mapping, read back by the kernel's file view.
    std::memcpy(a, "mapped", 6);
    char back[6];
    ASSERT_EQ(pread(fd, back, 6, 0), 6);
    EXPECT_EQ(std::string(back, 6), "mapped");

    void *again = nullptr;
    ASSERT_EQ(zoMmapGet(m, &again, &size), 0);
    EXPECT_EQ(again, a);
    EXPECT_EQ(countLines("remapped"), 1);

    ASSERT_EQ(ftruncate(fd, 70000), 0);
    ASSERT_EQ(zoMmapGet(m, &a, &size), 0);
    EXPECT_EQ(size, 70000u);
    EXPECT_EQ(m->length, 135536u);
    EXPECT_EQ(countLines("remapped"), 2);
    EXPECT_EQ(std::string(static_cast<char *>(a), 6), "mapped");

    // An object window elsewhere in the file is not a whole-file view.
    ASSERT_EQ(ftruncate(fd, 40 * MiB), 0);
    void *obj = nullptr;
    ASSERT_EQ(__zoMmapGetObject(m, 30 * MiB, 10, &obj), 0);
    EXPECT_EQ(m->offset, 14 * MiB);
    ASSERT_EQ(zoMmapGet(m, &a, &size), 0);
    EXPECT_EQ(m->offset, 0u);
    EXPECT_EQ(m->length, 40 * MiB + 65536);
    EXPECT_EQ(std::string(static_cast<char *>(a), 6), "mapped");

    // An empty file has no view.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    capture_.clear();
    ASSERT_EQ(zoMmapGet(m, &a, &size), 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_TRUE(capture_.has(std::to_string(fd) + ": file size is zero\n"));
    zoMmapDestruct(m);
    close(fd);
}

TEST_F(ZoMmapTest, ObjectWindowAroundTheObject)
{
    int fd = openFile("big", 100 * MiB);
    ASSERT_EQ(pwrite(fd, "fifty", 5, 50 * MiB), 5);
    ASSERT_EQ(pwrite(fd, "sixty", 5, 60 * MiB), 5);
    ZoMmap *m = zoMmapConstruct(fd, ZO_MMAP_MAPPING_READ_ONLY);
    void *a = nullptr;
    ASSERT_EQ(__zoMmapGetObject(m, 50 * MiB, 100, &a), 0);
    EXPECT_EQ(m->offset, 34 * MiB);
    EXPECT_EQ(m->length, 32 * MiB);
    EXPECT_EQ(std::string(static_cast<char *>(a), 5), "fifty");
    void *window = m->address;
    ASSERT_EQ(__zoMmapGetObject(m, 60 * MiB, 5, &a), 0);
    EXPECT_EQ(m->address, window);
    EXPECT_EQ(countLines("remapped"), 1);
    EXPECT_EQ(std::string(static_cast<char *>(a), 5), "sixty");

    // Near the end the window is the rest of the file; a start below 16 MiB
    // is 0; starts are rounded down to pages.
    ASSERT_EQ(__zoMmapGetObject(m, 99 * MiB, 10, &a), 0);
    EXPECT_EQ(m->offset, 83 * MiB);
    EXPECT_EQ(m->length, 17 * MiB);
    ASSERT_EQ(__zoMmapGetObject(m, 5 * MiB, 10, &a), 0);
    EXPECT_EQ(m->offset, 0u);
    ASSERT_EQ(__zoMmapGetObject(m, 40 * MiB + 5, 10, &a), 0);
    EXPECT_EQ(m->offset, 24 * MiB);

    // An object longer than the usual window still lies wholly in the
    // mapping.
    ASSERT_EQ(pwrite(fd, "end", 3, 90 * MiB - 3), 3);
    ASSERT_EQ(__zoMmapGetObject(m, 50 * MiB, 40 * MiB, &a), 0);
    EXPECT_GE(static_cast<uint64_t>(m->offset) + m->length, 90ull * MiB);
    EXPECT_EQ(std::string(static_cast<char *>(a), 5), "fifty");
    EXPECT_EQ(std::string(static_cast<char *>(a) + 40 * MiB - 3, 3), "end");

    // Past the end of the file: refused, the window kept.
    window = m->address;
    capture_.clear();
    EXPECT_EQ(__zoMmapGetObject(m, 100 * MiB - 10, 11, &a), -1);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(m->address, window);
    EXPECT_TRUE(capture_.has("Object is not in file: 104857590 + 11 > 104857600\n"));
    zoMmapDestruct(m);
    close(fd);
}

TEST_F(ZoMmapTest, SmallFileObjectAndExtend)
{
    int fd = openFile("small", MiB);
    ZoMmap *m = zoMmapConstruct(fd, ZO_MMAP_MAPPING_READ_WRITE);
    void *a = nullptr;
    ASSERT_EQ(__zoMmapGetObject(m, 0, 16, &a), 0);
    EXPECT_EQ(m->offset, 0u);
    EXPECT_EQ(m->length, MiB);
    EXPECT_EQ(__zoMmapGetObject(m, MiB - 16, 17, &a), -1);

    // Extending to less does nothing; to more writes one zero byte at the
    // end and leaves the position after it.
    EXPECT_EQ(zoMmapExtend(m, 1000), 0);
    uint32_t size = 0;
    ASSERT_EQ(zoMmapGetSize(m, &size), 0);
    EXPECT_EQ(size, MiB);
    EXPECT_EQ(zoMmapExtend(m, 2 * MiB + 1), 0);
    ASSERT_EQ(zoMmapGetSize(m, &size), 0);
    EXPECT_EQ(size, 2 * MiB + 1);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 2 * MiB + 1);
    EXPECT_EQ(m->length, MiB);
    zoMmapDestruct(m);
    close(fd);
}

TEST_F(ZoMmapTest, Segments)
{
    int fd = openFile("seg", 3 * 4096 + 100);
    ASSERT_EQ(pwrite(fd, "page2", 5, 2 * 4096), 5);
    ZoMmap *m = zoMmapConstruct(fd, ZO_MMAP_MAPPING_READ_ONLY);
    ASSERT_EQ(zoMmapGetSegment(m, 1 * MiB, 2 * 4096), 0);
    EXPECT_EQ(m->length, 4096u + 100);
    EXPECT_EQ(m->offset, 2u * 4096);
    EXPECT_EQ(std::string(static_cast<char *>(m->address), 5), "page2");
    EXPECT_EQ(countLines("Segmapped"), 1);
    zoMmapDestruct(m);

    m = zoMmapConstruct(fd, ZO_MMAP_MAPPING_READ_ONLY);
    // Beyond the end: an empty window; exactly at the end: the mapping fails.
    EXPECT_EQ(zoMmapGetSegment(m, 10, 16 * 4096), 0);
    EXPECT_EQ(m->address, nullptr);
    EXPECT_EQ(m->length, 0u);
    EXPECT_EQ(m->offset, 16u * 4096);
    zoMmapDestruct(m);
    ASSERT_EQ(ftruncate(fd, 4 * 4096), 0);
    m = zoMmapConstruct(fd, ZO_MMAP_MAPPING_READ_ONLY);
    capture_.clear();
    EXPECT_EQ(zoMmapGetSegment(m, 10, 4 * 4096), -1);
    ASSERT_EQ(capture_.lines().size(), 1u);
    EXPECT_EQ(capture_.lines()[0].text.rfind(
                  "mmap(0, 0, 1, MAP_SHARED, " + std::to_string(fd) + ", 0) failed [errno=", 0),
              0u);
    zoMmapDestruct(m);

    capture_.clear();
    EXPECT_EQ(zoMmapConstruct(fd, 4), nullptr);
    EXPECT_TRUE(capture_.has("unknown mapping type 4\n"));
    close(fd);
}

// A misaligned offset or a second segment on one record are the caller's
// broken invariants: fatal.
//
// The threadsafe style runs this test again in each dying child, which never
// gets to remove a directory: the file is unlinked as soon as it is open,
// so neither process leaves anything behind.
TEST(ZoMmapDeathTest, SegmentMisuseIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char path[] = "/tmp/kvxseg.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    ASSERT_EQ(ftruncate(fd, 3 * 4096), 0);
    ZoMmap *m = zoMmapConstruct(fd, ZO_MMAP_MAPPING_READ_ONLY);
    EXPECT_DEATH(zoMmapGetSegment(m, 10, 4097), "Page offset should be multiple of 4096");
    ASSERT_EQ(zoMmapGetSegment(m, 10, 4096), 0);
    EXPECT_DEATH(zoMmapGetSegment(m, 10, 0), "Address already mapped");
    zoMmapDestruct(m);
    close(fd);
}
