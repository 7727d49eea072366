/*
 * Runs the configuration readers and writers against real files and compares both the results and
 * the reports they print. One table of file contents goes through all three readers, as they share
 * one parser; separate tests cover what differs, namely prefix or exact names and whether a
 * missing key is reported. The remaining tests append lines, read them back whole, and check that
 * refused or failed writes return -1 with one report each.
 */
#include "foundation/sys/cfg_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "foundation/sys/sys_test_util.h"

using systest::CapturePrinter;
using systest::TempDir;

namespace {

using Getter = int (*)(const char *, const char *, char *, size_t);

// One file content and one lookup, with the outcome that all three readers must share. A plainly
// missing key is not among the cases, because there the readers differ.
struct GetCase {
    const char *what;
    std::string content;
    const char *name;
    // Passed on as the destination size; the longest value that fits has one character less, for
    // the terminator.
    size_t size;
    int result;
    const char *value;   // when found
    const char *message; // the one report, or "" for none
};

TEST(CfgFile, ReadersParseLinesAsDocumented)
{
    const std::string val511(511, 'v');
    // The parser wants white space after a value, so "k v" without a newline is an error. A lone
    // "other" at the end is one too, though it is not the key asked for, and it ends the search.
    // With size 8, "1234567" and its terminator just fit, while "12345678" is refused.
    const GetCase cases[] = {
        {"plain", "a 1\nb\t2 trailing words\n", "b", 16, 0, "2", ""},
        {"leading blanks", "   x   y\n", "x", 16, 0, "y", ""},
        {"comment after blank", "  # k v\nk w\n", "k", 16, 0, "w", ""},
        {"hash in value", "k a#b\n", "k", 16, 0, "a#b", ""},
        {"first match wins", "k 1\nk 2\n", "k", 16, 0, "1", ""},
        {"empty lines", "\n\n  \nk 1\n", "k", 16, 0, "1", ""},
        {"no value", "k\n", "k", 16, -1, nullptr,
         "Parse error: Expected value for key('k') in cfg file\n"},
        {"value at end without newline", "k v", "k", 16, -1, nullptr,
         "Parse error: Expected property val\n"},
        {"name at end without newline", "other", "k", 16, -1, nullptr,
         "Parse error: Expected property name\n"},
        {"value of the destination size", "k 12345678\n", "k", 8, -1, nullptr,
         "Parse error: property val('k') larger then passed buf\n"},
        {"value one shorter", "k 1234567\n", "k", 8, 0, "1234567", ""},
        {"511 characters", "k " + val511 + "\n", "k", 512, 0, val511.c_str(), ""},
    };
    struct Flavour {
        const char *name;
        Getter get;
        bool missingReported;
    } flavours[] = {
        {"zo", zoCfgFileGetVal, true},
        {"bv", bvCfgFileGetVal, true},
        {"plain", getCfgFileVal, false},
    };
    TempDir dir;
    const std::string path = dir / "test.cfg";
    for (const auto &flavour : flavours) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(flavour.name) + ": " + c.what);
            systest::writeFile(path, c.content);
            // Made anew for each case, so that a report is counted only for the case that caused
            // it.
            CapturePrinter printer;
            // Holds more than the largest size in the table, 512, which the 511-character value
            // fills with its terminator.
            char value[600] = "untouched";
            int r = flavour.get(path.c_str(), c.name, value, c.size);
            EXPECT_EQ(r, c.result);
            if (c.result == 0) {
                EXPECT_STREQ(value, c.value);
            }
            EXPECT_EQ(printer.lines().empty() ? "" : printer.texts()[0], c.message);
            EXPECT_LE(printer.lines().size(), 1u);
        }
    }
}

TEST(CfgFile, PrefixMatchingAgainstExactMatching)
{
    CapturePrinter printer;
    TempDir dir;
    const std::string path = dir / "p.cfg";
    systest::writeFile(path, "debugLevel 4\n");
    char value[16] = {};
    EXPECT_EQ(zoCfgFileGetVal(path.c_str(), "debug", value, sizeof(value)), 0);
    EXPECT_STREQ(value, "4");
    EXPECT_EQ(bvCfgFileGetVal(path.c_str(), "debug", value, sizeof(value)), 0);
    EXPECT_TRUE(printer.lines().empty());

    // The exact reader compares lengths as well: "debug" has 5 characters and "debugLevel" 10, so
    // the line is passed over.
    EXPECT_EQ(getCfgFileVal(path.c_str(), "debug", value, sizeof(value)), -1);
    EXPECT_TRUE(printer.lines().empty()) << "a miss is silent here";

    // A prefix match needs a line name at least as long as the name asked for; here it is 10
    // characters against 11.
    EXPECT_EQ(zoCfgFileGetVal(path.c_str(), "debugLevelX", value, sizeof(value)), -1);
    EXPECT_EQ(printer.texts(),
              std::vector<std::string>{"\"debugLevelX\" is missing in " + path + "!\n"});

    printer.clear();
    // A file that cannot be opened is reported even by the reader that keeps a missing key quiet.
    EXPECT_EQ(getCfgFileVal((dir / "none").c_str(), "k", value, sizeof(value)), -1);
    EXPECT_TRUE(printer.has("fopen(" + (dir / "none") + ") failed [errno=2, " + strerror(ENOENT) +
                            "]\n"));
    printer.clear();
    EXPECT_EQ(zoCfgFileGetVal((dir / "none").c_str(), "k", value, sizeof(value)), -1);
    EXPECT_TRUE(printer.has("zoFopen(" + (dir / "none") + ") failed [errno=2, " +
                            strerror(ENOENT) + "]\n"));
}

TEST(CfgFile, AppendedKeyTextsReadBackWhole)
{
    CapturePrinter printer;
    TempDir dir;
    const std::string path = dir / "client1.cfg";
    systest::writeFile(path, "# keys\n");
    // A key text as long as the key store writes, and longer than any
    // fixed line piece.
    std::string key;
    for (int i = 0; key.size() < 1024; i++) {
        key += "0123456789abcdef"[i % 16];
    }
    // At 3,072 characters this is longer than ZO_CFG_VAL_SIZE, which is why the buffer below has
    // twice that size.
    const std::string longer = key + key + key;
    EXPECT_EQ(zoCfgFileSetVal(path.c_str(), "ourRsaPrivateKey", key.c_str()), 0);
    EXPECT_EQ(bvCfgFileSetVal(path.c_str(), "theirRsaPublicKey", longer.c_str()), 0);
    EXPECT_EQ(systest::readFile(path), "# keys\nourRsaPrivateKey\t\t" + key +
                                           "\ntheirRsaPublicKey\t\t" + longer + "\n");

    char value[ZO_CFG_VAL_SIZE * 2];
    ASSERT_EQ(zoCfgFileGetVal(path.c_str(), "ourRsaPrivateKey", value, ZO_CFG_VAL_SIZE), 0);
    EXPECT_EQ(value, key);
    ASSERT_EQ(getCfgFileVal(path.c_str(), "theirRsaPublicKey", value, sizeof(value)), 0);
    EXPECT_EQ(value, longer);

    // Appending a name that is present leaves the first value in force.
    EXPECT_EQ(zoCfgFileSetVal(path.c_str(), "ourRsaPrivateKey", "beef"), 0);
    ASSERT_EQ(bvCfgFileGetVal(path.c_str(), "ourRsaPrivateKey", value, ZO_CFG_VAL_SIZE), 0);
    EXPECT_EQ(value, key);
    EXPECT_TRUE(printer.lines().empty());
}

TEST(CfgFile, SetRefusesWhatCouldNotBeReadBack)
{
    CapturePrinter printer;
    TempDir dir;
    const std::string path = dir / "s.cfg";
    systest::writeFile(path, "");
    EXPECT_EQ(zoCfgFileSetVal(path.c_str(), "k", "two words"), -1);
    // If this were accepted, the newline would end the line of "k" and the rest would read back as
    // a setting of its own.
    EXPECT_EQ(zoCfgFileSetVal(path.c_str(), "k", "a\ninjected 1"), -1);
    EXPECT_EQ(zoCfgFileSetVal(path.c_str(), "", "v"), -1);
    EXPECT_EQ(bvCfgFileSetVal(path.c_str(), "k", ""), -1);
    EXPECT_EQ(systest::readFile(path), "");
    // Each of the four refusals makes one report, before the file is even opened.
    EXPECT_EQ(printer.lines().size(), 4u);

    printer.clear();
    EXPECT_EQ(zoCfgFileSetVal((dir / "none").c_str(), "k", "v"), -1) << "the file must exist";
    EXPECT_TRUE(printer.has("zoFopen(" + (dir / "none") + ") failed [errno=2, " +
                            strerror(ENOENT) + "]\n"));
    // The writers open with "r+", which does not create a file, so there is nothing to read
    // afterwards.
    EXPECT_FALSE(systest::readFile(dir / "none").size());
}

TEST(CfgFile, FailedWriteNamesTheKeyNeverItsValue)
{
    // Every write to /dev/full fails with ENOSPC once the line leaves the
    // stream's buffer.
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no writable /dev/full";
    }
    const std::string secret = "0123456789abcdefSECRET";
    for (auto set : {zoCfgFileSetVal, bvCfgFileSetVal}) {
        CapturePrinter printer;
        // The line is short enough to wait in the stream's buffer, so the failure appears when the
        // file is closed; a writer that ignored the result of fclose would return 0 here.
        EXPECT_EQ(set("/dev/full", "ourRsaPrivateKey", secret.c_str()), -1);
        ASSERT_EQ(printer.lines().size(), 1u);
        const std::string text = printer.texts()[0];
        // The dots stand where the value would be, so the whole report can be compared without it.
        EXPECT_EQ(text, std::string("pfrintf('ourRsaPrivateKey\t\t...\n') failed [errno=") +
                            std::to_string(ENOSPC) + ", " + strerror(ENOSPC) + "]\n");
        EXPECT_EQ(text.find("SECRET"), std::string::npos);
    }
}

} // namespace
