/*
 * Checks the XML form against literal strings and against Expat as an independent parser. For the
 * random trees two views are built in one notation: ExpatTree collects what the parser reports,
 * and expectedNode works out the same from the tree with its own copy of the naming and escaping
 * rules. The notation must stay alike on both sides, or the comparison fails. Other tests cover
 * bad parameters, an overlong stored key, and renders in several threads at once.
 */
#include "mechs/set/set_xml_writer.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/base/memory.h"
#include "foundation/base/trace_capture.h"
#include "mechs/set/set_module.h"
#include "mechs/set/set_test_util.h"

namespace {

using Strings = std::vector<std::string>;

std::string renderXml(ZoSet *set)
{
    return renderedBy(zoSetToXmlStr, set);
}

TEST(SetXmlWriter, QueryExample)
{
    SetPtr query(buildQueryExample());
    const std::string xml = renderXml(query.get());
    EXPECT_EQ(xml, kQueryXml);
    // The size is an upper bound: every set name counted twice.
    size_t size = 0;
    ASSERT_EQ(zoSetToXmlStrEvalSize(query.get(), &size), 0);
    // None of these names needs a backslash, so the bound is too high by exactly their 25 bytes;
    // the other 2 are the NUL and the spare byte.
    const size_t names = std::string("queryfw-01/var/logabopts1").size();
    EXPECT_EQ(size, xml.size() + names + 2);
}

TEST(SetXmlWriter, ElementNamesAndEncodedNames)
{
    // "_a" gives "___a": two underscores in front, then its own. A byte outside the allowed set
    // takes five, as '.' (0x2e) gives "__x2e".
    const struct {
        std::string name;
        std::string element;
    } cases[] = {
        {"2nd", "__2nd"},   {"1st", "__1st"},   {"", "__"},           {"_a", "___a"},
        {"-a", "__-a"},     {"a b", "a__x20b"}, {"x.y", "x__x2ey"},   {"aZ9_-", "aZ9_-"},
        {"\xc3\xa9", "__xc3__xa9"}, {"a\"<&", "a__x22__x3c__x26"}, {"\x01\x7f", "__x01__x7f"},
    };
    char out[ZOSET_XML_NAME_BUF_LEN];
    for (const auto &c : cases) {
        EXPECT_EQ(zoSetEncodeAttrNameToXmlNodeName(out, c.name.c_str()), c.element.size()) << c.name;
        EXPECT_EQ(std::string(out), c.element) << c.name;
    }
    // The longest attribute name encodes into the per-thread buffer.
    const std::string longest(ZOSET_MAX_STRING_LEN - 1, '.');
    // 5,115 is 1,023 dots of 5 bytes; a leading dot gets no "__", and the NUL is not counted.
    EXPECT_EQ(zoSetEncodeAttrNameToXmlNodeName(out, longest.c_str()), 5115u);

    // 9 bytes and 4 backslashes; '<' and '&' stay as they are, since CDATA takes them literally.
    EXPECT_EQ(zoSetEncodeName(out, "a\\b]]>c<&"), 13u);
    EXPECT_STREQ(out, "a\\\\b\\]\\]\\>c<&");

    SetPtr set(zoSetConstruct("]]>\\", 0));
    zoSetAppend(set.get(), "2nd", "x");
    zoSetAppendSet(set.get(), nullptr, zoSetConstruct(nullptr, 0));
    zoSetInsertSet(set.get(), "null", nullptr);
    // The nameless member and the null child both end as empty elements, without a CDATA section.
    EXPECT_EQ(renderXml(set.get()),
              "<__><![CDATA[\\]\\]\\>\\\\]]><__2nd><![CDATA[x]]></__2nd><__></__><null></null></__>");
}

TEST(SetXmlWriter, BadParameters)
{
    TraceCapture capture;
    size_t size;
    char *text;
    SetPtr set(zoSetConstruct("a", 0));
    EXPECT_EQ(zoSetToXmlStrEvalSize(nullptr, &size), -1);
    EXPECT_EQ(zoSetToXmlStrEvalSize(set.get(), nullptr), -1);
    EXPECT_EQ(zoSetToXmlStr(nullptr, &text), -1);
    EXPECT_EQ(zoSetToXmlStr(set.get(), nullptr), -1);
    EXPECT_EQ(capture.texts(), Strings(4, "Bad parameters\n"));
}

TEST(SetXmlWriter, AnOverlongStoredKeyFailsInsteadOfOverrunning)
{
    // No entry point stores such a key; put one in the table directly.
    SetPtr set(zoSetConstruct("s", 0));
    zoSetAppend(set.get(), "k", "v");
    // Encoded, 3,000 dots would need 15,000 bytes, about three times the per-thread buffer.
    const std::string key(3000, '.');
    ZoSet *child = nullptr;
    ASSERT_EQ(zoOHashInsert(set->attrs, key.c_str(), static_cast<unsigned>(key.size() + 1), &child,
                            sizeof child),
              0);
    TraceCapture capture;
    // Non-null at first, so the check below shows that the failure cleared it.
    char *text = reinterpret_cast<char *>(1);
    EXPECT_EQ(zoSetToXmlStr(set.get(), &text), -1);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(capture.texts(), (Strings{"attr string should not exceed ZOSET_MAX_STRING_LEN!\n",
                                        "zoSetDoToStr failed\n"}));
}

// What a real XML parser sees: elements with their character data, as
// "name{text|child child}".
struct ExpatTree {
    struct Node {
        std::string name;
        std::string text;
        std::vector<std::string> children;
    };
    // The open elements, outermost first; a finished one moves as text into its parent's children,
    // and the last one becomes result.
    std::vector<Node> stack;
    std::string result;

    static void start(void *user, const XML_Char *name, const XML_Char **)
    {
        static_cast<ExpatTree *>(user)->stack.push_back({name, "", {}});
    }
    static void data(void *user, const XML_Char *s, int len)
    {
        // Expat may deliver one text in several calls, and s has no NUL at its end, so the bytes
        // are appended by length.
        static_cast<ExpatTree *>(user)->stack.back().text.append(s, static_cast<size_t>(len));
    }
    static void end(void *user, const XML_Char *)
    {
        auto *t = static_cast<ExpatTree *>(user);
        Node node = std::move(t->stack.back());
        t->stack.pop_back();
        std::string out = node.name + "{" + node.text + "|";
        for (size_t i = 0; i < node.children.size(); i++) {
            out += (i > 0 ? " " : "") + node.children[i];
        }
        out += "}";
        if (t->stack.empty()) {
            t->result = out;
        } else {
            t->stack.back().children.push_back(out);
        }
    }
};

std::string expatView(const std::string &xml, std::string *error)
{
    ExpatTree tree;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &tree);
    XML_SetElementHandler(parser, ExpatTree::start, ExpatTree::end);
    XML_SetCharacterDataHandler(parser, ExpatTree::data);
    // The final 1 marks the end of the document, so an element left open is an error too.
    const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
    // The error details are read before the parser that holds them is freed.
    if (!ok) {
        *error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at column " +
                 std::to_string(XML_GetCurrentColumnNumber(parser));
    }
    XML_ParserFree(parser);
    return ok ? tree.result : "<rejected>";
}

// The same view computed from the tree by the rules of the form, written
// out here on their own.
std::string expectedName(const std::string &visible)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    if (visible.empty() || isdigit(static_cast<unsigned char>(visible[0])) || visible[0] == '_' ||
        visible[0] == '-') {
        out = "__";
    }
    for (unsigned char c : visible) {
        if (isalnum(c) || c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += std::string("__x") + hex[c >> 4] + hex[c & 15];
        }
    }
    return out;
}

std::string expectedText(const char *name)
{
    std::string out;
    // A null name gives empty text, like a set without a CDATA section.
    for (const char *p = name; p != nullptr && *p != '\0'; p++) {
        if (*p == '\\' || *p == ']' || *p == '>') {
            out += '\\';
        }
        // An XML parser hands out line ends as line feeds.
        if (*p == '\r') {
            out += '\n';
            // A CR LF pair counts as one line end, so its LF is skipped; a lone CR becomes one LF.
            if (p[1] == '\n') {
                p++;
            }
            continue;
        }
        out += *p;
    }
    return out;
}

std::string expectedNode(const std::string &element, ZoSet *set)
{
    std::string children;
    ZoSetIter it;
    zoSetIterInit(set, nullptr, &it);
    const char *name;
    ZoSet *child;
    while (zoSetIterNext(&it, &name, &child) == 0) {
        if (!children.empty()) {
            children += " ";
        }
        children += expectedNode(expectedName(name), child);
    }
    // Must match the notation of ExpatTree::end: a root "x" with one nameless leaf "y" gives
    // "__{x|__{y|}}".
    return element + "{" + expectedText(zoSetName(set)) + "|" + children + "}";
}

TEST(SetXmlWriter, RandomTreesAreWellFormedForExpat)
{
    RandomTreeMaker maker(99);
    for (int i = 0; i < 300; i++) {
        SetPtr tree(maker.make(maker.pick(0, 7), maker.pick(0, 8)));
        const std::string xml = renderXml(tree.get());
        ASSERT_NE(xml, "<failed>");
        size_t size = 0;
        ASSERT_EQ(zoSetToXmlStrEvalSize(tree.get(), &size), 0);
        // At least, not equal: each set-name byte without a backslash leaves one byte of the bound
        // unused.
        EXPECT_GE(size, xml.size() + 2);
        std::string error;
        const std::string seen = expatView(xml, &error);
        ASSERT_EQ(seen, expectedNode("__", tree.get())) << error << "\n" << xml;
    }
}

TEST(SetXmlWriter, ThreadsRenderWithTheirOwnNameBuffers)
{
    SetPtr query(buildQueryExample());
    std::vector<std::thread> threads;
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; t++) {
        // t is taken by value, as the loop goes on changing it; each thread adds only to its own
        // element of good, so no lock is needed.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                good[static_cast<size_t>(t)] += renderXml(query.get()) == kQueryXml;
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    EXPECT_EQ(good, std::vector<int>(4, 200));

    // Start-up and shut-down of the module: the calling thread's buffer goes
    // and comes back on the next render.
    TraceCapture capture;
    EXPECT_EQ(setStartup(), 0);
    EXPECT_EQ(setShutdown(), 0);
    // The shut-down just before released this thread's buffer, so this render has to allocate a
    // new one.
    EXPECT_EQ(renderXml(query.get()), kQueryXml);
    EXPECT_EQ(setShutdown(), 0);
    // One line from each of the two shut-downs; the start-up and the render trace nothing.
    EXPECT_EQ(capture.texts(), Strings(2, "Set memory usage detail:\n"));
}

} // namespace
