/*
 * Checks the text form of a set by comparing renders with literal strings and by reading rendered
 * text back into a tree. The fixed cases follow the caller's path, in which zoSetToStrEvalSize
 * gives the size that zoSetToStrProcess then gets, and hold zoSetToStr and the stream print to the
 * same text. Calls that should fail run under a TraceCapture, so the traced lines are compared as
 * well as the return values. Random trees go from render through zoSetFromBuf to a comparison of
 * the result.
 */
#include "mechs/set/set_text_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/base/memory.h"
#include "foundation/base/trace_capture.h"
#include "mechs/set/set_test_util.h"
#include "mechs/set/set_text_reader.h"

namespace {

using Strings = std::vector<std::string>;

std::string render(ZoSet *set)
{
    return renderedBy(zoSetToStr, set);
}

TEST(SetTextWriter, QueryExampleRendersExactlyAndReadsBack)
{
    SetPtr query(buildQueryExample());
    // A repeated or missing attribute name is stored under a key with a suffix: the second item as
    // item$$_1, the unnamed member as noname$$_1. The visible names compared further down have the
    // suffix removed.
    EXPECT_EQ(storedKeys(query.get()),
              (Strings{"device", "path", "item", "item$$_1", "noname$$_1"}));
    size_t size = 0;
    ASSERT_EQ(zoSetToStrEvalSize(query.get(), &size), 0);
    EXPECT_EQ(size, 97u);
    // sizeof counts the literal's own NUL, hence the minus 1; the 95 bytes plus NUL and spare byte
    // make the 97 above.
    ASSERT_EQ(sizeof kQueryText - 1, 95u);

    // Exactly the evaluated size: text, NUL, and the spare byte zeroed.
    std::vector<char> buffer(size, 'Z');
    // The 'Z' fill gives the two zero checks below their meaning: bytes 95 and 96 are zero only if
    // this pass wrote them.
    ASSERT_EQ(zoSetToStrProcess(query.get(), buffer.data(), buffer.size()), 0);
    EXPECT_EQ(std::string(buffer.data(), 95), kQueryText);
    EXPECT_EQ(buffer[95], '\0');
    EXPECT_EQ(buffer[96], '\0');
    EXPECT_EQ(render(query.get()), kQueryText);

    char error[ZOSET_ERROR_TEXT_LEN];
    SetPtr back(zoSetFromBuf(kQueryText, 0, 0, 0, error));
    ASSERT_NE(back, nullptr) << error;
    std::string why;
    EXPECT_TRUE(sameTree(query.get(), back.get(), &why)) << why;
    EXPECT_EQ(storedKeys(back.get()), (Strings{"device", "path", "item", "item$$_1", "noname$$_1"}));
    EXPECT_EQ(visibleNames(back.get()), (Strings{"device", "path", "item", "item", ""}));
    EXPECT_STREQ(zoSetGetName(back.get(), "path"), "/var/log");
}

TEST(SetTextWriter, NeverWritesPastTheGivenSize)
{
    SetPtr query(buildQueryExample());
    // Room for the text and its NUL is enough; one byte less fails and
    // leaves everything from the size on untouched.
    std::vector<char> buffer(200, 'Z');
    // With 96 bytes the text takes 0 to 94 and the NUL takes 95. No room is left for the spare
    // byte, so the 'Z' at 96 must survive.
    ASSERT_EQ(zoSetToStrProcess(query.get(), buffer.data(), 96), 0);
    EXPECT_EQ(std::string(buffer.data()), kQueryText);
    EXPECT_EQ(buffer[96], 'Z');
    // At 95 the chunk that would bring the position to 95 is refused, because a chunk must leave
    // one byte for the NUL. 60 stops in the middle, and 1 has room for the NUL alone.
    for (size_t size : {95u, 60u, 1u}) {
        std::fill(buffer.begin(), buffer.end(), 'Z');
        TraceCapture capture;
        EXPECT_EQ(zoSetToStrProcess(query.get(), buffer.data(), size), -1) << size;
        // A failed write leaves an empty string, not the part that did fit.
        EXPECT_EQ(buffer[0], '\0');
        for (size_t i = size; i < buffer.size(); i++) {
            ASSERT_EQ(buffer[i], 'Z') << size << " " << i;
        }
        EXPECT_EQ(capture.texts(), (Strings{"set text does not fit into " + std::to_string(size) + " bytes\n"}));
    }
    // Exact-size heap blocks, so that the sanitizer sees any overrun.
    for (size_t size = 1; size <= 97; size++) {
        std::vector<char> exact(size);
        TraceCapture capture;
        EXPECT_EQ(zoSetToStrProcess(query.get(), exact.data(), size), size >= 96 ? 0 : -1);
    }
}

TEST(SetTextWriter, SmallSets)
{
    SetPtr empty(zoSetConstruct(nullptr, 0));
    EXPECT_EQ(render(empty.get()), "()\n");
    size_t size = 0;
    ASSERT_EQ(zoSetToStrEvalSize(empty.get(), &size), 0);
    EXPECT_EQ(size, 5u);
    SetPtr leaf(zoSetConstruct("7", 0));
    EXPECT_EQ(render(leaf.get()), "(7)\n");
    SetPtr emptyName(zoSetConstruct("", 0));
    // An empty name is written like a missing one, without quotes, so the text does not tell the
    // two apart.
    EXPECT_EQ(render(emptyName.get()), "()\n");

    // Anonymous members and duplicates; a null child closes its own line.
    SetPtr set(zoSetConstruct("s", 0));
    zoSetAppend(set.get(), "k", "1");
    zoSetAppend(set.get(), "k", "2");
    zoSetAppendSet(set.get(), nullptr, zoSetConstruct("3", 0));
    zoSetInsertSet(set.get(), "n", nullptr);
    zoSetAppend(set.get(), "x$$_y", "4");
    zoSetAppend(set.get(), "", "5");
    // The member with a null child is written as n() with no line feed, so the tab of the next
    // attribute follows on the same line. x$$_y loses its suffix, and the empty name gives the
    // same ": (" as the null one.
    EXPECT_EQ(render(set.get()), "(s\n"
                                 "\t:k (1)\n"
                                 "\t:k (2)\n"
                                 "\t: (3)\n"
                                 "\t:n()"
                                 "\t:x (4)\n"
                                 "\t: (5)\n"
                                 ")\n");
}

TEST(SetTextWriter, QuotingOfNames)
{
    // A double quote gets a backslash unless the byte just before it is one already. So a\\" keeps
    // its two backslashes and gains none, while in \x" the x stands between and the quote is
    // escaped.
    const struct {
        std::string name;
        std::string written;
    } cases[] = {
        {"plain_Name-09", "plain_Name-09"},
        {"a b", "\"a b\""},
        {"a.b", "\"a.b\""},
        {"/var/log", "\"/var/log\""},
        {"c:d", "\"c:d\""},
        {"(x)", "\"(x)\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"tab\there", "\"tab\there\""},
        {"a\\b", "\"a\\b\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\\"b", "\"a\\\"b\""},
        {"\"", "\"\\\"\""},
        {"\"\"", "\"\\\"\\\"\""},
        {"a\\\\\"", "\"a\\\\\"\""},
        {"\\x\"", "\"\\x\\\"\""},
    };
    for (const auto &c : cases) {
        SetPtr set(zoSetConstruct(c.name.c_str(), 0));
        EXPECT_EQ(render(set.get()), "(" + c.written + ")\n") << c.name;
        size_t size = 0;
        ASSERT_EQ(zoSetToStrEvalSize(set.get(), &size), 0);
        // The 5 bytes are the two parentheses, the line feed, the NUL and the spare byte.
        EXPECT_EQ(size, c.written.size() + 5) << c.name;

        SetPtr parent(zoSetConstruct(nullptr, 0));
        zoSetAppend(parent.get(), c.name.c_str(), "v");
        EXPECT_EQ(render(parent.get()), "(\n\t:" + c.written + " (v)\n)\n") << c.name;

        // Read back, a name holding a double quote has exactly one
        // backslash before it, and writing it again gives the same text.
        SetPtr back(zoSetFromBuf(render(set.get()).c_str(), 0, 0, 0, nullptr));
        ASSERT_NE(back, nullptr) << c.name;
        EXPECT_EQ(render(back.get()), render(set.get())) << c.name;
    }
}

TEST(SetTextWriter, ANameEndingInABackslashFailsTheRender)
{
    // The bad name stands once as a set name and once as an attribute name, both below the root,
    // so the failure has to pass up through the walk.
    for (bool inAttrName : {false, true}) {
        SetPtr root(buildQueryExample());
        ZoSet *opts = zoSetGet(root.get(), "noname$$_1");
        if (inAttrName) {
            zoSetAppend(opts, "bad\\", "v");
        } else {
            zoSetAppend(opts, "bad", "v\\");
        }
        TraceCapture capture;
        // Starts non-null, so that the null check proves the failed call cleared the pointer; size
        // starts at 1 for the same reason.
        char *text = reinterpret_cast<char *>(1);
        EXPECT_EQ(zoSetToStr(root.get(), &text), -1);
        EXPECT_EQ(text, nullptr);
        size_t size = 1;
        EXPECT_EQ(zoSetToStrEvalSize(root.get(), &size), -1);
        EXPECT_EQ(size, 0u);
        char buffer[512];
        EXPECT_EQ(zoSetToStrProcess(root.get(), buffer, sizeof buffer), -1);
        // zoSetToStr and zoSetToStrEvalSize trace the cause and then the failed render;
        // zoSetToStrProcess traces the cause alone, which makes five lines.
        EXPECT_EQ(capture.texts(), (Strings{"str should not end with backslash!\n", "zoSetDoToStr failed\n",
                                            "str should not end with backslash!\n", "zoSetDoToStr failed\n",
                                            "str should not end with backslash!\n"}));
    }
}

TEST(SetTextWriter, BadParameters)
{
    TraceCapture capture;
    size_t size;
    char buffer[8];
    char *text;
    SetPtr set(zoSetConstruct("a", 0));
    EXPECT_EQ(zoSetToStrEvalSize(nullptr, &size), -1);
    EXPECT_EQ(zoSetToStrEvalSize(set.get(), nullptr), -1);
    EXPECT_EQ(zoSetToStrProcess(nullptr, buffer, sizeof buffer), -1);
    EXPECT_EQ(zoSetToStrProcess(set.get(), nullptr, sizeof buffer), -1);
    EXPECT_EQ(zoSetToStrProcess(set.get(), buffer, 0), -1);
    EXPECT_EQ(zoSetToStr(nullptr, &text), -1);
    EXPECT_EQ(capture.texts(), Strings(6, "Bad parameters\n"));
    EXPECT_EQ(zoSetToScopedStr(set.get(), &text, 7), 0);
    EXPECT_STREQ(text, "(a)\n");
    bvFree(text);
}

// The indentation rule, spelled out on its own: depth + 1 tabs before an
// attribute below depth 1,000, depth tabs before a closing parenthesis.
std::string chainText(int depth)
{
    // For depth 1 this gives "(n\n\t:a (n)\n)\n": the first loop opens the sets from the root
    // down, the second closes them from the innermost parent up.
    std::string text;
    for (int d = 0; d <= depth; d++) {
        text += "(n";
        if (d < depth) {
            // d = 999 gives 1,000 tabs, the longest indentation; d = 1000 gives none.
            text += "\n" + std::string(d < 1000 ? static_cast<size_t>(d + 1) : 0, '\t') + ":a ";
        }
    }
    text += ")\n";
    for (int d = depth - 1; d >= 0; d--) {
        text += std::string(d > 0 && d < 1000 ? static_cast<size_t>(d) : 0, '\t') + ")\n";
    }
    return text;
}

TEST(SetTextWriter, NoIndentationFromDepth1000)
{
    const int depth = 1003;
    SetPtr root(zoSetConstruct("n", 0));
    ZoSet *s = root.get();
    for (int d = 1; d <= depth; d++) {
        ZoSet *child = zoSetConstruct("n", 0);
        zoSetAppendSet(s, "a", child);
        s = child;
    }
    const std::string text = render(root.get());
    EXPECT_EQ(text, chainText(depth));
    // Looks for the change itself: an attribute behind 1,000 tabs, directly followed by one at the
    // line start.
    EXPECT_NE(text.find("\n" + std::string(1000, '\t') + ":a (n\n:a"), std::string::npos);
    size_t size = 0;
    ASSERT_EQ(zoSetToStrEvalSize(root.get(), &size), 0);
    EXPECT_EQ(size, text.size() + 2);
}

TEST(SetTextWriter, RandomTreesRenderParseRenderIdentically)
{
    RandomTreeMaker maker(20240611);
    for (int i = 0; i < 300; i++) {
        SetPtr tree(maker.make(maker.pick(0, 7), maker.pick(0, 8)));
        const std::string text = render(tree.get());
        ASSERT_NE(text, "<failed>");
        size_t size = 0;
        ASSERT_EQ(zoSetToStrEvalSize(tree.get(), &size), 0);
        ASSERT_EQ(size, text.size() + 2);
        char error[ZOSET_ERROR_TEXT_LEN];
        SetPtr back(zoSetFromBuf(text.c_str(), 0, 0, 0, error));
        ASSERT_NE(back, nullptr) << error << "\n" << text;
        // The texts are compared and not the trees, because a double quote comes back with its
        // backslash as part of the name.
        ASSERT_EQ(render(back.get()), text);
        // The tree shape and the stored keys come back too.
        EXPECT_EQ(storedKeys(back.get()).size(), storedKeys(tree.get()).size());
    }
}

TEST(SetTextWriter, RandomTreesWithoutQuotesComeBackEqual)
{
    RandomTreeMaker maker(7);
    int compared = 0;
    for (int i = 0; i < 300; i++) {
        SetPtr tree(maker.make(maker.pick(0, 6), maker.pick(0, 8)));
        const std::string text = render(tree.get());
        if (text.find("\\\"") != std::string::npos) {
            continue; // escapes come back as written
        }
        SetPtr back(zoSetFromBuf(text.c_str(), 0, 0, 0, nullptr));
        ASSERT_NE(back, nullptr) << text;
        std::string why;
        ASSERT_TRUE(sameTree(tree.get(), back.get(), &why)) << why << "\n" << text;
        compared++;
    }
    // Guards against a run in which nearly every tree was skipped and the comparison proved
    // little.
    EXPECT_GT(compared, 50);
}

std::string printed(ZoSet *set)
{
    FILE *f = tmpfile();
    zoSetFPrint(set, f);
    // The stream changes from writing to reading, which C allows only after a flush or a
    // reposition.
    fflush(f);
    rewind(f);
    std::string out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        out.append(chunk, n);
    }
    fclose(f);
    return out;
}

TEST(SetTextWriter, PrintWritesTheTextFormToAStream)
{
    SetPtr query(buildQueryExample());
    EXPECT_EQ(printed(query.get()), kQueryText);

    // Chunks longer than the stage buffer make it anew.
    SetPtr big(zoSetConstruct(std::string(5000, 'b').c_str(), 0));
    for (int i = 0; i < 200; i++) {
        zoSetAppend(big.get(), ("k" + std::to_string(i)).c_str(), std::string(300 + i, 'v').c_str());
    }
    zoSetAppend(big.get(), "tail", std::string(3000, 't').c_str());
    EXPECT_EQ(printed(big.get()), render(big.get()));

    // A name that cannot be written is left out, and the print goes on.
    zoSetAppend(query.get(), "bad\\", "x\\");
    TraceCapture capture;
    const std::string out = printed(query.get());
    // 93 is the 95 bytes less the root's closing ")\n". The new member then shows as "\t: ()\n",
    // with both its names left out but its punctuation kept.
    EXPECT_EQ(out.substr(0, 93), std::string(kQueryText, 93));
    EXPECT_EQ(out.substr(93), "\t: ()\n)\n");
    // One line for each name left out; unlike a failed render, no zoSetDoToStr line follows.
    EXPECT_EQ(capture.texts(), Strings(2, "str should not end with backslash!\n"));
    zoSetFPrint(nullptr, stderr);
}

} // namespace
