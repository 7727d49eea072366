/*
 * Drives the log manager from the outside: a test peer sends request sets as text over an
 * in-process network, and the replies are parsed and compared. The fixture first writes day files
 * and a devSvr.cfg into a temporary tree, then opens the database on them and registers the
 * service, since each step reads what the earlier ones left. Expected rows are rebuilt from the
 * day files by separate decoding code, so a mistake shared with the service is less likely to
 * pass. Base directory, settings and handler registrations are process-wide, which is why set-up
 * and teardown follow a strict order. A few tests call the settings loader or the job lock
 * directly.
 */
#include "logrecorder/log_db_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/sys/process_frame.h"
#include "foundation/sys/sys_test_util.h"
#include "foundation/sys/zo_time.h"
#include "logdb/bv_log_db_day_test_util.h"
#include "logdb/zo_log_db.h"
#include "logrecorder/log_db_fixture_test_util.h"
#include "logrecorder/log_db_utils_internal.h"
#include "mechs/property_file.h"
#include "session/sync_test_support.h"

using namespace csptest;
using namespace synctest;
using logmgrtest::LogSpec;
using logmgrtest::Packet;

namespace
{

// The crafted day. Its eleven records come from day1Specs, and tests address them by their index
// there.
constexpr ZoDayId kDay1 = 20261214;
// The generated day, filled with a reproducible mix of records.
constexpr ZoDayId kDay2 = 20261215;
// Above 768, the number of words after which the first getLogsBin buffer has to grow.
constexpr uint32_t kDay2Records = 800;
constexpr const char *kService = "logDbRequestServer";

// ---- an independent formatter of the fixed row, from the column table ----

uint32_t le32(const std::string &s, size_t at)
{
    // Read as unsigned char so that bytes from 0x80 up are not sign-extended into the higher ones.
    // The bytes 34 12 03 00 give 0x31234. The caller must make sure that four bytes exist at the
    // offset.
    const auto *p = reinterpret_cast<const unsigned char *>(s.data() + at);
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint32_t le16(const std::string &s, size_t at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s.data() + at);
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}
uint64_t le64(const std::string &s, size_t at)
{
    // The low half comes first, as in a little-endian 64-bit value.
    return static_cast<uint64_t>(le32(s, at)) | static_cast<uint64_t>(le32(s, at + 4)) << 32;
}

std::string timeText(uint32_t seconds)
{
    const time_t t = seconds;
    struct tm tm {};
    // UTC, so the expected text does not depend on the time zone of the machine running the test.
    gmtime_r(&t, &tm);
    char out[32];
    strftime(out, sizeof out, "%Y/%m/%d %H:%M:%S", &tm);
    return out;
}

std::string v6Text(const std::string &a)
{
    std::ostringstream o;
    o << std::hex;
    for (int i = 0; i < 8; i++) {
        // The address is held as two little-endian 64-bit halves. Groups are taken from the top of
        // each: i = 0 shifts by 48, i = 3 by 0, and i = 4 starts again at 48 in the second half.
        // Groups have no leading zeros and runs of zeros are written out, as in
        // 2001:db8:0:0:0:0:0:1.
        const uint64_t half = le64(a, i < 4 ? 0 : 8);
        o << (i ? ":" : "") << ((half >> (48 - 16 * (i % 4))) & 0xFFFF);
    }
    return o.str();
}

// Values of set text cannot end in a backslash; they lose the trailing ones.
std::string setValue(std::string s)
{
    while (!s.empty() && s.back() == '\\') {
        s.pop_back();
    }
    return s;
}

std::vector<std::string> expectedRow(ZoDayId day, uint32_t record, const daytest::LogView &v)
{
    // Builds the 55 values in column order. The order of the push_back calls is the contract: the
    // tests index the row by number, so inserting or removing one shifts the meaning of each index
    // after it.
    const std::string &c = v.core;
    const uint32_t flags = le32(c, 40);
    const uint32_t ruleDomain = le32(c, 24);
    auto u = [](uint64_t x) { return std::to_string(x); };
    std::vector<std::string> row;
    row.push_back(u(day));
    row.push_back(u(record));
    row.push_back(timeText(v.timeReceived));
    row.push_back(timeText(le32(c, 0)));
    // The word at offset 4 is shared: its upper 14 bits are this column, and its low 18 bits
    // return near the end of the row.
    row.push_back(u(le32(c, 4) >> 18));
    // The low 18 bits here; the same word gives its upper 14 bits and its low 16 bits to two later
    // columns.
    row.push_back(u(ruleDomain & 0x3FFFF));
    row.push_back(u(le16(c, 28)));
    row.push_back(u(le32(c, 8) >> 28));
    row.push_back(u(le32(c, 8) & 0xFFFFFFF));
    // An address word whose top byte is 0xFF stands for an IPv6 address.
    auto v4 = [&](const std::string &v6, uint32_t word) { return v6.empty() && (word >> 24) != 0xFF ? u(word) : ""; };
    // The decimal column is empty when an IPv6 address is present, and the last four columns carry
    // that address instead. An IPv4 word such as 0x05060708 is written as one decimal number,
    // 84281096.
    row.push_back(v4(v.v6[0], le32(c, 12)));
    row.push_back(v4(v.v6[1], le32(c, 16)));
    row.push_back(u(le16(c, 20)));
    row.push_back(u(le16(c, 22)));
    // Without a NAT block the four columns are "0". With one, an IPv6 address gives an empty text,
    // so the two cases stay distinct.
    if (!v.nat.empty()) {
        row.push_back(v4(v.v6[2], le32(v.nat, 0)));
        row.push_back(v4(v.v6[3], le32(v.nat, 4)));
        row.push_back(u(le16(v.nat, 8)));
        row.push_back(u(le16(v.nat, 10)));
    } else {
        row.insert(row.end(), 4, "0");
    }
    row.push_back(u(ruleDomain >> 18));
    row.push_back(u(ruleDomain & 0xFFFF));
    row.push_back(u(le16(c, 30)));
    row.push_back(u((flags >> 24) & 15));
    row.push_back(u(le16(c, 32)));
    row.push_back(u(static_cast<unsigned char>(c[38])));
    row.push_back(u(le16(c, 34)));
    row.push_back(u(flags >> 28));
    // A four-bit value stored in two places: bits 17 to 19 are the low three, and bit 0 is the
    // fourth. For example, 5 in the upper place with bit 0 set gives 13.
    row.push_back(u(((flags >> 17) & 7) | ((flags & 1) << 3)));
    row.push_back(u((flags >> 20) & 15));
    row.push_back(u((flags >> 16) & 1));
    row.push_back(u((flags >> 15) & 1));
    uint32_t packet = (flags >> 12) & 1;
    // The location is read from bytes 16 to 23, hence the test for 24 bytes. A packet without the
    // reference bit keeps the 1 taken from the flags.
    if (packet != 0 && v.packet.size() >= 24 && (le32(v.packet, 0) & 0x10000000) != 0) {
        const uint64_t where = le64(v.packet, 16);
        // For a reference, location 0 gives 3, all ones gives 2 and anything else gives 1. Crafted
        // records 4, 3 and 5 cover these in turn.
        packet = where == 0 ? 3 : where == ~0ull ? 2 : 1;
    }
    row.push_back(u(packet));
    for (int i = 0; i < 7; i++) {
        // Seven 32-bit words, or seven zeros when the log has no accounting block.
        row.push_back(v.acct.empty() ? "0" : u(le32(v.acct, 4 * i)));
    }
    row.push_back(v.strings[0]);
    row.push_back(v.strings[1]);
    // This position is a constant single space; strings[2] does not appear in the row.
    row.push_back(" ");
    for (int i = 3; i <= 6; i++) {
        row.push_back(v.strings[i]);
    }
    row.push_back(u(le16(c, 36)));
    row.push_back(v.strings[7]);
    row.push_back(v.comment);
    row.push_back(u((flags >> 8) & 7));
    // The same string fills two columns, index 38 and index 48.
    row.push_back(v.strings[1]);
    row.push_back(u((flags >> 1) & 0x7F));
    const uint32_t ver2 = le32(c, 4) & 0x3FFFF;
    // Only when the top two of the 18 bits are both set does the column have a value: byte 39 is
    // placed above the low 16 bits. With 0x31234 and 0x56 that is 0x561234; otherwise it is 0.
    row.push_back(u((ver2 >> 16) == 3 ? (static_cast<uint32_t>(static_cast<unsigned char>(c[39])) << 16) | (ver2 & 0xFFFF) : 0));
    for (int i = 0; i < 4; i++) {
        row.push_back(v.v6[i].empty() ? "" : v6Text(v.v6[i]));
    }
    // Applied to the whole row at the end; the numeric columns contain no backslash and pass
    // unchanged.
    for (std::string &value : row) {
        value = setValue(value);
    }
    return row;
}

// ---- reading replies ----

std::string nameOf(ZoSet *set)
{
    // A value in a set is the name of the member's own set. A missing member and an empty one both
    // give "", so tests that must tell them apart look at the pointer.
    const char *n = set != nullptr ? zoSetName(set) : nullptr;
    return n != nullptr ? n : "";
}

// The members of a set in order: their visible names and values.
std::vector<std::pair<std::string, std::string>> members(ZoSet *set)
{
    std::vector<std::pair<std::string, std::string>> out;
    ZoSetIter *it = zoSetIterConstruct(set, nullptr);
    const char *name = nullptr;
    ZoSet *child = nullptr;
    while (it != nullptr && zoSetIterNext(it, &name, &child) == 0) {
        // An unnamed member is recorded with an empty name, which keeps its place in the order.
        out.emplace_back(name != nullptr ? name : "", nameOf(child));
    }
    zoSetIterDestruct(it);
    return out;
}

std::vector<ZoSet *> children(ZoSet *set)
{
    // The pointers belong to the set passed in, so the Reply that owns it has to outlive the
    // returned vector.
    std::vector<ZoSet *> out;
    ZoSetIter *it = zoSetIterConstruct(set, nullptr);
    const char *name = nullptr;
    ZoSet *child = nullptr;
    while (it != nullptr && zoSetIterNext(it, &name, &child) == 0) {
        out.push_back(child);
    }
    zoSetIterDestruct(it);
    return out;
}

std::vector<std::string> rowOf(ZoSet *log)
{
    std::vector<std::string> row;
    // Only the order of the fixedData members counts here; their names are dropped.
    for (const auto &m : members(zoSetGet(log, "fixedData"))) {
        row.push_back(m.second);
    }
    return row;
}

// What set text gives back for a value: a double quote comes back with the
// backslash the writer puts before it.
std::string wireForm(const std::string &value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); i++) {
        // The text say "hi" becomes say \"hi\", while a quote that already follows a backslash
        // gets no second one.
        if (value[i] == '"' && (i == 0 || value[i - 1] != '\\')) {
            out += '\\';
        }
        out += value[i];
    }
    return out;
}

// ---- the fixture ----

// A DSSSC stand-in: records each indication it is sent.
struct StatusMonitor {
    static int handle(SyncCmd *, void *user, PlugBuff *request, PlugBuff *)
    {
        auto *self = static_cast<StatusMonitor *>(user);
        // The same lock guards count(), so a test can poll while the handler adds an entry.
        std::lock_guard<std::mutex> lock(self->m);
        // The payload is copied, since the test looks at it after the handler has returned.
        self->got.emplace_back(reinterpret_cast<char *>(request->dataStart), plugBuffDataLength(request));
        return 0;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m);
        return got.size();
    }
    std::mutex m;
    std::vector<std::string> got;
};

// The base directory of the test's own tree, for one test: afterwards the
// process has a base directory that names no server again, as other tests
// of the program expect.
class BaseDirScope {
public:
    explicit BaseDirScope(const std::string &root) : appType_(zoGetAppType())
    {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        // The flag keeps an unset variable apart from an empty one.
        const char *old = getenv("BVROOT");
        hadRoot_ = old != nullptr;
        oldRoot_ = old != nullptr ? old : "";
        setenv("BVROOT", root.c_str(), 1);
        // Called after BVROOT is set, so that the base directory is derived from the test's tree.
        zoSetBaseDir(ZO_APP_DEV_SVR);
    }
    ~BaseDirScope()
    {
        // The base directory is reset while BVROOT is "/"; the former value is put back only
        // afterwards, so it does not influence the reset.
        setenv("BVROOT", "/", 1);
        zoSetBaseDir(0);
        globalAppType = appType_;
        if (hadRoot_) {
            setenv("BVROOT", oldRoot_.c_str(), 1);
        } else {
            unsetenv("BVROOT");
        }
    }
    // A copy would run the destructor twice and reset the process state while the scope is still
    // in use.
    BaseDirScope(const BaseDirScope &) = delete;
    BaseDirScope &operator=(const BaseDirScope &) = delete;

private:
    uint32_t appType_;
    bool hadRoot_ = false;
    std::string oldRoot_;
};

struct Reply {
    // Usually one entry, the reply. getLogsBin and job status messages put a payload before it.
    std::vector<std::string> data; // payloads before the session ended
    // Owned by the Reply and destroyed with it. It stays null if the session ended without data.
    ZoSet *set = nullptr;          // the last payload parsed
    ~Reply() { zoSetDestruct(set); }
    std::string status() const { return nameOf(zoSetGet(set, "status")); }
    ZoSet *response() const { return zoSetGet(set, "response"); }
};

// Runs one service node and one peer inside the test process, on a fresh directory tree for each
// test.
class LogManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        namespace fs = std::filesystem;
        // Both directories must exist before the configuration and the day files are written into
        // them.
        fs::create_directories(root_ / "DevSvr/var");
        fs::create_directories(root_ / "logs");
        baseDir_ = std::make_unique<BaseDirScope>(root_.path());
        logDir_ = root_ / "logs";
        cfgPath_ = root_ / "DevSvr/var/devSvr.cfg";
        writeCfg(kStartCfg);
        // Taken once, so a test that runs across midnight keeps using the day it wrote.
        today_ = zoDayGetTodayGm();
        writeDays();
        // Opened only after the day files are complete; the counts and listings rely on the three
        // days being there.
        db_ = zoLogDbConstruct(logDir_.c_str());
        ASSERT_NE(db_, nullptr);
        // Needs the open database. Record 4 gets location 0 and record 5 an ordinary one, while
        // record 3 keeps what the writer stored.
        setPacketLocation(kDay1, 4, 0);
        setPacketLocation(kDay1, 5, 4096);
        ASSERT_EQ(zoPropertyFileStart(), 0);
        ASSERT_EQ(zoLogDbUtilsStart(), 0);
        // Reads devSvr.cfg, so writeCfg has to come before it.
        ASSERT_EQ(zoLogDbUtilsInit(db_, nullptr, nullptr), ZO_SUCCESS);
        // This registration reports success as 1, unlike the calls above.
        EXPECT_EQ(syncCmdSetHandlerRegister(server_.csp, 0, kService, nullptr, nullptr,
                                            zoLogDbUtilsProcessRequestSet),
                  1);
        peer_ = std::make_unique<RawPeer>(server_.port);
        net_.peers.push_back(peer_.get());
        // Requests are sent only after the server has accepted the peer's connection.
        ASSERT_TRUE(net_.runUntil([&] { return !server_.accepted.empty(); }));
    }
    void TearDown() override
    {
        // Handlers still at work use the database and the settings, so they have to finish before
        // anything below is taken away.
        workersQuiet(net_);
        // The list holds a raw pointer to peer_, which is destroyed before net_.
        net_.peers.clear();
        syncCmdHandlerUnregister(kService);
        // Only LogManagerConfig registers this name, but its teardown is this one, so both the
        // name and the global processor are cleared here.
        syncCmdHandlerUnregister("DSSSC");
        globalSessionProcessor = nullptr;
        zoLogDbUtilsExit();
        zoLogDbUtilsStop();
        // Closed after the log manager has stopped, because the module was given this pointer at
        // set-up.
        zoLogDbDestruct(db_);
        baseDir_.reset();
    }

    // A small start file with settings the tests depend on. The configuration tests check that the
    // comment line and the tools.scpAbsPath entry survive a rewrite; keys left out fall back to
    // defaults.
    static constexpr const char *kStartCfg =
        "# devSvr settings\n"
        "\n"
        "logManager.enableAction      true\n"
        "storageManager.minimumFreeSpace 1500\n"
        "logManager.archiveType       0\n"
        "logManager.archiveLocation   /var/archive\n"
        "tools.scpAbsPath             /usr/bin/scp\n";

    // The stream is a temporary, so the file is flushed and closed when the statement ends and can
    // be read right away.
    void writeCfg(const std::string &text) { std::ofstream(cfgPath_) << text; }

    std::vector<LogSpec> day1Specs()
    {
        using namespace logmgrtest;
        // The index is the record number in the stored day. Record 8 keeps the defaults of
        // LogSpec.
        std::vector<LogSpec> specs(11);
        // The text ends in one backslash, which the reply is expected to lose; the quotes in the
        // next string are expected to gain one each.
        specs[0].strings[0] = "alice\\";
        specs[0].strings[7] = "say \"hi\"";
        specs[0].comment = "checked";
        LogSpec &tcp = specs[1];
        tcp.family = 1;
        // The top two of the 18 bits are set, which makes the second version column of this record
        // nonzero.
        tcp.domainVer2 = 0x31234;
        tcp.nat = tcp.acct = true;
        tcp.kind = 16;
        tcp.var = tcpBlock(5, 20, 0x12);
        LogSpec &v6 = specs[2];
        v6.family = 1;
        // Three of the four addresses are IPv6. The last stays IPv4, so one row shows both forms
        // in its NAT columns.
        v6.v6[0] = v6.v6[1] = v6.v6[2] = true;
        v6.nat = true;
        v6.kind = 25;
        v6.var = scanBlock(12, true);
        v6.packet = Packet::Inline;
        specs[3].kind = 29;
        // Sixteen bytes of client address are expected to come back as "unknown"; the six bytes of
        // record 9 come back as text.
        specs[3].var = dhcpBlock(std::vector<uint8_t>(16, 'a'));
        specs[3].packet = Packet::Reference;
        specs[4].kind = 4;
        specs[4].var = msrpcUdpBlock();
        specs[4].packet = Packet::Reference;
        specs[5].kind = 2;
        // The strings end in one and two backslashes, to cover both lengths of a trailing run.
        specs[5].var = ftpBlock("USER\\", "C:\\dir\\\\");
        specs[5].packet = Packet::Reference;
        specs[6].kind = 1;
        specs[6].var.assign(40, 'x');
        // Variable data is present, yet for this kind the reply is expected to carry the row
        // alone.
        specs[7].kind = 17;
        specs[7].var.assign(4, 1);
        specs[9].kind = 29;
        specs[9].var = dhcpBlock({'a', 'b', 'c', 'd', 'e', 'f'});
        specs[10].kind = 25;
        specs[10].var = scanBlock(2, false);
        return specs;
    }

    void writeDays()
    {
        const uint32_t base1 = static_cast<uint32_t>(zoMkStartTimeFromDayIdGm(kDay1));
        {
            logmgrtest::DayWriter w(logDir_, kDay1);
            uint32_t n = 0;
            for (const LogSpec &s : day1Specs()) {
                // Records lie one minute apart, starting at the beginning of the day; the
                // time-range count relies on this spacing.
                ASSERT_TRUE(w.append(logmgrtest::buildRecord(s), base1 + 60 * n++, s.comment));
            }
            ASSERT_TRUE(w.finish());
        }
        // The fixed seed makes the generated records the same in each run. The generator goes on
        // from the second day into today's.
        BvLogGenerator gen(11);
        {
            logmgrtest::DayWriter w(logDir_, kDay2);
            const uint32_t base2 = static_cast<uint32_t>(zoMkStartTimeFromDayIdGm(kDay2));
            for (uint32_t n = 0; n < kDay2Records; n++) {
                ASSERT_TRUE(w.appendGenerated(gen, base2 + n));
            }
            ASSERT_TRUE(w.finish());
        }
        // Today's day exists so that the disk-management test has one day that must not be
        // removed.
        logmgrtest::DayWriter w(logDir_, today_);
        const uint32_t base3 = static_cast<uint32_t>(zoMkStartTimeFromDayIdGm(today_));
        for (uint32_t n = 0; n < 3; n++) {
            ASSERT_TRUE(w.appendGenerated(gen, base3 + n));
        }
        ASSERT_TRUE(w.finish());
        writeMoreDays();
    }
    // Days only some tests need, written before the database is opened.
    virtual void writeMoreDays() {}

    // Sets the capture location stored behind a reference-form packet.
    void setPacketLocation(ZoDayId day, uint32_t record, uint64_t where)
    {
        // A lambda that captures nothing can serve as a plain callback, so the location travels
        // through the user pointer.
        auto fn = [](BvLogDbDay *, BvLogDbLog *log, void *user) {
            // Bytes 16 to 23 are the ones expectedRow reads as the location.
            memcpy(log->log.packetData->bytes + 16, user, 8);
            return 0;
        };
        ASSERT_EQ(zoLogDbCompanyUpdateLogField(zoLogDbGetCompany(db_, 1), day, record, fn, &where), 0);
    }

    // Sends one request to the service and collects what comes back until
    // the session ends.
    std::unique_ptr<Reply> ask(const std::string &text)
    {
        auto reply = std::make_unique<Reply>();
        // A new number for each request keeps the sessions on the one connection apart.
        const uint32_t sender = ++sender_;
        // The request text travels with its terminating zero byte.
        peer_->send(initiate(sender, kService, text + std::string(1, '\0')));
        for (;;) {
            std::string m;
            // A missing answer is reported as a failure and the Reply comes back without a set, so
            // a silent service cannot hang the test.
            if (!net_.runUntil([&] { return peer_->next(m); }, 60)) {
                ADD_FAILURE() << "no answer to " << text;
                return reply;
            }
            // Opcode 6 carries data behind 12 bytes that are cut off here, and opcode 7 ends the
            // session.
            if (opcodeOf(m) == 6) {
                reply->data.push_back(m.substr(12));
            } else if (opcodeOf(m) == 7) {
                break;
            }
        }
        if (!reply->data.empty()) {
            // Only the last payload is parsed. An earlier one may be binary, as with getLogsBin,
            // and stays available in data.
            reply->set = setOf(reply->data.back().c_str());
        }
        return reply;
    }

    std::unique_ptr<Reply> command(const std::string &name, const std::string &request = "")
    {
        // With an empty request text the :request member is left out altogether. Tests that want a
        // request without useful keys pass ":unused (1)" instead.
        return ask("(logManager :command (" + name + ")" +
                   (request.empty() ? "" : " :request (" + request + ")") + ")");
    }

    static std::string listing(ZoDayId day, const std::string &extra = "")
    {
        // Start and stop are the same day and no record limit is set, so the reply holds that
        // whole day.
        return ":direction (forward) :numberToReturn (all) :startDay (" + std::to_string(day) +
               ") :startRecordNum (0) :stopDay (" + std::to_string(day) + ")" + extra;
    }

    std::vector<ZoSet *> logsOf(const Reply &r)
    {
        // A wrong status is recorded but does not stop the helper. The pointers returned belong to
        // the reply, which the caller must keep.
        EXPECT_EQ(r.status(), "success");
        return children(zoSetGet(r.response(), "logList"));
    }

    // The stored log as the independent day-file reader sees it.
    daytest::LogView stored(ZoDayId day, uint32_t record)
    {
        daytest::DayFilesReader reader(logDir_ + "/" + std::to_string(day));
        return reader.read(record);
    }

    void expectRows(ZoDayId day, const std::vector<ZoSet *> &logs)
    {
        // A new reader for each comparison, so the files are seen as they are now, updates
        // included.
        daytest::DayFilesReader reader(logDir_ + "/" + std::to_string(day));
        // Checked first because the loop indexes logs by the reader's count.
        ASSERT_EQ(logs.size(), reader.count);
        for (uint32_t i = 0; i < reader.count; i++) {
            std::vector<std::string> want = expectedRow(day, i, reader.read(i));
            for (std::string &w : want) {
                // The reader gives raw values, so the quoting that set text adds has to be applied
                // before the comparison.
                w = wireForm(w);
            }
            const std::vector<std::string> got = rowOf(logs[i]);
            ASSERT_EQ(got.size(), 55u) << "record " << i;
            for (size_t p = 0; p < 55; p++) {
                // The message counts positions from 1, while the spot checks in the tests index
                // from 0.
                EXPECT_EQ(got[p], want[p]) << "day " << day << " record " << i << " position " << p + 1;
            }
        }
    }

    LevelScope quietUtils_{logDbUtilsLinkSupport_level, 1};
    LevelScope quietDb_{logDbLinkSupport_level, 0};
    LevelScope quietMechs_{mechsLinkSupport_level, 1};
    systest::TempDir root_;
    std::unique_ptr<BaseDirScope> baseDir_;
    std::string logDir_;
    std::string cfgPath_;
    ZoDayId today_ = 0;
    ZoLogDb *db_ = nullptr;
    // Declared before the node and the peer that use it, so it is destroyed after them.
    Net net_;
    Node server_{net_, "logmgr-server"};
    std::unique_ptr<RawPeer> peer_;
    uint32_t sender_ = 7000;
};

TEST_F(LogManager, GetLogsRowsMatchTheStoredRecordsPositionByPosition)
{
    // The crafted day and the short generated one, each compared in full against the files.
    for (ZoDayId day : {kDay1, today_}) {
        SCOPED_TRACE(day);
        auto r = command("getLogs", listing(day));
        expectRows(day, logsOf(*r));
    }
    // A generated day with every kind, NAT, accounting, IPv6 in each place
    // and both packet forms.
    auto r = command("getLogs", listing(kDay2));
    expectRows(kDay2, logsOf(*r));

    // Spot checks of the crafted records against the column table.
    auto d1 = command("getLogs", listing(kDay1));
    const std::vector<ZoSet *> logs = logsOf(*d1);
    ASSERT_EQ(logs.size(), 11u);
    const std::vector<std::string> plain = rowOf(logs[0]);
    // This record has no NAT and no accounting block, so both columns hold "0" rather than an
    // empty text.
    EXPECT_EQ(plain[13], "0");
    EXPECT_EQ(plain[36], "0");
    EXPECT_EQ(plain[37], "alice"); // its trailing backslash cannot travel
    EXPECT_EQ(plain[39], " ");
    EXPECT_EQ(plain[45], "say \\\"hi\\\"");
    EXPECT_EQ(plain[46], "checked");
    EXPECT_EQ(plain[48], "admin");
    EXPECT_EQ(plain[50], "0");
    const std::vector<std::string> nat = rowOf(logs[1]);
    EXPECT_EQ(nat[13], "16909060");
    EXPECT_EQ(nat[15], "4000");
    EXPECT_EQ(nat[30], "11");
    // Byte 39 of the record is 0x56 and the low 16 bits of its version word are 0x1234, so the
    // column is 0x561234.
    EXPECT_EQ(nat[50], std::to_string((0x56u << 16) | 0x1234));
    const std::vector<std::string> v6 = rowOf(logs[2]);
    EXPECT_EQ(v6[9], "");
    // The first NAT address is IPv6, so its decimal column is empty; the next check shows that the
    // second one is still IPv4.
    EXPECT_EQ(v6[13], "");
    EXPECT_EQ(v6[14], std::to_string(0x05060708));
    EXPECT_EQ(v6[51], "2001:db8:0:0:0:0:0:1");
    EXPECT_EQ(v6[52], "fe80:0:0:0:0:0:0:abcd");
    EXPECT_EQ(v6[53], "2001:0:0:0:0:0:0:10");
    EXPECT_EQ(v6[54], "");
    EXPECT_EQ(v6[29], "1"); // inline capture
    // Record 3 still has the location the writer stored, all ones, which reads as 2.
    EXPECT_EQ(rowOf(logs[3])[29], "2");
    // Set-up stored location 0 here, which reads as 3; the 4096 of the next record reads as 1.
    EXPECT_EQ(rowOf(logs[4])[29], "3");
    EXPECT_EQ(rowOf(logs[5])[29], "1");
    EXPECT_EQ(rowOf(logs[6])[29], "0");
}

TEST_F(LogManager, VariableDataByKind)
{
    auto r = command("getLogs", listing(kDay1));
    const std::vector<ZoSet *> logs = logsOf(*r);
    ASSERT_EQ(logs.size(), 11u);
    using Attrs = std::vector<std::pair<std::string, std::string>>;
    // The scan block of record 2 is built with 12, and the reply is expected to stop at range_8.
    // The loop yields "100-200 " up to "107-207 ", each with its trailing space.
    Attrs scanRanges = {{"n_hits", "99"}, {"type", "PORT"}};
    for (int j = 1; j <= 8; j++) {
        scanRanges.emplace_back("range_" + std::to_string(j),
                                std::to_string(99 + j) + "-" + std::to_string(199 + j) + " ");
    }
    // One entry for each crafted record that has variable data in the reply, with its type and its
    // attributes.
    const struct {
        uint32_t record;
        const char *type;
        Attrs attrs;
    } cases[] = {
        {1, "TCP_", {{"cstate", "ESTABLISHED"}, {"sstate", "UNKNOWN"}, {"hdr_source_port", "1025"},
                     {"hdr_destination_port", "80"}, {"hdr_n_seq", "1000"}, {"hdr_n_ack", "2000"},
                     {"hdr_header_length", "5"}, {"hdr_flags", "0x12 SYN ACK"}, {"hdr_window", "8192"},
                     {"hdr_checksum", "0xbeef"}, {"hdr_urgent", "0"}}},
        {2, "SCAN_", scanRanges},
        {3, "DHCP_", {{"opcode", "1"}, {"hw_type", "1"}, {"hw_len", "6"}, {"n_hop", "0"}, {"xid", "43981"},
                      {"n_secs", "3"}, {"cip", "167772161"}, {"yip", "167772162"}, {"sip", "167772163"},
                      {"gip", "167772164"}, {"caddr", "unknown"}}},
        {4, "MSRPC_UDP_", {{"trans_type", "UDP"}, {"value", "7"}, {"rpc_ver", "4"}, {"ptype", "0"},
                           {"flags1", "8"}, {"flags2", "0"}, {"drep", "Little Endian"}, {"serial_hi", "1"},
                           {"object", "12345678-9abc-def0-0102-030405060708"},
                           {"interface", "12345679-9abc-def0-0102-030405060709"},
                           {"activity", "1234567a-9abc-def0-0102-03040506070a"}, {"server_boot", "1000"},
                           {"if_ver", "1001"}, {"seqnum", "1002"}, {"opnum", "1003"}, {"ihint", "1004"},
                           {"ahint", "1005"}, {"frag_len", "1006"}, {"frag_num", "1007"},
                           {"auth_proto", "1008"}, {"serial_lo", "1009"}}},
        // Trailing backslashes are dropped (one after USER, two after C:\dir): set text carries none at the end.
        {5, "FTP_", {{"state", "USER"}, {"line", "C:\\dir"}}},
        {9, "DHCP_", {{"opcode", "1"}, {"hw_type", "1"}, {"hw_len", "6"}, {"n_hop", "0"}, {"xid", "43981"},
                      {"n_secs", "3"}, {"cip", "167772161"}, {"yip", "167772162"}, {"sip", "167772163"},
                      {"gip", "167772164"}, {"caddr", "abcdef"}}},
        {10, "SCAN_", {{"n_hits", "99"}, {"type", "PORT"}, {"range_1", "10.0.0.0-10.0.0.255 "},
                       {"range_2", "10.0.0.1-10.0.0.255 "}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.record);
        ZoSet *log = logs[c.record];
        EXPECT_EQ(nameOf(zoSetGet(log, "variableDataType")), c.type);
        // Compares names, values and order at once, so an attribute that is extra, missing or
        // moved fails.
        EXPECT_EQ(members(zoSetGet(log, "variableData")), c.attrs);
    }
    // Kinds 0, 1 (the test kind) and 17 carry only the row.
    for (uint32_t record : {0u, 6u, 7u, 8u}) {
        // A single member means that neither variableDataType nor variableData is present.
        EXPECT_EQ(members(logs[record]).size(), 1u) << record;
        EXPECT_NE(zoSetGet(logs[record], "fixedData"), nullptr);
    }
}

TEST_F(LogManager, CountsAndDayLists)
{
    // Eleven crafted records, 800 generated ones and three of today: 814.
    const uint64_t total = 11 + kDay2Records + 3;
    auto all = command("getNumLogsInTime", ":start (min) :stop (max)");
    EXPECT_EQ(all->status(), "success");
    EXPECT_EQ(nameOf(zoSetGet(all->response(), "numLogs")), std::to_string(total));
    const uint32_t base1 = static_cast<uint32_t>(zoMkStartTimeFromDayIdGm(kDay1));
    // The range includes both ends. With records at 0, 60 and 120 seconds after the start of the
    // day, it holds three.
    auto some = command("getNumLogsInTime", ":start (" + std::to_string(base1) + ") :stop (" +
                                                std::to_string(base1 + 120) + ")");
    EXPECT_EQ(nameOf(zoSetGet(some->response(), "numLogs")), "3");
    // The start is accepted as "min", so the failure comes from the second key.
    EXPECT_EQ(command("getNumLogsInTime", ":start (min) :stop (soon)")->status(),
              "could not convert 'soon' to integer");
    EXPECT_EQ(command("getNumLogsInTime")->status(), "could not get 'start' from request");

    auto one = command("getNumLogsForDay", ":dayId (" + std::to_string(kDay1) + ")");
    EXPECT_EQ(nameOf(zoSetGet(one->response(), "numLogs")), "11");
    // A request is present but its key is "day", so the lookup of "dayId" fails rather than the
    // request itself.
    EXPECT_EQ(command("getNumLogsForDay", ":day (1)")->status(), "could not get 'dayId' from request");

    auto days = command("getDayList");
    EXPECT_EQ(days->status(), "success");
    std::vector<std::string> names;
    for (const auto &m : members(days->response())) {
        names.push_back(m.second);
    }
    // Sorted before the comparison, so the test does not depend on the order in which days are
    // listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{std::to_string(kDay1), std::to_string(kDay2),
                                               std::to_string(today_)}));

    auto counts = command("getDayNumLogsList");
    std::map<std::string, std::string> perDay;
    for (ZoSet *day : children(counts->response())) {
        // Keyed by day for the same reason; the values are texts, as in the reply.
        perDay[nameOf(zoSetGet(day, "dayId"))] = nameOf(zoSetGet(day, "numLogs"));
    }
    EXPECT_EQ(perDay, (std::map<std::string, std::string>{{std::to_string(kDay1), "11"},
                                                          {std::to_string(kDay2), std::to_string(kDay2Records)},
                                                          {std::to_string(today_), "3"}}));
}

TEST_F(LogManager, GetLogsBinSendsACountAndAZeroWordPerRecord)
{
    // Nothing matches: the count 0, then the reply.
    auto none = command("getLogsBin", listing(kDay1, " :queryFilter (f : (c :columnName (\"dst port\") "
                                                     ":inOut (in) :ranges (r : (x :begin (9) :end (9)))))"));
    ASSERT_EQ(none->data.size(), 2u);
    // The count is sent even when it is 0, so the binary payload is there in either case.
    EXPECT_EQ(none->data[0], std::string(4, '\0'));
    EXPECT_EQ(none->status(), "success");
    // The records travel in the payload, so the closing reply has a status and no response.
    EXPECT_EQ(none->response(), nullptr);

    // Enough records to grow the 4,224-byte buffer.
    auto many = command("getLogsBin", listing(kDay2));
    ASSERT_EQ(many->data.size(), 2u);
    // The count in network byte order and 800 zero words, 3,204 bytes in all.
    EXPECT_EQ(many->data[0], be32(kDay2Records) + std::string(4 * kDay2Records, '\0'));
    EXPECT_EQ(many->status(), "success");
}

// A day large enough for a getLogsBin message past the first buffer.
class LogManagerBigDay : public LogManager {
protected:
    static constexpr ZoDayId kBigDay = 20261201;
    // The buffer doubles after the 768th word and again after the 1,824th;
    // the message of 10,004 bytes is larger than the first two buffers.
    static constexpr uint32_t kBigDayRecords = 2500;

    void writeMoreDays() override
    {
        // Two writers for one day would collide, so the test cannot run on the date it uses for
        // the large day.
        ASSERT_NE(today_, kBigDay);
        // A seed of its own, so the other generated days stay as they are in the base fixture.
        BvLogGenerator gen(29);
        logmgrtest::DayWriter w(logDir_, kBigDay);
        const uint32_t base = static_cast<uint32_t>(zoMkStartTimeFromDayIdGm(kBigDay));
        for (uint32_t n = 0; n < kBigDayRecords; n++) {
            ASSERT_TRUE(w.appendGenerated(gen, base + n));
        }
        ASSERT_TRUE(w.finish());
    }
};

TEST_F(LogManagerBigDay, GetLogsBinMessageLargerThanItsFirstBuffer)
{
    auto r = command("getLogsBin", listing(kBigDay));
    ASSERT_EQ(r->data.size(), 2u);
    // Four bytes of count and 4 x 2,500 of words, 10,004 in all.
    ASSERT_EQ(r->data[0].size(), 4 + 4 * kBigDayRecords);
    EXPECT_EQ(r->data[0].substr(0, 4), be32(kBigDayRecords));
    // Searches from offset 4, behind the count; finding nothing means that the words stayed intact
    // while the buffer was moved and grown.
    EXPECT_EQ(r->data[0].find_first_not_of('\0', 4), std::string::npos);
    EXPECT_EQ(r->status(), "success");
}

TEST_F(LogManager, SearchThenListStartsAtTheFoundRecord)
{
    const std::string search =
        " :querySearch (s : (c :columnName (\"dst port\") :inOut (in) :ranges (r : (x :begin (80) :end (80)))))";
    // The search matches destination port 80, and the first row listed has to be the record it
    // found, number 0.
    auto found = command("getLogs", listing(kDay1, search));
    const std::vector<ZoSet *> logs = logsOf(*found);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(rowOf(logs[0])[1], "0");
    // A search that finds nothing lists from the request's own start.
    const std::string nothing =
        " :querySearch (s : (c :columnName (\"dst port\") :inOut (in) :ranges (r : (x :begin (9) :end (9)))))";
    // Port 9 matches nothing here, so the listing begins at record 3 of the request and returns
    // two rows.
    auto all = command("getLogs", ":direction (forward) :numberToReturn (2) :startDay (" +
                                      std::to_string(kDay1) + ") :startRecordNum (3)" + nothing);
    const std::vector<ZoSet *> two = logsOf(*all);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(rowOf(two[0])[1], "3");
    // An unknown direction prevents the listing query from being built, which gives the filter
    // status and no rows.
    EXPECT_EQ(command("getLogs", ":direction (sideways)")->status(), "could not initialize filter query");
}

TEST_F(LogManager, FlagHiddenAndCommentUpdates)
{
    const std::string day = ":date (" + std::to_string(kDay1) + ")";
    auto row = [&](uint32_t record) {
        // Fetches the day anew on each call, so the checks see what is stored and not a reply from
        // before the update.
        auto r = command("getLogs", listing(kDay1));
        return rowOf(logsOf(*r).at(record));
    };
    // Refused as a whole: the next check shows that record 1 still has flag 0.
    EXPECT_EQ(command("updateFlag", day + " :flag (256) :recordIds (: (1))")->status(),
              "256 is too large for flag field");
    EXPECT_EQ(row(1)[24], "0");
    // The second id is no number: the first stays updated.
    EXPECT_EQ(command("updateFlag", day + " :flag (9) :recordIds (: (1) : (x2) : (3))")->status(),
              "could not convert 'x2' to integer");
    // Record 1 was updated before the bad id ended the loop, while record 3, listed after it, was
    // not reached.
    EXPECT_EQ(row(1)[24], "9");
    EXPECT_EQ(row(3)[24], "0");
    // A missing flag counts as 0 and clears the 9 set above.
    EXPECT_EQ(command("updateFlag", day + " :recordIds (: (1))")->status(), "success");
    EXPECT_EQ(row(1)[24], "0");
    // The day has records 0 to 10, so the database refuses number 99.
    EXPECT_EQ(command("updateFlag", day + " :recordIds (: (99))")->status(), "could not update flag field");
    EXPECT_EQ(command("updateFlag", day)->status(), "could not get 'recordIds' from request");

    EXPECT_EQ(command("updateIsHidden", day + " :isHidden (yes) :recordIds (: (2))")->status(),
              "invalid value for 'isHidden': yes");
    // Two ids in one request; both rows are checked below.
    EXPECT_EQ(command("updateIsHidden", day + " :isHidden (on) :recordIds (: (2) : (4))")->status(), "success");
    EXPECT_EQ(row(2)[28], "1");
    EXPECT_EQ(row(4)[28], "1");
    // Leaving the key out has the same effect as "off".
    EXPECT_EQ(command("updateIsHidden", day + " :recordIds (: (2))")->status(), "success");
    EXPECT_EQ(row(2)[28], "0");

    EXPECT_EQ(command("updateComment", day + " :recordNum (6) :comment (\"seen twice\")")->status(), "success");
    EXPECT_EQ(row(6)[46], "seen twice");
    // The status is cut at 127 characters. Its fixed part takes 30, which leaves 97 of the 256
    // letters.
    EXPECT_EQ(command("updateComment", day + " :recordNum (6) :comment (" + std::string(256, 'c') + ")")
                  ->status(),
              "could not copy comment string " + std::string(127 - 30, 'c'));
    // The date is valid here, so the lookup goes on to the second key and fails there.
    EXPECT_EQ(command("updateComment", day)->status(), "could not get 'recordNum' from request");
    EXPECT_EQ(command("updateComment", ":date (x) :recordNum (1)")->status(), "could not convert 'x' to integer");
}

TEST_F(LogManager, DispatchRepliesAndStatusTexts)
{
    // The request set is empty and no command is named; the reply still carries the service's name
    // and a status.
    auto missing = ask("(logManager :request ())");
    EXPECT_EQ(nameOf(missing->set), "logManager");
    EXPECT_EQ(missing->status(), "could not get 'command' from request");
    EXPECT_EQ(missing->response(), nullptr);
    auto unknown = command("getEverything");
    EXPECT_EQ(unknown->status(), "unrecognized command 'getEverything'");
    EXPECT_EQ(unknown->response(), nullptr);
    EXPECT_EQ(command("getLogs")->status(), "request set is absent");
    // Status texts are cut at 127 characters.
    const std::string longName(300, 'z');
    // Compared with the full text cut in the same way, so the closing quote is missing on both
    // sides.
    EXPECT_EQ(command(longName)->status(), ("unrecognized command '" + longName).substr(0, 127));
    // A status cut in a run of the request's backslashes still travels.
    EXPECT_EQ(command("getNumLogsForDay", ":dayId (\"1" + std::string(200, '\\') + "x\")")->status(),
              "could not convert '1");
    // A day that is no plain day id is answered like one that does not exist.
    EXPECT_EQ(command("deleteDay", ":day (../20261214)")->status(), "could not find logs day to delete");
    // Job commands answer with the directive result itself, whatever the
    // job id holds.
    auto job = ask("(logManager :command (execLogMgrReq) :request (:jobId (\"a) :x (\\\"\")))");
    EXPECT_EQ(nameOf(job->set), "directiveManager");
    // The quoted job id contains text that looks like another key. It has to come back as one
    // value, with the backslash before its quote.
    EXPECT_EQ(nameOf(zoSetGet(job->set, "jobId")), "a) :x (\\\"");
    EXPECT_EQ(nameOf(zoSetGet(job->set, "status")), "failure");
    EXPECT_EQ(nameOf(zoSetGet(job->set, "messageType")), "result");
    EXPECT_EQ(nameOf(zoSetGet(zoSetGet(job->set, "error"), "text")),
              "Error Occured, check deviceDaemon log for details");
    EXPECT_EQ(nameOf(zoSetGet(zoSetGet(job->set, "error"), "details")), "request set is NULL");
}

// Each command with a request set and without one. Without it a command
// that needs its keys says so, the others go on.
TEST_F(LogManager, EveryCommandWithAndWithoutARequest)
{
    {
        // Retention is switched off and the limits are fixed, so the answers below do not depend
        // on the file. The block ends the lock before the first command, leaving it free for the
        // handlers.
        LogDbUtilsState &st = logDbUtilsState();
        std::lock_guard<std::mutex> guard(st.settingsLock);
        st.settings.enable_ORP = 0;
        st.settings.actionOnLog = 1;
        st.settings.minimumFreeSpace = 1;
    }
    const std::string day1 = std::to_string(kDay1);
    // The order of the rows matters: execDiskMgt without a request deletes the past days, so the
    // rows that read or update the first day stand before it.
    const struct {
        const char *command;
        std::string request;
        const char *with;
        const char *without;
    } rows[] = {
        {"getLogs", listing(kDay1), "success", "request set is absent"},
        {"getLogsBin", listing(kDay1), "success", "request set is absent"},
        {"getDayList", ":unused (1)", "success", "success"},
        {"getNumLogsForDay", ":dayId (" + day1 + ")", "success", "request set is absent"},
        {"getNumLogsInTime", ":start (min) :stop (max)", "success", "could not get 'start' from request"},
        {"getDayNumLogsList", ":unused (1)", "success", "success"},
        {"updateFlag", ":date (" + day1 + ") :flag (1) :recordIds (: (0))", "success", "request set is absent"},
        {"updateComment", ":date (" + day1 + ") :recordNum (0) :comment (x)", "success", "request set is absent"},
        {"updateIsHidden", ":date (" + day1 + ") :recordIds (: (0))", "success", "request set is absent"},
        {"getPacketData", ":dayId (" + day1 + ") :recordNum (0) :domainId (5) :deviceId (7)",
         "no packet data of log 1/20261214/0", "request set is absent"},
        {"deleteDay", ":day (20000101)", "could not find logs day to delete", "request set is absent"},
        {"execOnlineRetention", ":start (yes)", "Online Retention is disabled in setting, no request will be processed\n",
         "Online Retention is disabled in setting, no request will be processed\n"},
        // The job commands answer with the directive result and its status.
        {"execLogMgrReq",
         ":jobId (j1) :opaque (:request (:arguments (:requestType (purge) :startdate (19990101) :enddate (19990131))))",
         "success", "failure"},
        {"execRetrieveLog", ":jobId (j2) :opaque (:request (:retrieveLogRequest (:fileNames ())))", "success",
         "success"},
        {"updateConfiguration", ":unused (1)", "success", "Improper request received \n"},
        // Enough space: no day is taken. Without a request the available
        // space counts 0, so the past days go.
        {"execDiskMgt", ":availableSpace (1)", "No logs in given date range", "Success"},
        {"estimateDiskSpace", ":daytoretain (2)", "success", "success"},
    };
    // Guards the size of the table, so a row cannot be dropped unnoticed.
    ASSERT_EQ(std::size(rows), 17u);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.command);
        // The form with a request runs first. The bare form follows on the same service and the
        // same stored days.
        EXPECT_EQ(command(row.command, row.request)->status(), row.with);
        auto bare = command(row.command);
        EXPECT_EQ(bare->status(), row.without);
        if (std::string(row.command) == "execLogMgrReq") {
            EXPECT_EQ(nameOf(zoSetGet(zoSetGet(bare->set, "error"), "details")), "request set is NULL");
        } else if (std::string(row.command) == "execDiskMgt") {
            // Both past days are gone after the bare call, while today's must remain.
            EXPECT_FALSE(std::filesystem::exists(logDir_ + "/" + day1));
            EXPECT_FALSE(std::filesystem::exists(logDir_ + "/" + std::to_string(kDay2)));
            EXPECT_TRUE(std::filesystem::exists(logDir_ + "/" + std::to_string(today_)));
        } else if (std::string(row.command) == "estimateDiskSpace") {
            EXPECT_EQ(bare->response(), nullptr);
        }
    }
}

// ---- updateConfiguration ----

// The key-value lines of a property file, whatever their order and spacing.
std::map<std::string, std::string> entriesOf(const std::string &text)
{
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value, extra;
        // Skips blank lines, where no word can be read, and comment lines.
        if (!(words >> key) || key[0] == '#') {
            continue;
        }
        words >> value;
        // A third word on a line fails the test, since an entry is one key and one value.
        EXPECT_FALSE(words >> extra) << line;
        // A key written twice fails here instead of being hidden by the map.
        EXPECT_EQ(out.count(key), 0u) << key;
        out[key] = value;
    }
    return out;
}

class LogManagerConfig : public LogManager {
protected:
    void SetUp() override
    {
        // The base set-up comes first, as the server node and its service have to run before the
        // second node is linked to them.
        LogManager::SetUp();
        EXPECT_EQ(syncCmdHandlerRegister(monitorNode_.csp, 0, "DSSSC", &monitor_, nullptr, StatusMonitor::handle),
                  1);
        server_.connectTo(monitorNode_, "dsssc-link");
        // The indication is sent over this link, so the tests wait until the server knows a route
        // to it.
        ASSERT_TRUE(net_.runUntil([&] { return cspRouteLocation(server_.csp, "dsssc-link") != 0; }));
        // Set last, once the link is usable. The base teardown clears it again.
        globalSessionProcessor = server_.csp;
    }
    Node monitorNode_{net_, "dsssc-node"};
    StatusMonitor monitor_;
};

TEST_F(LogManagerConfig, RewritesDevSvrCfgAndAsksForAReload)
{
    // Both space values are given on purpose: the expected file has 2000 as the alert limit and
    // 1800 as the minimum free space.
    auto r = command("updateConfiguration",
                     ":configData (:diskmanagement (:enablealert (true) :minimumfreespace (2000)"
                     " :enableaction (false) :actiononminspace (1800) :actiononlog (1))"
                     " :onlinelogretention (:enable_orp (true) :daytoretain (30) :runat (2:30))"
                     " :logarchivesettings (:archivedbtype (1) :archivemethod (1)))");
    EXPECT_EQ(r->status(), "success");
    // Compared as key and value pairs, so spacing and line order may change in the rewrite.
    EXPECT_EQ(entriesOf(systest::readFile(cfgPath_)),
              entriesOf("# devSvr settings\n"
                        "logManager.enableAction false\n"
                        "storageManager.minimumFreeSpace 1800\n"
                        "storageManager.alert 2000\n"
                        "logManager.actionOnLog 1\n"
                        "logManager.enable_ORP true\n"
                        "logManager.daysToRetain 30\n"
                        "logManager.runOnlineRetentionAt 2:30\n"
                        "logManager.archiveType 1\n"
                        "logManager.archiveMethod 1\n"
                        "tools.scpAbsPath /usr/bin/scp\n"));
    // A search from the end limited to position 0 is a test for the beginning: the comment has to
    // stay the first line.
    EXPECT_EQ(systest::readFile(cfgPath_).rfind("# devSvr settings\n", 0), 0u);
    LogManagerSettings s{};
    // The settings in memory must follow the file without a restart.
    zoLogDbUtilsGetSettings(&s);
    EXPECT_EQ(s.enableAction, 0);
    EXPECT_EQ(s.minimumFreeSpace, 1800u);
    EXPECT_EQ(s.actionOnLog, 1u);
    EXPECT_EQ(s.daysToRetain, 30u);
    // The time is held as hours times 100 plus minutes, so 2:30 is 230.
    EXPECT_EQ(s.runOnlineRetentionAt, 230u);
    EXPECT_EQ(s.archiveType, 1u);
    // The request chose a remote archive without a location, so the /var/archive of the start file
    // is gone from both file and memory.
    EXPECT_STREQ(s.archiveLocation, "*unset*");
    // Archive method 1 selects sftp, although the file still has an scp path.
    EXPECT_STREQ(s.archiveCopyTool, "/usr/bin/sftp");
    EXPECT_EQ(s.useSftp, 1);

    // The reload request is a separate message to the other node and may arrive after the reply.
    ASSERT_TRUE(net_.runUntil([&] { return monitor_.count() == 1; }));
    ZoSet *expected = setOf("(systemStatusManager :command (reloadCfg) :request (:doReloadCfg (yes)))");
    {
        std::lock_guard<std::mutex> lock(monitor_.m);
        ZoSet *got = setOf(monitor_.got[0].c_str());
        // Both sides are parsed and printed again, so only the content is compared and not the
        // spacing.
        EXPECT_EQ(textOf(got), textOf(expected));
        zoSetDestruct(got);
    }
    zoSetDestruct(expected);

    // A local archive location; local copies are mv and cp.
    r = command("updateConfiguration",
                ":configData (:logarchivesettings (:archivedbtype (0) :archivelocation (/data/archive)))");
    EXPECT_EQ(r->status(), "success");
    EXPECT_EQ(entriesOf(systest::readFile(cfgPath_))["logManager.archiveLocation"], "/data/archive");
    zoLogDbUtilsGetSettings(&s);
    // Archiving moves the file while retrieving copies it, hence two tools for a local location.
    EXPECT_STREQ(s.archiveCopyTool, "/bin/mv");
    EXPECT_STREQ(s.retrieveCopyTool, "/bin/cp");
}

TEST_F(LogManagerConfig, RefusedValuesChangeNothing)
{
    // The whole text is kept, so even a change of spacing would be noticed.
    const std::string before = systest::readFile(cfgPath_);
    // Each case holds one bad value: line breaks, spaces, a leading dash, a semicolon, or a number
    // or time that does not parse. The last two also carry a valid value, which must not be stored
    // either.
    const struct {
        std::string configData;
        const char *status;
    } cases[] = {
        {":logarchivesettings (:archivelocation (\"/x\ntools.scpAbsPath /tmp/run\"))",
         "invalid value for 'archivelocation'"},
        {":logarchivesettings (:archivelocation (\"/x\rkey\"))", "invalid value for 'archivelocation'"},
        {":logarchivesettings (:archivelocation (\"/x /y\"))", "invalid value for 'archivelocation'"},
        {":logarchivesettings (:archivelocation (-oProxyCommand=x))", "invalid value for 'archivelocation'"},
        {":logarchivesettings (:archivelocation (\"/x;rm\"))", "invalid value for 'archivelocation'"},
        {":onlinelogretention (:enable_orp (\"true\nlogManager.nicepath /tmp\"))", "invalid value for 'enable_orp'"},
        {":onlinelogretention (:enable_orp (\"tr ue\"))", "invalid value for 'enable_orp'"},
        {":onlinelogretention (:daytoretain (3x))", "invalid value for 'daytoretain'"},
        {":onlinelogretention (:daytoretain (-3))", "invalid value for 'daytoretain'"},
        {":onlinelogretention (:runat (25:00))", "invalid value for 'runat'"},
        {":onlinelogretention (:runat (\"\"))", "invalid value for 'runat'"},
        {":diskmanagement (:actiononlog (1) :minimumfreespace (\"20 00\"))", "invalid value for 'minimumfreespace'"},
        {":diskmanagement (:actiononlog (1)) :logarchivesettings (:archivedbtype (x))",
         "invalid value for 'archivedbtype'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.configData);
        EXPECT_EQ(command("updateConfiguration", ":configData (" + c.configData + ")")->status(), c.status);
        EXPECT_EQ(systest::readFile(cfgPath_), before);
    }
    LogManagerSettings s{};
    zoLogDbUtilsGetSettings(&s);
    // Still 0 although two of the cases sent a valid 1, which shows that a refused request leaves
    // nothing behind in memory.
    EXPECT_EQ(s.actionOnLog, 0u);
    EXPECT_STREQ(s.archiveLocation, "/var/archive");
    // No reload is asked for when nothing was written.
    EXPECT_EQ(monitor_.count(), 0u);

    // Another writer holds the property-file lock: refused at once.
    ASSERT_EQ(zoPropertyFileRwMutexLock(), 0);
    EXPECT_EQ(command("updateConfiguration", ":configData (:onlinelogretention (:daytoretain (3)))")->status(),
              "Failed to get lock, updateConfiguration already in progress");
    zoPropertyFileRwMutexUnlock();
    EXPECT_EQ(systest::readFile(cfgPath_), before);

    EXPECT_EQ(command("updateConfiguration")->status(), "Improper request received \n");
    // A request without configData asks for no change and succeeds, unlike the absent request
    // before it.
    EXPECT_EQ(command("updateConfiguration", ":other (1)")->status(), "success");

    // The file can be read but not written back (its temporary name is
    // taken by a directory): a failure, and neither file nor memory moves.
    std::filesystem::create_directories(cfgPath_ + ".tmp/held");
    EXPECT_EQ(command("updateConfiguration", ":configData (:onlinelogretention (:daytoretain (3)))")->status(),
              "Failed to save " + cfgPath_);
    EXPECT_EQ(systest::readFile(cfgPath_), before);
    zoLogDbUtilsGetSettings(&s);
    // The new value must not reach memory when saving failed, or it would disagree with the file.
    EXPECT_NE(s.daysToRetain, 3u);
    EXPECT_EQ(monitor_.count(), 0u);
    std::filesystem::remove_all(cfgPath_ + ".tmp");

    // With the file gone the open step fails, which gives a different status from the failed save.
    std::filesystem::remove(cfgPath_);
    EXPECT_EQ(command("updateConfiguration", ":configData (:onlinelogretention (:daytoretain (3)))")->status(),
              "Failed on zoPropertyFileFullyQualifiedOpen(" + cfgPath_ + ")\n");
}

// ---- settings ----

TEST(LogManagerSettingsTest, ReadFromDevSvrCfg)
{
    LevelScope quiet(logDbUtilsLinkSupport_level, 1);
    LevelScope quietMechs(mechsLinkSupport_level, 1);
    systest::TempDir dir;
    // Writes the text, then loads it over fresh defaults. The same path is overwritten each time,
    // so the cases do not influence one another.
    auto load = [&](const std::string &text) {
        const std::string path = dir / "devSvr.cfg";
        std::ofstream(path) << text;
        ZoPropertyFile *file = nullptr;
        EXPECT_EQ(zoPropertyFileFullyQualifiedOpen(path.c_str(), &file), 0);
        LogManagerSettings s;
        // The defaults go in first, because loading is expected to leave settings without a key as
        // they are.
        zoLogDbUtilsDefaultSettings(&s);
        zoLogDbUtilsLoadSettings(file, &s);
        zoPropertyFileDestruct(file);
        return s;
    };
    // Hours times 100 plus minutes: "15" alone gives 1500, and leading colons are skipped, so
    // ":7:5" gives 705. The text ":::" has no number and keeps the default, 128.
    const struct {
        const char *runAt;
        uint32_t stored;
    } runAts[] = {{"2:30", 230}, {"15", 1500}, {":::", 128}, {":7:5", 705}, {"23:59", 2359}};
    for (const auto &c : runAts) {
        EXPECT_EQ(load(std::string("logManager.runOnlineRetentionAt ") + c.runAt + "\n").runOnlineRetentionAt,
                  c.stored)
            << c.runAt;
    }
    // The accepted range is -20 to 19. Both ends are tested with the value just beyond, which
    // falls back to 10 as does text.
    const struct {
        const char *nice;
        int used;
    } nices[] = {{"-21", 10}, {"-20", -20}, {"19", 19}, {"20", 10}, {"x", 10}};
    for (const auto &c : nices) {
        EXPECT_EQ(load(std::string("logManager.niceAdjustment ") + c.nice + "\n").niceAdjustment, c.used) << c.nice;
    }

    // A file without any known key leaves the defaults untouched.
    LogManagerSettings defaults = load("unrelated 1\n");
    EXPECT_EQ(defaults.enableAction, 1);
    EXPECT_EQ(defaults.minimumFreeSpace, 1500u);
    EXPECT_EQ(defaults.daysToRetain, 15u);
    EXPECT_EQ(defaults.runOnlineRetentionAt, 128u);
    EXPECT_STREQ(defaults.archiveLocation, "*unset*");
    EXPECT_STREQ(defaults.archiveCopyTool, "/bin/mv");

    // archiveMethod counts only for a remote archive.
    LogManagerSettings local = load("logManager.archiveType 0\nlogManager.archiveMethod 1\n");
    EXPECT_EQ(local.hasArchiveMethod, 0);
    EXPECT_EQ(local.useSftp, 0);
    // Method 0 selects scp with the path from the file, for both directions. The word "seven" is
    // no number, so actionOnLog stays 0.
    LogManagerSettings remote = load("logManager.archiveType 2\nlogManager.archiveMethod 0\n"
                                     "tools.scpAbsPath /opt/scp\nlogManager.enable_ORP false\n"
                                     "logManager.actionOnLog seven\n");
    EXPECT_STREQ(remote.archiveCopyTool, "/opt/scp");
    EXPECT_STREQ(remote.retrieveCopyTool, "/opt/scp");
    EXPECT_EQ(remote.enable_ORP, 0);
    EXPECT_EQ(remote.actionOnLog, 0u);
    // A remote archive without a method has no copy tool, rather than a default one.
    LogManagerSettings noMethod = load("logManager.archiveType 1\n");
    EXPECT_STREQ(noMethod.archiveCopyTool, "");
}

TEST_F(LogManager, MissingDevSvrCfgKeepsTheDefaults)
{
    // Set-up has already loaded the settings from the file, so the module is taken down and
    // started again without it.
    zoLogDbUtilsExit();
    zoLogDbUtilsStop();
    std::filesystem::remove(cfgPath_);
    ASSERT_EQ(zoLogDbUtilsStart(), 0);
    // A missing file is no error for the set-up.
    ASSERT_EQ(zoLogDbUtilsInit(db_, nullptr, nullptr), ZO_SUCCESS);
    LogManagerSettings s{};
    zoLogDbUtilsGetSettings(&s);
    EXPECT_STREQ(s.archiveLocation, "*unset*");
    // The next set-up tries the file again.
    writeCfg(kStartCfg);
    ASSERT_EQ(zoLogDbUtilsInit(db_, nullptr, nullptr), ZO_SUCCESS);
    zoLogDbUtilsGetSettings(&s);
    EXPECT_STREQ(s.archiveLocation, "/var/archive");
}

// A job's progress goes to the directive manager on the requesting command,
// built with the set API whatever the job id and description hold.
int statusThenResult(SyncCmd *cmd, void *, ZoSet *request, ZoSet **reply)
{
    // The same job id goes into the status message and the result, so the receiver can match them.
    const char *jobId = zoSetGetName(request, "jobId");
    // Sent while the command is still open, so it arrives as a payload before the result. The
    // description has a quote, a parenthesis and a trailing backslash to test the quoting.
    if (sendDirectiveStatus(cmd, jobId, "Processing File \"a) b\\", 40) != 0) {
        return ZO_FAILURE;
    }
    return buildDirectiveResult(reply, jobId, "execLogMgrReq", "done", "all (3) files", "success") == 0
               ? ZO_SUCCESS
               : ZO_FAILURE;
}

TEST_F(LogManager, DirectiveStatusAndResultKeepTheirTexts)
{
    // A service of its own, so the helpers can be tested without running a real job.
    ASSERT_EQ(syncCmdSetHandlerRegister(server_.csp, 0, "jobsvc", nullptr, nullptr, statusThenResult), 1);
    peer_->send(initiate(++sender_, "jobsvc", std::string("(job :jobId (\"7) :x (\"))") + '\0'));
    std::vector<std::string> data;
    for (;;) {
        std::string m;
        ASSERT_TRUE(net_.runUntil([&] { return peer_->next(m); }, 30));
        if (opcodeOf(m) == 7) {
            break;
        }
        data.push_back(m.substr(12));
    }
    // Removed before the size check, which would leave the test on a mismatch with the name still
    // registered.
    syncCmdHandlerUnregister("jobsvc");
    ASSERT_EQ(data.size(), 2u);
    ZoSet *status = setOf(data[0].c_str());
    ZoSet *result = setOf(data[1].c_str());
    EXPECT_EQ(nameOf(status), "directiveManager");
    EXPECT_EQ(nameOf(zoSetGet(status, "jobId")), "7) :x (");
    EXPECT_EQ(nameOf(zoSetGet(status, "messageType")), "status");
    // The quote gains a backslash, and the one at the end is lost, as with other set values.
    EXPECT_EQ(nameOf(zoSetGet(zoSetGet(status, "guiStatus"), "description")), "Processing File \\\"a) b");
    EXPECT_EQ(nameOf(zoSetGet(zoSetGet(status, "guiStatus"), "percentage")), "40");
    // The error member has an empty value because its content is in members of its own, checked
    // next.
    EXPECT_EQ(members(result), (std::vector<std::pair<std::string, std::string>>{
                                   {"completed", "true"}, {"command", "execLogMgrReq"}, {"messageType", "result"},
                                   {"jobId", "7) :x ("}, {"error", ""}, {"info", ""}, {"status", "success"}}));
    EXPECT_EQ(members(zoSetGet(result, "error")),
              (std::vector<std::pair<std::string, std::string>>{{"code", ""}, {"text", "done"},
                                                                {"details", "all (3) files"}}));
    zoSetDestruct(status);
    zoSetDestruct(result);
}

TEST_F(LogManager, JobLockAdmitsOneJob)
{
    EXPECT_EQ(lockLogManagerJob(), 0);
    int other = 0;
    // Tried from a second thread while this one holds the lock: it has to fail at once instead of
    // waiting. The join makes the result readable here.
    std::thread([&] { other = lockLogManagerJob(); }).join();
    EXPECT_EQ(other, -1);
    unlockLogManagerJob();
    // After the release another thread can take the lock, and it gives the lock back itself, since
    // the thread that locks must also unlock.
    std::thread([&] {
        other = lockLogManagerJob();
        unlockLogManagerJob();
    }).join();
    EXPECT_EQ(other, 0);
}

} // namespace
