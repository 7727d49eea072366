/*
 * Turns a decoded log record into a multi-line text dump, one labelled line per value. bvLogToStr
 * sends each line through a small appender that writes to one fixed buffer per thread, with
 * helpers for times and for IPv4 and IPv6 addresses. The returned text therefore belongs to that
 * buffer: the caller does not free it, and the next dump on the same thread overwrites it. A dump
 * that outgrows the buffer is cut at the end, with one message printed.
 */
#include "logdb/bv_log_to_str.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/base/bsd_string.h"
#include "foundation/base/printer.h"
#include "logdb/bv_log_var_data.h"

namespace
{

// Appends formatted lines to the thread's dump buffer until one does not
// fit; that one is cut and every later one dropped.
class DumpText {
public:
    // Emptying the shared buffer here ends the life of any text returned earlier on this thread.
    // Two objects alive at once on a thread would write over each other.
    DumpText() : buf_(buffer())
    {
        buf_[0] = 0;
    }

    void line(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        // After the first cut, later lines are not even formatted, and the truncation message is
        // printed once per dump.
        if (full_) {
            return;
        }
        char text[BV_LOG_TO_STR_LINE_SIZE];
        va_list args;
        va_start(args, format);
        // A line longer than this buffer is cut without a message and loses its newline, so the
        // next line continues on the same row.
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        // strlcat returns the length the joined text would have had. A result equal to the size is
        // already a cut, because the NUL needs the last byte.
        if (strlcat(buf_, text, BV_LOG_TO_STR_SIZE) >= BV_LOG_TO_STR_SIZE) {
            full_ = true;
            bvPrintf("bvStrlcat() truncated output\n");
        }
    }

    const char *text() const
    {
        return buf_;
    }

private:
    static char *buffer()
    {
        // Static storage keeps the text valid after the DumpText is gone, and thread_local keeps
        // threads from overwriting each other's dumps.
        static thread_local char text[BV_LOG_TO_STR_SIZE];
        return text;
    }

    char *buf_;
    bool full_ = false;
};

void addrLine(DumpText &out, const char *label, uint32_t addr, uint32_t port)
{
    out.line("%s%u.%u.%u.%u:%u\n", label, addr >> 24, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF,
             addr & 0xFF, port);
}

// An absent address produces no line at all, unlike the NAT, packet and accounting sections, which
// print \"<not set>\".
void v6Line(DumpText &out, const char *label, const BvLogIPv6 *a)
{
    if (a == nullptr) {
        return;
    }
    char text[BV_LOG_IPV6_TEXT_LEN];
    out.line("%s%s\n", label, bvLogIPv6ToText(a, text, sizeof text));
}

} // namespace

// Writes the time in UTC with fixed English names, so the result depends on neither time zone nor
// locale. For example, 1600000000 gives \"Sun Sep 13 12:26:40 2020\". The day is padded to three
// columns, so a single-digit day has two spaces before it.
void bvLogTimeText(uint32_t t, char *buf, unsigned size)
{
    static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t when = t;
    struct tm tm;
    // gmtime_r fills the local tm instead of a shared one, which keeps this usable from several
    // threads. If the conversion fails, the raw number is written.
    if (gmtime_r(&when, &tm) == nullptr) {
        snprintf(buf, size, "%u", t);
        return;
    }
    snprintf(buf, size, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", days[tm.tm_wday], months[tm.tm_mon],
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 1900 + tm.tm_year);
}

// Needs a log with coreData set, which is read without a test; the NAT, packet, accounting, string
// and IPv6 pointers may be null. The result stays valid until the next call on the same thread.
const char *bvLogToStr(const BvLog *log)
{
    DumpText out;
    const BvLogCoreData *c = log->coreData;
    char date[32];
    bvLogTimeText(bvLogCore32(c, BV_LOG_OFF_TIME_GENERATED), date, sizeof date);
    const uint32_t domainVer = bvLogCoreGet(c, BV_LOG_DEVICE_DOMAIN_VER2);

    out.line("=== Log ===\n");
    out.line("Time Generated (UTC)..: %s\n", date);
    out.line("Device Domain/Record .: id[%u-v%u]/id[%u]\n", bvLogCoreGet(c, BV_LOG_DEVICE_DOMAIN_ID),
             domainVer, bvLogCore16(c, BV_LOG_OFF_DEVICE_RECORD_ID));
    if (domainVer != 0) {
        out.line("Policy Id : %u\n",
                 (static_cast<uint32_t>(c->bytes[BV_LOG_OFF_RULE_POLICY_ID_HIGH]) << 16) |
                     (domainVer & 0xFFFF));
    }
    addrLine(out, "Source Addr:Port......: ", bvLogCore32(c, BV_LOG_OFF_SRC_ADDR),
             bvLogCore16(c, BV_LOG_OFF_SRC_PORT));
    addrLine(out, "Dest Addr:Port........: ", bvLogCore32(c, BV_LOG_OFF_DST_ADDR),
             bvLogCore16(c, BV_LOG_OFF_DST_PORT));
    if (log->natData != nullptr) {
        const uint8_t *n = log->natData->bytes;
        addrLine(out, "NAT Source Addr:Port..: ", bvLogLoad32(n + BV_LOG_NAT_OFF_SRC_ADDR),
                 bvLogLoad16(n + BV_LOG_NAT_OFF_SRC_PORT));
        addrLine(out, "NAT Dest Addr:Port....: ", bvLogLoad32(n + BV_LOG_NAT_OFF_DST_ADDR),
                 bvLogLoad16(n + BV_LOG_NAT_OFF_DST_PORT));
    } else {
        out.line("NAT Source Addr:Port..: <not set>\n");
        out.line("NAT Dest Addr:Port....: <not set>\n");
    }
    if (log->packetData != nullptr) {
        const uint8_t *p = log->packetData->bytes;
        // The length word is printed as stored, so for a packet held by reference the number
        // includes the reference flag.
        out.line("Packet Data (length/numPackets/triggerPacket).: %u/%u/%u\n",
                 bvLogPacketDataLen(log->packetData), bvLogLoad16(p + BV_LOG_PACKET_OFF_NUM_PACKETS),
                 bvLogLoad16(p + BV_LOG_PACKET_OFF_TRIGGER));
    } else {
        out.line("Packet Data...........: <not set>\n");
    }
    out.line("Action................: actionEnum[%u]\n", bvLogCoreGet(c, BV_LOG_ACTION_ENUM));
    out.line("Protocol..............: protocolEnum[%u]\n", c->bytes[BV_LOG_OFF_PROTOCOL]);
    out.line("rulePolicyIdHighBits..: rulePolicyIdHighBits[%u]\n",
             c->bytes[BV_LOG_OFF_RULE_POLICY_ID_HIGH]);
    out.line("Severity..............: severityEnum[%u]\n", bvLogSeverity(c));
    out.line("appli_ServiceEnum.....: appli_ServiceEnum[%u]\n",
             bvLogCoreGet(c, BV_LOG_APPLI_SERVICE_ENUM));
    out.line("Categoty..............: categoryEnum[%u]\n", bvLogCoreGet(c, BV_LOG_CATEGORY_ENUM));
    out.line("Subcategory...........: subCategoryEnum[%u]\n",
             bvLogCoreGet(c, BV_LOG_SUB_CATEGORY_ENUM));
    out.line("Rule's Policy.........: domain[%u-v%u]/record[%u]\n",
             bvLogCoreGet(c, BV_LOG_RULE_DOMAIN_ID), bvLogCoreGet(c, BV_LOG_RULE_DOMAIN_VER),
             bvLogCore16(c, BV_LOG_OFF_RULE_POLICY_ID));
    out.line("DeviceFamilyEnum..............: deviceFamilyEnum[%u]\n",
             bvLogCoreGet(c, BV_LOG_DEVICE_FAMILY_ENUM));
    out.line("Rulebase Name:Number..: rulebaseEnum[%u]:%u\n", bvLogCoreGet(c, BV_LOG_RULEBASE_ENUM),
             bvLogCore16(c, BV_LOG_OFF_RULE_NUMBER));
    if (log->acctingData != nullptr) {
        const BvLogAcctingData *a = log->acctingData;
        out.line("Elapsed Secs..........: %u\n", bvLogAcct(a, BV_LOG_ACCT_ELAPSED_SECS));
        out.line("Bytes In/Out/Total....: %u/%u/%u\n", bvLogAcct(a, BV_LOG_ACCT_BYTES_IN),
                 bvLogAcct(a, BV_LOG_ACCT_BYTES_OUT), bvLogAcct(a, BV_LOG_ACCT_BYTES_TOTAL));
        out.line("Packets In/Out/Total..: %u/%u/%u\n", bvLogAcct(a, BV_LOG_ACCT_PACKETS_IN),
                 bvLogAcct(a, BV_LOG_ACCT_PACKETS_OUT), bvLogAcct(a, BV_LOG_ACCT_PACKETS_TOTAL));
    } else {
        out.line("Elapsed Secs..........: <not set>\n");
        out.line("Bytes In/Out/Total....: <not set>\n");
        out.line("Packets In/Out/Total..: <not set>\n");
    }
    // The labels share their index with bvLogString, so both must keep the same order or values
    // appear under the wrong label.
    static const char *const stringLabels[BV_LOG_NUM_STRINGS] = {
        "User..................: ", "App...................: ", "URI...................: ",
        "Source Zone...........: ", "Destination Zone......: ", "Source Interface......: ",
        "Destination Interface.: ", "Misc..................: "};
    for (unsigned i = 0; i < BV_LOG_NUM_STRINGS; i++) {
        const char *s = bvLogString(log, i);
        // A null string is skipped, while an empty one still prints its label. The last string is
        // left out entirely, not shortened, when it is longer than 255 characters.
        if (s == nullptr || (i == BV_LOG_NUM_STRINGS - 1 && strlen(s) > 255)) {
            continue;
        }
        out.line("%s%s\n", stringLabels[i], s);
    }
    v6Line(out, "IPv6 srcAddr...........: ", log->srcAddrv6);
    v6Line(out, "IPv6 dstAddr...........: ", log->dstAddrv6);
    v6Line(out, "IPv6 natSrcAddr...........: ", log->natSrcAddrv6);
    v6Line(out, "IPv6 natDstAddr...........: ", log->natDstAddrv6);
    out.line("Is Alert..............: %s\n", bvLogCoreGet(c, BV_LOG_IS_ALERT) ? "yes" : "no");
    out.line("Repeat Count..........: %u\n", bvLogCore16(c, BV_LOG_OFF_REPEAT_COUNT));
    const uint32_t kind = bvLogCore16(c, BV_LOG_OFF_VAR_DATA_ENUM);
    out.line("Var Data Enum.........: varDataEnum[%u]\n", kind);
    // The size is looked up from the kind alone. The variable data itself is neither read nor
    // printed.
    out.line("Var Data Len..........: %u\n", bvLogVarDataSize(kind));
    return out.text();
}

// Writes eight hexadecimal groups without leading zeros and without shortening runs of zeros, as
// in 2001:db8:0:0:0:0:0:1. The longest text is 39 characters and the NUL. It returns buf so that
// the call can be used directly as a format argument.
const char *bvLogIPv6ToText(const BvLogIPv6 *a, char *buf, size_t size)
{
    const uint64_t hi = bvLogIPv6Half(a, 0);
    const uint64_t lo = bvLogIPv6Half(a, 1);
    // Takes one 16-bit group out of a half: 0x20010db800000000 gives 2001 at shift 48 and db8 at
    // shift 32. The cast matches %llx on platforms where uint64_t is a plain unsigned long.
    auto g = [](uint64_t half, int shift) {
        return static_cast<unsigned long long>((half >> shift) & 0xFFFF);
    };
    snprintf(buf, size, "%llx:%llx:%llx:%llx:%llx:%llx:%llx:%llx", g(hi, 48), g(hi, 32),
             g(hi, 16), g(hi, 0), g(lo, 48), g(lo, 32), g(lo, 16), g(lo, 0));
    return buf;
}
