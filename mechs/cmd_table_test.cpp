/*
 * Runs command lines through a table and compares the handler's result and the exact pieces of
 * output, one piece for each zoDebugResponsePrintf call. The fixture gives each of its tests a
 * fresh table named "test", while the plain tests call the splitter directly or build tables of
 * their own. Trace output is captured where a refusal should, or should not, be reported. Small
 * handlers record their arguments, print a marker or delete their own entry, so that the table's
 * dealings with them become visible.
 */
#include "mechs/cmd_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "mechs/response_capture.h"

namespace {

using Console = ResponseCapture;

using Pieces = std::vector<std::string>;

class CmdTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        table = zoCmdTableConstruct("test");
        // A failed assertion here skips the test body but not TearDown, which then passes NULL to
        // zoCmdTableDestruct; that call returns at once.
        ASSERT_NE(table, nullptr);
    }
    void TearDown() override
    {
        zoCmdTableDestruct(table);
    }
    // A member and not a local of SetUp, so that it also spans the test body and TearDown.
    LevelScope level{mechsLinkSupport_level, ZO_PRINTER_WARN};
    ZoCmdTable *table = nullptr;
    Console console;
};

// The cases share one table, which works because none of these lines adds or deletes a command. A
// failing command yields two pieces: what the handler printed and then the "FAILED" line of
// zoCmdTableProcessArgs.
TEST_F(CmdTableTest, IntrinsicTranscripts)
{
    struct Case {
        std::string line;
        int result;
        Pieces pieces;
    };
    const Case cases[] = {
        {"help", 0, {"\thelp\n", "\techo\n", "\t#\n"}},
        {"help echo", 0, {"\techo : Print the input line\n\n"}},
        {"help echo more", 0, {"\techo : Print the input line\n\n"}},
        {"help #", 0, {"\t# : comments begin with #\n\n"}},
        {"help nosuch", -1, {"No Such command: nosuch\n", "FAILED help cmd\n"}},
        {"echo a  b", 0, {"echo ", "a ", "b ", "\n"}},
        {"\techo\tx\n", 0, {"echo ", "x ", "\n"}},
        {"", 0, {}},
        {" \t \n ", 0, {}},
        {"#", 0, {}},
        {"# whatever follows", 0, {}},
        {"#note", -1, {"No command '#note' in 'test'\n"}},
        {"nosuch x", -1, {"No command 'nosuch' in 'test'\n"}},
        // A carriage return belongs to the word.
        {"help\r\n", -1, {"No command 'help\r' in 'test'\n"}},
        {"echo a\r\n", 0, {"echo ", "a\r ", "\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // A line without words gives 0 and no output, since the table returns before it looks
        // anything up.
        EXPECT_EQ(console.run(table, c.line), c.result);
        EXPECT_EQ(console.pieces, c.pieces);
    }
}

TEST_F(CmdTableTest, WordAndLengthLimits)
{
    // Builds a line of n words, "echo" included: words(3) is "echo w1 w2".
    auto words = [](int n) {
        std::string line = "echo";
        for (int i = 1; i < n; i++) {
            line += " w" + std::to_string(i);
        }
        return line;
    };
    TraceCapture trace;
    EXPECT_EQ(console.run(table, words(64)), 0);
    // 64 words give 64 pieces, and the newline that echoCmd prints at the end is the 65th.
    ASSERT_EQ(console.pieces.size(), 65u);
    EXPECT_EQ(console.pieces[63], "w63 ");

    const Pieces refused = {"Error: Cannot parse command line into words\n"};
    EXPECT_EQ(console.run(table, words(65)), -1);
    EXPECT_EQ(console.pieces, refused);
    // Has to be checked before the overlong lines below, which do leave a trace.
    EXPECT_TRUE(trace.lines.empty());  // too many words is not traced

    // 5 bytes of "echo " and 2,043 letters make 2,048, the longest line accepted; its NUL stands
    // at index 2048, the last one the splitter reads.
    std::string exact = "echo " + std::string(2043, 'a');
    ASSERT_EQ(exact.size(), 2048u);
    EXPECT_EQ(console.run(table, exact), 0);
    EXPECT_EQ(console.pieces, (Pieces{"echo ", std::string(2043, 'a') + " ", "\n"}));
    EXPECT_EQ(console.run(table, exact + "   \n"), -1);  // separators count too
    EXPECT_EQ(console.pieces, refused);
    // Also 2,048 bytes, this time ending in a separator, so the trailing blank alone does not
    // cause a refusal.
    EXPECT_EQ(console.run(table, exact.substr(0, 2047) + " "), 0);

    // 2,049 bytes: the last byte inside a word, a separator or a new word.
    for (const std::string &line : {exact + "b", "echo " + std::string(2042, 'a') + " b",
                                    std::string(2048, ' ') + "x"}) {
        // Dropped for each line, because exactly one trace line is expected from each, and the
        // overlong line above has left one already.
        trace.clear();
        ASSERT_EQ(line.size(), 2049u);
        // In all three lines byte 2048 is an ordinary character, so the splitter moves on to
        // position 2049 without having met a NUL and gives up there.
        EXPECT_EQ(console.run(table, line), -1);
        EXPECT_EQ(console.pieces, refused);
        ASSERT_EQ(trace.lines.size(), 1u);
        EXPECT_EQ(trace.lines[0].text, "zoStringChopWords: string too long\n");
        EXPECT_EQ(trace.lines[0].level, ZO_PRINTER_ERROR);
    }
}

TEST(ZoStringChopWords, SplitsInPlaceAndNeverReadsPastTheLimit)
{
    // An array and not a literal, since the splitter writes NULs into it. The line feed and the
    // blank before "e" count as one gap, and the carriage return stays inside the second word.
    char line[] = "a\tbc\rd\n e";
    char *words[4];
    int count = -1;
    ASSERT_EQ(zoStringChopWords(line, 4, words, &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(words[0], "a");
    EXPECT_STREQ(words[1], "bc\rd");
    EXPECT_STREQ(words[2], "e");
    char two[] = "x y z";
    // The third word begins when two are already stored, and that is where the call fails.
    EXPECT_EQ(zoStringChopWords(two, 2, words, &count), -1);

    // An unterminated block of exactly 2,049 bytes: refused without reading
    // beyond it (the sanitizer build checks).
    std::vector<char> block(2049, 'q');
    EXPECT_EQ(zoStringChopWords(block.data(), 64, words, &count), -1);
}

// What recordCmd saw: the number of runs so far and the words of the latest one.
struct Calls {
    int count = 0;
    void *user = nullptr;
    std::vector<std::string> argv;
};

int recordCmd(void *user, int argc, char **argv, ZoDebugResponse *response)
{
    auto *calls = static_cast<Calls *>(user);
    calls->count++;
    // Copied into strings because argv points into the command line, which need not outlive the
    // run.
    calls->argv.assign(argv, argv + argc);
    zoDebugResponsePrintf(response, "ran %d\n", argc);
    // Two words or fewer succeed. A third gives 7, a value other than -1, so the test can tell
    // that the handler's own result is passed through.
    return argc > 2 ? 7 : 0;
}

int otherCmd(void *, int, char **, ZoDebugResponse *response)
{
    zoDebugResponsePrintf(response, "other\n");
    return 0;
}

TEST_F(CmdTableTest, AddingRunningFailingAndOrder)
{
    // The table keeps a pointer to this local, and TearDown frees the table after the local is
    // gone. That works because freeing an entry does not touch its user pointer.
    Calls calls;
    ASSERT_EQ(zoCmdTableAddCmd(table, "run", "runs\n", recordCmd, &calls), 0);
    ASSERT_EQ(zoCmdTableAddCmd(table, "later", "\n", otherCmd, nullptr), 0);

    EXPECT_EQ(console.run(table, "run  x"), 0);
    EXPECT_EQ(calls.argv, (std::vector<std::string>{"run", "x"}));
    EXPECT_EQ(console.pieces, (Pieces{"ran 2\n"}));
    // A failing handler: its output, then the failure line, and its result.
    EXPECT_EQ(console.run(table, "run x y"), 7);
    EXPECT_EQ(console.pieces, (Pieces{"ran 3\n", "FAILED run cmd\n"}));

    // A second registration is refused and the first handler stays.
    TraceCapture trace;
    EXPECT_EQ(zoCmdTableAddCmd(table, "run", "other\n", otherCmd, nullptr), -1);
    EXPECT_EQ(zoCmdTableAddCmd(table, "help", "mine\n", otherCmd, nullptr), -1);
    EXPECT_EQ(trace.texts(), (Pieces{"REgistering already existing command in cmdTable 'run'\n",
                                     "REgistering already existing command in cmdTable 'help'\n"}));
    EXPECT_EQ(trace.lines[0].level, ZO_PRINTER_WARN);
    EXPECT_EQ(console.run(table, "run"), 0);
    // The runs so far are "run  x", "run x y" and "run". The third one shows that the refused
    // registration did not replace the handler.
    EXPECT_EQ(calls.count, 3);

    // "help" lists in order of addition; deleting and re-adding moves to the end.
    EXPECT_EQ(console.run(table, "help"), 0);
    EXPECT_EQ(console.pieces, (Pieces{"\thelp\n", "\techo\n", "\t#\n", "\trun\n", "\tlater\n"}));
    EXPECT_EQ(zoCmdTableDeleteCmd(table, "run"), 0);
    EXPECT_EQ(zoCmdTableDeleteCmd(table, "run"), -1);
    EXPECT_EQ(zoCmdTableDeleteCmd(table, "nosuch"), -1);
    EXPECT_EQ(console.run(table, "run"), -1);
    EXPECT_EQ(console.pieces, (Pieces{"No command 'run' in 'test'\n"}));
    EXPECT_EQ(zoCmdTableAddCmd(table, "run", "again\n", recordCmd, &calls), 0);
    EXPECT_EQ(zoCmdTableDeleteCmd(table, "echo"), 0);
    EXPECT_EQ(console.run(table, "help"), 0);
    // "run" now comes after "later", as its new entry was appended to the chain.
    EXPECT_EQ(console.pieces, (Pieces{"\thelp\n", "\t#\n", "\tlater\n", "\trun\n"}));
    EXPECT_EQ(console.run(table, "help run"), 0);
    EXPECT_EQ(console.pieces, (Pieces{"\trun : again\n\n"}));
}

// Deletes the command that is running and then fails on purpose, so that zoCmdTableProcessArgs
// still has to print the command word when the entry is already freed.
int deleteSelfCmd(void *user, int, char **argv, ZoDebugResponse *)
{
    zoCmdTableDeleteCmd(static_cast<ZoCmdTable *>(user), argv[0]);
    return -1;
}

TEST_F(CmdTableTest, HandlerMayDeleteItsOwnCommand)
{
    ASSERT_EQ(zoCmdTableAddCmd(table, "once", "\n", deleteSelfCmd, table), 0);
    EXPECT_EQ(console.run(table, "once"), -1);
    EXPECT_EQ(console.pieces, (Pieces{"FAILED once cmd\n"}));
    EXPECT_EQ(console.run(table, "once"), -1);
    EXPECT_EQ(console.pieces, (Pieces{"No command 'once' in 'test'\n"}));
}

TEST(CmdTable, UnnamedTablesAndRefusedCalls)
{
    TraceCapture trace;
    ZoCmdTable *t = zoCmdTableConstruct(nullptr);
    ASSERT_NE(t, nullptr);
    Console console;
    EXPECT_EQ(console.run(t, "x"), -1);
    EXPECT_EQ(console.pieces, (Pieces{"No command 'x' in '(null)'\n"}));
    // Many commands; the destructor frees them all (the leak check sees it).
    for (int i = 0; i < 50; i++) {
        char name[16];
        // The same small buffer is reused for all 50 names, so the table has to hold copies of its
        // own.
        snprintf(name, sizeof(name), "c%d", i);
        ASSERT_EQ(zoCmdTableAddCmd(t, name, "h\n", otherCmd, nullptr), 0);
    }
    zoCmdTableDestruct(t);

    // A record that is not a live table is refused, not run.
    ZoCmdTable dead{};
    char word[] = "help";
    char *argv[] = {word};
    EXPECT_EQ(zoCmdTableProcessArgs(&dead, 1, argv, &console.response), -1);
    EXPECT_EQ(zoCmdTableProcessArgs(nullptr, 1, argv, &console.response), -1);
    // One line for each of the two refused calls. The count also shows that building, using and
    // freeing the unnamed table traced nothing.
    ASSERT_EQ(trace.lines.size(), 2u);
    EXPECT_NE(trace.lines[0].text.find(
                  "Validate failed for expression (table->pattern == CMDTABLEPATTERN), at file "),
              std::string::npos);

    // A table whose "help" is gone says so when it is freed.
    trace.clear();
    t = zoCmdTableConstruct("t2");
    ASSERT_EQ(zoCmdTableDeleteCmd(t, "help"), 0);
    zoCmdTableDestruct(t);
    // The message is the only trace; "echo" and "#" are still freed in the usual way.
    EXPECT_EQ(trace.texts(), Pieces{"Failed to delect intrinsic command 'help' in command table t2\n"});
}

}  // namespace
