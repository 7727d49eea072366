/*
 * Builds small trees in temporary directories, walks them with a callback that logs each call as
 * text, and compares the log with the expected calls. The Walk object passed as the user pointer
 * carries both the log and the instructions for stopping or skipping. As the order of entries
 * within a directory is not fixed, the tests compare whole logs only where a single order is
 * possible.
 */
#include "foundation/sys/dir_iterator.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/sys/sys_test_util.h"

using systest::TempDir;

namespace {

struct Walk {
    std::vector<std::string> events;
    std::string stopAtFile;     // kind 1 with this name sets the stop word to 1
    std::string skipDirectory;  // kind 0 with this name returns 0
};

// Logs a call as "kind path name" before acting on it, so that the calls that stop or skip are in
// the log too.
int record(int kind, const char *path, const char *name, void *user, int *stop)
{
    auto *walk = static_cast<Walk *>(user);
    walk->events.push_back(std::to_string(kind) + " " + path + " " + name);
    if (kind == ZO_DIR_ITER_FILE && walk->stopAtFile == name) {
        *stop = 1;
    }
    if (kind == ZO_DIR_ITER_ENTER && walk->skipDirectory == name) {
        return 0;
    }
    return 1;
}

TEST(DirIterator, WalksEnterEntriesAndLeave)
{
    TempDir dir;
    const std::string day = dir / "day";
    mkdir(day.c_str(), 0700);
    systest::writeFile(day + "/f1", "");
    mkdir((day + "/sub").c_str(), 0700);
    systest::writeFile(day + "/sub/f2", "");

    Walk walk;
    // Starts at a value the walk does not produce, so the 0 below shows that the stop word was
    // written.
    int stop = 5;
    EXPECT_EQ(zoDirIterator(day.c_str(), record, &walk, &stop), 1);
    EXPECT_EQ(stop, 0);
    // Three calls for the subdirectory (enter, f2, leave), one for f1, and the enter and leave of
    // the top directory.
    ASSERT_EQ(walk.events.size(), 6u);
    EXPECT_EQ(walk.events.front(), "0 " + day + "/ day");
    EXPECT_EQ(walk.events.back(), "2 " + day + "/ day");
    std::vector<std::string> middle(walk.events.begin() + 1, walk.events.end() - 1);
    // Entry order is the directory's own; a subdirectory's calls stay together.
    auto sub = std::find(middle.begin(), middle.end(), "0 " + day + "/sub/ sub");
    ASSERT_NE(sub, middle.end());
    ASSERT_LE(sub + 3, middle.end());
    EXPECT_EQ(*(sub + 1), "1 " + day + "/sub/f2 f2");
    EXPECT_EQ(*(sub + 2), "2 " + day + "/sub/ sub");
    EXPECT_NE(std::find(middle.begin(), middle.end(), "1 " + day + "/f1 f1"), middle.end());
}

TEST(DirIterator, StopWordAndSkippedDirectories)
{
    TempDir dir;
    const std::string top = dir / "top";
    mkdir(top.c_str(), 0700);
    mkdir((top + "/a").c_str(), 0700);
    systest::writeFile(top + "/a/stop", "");
    systest::writeFile(top + "/a/other", "");

    // The file "other" may come before "stop" or not at all, so the log is checked from its end
    // and its length only has a lower bound.
    Walk walk;
    walk.stopAtFile = "stop";
    int stop = 0;
    zoDirIterator(top.c_str(), record, &walk, &stop);
    EXPECT_EQ(stop, 1);
    // After the stop: the current directory's leave call, then the parent's.
    ASSERT_GE(walk.events.size(), 4u);
    EXPECT_EQ(walk.events[walk.events.size() - 2], "2 " + top + "/a/ a");
    EXPECT_EQ(walk.events.back(), "2 " + top + "/ top");
    auto lastEntry = std::find_if(walk.events.rbegin(), walk.events.rend(),
                                  [](const std::string &e) { return e[0] == '1'; });
    ASSERT_NE(lastEntry, walk.events.rend());
    EXPECT_EQ(*lastEntry, "1 " + top + "/a/stop stop");

    Walk skip;
    skip.skipDirectory = "a";
    // A skipped directory does not write the stop word, and here the value of the walk before is
    // cleared.
    stop = 0;
    EXPECT_EQ(zoDirIterator(top.c_str(), record, &skip, &stop), 1);
    // The skipped directory shows its enter call but no leave call, and the walk still returns 1.
    EXPECT_EQ(skip.events, (std::vector<std::string>{"0 " + top + "/ top", "0 " + top + "/a/ a",
                                                     "2 " + top + "/ top"}));
}

TEST(DirIterator, ErrorsSetTheStopWord)
{
    Walk walk;
    int stop = 0;
    // Without a "/" no directory name can be taken from the path, so the walk ends before any
    // callback.
    EXPECT_EQ(zoDirIterator("noslash", record, &walk, &stop), 0);
    EXPECT_EQ(stop, -1);
    EXPECT_TRUE(walk.events.empty());

    TempDir dir;
    stop = 0;
    // The directory is opened before the enter call, so one that is missing leaves the log empty.
    EXPECT_EQ(zoDirIterator((dir / "missing").c_str(), record, &walk, &stop), 0);
    EXPECT_EQ(stop, -1);
    EXPECT_TRUE(walk.events.empty());
}

TEST(DirIterator, LinksToDirectoriesAreEntriesNotLoops)
{
    TempDir dir;
    const std::string top = dir / "top";
    mkdir(top.c_str(), 0700);
    // The link points back at its own parent; if it were followed, the walk would enter the same
    // directory again and again.
    ASSERT_EQ(symlink(top.c_str(), (top + "/loop").c_str()), 0);
    Walk walk;
    int stop = 0;
    EXPECT_EQ(zoDirIterator(top.c_str(), record, &walk, &stop), 1);
    EXPECT_EQ(walk.events, (std::vector<std::string>{"0 " + top + "/ top",
                                                     "1 " + top + "/loop loop",
                                                     "2 " + top + "/ top"}));
}

TEST(DirIterator, FileTail)
{
    // A slash at the start does not split the path, while one at the end leaves an empty tail, as
    // in "a/".
    struct {
        const char *path, *tail;
    } cases[] = {{"/a/b", "b"}, {"ab", "ab"}, {"/ab", "/ab"}, {"", ""},
                 {"a/", ""},    {"/opt/suite/.devSvrManager", ".devSvrManager"}};
    for (const auto &c : cases) {
        EXPECT_STREQ(fileTail(c.path), c.tail) << c.path;
    }
}

} // namespace
