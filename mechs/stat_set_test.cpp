/*
 * Checks the set views of the statistics tree by comparing renderings, trace lines, depths and
 * return codes with fixed expectations. publish attaches two records owned by the fixture, and
 * making its first path also starts the process's tree with its memory nodes. Tests that publish
 * detach both records before they end, and TearDown then shuts the tree down, so that the next
 * test starts without one. The refusal test relies on that: it makes a list while no tree exists.
 */
#include "mechs/stat_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "mechs/set/set_text_reader.h"
#include "mechs/set/set_text_writer.h"

namespace
{

// Frees the text that zoSetToStr allocates once it is copied. A failure yields a string that
// matches no expected rendering.
std::string render(ZoSet *set)
{
    char *text = nullptr;
    if (zoSetToStr(set, &text) != 0) {
        return "<failed>";
    }
    std::string out(text);
    bvFree(text);
    return out;
}

// The records are members, so they outlive the tree: TearDown shuts it down before the members are
// destroyed, and no node is left pointing at a dead record.
class StatSetTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        zoStatisticsShutdown();
    }
    void publish()
    {
        // With a null root this makes the process's tree on demand, which attaches memory first;
        // that is why memory comes before io in the metadata.
        ZoStatNode *links = zoStatisticMkPath(nullptr, "io.session.links");
        ASSERT_NE(
            zoStatisticAttach(links, zoStatParent, "linkcount", 0, 0, zoStatCounter, &linkcount),
            nullptr);
        zoStatisticDefineHelp(&linkcount, "links up");
        ASSERT_NE(zoStatisticAttach(links, zoStatParent, "rate", 0, 0, zoStatRate, &rate), nullptr);
        zoStatisticSetValue(&linkcount, 0, 4);
        // Word 1 of a rate is the count of the last full period. With the default period of 5
        // seconds, 50 renders as 10 per second.
        zoStatisticSetValue(&rate, 1, 50);
    }

    LevelScope level{mechsLinkSupport_level, ZO_PRINTER_WARN};
    ZoStatistic linkcount{};
    ZoStatistic rate{};
};

TEST_F(StatSetTest, MetadataSetDescribesTheTree)
{
    publish();
    ZoSet *set = nullptr;
    ASSERT_EQ(zoStatisticsGetMetaDataRequest(nullptr, &set), 0);
    ASSERT_NE(set, nullptr);
    // Help text appears as the name of a node's set, so just the top node and linkcount show one.
    // The nodes io, session and links have no record; having children is what makes them groups.
    EXPECT_EQ(render(set), "(\n"
                           "\t:stats (\"Statistics tree\"\n"
                           "\t\t:type (group)\n"
                           "\t\t:children (\n"
                           "\t\t\t:memory (\n"
                           "\t\t\t\t:type (group)\n"
                           "\t\t\t\t:children (\n"
                           "\t\t\t\t\t:used (\n"
                           "\t\t\t\t\t\t:type (counter)\n"
                           "\t\t\t\t\t)\n"
                           "\t\t\t\t\t:unused (\n"
                           "\t\t\t\t\t\t:type (counter)\n"
                           "\t\t\t\t\t)\n"
                           "\t\t\t\t\t:total (\n"
                           "\t\t\t\t\t\t:type (counter)\n"
                           "\t\t\t\t\t)\n"
                           "\t\t\t\t)\n"
                           "\t\t\t)\n"
                           "\t\t\t:io (\n"
                           "\t\t\t\t:type (group)\n"
                           "\t\t\t\t:children (\n"
                           "\t\t\t\t\t:session (\n"
                           "\t\t\t\t\t\t:type (group)\n"
                           "\t\t\t\t\t\t:children (\n"
                           "\t\t\t\t\t\t\t:links (\n"
                           "\t\t\t\t\t\t\t\t:type (group)\n"
                           "\t\t\t\t\t\t\t\t:children (\n"
                           "\t\t\t\t\t\t\t\t\t:linkcount (\"links up\"\n"
                           "\t\t\t\t\t\t\t\t\t\t:type (counter)\n"
                           "\t\t\t\t\t\t\t\t\t)\n"
                           "\t\t\t\t\t\t\t\t\t:rate (\n"
                           "\t\t\t\t\t\t\t\t\t\t:type (rate)\n"
                           "\t\t\t\t\t\t\t\t\t)\n"
                           "\t\t\t\t\t\t\t\t)\n"
                           "\t\t\t\t\t\t\t)\n"
                           "\t\t\t\t\t\t)\n"
                           "\t\t\t\t\t)\n"
                           "\t\t\t\t)\n"
                           "\t\t\t)\n"
                           "\t\t)\n"
                           "\t)\n"
                           ")\n");
    zoSetDestruct(set);
    zoStatisticDetach(&linkcount);
    zoStatisticDetach(&rate);
}

TEST_F(StatSetTest, MetadataStopsThirtyTwoLevelsBelowTheTop)
{
    // Forty segments make 79 characters, within the limit of zoStatisticMkPath, and put nodes at
    // depths 1 to 40.
    std::string path = "n";
    for (int i = 1; i < 40; ++i) {
        path += ".n";
    }
    ASSERT_NE(zoStatisticMkPath(nullptr, path.c_str()), nullptr);
    ZoSet *set = nullptr;
    ASSERT_EQ(zoStatisticsGetMetaDataRequest(nullptr, &set), 0);
    ZoSet *entry = zoSetGet(set, "stats");
    int depth = 0;
    while (ZoSet *children = zoSetGet(entry, "children")) {
        entry = zoSetGet(children, "n");
        ASSERT_NE(entry, nullptr);
        ++depth;
    }
    // Depths 1 to 32 are described. The node at depth 32 still has a child in the tree, so its
    // type is group although its set has no children attribute.
    EXPECT_EQ(depth, 32);
    EXPECT_STREQ(zoSetGetName(entry, "type"), "group");
    zoSetDestruct(set);
}

TEST_F(StatSetTest, StatsListSetRendersTheNamedPaths)
{
    publish();
    char error[ZOSET_ERROR_TEXT_LEN];
    // The request names counters, an unknown path, a group without a record and a rate, and
    // repeats one path to show that duplicates are kept.
    ZoSet *request = zoSetFromBuf("( :a (memory.used) :b (no.such) :c (io.session.links.linkcount) "
                                  ":d (io) :e (io.session.links.rate) "
                                  ":f (io.session.links.linkcount) )",
                                  0, 0, 0, error);
    ASSERT_NE(request, nullptr) << error;
    TraceCapture capture;
    ZoStatsList *list = nullptr;
    ASSERT_EQ(zoStatisticsConstructStatList(request, &list), 0);
    ASSERT_NE(list, nullptr);
    // One notice for each of the six paths, the unknown one included: paths are not looked up
    // until the values are rendered.
    EXPECT_EQ(capture.texts().size(), 6u);
    EXPECT_EQ(capture.texts()[0], "AddStatPath memory.used\n");

    ZoSet *values = nullptr;
    ASSERT_EQ(zoStatisticsGetStatsListSet(list, &values), 0);
    // Values without their trailing blank; a path that names no node holds
    // an empty set.
    EXPECT_EQ(render(values), "(\n"
                              "\t:\"memory.used\" (0)\n"
                              "\t:\"no.such\" ()\n"
                              "\t:\"io.session.links.linkcount\" (4)\n"
                              "\t:io (-nostat-)\n"
                              "\t:\"io.session.links.rate\" (\"10:0\")\n"
                              "\t:\"io.session.links.linkcount\" (4)\n"
                              ")\n");
    zoSetDestruct(values);
    zoStatisticsListDestruct(list);
    zoSetDestruct(request);
    zoStatisticDetach(&linkcount);
    zoStatisticDetach(&rate);
}

TEST_F(StatSetTest, ListRefusals)
{
    TraceCapture capture;
    // A non-null start value shows that the refusal itself writes null.
    ZoStatsList *list = reinterpret_cast<ZoStatsList *>(1);
    EXPECT_EQ(zoStatisticsConstructStatList(nullptr, &list), -1);
    EXPECT_EQ(list, nullptr);
    char error[ZOSET_ERROR_TEXT_LEN];
    // The second attribute holds a nested set and no value, so the first path is accepted and
    // traced before the whole list is refused.
    ZoSet *request = zoSetFromBuf("( :a (memory.used) :b ( :x (y) ) )", 0, 0, 0, error);
    ASSERT_NE(request, nullptr) << error;
    EXPECT_EQ(zoStatisticsConstructStatList(request, &list), -1);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"statistics list parse error\n",
                                                         "AddStatPath memory.used\n",
                                                         "statistics list parse error\n"}));
    zoSetDestruct(request);

    // Made before any tree exists, a list has no root to render from.
    request = zoSetFromBuf("( :a (memory.used) )", 0, 0, 0, error);
    ASSERT_EQ(zoStatisticsConstructStatList(request, &list), 0);
    capture.clear();
    ZoSet *values = reinterpret_cast<ZoSet *>(1);
    EXPECT_EQ(zoStatisticsGetStatsListSet(list, &values), -1);
    EXPECT_EQ(values, nullptr);
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].text.rfind("Validate failed for expression "
                                          "(statslist->root->pattern == STATROOTPATTERN)",
                                          0),
              0u);
    // A zeroed list has the wrong pattern. Rendering refuses it with -1, whereas destroying it
    // ends the process, as the death test below expects.
    ZoStatsList wrong{};
    EXPECT_EQ(zoStatisticsGetStatsListSet(&wrong, &values), -1);
    EXPECT_NE(capture.lines.back().text.find("(statslist->pattern == STATISTICSLISTPATTERN)"),
              std::string::npos);
    zoStatisticsListDestruct(list);
    zoStatisticsListDestruct(nullptr);
    zoSetDestruct(request);
    EXPECT_DEATH(zoStatisticsListDestruct(&wrong), "");
}

} // namespace
