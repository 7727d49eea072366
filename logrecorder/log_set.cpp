/*
 * Turns one stored log record into a nested set and appends it to a caller's set of logs.
 * zoLogDbUtilsAppendLogToSet builds a "fixedData" member whose values are unnamed and known by
 * position alone, and for kinds with a type text adds "variableDataType" and "variableData", whose
 * values are named. Row and Fields wrap the set being filled and remember the first failed insert,
 * so the fill code checks the result once at the end. Strings pass through insertText, which makes
 * them fit for set text. The finished log is attached to the caller's set last, so a failure on
 * the way leaves that set without a half-built log.
 */
#include "logrecorder/log_set.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_time.h"
#include "logdb/bv_log.h"
#include "logdb/bv_log_var_data.h"
#include "mechs/set/set_text_writer.h"
#include "mechs/set/zo_set.h"

#define LDU_TRACE(level, ...) ZO_TRACE(logDbUtilsLinkSupport_level, level, __VA_ARGS__)

namespace
{

// Shown in place of a text that breaks its length rule, so that the member is still present in the
// set.
constexpr const char *kUnknown = "unknown";
// Longest value a row takes: strings of the record and comments are far
// shorter; anything longer is cut rather than refused.
constexpr size_t kValueMax = 1023;

// Set text cannot end a value with a backslash (the closing quote would be
// taken as escaped), so every value loses its trailing backslashes.
size_t setSafeLength(const char *text, size_t length)
{
    // The length test comes first, so an empty text or one made only of backslashes ends at 0
    // without reading before its start. A text of a, b and two backslashes comes back as length 2.
    while (length > 0 && text[length - 1] == '\\') {
        length--;
    }
    return length;
}

// Inserts text (its first length bytes) under name, NULL for an unnamed
// member; false when the set layer refused.
bool insertText(ZoSet *set, const char *name, const char *text, size_t length)
{
    // text[length] is read below, so that byte must be readable: callers pass a length that ends
    // at a NUL or stops inside a longer string.
    const size_t safe = setSafeLength(text, length);
    // With nothing to cut and a NUL already in place the text goes in as it is, which spares the
    // copy. A string cut by strnlen fails the second test and takes the copying path.
    if (safe == length && text[length] == '\0') {
        return zoSetInsert(set, name, text) == 0;
    }
    char buffer[kValueMax + 1];
    // One byte of the buffer is kept for the NUL. The cut is made after the backslashes were
    // stripped from the whole length, which changes nothing for callers that already stay within
    // kValueMax.
    const size_t n = safe < kValueMax ? safe : kValueMax;
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    return zoSetInsert(set, name, buffer) == 0;
}

// A null text counts as an empty one, so optional strings of a record need no check by the caller
// and still fill their place. strnlen bounds the scan: of a 2000-byte string only the first 1023
// bytes are looked at and kept.
bool insertString(ZoSet *set, const char *name, const char *text)
{
    if (text == nullptr) {
        text = "";
    }
    return insertText(set, name, text, strnlen(text, kValueMax));
}

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments against the format.
bool insertFormat(ZoSet *set, const char *name, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
bool insertFormat(ZoSet *set, const char *name, const char *format, ...)
{
    char buffer[256];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    // Only a formatting error is a failure. A result longer than the buffer is cut to 255
    // characters and inserted.
    if (n < 0) {
        return false;
    }
    return insertString(set, name, buffer);
}

// The text rule of a variable-data text of capacity limit: no NUL within
// it shows "unknown", an empty text an empty value, any other the text.
bool insertFieldText(ZoSet *set, const char *name, const uint8_t *field, size_t limit)
{
    // The search stays within the field's capacity, as the field may be filled to its last byte.
    // The NUL counts towards the capacity: a field of 8 bytes holds at most 7 characters, and 8
    // without a NUL show "unknown".
    const void *nul = memchr(field, '\0', limit);
    if (nul == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "the field is not a string!\n");
        return zoSetInsert(set, name, kUnknown) == 0;
    }
    const size_t length = static_cast<size_t>(static_cast<const uint8_t *>(nul) - field);
    if (length == 0) {
        LDU_TRACE(ZO_PRINTER_DEBUG, "Length of the field is 0\n");
    }
    return insertText(set, name, reinterpret_cast<const char *>(field), length);
}

// A formatted value under the same rule: longer than limit shows "unknown".
bool insertLimited(ZoSet *set, const char *name, size_t limit, const char *text)
{
    // Here the text is already terminated and limit counts characters without the NUL, so a text
    // of exactly limit characters is still shown.
    const size_t length = strlen(text);
    if (length > limit) {
        LDU_TRACE(ZO_PRINTER_ERROR, "the field is not a string!\n");
        return zoSetInsert(set, name, kUnknown) == 0;
    }
    if (length == 0) {
        LDU_TRACE(ZO_PRINTER_DEBUG, "Length of the field is 0\n");
    }
    return insertText(set, name, text, length);
}

// "%u" without the formatter: a row has some forty numbers.
char *decimal(char *end, uint32_t value)
{
    *--end = '\0';
    // Digits are written backwards from the end of the buffer, and the returned pointer is where
    // the number starts, not the buffer's start. For 305 it writes 5, 0, 3 and returns the address
    // of the 3. The test comes after the first digit so that 0 gives "0" and not an empty text.
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

bool insertU32(ZoSet *set, const char *name, uint32_t value)
{
    // The largest value, 4294967295, takes ten digits and a NUL, so 16 bytes are enough for
    // decimal() to stay inside.
    char buffer[16];
    return zoSetInsert(set, name, decimal(buffer + sizeof buffer, value)) == 0;
}

uint32_t u8At(const uint8_t *block, uint32_t offset)
{
    return block[offset];
}
uint32_t u16At(const uint8_t *block, uint32_t offset)
{
    // Loaded through a helper from a byte address, so block + offset need not be aligned for a
    // 16-bit access.
    return bvLogLoad16(block + offset);
}
uint32_t u32At(const uint8_t *block, uint32_t offset)
{
    return bvLogLoad32(block + offset);
}

void formatTime(uint32_t seconds, char *buffer, size_t size)
{
    // The parts start at 0, and a year, month or day that is not positive after the call is taken
    // as a time that could not be converted.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    zoGmtime(seconds, &year, &month, &day, &hour, &minute, &second);
    if (year <= 0 || month <= 0 || day <= 0) {
        snprintf(buffer, size, "Unknown Time");
        return;
    }
    // The digit-by-digit path below writes exactly 20 bytes and four year digits. A longer year or
    // a smaller buffer goes to snprintf, which cuts to size instead of writing past the end.
    if (year > 9999 || size < 20) {
        snprintf(buffer, size, "%04u/%02u/%02u %02u:%02u:%02u", static_cast<unsigned>(year),
                 static_cast<unsigned>(month), static_cast<unsigned>(day), static_cast<unsigned>(hour),
                 static_cast<unsigned>(minute), static_cast<unsigned>(second));
        return;
    }
    // "yyyy/mm/dd hh:mm:ss", two per record: written digit by digit.
    const auto two = [](char *at, int v) {
        at[0] = static_cast<char>('0' + v / 10 % 10);
        at[1] = static_cast<char>('0' + v % 10);
    };
    // The year is written as two pairs: 2024 gives 20 and 24. The other pairs keep their leading
    // zero, so March is 03.
    two(buffer, year / 100);
    two(buffer + 2, year % 100);
    buffer[4] = '/';
    two(buffer + 5, month);
    buffer[7] = '/';
    two(buffer + 8, day);
    buffer[10] = ' ';
    two(buffer + 11, hour);
    buffer[13] = ':';
    two(buffer + 14, minute);
    buffer[16] = ':';
    two(buffer + 17, second);
    buffer[19] = '\0';
}

void formatIPv6(const BvLogIPv6 *address, char *buffer, size_t size)
{
    // The address is handled as two 64-bit halves of four groups each, the first group being the
    // top 16 bits of its half.
    const uint64_t high = bvLogIPv6Half(address, 0);
    const uint64_t low = bvLogIPv6Half(address, 1);
    auto group = [&](int i) {
        const uint64_t half = i < 4 ? high : low;
        // Group 0 is the high half shifted right by 48. Group 5 comes from the low half with i % 4
        // = 1, so it is shifted by 32.
        return static_cast<unsigned long long>((half >> (16 * (3 - i % 4))) & 0xFFFF);
    };
    // Groups have no leading zeros, and runs of zero groups are written out, not shortened to
    // "::". The longest result is 39 characters and a NUL.
    snprintf(buffer, size, "%llx:%llx:%llx:%llx:%llx:%llx:%llx:%llx", group(0), group(1), group(2),
             group(3), group(4), group(5), group(6), group(7));
}

// ---- the fixed row ----

class Row {
public:
    // Values of the row have no names, so the order of the calls is the format. The set is
    // borrowed: Row neither creates nor destroys it.
    explicit Row(ZoSet *set) : set_(set) {}
    void number(uint32_t value)
    {
        // After the first failure the short circuit stops further inserts, so later values cannot
        // slide into the place of the one that failed.
        ok_ = ok_ && insertU32(set_, nullptr, value);
    }
    void text(const char *value)
    {
        ok_ = ok_ && insertString(set_, nullptr, value);
    }
    bool ok() const { return ok_; }

private:
    ZoSet *set_;
    bool ok_ = true;
};

// 3: no capture available, 2: still on the device, 1: in the day's
// packet-data file; otherwise the hasPacketData bit.
uint32_t packetState(const BvLog &log)
{
    const uint32_t has = bvLogCoreGet(log.coreData, BV_LOG_HAS_PACKET_DATA);
    // The flag in the length word tells a reference from packet bytes held in place. Only a
    // reference has the 64-bit word read below; without one the bit is returned as it stands.
    if (has == 0 || log.packetData == nullptr ||
        (bvLogPacketDataLen(log.packetData) & BV_LOG_PACKET_REF_FLAG) == 0) {
        return has;
    }
    // This word says where the capture is: 0 gives state 3, all bits set gives 2, and anything
    // else gives 1.
    const uint64_t where = bvLogLoad64(log.packetData->bytes + BV_LOG_PACKET_HDR_LEN + 8);
    if (where == 0) {
        return 3;
    }
    return where == UINT64_MAX ? 2 : 1;
}

// Each branch in this function inserts as many values as its alternative, so a value's position
// does not depend on what the record holds. A new value, or a branch that leaves one out, shifts
// everything after it for whoever reads the row by position.
bool fillRow(ZoSet *rowSet, const BvLogDbLog *stored)
{
    const BvLog &log = stored->log;
    const BvLogCoreData *core = log.coreData;
    Row row(rowSet);
    // One buffer serves both times and the IPv6 addresses in turn; the longest of these, 39
    // characters, fits with room to spare.
    char text[64];

    row.number(stored->dayId);
    row.number(stored->recordId);
    formatTime(stored->timeReceived, text, sizeof text);
    row.text(text);
    formatTime(bvLogCore32(core, BV_LOG_OFF_TIME_GENERATED), text, sizeof text);
    row.text(text);
    row.number(bvLogCoreGet(core, BV_LOG_DEVICE_DOMAIN_ID));
    // Kept because it is used twice: the whole value goes in here, and its low 16 bits go in
    // later, after the rule domain id. A value of 0x00030005 is shown as 196613 here and as 5
    // there.
    const uint32_t ruleDomainVer = bvLogCoreGet(core, BV_LOG_RULE_DOMAIN_VER);
    row.number(ruleDomainVer);
    row.number(bvLogCore16(core, BV_LOG_OFF_DEVICE_RECORD_ID));
    row.number(bvLogCoreGet(core, BV_LOG_CATEGORY_ENUM));
    row.number(bvLogCoreGet(core, BV_LOG_SUB_CATEGORY_ENUM));
    // A word that marks IPv6 holds no IPv4 address (in a stored log it may
    // hold where the database keeps the IPv6 one).
    const auto address = [&](uint32_t word, const BvLogIPv6 *v6) {
        // Either sign is enough: an IPv6 address attached to the log, or a word marked as IPv6.
        // The empty text keeps the place, and the address itself, if attached, is shown near the
        // end of the row.
        if (v6 != nullptr || bvLogAddrIsV6(word)) {
            row.text("");
        } else {
            row.number(word);
        }
    };
    address(bvLogCore32(core, BV_LOG_OFF_SRC_ADDR), log.srcAddrv6);
    address(bvLogCore32(core, BV_LOG_OFF_DST_ADDR), log.dstAddrv6);
    row.number(bvLogCore16(core, BV_LOG_OFF_SRC_PORT));
    row.number(bvLogCore16(core, BV_LOG_OFF_DST_PORT));
    if (log.natData != nullptr) {
        address(bvLogLoad32(log.natData->bytes + BV_LOG_NAT_OFF_SRC_ADDR), log.natSrcAddrv6);
        address(bvLogLoad32(log.natData->bytes + BV_LOG_NAT_OFF_DST_ADDR), log.natDstAddrv6);
        row.number(bvLogLoad16(log.natData->bytes + BV_LOG_NAT_OFF_SRC_PORT));
        row.number(bvLogLoad16(log.natData->bytes + BV_LOG_NAT_OFF_DST_PORT));
    } else {
        // Four zeros stand for the two addresses and two ports of the branch above.
        for (int i = 0; i < 4; i++) {
            row.text("0");
        }
    }
    row.number(bvLogCoreGet(core, BV_LOG_RULE_DOMAIN_ID));
    row.number(ruleDomainVer & 0xFFFF);
    row.number(bvLogCore16(core, BV_LOG_OFF_RULE_POLICY_ID));
    row.number(bvLogCoreGet(core, BV_LOG_RULEBASE_ENUM));
    row.number(bvLogCore16(core, BV_LOG_OFF_RULE_NUMBER));
    row.number(core->bytes[BV_LOG_OFF_PROTOCOL]);
    row.number(bvLogCore16(core, BV_LOG_OFF_VAR_DATA_ENUM));
    row.number(bvLogCoreGet(core, BV_LOG_USER_FLAG));
    row.number(bvLogSeverity(core));
    row.number(bvLogCoreGet(core, BV_LOG_ACTION_ENUM));
    row.number(bvLogCoreGet(core, BV_LOG_IS_ALERT));
    row.number(bvLogCoreGet(core, BV_LOG_IS_HIDDEN));
    row.number(packetState(log));
    for (uint32_t i = 0; i < BV_LOG_ACCT_NUM_COUNTERS; i++) {
        // Tested inside the loop so that the row has one value for each counter whether or not
        // there is accounting data.
        if (log.acctingData != nullptr) {
            row.number(bvLogAcct(log.acctingData, i));
        } else {
            row.text("0");
        }
    }
    row.text(log.userStr);
    row.text(log.roleStr);
    row.text(" "); // the uri is not shown
    row.text(log.srcZoneStr);
    row.text(log.dstZoneStr);
    row.text(log.srcIntfStr);
    row.text(log.dstIntfStr);
    row.number(bvLogCore16(core, BV_LOG_OFF_REPEAT_COUNT));
    row.text(log.miscStr);
    row.text(stored->comment);
    row.number(bvLogCoreGet(core, BV_LOG_APPLI_SERVICE_ENUM));
    row.text(log.roleStr);
    row.number(bvLogCoreGet(core, BV_LOG_DEVICE_FAMILY_ENUM));
    const uint32_t ver2 = bvLogCoreGet(core, BV_LOG_DEVICE_DOMAIN_VER2);
    uint32_t policyId = 0;
    // The policy id counts only when bits 16 and 17 are both set; with just one of them the id is
    // 0. The high byte then supplies the bits from 16 up and ver2 the low 16: a high byte of 2
    // with ver2 = 0x30005 gives 0x20005, shown as 131077.
    if ((ver2 & 0x30000) == 0x30000) {
        policyId = (static_cast<uint32_t>(core->bytes[BV_LOG_OFF_RULE_POLICY_ID_HIGH]) << 16) |
                   (ver2 & 0xFFFF);
    }
    row.number(policyId);
    // All four addresses have a place in this fixed order, with an empty text for each one the log
    // lacks.
    for (const BvLogIPv6 *v6 : {log.srcAddrv6, log.dstAddrv6, log.natSrcAddrv6, log.natDstAddrv6}) {
        if (v6 != nullptr) {
            formatIPv6(v6, text, sizeof text);
            row.text(text);
        } else {
            row.text("");
        }
    }
    return row.ok();
}

// ---- variable data ----

constexpr const char *kTypeTexts[] = {
    nullptr,        nullptr,       "FTP_",        "SIP_",         "MSRPC_UDP_",   "MSRPC_TCP_",
    "PORTMAPPER_",  "HTTP_",       "SMTP_",       "POP3_",        "IMAP_",        "TELNET_",
    "RTSP_",        "WHOIS_",      "ICMP_",       "ARP_",         "TCP_",         nullptr,
    "FINGER_",      "PTYPE_",      "YMSG_V2_",    "MSN_V2_",      nullptr,        "GNUTELLA_V2_",
    nullptr,        "SCAN_",       nullptr,       nullptr,        nullptr,        "DHCP_",
    nullptr,        "TPX_",        "BWMON_",      "IRC_",         nullptr,        "IDENT_",
    "NNTP_",        nullptr,       "RUSERS_",     "APE_",         "GOPHER_",      nullptr,
    nullptr,        nullptr,       "NFS_",        "ATTALARM_",
};
// The index into the table is the kind itself, 0 to 45, so a dropped or added entry would give the
// later kinds the wrong text. This catches a changed count, though not two entries swapped.
static_assert(sizeof(kTypeTexts) / sizeof(kTypeTexts[0]) == 46);

// Indexed by the state number of the record, 0 to 12; entry 0 also serves for numbers past the
// end.
constexpr const char *kTcpStates[] = {
    "UNKNOWN",     "CLOSED",     "LISTEN",  "SYN_SENT", "SYN_RCVD",  "ESTABLISHED", "CLOSE_WAIT",
    "FIN_WAIT_1",  "CLOSING",    "LAST_ACK", "FIN_WAIT_2", "TIME_WAIT", "GOING_AWAY",
};

class Fields {
public:
    // Offsets given to the methods count from the start of block. No length is passed along, so
    // the block must be at least as long as the layout of its kind.
    Fields(ZoSet *set, const uint8_t *block) : set_(set), b_(block) {}

    void number(const char *name, uint32_t value) { put(insertU32(set_, name, value)); }
    void u8(const char *name, uint32_t offset) { put(insertU32(set_, name, u8At(b_, offset))); }
    void u16(const char *name, uint32_t offset) { put(insertU32(set_, name, u16At(b_, offset))); }
    void u32(const char *name, uint32_t offset) { put(insertU32(set_, name, u32At(b_, offset))); }
    void i32(const char *name, uint32_t offset)
    {
        // The same 32 bits read as signed: 0xFFFFFFFF is shown as -1, where u32() would show
        // 4294967295.
        put(insertFormat(set_, name, "%d", static_cast<int32_t>(u32At(b_, offset))));
    }
    void text(const char *name, uint32_t offset, size_t limit)
    {
        // limit is the capacity of the field in the block, so it has to match the layout: a larger
        // one would let the search run into the next field.
        put(insertFieldText(set_, name, b_ + offset, limit));
    }
    void literal(const char *name, const char *value) { put(zoSetInsert(set_, name, value) == 0); }
    void limited(const char *name, size_t limit, const char *value)
    {
        put(insertLimited(set_, name, limit, value));
    }
    void hex16(const char *name, uint32_t offset)
    {
        char buffer[16];
        snprintf(buffer, sizeof buffer, "0x%x", u16At(b_, offset));
        limited(name, 64, buffer);
    }
    void drep(uint32_t offset)
    {
        // Only this one bit of the byte decides the text; the other bits are not shown.
        literal("drep", (b_[offset] & 0x10) != 0 ? "Little Endian" : "Big Endian");
    }
    void uuid(const char *name, uint32_t offset)
    {
        const uint8_t *p = b_ + offset;
        char buffer[64];
        // The first three groups are loaded as numbers and the last eight bytes are printed in the
        // order they are stored, so the two parts depend differently on byte order.
        snprintf(buffer, sizeof buffer, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                 u32At(p, 0), u16At(p, 4), u16At(p, 6), p[8], p[9], p[10], p[11], p[12], p[13],
                 p[14], p[15]);
        limited(name, 127, buffer);
    }
    void hardware(const char *name, uint32_t offset)
    {
        const uint8_t *p = b_ + offset;
        char buffer[32];
        snprintf(buffer, sizeof buffer, "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3],
                 p[4], p[5]);
        limited(name, 63, buffer);
    }
    void dotted(const char *name, uint32_t offset)
    {
        const uint8_t *p = b_ + offset;
        char buffer[32];
        snprintf(buffer, sizeof buffer, "%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
        limited(name, 63, buffer);
    }
    void words(const char *const *names, size_t count, uint32_t first)
    {
        for (size_t i = 0; i < count; i++) {
            // The names stand for consecutive 32-bit words. With first = 4, the twelfth name of
            // kRpcNames reads offset 4 + 4 * 11 = 48.
            u32(names[i], first + 4 * static_cast<uint32_t>(i));
        }
    }
    bool ok() const { return ok_; }
    const uint8_t *block() const { return b_; }

private:
    // The insert has already run when put() is called, so unlike in Row a failure does not stop
    // the later inserts; it only makes ok() false for good. Named values cannot shift, and the set
    // is thrown away in that case.
    void put(bool done) { ok_ = ok_ && done; }
    ZoSet *set_;
    const uint8_t *b_;
    bool ok_ = true;
};

// The order is that of the words in the block. Kind 6 uses all twelve names, while kinds 38 and 44
// use only the first eight, so new names cannot be put in among those.
constexpr const char *kRpcNames[] = {
    "header_xid",      "header_direction", "request_rpc_version", "request_program",
    "request_version", "request_procedure", "reply",              "accept",
    "map_program",     "map_version",      "map_protocol",        "map_port",
};

void fillTcp(Fields &f)
{
    const uint8_t *b = f.block();
    for (const auto &[name, offset] : {std::pair{"cstate", 4u}, std::pair{"sstate", 8u}}) {
        const uint32_t state = u32At(b, offset);
        // A state number of 13 or more is shown as "UNKNOWN" instead of being looked up past the
        // table.
        f.literal(name, state < sizeof(kTcpStates) / sizeof(kTcpStates[0]) ? kTcpStates[state]
                                                                            : kTcpStates[0]);
    }
    f.u16("hdr_source_port", 12);
    f.u16("hdr_destination_port", 14);
    f.u32("hdr_n_seq", 16);
    f.u32("hdr_n_ack", 20);
    // The length is in the upper four bits of the byte, in 32-bit words as TCP counts it: 0x50
    // gives 5, a header of 20 bytes.
    f.number("hdr_header_length", b[24] >> 4u);
    static constexpr const char *flagNames[] = {"FIN", "SYN", "RST", "PSH", "ACK", "URG"};
    char flags[64];
    // The raw byte comes first, then the name of each set bit from the lowest up: 0x12 gives "0x12
    // SYN ACK". The two top bits have no name and show only in the number. With all six names the
    // text has 28 characters, so n stays inside the buffer.
    int n = snprintf(flags, sizeof flags, "0x%x", b[25]);
    for (int i = 0; i < 6; i++) {
        if ((b[25] & (1u << i)) != 0) {
            n += snprintf(flags + n, sizeof flags - static_cast<size_t>(n), " %s", flagNames[i]);
        }
    }
    f.limited("hdr_flags", 64, flags);
    f.u16("hdr_window", 26);
    f.hex16("hdr_checksum", 28);
    f.u16("hdr_urgent", 30);
}

void fillScan(Fields &f)
{
    const uint8_t *b = f.block();
    f.u32("n_hits", 4);
    f.text("type", 8, 8);
    const bool ports = u32At(b, 16) != 0;
    uint32_t count = u32At(b, 20);
    // The count comes from the block, and the ranges are read by it, so it is held to the number
    // the layout has room for.
    count = count > BV_LOG_VAR_DATA_SCAN_MAX_RANGES ? BV_LOG_VAR_DATA_SCAN_MAX_RANGES : count;
    for (uint32_t j = 1; j <= count; j++) {
        // j starts at 1 for the sake of the names, hence j - 1 here: range_1 is at offset 24 and
        // range_2 at 32.
        const uint8_t *range = b + 24 + 8 * (j - 1);
        char name[16];
        snprintf(name, sizeof name, "range_%d", static_cast<int>(j));
        char value[64];
        if (ports) {
            // The two ends of a port range are stored in network byte order and converted for
            // printing. Address ranges are printed byte by byte and need no conversion. Both forms
            // end with a space, which is part of the value.
            snprintf(value, sizeof value, "%u-%u ", ntohl(bvLogLoad32(range)),
                     ntohl(bvLogLoad32(range + 4)));
        } else {
            snprintf(value, sizeof value, "%u.%u.%u.%u-%u.%u.%u.%u ", range[0], range[1],
                     range[2], range[3], range[4], range[5], range[6], range[7]);
        }
        f.limited(name, 63, value);
    }
}

void fillDhcp(Fields &f)
{
    f.u8("opcode", 4);
    f.u8("hw_type", 5);
    f.u8("hw_len", 6);
    f.u8("n_hop", 7);
    f.u32("xid", 8);
    f.u16("n_secs", 12);
    f.u32("cip", 16);
    f.u32("yip", 20);
    f.u32("sip", 24);
    f.u32("gip", 28);
    const void *nul = memchr(f.block() + 32, '\0', 16);
    const size_t length =
        nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - (f.block() + 32)) : 16;
    // Only a text of 6 or 11 characters is shown. Any other length gives "unknown", and that
    // includes an empty text, which text() alone would show as empty, and a field without a NUL,
    // which counts as 16.
    if (length == 6 || length == 11) {
        f.text("caddr", 32, 16);
    } else {
        f.literal("caddr", kUnknown);
    }
}

void fillTpx(Fields &f)
{
    const uint32_t length = u32At(f.block(), 4);
    // A length beyond the layout adds no "data" member but is not a failure: the log still gets
    // its "variableData", as an empty set. The test also protects the hex buffer, which is sized
    // for the largest permitted length.
    if (length > BV_LOG_VAR_DATA_TPX_MAX_LEN) {
        return;
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    char hex[2 * BV_LOG_VAR_DATA_TPX_MAX_LEN + 1];
    for (uint32_t i = 0; i < length; i++) {
        // Each byte gives two digits, the upper half first: 0x3F becomes "3F". A length of 0
        // leaves an empty text.
        hex[2 * i] = digits[f.block()[8 + i] >> 4];
        hex[2 * i + 1] = digits[f.block()[8 + i] & 0xF];
    }
    hex[2 * length] = '\0';
    f.limited("data", 2 * BV_LOG_VAR_DATA_TPX_MAX_LEN, hex);
}

void fillMsrpcUdp(Fields &f)
{
    f.literal("trans_type", "UDP");
    f.u32("value", 4);
    f.u8("rpc_ver", 8);
    f.u8("ptype", 9);
    f.u8("flags1", 10);
    f.u8("flags2", 11);
    f.drep(12);
    f.u8("serial_hi", 15);
    f.uuid("object", 16);
    f.uuid("interface", 32);
    f.uuid("activity", 48);
    static constexpr const char *names[] = {"server_boot", "if_ver",   "seqnum",   "opnum",
                                            "ihint",       "ahint",    "frag_len", "frag_num",
                                            "auth_proto",  "serial_lo"};
    // Ten words from offset 64, so the last one, serial_lo, is at 100.
    f.words(names, 10, 64);
}

void fillMsrpcTcp(Fields &f)
{
    f.literal("trans_type", "TCP");
    f.u32("value", 4);
    f.u8("rpc_ver", 8);
    f.u8("rpc_ver_minor", 9);
    f.u8("ptype", 10);
    f.u8("flags", 11);
    f.drep(12);
    f.u16("frag_len", 16);
    f.u16("auth_len", 18);
    f.u32("call_id", 20);
}

void fillArp(Fields &f)
{
    f.u16("hw_type", 4);
    f.u16("prot_type", 6);
    f.u8("hw_length", 8);
    f.u8("prot_length", 9);
    f.u16("opcode", 10);
    // From here the hardware addresses of 6 bytes and the IP addresses of 4 follow one another
    // without gaps, at 12, 18, 22 and 28. They are read byte by byte, which also keeps the IP
    // addresses in stored order.
    f.hardware("sender_hw", 12);
    f.dotted("sender_ip", 18);
    f.hardware("target_hw", 22);
    f.dotted("target_ip", 28);
}

void fillIcmp(Fields &f)
{
    f.u8("header_type", 4);
    f.u8("header_code", 5);
    f.hex16("header_checksum", 6);
    f.u16("n_id", 8);
    f.u16("n_seq", 10);
}

// Fills the variable-data set of a kind that has a type text.
bool fillVarData(Fields &f, uint32_t kind)
{
    // Kinds share a case when their layouts are the same. Each kind with an entry in kTypeTexts
    // needs a case here: a type text without one ends in the default and makes the whole log fail.
    switch (kind) {
    case 2:
    case 8:
        f.text("state", 4, 8);
        f.text("line", 12, 64);
        break;
    case 3:
    case 7:
    case 21:
    case 23:
    case 36:
    case 40:
        f.text("text", 4, 128);
        break;
    case 4:
        fillMsrpcUdp(f);
        break;
    case 5:
        fillMsrpcTcp(f);
        break;
    case 6:
        f.words(kRpcNames, 12, 4);
        break;
    case 9:
    case 10:
        f.text("state", 4, 16);
        f.text("line", 20, 64);
        break;
    case 11:
    case 12:
    case 35:
        f.text("line", 4, 64);
        break;
    case 13:
        f.text("text", 4, 64);
        break;
    case 14:
        fillIcmp(f);
        break;
    case 15:
        fillArp(f);
        break;
    case 16:
        fillTcp(f);
        break;
    case 18:
        f.text("text", 4, 16);
        break;
    case 19:
        f.text("data", 4, 64);
        break;
    case 20:
        f.text("line", 4, 240);
        break;
    case 25:
        fillScan(f);
        break;
    case 29:
        fillDhcp(f);
        break;
    case 31:
        fillTpx(f);
        break;
    case 32:
        f.text("bwclass", 4, 32);
        f.u32("pps", 36);
        f.u32("kbps", 40);
        f.u32("n_sessions", 44);
        break;
    case 33:
        f.text("line", 4, 128);
        break;
    case 38:
    case 44:
        f.words(kRpcNames, 8, 4);
        break;
    case 39:
        // Kinds 39 and 45 have their first field at offset 0, while the other kinds start at 4.
        // The order of the calls here is the order in the set, not in the block.
        f.u32("version", 0);
        f.u32("s2c", 8);
        f.u32("c2s", 4);
        break;
    case 45:
        f.i32("threshold", 0);
        f.i32("thresholdType", 4);
        f.i32("rate", 8);
        f.i32("dupCount", 12);
        break;
    default:
        return false;
    }
    return f.ok();
}

// Adds "variableDataType" and "variableData" to the log's set; false after
// a failure (the log's set is then to be destroyed).
bool addVariableData(ZoSet *thisLog, uint32_t kind, const uint8_t *block)
{
    // Not null here, as the caller comes this way only for kinds that have a type text.
    const char *type = zoLogDbUtilsVarDataTypeText(kind);
    ZoSet *varSet = zoSetConstruct(nullptr, 0);
    if (varSet == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoSetConstruct failed\n");
        return false;
    }
    Fields fields(varSet, block);
    if (!fillVarData(fields, kind)) {
        // Until it has been inserted into thisLog the new set belongs to this function, so each
        // failure before that has to destroy it.
        zoSetDestruct(varSet);
        return false;
    }
    if (zoSetInsert(thisLog, "variableDataType", type) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoSetInsert(%s, %s) failed\n", "variableDataType", type);
        zoSetDestruct(varSet);
        return false;
    }
    // Once this succeeds varSet goes with thisLog and must not be destroyed on its own. If it
    // fails, the type text is already in thisLog, which is why the caller has to discard that set.
    if (zoSetInsertSet(thisLog, "variableData", varSet) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoSetInsertSet() failed\n");
        zoSetDestruct(varSet);
        return false;
    }
    return true;
}

} // namespace

// Returns null both for a number past the table and for a kind whose entry is empty, so callers
// need a single test to know that there is nothing to show.
const char *zoLogDbUtilsVarDataTypeText(uint32_t varDataEnum)
{
    return varDataEnum < sizeof(kTypeTexts) / sizeof(kTypeTexts[0]) ? kTypeTexts[varDataEnum]
                                                                     : nullptr;
}

// Returns 0 when the log was appended and -1 otherwise. The core data is required; the other parts
// of the record may be null and are shown as empty texts, zeros or no member.
int zoLogDbUtilsAppendLogToSet(ZoSet *logs, const BvLogDbLog *log)
{
    if (logs == nullptr || log == nullptr || log->log.coreData == nullptr) {
        return -1;
    }
    ZoSet *fixedDataSet = zoSetConstruct(nullptr, 0);
    if (fixedDataSet == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoSetConstruct(fixedDataSet) failed\n");
        return -1;
    }
    ZoSet *thisLog = zoSetConstruct(nullptr, 0);
    if (thisLog == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoSetConstruct(thisLog) failed\n");
        zoSetDestruct(fixedDataSet);
        return -1;
    }
    if (!fillRow(fixedDataSet, log)) {
        zoSetDestruct(fixedDataSet);
        zoSetDestruct(thisLog);
        return -1;
    }
    LDU_TRACE(ZO_PRINTER_DEBUG, "MMMM zoLogDbUtilsAppendLogToSet deviceFamilyEnum =(%d)\n",
              static_cast<int>(bvLogCoreGet(log->log.coreData, BV_LOG_DEVICE_FAMILY_ENUM)));
    // Ownership changes here: before it both sets are destroyed on failure, after it thisLog
    // alone, as it then holds fixedDataSet.
    if (zoSetInsertSet(thisLog, "fixedData", fixedDataSet) != 0) {
        zoSetDestruct(fixedDataSet);
        LDU_TRACE(ZO_PRINTER_ERROR, "zoSetInsertSet(fixedDataSet) failed\n");
        zoSetDestruct(thisLog);
        return -1;
    }
    // Kind 1, the test kind, has no type text: it is shown like the kinds
    // without variable data.
    const uint32_t kind = bvLogCore16(log->log.coreData, BV_LOG_OFF_VAR_DATA_ENUM);
    // Without a type text or a block the log is still appended, with its fixed data only.
    if (zoLogDbUtilsVarDataTypeText(kind) != nullptr && log->log.varData != nullptr) {
        if (!addVariableData(thisLog, kind, log->log.varData)) {
            LDU_TRACE(ZO_PRINTER_ERROR, "addVariableData() failed\n");
            zoSetDestruct(thisLog);
            return -1;
        }
    }
    // Done last, when the log is complete. From here on thisLog belongs to logs, so it is only
    // read below.
    if (zoSetInsertSet(logs, nullptr, thisLog) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoSetInsertSet(thisLog) failed\n");
        zoSetDestruct(thisLog);
        return -1;
    }
    // Turning the set into text is work for the trace alone, so the level is tested before the
    // text is built. A failed conversion only loses the trace line: the log is already in place
    // and the result stays 0.
    if (logDbUtilsLinkSupport_level.load(std::memory_order_relaxed) >= ZO_PRINTER_DEBUG) {
        char *text = nullptr;
        if (zoSetToStr(thisLog, &text) == 0) {
            LDU_TRACE(ZO_PRINTER_DEBUG, "zoLogDbUtilsAppendLogToSet Logset is %s", text);
        }
        bvFree(text);
    }
    return 0;
}
