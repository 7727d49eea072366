/*
 * Drives the statistics tree through its public calls and checks return values, rendered text,
 * node structure and the exact warnings traced. Each fixture starts with no process tree and a
 * hand-moved clock; the first call that needs the tree makes it, and tear-down destroys it again.
 * Records are attached by address, so a test with records on its stack detaches them before it
 * returns, while the polling fixture keeps its records as members that outlive the tree. Polls
 * come either from a stepped timer group, where simulated seconds fire the timer, or from direct
 * calls to the poll function.
 */
#include "mechs/zo_stat.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "mechs/stat_test_util.h"

namespace
{

// Microseconds, moved only by the tests, so stopwatch results are exact and do not depend on how
// long a test runs.
uint64_t fakeNow = 0;

uint64_t fakeClock()
{
    return fakeNow;
}

constexpr uint64_t SEC = 1000000;

// Isolates the tests from one another: the tree and the stopwatch clock are process-wide, so both
// are reset before and after each test.
class StatTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // No tree yet, whatever other tests of this program left.
        zoStatisticsShutdown();
        // The clock starts away from zero because a stopwatch block uses 0 for "stopped" and
        // "never cleared"; a start taken at time 0 could not be told from no start.
        fakeNow = 1000 * SEC;
        zoStatisticsSetClock(fakeClock);
    }
    void TearDown() override
    {
        zoStatisticsShutdown();
        zoStatisticsSetClock(nullptr);
    }

    // Renders a record through the real formatter. Passing the end of the array as the limit
    // leaves room for the terminator, and 128 bytes hold the longest line the tests expect.
    static std::string format(const ZoStatistic *stat)
    {
        char text[128];
        zoStatisticFormat(stat, text, text + sizeof(text));
        return text;
    }
    // Reads the tree's own count, which leaves out the top node. It needs an existing tree, since
    // the root pointer is dereferenced unchecked.
    static uint32_t nodeCount()
    {
        return zoStatisticGetValue(&zoStatisticsGetRoot()->nodeCount, 0);
    }

    // Only warnings and worse are wanted by default, so that exact comparisons of captured text
    // are not disturbed by notices. A test that wants the poll's display lines raises the level
    // itself.
    LevelScope level{mechsLinkSupport_level, ZO_PRINTER_WARN};
};

TEST_F(StatTest, FirstUseMakesTheTreeWithMemoryStatistics)
{
    ASSERT_EQ(zoStatisticsGetRoot(), nullptr);
    // A NULL root selects the process's tree and makes it on demand, together with the memory
    // statistics. One call creates the three missing group nodes.
    ZoStatNode *node = zoStatisticMkPath(nullptr, "a.b.c");
    ASSERT_NE(node, nullptr);
    ZoStatistics *root = zoStatisticsGetRoot();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->top->path, "stats");
    EXPECT_STREQ(root->top->help, "Statistics tree");
    EXPECT_EQ(root->pollPeriod.load(), 5);
    for (const char *path : {"memory", "memory.used", "memory.unused", "memory.total"}) {
        EXPECT_NE(zoStatisticFindNode(root, path), nullptr) << path;
    }
    // The memory nodes are bound to records embedded in the root itself, not to separately
    // allocated ones.
    EXPECT_EQ(zoStatisticFindNode(root, "memory.used")->statistic, &root->memUsed);
    // memory and its three counters, then a, a.b and a.b.c.
    EXPECT_EQ(nodeCount(), 7u);
    EXPECT_STREQ(node->path, "a.b.c");
    EXPECT_STREQ(node->name, "c");
    EXPECT_STREQ(node->parent->path, "a.b");
    EXPECT_EQ(node->parent->parent->parent, root->top);

    // Asking for an existing path, in full or in part, gives back the same node and creates
    // nothing, hence the unchanged count below.
    EXPECT_EQ(zoStatisticMkPath(nullptr, "a.b.c"), node);
    EXPECT_EQ(zoStatisticMkPath(root, "a.b"), node->parent);
    EXPECT_EQ(nodeCount(), 7u);
    EXPECT_EQ(format(&root->nodeCount), "7 ");
}

TEST_F(StatTest, MkPathRefusesEmptySegmentsAndOverlongPaths)
{
    TraceCapture capture;
    // An empty segment is refused wherever it stands: in the middle, at the start, or as the
    // entire path.
    EXPECT_EQ(zoStatisticMkPath(nullptr, "a..b"), nullptr);
    EXPECT_EQ(zoStatisticMkPath(nullptr, ".a"), nullptr);
    EXPECT_EQ(zoStatisticMkPath(nullptr, ""), nullptr);
    // The boundary lies between 255 and 256 characters: the first length is still accepted, the
    // second is not.
    EXPECT_EQ(zoStatisticMkPath(nullptr, std::string(256, 'x').c_str()), nullptr);
    EXPECT_NE(zoStatisticMkPath(nullptr, std::string(255, 'x').c_str()), nullptr);
    EXPECT_TRUE(capture.contains("Failed to construct statistics node in zoStatMkPath 'a..b'\n"));
}

TEST_F(StatTest, DuplicateAttachLeavesTheSecondRecordReusable)
{
    ZoStatNode *links = zoStatisticMkPath(nullptr, "io.session.links");
    // The braces zero the record, which is the state attaching requires: no node, kind 0. An
    // uninitialised record on the stack could look attached.
    ZoStatistic first{};
    ZoStatistic second{};
    ZoStatNode *node =
        zoStatisticAttach(links, zoStatParent, "linkcount", 0, 0, zoStatCounter, &first);
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->path, "io.session.links.linkcount");
    // Taken after the first attach, so that the refused second one can be shown to add no node.
    uint32_t count = nodeCount();

    TraceCapture capture;
    // A stopwatch allocates its block when it is put into its kind: the
    // refusal must give it back (the sanitizer build reports a leak).
    EXPECT_EQ(zoStatisticAttach(links, zoStatParent, "linkcount", 0, 0, zoStatStopwatch, &second),
              nullptr);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"Statistic already defined linkcount\n"});
    EXPECT_EQ(nodeCount(), count);
    EXPECT_EQ(zoStatisticFindNode(zoStatisticsGetRoot(), "io.session.links.linkcount"), node);
    EXPECT_EQ(node->statistic, &first);
    EXPECT_EQ(first.node.load(), node);
    // After the refusal the second record is back to its zeroed state. That is what lets the same
    // record be attached under another name below.
    EXPECT_EQ(second.node.load(), nullptr);
    EXPECT_EQ(second.tag.load(), zoStatVoid);
    EXPECT_EQ(second.value[0].load(), 0u);
    EXPECT_EQ(zoStatisticEnabled(&second), 0);

    ZoStatNode *again =
        zoStatisticAttach(links, zoStatParent, "other", 0, 0, zoStatStopwatch, &second);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(zoStatisticEnabled(&second), 1);
    // The tree holds the addresses of these local records, and the fixture destroys the tree only
    // after the test body has returned. Without the detaches it would then reach into dead stack
    // memory.
    EXPECT_EQ(zoStatisticDetach(&second), 0);
    EXPECT_EQ(zoStatisticDetach(&first), 0);
}

TEST_F(StatTest, AttachRefusals)
{
    ZoStatNode *group = zoStatisticMkPath(nullptr, "g");
    ZoStatistic stat{};
    TraceCapture capture;
    // Relations 0 and 3 are refused without a word.
    EXPECT_EQ(zoStatisticAttach(group, 0, "x", 0, 0, zoStatCounter, &stat), nullptr);
    EXPECT_EQ(zoStatisticAttach(group, 3, "x", 0, 0, zoStatCounter, &stat), nullptr);
    EXPECT_TRUE(capture.lines.empty());

    // NULL stands for the top node, which has no parent to put a sibling under. Passing NULL and
    // passing the top node explicitly are both refused, but at different checks, so the texts
    // differ.
    EXPECT_EQ(zoStatisticAttach(nullptr, zoStatSibling, "x", 0, 0, zoStatCounter, &stat), nullptr);
    EXPECT_EQ(zoStatisticAttach(zoStatisticsGetRoot()->top, zoStatSibling, "x", 0, 0, zoStatCounter,
                                &stat),
              nullptr);
    // A record can be refused for two reasons that share one message: this one already has a node,
    // while the next one has no node but already has a kind.
    ZoStatistic bound{};
    ASSERT_NE(zoStatisticAttach(group, zoStatParent, "bound", 0, 0, zoStatCounter, &bound),
              nullptr);
    EXPECT_EQ(zoStatisticAttach(group, zoStatParent, "again", 0, 0, zoStatCounter, &bound),
              nullptr);
    ZoStatistic kinded{};
    zoStatisticInitialize(&kinded, zoStatRate);
    EXPECT_EQ(zoStatisticAttach(group, zoStatParent, "kinded", 0, 0, zoStatRate, &kinded), nullptr);
    // The comparison is exact, so it also shows that the successful attach in between traced
    // nothing.
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                   "relation should be zoStatParent\n",
                                   "groupP is NULL or pattern is not STATNODEPATTERN\n",
                                   "tag is not zoStatVoid or node is not NULL\n",
                                   "tag is not zoStatVoid or node is not NULL\n",
                               }));
    EXPECT_EQ(stat.node.load(), nullptr);
    zoStatisticDetach(&bound);
}

TEST_F(StatTest, SiblingsAndIdNamedNodes)
{
    ZoStatNode *group = zoStatisticMkPath(nullptr, "io.conn.pet");
    ZoStatistic a{};
    ZoStatistic b{};
    ZoStatistic c{};
    // An unnamed node is named by its id in hexadecimal and takes the flags.
    ZoStatNode *na =
        zoStatisticAttach(group, zoStatParent, nullptr, 0x81000102, 0x48, zoStatCounter, &a);
    ASSERT_NE(na, nullptr);
    EXPECT_STREQ(na->name, "81000102");
    EXPECT_STREQ(na->path, "io.conn.pet.81000102");
    EXPECT_EQ(na->id, 0x81000102u);
    EXPECT_EQ(na->flags, 0x48u);
    // A named node starts with no flags whatever is passed.
    ZoStatNode *nb = zoStatisticAttach(na, zoStatSibling, "named", 7, 0x48, zoStatCounter, &b);
    ASSERT_NE(nb, nullptr);
    EXPECT_EQ(nb->flags, 0u);
    EXPECT_EQ(nb->parent, group);
    // The reference node is the first child, yet the new sibling goes to the end of the parent's
    // list, behind "named", and not directly after its reference.
    ZoStatNode *nc = zoStatisticAttach(na, zoStatSibling, nullptr, 0xab, 0, zoStatCounter, &c);
    ASSERT_NE(nc, nullptr);
    // Children keep attach order.
    std::vector<std::string> names;
    // The chain is circular and its head sits inside the parent node, so the walk ends on reaching
    // the head again. The head itself carries no child and must not be read as one.
    for (ZoChain *l = zoChainNext(&group->children); l != &group->children; l = zoChainNext(l)) {
        names.emplace_back(static_cast<ZoStatNode *>(zoChainPayload(l))->name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"81000102", "named", "ab"}));
    zoStatisticDetach(&a);
    zoStatisticDetach(&b);
    zoStatisticDetach(&c);
}

TEST_F(StatTest, KindsKeepLimitsSetBeforeAttachAndDetachClearsThem)
{
    ZoStatNode *group = zoStatisticMkPath(nullptr, "k");
    ZoStatistic limit{};
    // Attaching a limit clears only the current value, so 99 becomes 0 while both bounds survive.
    // This lets an owner set its bounds before the record becomes visible to the poll. The text
    // gives low, current and high, and the bound stored as the low 32 bits of -5 is read back
    // signed.
    zoStatisticSetValue(&limit, 0, 99);
    zoStatisticSetValue(&limit, 1, static_cast<uint32_t>(-5));
    zoStatisticSetValue(&limit, 2, 10);
    ASSERT_NE(zoStatisticAttach(group, zoStatParent, "limit", 0, 0, zoStatLimit, &limit), nullptr);
    EXPECT_EQ(format(&limit), "-5:0:10 ");

    // Unlike a limit, a timestamp has no settings to keep, so attaching it clears all three words.
    ZoStatistic stamp{};
    zoStatisticSetValue(&stamp, 0, 1);
    zoStatisticSetValue(&stamp, 1, 2);
    zoStatisticSetValue(&stamp, 2, 3);
    ASSERT_NE(zoStatisticAttach(group, zoStatParent, "stamp", 0, 0, zoStatTimestamp, &stamp),
              nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(zoStatisticGetValue(&stamp, i), 0u);
    }

    EXPECT_EQ(zoStatisticDetach(&limit), 0);
    EXPECT_EQ(limit.tag.load(), zoStatVoid);
    EXPECT_EQ(limit.node.load(), nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(zoStatisticGetValue(&limit, i), 0u);
    }
    zoStatisticDetach(&stamp);
}

TEST_F(StatTest, DetachRemovesTheWholeSubtree)
{
    ZoStatNode *top = zoStatisticMkPath(nullptr, "sub");
    // Counted once "sub" exists, so the difference of five below is grp, count, inner, sw and at.
    uint32_t before = nodeCount();
    ZoStatistic group{};
    ZoStatistic counter{};
    ZoStatistic watch{};
    ZoStatistic avtime{};
    // Kind 0 is allowed here: the node gets the record, which then serves as a handle for
    // detaching the entire group, though it never counts as enabled.
    ZoStatNode *g = zoStatisticAttach(top, zoStatParent, "grp", 0, 0, zoStatVoid, &group);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(zoStatisticEnabled(&group), 0); // a group's record has no kind
    ASSERT_NE(zoStatisticAttach(g, zoStatParent, "count", 0, 0, zoStatCounter, &counter), nullptr);
    // The path runs through the attached group node and adds only "inner", which has no record of
    // its own and can be removed only along with a node above it.
    ZoStatNode *inner = zoStatisticMkPath(nullptr, "sub.grp.inner");
    ASSERT_NE(inner, nullptr);
    ASSERT_NE(zoStatisticAttach(inner, zoStatParent, "sw", 0, 0, zoStatStopwatch, &watch), nullptr);
    ASSERT_NE(zoStatisticAttach(inner, zoStatParent, "at", 0, 0, zoStatAvTime, &avtime), nullptr);
    EXPECT_EQ(nodeCount(), before + 5);
    zoStatisticAdd(&counter, 3);

    // One detach takes down everything below grp, including the nodes whose records belong to
    // others. Those owners find their records unattached, so they must check for enabled before
    // relying on them.
    EXPECT_EQ(zoStatisticDetach(&group), 0);
    EXPECT_EQ(nodeCount(), before);
    // For the stopwatch and the average time the first word held a pointer to a block owned by the
    // record; reading 0 shows that no stale pointer is left behind.
    for (ZoStatistic *s : {&group, &counter, &watch, &avtime}) {
        EXPECT_EQ(s->node.load(), nullptr);
        EXPECT_EQ(s->tag.load(), zoStatVoid);
        EXPECT_EQ(s->value[0].load(), 0u);
    }
    ZoStatistics *root = zoStatisticsGetRoot();
    for (const char *path : {"sub.grp", "sub.grp.count", "sub.grp.inner", "sub.grp.inner.sw"}) {
        EXPECT_EQ(zoStatisticFindNode(root, path), nullptr) << path;
    }
    // The parent stays, with an empty child list, because the detach starts at the record's own
    // node.
    EXPECT_NE(zoStatisticFindNode(root, "sub"), nullptr);
    EXPECT_TRUE(zoChainEmpty(&top->children));
}

TEST_F(StatTest, RecordLifecycleValidation)
{
    TraceCapture capture;
    ZoStatistic *stat = zoStatisticConstruct(zoStatRate);
    ASSERT_NE(stat, nullptr);
    EXPECT_EQ(stat->tag.load(), zoStatRate);
    // A record can take a kind only from kind 0. It has to be cleaned up first, which is why the
    // same call with another kind succeeds two lines further on.
    EXPECT_EQ(zoStatisticInitialize(stat, zoStatCounter), -1);
    EXPECT_EQ(zoStatisticCleanup(stat), 0);
    EXPECT_EQ(zoStatisticInitialize(stat, zoStatAvTime), 0);
    // A NULL record is accepted and gives a node without a measurement; it has nothing to do with
    // the constructed record above.
    ASSERT_NE(zoStatisticAttach(zoStatisticMkPath(nullptr, "life"), zoStatParent, "x", 0, 0,
                                zoStatCounter, nullptr),
              nullptr);
    EXPECT_EQ(zoStatisticCleanup(nullptr), -1);
    EXPECT_EQ(zoStatisticDestruct(stat), 0); // frees the average-time block too
    EXPECT_EQ(zoStatisticDestruct(nullptr), -1);

    ZoStatistic *attached = zoStatisticConstruct(zoStatVoid);
    ASSERT_NE(zoStatisticAttach(zoStatisticMkPath(nullptr, "life"), zoStatParent, "y", 0, 0,
                                zoStatStopwatch, attached),
              nullptr);
    // Cleaning up an attached record is refused because its node would keep pointing at it.
    // Destructing does work, as it detaches the record first, and the look-up below confirms that
    // the node is gone.
    EXPECT_EQ(zoStatisticCleanup(attached), -1);
    EXPECT_EQ(zoStatisticDestruct(attached), 0);
    EXPECT_EQ(zoStatisticFindNode(zoStatisticsGetRoot(), "life.y"), nullptr);

    std::vector<std::string> texts = capture.texts();
    // Four calls above return -1 but three texts are expected, so one refusal is silent. Only the
    // start of each text is compared, since a source position follows it.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0].find("Validate failed for expression ((stat->node == 0) && (stat->tag == "
                            "zoStatVoid)), at file "),
              0u);
    EXPECT_EQ(texts[1].find("Validate failed for expression (stat != NULL && stat->node == 0)"),
              0u);
    EXPECT_EQ(texts[2].find("Validate failed for expression (stat != NULL && stat->node == 0)"),
              0u);
}

TEST_F(StatTest, HelpTexts)
{
    ZoStatistic stat{};
    TraceCapture capture;
    EXPECT_EQ(zoStatisticDefineHelp(nullptr, "x"), -1);
    // The help text is kept in the node, so a record without one has no place for it. Once set,
    // the first text stands and a second is refused.
    EXPECT_EQ(zoStatisticDefineHelp(&stat, "x"), -1);
    ZoStatNode *node =
        zoStatisticAttach(zoStatisticMkPath(nullptr, "h"), zoStatParent, "c", 0, 0, 1, &stat);
    EXPECT_EQ(zoStatisticDefineHelp(&stat, "counts"), 0);
    EXPECT_EQ(zoStatisticDefineHelp(&stat, "again"), -1);
    EXPECT_STREQ(node->help, "counts");
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{
                  "Statistics module cannot add a help string to an unattached statistic\n",
                  "Redefinition of help string for 'h.c'\n"}));
    zoStatisticDetach(&stat);
}

TEST_F(StatTest, DisplayOfEveryKind)
{
    ZoStatNode *group = zoStatisticMkPath(nullptr, "show");
    struct Case {
        const char *name;
        uint32_t kind;
        uint32_t words[3];
        std::string expected;
    };
    // Expected texts at the default period of 5 s. Divisions drop the fraction: the average 10 / 4
    // prints 2, and with no samples it prints 0 instead of dividing by zero. A rate prints the
    // last period first, 50 / 5 = 10, then the running one, 10 / 5 = 2. A limit prints low,
    // current, high, so its words appear in a different order from storage.
    const Case cases[] = {
        {"counter", zoStatCounter, {7, 0, 0}, "7 "},
        {"double", zoStatDoubleCounter, {3, 4, 0}, "3:4 "},
        {"limit", zoStatLimit, {static_cast<uint32_t>(-1), 0, 10}, "0:-1:10 "},
        {"watchdog", zoStatWatchdog, {3, 12, 0}, "3:12 "},
        // 50 events in the last 5 s period, 10 so far in this one.
        {"rate", zoStatRate, {10, 50, 0}, "10:2 "},
        {"average", zoStatAverage, {10, 4, 0}, " av:2 accum:10 N:4"},
        {"noaverage", zoStatAverage, {0, 0, 0}, " av:0 accum:0 N:0"},
        {"timestamp", zoStatTimestamp, {1700000000, 0, 0}, "2023/11/14  22:13:20 "},
        {"void", zoStatVoid, {5, 5, 5}, ""},
    };
    // Sized once and never grown, because the tree keeps the address of each element and a
    // reallocation would leave it dangling.
    std::vector<ZoStatistic> stats(sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < stats.size(); ++i) {
        const Case &c = cases[i];
        ASSERT_NE(zoStatisticAttach(group, zoStatParent, c.name, 0, 0, c.kind, &stats[i]), nullptr);
        // The words are set after attaching, since attaching would clear at least the current
        // value.
        for (int w = 0; w < 3; ++w) {
            zoStatisticSetValue(&stats[i], w, c.words[w]);
        }
        EXPECT_EQ(format(&stats[i]), c.expected) << c.name;
    }

    // An unattached rate, or a period of 0, divides by 1.
    ZoStatistic loose{};
    zoStatisticInitialize(&loose, zoStatRate);
    zoStatisticSetValue(&loose, 0, 10);
    zoStatisticSetValue(&loose, 1, 50);
    EXPECT_EQ(format(&loose), "50:10 ");
    // Stored directly because no timer is running here; element 4 is the rate case, whose raw
    // counts 50 and 10 now appear undivided.
    zoStatisticsGetRoot()->pollPeriod.store(0);
    EXPECT_EQ(format(&stats[4]), "50:10 ");
    zoStatisticsGetRoot()->pollPeriod.store(5);

    ZoStatistic ext{};
    zoStatisticInitialize(&ext, zoStatExtCounter);
    // With no variable bound the counter reads as -1, printed unsigned as 4294967295. Once bound,
    // the text follows the owner's int at the moment of formatting.
    EXPECT_EQ(format(&ext), "4294967295 ");
    int owned = 42;
    EXPECT_EQ(zoStatExtCounterBind(&ext, &owned), &owned);
    EXPECT_EQ(format(&ext), "42 ");

    ZoStatistic corrupt{};
    // One past the last known kind, 11. An unknown tag renders as empty text instead of being
    // interpreted.
    corrupt.tag.store(12);
    EXPECT_EQ(format(&corrupt), "");
    EXPECT_STREQ(zoStatKindName(12), "-corrupt-");
    EXPECT_EQ(format(nullptr), "");

    // The text is cut to the buffer and always terminated.
    char small[4] = {'x', 'x', 'x', 'x'};
    // Four bytes take three characters and the terminator. The result points at the terminator, so
    // a caller can append from there.
    char *end = zoStatisticFormat(&stats[5], small, small + sizeof(small));
    EXPECT_STREQ(small, " av");
    EXPECT_EQ(end, small + 3);
    // An empty range has no room even for a terminator, so nothing may be written: the blank left
    // by the previous call must still be there.
    EXPECT_EQ(zoStatisticFormat(&stats[0], small, small), small);
    EXPECT_EQ(small[0], ' ');
    for (ZoStatistic &s : stats) {
        zoStatisticDetach(&s);
    }
}

TEST_F(StatTest, KindNames)
{
    // The position in this list is the kind's tag value, so the order has to match the
    // enumeration.
    const char *names[] = {"-nostat-", "counter",   "ext counter", "double counter",
                           "state",    "limit",     "watchdog",    "rate",
                           "average",  "stopwatch", "timestamp",   "average time"};
    for (uint32_t kind = 0; kind < 12; ++kind) {
        EXPECT_STREQ(zoStatKindName(kind), names[kind]);
    }
}

TEST_F(StatTest, StopwatchAndAverageTime)
{
    ZoStatistic watch{};
    ZoStatistic average{};
    zoStatisticInitialize(&watch, zoStatStopwatch);
    zoStatisticInitialize(&average, zoStatAvTime);

    // Clearing sets the reference that "Total" counts from. The 100 s before the start therefore
    // belong to the total but not to the timed part.
    zoStatStopwatchClear(&watch);
    fakeNow += 100 * SEC;
    zoStatStopwatchStart(&watch);
    fakeNow += 65 * SEC;
    EXPECT_EQ(zoStatStopwatchStop(&watch), 65 * SEC);
    // Brings the time since the clear to 100 + 65 + 3560 = 3725 s, or 1:02:05. Less the 65 s
    // timed, 3660 s remain, or 1:01:00.
    fakeNow += 3725 * SEC - 165 * SEC;
    // Cleared 3,725 s ago, timed 65 s.
    EXPECT_EQ(format(&watch), "Total 1:02:05 Timed 0:01:05 Remains 1:01:00 ");

    uint32_t seconds = 0;
    uint32_t micros = 0;
    zoStatUnpackStopwatch(65 * SEC + 17, &seconds, &micros);
    EXPECT_EQ(seconds, 65u);
    EXPECT_EQ(micros, 17u);
    // Either output may be left out by passing NULL.
    zoStatUnpackStopwatch(5, nullptr, nullptr);

    EXPECT_EQ(format(&average), "N:0 total: 0:00:00 av: 0:00:00,0");
    EXPECT_EQ(zoStatAvTimeGetAvTimeIn(&average), 0);
    EXPECT_EQ(zoStatAvTimeAddWatch(&average, &watch), 65 * SEC);
    // The timed sum carries on across starts, and adding a watch takes the full sum. Without this
    // clear the second sample would contain the first 65 s again.
    zoStatStopwatchClear(&watch);
    zoStatStopwatchStart(&watch);
    fakeNow += 3600 * SEC + 250000;
    zoStatStopwatchStop(&watch);
    zoStatAvTimeAddWatch(&average, &watch);
    EXPECT_EQ(zoStatAvTimeGetSamples(&average), 2u);
    EXPECT_EQ(zoStatAvTimeGetTimeIn(&average), 3665 * SEC + 250000);
    // Two samples of 65 s and 3600.25 s give 3665.25 s. Half of that is 1832.625 s, shown as
    // 0:30:32 and 625000 microseconds.
    EXPECT_EQ(zoStatAvTimeGetAvTimeIn(&average), static_cast<int64_t>((3665 * SEC + 250000) / 2));
    EXPECT_EQ(format(&average), "N:2 total: 1:01:05 av: 0:30:32,625000");
    // The first word of this kind holds the block's address, and the outgoing time has no adding
    // function: the owner writes it in the block. It shares the sample count, so 10 / 2 gives 5.
    reinterpret_cast<ZoStatAvTimeBlock *>(average.value[0].load())->timeOut = 10;
    EXPECT_EQ(zoStatAvTimeGetTimeOut(&average), 10u);
    EXPECT_EQ(zoStatAvTimeGetAvTimeOut(&average), 5);
    zoStatAvTimeClear(&average);
    EXPECT_EQ(zoStatAvTimeGetSamples(&average), 0u);

    // A wrong kind is warned about and the work is done anyway.
    TraceCapture capture;
    ZoStatistic stamp{};
    zoStatTimestampMark(&stamp); // kind 0 is left alone
    EXPECT_EQ(zoStatisticGetValue(&stamp, 0), 0u);
    // With a kind set, even a wrong one, the mark warns and still writes the time; with kind 0 it
    // did neither.
    zoStatisticInitialize(&stamp, zoStatCounter);
    zoStatTimestampMark(&stamp);
    EXPECT_NE(zoStatisticGetValue(&stamp, 0), 0u);
    zoStatAvTimeClear(&watch);
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"tag is not equal to zoStatTimestamp\n",
                                                         "tag is not equal to zoStatAvTime\n"}));
    zoStatisticCleanup(&stamp);
    zoStatisticCleanup(&watch);
    zoStatisticCleanup(&average);
}

TEST_F(StatTest, StateNames)
{
    // Three entries cover the values 0 to 2, so adding a name for 3 is out of bounds. Naming a
    // value twice replaces the name and is traced.
    ZoStatStateNameTbl *table = zoStatStateNameTblConstruct(3);
    ASSERT_NE(table, nullptr);
    TraceCapture capture;
    EXPECT_EQ(zoStatStateNameAdd(table, 0, "down"), 0);
    EXPECT_EQ(zoStatStateNameAdd(table, 1, "up"), 0);
    EXPECT_EQ(zoStatStateNameAdd(table, 1, "running"), 0);
    EXPECT_EQ(zoStatStateNameAdd(table, 3, "beyond"), -1);

    ZoStatistic state{};
    zoStatisticInitialize(&state, zoStatState);
    EXPECT_EQ(format(&state), "-undefined- ");
    int value = 1;
    zoStatSetStateNameTbl(&state, table);
    // The record keeps the variable's address, so later assignments to value show at the next
    // look-up without any further call.
    zoStatSetStateVariable(&state, &value);
    EXPECT_EQ(format(&state), "running ");
    // Value 2 lies within the table but was never given a name. Value 3 equals the count and -1 is
    // negative, so both are invalid and must not index the table.
    value = 2;
    EXPECT_STREQ(zoStatGetStateName(&state), "-noname");
    value = 3;
    EXPECT_STREQ(zoStatGetStateName(&state), "-invalid-");
    value = -1;
    EXPECT_STREQ(zoStatGetStateName(&state), "-invalid-");
    // Unbinding is allowed though traced. It also has to come before the table is destroyed below,
    // because the record only borrows it.
    zoStatSetStateNameTbl(&state, nullptr);
    EXPECT_STREQ(zoStatGetStateName(&state), "-undefined-");
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                   "State name 1 redefined up -->> running\n",
                                   "State name value out of bounds 3 >= 3\n",
                                   "Binding NULL state name table\n",
                               }));
    zoStatStateNameTblDestruct(table);
    zoStatStateNameTblDestruct(nullptr);
    zoStatisticCleanup(&state);
}

TEST_F(StatTest, WalkOrdersAndDepth)
{
    zoStatisticMkPath(nullptr, "w.a.x");
    zoStatisticMkPath(nullptr, "w.b");
    ZoStatNode *w = zoStatisticFindNode(zoStatisticsGetRoot(), "w");
    // The lambda captures nothing, as the visitor is a plain function pointer; the result list
    // travels through the context argument.
    auto visit = [](ZoStatNode *node, int depth, void *context) {
        static_cast<std::vector<std::string> *>(context)->push_back(std::string(node->path) + "@" +
                                                                    std::to_string(depth));
        return 0;
    };
    std::vector<std::string> seen;
    // A limit of 1 reaches two levels below the start, so w.a.x at depth 2 is visited. With the
    // limit 0 used next, the walk ends at depth 1.
    EXPECT_EQ(zoStatWalk(w, 1, 0, zoStatPostOrder, visit, &seen), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"w.a.x@2", "w.a@1", "w.b@1", "w@0"}));
    seen.clear();
    EXPECT_EQ(zoStatWalk(w, 0, 0, zoStatPreOrder, visit, &seen), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"w@0", "w.a@1", "w.b@1"}));

    auto stopAtA = [](ZoStatNode *node, int, void *) {
        return std::string(node->name) == "a" ? 1 : 0;
    };
    // The visitor returns 1 at w.a, but the walk from w reports -1 in either order, so callers
    // cannot recover the visitor's own number.
    EXPECT_EQ(zoStatWalk(w, 5, 0, zoStatPreOrder, stopAtA, nullptr), -1);
    EXPECT_EQ(zoStatWalk(w, 5, 0, zoStatPostOrder, stopAtA, nullptr), -1);
}

// Adds a running poll to the base fixture. The timer group is stepped by hand, and each step
// returns how many times the timer fired.
class StatPollTest : public StatTest
{
  protected:
    void SetUp() override
    {
        StatTest::SetUp();
        group = zoStatisticMkPath(nullptr, "x");
        ASSERT_EQ(zoStatisticsStartTimer(&timers.view), 0);
        ASSERT_TRUE(timers.timer.armed);
        EXPECT_EQ(timers.timer.duration, 5 * SEC);
        EXPECT_EQ(timers.timer.arg, 1u);
        EXPECT_EQ(timers.timer.opaque, zoStatisticsGetRoot());
    }
    // Sets the flags on the node afterwards, because a named node ignores the flags passed when
    // attaching.
    ZoStatNode *attach(const char *name, uint32_t kind, ZoStatistic *stat, uint32_t flags = 0)
    {
        ZoStatNode *node = zoStatisticAttach(group, zoStatParent, name, 0, 0, kind, stat);
        node->flags = flags;
        return node;
    }
    // A member, so that it still exists when tear-down destroys the tree, which destroys its poll
    // timer through this group.
    SteppedTimerGroup timers;
    ZoStatNode *group = nullptr;
    // Records outlive the tree, which the fixture's tear-down destroys.
    ZoStatistic dog{};
    ZoStatistic quiet{};
    ZoStatistic limit{};
    ZoStatistic unwatched{};
    ZoStatistic rate{};
    ZoStatistic shown{};
};

TEST_F(StatPollTest, WatchdogTimesOutAtTheThirdPoll)
{
    // The limit is set before attaching, which keeps it. Each poll then adds the 5 s period to the
    // age: 5, 10, 15. The first age above 12 comes with the third poll.
    zoStatisticSetValue(&dog, 1, 12);
    attach("dog", zoStatWatchdog, &dog, ZO_STAT_FLAG_WATCH);
    zoStatisticSetValue(&quiet, 1, 1);
    attach("quiet", zoStatWatchdog, &quiet); // no +w: ages, never reports

    TraceCapture capture;
    EXPECT_EQ(timers.step(4), 0);
    EXPECT_EQ(timers.step(1), 1);
    EXPECT_EQ(timers.step(5), 1);
    EXPECT_TRUE(capture.lines.empty());
    EXPECT_EQ(format(&dog), "10:12 ");
    EXPECT_EQ(timers.step(5), 1);
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].text, "Stat watchdog timeout 15 > 12 : x.dog\n");
    EXPECT_EQ(capture.lines[0].level, ZO_PRINTER_WARN);
    EXPECT_EQ(zoStatisticGetValue(&quiet, 0), 15u);

    // The owner's reset starts the count again.
    zoStatisticSetValue(&dog, 0, 0);
    capture.clear();
    timers.step(10);
    EXPECT_TRUE(capture.lines.empty());
}

TEST_F(StatPollTest, WatchdogWithFatalEndsTheProcess)
{
    zoStatisticSetValue(&dog, 1, 12);
    attach("dog", zoStatWatchdog, &dog, ZO_STAT_FLAG_WATCH | ZO_STAT_FLAG_FATAL);
    // Two polls leave the age at 10, still within the limit; the next reaches 15. The death check
    // runs that last step in a child process, so this process and its tree carry on.
    timers.step(10);
    EXPECT_DEATH(timers.step(5), "Stat limit exceeded x.dog");
}

TEST_F(StatPollTest, LimitsRatesAndDisplay)
{
    zoStatisticSetValue(&limit, 1, 0);
    zoStatisticSetValue(&limit, 2, 10);
    attach("limit", zoStatLimit, &limit, ZO_STAT_FLAG_WATCH);
    zoStatisticSetValue(&unwatched, 2, 10);
    attach("unwatched", zoStatLimit, &unwatched);
    // Set after attaching, which would have zeroed it. The value 50 is far above the limit of 10,
    // but without the watch flag nothing is reported.
    zoStatisticSetValue(&unwatched, 0, 50);
    attach("rate", zoStatRate, &rate);
    attach("shown", zoStatCounter, &shown, ZO_STAT_FLAG_DISPLAY);
    zoStatisticSetValue(&shown, 0, 7);

    // Display lines are notices, which the fixture's warning level would suppress.
    mechsLinkSupport_level.store(ZO_PRINTER_INFO);
    TraceCapture capture;
    zoStatisticSetValue(&limit, 0, 11);
    zoStatisticAdd(&rate, 50);
    timers.step(5);
    zoStatisticSetValue(&limit, 0, static_cast<uint32_t>(-1));
    zoStatisticAdd(&rate, 10);
    timers.step(5);
    zoStatisticSetValue(&limit, 0, 10);
    zoStatisticAdd(&rate, 10);
    // The first 50 events have already rolled out. Each period now holds 10 events, and 10 / 5
    // gives 2 for both.
    EXPECT_EQ(format(&rate), "2:2 ");
    // Within a poll the lines follow attach order, limit before shown. Rates roll over without
    // tracing anything.
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                   "Stat limit overflow 11 > 10 : x.limit\n",
                                   "statistic: counter x.shown 7 \n",
                                   "Stat limit underflow -1 > 0 : x.limit\n",
                                   "statistic: counter x.shown 7 \n",
                               }));
    EXPECT_EQ(capture.lines[0].level, ZO_PRINTER_WARN);
    EXPECT_EQ(capture.lines[1].level, ZO_PRINTER_NOTICE);
}

TEST_F(StatPollTest, PeriodChangesAndPollingOff)
{
    zoStatisticSetValue(&dog, 1, 1000);
    attach("dog", zoStatWatchdog, &dog);
    attach("rate", zoStatRate, &rate);
    ZoStatistics *root = zoStatisticsGetRoot();

    // The timer is re-armed at once with the new period, and the next poll ages the watchdog by 10
    // instead of 5.
    zoStatisticsSetPollPeriod(root, 10);
    EXPECT_EQ(timers.timer.duration, 10 * SEC);
    EXPECT_EQ(timers.step(9), 0);
    EXPECT_EQ(timers.step(1), 1);
    EXPECT_EQ(zoStatisticGetValue(&dog, 0), 10u);

    // A period of 0 disarms the timer, so even 60 s bring no poll. Events still accumulate in the
    // running period and are displayed undivided, as 17.
    zoStatisticsSetPollPeriod(root, 0);
    EXPECT_FALSE(timers.timer.armed);
    EXPECT_EQ(timers.step(60), 0);
    zoStatisticAdd(&rate, 17);
    EXPECT_EQ(format(&rate), "0:17 ");

    // Starting the timer again keeps the one timer and resets the period.
    zoStatisticsSetPollPeriod(root, 3);
    EXPECT_EQ(zoStatisticsStartTimer(&timers.view), 0);
    EXPECT_EQ(root->pollPeriod.load(), 5);
}

TEST_F(StatTest, StartTimerAloneMakesABareTree)
{
    SteppedTimerGroup timers;
    // Starting the timer makes a tree when there is none, but without the memory nodes that the
    // on-demand start-up adds.
    ASSERT_EQ(zoStatisticsStartTimer(&timers.view), 0);
    ZoStatistics *root = zoStatisticsGetRoot();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(zoStatisticFindNode(root, "memory"), nullptr);
    EXPECT_EQ(timers.step(5), 1);
    // Called here and not left to tear-down, because the timer group is local and the tree must
    // destroy its timer while the group still exists.
    zoStatisticsShutdown();
    EXPECT_TRUE(timers.timer.destroyed);
    EXPECT_EQ(zoStatisticsStartTimer(nullptr), -1);
}

// Checks the lock-free contract between an owner thread and the poll: owners update words without
// the mutex while another thread rolls them over.
TEST_F(StatTest, OwnersCountWhileThePollRuns)
{
    ZoStatNode *group = zoStatisticMkPath(nullptr, "mt");
    ZoStatistic rate{};
    ZoStatistic dog{};
    ZoStatistic counter{};
    zoStatisticAttach(group, zoStatParent, "rate", 0, 0, zoStatRate, &rate);
    zoStatisticAttach(group, zoStatParent, "dog", 0, 0, zoStatWatchdog, &dog);
    zoStatisticAttach(group, zoStatParent, "count", 0, 0, zoStatCounter, &counter);
    constexpr int EVENTS = 20000;
    std::thread owner([&] {
        for (int i = 0; i < EVENTS; ++i) {
            if (zoStatisticEnabled(&rate)) {
                zoStatisticAdd(&rate, 1);
            }
            zoStatisticAdd(&counter, 1);
            // The owner's reset may land between the poll's steps, so the watchdog's final value
            // is not predictable and is not checked.
            zoStatisticSetValue(&dog, 0, 0);
        }
    });
    uint32_t rolled = 0;
    // Each poll replaces the last period's count, so it has to be read before the next poll. The
    // sum is exact only because no other thread polls this tree.
    for (int i = 0; i < 50; ++i) {
        zoStatisticsPoll(zoStatisticsGetRoot(), 1);
        rolled += zoStatisticGetValue(&rate, 1);
    }
    owner.join();
    // Collects the events counted after the loop's final poll; joining first guarantees that no
    // more are added.
    zoStatisticsPoll(zoStatisticsGetRoot(), 1);
    rolled += zoStatisticGetValue(&rate, 1);
    // No event is lost between the running and the last period.
    EXPECT_EQ(rolled, static_cast<uint32_t>(EVENTS));
    EXPECT_EQ(format(&counter), std::to_string(EVENTS) + " ");
    zoStatisticDetach(&rate);
    zoStatisticDetach(&dog);
    zoStatisticDetach(&counter);
}

} // namespace
