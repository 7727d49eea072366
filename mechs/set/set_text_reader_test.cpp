/*
 * Feeds set text to both reader entry points and compares what comes back: the tree, the error
 * text and the trace lines. A table covers the grammar and its failures, and separate tests cover
 * a missing error buffer, the length and depth limits, sized input and the scan for bare names.
 * Expected values follow the parser's state at the moment it stops, because the check for trailing
 * text resumes from that position even after a failure and may add a trace or replace the error.
 * Line numbers in errors start at 1.
 */
#include "mechs/set/set_text_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/trace_capture.h"
#include "mechs/set/set_test_util.h"

namespace {

using Strings = std::vector<std::string>;

// One input and everything the reader must produce for it. The text is passed through c_str(), so
// a case cannot carry a NUL of its own.
struct ReadCase {
    std::string text;
    std::string tree;  // describe() of the result, "null" for none
    std::string error; // the error text left in the caller's buffer
    Strings traces;    // every trace line, in order
};

// This failure is traced without setting an error text, so its cases expect the empty string that
// parseText puts in the buffer at the start.
const char kRefFail[] = "Set reference is not supported!\n";
// Traced once for each attribute whose child set failed, and once more by parseText for a failed
// root when there is an error buffer. The number of repeats in a case therefore shows how deep the
// failure was: an error inside a child of the root gives two.
const char kBufFail[] = "zoSetFromBuf_ failed!\n";

// The reader's whole contract in one table: results, error texts with their
// line numbers, and the trace lines that go with them.
const ReadCase kCases[] = {
    // Empty sets, names, duplicates, anonymous members.
    {"()", "-", "", {}},
    {"( )", "-", "", {}},
    {"(a)", "a", "", {}},
    {"(\"a b\")", "a b", "", {}},
    {"(\"\")", "-", "", {}},
    {"(get :id (7) :id (8))", "get[id=7 id$$_1=8]", "", {}},
    {"(x : (y))", "x[noname$$_0=y]", "", {}},
    {"(x :\"\" (y))", "x[noname$$_0=y]", "", {}},
    {"(x :\t(y) :\n(z))", "x[noname$$_0=y noname$$_1=z]", "", {}},
    {"(x :a(b) (c))", "x[a(b)=c]", "", {}},
    {"(x :#a:\"b (c))", "x[#a:\"b=c]", "", {}},
    {"(a#b(c:d)", "a#b(c:d", "", {}},
    {"(\"a\":b (c))", "a[b=c]", "", {}},
    {"(a\n\t:b (c)\n)\n", "a[b=c]", "", {}},
    {"(a\r\n\t:b (c)\r\n)\r\n", "a[b=c]", "", {}},
    {"\v\f(a :b (c) :d (e :f (g)))", "a[b=c d=e[f=g]]", "", {}},
    // Quoted names keep their escapes; a backslash escapes only a quote.
    {"(\"a\\\"b\")", "a\\\"b", "", {}},
    {"(\"a\\\\\"b\")", "a\\\\\"b", "", {}},
    {"(\"a\\b\" :\"k\\\"q\" (v))", "a\\b[k\\\"q=v]", "", {}},
    {"(\"x\ny\" :\"p\tq\" (\"r)s\"))", "x\ny[p\tq=r)s]", "", {}},
    // Comments where white space may stand.
    {"# comment\n(a)", "a", "", {}},
    {"(a # note (x\n :b (c))", "a[b=c]", "", {}},
    {"(a) # trailing", "a", "", {}},
    {"(a) #", "a", "", {}},
    {"(a)\n\n", "a", "", {}},
    // What follows the set.
    {"(a))", "null", "extra ')' found in input set list",
     {"parser failed extra ')' after last ) , but let it go\n", "extra ')' found in input set list\n"}},
    {"(a):", "null", "extra ')' found in input set list",
     {"parser failed extra ':' after last ) , but let it go\n", "extra ')' found in input set list\n"}},
    {"(a) junk", "a", "", {"parser failed extra 'j' after last ) \n"}},
    {"(a)(b)", "a", "", {"parser failed extra '(' after last ) \n"}},
    // E1 and E2: no opening parenthesis.
    {"", "null", "line 1: Expected '(', got EOF",
     {"line 1: Expected '(', got EOF\n", kBufFail}},
    {"  \n# c\n  ", "null", "line 3: Expected '(', got EOF",
     {"line 3: Expected '(', got EOF\n", kBufFail}},
    {"\n# only", "null", "line 3: Expected '(', got EOF",
     {"line 3: Expected '(', got EOF\n", kBufFail}},
    {"x", "null", "line 1: Expected '(', got 'x'", {"line 1: Expected '(', got 'x'\n", kBufFail}},
    {"\n\nx (a)", "null", "line 3: Expected '(', got 'x'",
     {"line 3: Expected '(', got 'x'\n", kBufFail, "parser failed extra '(' after last ) \n"}},
    // E3 and E4: the set name runs into the end.
    {"(\"abc", "null", "line 1: Unmatched '\"' in set name '\"abc'", {kBufFail}},
    {"(\n\"a\\\"", "null", "line 2: Unmatched '\"' in set name '\"a\\\"'", {kBufFail}},
    {"(abc", "null", "line 1: Unexpected EOF in set name 'abc'", {kBufFail}},
    {"(", "null", "line 1: Unexpected EOF in set name ''", {kBufFail}},
    {"( \n ", "null", "line 2: Unexpected EOF in set name ''", {kBufFail}},
    // E5 and E6: the attribute name runs into the end.
    {"(a :\"bc", "null", "line 1: Unmatched '\"' in attr name '\"bc'",
     {"line 1: Unmatched '\"' in attr name '\"bc'\n", kBufFail}},
    {"(a :bc", "null", "line 1: Unexpected EOF in attr name 'bc'",
     {"line 1: Unexpected EOF in attr name bc \n", kBufFail}},
    {"(a\n:", "null", "line 2: Unexpected EOF in attr name ''",
     {"line 2: Unexpected EOF in attr name  \n", kBufFail}},
    // E7 and E8: no closing parenthesis.
    {"(a\n\t:b (c)\n", "null", "line 3: Expected ')', got EOF",
     {"line 3: Expected ')', got EOF\n", kBufFail}},
    {"(a\n\t:b (c)\n\n\t:d (e\n", "null", "line 5: Expected ')', got EOF",
     {"line 5: Expected ')', got EOF\n", kBufFail, kBufFail}},
    {"(\"x\ny\"\n :b (c)", "null", "line 2: Expected ')', got EOF",
     {"line 2: Expected ')', got EOF\n", kBufFail}},
    {"(a:b (c))", "null", "line 1: Expected ')', got '('",
     {"line 1: Expected ')', got '('\n", kBufFail, "parser failed extra 'c' after last ) \n"}},
    {"(\"a\" b)", "null", "extra ')' found in input set list",
     {"line 1: Expected ')', got 'b'\n", kBufFail, "parser failed extra ')' after last ) , but let it go\n",
      "extra ')' found in input set list\n"}},
    // The error of the trailing-text rule replaces the parse's own error.
    {"(a\n :f (g h))", "null", "extra ')' found in input set list",
     {"line 2: Expected ')', got 'h'\n", kBufFail, kBufFail,
      "parser failed extra ')' after last ) , but let it go\n", "extra ')' found in input set list\n"}},
    // Set references are not supported.
    {"(a :b c)", "null", "", {kRefFail, kBufFail, "parser failed extra 'c' after last ) \n"}},
    {"(a :b ", "null", "", {kRefFail, kBufFail}},
    {"(a :b\n#c\n", "null", "", {kRefFail, kBufFail}},
};

// Compares the traces as a whole list, so an additional, missing or reordered line fails the case
// just as a wrong text does.
TEST(SetTextReader, EveryCaseGivesItsTreeErrorAndTraces)
{
    for (const ReadCase &c : kCases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        char error[ZOSET_ERROR_TEXT_LEN];
        // The fill leaves no terminator in the buffer, so a case that expects an empty error
        // passes only if the reader itself writes the NUL.
        memset(error, 'Z', sizeof error);
        // Made anew for each case and before the parse, so that the list holds this case's lines
        // alone.
        TraceCapture capture;
        SetPtr set(zoSetFromBuf(c.text.c_str(), 0, 0, 0, error));
        // In the tree column a nameless set is "-", and attributes stand in brackets under their
        // stored keys. A repeated name is stored with a suffix, so two id attributes appear as id
        // and id$$_1.
        EXPECT_EQ(describe(set.get()), c.tree);
        EXPECT_EQ(std::string(error), c.error);
        EXPECT_EQ(capture.texts(), c.traces);
        for (const CapturedTraceLine &line : capture.lines) {
            EXPECT_EQ(line.level, ZO_PRINTER_ERROR);
        }
        // Failing cases return NULL and have no count to check. A root that was read has no user
        // yet, so the count is 0.
        if (set != nullptr) {
            EXPECT_EQ(zoSetRefCount(set.get()), 0);
        }
    }
}

// Without a buffer, the errors about a missing '(' and the final zoSetFromBuf_ line are not
// traced, because both depend on errorText. An unfinished set name has no trace of its own, so
// "(abc" is silent. Attribute errors, a missing ')' and trailing text are traced either way.
TEST(SetTextReader, WithoutAnErrorBufferTheOpeningErrorsAreNotTraced)
{
    const struct {
        const char *text;
        Strings traces;
    } cases[] = {
        {"", {}},
        {"x", {}},
        {"(abc", {}},
        {"(a :bc", {"line 1: Unexpected EOF in attr name bc \n"}},
        {"(a ", {"line 1: Expected ')', got EOF\n"}},
        {"(a))", {"parser failed extra ')' after last ) , but let it go\n",
                  "extra ')' found in input set list\n"}},
    };
    for (const auto &c : cases) {
        TraceCapture capture;
        // The scope arguments are ignored by the reader, so the -1 must make no difference.
        EXPECT_EQ(zoSetFromBuf(c.text, 0, 0, -1, nullptr), nullptr) << c.text;
        EXPECT_EQ(capture.texts(), c.traces) << c.text;
    }
}

// At most 128 bytes are written, NUL included, so 127 characters remain. The fixed part up to the
// opening quote takes 37 of them, which leaves room for 90 of the 300 name bytes and none for the
// closing quote.
TEST(SetTextReader, ErrorTextIsCutAt128Bytes)
{
    const std::string text = "(a :" + std::string(300, 'n');
    // The 16 additional bytes catch an overrun inside the array, where the fill shows it.
    char error[ZOSET_ERROR_TEXT_LEN + 16];
    memset(error, 'Z', sizeof error);
    TraceCapture capture;
    EXPECT_EQ(zoSetFromBuf(text.c_str(), 0, 0, 0, error), nullptr);
    const std::string expected = ("line 1: Unexpected EOF in attr name '" + std::string(300, 'n'))
                                     .substr(0, ZOSET_ERROR_TEXT_LEN - 1);
    EXPECT_EQ(std::string(error), expected);
    // Index 128 is the first byte past the limit and must still hold the fill.
    EXPECT_EQ(error[ZOSET_ERROR_TEXT_LEN], 'Z');
    // The trace line shows the whole rest of the text.
    EXPECT_EQ(capture.texts()[0], "line 1: Unexpected EOF in attr name " + std::string(300, 'n') + " \n");
}

// The reader refuses a name whose length reaches ZOSET_MAX_STRING_LEN; 1023 bytes pass and 1024 do
// not. Quotes are not counted, so bare and quoted names share the limit.
TEST(SetTextReader, AttributeNamesUpTo1023Bytes)
{
    const std::string ok(1023, 'k');
    SetPtr set(zoSetFromBuf(("(s :" + ok + " (v) :\"" + ok + "\" (w))").c_str(), 0, 0, 0, nullptr));
    ASSERT_NE(set, nullptr);
    // The limit applies to the name as read. The repeated name gets its suffix afterwards, and its
    // stored key is 1027 bytes long.
    EXPECT_EQ(storedKeys(set.get()), (Strings{ok, ok + "$$_1"}));

    for (const std::string &text :
         {"(s :" + std::string(1024, 'k') + " (v))", "(s :\"" + std::string(1024, 'k') + "\" (v))"}) {
        char error[ZOSET_ERROR_TEXT_LEN];
        TraceCapture capture;
        // The length is checked after the '(' of the child has been seen but before the child is
        // read. The parser therefore stops on that '(', which the trailing-text check then reports
        // as extra.
        EXPECT_EQ(zoSetFromBuf(text.c_str(), 0, 0, 0, error), nullptr);
        EXPECT_STREQ(error, "");
        EXPECT_EQ(capture.texts(), (Strings{"attr string should not exceed ZOSET_MAX_STRING_LEN!\n",
                                            "zoSetAppendSetWithSize failed!\n", kBufFail,
                                            "parser failed extra '(' after last ) \n"}));
    }
}

// Builds a chain of sets, each under attribute "a" of the one before, with a line feed before each
// attribute. Set number n thus opens on line n, and the line in an error tells the depth:
// nested(2) is "(n", a line feed, then ":a (n))".
std::string nested(int depth)
{
    std::string text;
    for (int i = 0; i < depth; i++) {
        text += i == 0 ? "(n" : "\n:a (n";
    }
    return text + std::string(static_cast<size_t>(depth), ')');
}

TEST(SetTextReader, NestingIsBounded)
{
    SetPtr deepest(zoSetFromBuf(nested(ZOSET_MAX_PARSE_DEPTH).c_str(), 0, 0, 0, nullptr));
    ASSERT_NE(deepest, nullptr);
    // Starts at 1 because the root is itself a level; each step down through "a" adds one.
    int depth = 1;
    for (ZoSet *s = deepest.get(); zoSetGet(s, "a") != nullptr; s = zoSetGet(s, "a")) {
        depth++;
    }
    EXPECT_EQ(depth, ZOSET_MAX_PARSE_DEPTH);

    char error[ZOSET_ERROR_TEXT_LEN];
    TraceCapture capture;
    EXPECT_EQ(zoSetFromBuf(nested(ZOSET_MAX_PARSE_DEPTH + 1).c_str(), 0, 0, 0, error), nullptr);
    EXPECT_STREQ(error, "line 257: Sets nested deeper than 256");
    ASSERT_FALSE(capture.lines.empty());
    // Only the first line is compared, since each enclosing set adds its own failure line while
    // the recursion unwinds.
    EXPECT_EQ(capture.lines[0].text, "line 257: Sets nested deeper than 256\n");

    // A hostile depth costs no more stack than the bound.
    const std::string hostile(200000, '(');
    capture.clear();
    // A '(' does not end a bare name, so everything after the first one is read as the root's name
    // and runs into the end. This text fails without any recursion; the next one does nest.
    EXPECT_EQ(zoSetFromBuf(hostile.c_str(), 0, 0, 0, error), nullptr);
    const std::string attrs = [] {
        std::string t = "(";
        for (int i = 0; i < 100000; i++) {
            t += ": (";
        }
        return t;
    }();
    EXPECT_EQ(zoSetFromBuf(attrs.c_str(), 0, 0, 0, error), nullptr);
    EXPECT_STREQ(error, "line 1: Sets nested deeper than 256");
}

TEST(SetTextReader, WithSizeStopsAtTheLengthOrANul)
{
    // An array without a terminating NUL, so the given length is what ends the text here.
    const char text[] = {'(', 'a', ')', '(', 'b', ')'};
    TraceCapture capture;
    // Three bytes end right after the first set. The "(b)" behind them must stay unseen, or it
    // would be traced as extra text.
    SetPtr a(zoSetFromBufWithSize(text, 3, 0, nullptr));
    EXPECT_EQ(describe(a.get()), "a");
    EXPECT_TRUE(capture.lines.empty());

    // The length covers the whole array, but reading stops at the inner NUL. Had the parentheses
    // after it been read, the result would be NULL with the extra ')' error.
    const char withNul[] = "(a :b (c))\0)))";
    SetPtr b(zoSetFromBufWithSize(withNul, sizeof withNul, 0, nullptr));
    EXPECT_EQ(describe(b.get()), "a[b=c]");
    EXPECT_TRUE(capture.lines.empty());

    char error[ZOSET_ERROR_TEXT_LEN];
    // Two bytes leave "(a", where the name touches the end with nothing to close it.
    EXPECT_EQ(zoSetFromBufWithSize(text, 2, 0, error), nullptr);
    EXPECT_STREQ(error, "line 1: Unexpected EOF in set name 'a'");
    // A NULL text counts as empty whatever length comes with it, so the 5 must not lead to a read.
    EXPECT_EQ(zoSetFromBufWithSize(nullptr, 5, 0, error), nullptr);
    EXPECT_STREQ(error, "line 1: Expected '(', got EOF");
    EXPECT_EQ(zoSetFromBuf(nullptr, 0, 0, 0, error), nullptr);
    EXPECT_STREQ(error, "line 1: Expected '(', got EOF");
}

// The reader passes on the bytes of both kinds of name unchanged. Control bytes turn into '_' in
// the name of a set, while an attribute key keeps them and has to be looked up with them.
TEST(SetTextReader, NamesAreCleanedForSetsButNotForAttributes)
{
    SetPtr set(zoSetFromBuf("(\"a\x01\x7f\" :\"k\x02\" (\"\x1b\"))", 0, 0, 0, nullptr));
    ASSERT_NE(set, nullptr);
    EXPECT_STREQ(zoSetName(set.get()), "a__");
    EXPECT_EQ(storedKeys(set.get()), (Strings{"k\x02"}));
    EXPECT_STREQ(zoSetGetName(set.get(), "k\x02"), "_");
}

// Bare names of every length around the eight-byte steps of the scan, ended
// by each byte that ends them, with bytes that look like ends to a quick
// test (control bytes, high bytes) inside; a sized text ends mid-name.
TEST(SetTextReader, BareNamesEndAtTheirFirstEndByteWhateverTheirLength)
{
    for (size_t length = 1; length <= 26; length++) {
        std::string name;
        for (size_t i = 0; i < length; i++) {
            // Index 3 and 10 get a control byte, index 4, 9 and 14 a high byte, so six bytes are
            // a, b, c, \x01, \xe9, f. Neither kind ends a name, but \x01 is below '!' and makes
            // the eight-byte check hand over to the byte loop.
            name += i % 7 == 3 ? '\x01' : i % 5 == 4 ? '\xe9' : static_cast<char>('a' + i % 26);
        }
        // The expected set name: the control byte is replaced and the high byte stays.
        std::string cleaned = name;
        for (char &c : cleaned) {
            c = c == '\x01' ? '_' : c;
        }
        for (const char *after : {")", " )", "\t)", "\n)", "\r\n)"}) {
            SCOPED_TRACE(length);
            // The same bytes serve as attribute name, ended by the space, and as set name, ended
            // by the start of after. The ')' in after closes the child and the last one closes the
            // root.
            const std::string text = "(r :" + name + " (" + name + after + ")";
            SetPtr set(zoSetFromBuf(text.c_str(), 0, 0, 0, nullptr));
            ASSERT_NE(set, nullptr) << text;
            EXPECT_EQ(storedKeys(set.get()), (Strings{name}));
            EXPECT_EQ(zoSetGetName(set.get(), name.c_str()), cleaned);
        }
        char error[ZOSET_ERROR_TEXT_LEN];
        const std::string open = "(" + name;
        // The size stops exactly at the last name byte. The longest message is 63 characters, so
        // none is cut.
        EXPECT_EQ(zoSetFromBufWithSize(open.data(), open.size(), 0, error), nullptr);
        EXPECT_EQ(std::string(error), "line 1: Unexpected EOF in set name '" + name + "'");
    }
}

} // namespace
