/*
 * Exercises the debug console from the outside: command lines go in through its command table, and
 * the return value and the exact list of output pieces are compared. The fixture gives each of its
 * tests a fresh console, a temporary directory as include root, a response that collects pieces
 * and a printer capture for traced messages. Within a test the console keeps its variables from
 * line to line, so an expected "old -->> new" often depends on the lines before it, and reordering
 * them breaks the expectations. Tests of the default response and of "quit really" go round the
 * fixture's run(), the latter in child processes because the command ends the process.
 */
#include "mechs/debug_console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/base/memory.h"
#include "foundation/sys/sys_test_util.h"
#include "mechs/response_capture.h"
#include "mechs/stat_console.h"
#include "mechs/zo_stat.h"

namespace {

using Pieces = std::vector<std::string>;
using systest::writeFile;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// What "?" prints when just the console's own modules are registered. Names stand in order of
// registration, each its own piece without a newline, and one last piece ends the line. A module
// added later shows up between "  printer" and that last piece.
const Pieces kModuleList = {"Module list:", "  debug", "  memory", "  printer", "\n"};

// Takes its first list by value, so a shared constant such as kModuleList can be passed and stays
// unchanged.
Pieces concat(Pieces a, const Pieces &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The members outlive TearDown, so the include root is reset while the temporary directory still
// exists. Tests change global state (the console, the include root, variables in the debug
// module), which is why SetUp puts it into a known state instead of trusting the previous test.
class DebugConsoleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mechsLinkSupport_level = ZO_PRINTER_WARN;
        // A fresh console with only its own modules.
        zoDebugConsoleDestruct();
        // Construct also returns 0 for a console that already exists; the destruct before it is
        // what gets rid of modules left by other tests.
        ASSERT_EQ(zoDebugConsoleConstruct(), 0);
        table = zoDebugConsoleGetCmdTable();
        ASSERT_NE(table, nullptr);
        // Many tests expect 0 as the first old value of the trace variable, and an echo left on
        // would add a piece for each included line. Both sets need the table fetched above.
        run("set debug trace 0");
        run("set debug echoinclude 0");
        // The include tests write their files here; "include" opens nothing outside this
        // directory.
        zoDebugConsoleSetIncludeRoot(dir.path().c_str());
    }
    void TearDown() override
    {
        zoDebugConsoleSetIncludeRoot(nullptr);
        zoDebugConsoleDestruct();
    }

    // Returns the command's result and leaves just this line's pieces in console.pieces. The tests
    // compare that list after each call without clearing it, so two runs in a row show the output
    // of the second one.
    int run(const std::string &line) { return console.run(table, line); }

    systest::CapturePrinter capture;
    systest::TempDir dir;
    ResponseCapture console;
    ZoCmdTable *table = nullptr;
};

// Help falls back to the nearest level it can explain: an unknown module gets an error piece and
// the module list, an unknown entry gets an error piece and its module's description. "set" and
// "get" with too few words, and "exec debug help", give the same answers.
TEST_F(DebugConsoleTest, Explore)
{
    // The module's help text already ends in a newline and the console adds another, hence the
    // blank line. A variable with both handlers gets a set and a get line.
    const Pieces describePrinter = {
        "printer Logging subsystem for software errors, warnings and traces\n"
        "Modules within the 'printer' mechanism get their names from the source\n"
        "directories\n\n",
        "Module printer has these commands:\n",
        "  set  printer properties <value>...\n",
        "  get  printer properties \n",
        "  set  printer levels <value>...\n",
        "  get  printer levels \n"};
    // No "set" lines here: the listing leaves out a handler that is not there, and "set memory
    // info 1" fails in the Refusals test.
    const Pieces describeMemory = {
        "memory Memory management sybsystem, malloc(), free()\n\n",
        "Module memory has these commands:\n", "  get  memory info \n", "  get  memory set \n"};
    const Pieces describeDebugTail = {
        "Module debug has these commands:\n",
        "  exec debug help <args>...\n",
        "  set  debug trace <value>...\n",
        "  get  debug trace \n",
        "  set  debug echoinclude <value>...\n",
        "  get  debug echoinclude \n",
        "  set  debug includepath <value>...\n",
        "  get  debug includepath \n",
        "  exec debug writegcov <args>...\n",
        "  exec debug unlinkgcov <args>...\n"};
    const Pieces describeDebug = concat(
        {"debug The debug console implements set and get commands for simple variables\n"
         "        and a exec command to get subsystem (module) reports.\n"
         "        Try 'exec debug help'.\n"
         "        This interface may also have commands other than the \n"
         "        debug commands.\n\n"},
        describeDebugTail);
    const std::string traceHelp = " debug trace: A test variable, does not do much.\n/";
    struct Case {
        const char *line;
        Pieces pieces;
    };
    // A lone "?" after the command counts as no name, but with a word behind it "?" is looked up
    // as a module and not found. "*" as the entry asks for the whole module without an error
    // piece. Words after the entry name are ignored by "?".
    const Case cases[] = {
        {"?", kModuleList},
        {"? ?", kModuleList},
        {"? debug trace", {traceHelp}},
        {"? debug trace extra words", {traceHelp}},
        {"? nosuch", concat({"No such module 'nosuch'\n"}, kModuleList)},
        {"? ? trace", concat({"No such module '?'\n"}, kModuleList)},
        {"? printer", describePrinter},
        {"? printer *", describePrinter},
        {"? memory", describeMemory},
        {"? memory nosuch", concat({"No such entry 'memory:nosuch'\n"}, describeMemory)},
        {"set", kModuleList},
        {"set debug trace", {traceHelp}},
        {"? debug", describeDebug},
        {"set debug ? 1", concat({"No such entry 'debug:?'\n"}, describeDebug)},
        {"get", kModuleList},
        {"get printer", describePrinter},
        {"exec debug help", kModuleList},
        {"exec debug help printer", describePrinter},
        {"exec debug help debug trace", {traceHelp}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Asking for help succeeds even when the name is unknown; the error shows in the pieces
        // alone.
        EXPECT_EQ(run(c.line), 0);
        EXPECT_EQ(console.pieces, c.pieces);
    }
}

// Covers how numbers are read and printed. The cases form a chain: each old value is what the last
// successful set left, so a case cannot be moved or removed alone.
TEST_F(DebugConsoleTest, IntegerVariable)
{
    struct Case {
        const char *line;
        int result;
        Pieces pieces;
    };
    // Hexadecimal digits must be lower case, so 0x1F is refused and the value stays 31 for the
    // next case. Decimal reading stops at the first character that is no digit: 12abc gives 12,
    // abc gives 0. 0xffffffff fills all 32 bits and reads back as -1. Of 0x123456789G nine digits
    // are read, leaving 0x23456789, which is 591751049, and the G after them causes no error.
    const Case cases[] = {
        {"set debug trace 0x1f", 0, {" debug:trace  0 -->> 31\n"}},
        {"set debug trace 0x1G", -1, {"Invalid hexidecimal value 0x1G\n", "FAILED set cmd\n"}},
        {"set debug trace 0x1F", -1, {"Invalid hexidecimal value 0x1F\n", "FAILED set cmd\n"}},
        {"set debug trace 12abc", 0, {" debug:trace  31 -->> 12\n"}},
        {"set debug trace -5", 0, {" debug:trace  12 -->> -5\n"}},
        {"set debug trace 0xffffffff", 0, {" debug:trace  -5 -->> -1\n"}},
        // Nine digits at most: the ninth shifts the first out, the tenth is not read.
        {"set debug trace 0x123456789G", 0, {" debug:trace  -1 -->> 591751049\n"}},
        {"set debug trace 0x", 0, {" debug:trace  591751049 -->> 0\n"}},
        {"set debug trace abc", 0, {" debug:trace  0 -->> 0\n"}},
        {"set debug trace 0x1f extra", 0, {" debug:trace  0 -->> 31\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), c.result);
        EXPECT_EQ(console.pieces, c.pieces);
    }
    // The last case left 31, shown in decimal and in hexadecimal. The eight digits after the @
    // differ between runs, so just their form is checked.
    EXPECT_EQ(run("get debug trace"), 0);
    EXPECT_THAT(console.pieces, ElementsAre(MatchesRegex(" debug:trace  == 31,0x1f @ [0-9a-f]{8}\n")));
}

// The include path lives as long as the process, not the console, so its first value depends on
// which tests ran before. The second half uses a variable of its own, whose start is known to be
// null.
TEST_F(DebugConsoleTest, TextVariable)
{
    EXPECT_EQ(run("get debug includepath"), 0);
    ASSERT_EQ(console.pieces.size(), 1u);
    // Null until the first set of this process.
    EXPECT_THAT(console.pieces[0],
                ::testing::AnyOf(MatchesRegex(" debug:includepath  == \\(-null-\\)  @ [0-9a-f]{8}\n"),
                                 MatchesRegex(" debug:includepath  == '.*' @ [0-9a-f]{8}\n")));
    // Set twice on purpose: the first output shows an unknown old value and is not compared, the
    // second one must show /tmp/ on both sides.
    EXPECT_EQ(run("set debug includepath /tmp/"), 0);
    EXPECT_EQ(run("set debug includepath /tmp/"), 0);
    EXPECT_EQ(console.pieces, Pieces{" debug:includepath  /tmp/ -->> /tmp/\n"});
    EXPECT_EQ(run("get debug includepath"), 0);
    EXPECT_THAT(console.pieces,
                ElementsAre(MatchesRegex(" debug:includepath  == '/tmp/' @ [0-9a-f]{8}\n")));

    // Must start as null, since the console takes any other value for an earlier copy from the
    // memory layer.
    char *own = nullptr;
    ASSERT_EQ(zoDebugModuleAdd("mod", "A module\n"), 0);
    ASSERT_EQ(zoDebugStringVarAdd("mod", "s", "text", &own), 0);
    EXPECT_EQ(run("set mod s first"), 0);
    EXPECT_EQ(console.pieces, Pieces{" mod:s  null  -->> first\n"});
    EXPECT_EQ(run("set mod s second"), 0);
    EXPECT_EQ(console.pieces, Pieces{" mod:s  first -->> second\n"});
    EXPECT_STREQ(own, "second");
    // The console stored a copy made by the memory layer, so it goes back through bvFree. Whoever
    // registers a text variable owns the last copy in it.
    bvFree(own);
}

// A refused command gives -1 and up to two layers of output: the handler's own reason, if it has
// one, then the "FAILED ... cmd" piece.
TEST_F(DebugConsoleTest, Refusals)
{
    struct Case {
        const char *line;
        Pieces pieces;
    };
    // "set memory info 1" and "quit now" fail without a reason, so the FAILED piece stands alone.
    // "nosuch" never reaches a handler and gets the table's message instead of a FAILED piece.
    // Unlike "set" and "get", "exec" without an entry name is an error and not a request for help.
    const Case cases[] = {
        {"exec debug", {"Modulename and variable name required", "FAILED exec cmd\n"}},
        {"exec debug trace", {"Debug entry debug:trace is not a function\n", "FAILED exec cmd\n"}},
        {"exec nosuch thing", {"Cannot find module:nosuch var:thing\n", "FAILED exec cmd\n"}},
        {"set memory info 1", {"FAILED set cmd\n"}},
        {"set debug help 1", {"Debug entry debug:help is not setable\n", "FAILED set cmd\n"}},
        {"get debug help", {"Debug entry debug:help is not get-able\n", "FAILED get cmd\n"}},
        {"get debug nosuch", {"Cannot find module:debug var:nosuch\n", "FAILED get cmd\n"}},
        {"quit", {"Enter 'quit really' to really quit\n", "FAILED quit cmd\n"}},
        {"quit now", {"FAILED quit cmd\n"}},
        {"include", {"Filename required\n", "FAILED include cmd\n"}},
        {"nosuch", {"No command 'nosuch' in 'debugConsole'\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), -1);
        EXPECT_EQ(console.pieces, c.pieces);
    }
}

// The listing follows the order in which commands were added, so a new built-in command changes
// the expected list at its place and not just at the end.
TEST_F(DebugConsoleTest, CommandTableHelp)
{
    EXPECT_EQ(run("help"), 0);
    EXPECT_EQ(console.pieces, (Pieces{"\thelp\n", "\techo\n", "\t#\n", "\tset\n", "\tget\n",
                                      "\texec\n", "\tinclude\n", "\tsetoutput\n", "\t?\n",
                                      "\tquit\n"}));
    EXPECT_EQ(run("help quit"), 0);
    EXPECT_EQ(console.pieces, Pieces{"\tquit : Calls zoExit() and kills the program\n"});
    EXPECT_EQ(run("help get"), 0);
    EXPECT_EQ(console.pieces,
              Pieces{"\tget : Display the value of a software module debug variable        "
                     "Usage; 'get <modulename> <varname>'\n\n"});

    capture.clear();
    EXPECT_EQ(run("setoutput somewhere"), 0);
    EXPECT_EQ(console.pieces, Pieces{});
    EXPECT_EQ(capture.texts(), Pieces{"FIXME: implement debugSetOutputCommand\n"});
}

TEST_F(DebugConsoleTest, Include)
{
    const std::string file = dir / "cmds";
    writeFile(file, "set debug trace 5\nnosuch cmd\nset debug trace 7\n");
    EXPECT_EQ(run("include " + file), -1);
    EXPECT_EQ(console.pieces, (Pieces{" debug:trace  0 -->> 5\n",
                                      "No command 'nosuch' in 'debugConsole'\n",
                                      "FAILED include at " + file + ":2\n",
                                      "FAILED include cmd\n"}));

    // Comments and blank lines do nothing; lines count from 1 all the same.
    writeFile(file, "# a comment\n\n   \t\n#\nexec\n");
    EXPECT_EQ(run("include " + file), -1);
    EXPECT_EQ(console.pieces,
              (Pieces{"Modulename and variable name required", "FAILED exec cmd\n",
                      "FAILED include at " + file + ":5\n", "FAILED include cmd\n"}));

    run("set debug echoinclude 1");
    writeFile(file, "set debug trace 6\n");
    EXPECT_EQ(run("include " + file), 0);
    // With the echo on, each line is shown with its file and number before it runs, so its piece
    // precedes the command's output.
    EXPECT_EQ(console.pieces, (Pieces{file + ":1 set debug trace 6\n", " debug:trace  5 -->> 6\n"}));
    run("set debug echoinclude 0");

    // Found only under the include path, joined without a separator.
    writeFile(dir / "only-here", "set debug trace 8\n");
    // The path is put directly in front of the name: "/only-" and "here" make the file
    // "only-here". A directory used as include path therefore needs its closing slash.
    run("set debug includepath " + dir.path() + "/only-");
    EXPECT_EQ(run("include here"), 0);
    EXPECT_EQ(console.pieces, Pieces{" debug:trace  6 -->> 8\n"});

    // The / binds tighter than the +, so the full path is built first and then joined to the
    // command word.
    EXPECT_EQ(run("include " + dir / "missing"), -1);
    EXPECT_EQ(console.pieces,
              (Pieces{" Cannot open include file '" + dir / "missing" + "'\n", "FAILED include cmd\n"}));
}

// Tries three ways out of the root: a plain path, a link inside the root that points outside, and
// a path with "..". A path with ".." that ends up inside the root must still work.
TEST_F(DebugConsoleTest, IncludeStaysInsideItsRoot)
{
    systest::TempDir outside;
    writeFile(outside / "cmds", "set debug trace 9\n");
    ASSERT_EQ(symlink((outside / "cmds").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    writeFile(dir / "sub" + "/ok", "set debug trace 3\n");
    // Climbs from sub to the root and on to its parent, then down into the other directory: with
    // roots /tmp/a and /tmp/b it is /tmp/a/sub/../../b/cmds. This relies on both temporary
    // directories having the same parent.
    const std::string escape = dir / "sub" + "/../../" +
                               outside.path().substr(outside.path().rfind('/') + 1) + "/cmds";
    // The answer repeats the name as typed and is the same as for a missing file, so it does not
    // tell whether the file exists.
    for (const std::string &name : {outside / "cmds", dir / "link", escape}) {
        EXPECT_EQ(run("include " + name), -1) << name;
        EXPECT_EQ(console.pieces,
                  (Pieces{" Cannot open include file '" + name + "'\n", "FAILED include cmd\n"}));
    }
    EXPECT_EQ(run("include " + dir / "sub" + "/../sub/ok"), 0);
    // The old value is still 0, so none of the three refused files was run.
    EXPECT_EQ(console.pieces, Pieces{" debug:trace  0 -->> 3\n"});
}

TEST_F(DebugConsoleTest, IncludeReadsLinesWhole)
{
    const std::string file = dir / "long";
    // With "echo " in front the line has 1505 characters. A reader that cut it in two would run
    // the rest as a second command, which would fail and change both result and pieces.
    const std::string word(1500, 'a');
    writeFile(file, "echo " + word + "\n");
    EXPECT_EQ(run("include " + file), 0);
    // Echo writes its own name, each word with a space behind it, and the newline as separate
    // pieces.
    EXPECT_EQ(console.pieces, (Pieces{"echo ", word + " ", "\n"}));

    // Longer than a console line: refused whole, never run in pieces.
    const std::string tooLong = "echo " + std::string(3000, 'b') + "\n";
    writeFile(file, tooLong);
    // 3005 characters are too many where 1505 were accepted, so the limit lies between the two.
    EXPECT_EQ(run("include " + file), -1);
    ASSERT_EQ(console.pieces.size(), 3u);
    EXPECT_EQ(console.pieces[0], "Error: Cannot parse command line into words\n");
    EXPECT_EQ(console.pieces[1], "FAILED include at " + file + ":1\n");
    EXPECT_EQ(console.pieces[2], "FAILED include cmd\n");
}

// A plain open of the fifo for reading would wait for a writer and hang the console, and /dev/zero
// has no end and no newline. Both have to be turned away before anything is read.
TEST_F(DebugConsoleTest, IncludeRefusesWhatIsNotARegularFile)
{
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    writeFile(dir / "real", "set debug trace 1\n");
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
    // The link is refused although its target is a regular file inside the root.
    for (const std::string &name : {fifo, std::string("/dev/zero"), dir.path(), dir / "link"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run("include " + name), -1);
        EXPECT_EQ(console.pieces,
                  (Pieces{" Cannot open include file '" + name + "'\n", "FAILED include cmd\n"}));
    }
}

TEST_F(DebugConsoleTest, SelfIncludeStopsAtTheDepthLimit)
{
    const std::string a = dir / "a";
    const std::string b = dir / "b";
    writeFile(a, "include " + a + "\n");
    EXPECT_EQ(run("include " + a), -1);
    // The innermost attempt gives two pieces, its reason and its FAILED piece. Each of the 16
    // files open above it then adds two more, the file and line and its own FAILED piece: 2 + 2 *
    // 16 = 34.
    ASSERT_EQ(console.pieces.size(), 2u + 2u * ZO_DEBUG_INCLUDE_MAX_DEPTH);
    // The 16 is written out here, so a change of ZO_DEBUG_INCLUDE_MAX_DEPTH has to be made in this
    // text too.
    EXPECT_EQ(console.pieces[0], " Include files nested deeper than 16 at '" + a + "'\n");
    EXPECT_EQ(console.pieces[1], "FAILED include cmd\n");
    EXPECT_EQ(console.pieces[2], "FAILED include at " + a + ":1\n");
    EXPECT_EQ(console.pieces.back(), "FAILED include cmd\n");

    // Through another file, and the console still works afterwards.
    writeFile(a, "set debug trace 1\ninclude " + b + "\n");
    writeFile(b, "include " + a + "\n");
    // The nesting count has to come back to zero after a chain that failed, and after a file that
    // could not be opened. If either left it raised, the last include would be refused.
    EXPECT_EQ(run("include " + a), -1);
    EXPECT_EQ(run("include " + dir / "missing"), -1);
    writeFile(a, "set debug trace 2\n");
    EXPECT_EQ(run("include " + a), 0);
    EXPECT_EQ(console.pieces, Pieces{" debug:trace  1 -->> 2\n"});
}

// Walks through the life of modules, entries and console commands: refused duplicates, handler
// arguments and results, deletion and reuse of a name. Registration errors go to the printer and
// not to a console response, so they are looked up in the capture.
TEST_F(DebugConsoleTest, Registration)
{
    capture.clear();
    EXPECT_EQ(zoDebugModuleAdd("debug", "again"), -1);
    EXPECT_EQ(zoDebugVarAdd("debug", "trace", "again", nullptr), -1);
    EXPECT_EQ(zoDebugVarAdd("nosuch", "x", "help", nullptr), -1);
    EXPECT_EQ(capture.texts(), (Pieces{"Debug module debug already exists\n",
                                       "Cannot redefine debug symbol debug:trace already exists\n",
                                       "Debug module nosuch does not exist, symbolx\n"}));
    // The first registration stays.
    EXPECT_EQ(run("? debug trace"), 0);
    EXPECT_EQ(console.pieces, Pieces{" debug trace: A test variable, does not do much.\n/"});

    // Custom handlers: NULL data is replaced, NULL handlers are the default.
    static void *seen = nullptr;
    auto get = [](void *data, int argc, char **argv, ZoDebugResponse *response) {
        seen = data;
        // The command word is not passed on: for "get mod v x" the handler sees mod, v and x, so
        // argc is 3.
        zoDebugResponsePrintf(response, "%d %s %s\n", argc, argv[0], argv[1]);
        return 0;
    };
    auto act = [](void *data, int argc, char **argv, ZoDebugResponse *response) {
        zoDebugResponsePrintf(response, "%s %d %s\n", static_cast<const char *>(data), argc,
                              argv[argc - 1]);
        // A handler result other than 0 is returned by the line unchanged, and it counts as a
        // failure: run() gives 3 and the FAILED piece follows the handler's output.
        return 3;
    };
    ASSERT_EQ(zoDebugModuleAdd("mod", "Test module\n"), 0);
    ASSERT_EQ(zoDebugVarAddCustom("mod", "v", "a variable", nullptr, nullptr, get), 0);
    ASSERT_EQ(zoDebugModuleCmdAdd("mod", "act", "an action", act, const_cast<char *>("user")), 0);
    EXPECT_EQ(run("get mod v x"), 0);
    EXPECT_EQ(console.pieces, Pieces{"3 mod v\n"});
    EXPECT_NE(seen, nullptr);
    // The null set handler became the default one, which fails without output. The listing further
    // down shows no "set" line for this variable for the same reason.
    EXPECT_EQ(run("set mod v 1"), -1);
    EXPECT_EQ(console.pieces, Pieces{"FAILED set cmd\n"});
    EXPECT_EQ(run("exec mod act a b"), 3);
    EXPECT_EQ(console.pieces, (Pieces{"user 4 b\n", "FAILED exec cmd\n"}));
    EXPECT_EQ(run("? mod"), 0);
    EXPECT_EQ(console.pieces, (Pieces{"mod Test module\n\n", "Module mod has these commands:\n",
                                      "  get  mod v \n", "  exec mod act <args>...\n"}));

    EXPECT_EQ(zoDebugVarDelete("mod", "v"), 0);
    EXPECT_EQ(zoDebugVarDelete("mod", "v"), -1);
    EXPECT_EQ(zoDebugModuleCmdDelete("mod", "act"), 0);
    // The name is free again after the delete. The module is then deleted with this entry still in
    // it, so a module need not be emptied first.
    ASSERT_EQ(zoDebugVarAddCustom("mod", "v", "again", nullptr, nullptr, get), 0);
    EXPECT_EQ(zoDebugModuleDelete("mod"), 0);
    EXPECT_EQ(zoDebugModuleDelete("mod"), -1);
    EXPECT_EQ(run("?"), 0);
    EXPECT_EQ(console.pieces, kModuleList);

    // Console commands of other components.
    auto cmd = [](void *, int, char **, ZoDebugResponse *response) {
        return zoDebugResponsePrintf(response, "stats!\n");
    };
    ASSERT_EQ(zoDebugCmdAdd("stats", "stats help\n", cmd, nullptr), 0);
    // A second command of the same name is refused, and the first stays in the table.
    EXPECT_EQ(zoDebugCmdAdd("stats", "again", cmd, nullptr), -1);
    EXPECT_EQ(run("stats"), 0);
    EXPECT_EQ(console.pieces, Pieces{"stats!\n"});
    EXPECT_EQ(zoDebugCmdDelete("stats"), 0);
    EXPECT_EQ(run("stats"), -1);
}

TEST_F(DebugConsoleTest, KeysAreCutTo63Bytes)
{
    // 40 letters, the colon and 22 letters make 63 bytes, so the digit that follows is the first
    // byte to be cut. Names ending in 1, 2 and 9 all have the same key.
    const std::string module(40, 'm');
    ASSERT_EQ(zoDebugModuleAdd(module.c_str(), "long\n"), 0);
    int a = 1;
    int b = 2;
    ASSERT_EQ(zoDebugVarAdd(module.c_str(), (std::string(22, 'e') + "1").c_str(), "a", &a), 0);
    EXPECT_EQ(zoDebugVarAdd(module.c_str(), (std::string(22, 'e') + "2").c_str(), "b", &b), -1);
    // Finds the variable registered with the 1, as its value shows, but prints the name as it was
    // typed, with the 9.
    EXPECT_EQ(run("get " + module + " " + std::string(22, 'e') + "9"), 0);
    EXPECT_THAT(console.pieces,
                ElementsAre(MatchesRegex(" m+:e+9  == 1,0x1 @ [0-9a-f]{8}\n")));
}

// Memory figures change from run to run and are matched by form. A level set through the printer
// module must reach the variable that the trace macros read, not just the text that "get" returns.
TEST_F(DebugConsoleTest, OwnModules)
{
    EXPECT_EQ(run("get memory info"), 0);
    EXPECT_THAT(console.pieces, ElementsAre(MatchesRegex("total inuse space [0-9]+\n"),
                                            MatchesRegex("total non-inuse space [0-9]+\n"),
                                            MatchesRegex("total allocated [0-9]+\n")));
    EXPECT_EQ(run("get memory set"), 0);
    EXPECT_THAT(console.pieces,
                ElementsAre(MatchesRegex("set is using [0-9]+ bytes\n"),
                            MatchesRegex("watermark: set was using as much as [0-9]+ bytes\n")));

    EXPECT_EQ(run("set printer levels set=debug"), 0);
    EXPECT_EQ(setLinkSupport_level.load(), static_cast<uint32_t>(ZO_PRINTER_DEBUG));
    EXPECT_EQ(run("get printer levels set"), 0);
    EXPECT_EQ(console.pieces, Pieces{"  levels set=debug\n"});

    EXPECT_EQ(run("exec debug writegcov"), 0);
    EXPECT_EQ(console.pieces, Pieces{"Writing GCOV data \n"});
    EXPECT_EQ(run("exec debug unlinkgcov"), 0);
    EXPECT_EQ(console.pieces, (Pieces{"Unlinking GCOV data files \n", "OK, uinlinked data files\n"}));
}

// Tells apart the two targets of output. The default response traces each piece as one printer
// line with its own prefix; a caller's response is used when the flag is not zero, and by the call
// that takes words.
TEST_F(DebugConsoleTest, DefaultResponseTracesEachPiece)
{
    capture.clear();
    console.pieces.clear();
    EXPECT_EQ(stuffDebugConsoleCmd("set debug trace 0x10"), 0);
    EXPECT_EQ(stuffDebugConsoleCmd("nosuch"), -1);
    // An array and not a literal, because the line is split in place.
    char line[] = "set debug trace 17";
    // The zero flag wins over the response passed with it: the output is the third traced line,
    // and console.pieces stays empty.
    EXPECT_EQ(zoDebugCmdProcessLine(line, 0, &console.response), 0);
    ASSERT_EQ(capture.lines().size(), 3u);
    EXPECT_EQ(capture.lines()[0].level, static_cast<ZoPrinterLevel>(ZO_PRINTER_NOTICE));
    EXPECT_EQ(capture.texts(), (Pieces{"DefaultDebugResponse:  debug:trace  0 -->> 16\n",
                                       "DefaultDebugResponse: No command 'nosuch' in 'debugConsole'\n",
                                       "DefaultDebugResponse:  debug:trace  16 -->> 17\n"}));
    EXPECT_EQ(console.pieces, Pieces{});

    char again[] = "get debug trace";
    EXPECT_EQ(zoDebugCmdProcessLine(again, 1, &console.response), 0);
    EXPECT_EQ(console.pieces.size(), 1u);
    char *words[] = {const_cast<char *>("set"), const_cast<char *>("debug"),
                     const_cast<char *>("trace"), const_cast<char *>("3")};
    // These calls bypass the fixture's run(), so nothing else clears the pieces of the previous
    // one.
    console.pieces.clear();
    EXPECT_EQ(zoDebugCmdProcessArgs(4, words, &console.response), 0);
    EXPECT_EQ(console.pieces, Pieces{" debug:trace  17 -->> 3\n"});
}

// Running a line does not make a console, while registering a module does.
TEST_F(DebugConsoleTest, LinesNeedAConsole)
{
    zoDebugConsoleDestruct();
    char line[] = "?";
    EXPECT_EQ(zoDebugCmdProcessLine(line, 0, nullptr), -1);
    EXPECT_EQ(stuffDebugConsoleCmd("?"), -1);
    // Registration makes it again.
    EXPECT_EQ(zoDebugModuleAdd("late", "made the console\n"), 0);
    // The destruct deleted the table with its console, so the pointer from SetUp must not be used
    // again.
    table = zoDebugConsoleGetCmdTable();
    EXPECT_EQ(run("?"), 0);
    EXPECT_EQ(console.pieces, (Pieces{"Module list:", "  debug", "  memory", "  printer",
                                      "  late", "\n"}));
}

TEST_F(DebugConsoleTest, StatisticsRegisterTheirModuleAndCommand)
{
    zoStatisticsShutdown();  // a tree left by another test knows another console
    // No pause between lines while the test runs; the call returns the former value, which is put
    // back at the end.
    const uint32_t pause = zoStatisticsSetLinePause(0);
    ASSERT_EQ(zoStatisticsStartup(), 0);
    EXPECT_EQ(run("?"), 0);
    EXPECT_EQ(console.pieces, (Pieces{"Module list:", "  debug", "  memory", "  printer",
                                      "  stats", "\n"}));
    EXPECT_EQ(run("? stats timer"), 0);
    ASSERT_EQ(console.pieces.size(), 1u);
    EXPECT_EQ(console.pieces[0].substr(0, 14), " stats timer: ");
    EXPECT_EQ(run("set stats timer 0x1f"), 0);
    EXPECT_EQ(console.pieces, (Pieces{" stats:timer  5 -->> 31\n",
                                      "Statistics tree polling timer == 31 seconds\n"}));
    EXPECT_EQ(run("get stats timer"), 0);
    EXPECT_EQ(console.pieces, Pieces{"Statistics tree polling timer == 31 seconds\n"});
    EXPECT_EQ(run("set stats report 1"), -1);
    EXPECT_EQ(console.pieces, Pieces{"FAILED set cmd\n"});
    EXPECT_EQ(run("help stats"), 0);
    EXPECT_EQ(console.pieces,
              Pieces{"\tstats : stats path push\nstats path pop\nstats help\n\n"});
    EXPECT_EQ(run("stats list memory"), 0);
    EXPECT_FALSE(console.pieces.empty());

    // Has to take back both the module and the "stats" command. The two runs below check one each.
    zoStatisticsShutdown();
    zoStatisticsSetLinePause(pause);
    EXPECT_EQ(run("?"), 0);
    EXPECT_EQ(console.pieces, kModuleList);
    EXPECT_EQ(run("stats"), -1);
}

int shutdownHook()
{
    fprintf(stderr, "shutdown hook ran\n");
    return 0;
}

int failingShutdownHook()
{
    // Death tests look at the child's standard error, so the hooks announce themselves there.
    fprintf(stderr, "failing shutdown hook ran\n");
    return -1;
}

// Writes the pieces where the death test can see them.
int stderrFlush(ZoDebugResponse *response)
{
    fputs(response->buffer, stderr);
    return 0;
}

// Runs in the child process of a death test. A quit that works never returns from the table call,
// so the message and exit code 5 mark the lines that did not quit.
void quitWith(ZoShutdownFunc hook, const char *line)
{
    zoDebugConsoleSetShutdownFunc(hook);
    char buffer[256];
    ZoDebugResponse response{stderrFlush, nullptr, sizeof(buffer), buffer};
    // The table splits the line in place and needs a writable copy.
    std::string copy = line;
    zoCmdTableProcessLine(zoDebugConsoleGetCmdTable(), copy.data(), &response);
    fprintf(stderr, "still running\n");
    exit(5);
}

TEST(DebugConsoleDeathTest, QuitReallyShutsDownThenExitsWithZero)
{
    // This style starts the test program anew for each child instead of continuing after a bare
    // fork, which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mechsLinkSupport_level = ZO_PRINTER_WARN;
    // The $ makes the hook's line the last output, so nothing may be printed after it. The cases
    // below show that a failing hook is reported but the exit code stays 0, that a missing hook
    // just exits, and that a word other than "really" or "dammit" does not quit.
    EXPECT_EXIT(quitWith(shutdownHook, "quit really"), ::testing::ExitedWithCode(0),
                "EXiting process due to user request\nshutdown hook ran\n$");
    EXPECT_EXIT(quitWith(failingShutdownHook, "quit dammit"), ::testing::ExitedWithCode(0),
                "EXiting process due to user request\nfailing shutdown hook ran\n"
                ".*Shutdown failed, exiting anyway\n$");
    EXPECT_EXIT(quitWith(nullptr, "quit really"), ::testing::ExitedWithCode(0),
                "EXiting process due to user request\n$");
    EXPECT_EXIT(quitWith(shutdownHook, "quit please"), ::testing::ExitedWithCode(5),
                "still running");
}

}  // namespace
