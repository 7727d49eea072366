/*
 * Runs the set file readers on real files in a temporary directory and compares the resulting
 * trees and error texts. The tests cover reading by path, reading from the middle of an open
 * descriptor, and failures to open, seek and parse. Calls within a test share one error buffer,
 * which the reader clears on entry.
 */
#include "mechs/set/set_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "foundation/sys/sys_test_util.h"
#include "mechs/set/set_test_util.h"
#include "mechs/set/set_text_reader.h"

namespace {

class SetFile : public testing::Test {
protected:
    std::string write(const std::string &name, const std::string &content)
    {
        const std::string path = dir_.path() + "/" + name;
        // The temporary stream closes at the end of this statement, so the content is written out
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    systest::TempDir dir_;
    char error_[ZOSET_ERROR_TEXT_LEN] = {};
};

TEST_F(SetFile, ReadsAFileByName)
{
    const std::string path = write("query.set", kQueryText);
    TraceCapture capture;
    SetPtr set(zoSetFromFile(path.c_str(), 0, error_));
    ASSERT_NE(set, nullptr) << error_;
    EXPECT_STREQ(error_, "");
    SetPtr expected(buildQueryExample());
    std::string why;
    EXPECT_TRUE(sameTree(set.get(), expected.get(), &why)) << why;

    // The level is global, so the old value is kept and put back after the one call whose trace
    // line is checked.
    const uint32_t level = setLinkSupport_level.exchange(ZO_PRINTER_INFO);
    capture.clear();
    SetPtr again(zoSetScopedFromFile(write("a.set", "(a)").c_str(), 0, 1, -1, nullptr));
    setLinkSupport_level = level;
    EXPECT_EQ(describe(again.get()), "a");
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"Open set file " + dir_.path() + "/a.set for read\n"}));
}

TEST_F(SetFile, ReadsTheRestOfADescriptor)
{
    const std::string path = write("two.set", "(x)(a :b (c))");
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Skips "(x)", 3 bytes, so only the second set is left to parse.
    ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);
    SetPtr rest(zoSetRead(fd, 0, error_));
    EXPECT_EQ(describe(rest.get()), "a[b=c]");
    // The text is 3 + 10 = 13 bytes long; the read stops at its end and leaves the descriptor
    // open.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 13);

    // At the end of the file: a new empty set.
    SetPtr empty(zoSetRead(fd, 0, error_));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(zoSetName(empty.get()), nullptr);
    EXPECT_EQ(zoSetNAttrs(empty.get(), nullptr), 0);
    close(fd);

    SetPtr emptyFile(zoSetFromFile(write("empty.set", "").c_str(), 0, error_));
    ASSERT_NE(emptyFile, nullptr);
    EXPECT_EQ(describe(emptyFile.get()), "-");
}

TEST_F(SetFile, Failures)
{
    systest::CapturePrinter quiet;
    const std::string missing = dir_.path() + "/missing.set";
    EXPECT_EQ(zoSetFromFile(missing.c_str(), 0, error_), nullptr);
    EXPECT_EQ(std::string(error_), "zoOpen(" + missing + ", ZO_FD_RDONLY) failed");

    const std::string target = write("target.set", "(a)");
    const std::string link = dir_.path() + "/link.set";
    // The target is a good set file, so only the link can make the open fail.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(zoSetFromFile(link.c_str(), 0, error_), nullptr);
    EXPECT_EQ(std::string(error_), "zoOpen(" + link + ", ZO_FD_RDONLY) failed");

    EXPECT_EQ(zoSetRead(-1, 0, error_), nullptr);
    EXPECT_STREQ(error_, "zoLseek(-1, 0, ZO_SEEK_CUR) failed");
    int fds[2];
    // A pipe cannot seek, so the first position query fails before anything is read.
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(zoSetRead(fds[0], 0, error_), nullptr);
    EXPECT_EQ(std::string(error_), "zoLseek(" + std::to_string(fds[0]) + ", 0, ZO_SEEK_CUR) failed");
    close(fds[0]);
    close(fds[1]);

    // The reader's own errors come through, and a NULL buffer is fine.
    const std::string broken = write("broken.set", "(a\n\t:b (c)\n");
    EXPECT_EQ(zoSetFromFile(broken.c_str(), 0, error_), nullptr);
    EXPECT_STREQ(error_, "line 3: Expected ')', got EOF");
    EXPECT_EQ(zoSetFromFile(broken.c_str(), 0, nullptr), nullptr);
    EXPECT_EQ(zoSetFromFile(nullptr, 0, error_), nullptr);

    // A NUL in the file ends the text.
    SetPtr nul(zoSetFromFile(write("nul.set", std::string("(a)\0))", 6)).c_str(), 0, error_));
    // All 6 bytes are read, but parsing ends at the NUL, so the stray "))" raises no error.
    EXPECT_EQ(describe(nul.get()), "a");
}

} // namespace
