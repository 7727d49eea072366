/*
 * Exercises loading, querying, changing and saving property files against real files in a
 * temporary directory, with the printed messages captured for comparison. The fixture's load()
 * writes a file and reads it into a fresh ZoPropertyFile, save() writes it back under the same
 * path, and the tests then compare the bytes on disk, so the exact column layout is part of what
 * they pin down. A derived fixture puts a stub shell script in place of the HA replication script
 * and reads back what it recorded. The HA paths, the printer level and the property-file mutex are
 * shared by the whole process, so tests set or reset them themselves.
 */
#include "mechs/property_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/sys/sys_test_util.h"

namespace {

using systest::readFile;
using systest::writeFile;

// Repeats the sixteen hex digits until n bytes are made: 18 gives "0123456789abcdef01". The
// varying digits make a lost or shifted piece of a long value show up in a comparison.
std::string hexDigits(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += "0123456789abcdef"[i % 16];
    }
    return s;
}

// Masks off the file type and keeps the permission, set-id and sticky bits. When stat fails the
// test is marked failed and the zeroed struct yields 0.
mode_t modeOf(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The first entry stored under key (property or body comment).
const ZoProperty *entryOf(ZoPropertyFile *file, const char *key)
{
    // A body comment is stored under its whole line, line feed included, so it is found with a key
    // such as "# middle\n". The result points into the file's table and must not be used after the
    // next load(), which destroys that file.
    ZoHashElement *e = zoHashGetFirstElementWithKey(file->entries, key);
    return e != nullptr ? static_cast<const ZoProperty *>(zoHashGetVal(e)) : nullptr;
}

// Owns one loaded file at a time. TearDown runs before the members are destroyed, so the file is
// released while the temporary directory still exists; restoring the default HA paths keeps one
// test's stub paths out of the next.
class PropertyFileTest : public ::testing::Test {
protected:
    void SetUp() override { mechsLinkSupport_level = ZO_PRINTER_WARN; }
    void TearDown() override
    {
        zoPropertyFileDestruct(file);
        zoPropertyFileSetHaPaths(nullptr, nullptr);
    }

    // Writes content to name in the temp dir and loads it; the load's result.
    int load(const std::string &name, const std::string &content, mode_t mode = 0644)
    {
        path = dir / name;
        writeFile(path, content);
        // Set explicitly because the mode of a newly created file depends on the umask, and the
        // permission tests compare exact modes.
        chmod(path.c_str(), mode);
        // Lets a test load repeatedly without leaking the previous file; on the first call file is
        // NULL, which the destructor accepts.
        zoPropertyFileDestruct(file);
        file = zoPropertyFileConstruct();
        // EXPECT rather than ASSERT: the ASSERT macros return without a value and do not compile
        // in a function returning int.
        EXPECT_NE(file, nullptr);
        return zoPropertyFileLoad(file, path.c_str());
    }

    // Passes the very path load() recorded; a save under a different name is refused.
    int save() { return zoPropertyFileSave(file, path.c_str()); }

    systest::CapturePrinter capture;
    systest::TempDir dir;
    std::string path;
    ZoPropertyFile *file = nullptr;
};

TEST_F(PropertyFileTest, HeaderQuotedValueAndCommentSaveInColumns)
{
    ASSERT_EQ(load("a.cfg", "# first\n  # second\n\na 1\nb \"x y\"   # note\n"), 0);
    EXPECT_STREQ(zoPropertyFileGet(file, "a"), "1");
    EXPECT_STREQ(zoPropertyFileGet(file, "b"), "\"x y\"");
    EXPECT_EQ(zoHashNumElements(file->entries), 2u);

    ASSERT_EQ(save(), 0);
    // Keys are padded to the widest key plus 4, here 1 + 4 = 5 bytes. The value with a comment is
    // padded the same way: 5 bytes with its quotes, then 4 spaces. The comment text " note" kept
    // its leading blank, hence "# note".
    EXPECT_EQ(readFile(path), "# first\n  # second\n"
                              "\n"
                              "a    1\n"
                              "b    \"x y\"    # note\n");
}

// A real devSvr.cfg shape: header, a body comment, a 1,024-digit key on one
// line, then one property replaced, one added and one removed. Entries set
// since the load come first, in the order the file's hash gives them.
TEST_F(PropertyFileTest, LoadChangeSaveMatchesGoldenFile)
{
    const std::string hex = hexDigits(1024);
    ASSERT_EQ(load("devSvr.cfg",
                   "# Device server configuration\n"
                   "#   generated\n"
                   "\n"
                   "name        devsvr\n"
                   "port 7800   # listening port\n"
                   "# keys below\n"
                   "ourRsaPrivateKey\t\t" + hex + "\n"
                   "quoted \"two words\"#not a comment\n"
                   "missing.soon  x\n"
                   "last v x #ignored\n",
                   0640),
              0);
    EXPECT_EQ(zoPropertyFileGet(file, "ourRsaPrivateKey"), hex);
    // The replacement entry gets sequence 0, so port moves ahead of the loaded lines. Its comment
    // is given without a leading blank and is therefore written as "#listening port".
    ASSERT_EQ(zoPropertyFileSet(file, "port", "7801", "listening port"), 0);
    ASSERT_EQ(zoPropertyFileSet(file, "newKey", "1", nullptr), 0);
    ASSERT_EQ(zoPropertyFileSet(file, "missing.soon", nullptr, nullptr), 0);

    ASSERT_EQ(save(), 0);
    // The key column is 20 bytes: 16 for ourRsaPrivateKey plus 4. The body comment is 13 bytes
    // with its line feed, so its 7 bytes of padding land on a line of their own. The 1,024-digit
    // value does not widen the value column: 7801 is padded to 15, the 11 bytes of the quoted text
    // plus 4.
    EXPECT_EQ(readFile(path), "# Device server configuration\n"
                              "#   generated\n"
                              "\n"
                              "port                7801           #listening port\n"
                              "newKey              1\n"
                              "name                devsvr\n"
                              "# keys below\n"
                              "       \n"
                              "ourRsaPrivateKey    " + hex + "\n"
                              "quoted              \"two words\"\n"
                              "last                v\n");
    EXPECT_EQ(modeOf(path), 0640u);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // What was saved loads back to the same properties.
    ASSERT_EQ(load("devSvr.cfg", readFile(path), 0640), 0);
    // The padding line after the body comment holds blanks alone, so reading it back adds no key
    // and does not make the file invalid.
    EXPECT_EQ(zoPropertyFileGet(file, "ourRsaPrivateKey"), hex);
    EXPECT_STREQ(zoPropertyFileGet(file, "port"), "7801");
    EXPECT_STREQ(zoPropertyFileGet(file, "missing.soon"), nullptr);
}

TEST_F(PropertyFileTest, LineForms)
{
    struct Case {
        const char *line;
        const char *value;    // NULL: the load fails
        const char *comment;  // NULL: none
    };
    // In "k v#c" the '#' belongs to the run of non-blank bytes. In the form with "a b" directly
    // followed by #c, the byte after the closing quote is dropped, leaving a plain c that starts
    // no comment; with a space there, the space is dropped and '#' comes first. An unclosed quote
    // takes the rest of the line, and a carriage return counts as a blank.
    const Case cases[] = {
        {"k v#c\n", "v#c", nullptr},
        {"k v #c\n", "v", "c"},
        {"k v x #c\n", "v", nullptr},
        {"k\tv\t# tab separated\n", "v", " tab separated"},
        {"k \"a b\"#c\n", "\"a b\"", nullptr},
        {"k \"a b\" x #c\n", "\"a b\"", nullptr},
        {"k \"a b\" #c\n", "\"a b\"", "c"},
        {"k \"unclosed value\n", "\"unclosed value", nullptr},
        {"k v\r\n", "v", nullptr},
        {"k v", "v", nullptr},
        {"   k    v   \n", "v", nullptr},
        {"k\n", nullptr, nullptr},
        {"k   \n", nullptr, nullptr},
        {"k", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Without this, the format message of an earlier failing case would satisfy the check for
        // a later one.
        capture.clear();
        int r = load("forms.cfg", std::string("# header\n") + c.line);
        if (c.value == nullptr) {
            EXPECT_EQ(r, -1);
            EXPECT_TRUE(capture.has("Invalid file format\n"));
            continue;
        }
        ASSERT_EQ(r, 0);
        const ZoProperty *p = entryOf(file, "k");
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->value, c.value);
        EXPECT_STREQ(p->comment, c.comment);
    }
}

TEST_F(PropertyFileTest, BodyCommentKeepsItsPlaceAndHeaderEndsAtBlankLine)
{
    ASSERT_EQ(load("body.cfg", "# h\n   \n# after blank line\na 1\n# middle\nb 2\n"), 0);
    // The line of blanks ended the header, so "# after blank line" is an entry of the body
    // although no property precedes it.
    EXPECT_EQ(zoListNumElements(file->header), 1u);
    const ZoProperty *comment = entryOf(file, "# middle\n");
    ASSERT_NE(comment, nullptr);
    EXPECT_EQ(comment->kind, ZO_PROPERTY_COMMENT);
    ASSERT_EQ(save(), 0);
    // The widest key is a comment's, line feed included (19 bytes): every key
    // is padded to 23.
    auto pad = [](size_t keyLength) { return std::string(23 - keyLength, ' '); };
    // A body comment is padded after its own line feed: "# middle\n" is 9 bytes, so 14 spaces and
    // a line feed follow it as a separate line.
    EXPECT_EQ(readFile(path), "# h\n"
                              "\n"
                              "# after blank line\n" + pad(19) + "\n"
                              "a" + pad(1) + "1\n"
                              "# middle\n" + pad(9) + "\n"
                              "b" + pad(1) + "2\n");
}

TEST_F(PropertyFileTest, LinesOfAnyLengthLoad)
{
    const std::string longValue = hexDigits(5000);
    ASSERT_EQ(load("long.cfg", "# " + hexDigits(3000) + "\nkey " + longValue + " # c\nnext 1\n"),
              0);
    EXPECT_EQ(zoPropertyFileGet(file, "key"), longValue);
    EXPECT_STREQ(zoPropertyFileGet(file, "next"), "1");
    // If a long line were read in pieces, the rest of the header or of the 5,000-digit value would
    // turn up as further entries or make the file invalid.
    EXPECT_EQ(zoHashNumElements(file->entries), 2u);
}

TEST_F(PropertyFileTest, NumbersAndStrings)
{
    ASSERT_EQ(load("num.cfg", "n 12abc\nbig 4294967296\nmax 4294967295\nshort 65537\n"
                              "neg -1\ns abcdef\n"),
              0);
    uint32_t u32 = 7;
    // Parsing stops at the first byte that is not a digit, so "12abc" gives 12.
    EXPECT_EQ(zoPropertyGetUint32(file, "n", &u32), 0);
    EXPECT_EQ(u32, 12u);
    EXPECT_EQ(zoPropertyGetUint32(file, "max", &u32), 0);
    EXPECT_EQ(u32, 4294967295u);
    // A marker value: both failing calls below must leave it alone. 4294967296 is one more than 32
    // bits hold, and "-1" has no leading digit.
    u32 = 7;
    EXPECT_EQ(zoPropertyGetUint32(file, "big", &u32), -1);
    EXPECT_EQ(zoPropertyGetUint32(file, "neg", &u32), -1);
    EXPECT_EQ(u32, 7u);
    EXPECT_TRUE(capture.has("big property is non-numeric\n"));
    uint16_t u16 = 0;
    EXPECT_EQ(zoPropertyGetUint16(file, "short", &u16), 0);
    // 65537 is 0x10001; its low 16 bits are 1, and the cut is not reported as a failure.
    EXPECT_EQ(u16, 1u);

    char buffer[4];
    EXPECT_EQ(zoPropertyGetStr(file, "s", buffer, sizeof(buffer)), 0);
    // Four bytes hold three characters and the terminator, so "abcdef" is cut without an error.
    EXPECT_STREQ(buffer, "abc");

    capture.clear();
    EXPECT_EQ(zoPropertyGetUint32(file, "nosuch", &u32), -1);
    EXPECT_EQ(zoPropertyGetStr(file, "otp", buffer, sizeof(buffer)), -1);
    // The whole list is compared, so this also shows that the missing string lookup printed
    // nothing.
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{"Property nosuch not found in property file\n"});
}

TEST_F(PropertyFileTest, SetReplacesAddsAndRemoves)
{
    ASSERT_EQ(load("set.cfg", "a 1\nb 2\nc 3\n"), 0);
    ASSERT_EQ(zoPropertyFileSet(file, "x", "tmp", nullptr), 0);
    ASSERT_EQ(zoPropertyFileSet(file, "b", "two", "changed"), 0);
    EXPECT_STREQ(zoPropertyFileGet(file, "b"), "two");
    EXPECT_STREQ(entryOf(file, "b")->comment, "changed");
    EXPECT_EQ(entryOf(file, "b")->sequence, 0u);
    // An entry added since the load can be removed again before it reaches the disk; the saved
    // text below has no trace of x.
    ASSERT_EQ(zoPropertyFileSet(file, "x", nullptr, nullptr), 0);
    EXPECT_EQ(zoPropertyFileGet(file, "x"), nullptr);
    EXPECT_EQ(zoPropertyFileSet(file, nullptr, "v", nullptr), -1);
    EXPECT_TRUE(capture.has("key is NULL\n"));

    ASSERT_EQ(save(), 0);
    // With no header the file still starts with an empty line. The replaced b comes first because
    // its sequence is 0, while a and c keep their loaded order.
    EXPECT_EQ(readFile(path), "\nb    two    #changed\na    1\nc    3\n");
}

// A set value must load back as the same single entry: a line end would
// plant further keys, a blank outside quotes would cut the value.
TEST_F(PropertyFileTest, SetRefusesWhatWouldNotReadBack)
{
    const std::string original = "a 1\nlogManager.archiveLocation /var/arch\n";
    ASSERT_EQ(load("refuse.cfg", original), 0);
    // What each form would read back as, for example: "/x /y" as just "/x"; the value with a line
    // feed as a second key, tools.scpAbsPath; "#k" as a comment. An empty value would leave a key
    // without a value, which makes the whole file invalid.
    const struct {
        const char *key;
        const char *value;
        const char *comment;
    } refused[] = {
        {"logManager.archiveLocation", "/x\ntools.scpAbsPath /tmp/evil", nullptr},
        {"logManager.archiveLocation", "/x\rtools.scpAbsPath", nullptr},
        {"logManager.archiveLocation", "/x /y", nullptr},
        {"logManager.archiveLocation", "/x\t/y", nullptr},
        {"logManager.archiveLocation", "", nullptr},
        {"logManager.archiveLocation", "\"a b\" c", nullptr},
        {"logManager.archiveLocation", "\"a\"b\"", nullptr},
        {"logManager.archiveLocation", "/x", "note\nkey value"},
        {"bad key", "1", nullptr},
        {"bad\nkey", "1", nullptr},
        {"", "1", nullptr},
        {"#k", "1", nullptr},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        EXPECT_EQ(zoPropertyFileSet(file, c.key, c.value, c.comment), -1);
        // A refusal must leave the old value in place, not remove the entry first and then fail.
        EXPECT_STREQ(zoPropertyFileGet(file, "logManager.archiveLocation"), "/var/arch");
    }
    EXPECT_EQ(zoPropertyFileGet(file, "tools.scpAbsPath"), nullptr);
    EXPECT_TRUE(capture.has("refused to set bad key: a line end, or a blank outside double quotes, "
                            "would not read back as written\n"));

    // Quoted values keep their blanks; both forms read back unchanged.
    ASSERT_EQ(zoPropertyFileSet(file, "q", "\"a b\tc\"", nullptr), 0);
    // A '#' inside an unquoted value is allowed, since it opens a comment only after a blank.
    ASSERT_EQ(zoPropertyFileSet(file, "u", "C:\\dir#x", nullptr), 0);
    ASSERT_EQ(save(), 0);
    ASSERT_EQ(load("refuse.cfg", readFile(path)), 0);
    EXPECT_STREQ(zoPropertyFileGet(file, "q"), "\"a b\tc\"");
    EXPECT_STREQ(zoPropertyFileGet(file, "u"), "C:\\dir#x");
    EXPECT_STREQ(zoPropertyFileGet(file, "logManager.archiveLocation"), "/var/arch");
    EXPECT_EQ(zoPropertyFileGet(file, "tools.scpAbsPath"), nullptr);
}

TEST_F(PropertyFileTest, RemovingAKeyRemovesEveryDuplicate)
{
    ASSERT_EQ(load("dup.cfg", "k 1\nother 2\nk 3\n"), 0);
    // The hash keeps both entries; a lookup sees just the first, so removing one alone would bring
    // the other back into view.
    EXPECT_EQ(zoHashNumElementsWithKey(file->entries, "k"), 2u);
    ASSERT_EQ(zoPropertyFileSet(file, "k", nullptr, nullptr), 0);
    EXPECT_EQ(zoHashNumElementsWithKey(file->entries, "k"), 0u);
    EXPECT_STREQ(zoPropertyFileGet(file, "other"), "2");
}

TEST_F(PropertyFileTest, RefusedLoadsAndSaves)
{
    // A non-NULL start value, so that the check below proves the failed open stored NULL itself.
    ZoPropertyFile *opened = reinterpret_cast<ZoPropertyFile *>(1);
    EXPECT_EQ(zoPropertyFileFullyQualifiedOpen((dir / "missing.cfg").c_str(), &opened), -1);
    EXPECT_EQ(opened, nullptr);
    EXPECT_TRUE(capture.has("zoTestFile('" + (dir / "missing.cfg") + "') failed\n"));

    writeFile(dir / "real.cfg", "a 1\n");
    ASSERT_EQ(symlink((dir / "real.cfg").c_str(), (dir / "link.cfg").c_str()), 0);
    EXPECT_EQ(zoPropertyFileFullyQualifiedOpen((dir / "link.cfg").c_str(), &opened), -1);
    EXPECT_EQ(opened, nullptr);

    // The link's target opens normally, so the refusal above was due to the link and not to the
    // content.
    EXPECT_EQ(zoPropertyFileFullyQualifiedOpen((dir / "real.cfg").c_str(), &opened), 0);
    ASSERT_NE(opened, nullptr);
    EXPECT_STREQ(zoPropertyFileGet(opened, "a"), "1");
    zoPropertyFileDestruct(opened);

    // Saving under another name writes nothing.
    ASSERT_EQ(load("orig.cfg", "a 1\n"), 0);
    const std::string other = dir / "other.cfg";
    writeFile(other, "untouched");
    capture.clear();
    EXPECT_EQ(zoPropertyFileSave(file, other.c_str()), -1);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{
                                   "Cannot save property file with new filename '" + other +
                                   "'.  It should be saved with the original name '" + path +
                                   "'\n"});
    EXPECT_EQ(readFile(other), "untouched");

    // The file must still exist.
    unlink(path.c_str());
    // The loaded entries are still in memory, yet the save does not create the file anew.
    EXPECT_EQ(save(), -1);
    EXPECT_TRUE(capture.has("testFile " + path + " failed!\n"));
}

TEST_F(PropertyFileTest, FailedSaveLeavesTheFileAsItWas)
{
    ASSERT_EQ(load("keep.cfg", "a 1\n"), 0);
    zoPropertyFileSet(file, "a", "2", nullptr);
    // Something that is not a file sits where the temporary file goes.
    ASSERT_TRUE(std::filesystem::create_directory(path + ".tmp"));
    EXPECT_EQ(save(), -1);
    EXPECT_TRUE(capture.has("Error opening file\n"));
    // The failure comes while opening the temporary file, before the rename that would replace the
    // original.
    EXPECT_EQ(readFile(path), "a 1\n");
}

TEST_F(PropertyFileTest, StaleTemporaryLinkIsNeverWrittenThrough)
{
    const std::string victim = dir / "victim";
    writeFile(victim, "secret stays\n");
    ASSERT_EQ(load("keys.cfg", "ourRsaPrivateKey abc\n", 0600), 0);
    ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(readFile(victim), "secret stays\n");
    // The save went through a newly made temporary file: the link was replaced, not followed, and
    // the original has the new layout.
    EXPECT_EQ(readFile(path), "\nourRsaPrivateKey    abc\n");
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(PropertyFileTest, SavedFileKeepsItsPermissions)
{
    // 0400 also shows that the original need not be writable, as it is replaced by a rename. It
    // stands last because load() rewrites the file before setting the next mode.
    for (mode_t mode : {0600, 0640, 0644, 0400}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(load("perm.cfg", "a 1\n", mode), 0);
        ASSERT_EQ(save(), 0);
        EXPECT_EQ(modeOf(path), mode);
    }
}

TEST_F(PropertyFileTest, NamesThatDoNotFitAreRefused)
{
    // The temporary name must not be cut: a cut name could be the original.
    std::string name(ZO_PROPERTY_FILE_PATH_SIZE - 1 - dir.path().size() - 1, 'n');
    // The full path is 255 bytes, which with the terminator exactly fills the 256-byte field.
    // Adding ".tmp" makes 259, so the save is refused; one more byte in the name and the load is
    // refused too.
    ASSERT_EQ(load(name, "a 1\n"), 0);
    EXPECT_EQ(save(), -1);
    EXPECT_EQ(readFile(path), "a 1\n");

    ASSERT_EQ(load(name + "x", "a 1\n"), -1);
}

// The stub appends its argument count and first two arguments to a record file, so a test sees
// whether the script ran, how often, and with what. Its exit status comes from STUB_EXIT, 0 when
// unset.
class PropertyFileHaTest : public PropertyFileTest {
protected:
    void SetUp() override
    {
        PropertyFileTest::SetUp();
        // A directory name a shell would split: the script must still run.
        haDir = dir / "ha dir;x";
        std::filesystem::create_directory(haDir);
        script = haDir + "/.haDoDirect";
        record = dir / "replicated";
        writeFile(script, "#!/bin/sh\necho \"$#:$1:$2\" >> '" + record + "'\nexit ${STUB_EXIT:-0}\n");
        chmod(script.c_str(), 0755);
        haConfig = dir / "haSvr.cfg";
        ASSERT_EQ(zoPropertyFileSetHaPaths(haConfig.c_str(), script.c_str()), 0);
    }

    // Saves the named file with the HA flag set to enabled (NULL: no HA file);
    // what the stub recorded.
    std::string saveWith(const std::string &name, const char *enabled)
    {
        // Both files are cleared first, since one test calls this repeatedly: an old record would
        // look like a new run, and an old HA file would stand in for the missing one.
        std::filesystem::remove(record);
        std::filesystem::remove(haConfig);
        if (enabled != nullptr) {
            writeFile(haConfig, std::string("highAvail.isHaEnabled ") + enabled + "\n");
        }
        EXPECT_EQ(load(name, "a 1\n"), 0);
        EXPECT_EQ(save(), 0);
        return std::filesystem::exists(record) ? readFile(record) : "";
    }

    std::string haDir, script, record, haConfig;
};

TEST_F(PropertyFileHaTest, ReplicatesGuiAndDeviceConfigurationsWhenEnabled)
{
    // The count of 2 shows that the directory name with a blank and a semicolon was not split into
    // arguments. The script gets the bare file name, not the path.
    EXPECT_EQ(saveWith("devSvr.cfg", "y"), "2:DevSvr:devSvr.cfg\n");
    EXPECT_TRUE(capture.has("replicate file: " + script + " DevSvr devSvr.cfg \n"));
    EXPECT_EQ(saveWith("devSvr.cfg", "yes"), "2:DevSvr:devSvr.cfg\n");
    EXPECT_EQ(saveWith("guiSvr.cfg", "y"), "2:GuiSvr:guiSvr.cfg\n");
    // The flag is case-sensitive: "y" and "yes" enable replication, "Y" does not.
    EXPECT_EQ(saveWith("devSvr.cfg", "Y"), "");
    EXPECT_EQ(saveWith("devSvr.cfg", "no"), "");
    EXPECT_EQ(saveWith("other.cfg", "y"), "");
    capture.clear();
    EXPECT_EQ(saveWith("devSvr.cfg", nullptr), "");
    EXPECT_TRUE(capture.has("zoPropertyFileFullyQualifiedOpen failed\n"));
    EXPECT_TRUE(capture.has("Sync property file failed: " + path + "\n"));
}

TEST_F(PropertyFileHaTest, FailingScriptNeverFailsTheSave)
{
    // The stub inherits this from the test process; it is unset again below so that later saves
    // see a stub that succeeds.
    setenv("STUB_EXIT", "3", 1);
    capture.clear();
    EXPECT_EQ(saveWith("devSvr.cfg", "y"), "2:DevSvr:devSvr.cfg\n");
    unsetenv("STUB_EXIT");
    EXPECT_TRUE(capture.has(" haDoDirect script failed\n"));
    EXPECT_TRUE(capture.has("Sync property file failed: " + path + "\n"));
    EXPECT_EQ(readFile(path), "\na    1\n");

    std::filesystem::remove(script);
    // saveWith() itself expects the save to return 0, so this covers a script that does not exist
    // at all.
    EXPECT_EQ(saveWith("devSvr.cfg", "y"), "");
}

TEST(PropertyFileMutex, LocksOnlyOnceStarted)
{
    systest::CapturePrinter capture;
    mechsLinkSupport_level = ZO_PRINTER_WARN;
    // Brings the mutex to the stopped state whatever ran earlier in the process; the result is
    // ignored because it may not have been started.
    zoPropertyFileStop();
    EXPECT_EQ(zoPropertyFileRwMutexLock(), -1);
    EXPECT_TRUE(capture.has("lock propertyFileMutex failed!\n"));
    ASSERT_EQ(zoPropertyFileStart(), 0);
    // A second start succeeds and is not counted: the single stop at the end is enough to make the
    // try form answer -1.
    ASSERT_EQ(zoPropertyFileStart(), 0);
    EXPECT_EQ(zoPropertyFileRwMutexLock(), 0);
    // The try form never waits: held by another thread it answers 1.
    int other = -2;
    // Tried from another thread because the lock is held by this one. The initial -2 is no result
    // of the call, and join() makes the stored answer visible here.
    std::thread([&] { other = zoPropertyFileRwMutexTrylock(); }).join();
    EXPECT_EQ(other, 1);
    EXPECT_EQ(zoPropertyFileRwMutexUnlock(), 0);
    std::thread([&] {
        other = zoPropertyFileRwMutexTrylock();
        // Released by the thread that took it, and before the stop below, which must not find the
        // mutex held.
        zoPropertyFileRwMutexUnlock();
    }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(zoPropertyFileStop(), 0);
    EXPECT_EQ(zoPropertyFileRwMutexTrylock(), -1);
}

}  // namespace
