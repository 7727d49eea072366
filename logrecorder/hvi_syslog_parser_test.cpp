// The syslog stream parser against lines made by util-linux logger and
// checked by an independent parse written here, split at every offset; the
// line grammar's refusals; recovery after a broken chunk.
#include "logrecorder/hvi_syslog_parser.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "logrecorder/hvi_syslog_test_util.h"

namespace {

class HviSyslogParser : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(initHviSyslogParser(), 0);
        attachRecorderCallback(captureSyslogCallback);
        capturedSyslog().clear();
    }
    void TearDown() override
    {
        // The callback is process-wide: the recorder's tests register their own.
        detachRecorderCallback(captureSyslogCallback);
        destructHviSyslogParser();
    }

    // Feeds text as one chunk of device (1, dev, 7); the handler's result.
    static int feed(uint32_t dev, const std::string &text)
    {
        std::vector<char> chunk(text.begin(), text.end());
        return devDaemonHviLogMsgHandler(1, dev, 7, chunk.data(), uint32_t(chunk.size()));
    }
};

// ---- an independent reading of an RFC 5424 line ----

// The structured data of an RFC 5424 line ends at the first closing bracket
// outside a quoted value that is not followed by another element.
size_t sdEnd(const std::string &s, size_t at)
{
    if (s[at] == '-') {
        return at + 1;
    }
    bool quoted = false;
    for (size_t i = at; i < s.size(); i++) {
        if (quoted && s[i] == '\\') {
            i++;
        } else if (s[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && s[i] == ']' && (i + 1 == s.size() || s[i + 1] != '[')) {
            return i + 1;
        }
    }
    return s.size();
}

CapturedSyslogMsg referenceParse(const std::string &line, uint32_t dev)
{
    static const std::regex head(R"(^<(\d+)>1 (\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.(\d+))?)"
                                 R"((Z|([+-])(\d\d):(\d\d)) (\S+) (\S+) (\S+) (\S+) )");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, head)) << line;
    CapturedSyslogMsg c{};
    c.domainId = 1;
    c.deviceId = dev;
    c.family = 7;
    const unsigned pri = std::stoul(m[1]);
    c.priority = m[1];
    c.severity = pri % 8;
    c.facility = pri / 8;
    c.year = std::stoi(m[2]);
    c.month = std::stoi(m[3]);
    c.day = std::stoi(m[4]);
    c.hour = std::stoi(m[5]);
    c.minute = std::stoi(m[6]);
    c.second = std::stoi(m[7]);
    c.fraction = m[9].matched ? std::stoul(m[9]) : 0;
    c.fractionDigits = m[9].matched ? uint32_t(m[9].length()) : 0;
    c.tzSign = m[11].matched ? m[11].str()[0] : 'Z';
    c.tzHour = m[12].matched ? std::stoi(m[12]) : 0;
    c.tzMinute = m[13].matched ? std::stoi(m[13]) : 0;
    struct tm t = {};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    const long offset = (c.tzHour * 3600L + c.tzMinute * 60L) * (c.tzSign == '-' ? -1 : 1);
    c.timeGenerated = uint32_t(timegm(&t) - offset);
    c.hostname = m[14];
    c.appName = m[15];
    c.procId = m[16];
    c.msgId = m[17];
    const size_t sdAt = size_t(m.position(0) + m.length(0));
    const size_t end = sdEnd(line, sdAt);
    c.structuredData = line.substr(sdAt, end - sdAt);
    c.msg = end < line.size() ? line.substr(end + 1) : "";
    return c;
}

// ---- lines from logger over TCP ----

// Runs logger with args (and TZ) against a loopback listener and returns
// the line it sent, without the line end of its TCP framing.
std::string loggerLine(const std::vector<std::string> &args, const char *tz)
{
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
        ADD_FAILURE() << "listener: " << strerror(errno);
        return "";
    }
    std::vector<std::string> argv = {"logger", "--rfc5424", "--server", "127.0.0.1", "--tcp",
                                     "--port", std::to_string(ntohs(a.sin_port))};
    argv.insert(argv.end(), args.begin(), args.end());
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> cargv;
        for (std::string &s : argv) {
            cargv.push_back(s.data());
        }
        cargv.push_back(nullptr);
        setenv("TZ", tz, 1);
        execvp("logger", cargv.data());
        _exit(127);
    }
    std::string got;
    pollfd p{ls, POLLIN, 0};
    if (poll(&p, 1, 10000) == 1) {
        const int s = accept(ls, nullptr, nullptr);
        char buf[4096];
        for (;;) {
            pollfd q{s, POLLIN, 0};
            if (poll(&q, 1, 10000) != 1) {
                break;
            }
            const ssize_t n = read(s, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            got.append(buf, size_t(n));
        }
        close(s);
    }
    close(ls);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "logger failed";
    while (!got.empty() && (got.back() == '\n' || got.back() == '\0')) {
        got.pop_back();
    }
    return got;
}

std::vector<std::string> loggerLines()
{
    return {
        loggerLine({"-p", "local0.info", "-t", "app", "--msgid", "MSG1", "--sd-id", "ev@32473",
                    "--sd-param", R"(a="1")", "--sd-param", R"(b="x\"y")", "--sd-param",
                    R"(c="p\]q")", "hello world"},
                   "UTC"),
        loggerLine({"-p", "auth.crit", "-t", "sshd", "--msgid", "LOGIN", "--sd-id", "who@1",
                    "--sd-param", R"(u="root")", "a <b> & c"},
                   "Asia/Kolkata"),
        loggerLine({"-p", "local7.debug", "-t", "fw", "--rfc5424=notq", "-i", "plain text"},
                   "America/New_York"),
    };
}

// Every split of the stream into two chunks, and byte by byte, gives the
// messages an independent reading of logger's lines expects.
TEST_F(HviSyslogParser, LoggerLinesSplitAtEveryOffset)
{
    const std::vector<std::string> lines = loggerLines();
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string &l : lines) {
        ASSERT_FALSE(l.empty());
    }
    std::vector<CapturedSyslogMsg> expected;
    for (const std::string &l : lines) {
        expected.push_back(referenceParse(l, 0));
    }
    // The three stamps' zones: UTC, +05:30 and New York's.
    EXPECT_EQ(expected[1].tzSign, '+');
    EXPECT_EQ(expected[1].tzHour * 60 + expected[1].tzMinute, 330);
    EXPECT_EQ(expected[2].tzSign, '-');
    EXPECT_EQ(expected[0].severity, 6u);
    EXPECT_EQ(expected[0].facility, 16u);
    EXPECT_EQ(expected[0].fractionDigits, 6u);

    const std::string stream = syslogStream(lines);
    for (size_t k = 0; k <= stream.size(); k++) {
        const uint32_t dev = uint32_t(k + 1);
        capturedSyslog().clear();
        ASSERT_EQ(feed(dev, stream.substr(0, k)), 0) << k;
        ASSERT_EQ(feed(dev, stream.substr(k)), 0) << k;
        ASSERT_EQ(capturedSyslog().size(), expected.size()) << "split at " << k;
        for (size_t i = 0; i < expected.size(); i++) {
            CapturedSyslogMsg want = expected[i];
            want.deviceId = dev;
            ASSERT_EQ(capturedSyslog()[i], want) << "split at " << k << " line " << i;
        }
    }
    capturedSyslog().clear();
    for (char c : stream) {
        ASSERT_EQ(feed(0, std::string(1, c)), 0);
    }
    ASSERT_EQ(capturedSyslog().size(), expected.size());
    EXPECT_EQ(capturedSyslog()[1].msg, "a <b> & c");
    EXPECT_EQ(hviSyslogParserCount(), stream.size() + 2);
}

// ---- the line grammar ----

struct AcceptedLine {
    const char *line;
    unsigned severity, facility;
    const char *stamp; // "YYYY-MM-DD HH:MM:SS", taken as UTC
    long zoneSeconds;  // subtracted from the stamp
    uint32_t fraction, fractionDigits;
    const char *structuredData, *msg;
};

struct RefusedLine {
    const char *line;
    bool badFormatLine; // " TimeStamp is not in correct format\n" before "no TIMESTAMP"
    bool noStampLine;
};

uint32_t utc(const char *stamp)
{
    struct tm t = {};
    strptime(stamp, "%Y-%m-%d %H:%M:%S", &t);
    return uint32_t(timegm(&t));
}

TEST_F(HviSyslogParser, AcceptedLines)
{
    const AcceptedLine cases[] = {
        {"<134>1 2009-03-05T10:11:12.5Z host app 12 ID47 - word", 6, 16, "2009-03-05 10:11:12", 0,
         5, 1, "-", "word"},
        {"<134>1 2009-03-05T10:11:12.5+01:00 host app 12 ID47 - word", 6, 16,
         "2009-03-05 10:11:12", 3600, 5, 1, "-", "word"},
        {"<0>1 2009-03-05T10:11:12-02:30 h a p m - x", 0, 0, "2009-03-05 10:11:12", -9000, 0, 0,
         "-", "x"},
        {"<191>1 2016-12-31T23:59:60.000123Z h a p m - leap", 7, 23, "2017-01-01 00:00:00", 0, 123,
         6, "-", "leap"},
        // Escaped brackets stay in the data; "] " ends it, "][" does not.
        {R"(<13>1 2020-01-02T03:04:05Z h a p m [x@1 k="a\]b"][y@2 z="c"] rest of it)", 5, 1,
         "2020-01-02 03:04:05", 0, 0, 0, R"([x@1 k="a\]b"][y@2 z="c"])", "rest of it"},
        {R"(<13>1 2020-01-02T03:04:05Z h a p m [x@1 k="a\\"] after)", 5, 1, "2020-01-02 03:04:05",
         0, 0, 0, R"([x@1 k="a\\"])", "after"},
        {"<13>1 2020-01-02T03:04:05Z h a p m [x@1 k=\"v\"]", 5, 1, "2020-01-02 03:04:05", 0, 0,
         0, "[x@1 k=\"v\"]", ""},
        // The version is taken on '1' or on a following space.
        {"<13>7 2020-01-02T03:04:05Z h a p m - v7", 5, 1, "2020-01-02 03:04:05", 0, 0, 0, "-",
         "v7"},
        // Digit counts are free: a fraction keeps the leading digits that fit
        // in 32 bits, and "." alone is a fraction of no digits.
        {"<13>1 2009-03-05T10:11:12.123456789012Z h a p m - f12", 5, 1, "2009-03-05 10:11:12",
         0, 1234567890u, 10, "-", "f12"},
        {"<13>1 2009-03-05T10:11:12.000000000000042Z h a p m - f15", 5, 1,
         "2009-03-05 10:11:12", 0, 42, 15, "-", "f15"},
        {"<13>1 2009-03-05T10:11:12.Z h a p m - dot", 5, 1, "2009-03-05 10:11:12", 0, 0, 0, "-",
         "dot"},
        {"<13>1 02009-003-0005T010:0011:00012.5+001:0030 h a p m - zeros", 5, 1,
         "2009-03-05 10:11:12", 3600 + 1800, 5, 1, "-", "zeros"},
        // Without a priority, facility and severity fields as long as the
        // line allows.
        {"1 16 00000000000000000006 2009-03-05T10:11:12Z h a p m - sev20", 6, 16,
         "2009-03-05 10:11:12", 0, 0, 0, "-", "sev20"},
        {"1 00000000000000000023 7 2009-03-05T10:11:12Z h a p m - fac20", 7, 23,
         "2009-03-05 10:11:12", 0, 0, 0, "-", "fac20"},
    };
    for (const AcceptedLine &c : cases) {
        SCOPED_TRACE(c.line);
        capturedSyslog().clear();
        ASSERT_EQ(feed(9, syslogStream({c.line})), 0);
        ASSERT_EQ(capturedSyslog().size(), 1u);
        const CapturedSyslogMsg &m = capturedSyslog()[0];
        EXPECT_EQ(m.severity, c.severity);
        EXPECT_EQ(m.facility, c.facility);
        EXPECT_EQ(m.timeGenerated, utc(c.stamp) - c.zoneSeconds);
        EXPECT_EQ(m.fraction, c.fraction);
        EXPECT_EQ(m.fractionDigits, c.fractionDigits);
        EXPECT_EQ(m.structuredData, c.structuredData);
        EXPECT_EQ(m.msg, c.msg);
    }
}

// Refused lines never reach the recorder.
TEST_F(HviSyslogParser, RefusedLines)
{
    const RefusedLine cases[] = {
        // "1" is taken as the version even when a digit follows it.
        {"<13>12 2020-01-02T03:04:05Z h a p m - v12", true, true},
        {"<13>2x 2020-01-02T03:04:05Z h a p m - x", false, false},
        {"<13>", false, false},
        {"<13>1 2009-13-05T10:11:12Z h a p m - x", true, true},
        {"<13>1 2009-03-00T10:11:12Z h a p m - x", true, true},
        {"<13>1 2009-03-05T24:11:12Z h a p m - x", true, true},
        {"<13>1 2009-03-05T10:11:61Z h a p m - x", true, true},
        {"<13>1 2009-03-05 10:11:12Z h a p m - x", true, true},
        {"<13>1 2009-03-05T10:11:12+01-00 h a p m - x", true, true},
        {"<13>1 2009-03-05T10:11:12+24:00 h a p m - x", true, true},
        {"<13>1 - h a p m - x", true, true},
        {"<13>1 2009-03-05T10:11:12X h a p m - x", false, true},
        {"<13>1 2009-03-05T10:11:12Zh a p m - x", false, true},
        {"<13>1 2009-03-05T10:11:12Z h a p m x y", false, false},
        {"<13>1 2009-03-05T10:11:12Z h a p", false, false},
        // Numbers out of range however many digits they take.
        {"<13>1 10000-03-05T10:11:12Z h a p m - x", true, true},
        {"<13>1 2009-0000000013-05T10:11:12Z h a p m - x", true, true},
        {"<13>1 2009-03-05T10:11:99999999999999999999Z h a p m - x", true, true},
        {"<13>1 2009-03-05T10:11:12+01:060 h a p m - x", true, true},
        {"<13>1 2009-03-05T10:11:12+01: h a p m - x", true, true},
        {"<13>1 2009--05T10:11:12Z h a p m - x", true, true},
        // After the fraction comes the zone.
        {"<13>1 2009-03-05T10:11:12.x h a p m - x", false, true},
        {"<13>1 2009-03-05T10:11:12.5.5Z h a p m - x", false, true},
        {"1 16 6 2009-03-05T10:11:12 h a p m - x", false, true},
    };
    for (const RefusedLine &c : cases) {
        SCOPED_TRACE(c.line);
        capturedSyslog().clear();
        TraceCapture traces;
        LevelScope level(hviLogAdaptorLinkSupport_level, ZO_PRINTER_ERROR);
        ASSERT_EQ(feed(9, syslogStream({c.line})), 0);
        EXPECT_TRUE(capturedSyslog().empty());
        EXPECT_TRUE(traces.contains("zoParseTheSyslogMsg() FAILED dropping the log\n"));
        EXPECT_EQ(traces.contains(" TimeStamp is not in correct format\n"), c.badFormatLine);
        EXPECT_EQ(traces.contains("no TIMESTAMP detected!\n"), c.noStampLine);
    }
}

// A line without a priority names facility and severity as fields.
TEST_F(HviSyslogParser, LineWithoutPriority)
{
    ASSERT_EQ(feed(3, syslogStream({"1 16 6 2009-03-05T10:11:12Z host app 12 ID47 - word"})), 0);
    ASSERT_EQ(capturedSyslog().size(), 1u);
    const CapturedSyslogMsg &m = capturedSyslog()[0];
    EXPECT_EQ(m.facility, 16u);
    EXPECT_EQ(m.severity, 6u);
    EXPECT_EQ(m.priority, "");
    EXPECT_EQ(m.hostname, "host");
    EXPECT_EQ(m.msgId, "ID47");
    EXPECT_EQ(m.timeGenerated, utc("2009-03-05 10:11:12"));
}

// ---- recovery ----

const char goodLine[] = "<134>1 2009-03-05T10:11:12Z host app 12 ID47 - word";

TEST_F(HviSyslogParser, BrokenChunkSkipsToNextData)
{
    LevelScope level(hviLogAdaptorLinkSupport_level, 0);
    const std::string data = std::string("<data>") + xmlEscape(goodLine) + "</data>";
    ASSERT_EQ(feed(5, std::string(netconfReplyOpen()) + "<syslog>" + data), 0);
    ASSERT_EQ(capturedSyslog().size(), 1u);
    // Broken inside a data element: that message is lost.
    EXPECT_EQ(feed(5, "<data>&lt;134&gt;1 2009-03-05T10:11:12Z <<oops"), -1);
    // The rest of the broken element is skipped up to the next "<data>".
    EXPECT_EQ(feed(5, "more of the lost one</data>" + data), 0);
    ASSERT_EQ(capturedSyslog().size(), 2u);
    EXPECT_EQ(capturedSyslog()[1].msg, "word");
    // A chunk without any "<data>" is dropped while waiting for one.
    EXPECT_EQ(feed(5, "tail</data>"), -1);
    EXPECT_EQ(feed(5, data), 0);
    ASSERT_EQ(capturedSyslog().size(), 3u);
    // The device's own closing tags end the re-primed elements, and its next
    // reply parses on.
    EXPECT_EQ(feed(5, "</syslog></rpc-reply>" + syslogStream({goodLine, goodLine})), 0);
    EXPECT_EQ(capturedSyslog().size(), 5u);
    EXPECT_EQ(hviSyslogParserCount(), 1u);
}

// A receive buffer whose NUL comes before its declared end is fed up to the
// NUL only; one without a NUL is never read past its length.
TEST_F(HviSyslogParser, ChunkLengthAndNul)
{
    TraceCapture traces;
    LevelScope level(hviLogAdaptorLinkSupport_level, ZO_PRINTER_ERROR);
    std::string text = syslogStream({goodLine});
    text += std::string("\0<<<garbage", 11);
    ASSERT_EQ(feed(1, text), 0);
    EXPECT_EQ(capturedSyslog().size(), 1u);
    EXPECT_TRUE(traces.contains("Error in buffer: Data length = "));

    // Exactly sized heap chunks: AddressSanitizer sees any read past them.
    const std::string again = syslogStream({goodLine});
    for (size_t k = 1; k < again.size(); k += 17) {
        char *a = new char[k];
        memcpy(a, again.data(), k);
        ASSERT_EQ(devDaemonHviLogMsgHandler(2, uint32_t(k), 3, a, uint32_t(k)), 0);
        delete[] a;
    }
}

TEST_F(HviSyslogParser, OversizedDataDroppedAlone)
{
    TraceCapture traces;
    LevelScope level(hviLogAdaptorLinkSupport_level, ZO_PRINTER_ERROR);
    const std::string huge = std::string(goodLine) + std::string(HVI_SYSLOG_MAX_DATA_LEN, 'x');
    ASSERT_EQ(feed(4, syslogStream({huge, goodLine})), 0);
    ASSERT_EQ(capturedSyslog().size(), 1u);
    EXPECT_EQ(capturedSyslog()[0].msg, "word");
    EXPECT_TRUE(traces.contains("dropped"));
}

TEST_F(HviSyslogParser, ParserMapPerDevice)
{
    ASSERT_EQ(feed(1, std::string(netconfReplyOpen()) + "<syslog><data>&lt;13"), 0);
    ASSERT_EQ(feed(2, syslogStream({goodLine})), 0);
    EXPECT_EQ(hviSyslogParserCount(), 2u);
    EXPECT_EQ(zoCleanUpParserMap(1, 1, 7), 0);
    EXPECT_EQ(zoCleanUpParserMap(1, 1, 7), 0);
    EXPECT_EQ(hviSyslogParserCount(), 1u);
    // A new parser for the device starts a fresh stream.
    ASSERT_EQ(feed(1, syslogStream({goodLine})), 0);
    EXPECT_EQ(capturedSyslog().size(), 2u);
}

// Text after a "<" that no ">" closes is no priority: the line is read as
// one without.
TEST_F(HviSyslogParser, UnclosedPriorityIsNone)
{
    ASSERT_EQ(feed(3, syslogStream({"1 16 6 2009-03-05T10:11:12Z host app 12 ID47 - a <b c"})), 0);
    ASSERT_EQ(capturedSyslog().size(), 1u);
    const CapturedSyslogMsg &m = capturedSyslog()[0];
    EXPECT_EQ(m.priority, "");
    EXPECT_EQ(m.facility, 16u);
    EXPECT_EQ(m.severity, 6u);
    EXPECT_EQ(m.msg, "a <b c");
}

// ---- every split alike ----

// A priority inside CDATA, and one of character references with 40 bytes
// of padding between them, are the same messages however the stream is
// cut. The expected messages are written out here by hand.
TEST_F(HviSyslogParser, EverySplitGivesTheMessagesOfTheWhole)
{
    const std::string padding(40, '0');
    const std::string stream =
        std::string(netconfReplyOpen()) + "<syslog>" +
        "<data><![CDATA[<134>1 2009-03-05T10:11:12.5Z host app 12 ID47 - word]]></data>" +
        "<data>&lt;" + padding + "134&gt;1 2009-03-05T10:11:12-01:00 h2 a2 p2 m2 " +
        R"([x@1 k="v\]w"] two words)" + "</data></syslog></rpc-reply>";
    CapturedSyslogMsg first{};
    first.domainId = 1;
    first.family = 7;
    first.severity = 6;
    first.facility = 16;
    first.timeGenerated = 1236247872; // 2009-03-05T10:11:12Z
    first.priority = "134";
    first.hostname = "host";
    first.appName = "app";
    first.procId = "12";
    first.msgId = "ID47";
    first.structuredData = "-";
    first.msg = "word";
    first.year = 2009;
    first.month = 3;
    first.day = 5;
    first.hour = 10;
    first.minute = 11;
    first.second = 12;
    first.fraction = 5;
    first.fractionDigits = 1;
    first.tzSign = 'Z';
    CapturedSyslogMsg second = first;
    second.timeGenerated = 1236247872 + 3600;
    second.priority = padding + "134";
    second.hostname = "h2";
    second.appName = "a2";
    second.procId = "p2";
    second.msgId = "m2";
    second.structuredData = R"([x@1 k="v\]w"])";
    second.msg = "two words";
    second.fraction = 0;
    second.fractionDigits = 0;
    second.tzSign = '-';
    second.tzHour = 1;

    uint32_t dev = 100;
    const auto check = [&](const std::vector<size_t> &cuts) {
        capturedSyslog().clear();
        dev++;
        size_t at = 0;
        for (size_t i = 0; i <= cuts.size(); i++) {
            const size_t to = i < cuts.size() ? cuts[i] : stream.size();
            if (feed(dev, stream.substr(at, to - at)) != 0) {
                return false;
            }
            at = to;
        }
        zoCleanUpParserMap(1, dev, 7);
        first.deviceId = dev;
        second.deviceId = dev;
        return capturedSyslog().size() == 2 && capturedSyslog()[0] == first &&
               capturedSyslog()[1] == second;
    };
    ASSERT_TRUE(check({}));
    for (size_t k = 1; k < stream.size(); k++) {
        ASSERT_TRUE(check({k})) << "cut at " << k;
    }
    // Two cuts close together after each "<" or "&lt;": the pieces of the
    // priority and of the tags in every shape expat can hand them over.
    for (size_t lt = 0; lt < stream.size(); lt++) {
        if (stream[lt] != '<' && stream.compare(lt, 4, "&lt;") != 0) {
            continue;
        }
        for (size_t a = lt + 1; a <= lt + 40 && a < stream.size(); a++) {
            for (size_t b = a + 1; b <= lt + 41 && b < stream.size(); b++) {
                ASSERT_TRUE(check({a, b})) << "cuts at " << a << " and " << b;
            }
        }
    }
}

// ---- feeding ----

TEST_F(HviSyslogParser, EmptyChunkWhileAwaitingData)
{
    LevelScope level(hviLogAdaptorLinkSupport_level, 0);
    const std::string data = std::string("<data>") + xmlEscape(goodLine) + "</data>";
    ASSERT_EQ(feed(6, std::string(netconfReplyOpen()) + "<syslog>"), 0);
    EXPECT_EQ(feed(6, ""), 0);
    EXPECT_EQ(devDaemonHviLogMsgHandler(1, 6, 7, nullptr, 0), 0);
    EXPECT_EQ(feed(6, "<data>&lt;1<<"), -1);
    EXPECT_EQ(feed(6, ""), -1);
    EXPECT_EQ(devDaemonHviLogMsgHandler(1, 6, 7, nullptr, 0), -1);
    EXPECT_EQ(feed(6, data), 0);
    EXPECT_EQ(feed(6, ""), 0);
    EXPECT_EQ(capturedSyslog().size(), 1u);
}

// Resident memory in KiB, from the kernel's own count.
long residentKiB()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) {
            break;
        }
    }
    fclose(f);
    return kib;
}

size_t countTraces(const TraceCapture &traces, const std::string &piece)
{
    size_t n = 0;
    for (const std::string &t : traces.texts()) {
        n += t.find(piece) != std::string::npos;
    }
    return n;
}

// One device streams an attribute that never ends: its parser is reset once
// the bound is passed, what expat holds stays near the bound, and another
// device's messages go on arriving throughout.
TEST_F(HviSyslogParser, EndlessAttributeResetsThatDeviceOnly)
{
    TraceCapture traces;
    LevelScope level(hviLogAdaptorLinkSupport_level, ZO_PRINTER_ERROR);
    const long rssBefore = residentKiB();
    ASSERT_GT(rssBefore, 0);
    const size_t expatBefore = hviSyslogParserExpatBytes();
    const std::string other = syslogStream({goodLine});
    const std::string otherHead = other.substr(0, other.find("<data>"));
    const std::string otherData = std::string("<data>") + xmlEscape(goodLine) + "</data>";
    ASSERT_EQ(feed(2, otherHead), 0);

    ASSERT_EQ(feed(1, std::string(netconfReplyOpen()) + "<syslog><data><x a=\""), 0);
    constexpr size_t chunkSize = 64 * 1024;
    constexpr size_t total = 64u * 1024 * 1024;
    std::vector<char> chunk(chunkSize, 'a');
    size_t expatMost = 0;
    size_t failed = 0;
    size_t otherFed = 0;
    for (size_t sent = 0; sent < total; sent += chunkSize) {
        chunk.back() = 'a'; // a chunk that parsed has its last byte overwritten
        failed += devDaemonHviLogMsgHandler(1, 1, 7, chunk.data(), uint32_t(chunk.size())) != 0;
        expatMost = std::max(expatMost, hviSyslogParserExpatBytes());
        if (sent % (chunkSize * 16) == 0) {
            ASSERT_EQ(feed(2, otherData), 0);
            otherFed++;
            ASSERT_EQ(capturedSyslog().size(), otherFed) << "after " << sent << " bytes";
        }
    }
    EXPECT_EQ(countTraces(traces, "without a complete data element; parser reset"), 1u);
    // The stream's head and 15 chunks fit in the bound; the 16th passes it,
    // and every chunk after is dropped until the device starts a data
    // element again.
    EXPECT_EQ(failed, total / chunkSize - 15);
    EXPECT_LE(expatMost - expatBefore, 4u * HVI_SYSLOG_MAX_HELD_INPUT);
    // A generous ceiling: the sanitizer's own bookkeeping and quarantine
    // count too, but the 64 MiB never lodged.
    EXPECT_LT(residentKiB() - rssBefore, 40L * 1024);

    ASSERT_EQ(feed(1, otherData), 0);
    ASSERT_EQ(capturedSyslog().size(), otherFed + 1);
    EXPECT_EQ(capturedSyslog().back().deviceId, 1u);
    EXPECT_EQ(capturedSyslog().back().msg, "word");
    for (const CapturedSyslogMsg &m : capturedSyslog()) {
        EXPECT_EQ(m.msg, "word");
    }
}

// A device whose data elements come on time is never reset, however long
// its stream and however it is cut.
TEST_F(HviSyslogParser, LongStreamWithDataNeverReset)
{
    TraceCapture traces;
    LevelScope level(hviLogAdaptorLinkSupport_level, ZO_PRINTER_ERROR);
    struct BoundScope {
        uint32_t saved = hviSyslogParserSetInputBound(4096);
        ~BoundScope() { hviSyslogParserSetInputBound(saved); }
    } bound;
    const std::string element = std::string("<data>") + xmlEscape(goodLine) + "</data>" +
                                "<!--" + std::string(3000, 'c') + "-->";
    std::string stream = std::string(netconfReplyOpen()) + "<syslog>";
    for (int i = 0; i < 200; i++) {
        stream += element;
    }
    for (size_t at = 0; at < stream.size(); at += 777) {
        ASSERT_EQ(feed(8, stream.substr(at, 777)), 0) << at;
    }
    EXPECT_EQ(capturedSyslog().size(), 200u);
    // A comment past the bound resets it.
    EXPECT_EQ(feed(8, "<!--" + std::string(5000, 'c')), -1);
    EXPECT_EQ(countTraces(traces, "parser reset"), 1u);

    // The smallest bound still moves on through the chunk.
    hviSyslogParserSetInputBound(1);
    EXPECT_EQ(feed(8, syslogStream({goodLine, goodLine})), -1);
    EXPECT_EQ(capturedSyslog().size(), 200u);
}

// Elements nested without end, with data elements among them, reset the
// parser too: expat would keep every open one.
TEST_F(HviSyslogParser, EndlessNestingResets)
{
    TraceCapture traces;
    LevelScope level(hviLogAdaptorLinkSupport_level, ZO_PRINTER_ERROR);
    const std::string data = std::string("<data>") + xmlEscape(goodLine) + "</data>";
    std::string stream = std::string(netconfReplyOpen()) + "<syslog>";
    for (int i = 0; i < 100; i++) {
        stream += "<a>" + data;
    }
    EXPECT_EQ(feed(4, stream), -1);
    // The synthetic root, rpc-reply and syslog, then 60 levels that hold a
    // data element.
    EXPECT_EQ(capturedSyslog().size(), 60u);
    EXPECT_EQ(countTraces(traces, "nests elements deeper than 64; parser reset"), 1u);
    EXPECT_EQ(feed(4, "</a></a>" + data), 0);
    EXPECT_EQ(capturedSyslog().size(), 61u);
}

// Gives freed memory back to the system, so that resident memory counts
// what is held: AddressSanitizer keeps freed blocks in its quarantine, and
// malloc keeps freed pages.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

// What the process may grow by, in multiples of the parser's bound, while
// expat holds up to it. Under AddressSanitizer expat's many small blocks
// cost two to three times their size, and pages are given back only when
// whole (a parser kept for 16 MiB of new names grows the process by 25 to
// 50 MiB there). Under ThreadSanitizer resident memory rises with each
// replacement while expat's count stays within the bound (its allocator
// gives the freed pages back to no one here), so only the count is checked
// there.
#if defined(__SANITIZE_THREAD__)
#define KVX_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KVX_TEST_TSAN 1
#endif
#endif
#if defined(KVX_TEST_TSAN)
constexpr long residentFactor = 0;
#else
const long residentFactor = __sanitizer_purge_allocator != nullptr ? 5 : 2;
#endif

long heldResidentKiB()
{
    if (__sanitizer_purge_allocator != nullptr) {
        __sanitizer_purge_allocator();
    } else {
        malloc_trim(0);
    }
    return residentKiB();
}

// Counts the messages of each device, without keeping them: streams of
// hundreds of thousands of messages.
struct MessageTally {
    size_t ofDevice[3];
    size_t notWord;
};
MessageTally tally;

int tallyCallback(HviSyslogMsg *m, const HviDeviceIdentity *d)
{
    tally.ofDevice[d->deviceId < 3 ? d->deviceId : 0]++;
    tally.notWord += strcmp(m->msg, "word") != 0;
    return 0;
}

// The recorder callback of a test in place of the fixture's, while it lives.
struct CallbackScope {
    explicit CallbackScope(HviRecorderCallback cb) : cb_(cb)
    {
        detachRecorderCallback(captureSyslogCallback);
        attachRecorderCallback(cb_);
    }
    ~CallbackScope()
    {
        detachRecorderCallback(cb_);
        attachRecorderCallback(captureSyslogCallback);
    }
    HviRecorderCallback cb_;
};

struct NameShape {
    const char *id;
    const char *name;
    bool newNames;
    // Appends the stream's i-th piece, which holds dataPerPiece data
    // elements.
    void (*piece)(uint64_t i, std::string &out);
    unsigned dataPerPiece;
    // Whether each reset may lose at most the one element it fell in: the
    // re-primed parser cannot follow wrappers it did not see opened, nor
    // find a data element whose start tag has attributes, so the stream of
    // such a device goes on through parse errors or skips.
    bool losesOnlyOne;
};

const std::string &goodData()
{
    static const std::string d = std::string("<data>") + xmlEscape(goodLine) + "</data>";
    return d;
}

std::string numbered(const char *format, uint64_t i)
{
    char text[64];
    snprintf(text, sizeof text, format, (unsigned long long)i);
    return text;
}

// Appends the format's text, which names i (up to four times).
void appendNumbered(std::string &out, const char *format, uint64_t i)
{
    char text[512];
    const auto n = (unsigned long long)i;
    const int length = snprintf(text, sizeof text, format, n, n, n, n);
    out.append(text, size_t(length));
}

const std::string &longName()
{
    static const std::string n(2000, 'n');
    return n;
}

const std::string &escapedLine()
{
    static const std::string l = xmlEscape(goodLine);
    return l;
}

const NameShape nameShapes[] = {
    {"NewElements", "a new element before each data element", true,
     [](uint64_t i, std::string &out) {
         appendNumbered(out, "<e%010llu/>", i);
         out += goodData();
     },
     1, true},
    {"LongNewNames", "long new names", true,
     [](uint64_t i, std::string &out) {
         out += '<';
         out += longName();
         appendNumbered(out, "%llu/>", i);
         out += goodData();
     },
     1, true},
    {"NewAttributesOnData", "new attribute names on data", true,
     [](uint64_t i, std::string &out) {
         appendNumbered(out, "<data a%llu=\"1\" b%llu=\"2\" c%llu=\"3\">", i);
         out += escapedLine();
         out += "</data>";
         out += goodData();
     },
     2, true},
    {"NewPrefixes", "new prefixes", true,
     [](uint64_t i, std::string &out) {
         appendNumbered(out, "<p%llu:e/><data xmlns:q%llu=\"urn:x\">", i);
         out += escapedLine();
         out += "</data>";
     },
     1, false},
    {"NewWrappers", "new wrappers around data", true,
     [](uint64_t i, std::string &out) {
         appendNumbered(out, "<w%llu>", i);
         out += goodData();
         appendNumbered(out, "</w%llu>", i);
     },
     1, false},
    {"WellFormedSameNames", "the same names throughout", false,
     [](uint64_t, std::string &out) { out += goodData(); }, 1, true},
};

class HviSyslogNames : public HviSyslogParser, public ::testing::WithParamInterface<NameShape> {
};

// Device 1 sends 16 MiB in one shape of new names while its data elements
// keep completing; device 2 sends a message after each of its chunks. What
// the process holds stays within a few MiB, device 1's parser is replaced
// whenever expat would hold more than its bound, and every message of
// device 2 arrives. A stream of the same size without new names is never
// reset.
TEST_P(HviSyslogNames, CannotGrowTheParser)
{
    const NameShape &shape = GetParam();
    TraceCapture traces;
    LevelScope level(hviLogAdaptorLinkSupport_level, ZO_PRINTER_ERROR);
    CallbackScope callback(tallyCallback);
    tally = {};
    const std::string head = std::string(netconfReplyOpen()) + "<syslog>";
    ASSERT_EQ(feed(2, head), 0);
    constexpr size_t total = 16u * 1024 * 1024;
    constexpr size_t chunkSize = 64 * 1024;
    const long rssBefore = heldResidentKiB();
    ASSERT_GT(rssBefore, 0);
    long rssMost = rssBefore;
    size_t expatMost = 0;
    size_t resets = 0;
    std::string pending = head;
    uint64_t pieces = 0;
    size_t chunks = 0;
    for (size_t sent = 0; sent < total; sent += chunkSize) {
        while (pending.size() < chunkSize) {
            shape.piece(pieces++, pending);
        }
        std::vector<char> chunk(pending.data(), pending.data() + chunkSize);
        pending.erase(0, chunkSize);
        devDaemonHviLogMsgHandler(1, 1, 7, chunk.data(), uint32_t(chunk.size()));
        chunks++;
        expatMost = std::max(expatMost, hviSyslogParserExpatBytesOf(1, 1, 7));
        resets += countTraces(traces, "parser reset");
        traces.clear();
        ASSERT_EQ(feed(2, goodData()), 0) << "after " << sent << " bytes";
        ASSERT_EQ(tally.ofDevice[2], chunks);
        if (chunks % 16 == 0) {
            rssMost = std::max(rssMost, heldResidentKiB());
        }
    }
    const size_t device1 = tally.ofDevice[1];
    const long grown = rssMost - rssBefore;
    printf("[ measured ] %s: %zu pieces, %zu resets, expat held at most %zu bytes, resident grew "
           "at most %ld KiB, device 1 gave %zu messages\n",
           shape.name, size_t(pieces), resets, expatMost, grown, device1);
    EXPECT_LE(expatMost, size_t(HVI_SYSLOG_MAX_PARSER_BYTES));
    if (residentFactor > 0) {
        EXPECT_LT(grown, residentFactor * HVI_SYSLOG_MAX_PARSER_BYTES / 1024);
    }
    EXPECT_EQ(tally.notWord, 0u);
    // The pieces sent whole, less what the resets may have cost.
    const size_t whole = size_t(pieces - 1) * shape.dataPerPiece;
    if (shape.losesOnlyOne) {
        EXPECT_GE(device1 + resets, whole - shape.dataPerPiece);
    }
    if (shape.newNames) {
        EXPECT_GE(resets, 1u);
    } else {
        EXPECT_EQ(resets, 0u);
        EXPECT_GE(device1, whole);
        EXPECT_LT(expatMost, 256u * 1024);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, HviSyslogNames, ::testing::ValuesIn(nameShapes),
                         [](const ::testing::TestParamInfo<NameShape> &info) {
                             return std::string(info.param.id);
                         });

// Chunks as large as the held input may be, or larger, of a stream without
// new names never bring its parser near the memory bound.
TEST_F(HviSyslogParser, BigChunksOfAWellFormedStreamNeverReset)
{
    TraceCapture traces;
    LevelScope level(hviLogAdaptorLinkSupport_level, ZO_PRINTER_ERROR);
    CallbackScope callback(tallyCallback);
    tally = {};
    std::string stream = std::string(netconfReplyOpen()) + "<syslog>";
    while (stream.size() < 6u * 1024 * 1024) {
        stream += goodData();
    }
    const size_t sizes[] = {HVI_SYSLOG_MAX_HELD_INPUT, 3 * HVI_SYSLOG_MAX_HELD_INPUT};
    size_t at = 0;
    size_t expatMost = 0;
    for (int i = 0; at < stream.size(); i++) {
        const size_t n = std::min(sizes[i % 2], stream.size() - at);
        std::vector<char> chunk(stream.begin() + long(at), stream.begin() + long(at + n));
        ASSERT_EQ(devDaemonHviLogMsgHandler(1, 1, 7, chunk.data(), uint32_t(n)), 0);
        expatMost = std::max(expatMost, hviSyslogParserExpatBytesOf(1, 1, 7));
        at += n;
    }
    EXPECT_FALSE(traces.contains("parser reset"));
    EXPECT_LT(expatMost, size_t(HVI_SYSLOG_MAX_PARSER_BYTES));
    EXPECT_EQ(tally.ofDevice[1], (stream.size() - stream.find("<data>")) / goodData().size());
    EXPECT_EQ(tally.notWord, 0u);
    printf("[ measured ] chunks of 1 and 3 MiB: expat held at most %zu bytes\n", expatMost);
}

// A parser replaced in the middle of a data element loses that element
// only: the messages before it and the next one arrive, whether the next
// one is in the same chunk or a later one.
TEST_F(HviSyslogParser, ReplacedInsideDataLosesThatElementOnly)
{
    TraceCapture traces;
    LevelScope level(hviLogAdaptorLinkSupport_level, ZO_PRINTER_ERROR);
    struct BoundScope {
        uint32_t saved = hviSyslogParserSetMemoryBound(256 * 1024);
        ~BoundScope() { hviSyslogParserSetMemoryBound(saved); }
    } bound;
    const std::string head = std::string(netconfReplyOpen()) + "<syslog>";
    // New names inside a data element, until expat would pass the bound.
    std::string names;
    for (int i = 0; names.size() < 256 * 1024; i++) {
        names += numbered("<x%llu/>", uint64_t(i));
    }
    const std::string lost = "<data>" + xmlEscape(goodLine) + names + "</data>";
    // The device's chunks are of 16 KiB: expat's buffer takes twice a chunk.
    const auto feedCut = [](const std::string &text) {
        int result = 0;
        for (size_t at = 0; at < text.size(); at += 16 * 1024) {
            result |= feed(3, text.substr(at, 16 * 1024));
        }
        return result;
    };
    ASSERT_EQ(feedCut(head + goodData() + goodData()), 0);
    ASSERT_EQ(capturedSyslog().size(), 2u);
    EXPECT_EQ(feedCut(lost + goodData()), -1);
    EXPECT_EQ(countTraces(traces, "made its parser hold more than 262144 bytes; parser reset"),
              1u);
    ASSERT_EQ(capturedSyslog().size(), 3u);
    EXPECT_LE(hviSyslogParserExpatBytesOf(1, 3, 7), 256u * 1024);
    // The next data element in the chunk that ends the lost one.
    const size_t cut = lost.size() - 5;
    EXPECT_EQ(feedCut(lost.substr(0, cut)), -1);
    EXPECT_EQ(feed(3, lost.substr(cut) + goodData() + "</syslog></rpc-reply>" +
                          syslogStream({goodLine})),
              0);
    EXPECT_EQ(countTraces(traces, "parser reset"), 2u);
    ASSERT_EQ(capturedSyslog().size(), 5u);
    for (const CapturedSyslogMsg &m : capturedSyslog()) {
        EXPECT_EQ(m.msg, "word");
        EXPECT_EQ(m.deviceId, 3u);
    }
    // The entry of the device is the one it had; nothing was left behind.
    EXPECT_EQ(hviSyslogParserCount(), 1u);
    EXPECT_EQ(zoCleanUpParserMap(1, 3, 7), 0);
    EXPECT_EQ(hviSyslogParserExpatBytes(), 0u);
}

// A bound too small for even a fresh parser refuses the device's chunks,
// and its stream starts once the bound is raised.
TEST_F(HviSyslogParser, BoundBelowAFreshParser)
{
    LevelScope level(hviLogAdaptorLinkSupport_level, 0);
    const uint32_t saved = hviSyslogParserSetMemoryBound(1024);
    EXPECT_EQ(feed(5, syslogStream({goodLine})), -1);
    EXPECT_EQ(feed(5, syslogStream({goodLine})), -1);
    EXPECT_EQ(hviSyslogParserCount(), 0u);
    EXPECT_EQ(hviSyslogParserExpatBytes(), 0u);
    hviSyslogParserSetMemoryBound(saved);
    EXPECT_EQ(feed(5, syslogStream({goodLine})), 0);
    ASSERT_EQ(capturedSyslog().size(), 1u);
    EXPECT_EQ(capturedSyslog()[0].deviceId, 5u);
}

// When a parser's user data cannot be rebuilt after a broken chunk, or a
// replaced parser cannot be made, the next chunks neither crash nor get
// lost for good: the parser is made again for the device it belongs to.
TEST_F(HviSyslogParser, UserDataLostAtResetIsRebuilt)
{
    TraceCapture traces;
    LevelScope level(hviLogAdaptorLinkSupport_level, ZO_PRINTER_ERROR);
    ASSERT_EQ(feed(6, std::string(netconfReplyOpen()) + "<syslog>" + goodData()), 0);
    hviSyslogParserFailUserData(1);
    EXPECT_EQ(feed(6, "<data>&lt;1<<"), -1);
    EXPECT_TRUE(traces.contains("constructParserProp() FAILED\n"));
    EXPECT_EQ(feed(6, "rest</data>" + goodData()), 0);
    ASSERT_EQ(capturedSyslog().size(), 2u);
    EXPECT_EQ(capturedSyslog()[1].deviceId, 6u);
    EXPECT_EQ(capturedSyslog()[1].domainId, 1u);
    EXPECT_EQ(capturedSyslog()[1].family, 7u);

    // Twice in a row, and an empty chunk between.
    hviSyslogParserFailUserData(2);
    EXPECT_EQ(feed(6, "<data>&lt;1<<"), -1);
    EXPECT_EQ(feed(6, goodData()), -1);
    EXPECT_EQ(devDaemonHviLogMsgHandler(1, 6, 7, nullptr, 0), -1);
    EXPECT_EQ(feed(6, goodData()), 0);
    ASSERT_EQ(capturedSyslog().size(), 3u);

    // A replacement that cannot be made leaves the device without a parser
    // until a later chunk.
    struct BoundScope {
        uint32_t saved = hviSyslogParserSetMemoryBound(128 * 1024);
        ~BoundScope() { hviSyslogParserSetMemoryBound(saved); }
    } bound;
    std::string names;
    for (int i = 0; names.size() < 128 * 1024; i++) {
        names += numbered("<y%llu/>", uint64_t(i));
    }
    hviSyslogParserFailUserData(1);
    EXPECT_EQ(feed(6, names + goodData()), -1);
    EXPECT_EQ(hviSyslogParserExpatBytesOf(1, 6, 7), 0u);
    EXPECT_EQ(capturedSyslog().size(), 3u);
    EXPECT_EQ(feed(6, goodData()), 0);
    ASSERT_EQ(capturedSyslog().size(), 4u);
    EXPECT_EQ(capturedSyslog()[3].deviceId, 6u);
}

TEST(HviSyslogFields, BoundedCopies)
{
    const char *p = "hostname rest";
    char small[5];
    EXPECT_EQ(parseSyslogField(&p, small, sizeof small), -1);
    EXPECT_STREQ(small, "host");
    EXPECT_STREQ(p, "rest");
    char sd[8];
    const char *q = "[abcdefghij] m";
    EXPECT_EQ(zoParseStructuredData(&q, sd, sizeof sd), -1);
    q = "x";
    EXPECT_EQ(zoParseStructuredData(&q, sd, sizeof sd), -1);
}

} // namespace
