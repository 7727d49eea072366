/*
 * Drives the HA status module through real files in a throwaway installation tree and checks what
 * its queries answer. The fixture builds the tree, points the base directory at it and removes it
 * afterwards, so status and flag files do not carry over between tests. A test fills the status
 * file through updateHaStatus or puts raw bytes there with writeStatus, then compares the bytes or
 * the answers. Because getSelfStatus and getPeerStatus only hand out the last read,
 * refreshHaStatus or a query has to run before them.
 */
#include "mechs/ha_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "foundation/sys/process_frame.h"

namespace {

namespace fs = std::filesystem;

// Builds the expected text independently of updateHaStatus, so a layout error in the writer cannot
// hide in the expectation. Arguments must be at most 20 characters: %20s pads but does not cut, so
// a longer one would shift the fields behind it. The number 4000000000 has 10 digits and gets 10
// leading blanks.
std::string record(const std::string &label, uint32_t number, const std::string &state,
                   const std::string &noteA, const std::string &noteB)
{
    char text[HA_STATUS_RECORD_LEN + 1];
    snprintf(text, sizeof(text), "%20s%20u%20s%20s%20s", label.c_str(), number, state.c_str(),
             noteA.c_str(), noteB.c_str());
    return text;
}

HaStatusRecord makeRecord(const char *label, uint32_t number, const char *state,
                          const char *noteA, const char *noteB)
{
    // Value-initialised and then filled with bounded prints, so each text field ends in a null
    // byte and keeps at most 20 characters.
    HaStatusRecord r{};
    snprintf(r.label, sizeof(r.label), "%s", label);
    r.number = number;
    snprintf(r.state, sizeof(r.state), "%s", state);
    snprintf(r.noteA, sizeof(r.noteA), "%s", noteA);
    snprintf(r.noteB, sizeof(r.noteB), "%s", noteB);
    return r;
}

// An installation root with the server's base directory and the HA server's
// directory beside it. The root's name carries blanks and shell
// metacharacters, which only a shell would trip over.
class HaStatusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kvxha.XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so pattern holds the real directory name
        // from here on.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        top = pattern;
        root = top / "inst dir;touch x";
        // DevSvr stays empty but has to exist: the module reaches HaSvr through "<base>/..", and
        // such a path resolves only while the base directory is there.
        fs::create_directories(root / "DevSvr");
        fs::create_directories(root / "HaSvr" / "var");
        haDir = root / "HaSvr" / "var";
        // The root goes into the environment before the base directory is chosen, so that the
        // choice can be based on this tree.
        setenv("BVROOT", root.c_str(), 1);
        zoSetBaseDir(ZO_APP_DEV_SVR);
    }
    void TearDown() override
    {
        // The module's descriptor is process-wide and would otherwise stay open on a file of the
        // removed tree when the next test starts.
        cleanupHaStatusStorage();
        std::error_code ignored;
        fs::remove_all(top, ignored);
    }
    fs::path statusFile() const { return haDir / "haStatus.txt"; }
    void writeStatus(const std::string &content) const
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before a query can read it. Opening it also truncates, so shorter content
        // leaves no tail of the earlier one.
        std::ofstream(statusFile(), std::ios::binary) << content;
    }
    std::string readStatus() const
    {
        std::ifstream in(statusFile(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path top;
    fs::path root;
    fs::path haDir;
};

TEST_F(HaStatusTest, WrittenRecordsReadBackFieldForField)
{
    // The values sit at the edges of the format: 4000000000 does not fit a signed 32-bit integer,
    // and the peer's last note is exactly 20 characters, so its field has no padding.
    const HaStatusRecord self = makeRecord("node-a", 4000000000u, "active", "db-ok", "x");
    const HaStatusRecord peer =
        makeRecord("node-b", 7, "standby", "db-sync", "abcdefghijklmnopqrst");
    updateHaStatus(&self, &peer);

    const std::string bytes = readStatus();
    // Two records of 100 characters, each followed by a newline: 100 + 1 + 100 + 1 = 202. The peer
    // record therefore starts at offset 101 and the last newline is at 201.
    ASSERT_EQ(bytes.size(), 202u);
    EXPECT_EQ(bytes.substr(0, 100), record("node-a", 4000000000u, "active", "db-ok", "x"));
    EXPECT_EQ(bytes[100], '\n');
    EXPECT_EQ(bytes.substr(101, 100),
              record("node-b", 7, "standby", "db-sync", "abcdefghijklmnopqrst"));
    EXPECT_EQ(bytes[201], '\n');

    refreshHaStatus();
    const HaStatusRecord *s = getSelfStatus();
    const HaStatusRecord *p = getPeerStatus();
    // Fatal checks, since the comparisons below dereference both pointers.
    ASSERT_NE(s, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(s->label, "node-a");
    EXPECT_EQ(s->number, 4000000000u);
    EXPECT_STREQ(s->state, "active");
    EXPECT_STREQ(s->noteA, "db-ok");
    EXPECT_STREQ(s->noteB, "x");
    EXPECT_STREQ(p->label, "node-b");
    EXPECT_EQ(p->number, 7u);
    EXPECT_STREQ(p->state, "standby");
    EXPECT_STREQ(p->noteA, "db-sync");
    EXPECT_STREQ(p->noteB, "abcdefghijklmnopqrst");

    // A later update without a peer leaves no trace of the old peer record.
    updateHaStatus(&self, nullptr);
    // Without a peer the self record's newline is absent too, so the file is exactly 100 bytes
    // long.
    EXPECT_EQ(readStatus(), record("node-a", 4000000000u, "active", "db-ok", "x"));
    refreshHaStatus();
    EXPECT_NE(getSelfStatus(), nullptr);
    EXPECT_EQ(getPeerStatus(), nullptr);
    // Nothing but the status file is left in the directory.
    size_t entries = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(haDir)) {
        entries++;
    }
    // One entry means that the writer's temporary file was renamed over the status file and not
    // left beside it.
    EXPECT_EQ(entries, 1u);
}

TEST_F(HaStatusTest, QueriesFollowTheFile)
{
    const std::string active = record("a", 1, "active", "n", "n");
    const std::string standby = record("a", 1, "standby", "n", "n");
    struct Case {
        const char *name;
        bool present;
        std::string content;
        int configured;
        int haActive;
        int connected;
        bool self;
        bool peer;
    };
    // The state is compared as a whole word, so "standby2" counts as active. A peer record needs
    // all its 100 characters but not the final newline; cut to 60 it is ignored and the node
    // counts as connected. In the last row the fifth field is blank, so the self record is
    // rejected, and the complete peer record behind it is not used either.
    const Case cases[] = {
        {"no file", false, "", 0, 1, 1, false, false},
        {"self only, 100 bytes", true, active, 1, 1, 1, true, false},
        {"self and newline", true, active + "\n", 1, 1, 1, true, false},
        {"standby", true, standby, 1, 0, 1, true, false},
        {"error", true, record("a", 1, "error", "n", "n"), 1, 0, 1, true, false},
        {"other state", true, record("a", 1, "standby2", "n", "n"), 1, 1, 1, true, false},
        {"peer timed out", true, active + "\n" + record("b", 2, "timed-out(error)", "n", "n") + "\n",
         1, 1, 0, true, true},
        {"peer error", true, active + "\n" + record("b", 2, "error", "n", "n") + "\n", 1, 1, 0,
         true, true},
        {"peer active", true, active + "\n" + record("b", 2, "active", "n", "n") + "\n", 1, 1, 1,
         true, true},
        {"peer without final newline", true, active + "\n" + record("b", 2, "error", "n", "n"), 1,
         1, 0, true, true},
        {"peer cut short", true, active + "\n" + record("b", 2, "error", "n", "n").substr(0, 60),
         1, 1, 1, true, false},
        // A file that exists without a whole self record is an HA node that
        // cannot show it is active.
        {"short file", true, active.substr(0, 99), 1, 0, 1, false, false},
        {"empty file", true, "", 1, 0, 1, false, false},
        {"blank record", true, std::string(100, ' '), 1, 0, 1, false, false},
        {"record with four fields", true, record("a", 1, "active", "n", "n").substr(0, 80) +
                                              std::string(20, ' ') + "\n" +
                                              record("b", 2, "c", "d", "e") + "\n",
         1, 0, 1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Each row starts without a file, which the "no file" row depends on; the error code
        // overload keeps a missing file from throwing.
        fs::remove(statusFile(), ignored);
        if (c.present) {
            writeStatus(c.content);
        }
        EXPECT_EQ(isHaConfigured(), c.configured);
        EXPECT_EQ(isHaActive(), c.haActive);
        EXPECT_EQ(isHaConnectedWithPeer(), c.connected);
        // The getters do not read the file, so these two lines see the records left by the
        // isHaConnectedWithPeer call above.
        EXPECT_EQ(getSelfStatus() != nullptr, c.self);
        EXPECT_EQ(getPeerStatus() != nullptr, c.peer);
    }
}

TEST_F(HaStatusTest, EveryQueryReadsTheFileAgain)
{
    writeStatus(record("a", 1, "standby", "n", "n"));
    EXPECT_EQ(isHaConfigured(), 1);
    EXPECT_EQ(isHaActive(), 0);
    fs::remove(statusFile());
    EXPECT_EQ(isHaConfigured(), 0);
    EXPECT_EQ(getSelfStatus(), nullptr);
    // A standby record read earlier is forgotten.
    EXPECT_EQ(isHaActive(), 1);
}

TEST_F(HaStatusTest, FlagFiles)
{
    const fs::path dirty = haDir / "peerOutofSync.txt";
    const fs::path failover = haDir / "failover.txt";
    const fs::path panic = haDir / "bdbPanic.txt";

    EXPECT_EQ(haDbIsLocalDbDirty(), 0);
    EXPECT_EQ(haDbSetDirtyFlag(), 0);
    EXPECT_TRUE(fs::is_regular_file(dirty));
    EXPECT_EQ(haDbIsLocalDbDirty(), 1);
    // The second set finds the file in place and answers 1, which is not a failure.
    EXPECT_EQ(haDbSetDirtyFlag(), 1);
    EXPECT_EQ(haDbClearDirtyFlag(), 0);
    EXPECT_FALSE(fs::exists(dirty));

    // No dirty flag while a failover runs.
    EXPECT_EQ(haSetFailoverFlag(), 0);
    EXPECT_EQ(haIsInFailover(), 1);
    // The call reports success although it creates nothing, so a caller cannot tell from 0 that
    // the dirty flag is now set.
    EXPECT_EQ(haDbSetDirtyFlag(), 0);
    EXPECT_FALSE(fs::exists(dirty));
    EXPECT_EQ(haClearFailoverFlag(), 0);
    EXPECT_EQ(haIsInFailover(), 0);

    EXPECT_EQ(haDbSetPanicFlag(), 0);
    EXPECT_EQ(haDbIsLocalDbPanic(), 1);
    EXPECT_TRUE(fs::is_regular_file(panic));
    EXPECT_EQ(haDbClearPanicFlag(), 0);
    EXPECT_EQ(haDbIsLocalDbPanic(), 0);

    // Clearing a flag that is not set fails, and says so.
    TraceCapture capture;
    {
        // Warnings are let through for the two failing calls only, so that their messages reach
        // the capture.
        LevelScope level(haStatusLinkSupport_level, ZO_PRINTER_WARN);
        EXPECT_NE(haDbClearPanicFlag(), 0);
        EXPECT_NE(haClearFailoverFlag(), 0);
    }
    EXPECT_TRUE(capture.contains("haDbClearPanicFlag: clear panic flag status\n"));
    EXPECT_TRUE(capture.contains("haClearFailoverFlag: clear Failover flag status\n"));
    // The metacharacters of the root's name created nothing on the way.
    EXPECT_FALSE(fs::exists("x"));
    EXPECT_FALSE(fs::exists(root / "x"));
}

TEST_F(HaStatusTest, DirtyFlagTimeStamp)
{
    const time_t before = time(nullptr);
    const time_t unset = haDbDirtyFlagTimeStamp();
    // Without the flag file the answer is the current time, so it must lie between two clock
    // readings taken around the call.
    EXPECT_GE(unset, before);
    EXPECT_LE(unset, time(nullptr));

    ASSERT_EQ(haDbSetDirtyFlag(), 0);
    const fs::path dirty = haDir / "peerOutofSync.txt";
    // Access and modification time are set far in the past, so the result can only come from the
    // file and not from the current-time fallback.
    struct utimbuf times = {1000000000, 1000000000};
    ASSERT_EQ(utime(dirty.c_str(), &times), 0);
    EXPECT_EQ(haDbDirtyFlagTimeStamp(), 1000000000);
}

} // namespace
