// Syslog message recording: the structured-data walk and its value
// extraction, and the whole path from lines written by the system's own
// logger (RFC 5424) through the hvi queue and the stream parser to records
// read back from the day files.
#include "logrecorder/hvi_msg_record.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <map>

#include "logrecorder/hvi_log_adaptor_module.h"
#include "logrecorder/hvi_syslog_test_util.h"
#include "logrecorder/log_recorder_test_util.h"
#include "logrecorder/sys_log_to_bv_log_converter.h"
#include "logdb/zo_log_db_query_set.h"
#include "logdb/zo_meta_data.h"
#include "mechs/set/set_text_reader.h"

using namespace rectest;

namespace {

// Neither argument is XML-escaped, so tags and field names must be free of markup characters.
std::string fieldMapping(const std::string &tag, const std::string &field)
{
    return "  <field-mapping><field-tag>" + tag + "</field-tag><map-to-field-tag>" + field +
           "</map-to-field-tag></field-mapping>\n";
}

// Family 4's mapping file under root.
void writeFamily4Mapping(const std::filesystem::path &root)
{
    // The parameters "b" and "c" are left out on purpose: the tests use them as the unmapped ones
    // whose text has to end up in misc. Message id M1 gives category 1 and subcategory 2, while M9
    // has no entry and stands for an unknown id.
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<logging-field-mappings>\n" +
        fieldMapping("a", "srcPort") + fieldMapping("bytesIn", "bytesIn") +
        fieldMapping("bytesOut", "bytesOut") + fieldMapping("rb", "rulebaseEnum") +
        fieldMapping("policy-name", "srcZoneStr") + fieldMapping("user", "userStr") +
        fieldMapping("src", "srcAddr") + fieldMapping("dst", "dstAddr") + fieldMapping("nsrc", "natSrcAddr") +
        fieldMapping("ndst", "natDstAddr") +
        "  <catsubcat-field-mapping>\n"
        "    <enum><msgid-tag>M1</msgid-tag><map-to-category_enum-tag>1</map-to-category_enum-tag>"
        "<map-to-subcategory_enum-tag>2</map-to-subcategory_enum-tag></enum>\n"
        "  </catsubcat-field-mapping>\n</logging-field-mappings>\n";
    // The fixtures set BVROOT to the same root, so the file has to lie at this path beneath it
    // before the converter is started.
    const auto d = root / "DevSvr/var/update/qrm/logging/urv-tc";
    std::filesystem::create_directories(d);
    systest::writeFile(d / "logging-field-mappings.xml", doc);
}

// A record under construction, as recordHviMsg prepares it.
struct Building {
    // The record's sections start zeroed, so a field that no parameter set reads back as 0. log
    // and rec point into this object's own members, which means a copied Building would still
    // refer to the original's storage.
    BvLogCoreData core{};
    BvLogNatData nat{};
    BvLogAcctingData acct{};
    BvLogIPv6 v6[4]{};
    BvLog log{};
    std::vector<char> misc;
    HviSyslogRecord rec{};
    // miscSize counts the terminating NUL and must be at least 1, because the tests read misc as a
    // C string.
    explicit Building(size_t miscSize) : misc(miscSize, 0)
    {
        log.coreData = &core;
        log.natData = &nat;
        log.acctingData = &acct;
        // The four address slots have a fixed order: source, destination, NAT source, NAT
        // destination.
        log.srcAddrv6 = &v6[0];
        log.dstAddrv6 = &v6[1];
        log.natSrcAddrv6 = &v6[2];
        log.natDstAddrv6 = &v6[3];
        rec = {&log, misc.data(), static_cast<uint32_t>(misc.size())};
    }
};

// Gives the structured-data tests a running converter without a recorder or a parser. BVROOT and
// the mapping file have to be in place before initializeSyslogConverter, and teardown goes the
// other way round.
class StructuredData : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("BVROOT", dir_.path().c_str(), 1);
        writeFamily4Mapping(dir_.path());
        ASSERT_EQ(initializeSyslogConverter(), 0);
    }
    void TearDown() override
    {
        destructSyslogConvertor();
        unsetenv("BVROOT");
    }
    LevelScope quiet_{logRecorderLinkSupport_level, 0};
    LevelScope quietHvi_{hviLogAdaptorLinkSupport_level, 0};
    systest::TempDir dir_;
};

TEST_F(StructuredData, Walks)
{
    // 300 characters overrun the 256-byte SD-ID area. The 255-character case below is the longest
    // that fits, since 255 plus the NUL is exactly 256.
    const std::string sdId300(300, 'x');
    const struct {
        const char *name;
        std::string sd;
        // A failure does not undo what was applied before it: in the case with a bad second
        // element, srcPort is already 1 and misc already holds "ev" when ZO_FAILURE comes back.
        int result;
        // An unmapped parameter adds a space, name=value and, after the value, another space, so
        // "ev" alone has no trailing blank but "ev b=x\"y " does. Only the first element's id is
        // kept, and a backslash before an ordinary character such as "s" stays in the text.
        std::string misc;
        uint32_t srcPort;
        std::string policy;
        // Size of the misc buffer with its NUL. With 11 bytes ten characters fit, so "ev
        // b=0123456789" ends as "ev b=01234". The 255-character id needs 300, as 64 would cut it.
        size_t miscSize;
    } cases[] = {
        {"nil", "-", ZO_SUCCESS, "", 0, "", 64},
        {"mapped and escaped unmapped", R"([ev a="1" b="x\"y"])", ZO_SUCCESS, "ev b=x\"y ", 1, "", 64},
        {"escapes", R"([ev b="p\\q\]r\s"])", ZO_SUCCESS, "ev b=p\\q]r\\s ", 0, "", 64},
        {"second element's id not kept", R"([ev a="7"][ex@1 c="z"])", ZO_SUCCESS, "ev c=z ", 7, "", 64},
        {"policy name", R"([ev policy-name="web"])", ZO_SUCCESS, "ev", 0, "web", 64},
        {"empty value ignored", R"([ev b=""])", ZO_SUCCESS, "ev", 0, "", 64},
        {"misc cut to its buffer", R"([ev b="0123456789"])", ZO_SUCCESS, "ev b=01234", 0, "", 11},
        {"bracket then space", R"([ ev a="1"])", ZO_FAILURE, "", 0, "", 64},
        {"second element bracket then space", R"([ev a="1"][ ex b="2"])", ZO_FAILURE, "ev", 1, "", 64},
        {"SD-ID of 300 characters", "[" + sdId300 + " a=\"1\"]", ZO_FAILURE, "", 0, "", 64},
        {"SD-ID of 255 characters", "[" + std::string(255, 'y') + "]", ZO_SUCCESS,
         std::string(255, 'y'), 0, "", 300},
        {"name without equals", R"([ev abc])", ZO_FAILURE, "ev", 0, "", 64},
        {"name of 2048", "[ev " + std::string(2048, 'n') + "=\"1\"]", ZO_FAILURE, "ev", 0, "", 64},
        {"unterminated value", R"([ev b="abc)", ZO_SUCCESS, "ev b=abc ", 0, "", 64},
    };
    for (const auto &c : cases) {
        Building b(c.miscSize);
        // A value buffer as large as the input is enough, because the two quotes around a value
        // take more room than the NUL that ends its copy. It must outlive the policy check below,
        // since policy points into it.
        std::vector<char> values(c.sd.size() + 1, 0);
        const char *policy = nullptr;
        // The length passed includes the NUL, hence size() + 1.
        EXPECT_EQ(convertAndlogStructuredData(c.sd.c_str(), static_cast<uint32_t>(c.sd.size() + 1),
                                              values.data(), static_cast<uint32_t>(values.size()),
                                              &b.rec, 4, &policy),
                  c.result)
            << c.name;
        EXPECT_EQ(std::string(b.misc.data()), c.misc) << c.name;
        EXPECT_EQ(bvLogCore16(&b.core, BV_LOG_OFF_SRC_PORT), c.srcPort) << c.name;
        EXPECT_EQ(std::string(policy != nullptr ? policy : ""), c.policy) << c.name;
    }
}

TEST_F(StructuredData, ExtractParamValue)
{
    // Eight bytes hold seven characters and the NUL, which the overlong value below depends on.
    char out[8];
    uint32_t written = 0;
    const char *cur = R"(  "ab\"c"  " next)";
    // The escaped quote belongs to the value and the next bare one ends it. Blanks before the
    // value are skipped, and so are the blanks and the stray quote behind it, which leaves the
    // cursor on "next".
    ASSERT_EQ(extractParamValue(&cur, out, sizeof out, &written), ZO_SUCCESS);
    EXPECT_STREQ(out, "ab\"c");
    // Four characters, ab"c with its backslash removed, plus the NUL.
    EXPECT_EQ(written, 5u);
    EXPECT_STREQ(cur, "next");
    // A value longer than the output is cut, never written past it.
    cur = R"("0123456789abc")";
    ASSERT_EQ(extractParamValue(&cur, out, sizeof out, &written), ZO_SUCCESS);
    EXPECT_STREQ(out, "0123456");
    // Both a null cursor and text without an opening quote are refused.
    cur = nullptr;
    EXPECT_EQ(extractParamValue(&cur, out, sizeof out, &written), ZO_FAILURE);
    cur = "no quote";
    EXPECT_EQ(extractParamValue(&cur, out, sizeof out, &written), ZO_FAILURE);
}

// ---- end to end ----

struct FakeSetDbManager {
    // The value is pasted as set text into the response, so it has to be written as members, for
    // example : ("4711").
    std::map<std::string, std::string> qrmpolicy; // "domain/name" -> response members
    std::vector<std::string> requests;
    std::mutex mutex;

    // Stands in for the policy database: it takes the domain and the policy name out of the
    // request set, notes them, and builds a response from qrmpolicy. It is a static function so
    // that it can be registered as a plain callback, with the fake passed as user.
    static ZoSet *answer(ZoSet *request, void *user)
    {
        auto *f = static_cast<FakeSetDbManager *>(user);
        ZoSet *select = zoSetGet(request, "request");
        ZoSet *from = zoSetGet(select, "from");
        const std::string category = zoSetGetName(from, "category");
        // Leaves before anything is noted, so requests holds policy queries only.
        if (category != "qrmpolicy") {
            return nullptr;
        }
        const std::string domain = zoSetGetName(from, "domainId");
        ZoSet *where = zoSetGet(select, "where");
        const std::string value = zoSetGetName(zoSetGet(where, "expression"), "value");
        std::lock_guard<std::mutex> lock(f->mutex);
        // Noted before the lookup, so that misses are kept too and a test can check the order in
        // which domains were tried.
        f->requests.push_back(domain + "/" + value);
        auto it = f->qrmpolicy.find(domain + "/" + value);
        if (it == f->qrmpolicy.end()) {
            return nullptr;
        }
        const std::string text = "(r :status (success) :response (resp " + it->second + "))";
        return zoSetFromBuf(text.c_str(), 0, 0, 0, nullptr);
    }
};

// An address of a record read back, as inet_ntop writes it.
std::string addressText(uint32_t word, const BvLogIPv6 *v6)
{
    // An IPv6 pointer takes precedence over the 32-bit word, which is then ignored.
    char text[INET6_ADDRSTRLEN] = {};
    if (v6 != nullptr) {
        uint8_t net[16];
        for (int half = 0; half < 2; half++) {
            const uint64_t h = bvLogIPv6Half(v6, half);
            for (int i = 0; i < 8; i++) {
                net[8 * half + i] = static_cast<uint8_t>(h >> (56 - 8 * i));
            }
        }
        inet_ntop(AF_INET6, net, text, sizeof text);
    } else {
        // The word is in host order while inet_ntop wants network order: 0x0A010203 becomes
        // 10.1.2.3.
        const uint32_t n = htonl(word);
        inet_ntop(AF_INET, &n, text, sizeof text);
    }
    return text;
}

// One record copied out of the query callback, so that tests can examine it after the query has
// been destroyed.
struct Row {
    std::vector<uint8_t> core;
    std::vector<uint8_t> acct;
    std::string misc, role, srcZone;
    std::string src, dst, natSrc, natDst; // "" for a NAT address without NAT data
    uint32_t field(BvLogBits f) const
    {
        return bvLogCoreGet(reinterpret_cast<const BvLogCoreData *>(core.data()), f);
    }
    // Takes a byte offset into the core section, whereas field() takes a bit-field descriptor.
    uint32_t u16(uint32_t off) const { return bvLogLoad16(core.data() + off); }
    uint32_t acctValue(uint32_t counter) const
    {
        // All ones stands for a record without an accounting section, which keeps it apart from a
        // counter of 0.
        return acct.empty() ? 0xFFFFFFFF : bvLogLoad32(acct.data() + 4 * counter);
    }
};

// The records the query q finds (q is destroyed).
std::vector<Row> rows(ZoLogDb *db, ZoLogDbQuery *q)
{
    std::vector<Row> out;
    // The lambda captures nothing, since it must convert to a plain function pointer. The result
    // vector travels through user instead.
    auto fn = [](BvLogDbQueryHolder *, BvLogDbLog *log, void *user) {
        Row r;
        r.core.assign(log->log.coreData->bytes, log->log.coreData->bytes + BV_LOG_CORE_LEN);
        if (log->log.acctingData != nullptr) {
            r.acct.assign(log->log.acctingData->bytes, log->log.acctingData->bytes + BV_LOG_ACCT_LEN);
        }
        r.misc = log->log.miscStr != nullptr ? log->log.miscStr : "";
        r.role = log->log.roleStr != nullptr ? log->log.roleStr : "";
        r.srcZone = log->log.srcZoneStr != nullptr ? log->log.srcZoneStr : "";
        const BvLogCoreData *c = log->log.coreData;
        r.src = addressText(bvLogCore32(c, BV_LOG_OFF_SRC_ADDR), log->log.srcAddrv6);
        r.dst = addressText(bvLogCore32(c, BV_LOG_OFF_DST_ADDR), log->log.dstAddrv6);
        if (log->log.natData != nullptr) {
            r.natSrc = addressText(bvLogLoad32(log->log.natData->bytes + BV_LOG_NAT_OFF_SRC_ADDR),
                                   log->log.natSrcAddrv6);
            r.natDst = addressText(bvLogLoad32(log->log.natData->bytes + BV_LOG_NAT_OFF_DST_ADDR),
                                   log->log.natDstAddrv6);
        }
        static_cast<std::vector<Row> *>(user)->push_back(r);
        // Returning 1 lets the query go on to the next record.
        return 1;
    };
    // A non-fatal check, because the function returns a value and q still has to be destroyed
    // after a failure.
    EXPECT_EQ(zoLogDbDoQueryWithCallback(db, q, fn, &out), 0);
    zoLogDbQueryDestruct(q);
    return out;
}

std::vector<Row> rows(ZoLogDb *db)
{
    ZoLogDbQuery *q = zoLogDbQueryConstruct();
    zoLogDbQuerySetDirEnum(q, ZO_LOGDB_QUERY_FORWARD);
    // The largest count, so that the number of responses does not limit the result.
    q->numResponses = 0xFFFFFFFF;
    return rows(db, q);
}

// The records a log request's filter finds, oldest first.
std::vector<Row> rowsWhere(ZoLogDb *db, const std::string &filter)
{
    ZoHash *columns = nullptr;
    EXPECT_EQ(zoConstraintHashConstruct(&columns), 0);
    // The filter is inserted as it stands and must therefore be a set member beginning with ":".
    const std::string text = "(req :direction (forward) :numberToReturn (all) :startDay (0) :startRecordNum (0)"
                             " :queryFilter (f " + filter + "))";
    ZoSet *set = zoSetFromBuf(text.c_str(), 0, 0, 0, nullptr);
    EXPECT_NE(set, nullptr) << text;
    ZoLogDbQuery *q = set != nullptr ? zoLogDbQueryConstructFromSet(set, 0, 0, 0, 0, columns) : nullptr;
    zoSetDestruct(set);
    zoHashDestruct(columns, nullptr, nullptr);
    EXPECT_NE(q, nullptr) << text;
    // Without a query the result is empty, so the caller's check on the number of rows fails
    // before a row is touched.
    return q != nullptr ? rows(db, q) : std::vector<Row>{};
}

// The system's logger writes each line to a datagram socket of the test.
class LoggerLines {
public:
    explicit LoggerLines(const std::filesystem::path &dir) : path_((dir / "log.sock").string())
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The address was zeroed and one byte is held back, so the name stays terminated. The path
        // must fit into sun_path, because logger is given the uncut one.
        strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    ~LoggerLines() { close(fd_); }
    // Runs logger with args (already shell-quoted) and returns its line.
    std::string line(const std::string &args)
    {
        // notq suppresses the time-quality element that logger would otherwise add to the
        // structured data, where the expected misc texts do not allow for it.
        const std::string cmd = "logger -u '" + path_ + "' --rfc5424=notq " + args;
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) {
            ADD_FAILURE() << "no line from logger";
            return "";
        }
        char buf[8192];
        // One datagram is one line, so a single recv takes it whole. The buffer has to exceed the
        // longest line sent, here a little over 3000 bytes.
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Runs lines through the whole path, from the queue through parser, converter and policy lookup to
// the day files. The mapping file has to exist before hviLogAdaptorStartup, and teardown stops the
// recorder before the adaptor it reads through.
class SyslogRecording : public Recorder {
protected:
    void SetUp() override
    {
        setenv("BVROOT", root_.path().c_str(), 1);
        writeFamily4Mapping(root_.path());
        ASSERT_EQ(hviLogAdaptorStartup(), 0);
        Recorder::SetUp();
        logRecorderSetDbQuery(FakeSetDbManager::answer, &fake_);
    }
    void TearDown() override
    {
        Recorder::TearDown();
        hviLogAdaptorShutdown();
        unsetenv("BVROOT");
    }
    // Device 5/8 (family 4) sends lines as one stream; `records` of them
    // become records, flushed to the day files.
    void record(const std::vector<std::string> &lines, uint32_t records)
    {
        startReader();
        const std::string stream = syslogStream(lines);
        ASSERT_EQ(hviSyslogDataEnQueue(5, 8, 0, heapBuff(std::vector<uint8_t>(stream.begin(), stream.end()))),
                  ZO_SUCCESS);
        // Only lines that became records count, so a test with malformed lines passes a number
        // smaller than lines.size().
        ASSERT_TRUE(waitUntil([&] { return received() == records; }));
        // The reader has to be stopped before this thread touches the recorder's open day. The
        // flush then makes the appended records visible to queries on the files.
        stopReader();
        ASSERT_NE(recorder_->day, nullptr);
        ASSERT_EQ(bvLogDbDayAppendFlush(recorder_->day), 0);
    }
    LevelScope quietHvi_{hviLogAdaptorLinkSupport_level, 0};
    systest::TempDir root_;
    FakeSetDbManager fake_;
};

TEST_F(SyslogRecording, LoggerLinesBecomeRecords)
{
    if (std::system("command -v logger >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "logger (bsdutils) is not installed";
    }
    // The policy exists in domain 0 only, so the lookup has to pass through the other domains
    // before it finds it.
    fake_.qrmpolicy["0/web-policy"] = ": (\"4711\")";
    LoggerLines logger(root_.path());
    std::vector<std::string> lines;
    lines.push_back(logger.line(
        R"(-p user.err -t fw1 --msgid M1 --sd-id ev@1 --sd-param 'a="1"' --sd-param 'b="x\"y"' )"
        R"(--sd-param 'bytesIn="10"' --sd-param 'bytesOut="5"' 'hello there')"));
    // Makes sure the escaped quote survived the shell and logger; otherwise the misc check on this
    // record would not test unescaping.
    ASSERT_NE(lines[0].find(R"(b="x\"y")"), std::string::npos) << lines[0];
    // The blank after the bracket makes this line malformed. It and the overlong SD-ID further
    // down stand before a good line, so the third record can only arrive once both have been
    // refused.
    lines.push_back("<11>1 2026-12-17T10:00:00Z host fw1 - M1 [ ev a=\"1\"] bad");
    lines.push_back(logger.line(
        R"(-p user.warning -t fw1 --msgid M1 --sd-id ev@1 --sd-param 'rb="TPX"' --sd-param 'policy-name="web-policy"' tpx)"));
    lines.push_back("<11>1 2026-12-17T10:00:00Z host fw1 - M1 [" + std::string(300, 's') +
                    " a=\"1\"] long id");
    // A free text far past a length byte's reach is kept whole.
    const std::string longText = "last" + std::string(3000, 'x');
    // The larger --size is needed because logger's default limit of 1 KiB would cut the text.
    // Without an --sd-id the structured data is "-", so misc gets nothing but the free text.
    lines.push_back(logger.line("-p user.info -t fw1 --msgid M9 --size 8192 " + longText));

    // record() uses fatal assertions, which leave only the helper itself; this wrapper ends the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(record(lines, 3));
    const auto r = rows(DDLogRecorderLogDb(recorder_));
    ASSERT_EQ(r.size(), 3u);

    EXPECT_EQ(r[0].field(BV_LOG_DEVICE_FAMILY_ENUM), 4u);
    EXPECT_EQ(r[0].field(BV_LOG_DEVICE_DOMAIN_ID), 5u);
    EXPECT_EQ(r[0].u16(BV_LOG_OFF_DEVICE_RECORD_ID), 8u);
    // The stored value is the whole priority, facility * 8 + severity: user.err is 1 * 8 + 3 = 11.
    // In the same way user.warning gives 12 and user.info 14 below.
    EXPECT_EQ(bvLogSeverity(reinterpret_cast<const BvLogCoreData *>(r[0].core.data())), 11u);
    EXPECT_EQ(r[0].field(BV_LOG_APPLI_SERVICE_ENUM), 1u);
    EXPECT_EQ(r[0].field(BV_LOG_CATEGORY_ENUM), 1u);
    EXPECT_EQ(r[0].field(BV_LOG_SUB_CATEGORY_ENUM), 2u);
    EXPECT_EQ(r[0].u16(BV_LOG_OFF_SRC_PORT), 1u);
    // The total is derived from the two mapped counters, 10 + 5.
    EXPECT_EQ(r[0].acctValue(BV_LOG_ACCT_BYTES_TOTAL), 15u);
    EXPECT_EQ(r[0].misc, "ev@1 b=x\"y hello there");
    // The application name, set with logger's -t, is stored as the role.
    EXPECT_EQ(r[0].role, "fw1");

    EXPECT_EQ(bvLogSeverity(reinterpret_cast<const BvLogCoreData *>(r[1].core.data())), 12u);
    EXPECT_EQ(r[1].field(BV_LOG_RULEBASE_ENUM), 3u);
    EXPECT_EQ(r[1].u16(BV_LOG_OFF_RULE_POLICY_ID), 4711u);
    // The rule's domain is the one where the policy was found, not the device's domain 5.
    EXPECT_EQ(r[1].field(BV_LOG_RULE_DOMAIN_ID), 0u);
    EXPECT_EQ(r[1].acctValue(BV_LOG_ACCT_BYTES_TOTAL), 0xFFFFFFFFu); // no accounting section
    // The lookup tries the device's own domain, then 1, then 0, and asks each once. The exact
    // match also shows that no other line caused a policy query.
    EXPECT_EQ(fake_.requests,
              (std::vector<std::string>{"5/web-policy", "1/web-policy", "0/web-policy"}));

    // An unknown message id: category 0, action 8, only the free text in misc.
    EXPECT_EQ(r[2].field(BV_LOG_CATEGORY_ENUM), 0u);
    EXPECT_EQ(r[2].field(BV_LOG_ACTION_ENUM), 8u);
    EXPECT_EQ(r[2].misc, longText);
    EXPECT_EQ(bvLogSeverity(reinterpret_cast<const BvLogCoreData *>(r[2].core.data())), 14u);
}

// A family-4 device's syslog lines with addresses whose first byte is 255,
// ordinary IPv4 ones and an IPv6 one, through the whole recording path: each
// reads back as sent or in its IPv4-mapped form, never as another address,
// and a query on the mapped form (eight groups, as the README gives it)
// finds its record.
TEST_F(SyslogRecording, AddressesOf255ReadBackInTheirIPv4MappedForm)
{
    // Priority 14 and message id M1 are shared by the lines; they differ in their addresses and in
    // the last word, which tells the records apart.
    const std::string head = "<14>1 2026-12-17T10:00:00Z host fw1 - M1 [ev@1 ";
    const std::vector<std::string> lines = {
        head + "src=\"255.255.255.255\" dst=\"255.255.255.255\" nsrc=\"255.1.2.3\" ndst=\"255.0.0.1\"] one",
        head + "src=\"255.1.2.3\" dst=\"10.1.2.3\" nsrc=\"10.0.0.5\" ndst=\"192.168.1.1\"] two",
        head + "src=\"1.2.3.4\" dst=\"2001:db8::1\"] three",
    };
    ASSERT_NO_FATAL_FAILURE(record(lines, 3));
    ZoLogDb *db = DDLogRecorderLogDb(recorder_);
    const auto r = rows(db);
    ASSERT_EQ(r.size(), 3u);
    struct Expected {
        const char *src, *dst, *natSrc, *natDst, *misc;
    } const expected[] = {
        {"::ffff:255.255.255.255", "::ffff:255.255.255.255", "::ffff:255.1.2.3", "::ffff:255.0.0.1", "ev@1one"},
        {"::ffff:255.1.2.3", "10.1.2.3", "10.0.0.5", "192.168.1.1", "ev@1two"},
        {"1.2.3.4", "2001:db8::1", "", "", "ev@1three"},
    };
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r[i].field(BV_LOG_DEVICE_FAMILY_ENUM), 4u);
        EXPECT_EQ(r[i].src, expected[i].src);
        EXPECT_EQ(r[i].dst, expected[i].dst);
        // The third line has no NAT parameters, so its record carries no NAT section and both
        // texts stay empty.
        EXPECT_EQ(r[i].natSrc, expected[i].natSrc);
        EXPECT_EQ(r[i].natDst, expected[i].natDst);
        // All parameters here are mapped, so nothing puts a blank between the id and the free
        // text: "ev@1" and "one" join to "ev@1one".
        EXPECT_EQ(r[i].misc, expected[i].misc);
    }

    // Begin and end are the same address, so the range matches exactly that one.
    auto v6Filter = [](const char *column, const char *address) {
        return std::string(": (c :columnName (\"") + column + "\") :inOut (in) :ranges (r : (x :begin (\"" +
               address + "\") :end (\"" + address + "\"))))";
    };
    const auto bySrc = rowsWhere(db, v6Filter("source address v6", "0:0:0:0:0:ffff:ff01:203"));
    ASSERT_EQ(bySrc.size(), 1u);
    EXPECT_EQ(bySrc[0].misc, "ev@1two");
    const auto byDst = rowsWhere(db, v6Filter("destination address v6", "0:0:0:0:0:ffff:ffff:ffff"));
    ASSERT_EQ(byDst.size(), 1u);
    EXPECT_EQ(byDst[0].misc, "ev@1one");
    const auto byNat = rowsWhere(db, v6Filter("nat dst addr v6", "0:0:0:0:0:ffff:ff00:1"));
    ASSERT_EQ(byNat.size(), 1u);
    EXPECT_EQ(byNat[0].misc, "ev@1one");
}

} // namespace
