/*
 * Runs the stats entries and the stats command against a small tree with known values and compares
 * return codes and answer texts. SetUp builds the tree, which also brings the console context into
 * being, and TearDown drops both. The tests reach the handlers in two ways: entry() and command()
 * call a handler directly with the context, while line() sends a typed line through the debug
 * console, its module lookup included. Answers collect in the shared console member. Several tests
 * are tables of steps run in order on one context, so the default path, flags or timer period left
 * by one step is the input of the next.
 */
#include "mechs/stat_console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "mechs/debug_console.h"
#include "mechs/response_capture.h"
#include "mechs/stat_test_util.h"

namespace
{

using Pieces = std::vector<std::string>;

// One console line through one entry and what it answers.
struct EntryStep {
    ZoCmdHandler handler;
    // Starts at the entry name; entry() puts "stats " in front, so that argv[0] and argv[1] are
    // what the handlers expect.
    std::string words;
    int result;
    // Compared as a whole list, so the split into pieces counts as well as the text. One piece may
    // hold several lines, and an empty list demands that the handler answers nothing.
    Pieces pieces;
};

// Owns the statistics that the tree nodes refer to, so the tree has to be gone before this object
// is. The node pointers and userdata belong to the current tree and are stale after a shut-down.
class StatConsoleTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A tree of its own: other tests of this program leave their nodes.
        zoStatisticsShutdown();
        // Without this, each value or list line would cost its pause of 10 ms. The returned
        // previous pause is kept because the setting outlives the fixture.
        savedPause = zoStatisticsSetLinePause(0);
        // Makes the missing nodes on the way, io and io.session included, and returns the last
        // one. These path nodes carry no statistic, which is why they print without a value and as
        // "-nostat-".
        links = zoStatisticMkPath(nullptr, "io.session.links");
        ASSERT_NE(links, nullptr);
        linkcount = zoStatisticAttach(links, zoStatParent, "linkcount", 0, 0, zoStatCounter,
                                      &linkcountStat);
        // Gives the depth tests something to cut off: seen from io.session, deep is on the second
        // level and deeper on the third, one more than the default depth reaches.
        zoStatisticMkPath(nullptr, "io.session.links.deep.deeper");
        session = zoStatisticFindNode(zoStatisticsGetRoot(), "io.session");
        services = zoStatisticAttach(session, zoStatParent, "services", 0, 0, zoStatCounter,
                                     &servicesStat);
        ASSERT_NE(services, nullptr);
        // Set after attaching on purpose: the handlers show 4 and 3 later, so a node reads its
        // statistic when asked and keeps no value from the time of attaching.
        zoStatisticSetValue(&linkcountStat, 0, 4);
        zoStatisticSetValue(&servicesStat, 0, 3);
        // No test calls the set-up first; making the tree has already done it. A NULL here would
        // mean that the tree came up without its console registration. A fatal failure in SetUp
        // skips the test body, but TearDown still runs.
        userdata = zoStatisticsGetUserData();
        ASSERT_NE(userdata, nullptr);
        ASSERT_EQ(userdata->root, zoStatisticsGetRoot());
    }
    void TearDown() override
    {
        // Has to come before the members are destroyed, since the nodes still refer to
        // linkcountStat and servicesStat. It also runs after a test that has shut the tree down
        // itself, so a second shut-down must be harmless.
        zoStatisticsShutdown();
        zoStatisticsSetLinePause(savedPause);
    }

    // Runs an entry as the console does: the words from the module name on.
    int entry(ZoCmdHandler handler, const std::string &words)
    {
        return console.run(handler, userdata, "stats " + words);
    }
    int command(const std::string &words)
    {
        // The command gets its words from its own name on, so here argv[1] is already the first
        // argument, such as "push", and not an entry name.
        return console.run(zoStatisticsCmd, userdata, "stats " + words);
    }
    // A whole line typed at the debug console.
    int line(const std::string &text)
    {
        // This path does not go through console.run, so the pieces of the previous call have to be
        // dropped here.
        console.pieces.clear();
        // The console takes a writable, NUL-terminated line, hence a private copy instead of the
        // string's own buffer. It lives until the call returns.
        std::vector<char> copy(text.begin(), text.end());
        copy.push_back('\0');
        return zoDebugCmdProcessLine(copy.data(), 1, &console.response);
    }

    // As a member it is constructed before SetUp and destroyed after TearDown, so the level also
    // holds while the tree is built and removed.
    LevelScope level{mechsLinkSupport_level, ZO_PRINTER_WARN};
    uint32_t savedPause = 0;
    ZoStatistic linkcountStat{};
    ZoStatistic servicesStat{};
    ZoStatNode *links = nullptr;
    ZoStatNode *linkcount = nullptr;
    ZoStatNode *session = nullptr;
    ZoStatNode *services = nullptr;
    ZoStatisticsUserData *userdata = nullptr;
    ResponseCapture console;
};

TEST_F(StatConsoleTest, ModuleTablesAreComplete)
{
    const char *names[] = {"val", "report", "path", "cfg", "list", "timer"};
    for (int i = 0; i < ZO_STATS_DEBUG_ENTRIES; ++i) {
        EXPECT_STREQ(zoStatsDebugEntries[i].name, names[i]);
        EXPECT_NE(zoStatsDebugEntries[i].getHandler, nullptr);
    }
    // Entries 1 and 4, report and list, can only be read. The NULL leaves a "set" on them to the
    // console's default handler, which ThroughTheDebugConsole sees failing for "set stats report
    // 1".
    EXPECT_EQ(zoStatsDebugEntries[1].setHandler, nullptr);
    EXPECT_EQ(zoStatsDebugEntries[4].setHandler, nullptr);
    EXPECT_STREQ(zoStatsCmdHelp, "stats path push\nstats path pop\nstats help\n");
    // find gives the offset of the phrase, and the expected value is the length of the text before
    // it. This pins the position of the phrase, not the wording in front of it.
    EXPECT_EQ(
        std::string(zoStatsDebugModuleHelp).find("statististics within each module"),
        std::string("Statistics from various modules.\nImplements a tree of modules and ").size());

    TraceCapture capture;
    // SetUp's tree has registered the module already, so this second set-up must fail. The reason
    // goes to the trace, as there is no console response to answer into.
    EXPECT_EQ(zoStatisticsSetupDebugCommands(zoStatisticsGetRoot()), -1);
    EXPECT_EQ(capture.texts(),
              Pieces{"Cannot add debug statistics module, possibly already added\n"});
}

TEST_F(StatConsoleTest, ValuesArePostOrder)
{
    TraceCapture capture;
    // Children come before their parent, so the start node is the last line. Depth 0 still
    // includes the direct children: -l=N shows N + 1 levels below the start node.
    EXPECT_EQ(entry(zoStatisticsValGet, "val io.session -l=0"), 0);
    EXPECT_EQ(console.pieces,
              (Pieces{" io.session.links \n", " io.session.services 3 \n", " io.session \n"}));
    EXPECT_EQ(capture.texts(), Pieces{"scan depth = 0\n"});

    // The default depth 1 reaches the grandchildren, not further.
    EXPECT_EQ(entry(zoStatisticsValGet, "val io.session"), 0);
    EXPECT_EQ(console.pieces,
              (Pieces{" io.session.links.linkcount 4 \n", " io.session.links.deep \n",
                      " io.session.links \n", " io.session.services 3 \n", " io.session \n"}));

    // Without a node the default path is used: the top node, with a header.
    EXPECT_EQ(entry(zoStatisticsValGet, "val -l=0"), 0);
    // Fatal, because the indexing below needs the four pieces. The header appears only when no
    // word names a start node; the two calls above name one and get none.
    ASSERT_EQ(console.pieces.size(), 4u);
    EXPECT_EQ(console.pieces[0], "statistics from stats\n");
    EXPECT_EQ(console.pieces[1], " memory \n");
    EXPECT_EQ(console.pieces[2], " io \n");
    EXPECT_EQ(console.pieces[3], " stats 11 \n");
}

TEST_F(StatConsoleTest, ArgumentErrors)
{
    struct Case {
        std::string words;
        Pieces pieces;
    };
    // The two bad depth values fail without any answer, so the return code alone reports them;
    // "1x" shows that trailing characters are refused too. A name is tried as a full path first
    // and then below the default path. With that path empty the second try is "." plus the word,
    // hence '.nosuch'. For 1023 letters this makes 1024 characters, which with the final NUL need
    // 1025 bytes and exceed ZO_STATS_PATH_SIZE.
    const Case cases[] = {
        {"val -l=x", {}},
        {"val -l=1x", {}},
        {"val +q", {"No such modifier argument '+q'\n"}},
        {"val -", {"No such modifier argument '-'\n"}},
        {"val io.session memory",
         {"Stat node io.session already defined, whats this 'memory' ?\n"}},
        {"val nosuch", {"No such statistics node 'nosuch' or '.nosuch'\n"}},
        {"val " + std::string(1023, 'a'), {"Composite path too long\n"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(entry(zoStatisticsValGet, c.words), -1) << c.words;
        EXPECT_EQ(console.pieces, c.pieces) << c.words;
    }
    // Every modifier word is known, and "." and "stats" name the top node.
    EXPECT_EQ(entry(zoStatisticsValGet,
                    "val . +w +watch -w -watch +f +fatal -f -fatal +d +display -d -display +r "
                    "+report -r -report -l=0"),
              0);
    EXPECT_EQ(entry(zoStatisticsListGet, "list stats -l=0"), 0);
    EXPECT_EQ(console.pieces, (Pieces{" memory\n", " io\n", " stats\n"}));
}

TEST_F(StatConsoleTest, PushAndPopTheDefaultPath)
{
    struct Step {
        std::string words;
        int result;
        Pieces pieces;
    };
    // The path changes from step to step: io, io.session, back to io, io.session. Pushing nosuch
    // answers -1 but still leaves io.session.nosuch as the path, so the bare command finds no node
    // and one pop is needed to get back. The word links is then found only below io.session. In
    // the same way the pop from io to the empty path answers -1 although it has taken effect; only
    // the last pop, on an empty path, has nothing to remove.
    const Step steps[] = {
        {"push io", 0, {}},
        {"push session", 0, {}},
        {"list -l=0", 0, {" io.session.links\n", " io.session.services\n", " io.session\n"}},
        {"pop", 0, {}},
        {"push session", 0, {}},
        {"push nosuch", -1, {"No statistic names by path 'io.session.nosuch'\n"}},
        {"", -1, {"No default node\n"}},
        {"pop", 0, {}},
        {"links",
         0,
         {" io.session.links.linkcount 4 \n", " io.session.links.deep.deeper \n",
          " io.session.links.deep \n", " io.session.links \n"}},
        {"push", -1, {"Path segment expecteed\n"}},
        {"push a b", -1, {"Path segment expecteed\n"}},
        {"pop", 0, {}},
        {"pop", -1, {"No statistic names by path ''\n"}},
        {"pop", -1, {"Failed to pop path name\n"}},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(command(s.words), s.result) << s.words;
        EXPECT_EQ(console.pieces, s.pieces) << s.words;
    }
    EXPECT_STREQ(userdata->defaultPath, "");

    // "stats" alone shows the default node with its header.
    command("push io");
    command("push session");
    EXPECT_EQ(entry(zoStatisticsPathGet, "path"), 0);
    EXPECT_EQ(console.pieces, Pieces{"statistics path: io.session\n"});
    EXPECT_EQ(command(""), 0);
    ASSERT_FALSE(console.pieces.empty());
    // The header is first and the start node last, because the walk is post-order. The lines
    // between are left to ValuesArePostOrder.
    EXPECT_EQ(console.pieces.front(), "statistics from io.session\n");
    EXPECT_EQ(console.pieces.back(), " io.session \n");

    // A segment that would make the path too long is refused.
    EXPECT_EQ(command("push " + std::string(1012, 'a')), -1);
    EXPECT_EQ(console.pieces, Pieces{"Invalid path segment\n"});
    EXPECT_STREQ(userdata->defaultPath, "io.session");
}

TEST_F(StatConsoleTest, SetAndGetThePath)
{
    // Setting an unknown name answers -1 but stores it, as the following get shows. The word of
    // 1024 letters would need 1025 bytes with its NUL and is refused. Both "stats" and "." name
    // the top node and leave the path empty, so a get afterwards reports the default and not the
    // name.
    const EntryStep steps[] = {
        {zoStatisticsPathGet, "path", 0, {"No statistics path defined, defaults to top node\n"}},
        {zoStatisticsPathSet, "path io.session", 0, {}},
        {zoStatisticsPathGet, "path", 0, {"statistics path: io.session\n"}},
        {zoStatisticsPathSet, "path a b", -1, {"Statistics node path name expected 4\n"}},
        {zoStatisticsPathSet, "path nosuch", -1, {"No statistic names by path 'nosuch'\n"}},
        {zoStatisticsPathGet, "path", 0, {"statistics path: nosuch\n"}},
        {zoStatisticsPathSet,
         "path " + std::string(1024, 'p'),
         -1,
         {"Failed to set statistics path\n"}},
        {zoStatisticsPathSet, "path stats", 0, {}},
        {zoStatisticsPathGet, "path", 0, {"No statistics path defined, defaults to top node\n"}},
        {zoStatisticsPathSet, "path io", 0, {}},
        // A word that is not a full path is looked up below the default path.
        {zoStatisticsValGet, "val session.services", 0, {" io.session.services 3 \n"}},
        {zoStatisticsPathSet, "path .", 0, {}},
    };
    for (const EntryStep &s : steps) {
        EXPECT_EQ(entry(s.handler, s.words), s.result) << s.words;
        EXPECT_EQ(console.pieces, s.pieces) << s.words;
    }
}

TEST_F(StatConsoleTest, ConfigurationChangeAndDisplay)
{
    // Two flags are preset to show that a change touches the named flags alone: +w adds WATCH, -d
    // removes DISPLAY, and FATAL stays although no word mentions it.
    session->flags = ZO_STAT_FLAG_DISPLAY | ZO_STAT_FLAG_FATAL;
    ZoStatNode *deeper = zoStatisticFindNode(zoStatisticsGetRoot(), "io.session.links.deep.deeper");
    EXPECT_EQ(entry(zoStatisticsCfgSet, "cfg io.session +w -d"), 0);
    // The lines carry the node's own name, not its full path as the value lines do, and show the
    // flags after the change. The order is again post-order and the depth the default, so deeper
    // is missing.
    EXPECT_EQ(console.pieces, (Pieces{
                                  " counter linkcount  -f +w -d -r\n",
                                  " -nostat- deep  -f +w -d -r\n",
                                  " -nostat- links  -f +w -d -r\n",
                                  " counter services  -f +w -d -r\n",
                                  " -nostat- session  +f +w -d -r\n",
                              }));
    EXPECT_EQ(session->flags, ZO_STAT_FLAG_WATCH | ZO_STAT_FLAG_FATAL);
    EXPECT_EQ(deeper->flags, 0u); // beyond the depth limit

    // Reads back in a separate call what the set above has stored. The node is named and has no
    // children, so a single line without a header comes back.
    EXPECT_EQ(entry(zoStatisticsCfgGet, "cfg io.session.services"), 0);
    EXPECT_EQ(console.pieces, Pieces{" counter services  -f +w -d -r\n"});

    // With no node named the walk starts at the top and a header is written; its wording differs
    // between set ("Values from") and get ("Configurations from").
    EXPECT_EQ(entry(zoStatisticsCfgSet, "cfg +r -w"), 0);
    ASSERT_FALSE(console.pieces.empty());
    EXPECT_EQ(console.pieces.front(), "Values from stats\n");
    EXPECT_EQ(console.pieces.back(), " counter stats  -f -w -d +r\n");
    EXPECT_EQ(entry(zoStatisticsCfgGet, "cfg"), 0);
    EXPECT_EQ(console.pieces.front(), "Configurations from stats\n");
}

TEST_F(StatConsoleTest, ReportShowsFlaggedNodesOnly)
{
    // linkcount lies four levels below the top, while the default depth of val would end at the
    // second. The report has to find it without a depth argument, so it goes deeper by default.
    linkcount->flags = ZO_STAT_FLAG_REPORT;
    zoStatisticFindNode(zoStatisticsGetRoot(), "memory")->flags = ZO_STAT_FLAG_REPORT;
    EXPECT_EQ(entry(zoStatisticsReportGet, "report"), 0);
    EXPECT_EQ(console.pieces,
              (Pieces{"STATISTICS REPORT\n", " memory \n", " io.session.links.linkcount 4 \n"}));
    // Starting at io.session leaves out memory, which carries the flag but lies in another branch.
    EXPECT_EQ(entry(zoStatisticsReportGet, "report io.session"), 0);
    EXPECT_EQ(console.pieces, (Pieces{"STATISTICS REPORT\n", " io.session.links.linkcount 4 \n"}));
    // "get stats val +r" is the same filter.
    EXPECT_EQ(entry(zoStatisticsValGet, "val io +r -l=9"), 0);
    EXPECT_EQ(console.pieces, Pieces{" io.session.links.linkcount 4 \n"});
}

TEST_F(StatConsoleTest, ClearActsOnClearableNodesOnly)
{
    // services is nearer to the start node than linkcount but lacks the flag, so its 3 must
    // survive while linkcount goes to 0. As a node is named, nothing is answered.
    linkcount->flags = ZO_STAT_FLAG_CLEARABLE;
    EXPECT_EQ(entry(zoStatisticsValSet, "val io.session"), 0);
    EXPECT_TRUE(console.pieces.empty());
    EXPECT_EQ(zoStatisticGetValue(&linkcountStat, 0), 0u);
    EXPECT_EQ(zoStatisticGetValue(&servicesStat, 0), 3u);

    // Now services is clearable, and only the depth keeps it from being cleared. The default walk
    // from the top ends at io.session, one level short; -l=5 goes far enough.
    services->flags = ZO_STAT_FLAG_CLEARABLE;
    EXPECT_EQ(entry(zoStatisticsValSet, "val"), 0);
    EXPECT_EQ(console.pieces, Pieces{"Clearing stats below stats\n"});
    EXPECT_EQ(zoStatisticGetValue(&servicesStat, 0), 3u); // depth 2 is beyond the default
    EXPECT_EQ(entry(zoStatisticsValSet, "val -l=5"), 0);
    EXPECT_EQ(zoStatisticGetValue(&servicesStat, 0), 0u);
}

TEST_F(StatConsoleTest, PollPeriod)
{
    SteppedTimerGroup timers;
    ASSERT_EQ(zoStatisticsStartTimer(&timers.view), 0);
    // The old value in each change line proves what the step before left behind. The refused 0x1G
    // keeps the period at 0, so the next change reads 0 -->> 10, with 0xa read as hexadecimal.
    const EntryStep steps[] = {
        {zoStatisticsTimerGet, "timer", 0, {"Statistics tree polling timer == 5 seconds\n"}},
        {zoStatisticsTimerSet,
         "timer 0",
         0,
         {" stats:timer  5 -->> 0\n", "Statistics tree polling timer == 0 seconds\n",
          "Statistics polling is now disabled\n"}},
        {zoStatisticsTimerSet,
         "timer 0x1G",
         -1,
         {"Invalid hexidecimal value 0x1G\n", "Cannot reconfigure timeout\n"}},
        {zoStatisticsTimerSet, "timer", -1, {"Cannot reconfigure timeout\n"}},
        {zoStatisticsTimerSet,
         "timer 0xa",
         0,
         {" stats:timer  0 -->> 10\n", "Statistics tree polling timer == 10 seconds\n"}},
        {zoStatisticsTimerGet, "timer", 0, {"Statistics tree polling timer == 10 seconds\n"}},
    };
    for (const EntryStep &s : steps) {
        EXPECT_EQ(entry(s.handler, s.words), s.result) << s.words;
        EXPECT_EQ(console.pieces, s.pieces) << s.words;
        // This has to be checked inside the loop, at this very step: a later step sets the period
        // to 10 and arms the timer again.
        if (s.words == "timer 0") {
            EXPECT_FALSE(timers.timer.armed);
            EXPECT_EQ(timers.step(30), 0);
        }
    }
    EXPECT_TRUE(timers.timer.armed);
    // The new period is counted in full: nothing happens during the first 9 seconds, and the tenth
    // brings the poll.
    EXPECT_EQ(timers.step(9), 0);
    EXPECT_EQ(timers.step(1), 1);
}

TEST_F(StatConsoleTest, Help)
{
    zoStatisticDefineHelp(&servicesStat, "services of the session layer");
    // The general help comes as two pieces and serves several cases: no word, more than one word,
    // and a valid modifier that names no node.
    const Pieces general = {
        "The stats commands are \n     stat push <pathsegment>\n     stats pop\n     stats "
        "help\n     stats help args\n",
        " '? stats' gets help in stats module configuration variabled and commands\n"};
    struct Step {
        std::string words;
        int result;
        Pieces pieces;
    };
    // One word after help may be a command, an entry, a node or a modifier. A node that exists but
    // has no help text is a failure, as for io. When a display fails, the result stays -1 even if
    // the help that follows succeeds: "nosuch +w" has two words, so it gets the general help and
    // no line "stats help for".
    const Step steps[] = {
        {"help", 0, general},
        {"help a b", 0, general},
        {"help push",
         0,
         {"stats help for 'push'\n",
          "The 'stats push <segment>' command adds a segment to the statists path.\nThe path is "
          "the default name or default prefix of s statistic\n"}},
        {"help pop",
         0,
         {"stats help for 'pop'\n",
          "The 'stats pop' command removes one segment from the \ndefault statistics path\n"}},
        {"help list", 0, {"stats help for 'list'\n", "Same as 'get stats list <parameters>'\n"}},
        {"help io.session.services",
         0,
         {"stats help for 'io.session.services'\n",
          "stathelp io.session.services\n\tservices of the session layer\n"}},
        {"help .", 0, {"stats help for '.'\n", "stathelp stats\n\tStatistics tree\n"}},
        {"help io", -1, {"stats help for 'io'\n", "No stathelp available for io\n\n"}},
        {"help +w", 0, {"stats help for '+w'\n", general[0], general[1]}},
        {"help +q", -1, {"stats help for '+q'\n", "No such modifier argument '+q'\n"}},
        // A failing display is followed by the help for its one word.
        {"nosuch",
         -1,
         {"No such statistics node 'nosuch' or '.nosuch'\n", "stats help for 'nosuch'\n",
          "No such statistics node 'nosuch' or '.nosuch'\n"}},
        {"nosuch +w",
         -1,
         {"No such statistics node 'nosuch' or '.nosuch'\n", general[0], general[1]}},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(command(s.words), s.result) << s.words;
        EXPECT_EQ(console.pieces, s.pieces) << s.words;
    }
    EXPECT_EQ(command("help args"), 0);
    ASSERT_EQ(console.pieces.size(), 2u);
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix
    // without searching the long text. One later line is then looked up to show that the text goes
    // on.
    EXPECT_EQ(console.pieces[1].rfind("Many commands take standard arguments, especially 'set "
                                      "stats cfg' \n   -l=10 ",
                                      0),
              0u);
    EXPECT_NE(console.pieces[1].find("# chech failure is not fatal\n"), std::string::npos);
}

TEST_F(StatConsoleTest, WrongContextIsRefused)
{
    // Zero-initialised, so its pattern is 0 and does not match.
    ZoStatisticsUserData other{};
    // EXPECT_DEATH runs the call in a child process, so the abort does not end this test. The
    // timer and path getters stop the process on a wrong context, while the handlers below return
    // -1.
    EXPECT_DEATH(console.run(zoStatisticsTimerGet, &other, "stats timer"),
                 "userdata pattern is not STATISTICSUSERDATAPATTERN");
    EXPECT_DEATH(console.run(zoStatisticsPathGet, &other, "stats path"),
                 "userdata pattern is not STATISTICSUSERDATAPATTERN");
    TraceCapture capture;
    EXPECT_EQ(console.run(zoStatisticsValGet, &other, "stats val"), -1);
    // A NULL context takes the same way out as a wrong pattern: -1, one trace line and no answer
    // on the console.
    EXPECT_EQ(console.run(zoStatisticsCfgSet, nullptr, "stats cfg +w"), -1);
    EXPECT_TRUE(console.pieces.empty());
    ASSERT_EQ(capture.lines.size(), 2u);
    // Only the beginning is compared, because the source file and position that follow depend on
    // the build.
    EXPECT_EQ(capture.lines[0].text.rfind("Validate failed for expression (userdata->pattern == "
                                          "STATISTICSUSERDATAPATTERN), at file ",
                                          0),
              0u);
    // The command answers the refusal on the console, where val and cfg leave it to the trace.
    EXPECT_EQ(console.run(zoStatisticsCmd, &other, "stats"), -1);
    EXPECT_EQ(console.pieces, Pieces{"userdata pattern is not STATISTICSUSERDATAPATTERN\n"});
}

TEST_F(StatConsoleTest, DetachedNodesDisappearFromTheConsole)
{
    // Takes the node out of the tree, so the fixture's linkcount pointer must not be used from
    // here on. Its sibling deep and the nodes below it stay.
    EXPECT_EQ(zoStatisticDetach(&linkcountStat), 0);
    EXPECT_EQ(entry(zoStatisticsListGet, "list io.session.links"), 0);
    EXPECT_EQ(console.pieces, (Pieces{" io.session.links.deep.deeper\n", " io.session.links.deep\n",
                                      " io.session.links\n"}));
}

TEST_F(StatConsoleTest, ThroughTheDebugConsole)
{
    struct Step {
        std::string line;
        int result;
        Pieces pieces;
    };
    // Here the console splits the line and chooses the handler, so its own part shows: after a
    // failed handler it adds "FAILED get cmd" or "FAILED set cmd" behind whatever the handler
    // answered. The path must be reset with "." only because the table shares one context. The
    // timer starts from 5 in each new tree, whatever an earlier test has set.
    const Step steps[] = {
        {"get stats val io.session -l=0",
         0,
         {" io.session.links \n", " io.session.services 3 \n", " io.session \n"}},
        {"stats push io", 0, {}},
        {"stats push session", 0, {}},
        {"get stats path", 0, {"statistics path: io.session\n"}},
        {"stats pop", 0, {}},
        {"get stats path", 0, {"statistics path: io\n"}},
        {"set stats path .", 0, {}},
        {"set stats cfg io.session +w -d",
         0,
         {" counter linkcount  -f +w -d -r\n", " -nostat- deep  -f +w -d -r\n",
          " -nostat- links  -f +w -d -r\n", " counter services  -f +w -d -r\n",
          " -nostat- session  -f +w -d -r\n"}},
        {"set stats timer 0",
         0,
         {" stats:timer  5 -->> 0\n", "Statistics tree polling timer == 0 seconds\n",
          "Statistics polling is now disabled\n"}},
        {"get stats val +q", -1, {"No such modifier argument '+q'\n", "FAILED get cmd\n"}},
        {"get stats val -l=x", -1, {"FAILED get cmd\n"}},
        {"set stats report 1", -1, {"FAILED set cmd\n"}},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(line(s.line), s.result) << s.line;
        EXPECT_EQ(console.pieces, s.pieces) << s.line;
    }

    EXPECT_EQ(line("? stats"), 0);
    // Has to be fatal, since begin() + 2 below is valid only with at least two pieces. The second
    // piece is skipped and not compared.
    ASSERT_GE(console.pieces.size(), 2u);
    EXPECT_EQ(console.pieces[0], std::string("stats ") + zoStatsDebugModuleHelp + "\n");
    Pieces listed(console.pieces.begin() + 2, console.pieces.end());
    // Ten lines for six entries: each has a get line, and a set line is missing where setHandler
    // is NULL, for report and list.
    EXPECT_EQ(listed, (Pieces{"  set  stats val <value>...\n", "  get  stats val \n",
                              "  get  stats report \n", "  set  stats path <value>...\n",
                              "  get  stats path \n", "  set  stats cfg <value>...\n",
                              "  get  stats cfg \n", "  get  stats list \n",
                              "  set  stats timer <value>...\n", "  get  stats timer \n"}));

    // The shut-down takes the module and the command away with the tree.
    zoStatisticsShutdown();
    // From here on only line() may be used, because userdata belonged to the tree that is gone.
    // The console itself still works and reports the unknown module.
    EXPECT_EQ(line("get stats val"), -1);
    EXPECT_EQ(console.pieces, (Pieces{"Cannot find module:stats var:val\n", "FAILED get cmd\n"}));
    EXPECT_EQ(line("stats"), -1);
    // Asking for help on a missing module is answered with a message but counts as success, unlike
    // get or the command itself.
    EXPECT_EQ(line("? stats"), 0);
    EXPECT_EQ(console.pieces.front(), "No such module 'stats'\n");
}

} // namespace
