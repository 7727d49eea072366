/*
 * Runs small traced functions in child processes and checks the shared file they leave behind,
 * byte by byte. A case usually writes the header page and patterns with the fixture, runs its body
 * through inChild, then decodes the result with TraceFile, which shares no layout code with the
 * tracer. Checks inside a child come back as its exit status, 0 for success, since a failed
 * expectation there would not reach the parent. The tracer keeps state for the whole process, so a
 * traced call made directly in the test process would carry over into later cases.
 */
#include "foundation/base/func_trace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/base/in_child.h"

namespace {

// ---- traced functions --------------------------------------------------

// The lines of the trace points below, as the records must carry them.
constexpr unsigned plainLine = __LINE__ + 4;
// Counted by hand to the macro line inside recurse, where __LINE__ expands. Adding or removing a
// line in between means changing the offset, here and for the constant above.
constexpr unsigned recurseLine = __LINE__ + 9;
int plain(int x)
{
    BV_TRACE_FUNCTION("set", "plain");
    return x + 1;
}

// recurse(3) enters the trace point four times but counts as one call: only the outermost entry
// adds 2, and the nested ones show up as bit 0.
int recurse(int n)
{
    BV_TRACE_FUNCTION("set", "recurse");
    return n <= 0 ? 0 : 1 + recurse(n - 1);
}

int skipped()
{
    BV_TRACE_FUNCTION("set", "skipped");
    return 7;
}

// The volatile sum keeps the loop from being optimised away, so that the call takes a measurable
// number of cycles.
uint64_t spin()
{
    BV_TRACE_FUNCTION("set", "spin");
    volatile uint64_t sum = 0;
    for (int i = 0; i < 20000; i++) {
        sum = sum + i;
    }
    return sum;
}

// Each instantiation has its own static trace point, so 251 values of N make 251 traced functions.
// All of them report the same __func__, "many".
template <int N>
void many()
{
    // The long library name makes the names area run out before the 250 records do.
    BV_TRACE_FUNCTION("many/lib/with/a/long/name/for/the/names/area", "many");
}

// The comma fold calls many<0>, many<1> and so on strictly left to right, so record i belongs to
// many<i>.
template <int... N>
void callMany(std::integer_sequence<int, N...>)
{
    (many<N>(), ...);
}

// ---- an independent reader of the shared file ----------------------------

struct TraceFile {
    std::vector<unsigned char> b;

    // Takes a snapshot of the whole file. A missing file gives an empty vector, and the number
    // readers then throw from at() instead of reading past the end.
    static TraceFile read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return TraceFile{std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {})};
    }
    // Host byte order is little-endian on the machines this runs on.
    uint32_t u32(size_t off) const
    {
        // The top byte is cast before the shift because a promoted int would overflow into its
        // sign bit for values such as the end mark 0x80000000.
        return b.at(off) | b.at(off + 1) << 8 | b.at(off + 2) << 16 | (uint32_t)b.at(off + 3) << 24;
    }
    // Read in two halves: the cycles sit at offset 4 of a packed 16-byte record and need not be
    // aligned for a 64-bit load.
    uint64_t u64(size_t off) const { return u32(off) | (uint64_t)u32(off + 4) << 32; }
    uint16_t u16(size_t off) const { return b.at(off) | b.at(off + 1) << 8; }
    std::string str(size_t off) const { return std::string(reinterpret_cast<const char *>(&b.at(off))); }

    size_t entry(int i) const { return 4096 + 24 * i; }
    int32_t pid(int i) const { return (int32_t)u32(entry(i)); }
    std::string program(int i) const { return str(entry(i) + 4); }
    int32_t start(int i) const { return (int32_t)u32(entry(i) + 20); }
    // Region 0 starts at 8192, right after the process table's page, and region 1 at 24576, which
    // is 16384 bytes further.
    size_t region(int i) const { return (4 * i + 2) * 4096; }

    struct Record {
        uint32_t count;
        uint64_t cycles;
        uint32_t nameOffset;
        std::vector<std::string> names; // function, library, trace, file
        unsigned line;
    };
    // The records of region i up to the end mark (or all 250).
    std::vector<Record> records(int i) const
    {
        std::vector<Record> out;
        // A full region has no end mark, because 250 records of 16 bytes fill the 4000 bytes up to
        // the names; the bound stops the loop there.
        for (int r = 0; r < 250; r++) {
            const size_t off = region(i) + 16 * r;
            if (u32(off) == 0x80000000u) {
                break;
            }
            Record rec{u32(off), u64(off + 4), u32(off + 12), {}, 0};
            // Offset 0 marks a record whose names did not fit. It still counts, so it is returned
            // with an empty name list.
            if (rec.nameOffset != 0) {
                size_t p = region(i) + rec.nameOffset;
                for (int n = 0; n < 4; n++) {
                    rec.names.push_back(str(p));
                    p += rec.names.back().size() + 1;
                }
                // After four strings p stands just past the last NUL, where the line number is
                // stored.
                rec.line = u16(p);
            }
            out.push_back(rec);
        }
        return out;
    }
};

// ---- fixture ---------------------------------------------------------------

class FuncTraceTest : public ::testing::Test {
protected:
    // mkdtemp fills in the X's in place, giving each case a private directory, so neither the
    // host's real trace file nor another case is touched.
    void SetUp() override
    {
        char tmpl[] = "/tmp/functraceXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/bvtracedata";
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    // The tool's side: a header page with patterns and an empty table.
    void writeFile(const std::vector<std::pair<char, std::string>> &patterns,
                   uint32_t created = (uint32_t)time(nullptr), uint16_t generation = 0,
                   mode_t mode = 0600)
    {
        // Two zeroed pages: the header, and a process table in which every pid is 0 and so every
        // entry is free.
        std::vector<unsigned char> pages(8192, 0);
        auto put32 = [&](size_t off, uint32_t v) { memcpy(&pages[off], &v, 4); };
        put32(0, 1);
        put32(4, created);
        memcpy(&pages[8], &generation, 2);
        const uint16_t count = (uint16_t)patterns.size();
        memcpy(&pages[10], &count, 2);
        size_t off = 20;
        for (auto &[modeByte, pattern] : patterns) {
            pages[off++] = (unsigned char)modeByte;
            memcpy(&pages[off], pattern.c_str(), pattern.size() + 1);
            off += pattern.size() + 1;
        }
        writeRaw(pages, mode);
    }
    void writeRaw(const std::vector<unsigned char> &bytes, mode_t mode = 0600)
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        // open() applies the umask, and leaves the mode of an existing file alone, so the exact
        // mode is set afterwards.
        fchmod(fd, mode);
        close(fd);
    }

    // Every case runs in a child, so that each starts with an unconfigured
    // tracer; the child's exit status carries its own checks.
    int inChild(const std::function<int()> &body, pid_t *childPid = nullptr)
    {
        // The leading :: is needed: this member hides the free function of the same name, and
        // without it the call would not reach that function.
        return ::inChild(
            [&] {
                // The path has to be set before the body's first traced call, and setting it in
                // the child leaves the test process unchanged.
                BVTraceSetFileName(path.c_str());
                return body();
            },
            childPid);
    }

    std::string dir;
    std::string path;
};

// Patterns match program/source file/library/trace name. skipped fits both the first and the
// second entry, and the cases below expect the 'd' entry to win.
const std::vector<std::pair<char, std::string>> kPatterns = {
    {'d', "*/*/set/skipped"},
    {'e', "kvx_base_tests/func_trace_test.cpp/set/*"},
    {'e', "*/*/MANY:LIB:*/many"}, // case folded; '/' in a library name reads as ':'
};

TEST_F(FuncTraceTest, WithoutTheFileTracingSwitchesItselfOff)
{
    EXPECT_EQ(inChild([] {
                  plain(1);
                  if (BVTraceGlobalOnOff.load() != 0) {
                      return 1;
                  }
                  plain(2); // no longer reaches the tracer
                  return 0;
              }),
              0);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0); // never created here
}

// 100 bytes cannot hold the header page and the table. The tracer is expected to rewrite the file
// as an empty two-page one and stay switched on, though with no patterns nothing matches.
TEST_F(FuncTraceTest, ShortFileIsInitialisedAndTracesNothing)
{
    writeRaw(std::vector<unsigned char>(100, 0xAB));
    const uint32_t before = (uint32_t)time(nullptr);
    EXPECT_EQ(inChild([] {
                  plain(1);
                  return BVTraceGlobalOnOff.load() == 1 ? 0 : 1;
              }),
              0);
    const TraceFile f = TraceFile::read(path);
    ASSERT_EQ(f.b.size(), 8192u);
    EXPECT_EQ(f.u32(0), 1u);
    EXPECT_GE(f.u32(4), before);
    EXPECT_LE(f.u32(4), (uint32_t)time(nullptr));
    // From offset 8 on, zeros mean generation 0, no patterns and an empty process table, so the
    // call to plain took no entry.
    for (size_t i = 8; i < f.b.size(); i++) {
        ASSERT_EQ(f.b[i], 0) << "offset " << i;
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The file was written with mode 0600, so 0660 shows that the tracer sets the mode itself when
    // it initialises.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST_F(FuncTraceTest, CountsCallsRecursionAndNamesByteForByte)
{
    writeFile(kPatterns);
    const uint32_t before = (uint32_t)time(nullptr);
    pid_t child = 0;
    EXPECT_EQ(inChild(
                  [] {
                      for (int i = 0; i < 3; i++) {
                          plain(i);
                      }
                      recurse(3);
                      recurse(2);
                      skipped();
                      spin();
                      return 0;
                  },
                  &child),
              0);
    const TraceFile f = TraceFile::read(path);
    // 24576 bytes is the end of region 0; the file must have grown to hold it in full.
    ASSERT_GE(f.b.size(), 2 * 4096u + 16384u);
    EXPECT_EQ(f.pid(0), child);
    EXPECT_EQ(f.program(0), "kvx_base_tests");
    EXPECT_GE((uint32_t)f.start(0), before);
    EXPECT_EQ(f.pid(1), 0);

    const auto recs = f.records(0);
    ASSERT_EQ(recs.size(), 3u); // plain, recurse, spin; the end mark follows
    // Three calls at 2 each. Records stand in order of first traced call, and skipped takes none.
    EXPECT_EQ(recs[0].count, 6u);
    EXPECT_EQ(recs[1].count, 5u); // two outermost calls, recursion noted once
    EXPECT_EQ(recs[2].count, 2u);
    EXPECT_GT(recs[2].cycles, 0u);
    EXPECT_EQ(recs[0].nameOffset, 4000u);
    EXPECT_EQ(recs[0].names, (std::vector<std::string>{"plain", "set", "plain", "func_trace_test.cpp"}));
    EXPECT_EQ(recs[0].line, plainLine);
    // Each record's names follow the previous record's.
    EXPECT_EQ(recs[1].nameOffset, 4000u + 6 + 4 + 6 + 20 + 2);
    EXPECT_EQ(recs[1].names[0], "recurse");
    EXPECT_EQ(recs[1].line, recurseLine);
}

// The tool changes the patterns and raises the generation: every point is
// configured again at its next call, and keeps its record.
TEST_F(FuncTraceTest, NewGenerationReconfiguresThePoints)
{
    writeFile(kPatterns);
    const std::string file = path;
    EXPECT_EQ(inChild([&] {
                  plain(0);
                  skipped();
                  const int fd = open(file.c_str(), O_WRONLY);
                  // With its NUL this is 17 bytes, exactly the size of the first entry in
                  // kPatterns, which it overwrites. The count of 1 then hides the entries after
                  // it.
                  const char swapped[] = "e*/*/set/skipped";
                  const uint16_t generation = 1;
                  const uint16_t count = 1;
                  // The generation goes last, since its change is what makes the points read the
                  // patterns again; by then patterns and count must be in place.
                  if (pwrite(fd, swapped, sizeof swapped, 20) != sizeof swapped ||
                      pwrite(fd, &count, 2, 10) != 2 || pwrite(fd, &generation, 2, 8) != 2) {
                      return 1;
                  }
                  close(fd);
                  plain(1);   // now disabled
                  skipped();  // now traced
                  skipped();
                  return 0;
              }),
              0);
    const auto recs = TraceFile::read(path).records(0);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].names[0], "plain");
    // Only plain(0) counted. The record stays at 2 after the point is disabled, and skipped gets
    // the next slot instead of reusing this one.
    EXPECT_EQ(recs[0].count, 2u);
    EXPECT_EQ(recs[1].names[0], "skipped");
    EXPECT_EQ(recs[1].count, 4u);
}

TEST_F(FuncTraceTest, TheTwoHundredFiftyFirstFunctionIsNotTraced)
{
    writeFile(kPatterns);
    EXPECT_EQ(inChild([] {
                  callMany(std::make_integer_sequence<int, 251>{});
                  many<250>(); // the 251st again: still not traced
                  many<0>();
                  return 0;
              }),
              0);
    const TraceFile f = TraceFile::read(path);
    const auto recs = f.records(0);
    ASSERT_EQ(recs.size(), 250u);
    // many<0> ran twice, once in the fold and once after the table was full, so a full table does
    // not stop functions that already have a record.
    EXPECT_EQ(recs[0].count, 4u);
    const std::string library = "many/lib/with/a/long/name/for/the/names/area";
    // 5 + 44 + 1 + 5 + 20 + 2 = 79 - 2, that is 77 bytes per record. The 12384 bytes of names area
    // hold 160 such sets, leaving 90 records without names.
    const size_t perRecord = 5 + library.size() + 1 + 5 + 20 + 2;
    size_t named = 0;
    for (size_t i = 0; i < recs.size(); i++) {
        if (i > 0) {
            EXPECT_EQ(recs[i].count, 2u) << i;
        }
        if (recs[i].nameOffset != 0) {
            named++;
            EXPECT_EQ(recs[i].nameOffset, 4000 + i * perRecord);
            EXPECT_EQ(recs[i].names[1], library);
        }
    }
    // Names that would run past the region are left out, the record kept.
    EXPECT_EQ(named, (16384 - 4000) / perRecord);
}

TEST_F(FuncTraceTest, ForkedChildTakesItsOwnEntryAtItsFirstCall)
{
    writeFile(kPatterns);
    std::string grandchildFile = dir + "/grandchild";
    pid_t child = 0;
    EXPECT_EQ(inChild(
                  [&] {
                      // Configures the point before the fork, so the new process inherits one that
                      // still refers to its parent's region.
                      plain(0);
                      const pid_t g = fork();
                      if (g == 0) {
                          for (int i = 0; i < 3; i++) {
                              plain(i);
                          }
                          // The outer test process cannot see this pid, so it travels through a
                          // file. The temporary stream is closed at the end of the statement,
                          // before _exit, which would not flush it.
                          std::ofstream(grandchildFile) << getpid();
                          _exit(0);
                      }
                      int status;
                      waitpid(g, &status, 0);
                      plain(1);
                      return WIFEXITED(status) ? WEXITSTATUS(status) : 9;
                  },
                  &child),
              0);
    int grandchild = 0;
    std::ifstream(grandchildFile) >> grandchild;
    const TraceFile f = TraceFile::read(path);
    ASSERT_GE(f.b.size(), 6 * 4096u + 16384u);
    EXPECT_EQ(f.pid(0), child);
    EXPECT_EQ(f.pid(1), grandchild);
    const auto parentRecs = f.records(0);
    const auto childRecs = f.records(1);
    ASSERT_EQ(parentRecs.size(), 1u);
    ASSERT_EQ(childRecs.size(), 1u);
    // Two calls in the parent and three in the forked process: neither region contains the other's
    // calls.
    EXPECT_EQ(parentRecs[0].count, 4u);
    EXPECT_EQ(childRecs[0].count, 6u);
    EXPECT_EQ(childRecs[0].names[0], "plain");
}

TEST_F(FuncTraceTest, ThreadsShareRecordsWithAtomicCounts)
{
    writeFile(kPatterns);
    EXPECT_EQ(inChild([] {
                  std::vector<std::thread> threads;
                  for (int t = 0; t < 4; t++) {
                      threads.emplace_back([] {
                          for (int i = 0; i < 2000; i++) {
                              plain(i);
                              recurse(2);
                          }
                      });
                  }
                  for (auto &t : threads) {
                      t.join();
                  }
                  return 0;
              }),
              0);
    const auto recs = TraceFile::read(path).records(0);
    ASSERT_EQ(recs.size(), 2u);
    // Which thread configures a point first is a matter of timing, so the records are told apart
    // by name and not by slot.
    const uint32_t plainCount = recs[0].names[0] == "plain" ? recs[0].count : recs[1].count;
    const uint32_t recurseCount = recs[0].names[0] == "plain" ? recs[1].count : recs[0].count;
    EXPECT_EQ(plainCount, 16000u);
    // 4 threads times 2000 outermost calls times 2 is 16000, plus bit 0, which is added once
    // although all four threads recurse.
    EXPECT_EQ(recurseCount, 16001u);
}

TEST_F(FuncTraceTest, OldFileIsRemovedAndTracingSwitchedOff)
{
    writeFile(kPatterns, (uint32_t)time(nullptr) - 8 * 86400);
    EXPECT_EQ(inChild([] {
                  plain(0);
                  return BVTraceGlobalOnOff.load() == 0 ? 0 : 1;
              }),
              0);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);

    // Two minutes short of eight days, the file is still accepted. The margin keeps a slow run
    // from crossing the limit.
    writeFile(kPatterns, (uint32_t)time(nullptr) - 8 * 86400 + 120);
    EXPECT_EQ(inChild([] {
                  plain(0);
                  return BVTraceGlobalOnOff.load() == 1 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(TraceFile::read(path).records(0).at(0).count, 2u);
}

// Anyone on the host can create files under /tmp: a link or a file of
// another user must not be written through.
TEST_F(FuncTraceTest, LinksAndForeignFilesAreNotUsed)
{
    const std::string real = path;
    // path is pointed at the link's target for a moment so that writeFile fills that one, then set
    // back to the name the tracer opens.
    path = dir + "/target";
    writeFile(kPatterns);
    const TraceFile before = TraceFile::read(path);
    ASSERT_EQ(symlink(path.c_str(), real.c_str()), 0);
    path = real;
    EXPECT_EQ(inChild([] {
                  plain(0);
                  return BVTraceGlobalOnOff.load() == 0 ? 0 : 1;
              }),
              0);
    // A tracer that followed the link would have entered its pid in the process table, so any use
    // of the target changes these bytes.
    EXPECT_EQ(TraceFile::read(dir + "/target").b, before.b);

    if (geteuid() != 0) {
        GTEST_SKIP() << "a file of another user needs root to make";
    }
    // The link has to go first, or writeFile would open through it and rewrite the target instead
    // of making a regular file.
    unlink(path.c_str());
    writeFile(kPatterns);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(inChild([] {
                  plain(0);
                  return BVTraceGlobalOnOff.load() == 0 ? 0 : 1;
              }),
              0);
}

TEST_F(FuncTraceTest, PatternsAreParsedInsideTheirPage)
{
    std::vector<unsigned char> pages(8192, 0);
    pages[0] = 1;
    const uint32_t now = (uint32_t)time(nullptr);
    memcpy(&pages[4], &now, 4);
    pages[10] = 0xFF; // 65,535 patterns claimed
    pages[11] = 0xFF;
    // Fills the header page to its last byte without a NUL; the first one comes at offset 4096, in
    // the process table, where parsing must not go.
    memset(&pages[20], 'e', 4096 - 20); // and none of them ends
    writeRaw(pages);
    EXPECT_EQ(inChild([] {
                  plain(0);
                  return BVTraceGlobalOnOff.load() == 1 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(TraceFile::read(path).pid(0), 0); // nothing matched, no entry taken
}

TEST_F(FuncTraceTest, PauseTimeIsLeftOut)
{
    writeFile(kPatterns);
    EXPECT_EQ(inChild([] {
                  if (BVTraceResume() != 0) {
                      return 1; // nothing paused yet
                  }
                  // A traced call comes before the pause because the thread's marks, which hold
                  // the pause stamp, are created by its first one.
                  plain(0);
                  BVTracePause();
                  spin();
                  const uint64_t paused = BVTraceResume();
                  // Resuming uses up the pause: the first call returns the cycles spent around
                  // spin, and a second one without a new pause returns 0.
                  return paused > 0 && BVTraceResume() == 0 ? 0 : 2;
              }),
              0);
}

} // namespace
