/*
 * Tests for the day-file helpers: opening with header checks, directory creation, path formatting,
 * counting records from file sizes, moving a day aside, and the byte layouts. The expected bytes
 * are built by hand through Bytes and header(), so a layout is compared with an independent copy
 * and not with the writer under test. Each file test works in its own TempDir. Tests that expect a
 * trace raise the module's level first and read the text back through TraceCapture.
 */
#include "logdb/bv_log_db_day_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "foundation/sys/sys_test_util.h"
#include "logdb/bv_log_bytes_test_util.h"

namespace
{

using bvlogtest::Bytes;
using systest::readFile;
using systest::TempDir;
using systest::writeFile;

// Turns the byte vectors of Bytes into the string form that writeFile and readFile use here;
// embedded NUL bytes survive because the iterator range sets the length.
std::string asText(const std::vector<uint8_t> &b)
{
    return std::string(b.begin(), b.end());
}

// Header words as a writer lays them: kind and version each in network or
// host order, then the mark.
std::string header(uint32_t kind, uint32_t version, bool kindBig = true, bool verBig = true,
                   bool markSwapped = false)
{
    // Passing true makes Bytes lay words out in network order. The mark normally goes in as the
    // other order, so on a host with the low-order byte first header(3, ZO_LOGDB_VER) gives 00 00
    // 00 03, 20 03 11 06, 78 56 34 12.
    Bytes k(kindBig), v(verBig), m(markSwapped ? true : false);
    k.u32(kind);
    v.u32(version);
    m.u32(0x12345678);
    return asText(k.b) + asText(v.b) + asText(m.b);
}

// Masks off the file type bits, so that the result compares directly with an octal mode such as
// 0600.
mode_t modeOf(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Sets the process umask for one scope and puts the former one back. The mode tests pass 0, since
// a stricter umask could turn a wrong creation mode into the expected one: 0666 under 077 also
// ends up as 0600.
class UmaskScope {
public:
    explicit UmaskScope(mode_t m) : saved_(umask(m)) {}
    ~UmaskScope() { umask(saved_); }

private:
    mode_t saved_;
};

// Runs one open for each kind of header and checks the status, the traces, the descriptor count
// and that the file's bytes are unchanged.
TEST(BvLogDbDayFile, OpenStatusesForCraftedHeaders)
{
    struct Case {
        const char *name;
        std::string content; // nullptr-like: "<none>" for a missing file
        int create;
        int status;
        std::vector<const char *> traces;
    };
    // One record's worth of bytes behind the header, so the final comparison would also notice an
    // open that truncates or overwrites the contents.
    const std::string tail = std::string(100, 'r');
    const std::vector<Case> cases = {
        {"network order", header(3, ZO_LOGDB_VER) + tail, 0, 0, {}},
        {"host-order kind and version", header(3, ZO_LOGDB_VER, false, false) + tail, 0, 0,
         {"logDb fileEnum is little endian - regenerate your logs!\n",
          "logDb fileVer is little endian - regenerate your logs!\n"}},
        {"other kind", header(5, ZO_LOGDB_VER) + tail, 0, 3,
         {"fileEnum(0x5000000) != fileEnum(0x3000000) for "}},
        {"other version", header(3, 0x20031107) + tail, 0, 2,
         {"fileVer(537071879=0x7110320) != ZO_LOGDB_VER(537071878=0x6110320) for ",
          "PLEASE DELETE LOGDB! NOTHING ELSE CAN BE DONE "}},
        {"swapped byte-order mark", header(3, ZO_LOGDB_VER, true, true, true) + tail, 0, 3,
         {"byte ordering is incorrect for this platform! - "}},
        {"missing file", "<none>", 0, 1, {"zoOpen(\""}},
    };
    // The expected texts are warnings, so the level has to let them through before the capture can
    // see them.
    LevelScope level(logDbLinkSupport_level, ZO_PRINTER_WARN);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "logs.0";
        if (c.content != "<none>") {
            writeFile(path, c.content);
        }
        TraceCapture capture;
        // The open count is process-wide, so the test compares against its value before the open
        // and not against zero. Refused files must return to it too, which shows that their
        // descriptor was closed.
        const uint32_t before = zoLogDbDayOpenFileCount();
        int status = -1;
        const int fd = zoLogDbDayOpenFile(path.c_str(), ZO_LOGDB_LOGS_FILE_ID, c.create, &status);
        EXPECT_EQ(status, c.status);
        for (const char *t : c.traces) {
            EXPECT_TRUE(capture.contains(t)) << t;
        }
        if (c.status == 0) {
            ASSERT_GT(fd, 0);
            // The caller gets the descriptor placed behind the 12 header bytes, ready for the
            // first record.
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 12);
            EXPECT_EQ(zoLogDbDayOpenFileCount(), before + 1);
            zoLogDbDayCloseFile(fd);
        } else {
            EXPECT_EQ(fd, 0);
        }
        EXPECT_EQ(zoLogDbDayOpenFileCount(), before);
        if (c.content != "<none>") {
            EXPECT_EQ(readFile(path), c.content) << "a refused file stays as it was";
        }
    }
}

// Covers the two ways a file can lack a full header: comboStrings is cut off after 5 bytes,
// comments does not exist yet. Both must end up with exactly one fresh header, but only the cut
// file is reported as repaired.
TEST(BvLogDbDayFile, ShortFilesGetTheirHeaderWithMode0600)
{
    UmaskScope mask(0);
    LevelScope level(logDbLinkSupport_level, ZO_PRINTER_WARN);
    TempDir dir;
    const std::string partial = dir / "comboStrings";
    // The explicit length of 5 is needed because the text starts with NUL bytes. It holds the
    // whole kind word and the first byte of the version.
    writeFile(partial, std::string("\0\0\0\4\x20", 5));
    // This file exists before the open, so the creation mode cannot apply to it; it gets 0600 here
    // to pass the same mode check as the created one.
    chmod(partial.c_str(), 0600);
    for (const std::string &path : {partial, dir / "comments"}) {
        TraceCapture capture;
        int status = -1;
        const uint32_t kind =
            path == partial ? ZO_LOGDB_COMBO_STR_FILE_ID : ZO_LOGDB_COMMENTS_FILE_ID;
        const int fd = zoLogDbDayOpenFile(path.c_str(), kind, 1, &status);
        ASSERT_GT(fd, 0);
        EXPECT_EQ(status, 0);
        zoLogDbDayCloseFile(fd);
        EXPECT_EQ(readFile(path), header(kind, ZO_LOGDB_VER));
        EXPECT_EQ(modeOf(path), 0600u);
        EXPECT_EQ(capture.contains("fixing prematurely terminated file " + path +
                                   " (header not complete)\n"),
                  path == partial);
    }
    // Closing "no descriptor" is harmless.
    zoLogDbDayCloseFile(0);
    zoLogDbDayCloseFile(-1);
}

// The link's target carries a valid header of the right kind, so the link itself is the only
// reason left for the I/O error status.
TEST(BvLogDbDayFile, SymbolicLinkIsRefused)
{
    TempDir dir;
    writeFile(dir / "target", header(3, ZO_LOGDB_VER));
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "logs.0").c_str()), 0);
    LevelScope level(logDbLinkSupport_level, 0);
    int status = -1;
    EXPECT_EQ(zoLogDbDayOpenFile((dir / "logs.0").c_str(), ZO_LOGDB_LOGS_FILE_ID, 1, &status), 0);
    EXPECT_EQ(status, 1);
}

// Checks the mode with the umask out of the way, then creates the same directory again, because
// several callers may reach a day that is already there.
TEST(BvLogDbDayFile, DayDirectoryMode0750)
{
    UmaskScope mask(0);
    TempDir dir;
    char path[ZO_LOGDB_PATH_LEN];
    ASSERT_EQ(zoLogDbDayDirPath(dir.path().c_str(), 20240229, path, sizeof path), 0);
    EXPECT_EQ(std::string(path), dir / "20240229");
    ASSERT_EQ(zoLogDbDayMakeDir(path), 0);
    EXPECT_EQ(modeOf(path), 0750u);
    EXPECT_EQ(zoLogDbDayMakeDir(path), 0) << "an existing day is fine";
}

// Works around the limit of 256 bytes with the NUL included. 250 characters plus "/20240101" and
// the NUL need 260, and "/logs.254" comes to the same, so both must fail.
TEST(BvLogDbDayFile, PathsThatDoNotFitFail)
{
    LevelScope level(logDbLinkSupport_level, 0);
    const std::string longDir(250, 'd');
    char path[ZO_LOGDB_PATH_LEN];
    EXPECT_EQ(zoLogDbDayDirPath(longDir.c_str(), 20240101, path, sizeof path), -1);
    // A failed format leaves an empty string in the buffer, so no shortened path is left there to
    // be used by mistake.
    EXPECT_EQ(path[0], 0);
    EXPECT_EQ(zoLogDbDayNumberedFilePath(longDir.c_str(), "logs", 254, path, sizeof path), -1);
    // The exact boundary: 243 + 1 + 12 characters and the NUL make 257 bytes, one too many, while
    // the 242 characters in the next check fill the 256 bytes exactly.
    EXPECT_EQ(zoLogDbDayFilePath(longDir.substr(0, 243).c_str(), "comboStrings", path, sizeof path),
              -1);
    EXPECT_EQ(zoLogDbDayFilePath(longDir.substr(0, 242).c_str(), "comboStrings", path, sizeof path),
              0);
    // The count starts at an odd value to show that a failure leaves the caller's variable alone.
    uint32_t count = 7;
    EXPECT_EQ(zoLogDbDayCalcNumLogs(longDir.c_str(), &count), -1);
    EXPECT_EQ(count, 7u);
}

// The count comes from file sizes alone: whole 100-byte records behind each 12-byte header, added
// up over the numbered files.
TEST(BvLogDbDayFile, CountFromTheLogsFiles)
{
    TempDir dir;
    uint32_t count = 99;
    ASSERT_EQ(zoLogDbDayCalcNumLogs(dir.path().c_str(), &count), 0);
    EXPECT_EQ(count, 0u);

    writeFile(dir / "logs.0", header(3, ZO_LOGDB_VER) + std::string(1200, 'x'));
    ASSERT_EQ(zoLogDbDayCalcNumLogs(dir.path().c_str(), &count), 0);
    EXPECT_EQ(count, 12u);

    // logs.1 missing: logs.2 still counts; a partial record does not; a file
    // cut inside its header holds none; a directory is no logs file.
    writeFile(dir / "logs.2", header(3, ZO_LOGDB_VER) + std::string(350, 'x'));
    // Uses the highest file number, so the scan has to reach the end of its range, and a size
    // below the header length, which must not wrap round to a huge count.
    writeFile(dir / "logs.254", std::string(5, 'x'));
    std::filesystem::create_directory(dir / "logs.3");
    ASSERT_EQ(zoLogDbDayCalcNumLogs(dir.path().c_str(), &count), 0);
    // 12 records from logs.0 and 3 from the 350 bytes of logs.2, whose last 50 bytes are no whole
    // record; logs.254 and the directory add nothing.
    EXPECT_EQ(count, 15u);
}

// Moves the same day aside three times and checks after each move that the old path is gone and
// that every file arrived with its contents, index files and odd names included.
TEST(BvLogDbDayFile, QuarantineKeepsEveryByteAndNeverReplaces)
{
    TempDir dir;
    const std::string day = dir / "20240101";
    std::map<std::string, std::string> files = {
        {"numLogs", header(2, 0x20031107) + std::string(16, '\1')},
        {"logs.0", header(3, ZO_LOGDB_VER) + std::string(300, 'L')},
        {"varData.0", header(5, ZO_LOGDB_VER) + "var"},
        {"srcAddr.index", "index bytes"},
        {"packetData", "captures"},
    };
    // Builds the day again for each round, since the previous round renamed the directory away.
    auto makeDay = [&] {
        std::filesystem::create_directory(day);
        for (const auto &[name, content] : files) {
            writeFile(day + "/" + name, content);
        }
    };
    const std::string want[] = {day + ".badversion", day + ".badversion.1",
                                day + ".badversion.3"};
    // An empty directory occupies one of the names, so the third round must go past it to ".3";
    // the last check of the test shows that nothing was moved into it.
    std::filesystem::create_directory(day + ".badversion.2"); // taken by something else
    for (const std::string &target : want) {
        makeDay();
        TraceCapture capture;
        char moved[ZO_LOGDB_PATH_LEN];
        ASSERT_EQ(zoLogDbDayQuarantine(day.c_str(), moved, sizeof moved), 0);
        EXPECT_EQ(std::string(moved), target);
        EXPECT_FALSE(std::filesystem::exists(day));
        for (const auto &[name, content] : files) {
            EXPECT_EQ(readFile(target + "/" + name), content) << name;
        }
        EXPECT_TRUE(capture.contains(day + " holds a file of another version; moved aside to " +
                                     target + "\n"));
    }
    EXPECT_TRUE(std::filesystem::is_empty(day + ".badversion.2"));
}

// Gives nearly every byte of the record its own value, so that swapped fields, a wrong width or a
// shifted offset shows up as a difference from the hand-built bytes.
TEST(BvLogDbDayFile, RecordLayoutByteByByte)
{
    BvLogDbRecord rec{};
    rec.timeReceived = 0x01020304;
    for (int i = 0; i < 44; i++) {
        rec.coreData[i] = static_cast<uint8_t>(0x40 + i);
    }
    rec.varDataFileNum = 0x0506;
    rec.varLenLow = 0x0708;
    rec.varOffset = 0x090A0B0C;
    rec.natOffset = 0x0D0E;
    rec.acctOffset = 0xFFFF;
    rec.packetOffset = 0x1112;
    rec.varDataOffset = 0x1314;
    rec.roleOffset = 0x1516;
    rec.uriOffset = 0x1718;
    rec.miscOffset = 0x191A;
    rec.varLenHigh = 0x1B1C;
    rec.userComboOffset = 0x21222324;
    rec.srcZoneComboOffset = 0x25262728;
    rec.dstZoneComboOffset = 0x292A2B2C;
    rec.srcIfComboOffset = 0x2D2E2F30;
    rec.dstIfComboOffset = 0x31323334;
    rec.commentOffset = 0x35363738;
    rec.addrDataFileNum = 0x393A3B3C;
    Bytes want;
    want.u32(0x01020304);
    for (int i = 0; i < 44; i++) {
        want.u8(static_cast<uint8_t>(0x40 + i));
    }
    want.u16(0x0506).u16(0x0708).u32(0x090A0B0C).u16(0x0D0E).u16(0xFFFF).u16(0x1112);
    want.u16(0x1314).u16(0x1516).u16(0x1718).u16(0x191A).u16(0x1B1C);
    want.u32(0x21222324).u32(0x25262728).u32(0x292A2B2C).u32(0x2D2E2F30).u32(0x31323334);
    want.u32(0x35363738).u32(0x393A3B3C);
    ASSERT_EQ(want.b.size(), 100u);
    uint8_t out[100];
    bvLogDbRecordWrite(&rec, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 100), want.b);
    BvLogDbRecord back{};
    bvLogDbRecordRead(out, &back);
    // Comparing raw memory works because the fields add up to the full 100 bytes, which leaves no
    // padding with undefined contents.
    EXPECT_EQ(memcmp(&back, &rec, sizeof rec), 0);

    // The var block's length: the high half counts unless the packet
    // section starts the block.
    EXPECT_EQ(bvLogDbRecordVarLen(&rec), 0x1B1C0708u);
    // With the packet section at offset 0 only the low half counts, so 0x1B1C no longer takes part
    // in the length.
    rec.packetOffset = 0;
    EXPECT_EQ(bvLogDbRecordVarLen(&rec), 0x0708u);
    rec.packetOffset = ZO_LOGDB_NO_OFFSET;
    rec.varLenHigh = 0;
    EXPECT_EQ(bvLogDbRecordVarLen(&rec), 0x0708u);

    EXPECT_EQ(zoLogDbRecordFileNum((1u << 24) + 5), 1u);
    // Record 5 of the second file: 12 + 100 * 5 = 512. The file number must not leak into the
    // offset.
    EXPECT_EQ(zoLogDbRecordFileOffset((1u << 24) + 5), 512u);
}

// Checks the numLogs file in its 28-byte and its older 24-byte form, and the 12-byte walkerData
// entry.
TEST(BvLogDbDayFile, NumLogsAndDeDupLayouts)
{
    uint8_t file[28];
    ZoLogDbNumLogs fresh{};
    zoLogDbNumLogsWrite(&fresh, file);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(file), 28),
              header(2, ZO_LOGDB_VER) + std::string(16, '\0'));

    ZoLogDbNumLogs n{0x11, 0x11, 3, 9};
    zoLogDbNumLogsWrite(&n, file);
    ZoLogDbNumLogs back{};
    ASSERT_EQ(zoLogDbNumLogsRead(file, 28, &back), 0);
    EXPECT_EQ(back.numLogs, 0x11u);
    EXPECT_EQ(back.addrDataFileNum, 9u);
    // back still holds 9 from the read before, so the zero expected below proves that the short
    // form sets the field and does not just leave it out.
    ASSERT_EQ(zoLogDbNumLogsRead(file, 24, &back), 0);
    EXPECT_EQ(back.varDataFileNum, 3u);
    EXPECT_EQ(back.addrDataFileNum, 0u) << "the older form has no addrData number";
    EXPECT_EQ(zoLogDbNumLogsRead(file, 20, &back), -1);

    BvLogDbDeDupRecord d{20240101, 0x01000005, 7};
    uint8_t out[12];
    bvLogDbDeDupRecordWrite(&d, out);
    Bytes want;
    want.u32(20240101).u32(0x01000005).u32(7);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 12), want.b);
}

} // namespace
