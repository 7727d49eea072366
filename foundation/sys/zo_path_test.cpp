/*
 * Runs the path, directory and stat wrappers against real files in a TempDir and compares return
 * values, file contents and trace text. CapturePrinter collects the trace lines, so a test can
 * demand an exact message or silence. Steps within a test often build on files left by earlier
 * steps, so their order matters.
 */
#include "foundation/sys/zo_path.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/base/memory.h"
#include "foundation/sys/sys_test_util.h"
#include "foundation/sys/zo_dir.h"
#include "foundation/sys/zo_stat.h"

using systest::CapturePrinter;
using systest::TempDir;

namespace {

// Each row lists the expected answer of all five tests for one entry. The links show the
// difference: "flink" is both a link and a regular file, "dlink" both a link and a directory.
TEST(ZoPath, TestsFollowLinksExceptTheLinkTest)
{
    TempDir dir;
    systest::writeFile(dir / "file", "x");
    systest::writeFile(dir / "exe", "#!/bin/sh\n");
    // The owner's execute bit is what separates "exe" from "file" in the table.
    chmod((dir / "exe").c_str(), 0700);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "flink").c_str()), 0);
    ASSERT_EQ(symlink(dir.path().c_str(), (dir / "dlink").c_str()), 0);

    struct Case {
        std::string name;
        int symlink, dir, pipe, exe, file;
    } cases[] = {
        {"file", 0, 0, 0, 0, 1},  {"exe", 0, 0, 0, 1, 1},   {"fifo", 0, 0, 1, 0, 0},
        {"flink", 1, 0, 0, 0, 1}, {"dlink", 1, 1, 0, 0, 0}, {"missing", 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        const std::string p = dir / c.name;
        EXPECT_EQ(zoTestSymlink(p.c_str()), c.symlink) << c.name;
        EXPECT_EQ(zoTestDir(p.c_str()), c.dir) << c.name;
        EXPECT_EQ(zoTestPipe(p.c_str()), c.pipe) << c.name;
        EXPECT_EQ(zoTestExecutable(p.c_str()), c.exe) << c.name;
        EXPECT_EQ(zoTestFile(p.c_str()), c.file) << c.name;
    }
}

TEST(ZoPath, MakePathCreatesEveryLevelAndRefusesRelativePaths)
{
    CapturePrinter printer;
    TempDir dir;
    // The trailing slash makes zoMakePath create "c" inside its loop; the call for "a/b/c/d" below
    // reaches the final zoMakeDir instead.
    const std::string deep = dir / "a/b/c/";
    EXPECT_EQ(zoMakePath(deep.c_str(), 0755), 0);
    EXPECT_TRUE(zoTestDir((dir / "a/b/c").c_str()));
    EXPECT_EQ(zoMakePath((dir / "a/b/c/d").c_str(), 0755), 0);
    EXPECT_TRUE(zoTestDir((dir / "a/b/c/d").c_str()));
    EXPECT_EQ(zoMakePath((dir / "a/b").c_str(), 0755), 0) << "existing directories count";
    EXPECT_TRUE(printer.lines().empty());

    // Comparing the complete list of texts also proves that nothing else was printed, which works
    // because the successful calls before it were silent.
    EXPECT_EQ(zoMakePath("a/b", 0755), -1);
    EXPECT_EQ(printer.texts(),
              std::vector<std::string>{"'a/b' does not begin with a / - what are you doing?!\n"});

    printer.clear();
    // A slash and 255 letters make 256 characters, one more than the longest accepted path.
    std::string longPath = "/" + std::string(255, 'x');
    EXPECT_EQ(zoMakePath(longPath.c_str(), 0755), -1);
    EXPECT_EQ(printer.texts(), std::vector<std::string>{"strlen(" + longPath + ") >= 256!\n"});

    printer.clear();
    systest::writeFile(dir / "plain", "");
    // The step for "plain" passes, because zoMakeDir accepts any existing entry. The failure comes
    // from the last mkdir, below a plain file, so the message names "plain/sub".
    EXPECT_EQ(zoMakePath((dir / "plain/sub").c_str(), 0755), -1);
    EXPECT_TRUE(printer.has("zoMakeDir(\"" + (dir / "plain/sub") + "\", 0755) failed\n"));
}

TEST(ZoPath, MakeFifoSetsTheModeWithoutTouchingTheUmask)
{
    TempDir dir;
    // A mask of 027 would cut 0666 down to 0640, so the mode check below can pass only if chmod
    // ran.
    mode_t old = umask(027);
    EXPECT_EQ(zoMakeFifo((dir / "f").c_str(), 0666), 0);
    // The mask can be read only by setting it, so this call both fetches the current value and
    // restores the old one.
    mode_t now = umask(old);
    EXPECT_EQ(now, 027u);
    struct stat st;
    ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    CapturePrinter printer;
    EXPECT_EQ(zoMakeFifo((dir / "f").c_str(), 0666), -1);
    ASSERT_EQ(printer.lines().size(), 1u);
    // A find at position 0 tests the prefix and leaves the errno text open. The mode is printed in
    // decimal: 438 is 0666.
    EXPECT_EQ(printer.texts()[0].rfind("mkfifo(" + (dir / "f") + ", 438) failed [errno=", 0), 0u);
}

TEST(ZoPath, RemoveRenameAndLinks)
{
    CapturePrinter printer;
    TempDir dir;
    systest::writeFile(dir / "a", "A");
    systest::writeFile(dir / "b", "B");
    // "b" already exists, so this covers replacement: the content of "a" must appear under "b" and
    // the name "a" must go.
    EXPECT_EQ(zoRenameFile((dir / "a").c_str(), (dir / "b").c_str()), 0);
    EXPECT_EQ(systest::readFile(dir / "b"), "A");
    EXPECT_FALSE(zoTestFile((dir / "a").c_str()));
    // A failing rename leaves the target as it was; a file renamed onto
    // itself, or onto another of its names, stays.
    EXPECT_EQ(zoRenameFile((dir / "missing").c_str(), (dir / "b").c_str()), -1);
    EXPECT_TRUE(printer.has("link(" + (dir / "missing") + ", " + (dir / "b") +
                            ") failed [errno=2, No such file or directory]\n"));
    EXPECT_EQ(systest::readFile(dir / "b"), "A");
    EXPECT_EQ(zoRenameFile((dir / "b").c_str(), (dir / "b").c_str()), 0);
    EXPECT_EQ(systest::readFile(dir / "b"), "A");
    ASSERT_EQ(link((dir / "b").c_str(), (dir / "b2").c_str()), 0);
    // Both names refer to one file, so the call succeeds and changes nothing. The zoRemove of "b2"
    // below succeeds only because that name was kept.
    EXPECT_EQ(zoRenameFile((dir / "b2").c_str(), (dir / "b").c_str()), 0);
    EXPECT_EQ(systest::readFile(dir / "b"), "A");
    EXPECT_EQ(zoRemove((dir / "b2").c_str()), 0);
    EXPECT_EQ(zoRename((dir / "b").c_str(), (dir / "c").c_str()), 0);
    EXPECT_EQ(zoSymlink((dir / "c").c_str(), (dir / "l").c_str()), 0);
    EXPECT_TRUE(zoTestSymlink((dir / "l").c_str()));
    EXPECT_EQ(zoSymlink((dir / "c").c_str(), (dir / "l").c_str()), 0) << "always 0";
    EXPECT_TRUE(printer.has("Cannot create symlink " + (dir / "l") + " -->> " + (dir / "c") +
                            ", File exists\n"));
    // Removes the link and not its target: "c" must still exist for the zoMakeDir check below.
    EXPECT_EQ(zoRemove((dir / "l").c_str()), 0);
    EXPECT_EQ(zoRemove((dir / "l").c_str()), -1);
    EXPECT_EQ(zoMakeDir((dir / "d").c_str(), 0700), 0);
    EXPECT_EQ(zoMakeDir((dir / "c").c_str(), 0700), 0) << "any existing entry counts";
    EXPECT_EQ(zoRemoveDir((dir / "d").c_str()), 0);
    EXPECT_EQ(zoRemoveDir((dir / "d").c_str()), -1);
}

TEST(ZoPath, WorkingDirectoryAndMatching)
{
    CapturePrinter printer;
    EXPECT_EQ(zoGetCWD(nullptr, 0), nullptr);
    EXPECT_EQ(printer.texts(), std::vector<std::string>{"zoGetCWD: Buffer Size is 0\n"});
    // With no buffer given, the result comes from bvMalloc and is released with bvFree below.
    char *cwd = zoGetCWD(nullptr, 4096);
    ASSERT_NE(cwd, nullptr);
    char expected[4096];
    EXPECT_STREQ(cwd, getcwd(expected, sizeof(expected)));
    bvFree(cwd);
    // Two bytes hold only "/" and its terminator, so getcwd fails for any other directory. The
    // test therefore must not run in the root directory.
    char tiny[2];
    EXPECT_EQ(zoGetCWD(tiny, sizeof(tiny)), nullptr);

    EXPECT_EQ(zoFNMatch("*.da", "x.da"), 0);
    EXPECT_NE(zoFNMatch("*.da", "x.db"), 0);
}

TEST(ZoPath, FifoDescriptorCreatesItsDirectory)
{
    TempDir dir;
    const std::string fifoDir = dir / "fifos/in";
    ASSERT_EQ(zoMakePath(fifoDir.c_str(), 0700), 0);
    ASSERT_EQ(zoMakeFifo((fifoDir + "/link").c_str(), 0600), 0);
    // On Linux "r+" opens both ends of the FIFO, so the open does not wait for a partner and the
    // byte written can be read back from the same descriptor.
    int fd = zoGetFifoFD(fifoDir.c_str(), "link", "r+");
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(fd, &c, 1), 1);
    EXPECT_EQ(c, 'x');

    CapturePrinter printer;
    // The missing directory is created before the open fails for lack of "none", so "other" exists
    // although the result is -1.
    EXPECT_EQ(zoGetFifoFD((dir / "other").c_str(), "none", "r"), -1);
    EXPECT_TRUE(zoTestDir((dir / "other").c_str()));
    EXPECT_TRUE(printer.has("zoGetFifoFD zoFopen('" + (dir / "other/none") +
                            ") writeFifo failed\n"));
}

TEST(ZoDir, ReadDirSkipsDotEntriesAndEndsWithNull)
{
    CapturePrinter printer;
    TempDir dir;
    systest::writeFile(dir / "one", "");
    systest::writeFile(dir / "two", "");
    ZoDir *d = zoOpenDir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    const char *name = "";
    // The end of the directory is a successful read that sets name to NULL, so the loop needs both
    // conditions.
    while (zoReadDir(d, &name) == 0 && name != nullptr) {
        names.push_back(name);
    }
    EXPECT_EQ(name, nullptr);
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
    // After the end was reached, a rewind must make entries available again; which one comes first
    // is left open.
    zoRewindDir(d);
    ASSERT_EQ(zoReadDir(d, &name), 0);
    EXPECT_NE(name, nullptr);
    EXPECT_EQ(zoCloseDir(d), 0);

    EXPECT_EQ(zoOpenDir((dir / "none").c_str()), nullptr);
    ASSERT_EQ(printer.lines().size(), 1u);
    EXPECT_EQ(printer.texts()[0].rfind("opendir(" + (dir / "none") + ") failed [errno=2, ", 0),
              0u);
}

TEST(ZoStat, RecordsCopyTheStatRecord)
{
    CapturePrinter printer;
    TempDir dir;
    systest::writeFile(dir / "f", "12345");
    EXPECT_EQ(zoStatConstructStr((dir / "none").c_str()), nullptr);
    EXPECT_TRUE(printer.lines().empty()) << "a missing path is no error";
    ZoStat *s = zoStatConstructStr((dir / "f").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zoStatGetSize(s), 5u);
    struct stat *record = nullptr;
    size_t size = 0;
    // record points into s, so it may be used only until zoStatDestruct below.
    EXPECT_EQ(zoStatGetStructPtr(s, &record, &size), 0);
    EXPECT_EQ(size, sizeof(struct stat));
    EXPECT_EQ(zoStatGetModTime(s), record->st_mtime);
    EXPECT_EQ(zoStatDestruct(s), 0);
    EXPECT_EQ(zoStatConstructFd(-1), nullptr);
    // The printer is never cleared in this test, so the one line must come from the bad descriptor
    // and all earlier calls must have been silent.
    EXPECT_EQ(printer.lines().size(), 1u);
}

} // namespace
