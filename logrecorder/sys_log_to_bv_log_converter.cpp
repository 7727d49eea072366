/*
 * Turns the name and value pairs of a device's syslog message into the fields of a binary log
 * record. At start-up it enters the built-in setters in a table by field name, then reads one XML
 * mapping file per device family, which ties the device's own field tags to those setters and its
 * message ids to category, subcategory and action numbers. At run time a tag or message id is
 * looked up in the family's table and the result is written into the caller's record. The tables,
 * the parser and the two lookup caches are file-level state used without a lock, so calls have to
 * come one at a time. The tables must be initialized before the first conversion, and destroying
 * them also empties the caches that point into them.
 */
#include "logrecorder/sys_log_to_bv_log_converter.h"

#include <arpa/inet.h>
#include <endian.h>
#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "foundation/base/hash32.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/containers/bb_hash.h"
#include "logrecorder/hvi_msg_record.h"

namespace {

#define HVI_TRACE(level, ...) ZO_TRACE(hviLogAdaptorLinkSupport_level, level, __VA_ARGS__)

uint32_t tableHash(const void *key, uint32_t length)
{
    return zoHash32(key, length);
}

// On failure the caller's pointer is set to null, so cleanup code can tell by it which tables were
// really made.
bool makeTable(bbHash **table, const char *name, uint32_t buckets)
{
    if (bbHashConstruct(table, name, buckets) != BB_HASH_STATUS_NO_ERRORS) {
        *table = nullptr;
        return false;
    }
    // The default hash has only 256 values: too few for the category tables.
    bbHashOverrideHashFunc(*table, tableHash);
    return true;
}

// Lenient by design of strtoul: a null or non-numeric text gives 0, and digits end at the first
// other character, so "80abc" gives 80. The result is cut to 32 bits, and the setters for narrower
// fields cut it again.
uint32_t decimal(const char *value)
{
    return value ? uint32_t(strtoul(value, nullptr, 10)) : 0;
}

void putting(const char *what)
{
    HVI_TRACE(ZO_PRINTER_DEBUG, " Putting in %s \n ", what);
}

BvLogCoreData *core(HviSyslogRecord *rec)
{
    return rec->log->coreData;
}

// ---- header fields ----

int setTimeGenerated(char *v, HviSyslogRecord *r)
{
    putting("Time Generated");
    bvLogCoreSet32(core(r), BV_LOG_OFF_TIME_GENERATED, decimal(v));
    return 0;
}

// Stricter than the other numeric setters: an empty value or one with a character that is not a
// digit returns -1 and leaves the record as it was.
int setRulePolicyId(char *v, HviSyslogRecord *r)
{
    putting("rulePolicyId");
    if (v == nullptr || *v == '\0') {
        return -1;
    }
    uint64_t id = 0;
    for (const char *p = v; *p; p++) {
        if (*p < '0' || *p > '9') {
            return -1;
        }
        // Once the id is past 32 bits further digits are checked but no longer added, so the
        // 64-bit value cannot overflow however long the text is.
        if (id <= 0xFFFFFFFFu) {
            id = id * 10 + uint64_t(*p - '0');
        }
    }
    // The id is split over two places: 70000 is 0x11170, so 4464 (0x1170) goes into the 16-bit
    // field and 1 into the high byte.
    bvLogCoreSet16(core(r), BV_LOG_OFF_RULE_POLICY_ID, uint16_t(id));
    // For 65535 the high byte is left as it stands in the record; for other ids it is written,
    // with 0 for a small id.
    if (id != 65535) {
        core(r)->bytes[BV_LOG_OFF_RULE_POLICY_ID_HIGH] = uint8_t(id >> 16);
    }
    return 0;
}

int setRepeatCount(char *v, HviSyslogRecord *r)
{
    putting("repeatCount");
    bvLogCoreSet16(core(r), BV_LOG_OFF_REPEAT_COUNT, uint16_t(decimal(v)));
    return 0;
}

// One setter for the seven accounting counters. Counter indexes both the trace names and the
// 32-bit words of the accounting area, so the names must stay in the order of the BV_LOG_ACCT
// constants. With MarksSection false the value is stored but the flag that says the record has
// accounting data is left alone.
template <uint32_t Counter, bool MarksSection>
int setAcct(char *v, HviSyslogRecord *r)
{
    static constexpr const char *names[BV_LOG_ACCT_NUM_COUNTERS] = {
        "elapsedSecs", "bytesIn", "bytesOut", "bytesTotal", "packetsIn", "packetsOut",
        "packetsTotal"};
    putting(names[Counter]);
    // Without an accounting area the flag must not be set either, or the header would announce
    // data that is not there.
    if (r->log->acctingData == nullptr) {
        return -1;
    }
    bvLogStore32(r->log->acctingData->bytes + 4 * Counter, decimal(v));
    if (MarksSection) {
        bvLogCoreSet(core(r), BV_LOG_HAS_ACCTING_DATA, 1);
    }
    return 0;
}

int setSrcPort(char *v, HviSyslogRecord *r)
{
    putting("srcPort");
    // The trace below shows the port after the cut to 16 bits, as it is stored: a text of 65616
    // shows and stores 80.
    const uint16_t port = uint16_t(decimal(v));
    HVI_TRACE(ZO_PRINTER_DEBUG, "Port =  %u \n", unsigned(port));
    bvLogCoreSet16(core(r), BV_LOG_OFF_SRC_PORT, port);
    return 0;
}

int setDstPort(char *v, HviSyslogRecord *r)
{
    putting("dstPort");
    bvLogCoreSet16(core(r), BV_LOG_OFF_DST_PORT, uint16_t(decimal(v)));
    return 0;
}

// Offset is the port's place in the NAT area and also selects the trace name. The flag is set
// after the area has been found, so a record without one returns -1 unmarked.
template <uint32_t Offset>
int setNatPort(char *v, HviSyslogRecord *r)
{
    putting(Offset == BV_LOG_NAT_OFF_SRC_PORT ? "natSrcPort" : "natDstPort");
    if (r->log->natData == nullptr) {
        return -1;
    }
    bvLogStore16(r->log->natData->bytes + Offset, uint16_t(decimal(v)));
    bvLogCoreSet(core(r), BV_LOG_HAS_NAT_DATA, 1);
    return 0;
}

// Stores nothing, but its entry in the setter table lets a mapping file name this field without
// being reported as an unknown one.
int setCatSubCatEnum(char *, HviSyslogRecord *)
{
    putting("catsubCatEnum");
    return 0;
}

// ---- addresses ----

enum class Addr { src, dst, natSrc, natDst };

// Ties an address to its trace name and, by member pointer, to the area of the log that holds its
// 16 bytes.
struct AddrSlot {
    const char *v6Name;
    BvLogIPv6 *BvLog::*v6Area;
};

// Indexed by the numeric value of Addr, so the rows must keep the order of that enum.
constexpr AddrSlot addrSlots[] = {
    {"srcIPv6", &BvLog::srcAddrv6},
    {"dstIPv6", &BvLog::dstAddrv6},
    {"natSrcIPv6", &BvLog::natSrcAddrv6},
    {"natDstIPv6", &BvLog::natDstAddrv6},
};

// Finds the 32-bit word of an address: source and destination are in the header, the translated
// ones in the NAT area. Null means that the record has no NAT area.
uint8_t *addrWord(HviSyslogRecord *r, Addr which)
{
    switch (which) {
    case Addr::src: return core(r)->bytes + BV_LOG_OFF_SRC_ADDR;
    case Addr::dst: return core(r)->bytes + BV_LOG_OFF_DST_ADDR;
    case Addr::natSrc:
        return r->log->natData ? r->log->natData->bytes + BV_LOG_NAT_OFF_SRC_ADDR : nullptr;
    case Addr::natDst:
        return r->log->natData ? r->log->natData->bytes + BV_LOG_NAT_OFF_DST_ADDR : nullptr;
    }
    return nullptr;
}

// Appends text to the misc text in the caller's buffer; false without one.
bool appendToMiscBuf(HviSyslogRecord *r, const char *text)
{
    if (r->miscBuf == nullptr || r->miscBufSize == 0) {
        return false;
    }
    // Three cases: no text yet starts the buffer empty, text held elsewhere is copied in first,
    // and text already in the buffer stays in place, since copying it onto itself would overlap.
    const char *misc = r->log->miscStr;
    if (misc == nullptr || *misc == '\0') {
        r->miscBuf[0] = '\0';
    } else if (misc != r->miscBuf) {
        strncpy(r->miscBuf, misc, r->miscBufSize - 1);
        // strncpy writes no terminator when the source fills the space, so the last byte is set by
        // hand.
        r->miscBuf[r->miscBufSize - 1] = '\0';
    }
    hviMiscAppend(r, text);
    return true;
}

// An IPv6 address (network order) into the record's IPv6 slot, its word
// marked IPv6; false when the record has no slot for it.
bool storeV6(HviSyslogRecord *r, Addr which, uint8_t *word, const uint8_t net[16])
{
    // The area is checked before anything is written, so the word is not marked IPv6 without an
    // address behind it.
    BvLogIPv6 *area = r->log->*addrSlots[static_cast<size_t>(which)].v6Area;
    if (area == nullptr) {
        return false;
    }
    // The address is stored as two 64-bit halves, turned from network to host order first. memcpy
    // is used because the byte array need not be aligned for a 64-bit read.
    uint64_t half;
    memcpy(&half, net, 8);
    bvLogStore64(area->bytes, be64toh(half));
    memcpy(&half, net + 8, 8);
    bvLogStore64(area->bytes + 8, be64toh(half));
    bvLogStore32(word, BV_LOG_ADDR_V6);
    return true;
}

// Numeric addresses only: a host name leaves the field as it is, so device
// input never makes the recorder's thread wait on the name service.
//
// An IPv4 address is stored as its bare word, unless its first byte is 255:
// a word whose top byte is 0xFF marks an IPv6 address, so such an address
// (255.255.255.255 above all) goes into the IPv6 slot in its IPv4-mapped
// form ::ffff:a.b.c.d. Without a slot, the value stays in the misc text.
template <Addr Which, bool V6Only>
int setAddress(char *v, HviSyslogRecord *r)
{
    // In the order of Addr, as addrSlots is; the two arrays are read with the same index.
    static constexpr const char *names[] = {"srcAddr", "dstAddr", "natSrcAddr", "natDstAddr"};
    const auto index = static_cast<size_t>(Which);
    putting(V6Only ? addrSlots[index].v6Name : names[index]);
    uint8_t *word = addrWord(r, Which);
    // strnlen looks at one character more than the limit, which is enough to reject an overlong
    // value without reading it to its end. The setter returns 0 here as on its other paths, so its
    // result does not tell whether an address was stored.
    if (v == nullptr || word == nullptr || strnlen(v, HVI_MAX_ADDR_TEXT_LEN + 1) > HVI_MAX_ADDR_TEXT_LEN) {
        return 0;
    }
    bool stored = false;
    // A colon decides the format: text with one is tried as IPv6, also for the plain address
    // fields, and text without one is tried as IPv4 unless the field is for IPv6 alone.
    if (strchr(v, ':') != nullptr) {
        uint8_t net[16];
        if (r->log->*addrSlots[index].v6Area != nullptr && inet_pton(AF_INET6, v, net) == 1) {
            HVI_TRACE(ZO_PRINTER_DEBUG, "The incoming address is %s address\n",
                      addrSlots[index].v6Name);
            stored = storeV6(r, Which, word, net);
        }
    } else if (!V6Only) {
        in_addr a;
        if (inet_pton(AF_INET, v, &a) == 1) {
            HVI_TRACE(ZO_PRINTER_DEBUG, "The incoming address is IPv4 address\n");
            const uint32_t host = ntohl(a.s_addr);
            if (Which == Addr::dst) {
                HVI_TRACE(ZO_PRINTER_DEBUG, "zoNameToAddr_r SUCCESS address = %d\n", int(host));
            }
            if (!bvLogAddrIsV6(host)) {
                bvLogStore32(word, host);
                stored = true;
            } else {
                uint8_t net[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
                memcpy(net + 12, &a.s_addr, 4);
                stored = storeV6(r, Which, word, net);
                if (stored) {
                    HVI_TRACE(ZO_PRINTER_DEBUG, "%s %s kept as ::ffff:%s (a first byte of 255 marks IPv6)\n",
                              names[index], v, v);
                } else {
                    // Its bare word would read as an IPv6 reference: the
                    // text keeps it rather than another address.
                    char text[HVI_MAX_ADDR_TEXT_LEN + 32];
                    // The 32 extra bytes cover the longest field name (10 characters), two spaces,
                    // the equals sign and the terminator, so an address of the greatest accepted
                    // length is not cut.
                    snprintf(text, sizeof text, " %s=%s ", names[index], v);
                    const bool kept = appendToMiscBuf(r, text);
                    HVI_TRACE(ZO_PRINTER_WARN, "%s %s has no IPv6 slot for its mapped form: %s\n", names[index], v,
                              kept ? "kept in the misc text" : "dropped");
                }
            }
        }
    }
    // An address that went to the misc text or did not parse does not count: the flag promises a
    // value in the NAT address fields.
    if (stored && (Which == Addr::natSrc || Which == Addr::natDst)) {
        bvLogCoreSet(core(r), BV_LOG_HAS_NAT_DATA, 1);
    }
    return 0;
}

// ---- strings ----

template <unsigned Index>
int setString(char *v, HviSyslogRecord *r)
{
    // In the order of the string slots that Index selects. The slot takes the pointer and not a
    // copy, so the value's storage must outlive the use of the record.
    static constexpr const char *names[] = {"userStr",    "roleStr",    "uriStr",
                                            "srcZoneStr", "dstZoneStr", "srcIntfStr",
                                            "dstIntfStr"};
    putting(names[Index]);
    *bvLogStringSlot(r->log, Index) = v;
    return 0;
}

// Shortens a long value in the caller's own storage before the slot is pointed at it, which is one
// reason why setters take a value they may change.
int setUriStr(char *v, HviSyslogRecord *r)
{
    if (v != nullptr) {
        const size_t length = strlen(v);
        // Values of up to 255 characters stay whole; longer ones keep their first 190 and end in
        // the note. With 300 characters, 110 are replaced by a note of 33 characters, leaving 223
        // in all.
        if (length > 255) {
            // The note is shorter than the 65 characters it replaces at
            // least, so it fits in the value's own storage.
            snprintf(v + 190, length - 190 + 1, " (TRUNCATED %u CHARS FROM MSG!)\n",
                     unsigned(length - 190));
        }
    }
    return setString<2>(v, r);
}

// Several fields of one message may map to the misc text, so with a buffer the values are appended
// one after the other.
int setMiscStr(char *v, HviSyslogRecord *r)
{
    putting("miscStr");
    if (v == nullptr) {
        return 0;
    }
    const char *misc = r->log->miscStr;
    const bool empty = misc == nullptr || *misc == '\0';
    // Without a buffer the log can do no more than point at a value: the first one is taken, and a
    // further one is refused with -1 instead of replacing it.
    if (r->miscBuf == nullptr || r->miscBufSize == 0) {
        if (!empty) {
            return -1;
        }
        r->log->miscStr = v;
        return 0;
    }
    // The misc text lives in the caller's buffer, so later appends never
    // run into values that other fields still point at.
    appendToMiscBuf(r, v);
    return 0;
}

// ---- enums ----

struct NameValue {
    // A string_view, so comparing it with a C string compares the text and not the pointers.
    std::string_view name;
    uint32_t value;
};

constexpr NameValue categoryNames[] = {{"CONFIG", 1}, {"TRAFFIC", 2}, {"ALARM", 3},
                                       {"ANOMALY", 5}, {"SIG", 6},    {"CUSTOM", 7}};
// IDS, TPX and IPS are three names for the same value, so the number does not tell which of them
// was received.
constexpr NameValue rulebaseNames[] = {{"NONE", 0},     {"MAIN", 1},     {"FW", 2},
                                       {"IDS", 3},      {"TPX", 3},      {"IPS", 3},
                                       {"BACKDOOR", 5}, {"SYNDEF", 6},   {"VPN", 7},
                                       {"MULTICAST", 8}, {"TSIG", 9}};
// NONE, NOT_SET and UNKNOWN share 8, which msgIdToBvLog also stores when it has no entry for a
// message id.
constexpr NameValue actionNames[] = {
    {"DROP_PACKET", 1}, {"DROP", 2},    {"CLOSE", 3},   {"CLOSE_CLIENT", 4},
    {"CLOSE_SERVER", 5}, {"IGNORE", 6}, {"DISMISS", 7}, {"NONE", 8},
    {"NOT_SET", 8},     {"UNKNOWN", 8}, {"DIFFSERV", 9}};

// The match is exact, upper and lower case included. On a miss the caller's value is untouched, so
// the result has to be tested.
template <size_t N>
bool lookupName(const NameValue (&table)[N], const char *name, uint32_t *value)
{
    for (const NameValue &nv : table) {
        if (nv.name == name) {
            *value = nv.value;
            return true;
        }
    }
    return false;
}

int setCategoryEnum(char *v, HviSyslogRecord *r)
{
    putting("categoryEnum");
    // A text of one or two characters, or none, is passed over as no category with 0, while a
    // longer unknown name is traced as an error and returns -1. Both leave the field as it was.
    if (v == nullptr || strlen(v) <= 2) {
        return 0;
    }
    uint32_t category = 0;
    if (!lookupName(categoryNames, v, &category)) {
        HVI_TRACE(ZO_PRINTER_ERROR, "receive invalid category %s", v);
        return -1;
    }
    bvLogCoreSet(core(r), BV_LOG_CATEGORY_ENUM, category);
    return 0;
}

int setSubcatEnum(char *v, HviSyslogRecord *r)
{
    putting("subcatEnum");
    bvLogCoreSet(core(r), BV_LOG_SUB_CATEGORY_ENUM, decimal(v));
    return 0;
}

int setRulebaseEnum(char *v, HviSyslogRecord *r)
{
    putting("rulebaseEnum");
    // The limit is lower than for categories and actions because FW, with two letters, is a valid
    // name.
    if (v == nullptr || strlen(v) < 2) {
        return -1;
    }
    uint32_t rulebase = 0;
    if (!lookupName(rulebaseNames, v, &rulebase)) {
        HVI_TRACE(ZO_PRINTER_ERROR, "receive invalid rulebase %s", v);
        return -1;
    }
    bvLogCoreSet(core(r), BV_LOG_RULEBASE_ENUM, rulebase);
    return 0;
}

int setRuleNumber(char *v, HviSyslogRecord *r)
{
    putting("ruleNumber");
    bvLogCoreSet16(core(r), BV_LOG_OFF_RULE_NUMBER, uint16_t(decimal(v)));
    return 0;
}

int setActionEnum(char *v, HviSyslogRecord *r)
{
    putting("actionEnum");
    // The results are the reverse of setCategoryEnum: a missing or very short text returns -1, an
    // unknown name returns 0. In both cases the action stays as it was.
    if (v == nullptr || strlen(v) <= 2) {
        return -1;
    }
    uint32_t action = 0;
    if (!lookupName(actionNames, v, &action)) {
        HVI_TRACE(ZO_PRINTER_ERROR, "receive invalid action %s\n", v);
        return 0;
    }
    bvLogCoreSet(core(r), BV_LOG_ACTION_ENUM, action);
    return 0;
}

int setProtocolEnum(char *v, HviSyslogRecord *r)
{
    putting("protocolEnum");
    // The protocol has one byte, so a number above 255 keeps its low eight bits: 262 is stored as
    // 6.
    core(r)->bytes[BV_LOG_OFF_PROTOCOL] = uint8_t(decimal(v));
    return 0;
}

} // namespace

// The names a mapping file may use in map-to-field-tag, spelled as here. initializeSyslogConverter
// takes the length of each name, so the array size must match the number of entries: a spare one
// would have a null name.
const HviFieldSetterEntry hviFieldSetters[HVI_NUM_FIELD_SETTERS] = {
    {"timeGenerated", setTimeGenerated},
    {"rulePolicyId", setRulePolicyId},
    {"repeatCount", setRepeatCount},
    {"elapsedSecs", setAcct<BV_LOG_ACCT_ELAPSED_SECS, true>},
    {"bytesIn", setAcct<BV_LOG_ACCT_BYTES_IN, true>},
    {"bytesOut", setAcct<BV_LOG_ACCT_BYTES_OUT, true>},
    {"bytesTotal", setAcct<BV_LOG_ACCT_BYTES_TOTAL, false>},
    {"packetsIn", setAcct<BV_LOG_ACCT_PACKETS_IN, true>},
    {"packetsOut", setAcct<BV_LOG_ACCT_PACKETS_OUT, true>},
    {"packetsTotal", setAcct<BV_LOG_ACCT_PACKETS_TOTAL, true>},
    {"srcPort", setSrcPort},
    {"dstPort", setDstPort},
    {"natSrcPort", setNatPort<BV_LOG_NAT_OFF_SRC_PORT>},
    {"natDstPort", setNatPort<BV_LOG_NAT_OFF_DST_PORT>},
    {"catsubCatEnum", setCatSubCatEnum},
    {"srcAddr", setAddress<Addr::src, false>},
    {"dstAddr", setAddress<Addr::dst, false>},
    {"natSrcAddr", setAddress<Addr::natSrc, false>},
    {"natDstAddr", setAddress<Addr::natDst, false>},
    {"userStr", setString<0>},
    {"roleStr", setString<1>},
    {"srcZoneStr", setString<3>},
    {"dstZoneStr", setString<4>},
    {"srcIntfStr", setString<5>},
    {"dstIntfStr", setString<6>},
    {"uriStr", setUriStr},
    {"miscStr", setMiscStr},
    {"categoryEnum", setCategoryEnum},
    {"subcatEnum", setSubcatEnum},
    {"rulebaseEnum", setRulebaseEnum},
    {"ruleNumber", setRuleNumber},
    {"actionEnum", setActionEnum},
    {"protocolEnum", setProtocolEnum},
    {"srcAddrv6", setAddress<Addr::src, true>},
    {"dstAddrv6", setAddress<Addr::dst, true>},
    {"natSrcAddrv6", setAddress<Addr::natSrc, true>},
    {"natDstAddrv6", setAddress<Addr::natDst, true>},
};

namespace {

// ---- tables ----

bbHash *field2LogConverter = nullptr;
// Maps a family and table type to a pointer to that table, and owns the tables it points to:
// removing an entry goes through destroyFamilyTable.
bbHash *deviceTypeMap = nullptr;
// A single parser serves the mapping files in turn and is reset before each.
XML_Parser fileParser = nullptr;

// Both the path lookup and the loading loop go through the list below, so a family without a row
// there has no tables.
struct FamilyFile {
    uint32_t family;
    const char *relativePath;
};

constexpr FamilyFile familyFiles[] = {
    {3, "update/qrm/logging/pelix-kb/logging-field-mappings.xml"},
    {5, "update/qrm/logging/urv-ta/logging-field-mappings.xml"},
    {4, "update/qrm/logging/urv-tc/logging-field-mappings.xml"},
    {6, "update/qrm/logging/pelix-ka/logging-field-mappings.xml"},
    {7, "update/qrm/logging/pelix/logging-field-mappings.xml"},
};

// The family of the last successful lookup of each conversion, and its table.
struct LookupCache {
    bool valid;
    uint32_t family;
    bbHash *table;
};
// The cached pointer is borrowed from deviceTypeMap. Code that destroys a table must clear the
// matching cache, or the next conversion would use freed memory.
LookupCache fieldCache = {};
LookupCache categoryCache = {};

// A plain byte array has no padding, so equal pairs of family and type give equal bytes for
// hashing and comparing.
struct TypeKey {
    uint8_t bytes[8];
};

TypeKey typeKey(uint32_t family, uint32_t type)
{
    TypeKey k;
    memcpy(k.bytes, &family, 4);
    memcpy(k.bytes + 4, &type, 4);
    return k;
}

// Null stands both for a map that has not been built and for a family that is not in it.
bbHash *familyTable(uint32_t family, uint32_t type)
{
    if (deviceTypeMap == nullptr) {
        return nullptr;
    }
    const TypeKey k = typeKey(family, type);
    void *value = nullptr;
    uint16_t length = 0;
    if (bbHashFind(deviceTypeMap, k.bytes, sizeof k.bytes, &value, &length) !=
        BB_HASH_STATUS_NO_ERRORS) {
        return nullptr;
    }
    bbHash *table;
    // The stored value is the pointer itself, not the table. It is copied out by memcpy, which
    // needs no alignment of the stored bytes.
    memcpy(&table, value, sizeof table);
    return table;
}

// Called for an entry that leaves deviceTypeMap, by removal or when the map is destroyed. The
// inner tables hold plain values, so they need no callback of their own.
int destroyFamilyTable(const void *, uint32_t, void *value, uint32_t, void *)
{
    bbHash *table;
    memcpy(&table, value, sizeof table);
    bbHashDestruct(table, nullptr, nullptr);
    return 0;
}

// Checks for each table before removing it, so it also works for a family of which just one table
// was entered.
void dropFamily(uint32_t family)
{
    for (uint32_t type : {HVI_FIELD_TABLE, HVI_CATEGORY_TABLE}) {
        const TypeKey k = typeKey(family, type);
        if (familyTable(family, type) != nullptr) {
            bbHashRemove(deviceTypeMap, k.bytes, sizeof k.bytes, destroyFamilyTable, nullptr);
        }
    }
    // Clears a cache that may still point at the table just destroyed.
    if (fieldCache.family == family) {
        fieldCache = {};
    }
    if (categoryCache.family == family) {
        categoryCache = {};
    }
}

// ---- loading a mapping file ----

enum : size_t { LEAF_TEXT_MAX = 1024 };

enum class Leaf { none, fieldTag, mapToFieldTag, msgidTag, category, subcategory, action };

// What the three parser callbacks share while one file is read: the tables being filled, the
// mapping under construction, and the text of the current leaf element. The entry is owned here
// until it is freed at the end of its enum element.
struct LoadState {
    bbHash *fieldTable;
    bbHash *categoryTable;
    bool inCategoryArea;
    HviCatSubCatEntry *entry;
    char key[HVI_MAX_FIELD_TAG_LEN + 1];
    bool haveKey;
    HviFieldSetter setter;
    Leaf leaf;
    char text[LEAF_TEXT_MAX + 1];
    size_t textLength;
};

LoadState loadState;

struct LeafName {
    std::string_view name;
    Leaf leaf;
};
constexpr LeafName leafNames[] = {
    {"field-tag", Leaf::fieldTag},
    {"map-to-field-tag", Leaf::mapToFieldTag},
    {"msgid-tag", Leaf::msgidTag},
    {"map-to-category_enum-tag", Leaf::category},
    {"map-to-subcategory_enum-tag", Leaf::subcategory},
    {"map-to-action_enum-tag", Leaf::action},
};

Leaf leafOf(const char *name)
{
    for (const LeafName &l : leafNames) {
        if (l.name == name) {
            return l.leaf;
        }
    }
    return Leaf::none;
}

// Longer tags are cut to the key size. haveKey is kept apart from the text, so an empty tag still
// counts as given.
void setKey(LoadState *s)
{
    const size_t n = std::min<size_t>(s->textLength, HVI_MAX_FIELD_TAG_LEN);
    memcpy(s->key, s->text, n);
    s->key[n] = '\0';
    s->haveKey = true;
}

void XMLCALL loadStart(void *user, const XML_Char *name, const XML_Char **)
{
    auto *s = static_cast<LoadState *>(user);
    // Done for each start tag, so a child element ends the collecting of its parent's text.
    s->leaf = leafOf(name);
    s->textLength = 0;
    if (strcmp(name, "catsubcat-field-mapping") == 0) {
        s->inCategoryArea = true;
    } else if (s->inCategoryArea && strcmp(name, "enum") == 0) {
        bvFree(s->entry);
        // Zeroed memory makes the missing parts well defined: a category or subcategory that is
        // not given is 0, and hasAction stays 0 until an action tag is seen.
        s->entry = static_cast<HviCatSubCatEntry *>(bvCalloc(1, sizeof(HviCatSubCatEntry)));
        s->haveKey = false;
    } else if (strcmp(name, "field-mapping") == 0) {
        s->haveKey = false;
        s->setter = nullptr;
    }
}

// Expat may hand over the text of one element in several pieces and without a terminator, so the
// pieces are appended. Text beyond LEAF_TEXT_MAX is dropped, which leaves the last byte free for
// the terminator that loadEnd writes.
void XMLCALL loadText(void *user, const XML_Char *text, int length)
{
    auto *s = static_cast<LoadState *>(user);
    if (s->leaf == Leaf::none || length <= 0) {
        return;
    }
    size_t n = size_t(length);
    if (s->textLength + n > LEAF_TEXT_MAX) {
        n = LEAF_TEXT_MAX - s->textLength;
    }
    memcpy(s->text + s->textLength, text, n);
    s->textLength += n;
}

void endCategoryEntry(LoadState *s)
{
    if (s->entry != nullptr && s->haveKey) {
        void *value = nullptr;
        uint16_t length = 0;
        // The terminator is part of the key; msgIdToBvLog must count it too, or its lookups would
        // not match.
        const uint32_t keyLength = uint32_t(strlen(s->key) + 1);
        // The first mapping of a message id wins; a later one for the same id is traced and
        // dropped.
        if (bbHashFind(s->categoryTable, s->key, keyLength, &value, &length) ==
            BB_HASH_STATUS_NO_ERRORS) {
            HVI_TRACE(ZO_PRINTER_DEBUG, "Already Exists cat subcat mapping %s \n", s->key);
        } else if (bbHashInsert(s->categoryTable, s->key, keyLength, s->entry,
                                sizeof *s->entry) != BB_HASH_STATUS_NO_ERRORS) {
            HVI_TRACE(ZO_PRINTER_ERROR, "Error Inserting cat subcat mapping %s \n", s->key);
        }
    }
    bvFree(s->entry);
    s->entry = nullptr;
    s->haveKey = false;
}

void XMLCALL loadEnd(void *user, const XML_Char *name)
{
    auto *s = static_cast<LoadState *>(user);
    s->text[s->textLength] = '\0';
    // The text counts if the element that ends is the last one that began. In a field-tag with a
    // child element inside, the child has reset the leaf, so the outer end tag yields no key.
    const Leaf leaf = s->leaf == leafOf(name) ? s->leaf : Leaf::none;
    switch (leaf) {
    case Leaf::fieldTag:
        setKey(s);
        break;
    case Leaf::mapToFieldTag: {
        void *value = nullptr;
        uint16_t length = 0;
        s->setter = nullptr;
        // The whole text is compared, blanks and line breaks included. An unknown name leaves the
        // setter null, and the mapping is then skipped when its field-mapping element ends.
        if (bbHashFind(field2LogConverter, s->text, uint32_t(s->textLength + 1), &value,
                       &length) == BB_HASH_STATUS_NO_ERRORS) {
            memcpy(&s->setter, value, sizeof s->setter);
        } else {
            HVI_TRACE(ZO_PRINTER_ERROR, "Not found %s \n", s->text);
        }
        break;
    }
    case Leaf::msgidTag:
        // Outside the category area a msgid-tag is ignored, so it cannot overwrite the key of a
        // field mapping.
        if (s->inCategoryArea) {
            setKey(s);
        }
        break;
    case Leaf::category:
        if (s->inCategoryArea && s->entry) {
            s->entry->category = decimal(s->text);
        }
        break;
    case Leaf::subcategory:
        if (s->inCategoryArea && s->entry) {
            s->entry->subcategory = decimal(s->text);
        }
        break;
    case Leaf::action:
        if (s->inCategoryArea && s->entry) {
            s->entry->action = uint8_t(decimal(s->text));
            s->entry->hasAction = 1;
        }
        break;
    case Leaf::none:
        if (strcmp(name, "field-mapping") == 0) {
            // Both halves must have been seen, in either order. They are cleared afterwards so
            // that nothing carries over into the next mapping.
            if (s->setter != nullptr && s->haveKey &&
                bbHashInsert(s->fieldTable, s->key, uint32_t(strlen(s->key) + 1), &s->setter,
                             sizeof s->setter) != BB_HASH_STATUS_NO_ERRORS) {
                HVI_TRACE(ZO_PRINTER_ERROR, "Error Inserting convertor\n");
            }
            s->setter = nullptr;
            s->haveKey = false;
        } else if (strcmp(name, "catsubcat-field-mapping") == 0) {
            s->inCategoryArea = false;
        } else if (s->inCategoryArea && strcmp(name, "enum") == 0) {
            endCategoryEntry(s);
        }
        break;
    }
    s->leaf = Leaf::none;
    s->textLength = 0;
}

void setupHandlers(XML_Parser parser, bbHash *fieldTable, bbHash *categoryTable)
{
    // An entry left from an earlier load is released before the state is wiped, since the wipe
    // would lose the pointer.
    bvFree(loadState.entry);
    loadState = {};
    loadState.fieldTable = fieldTable;
    loadState.categoryTable = categoryTable;
    XML_SetUserData(parser, &loadState);
    XML_SetElementHandler(parser, loadStart, loadEnd);
    XML_SetCharacterDataHandler(parser, loadText);
}

// Feeds the open file through the file parser; false on a parse error.
bool parseMappingFile(int fd)
{
    char buf[8192];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A read interrupted by a signal is simply repeated. Other read errors are treated as the
        // end of the file, so a document cut short by one fails in the parser's final check.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        const int count = n > 0 ? int(n) : 0;
        // The call with a count of 0 is marked as final; that is where expat reports a document
        // that is not complete.
        if (XML_Parse(fileParser, buf, count, count == 0) != XML_STATUS_OK) {
            HVI_TRACE(ZO_PRINTER_ERROR, "Parse error at line %u:\n%s\n",
                      unsigned(XML_GetCurrentLineNumber(fileParser)),
                      XML_ErrorString(XML_GetErrorCode(fileParser)));
            HVI_TRACE(ZO_PRINTER_ERROR, "Failed to extract MSG\n");
            return false;
        }
        if (count == 0) {
            return true;
        }
    }
}

// On success the map owns the table; on failure it still belongs to the caller, who must destroy
// it.
bool enterFamilyTable(uint32_t family, uint32_t type, bbHash *table)
{
    const TypeKey k = typeKey(family, type);
    if (bbHashInsert(deviceTypeMap, k.bytes, sizeof k.bytes, &table, sizeof table) !=
        BB_HASH_STATUS_NO_ERRORS) {
        HVI_TRACE(ZO_PRINTER_ERROR, "bbHashInsert() Failed\n");
        return false;
    }
    return true;
}

// Enters the family's two tables first and fills them from the file afterwards. The outcome
// depends on where it fails: no tables when they cannot be made or entered or the file does not
// parse, two empty ones when it cannot be opened.
void createMappingTableForDevice(const FamilyFile &f)
{
    char path[4096];
    if (hviMappingFilePath(f.family, path, sizeof path) != 0) {
        HVI_TRACE(ZO_PRINTER_ERROR, "createMappingTableForDevice() Failed for device Family %d\n",
                  int(f.family));
        return;
    }
    HVI_TRACE(ZO_PRINTER_DEBUG, "Creating MApping data for deviceFamily = %d\n ", int(f.family));
    bbHash *fieldTable = nullptr;
    bbHash *categoryTable = nullptr;
    bool ok = makeTable(&fieldTable, "deviceConvertor Table", 50);
    if (ok && !makeTable(&categoryTable, "deviceCatSubCatType Table", 2000)) {
        ok = false;
    }
    if (!ok) {
        HVI_TRACE(ZO_PRINTER_ERROR, "bbHashConstruct() Failed\n");
        // If the second table could not be made, the first is the one left to destroy; if the
        // first failed, there is none.
        if (fieldTable != nullptr) {
            bbHashDestruct(fieldTable, nullptr, nullptr);
        }
    } else if (!enterFamilyTable(f.family, HVI_FIELD_TABLE, fieldTable)) {
        bbHashDestruct(fieldTable, nullptr, nullptr);
        bbHashDestruct(categoryTable, nullptr, nullptr);
        ok = false;
    } else if (!enterFamilyTable(f.family, HVI_CATEGORY_TABLE, categoryTable)) {
        // The category table was not taken over and is destroyed directly. The field table already
        // belongs to the map, so it goes by way of dropFamily.
        bbHashDestruct(categoryTable, nullptr, nullptr);
        dropFamily(f.family);
        ok = false;
    }
    if (!ok) {
        HVI_TRACE(ZO_PRINTER_ERROR, "createMappingTableForDevice() Failed for device Family %d\n",
                  int(f.family));
        return;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // The family keeps its two empty tables.
        HVI_TRACE(ZO_PRINTER_ERROR, "createMappingTableForDevice() Failed for device Family %d\n",
                  int(f.family));
        return;
    }
    if (!XML_ParserReset(fileParser, "UTF-8")) {
        HVI_TRACE(ZO_PRINTER_DEBUG, "ERROR in resetting\n");
    }
    // Has to follow the reset, which clears the parser's handlers and user data.
    setupHandlers(fileParser, fieldTable, categoryTable);
    const bool parsed = parseMappingFile(fd);
    close(fd);
    // A parse that stopped inside an enum element leaves its entry behind. Wiping the state also
    // drops the table pointers, which dropFamily may be about to make stale.
    bvFree(loadState.entry);
    loadState = {};
    if (!parsed) {
        // Mappings read before the error are dropped as well, so a family is not left with part of
        // its file.
        dropFamily(f.family);
        HVI_TRACE(ZO_PRINTER_ERROR, "createMappingTableForDevice() Failed for device Family %d\n",
                  int(f.family));
    }
}

// Finds the family's table of the given type through the conversion's cache.
bbHash *cachedTable(LookupCache *cache, uint32_t family, uint32_t type, bool *fresh)
{
    *fresh = false;
    // The valid flag is needed because a cleared cache holds family 0, which would otherwise pass
    // as a hit with a null table. A failed lookup is not remembered and is made again on the next
    // call.
    if (!cache->valid || cache->family != family) {
        bbHash *table = familyTable(family, type);
        if (table == nullptr) {
            *cache = {};
            return nullptr;
        }
        *cache = {true, family, table};
        *fresh = true;
    }
    return cache->table;
}

} // namespace

// Builds root, middle part and the family's relative path: with BVROOT set to /srv the path begins
// /srv/DevSvr/var/, and without it the built-in root is followed by DevSvr alone. Returns -1 for
// an unknown family or a path that does not fit.
int hviMappingFilePath(uint32_t family, char *out, size_t outSize)
{
    for (const FamilyFile &f : familyFiles) {
        if (f.family != family) {
            continue;
        }
        const char *root = getenv("BVROOT");
        const char *middle = root != nullptr ? "DevSvr/var" : "DevSvr";
        if (root == nullptr) {
            root = "/var/brelvane";
        }
        const int n = snprintf(out, outSize, "%s/%s/%s", root, middle, f.relativePath);
        // snprintf returns the length it needed, so a result equal to outSize already means that
        // the path was cut.
        return n >= 0 && size_t(n) < outSize ? 0 : -1;
    }
    return -1;
}

// Safe to repeat: an existing parser is kept and 0 returned.
int initXmlFileParser(void)
{
    if (fileParser != nullptr) {
        return 0;
    }
    fileParser = XML_ParserCreate("UTF-8");
    if (fileParser == nullptr) {
        HVI_TRACE(ZO_PRINTER_ERROR, "Couldn't allocate memory for XML Parser\n");
        return -1;
    }
    return 0;
}

int initializeSyslogConverter(void)
{
    // Starting from nothing makes a second call a full reload instead of a leak of the earlier
    // tables.
    destructSyslogConvertor();
    if (!makeTable(&field2LogConverter, "Field2LogConverter", 32)) {
        HVI_TRACE(ZO_PRINTER_ERROR, "bbHashConstruct() Failed \n");
        return -1;
    }
    // The setter table must be full before the files are read, because loadEnd looks up the target
    // names in it. An entry that cannot be inserted is traced and does not stop the start-up.
    for (const HviFieldSetterEntry &e : hviFieldSetters) {
        if (bbHashInsert(field2LogConverter, e.name, uint32_t(strlen(e.name) + 1), &e.setter,
                         sizeof e.setter) != BB_HASH_STATUS_NO_ERRORS) {
            HVI_TRACE(ZO_PRINTER_ERROR, "bbHashInsert Failed for %s\n", e.name);
        }
    }
    if (!makeTable(&deviceTypeMap, "DeviceTypeMap", 10)) {
        HVI_TRACE(ZO_PRINTER_ERROR, "bbHashConstruct() Failed \n");
        destructSyslogConvertor();
        return -1;
    }
    if (initXmlFileParser() != 0) {
        destructSyslogConvertor();
        return -1;
    }
    // A family that fails to load is traced but does not change the result: 0 means the converter
    // is ready, not that the mapping files were all read.
    for (const FamilyFile &f : familyFiles) {
        createMappingTableForDevice(f);
    }
    return 0;
}

// Also used to clean up a start-up that stopped halfway: each part is tested and set to null, so a
// partial or repeated call does no harm.
int destructSyslogConvertor(void)
{
    if (field2LogConverter != nullptr) {
        bbHashDestruct(field2LogConverter, nullptr, nullptr);
        field2LogConverter = nullptr;
    }
    if (deviceTypeMap != nullptr) {
        // The callback destroys the family tables along with the map that owns them.
        bbHashDestruct(deviceTypeMap, destroyFamilyTable, nullptr);
        deviceTypeMap = nullptr;
    }
    if (fileParser != nullptr) {
        XML_ParserFree(fileParser);
        fileParser = nullptr;
    }
    fieldCache = {};
    categoryCache = {};
    return 0;
}

int converterStartup(void)
{
    return 0;
}

int converterShutdown(void)
{
    return 0;
}

// Converts one field: finds the family's table, then the setter for the device's tag, and runs it
// on the value. The value is not const because a setter may shorten it in place or leave the
// record pointing at it.
int syslogToBvLog(const char *name, HviSyslogRecord *rec, char *value, uint32_t family)
{
    bool fresh = false;
    bbHash *table = cachedTable(&fieldCache, family, HVI_FIELD_TABLE, &fresh);
    if (table == nullptr) {
        HVI_TRACE(ZO_PRINTER_ERROR, "Map not Found\n");
        return -1;
    }
    void *found = nullptr;
    uint16_t length = 0;
    if (name == nullptr ||
        bbHashFind(table, name, uint32_t(strlen(name) + 1), &found, &length) !=
            BB_HASH_STATUS_NO_ERRORS) {
        // The flag selects between two trace texts and has no effect on the result.
        if (fresh) {
            HVI_TRACE(ZO_PRINTER_DEBUG, "Not found %s \n", name ? name : "");
        } else {
            HVI_TRACE(ZO_PRINTER_DEBUG, "convertor not  found %s \n", name ? name : "");
        }
        return -1;
    }
    HviFieldSetter setter;
    memcpy(&setter, found, sizeof setter);
    // The setter's own result is dropped: 0 from here means that the tag is mapped, even if the
    // value was refused.
    setter(value, rec);
    return 0;
}

// Sets category, subcategory and action from the message id. With no table for the family it
// returns -1 and leaves the record alone; with a table it returns 0, whether or not the id is in
// it.
int msgIdToBvLog(const char *msgId, HviSyslogRecord *rec, uint32_t family)
{
    bool fresh = false;
    bbHash *table = cachedTable(&categoryCache, family, HVI_CATEGORY_TABLE, &fresh);
    if (table == nullptr) {
        HVI_TRACE(ZO_PRINTER_ERROR, "Category Subcategory map not found for deviceFamily %d\n",
                  int(family));
        return -1;
    }
    void *found = nullptr;
    uint16_t length = 0;
    BvLogCoreData *c = rec->log->coreData;
    if (msgId != nullptr &&
        bbHashFind(table, msgId, uint32_t(strlen(msgId) + 1), &found, &length) ==
            BB_HASH_STATUS_NO_ERRORS) {
        HviCatSubCatEntry e;
        memcpy(&e, found, sizeof e);
        bvLogCoreSet(c, BV_LOG_CATEGORY_ENUM, e.category);
        bvLogCoreSet(c, BV_LOG_SUB_CATEGORY_ENUM, e.subcategory);
        // A mapping without an action leaves the one in the record, such as one set earlier from
        // an action field.
        if (e.hasAction) {
            bvLogCoreSet(c, BV_LOG_ACTION_ENUM, e.action);
        }
        return 0;
    }
    HVI_TRACE(ZO_PRINTER_DEBUG, "Could not find category sub category entry for %s\n",
              msgId ? msgId : "");
    // An unknown or null id overwrites the three fields with fixed values, including an action set
    // before this call.
    bvLogCoreSet(c, BV_LOG_CATEGORY_ENUM, 0);
    bvLogCoreSet(c, BV_LOG_SUB_CATEGORY_ENUM, 0);
    bvLogCoreSet(c, BV_LOG_ACTION_ENUM, 8);
    return 0;
}

// Runs one setter on a zeroed scratch record, so what remains of the call is its trace output. The
// record has no misc buffer and no IPv6 areas, so values that need those are not stored in it. The
// setter's result is ignored and 1 is returned, also for a null callback.
int printTheData(char *value, void *, HviFieldSetter callback)
{
    BvLogCoreData header = {};
    BvLogNatData nat = {};
    BvLogAcctingData acct = {};
    BvLog log = {};
    log.coreData = &header;
    log.natData = &nat;
    log.acctingData = &acct;
    HviSyslogRecord rec = {&log, nullptr, 0};
    if (callback != nullptr) {
        callback(value, &rec);
    }
    return 1;
}

// Looks the tables up directly and leaves the conversion caches as they are. If either table is
// absent it returns -1 without touching the outputs; a family whose file could not be opened gives
// 0 and two counts of zero.
int hviMappingCounts(uint32_t family, uint32_t *fields, uint32_t *catSubCats)
{
    bbHash *f = familyTable(family, HVI_FIELD_TABLE);
    bbHash *c = familyTable(family, HVI_CATEGORY_TABLE);
    if (f == nullptr || c == nullptr) {
        return -1;
    }
    *fields = bbHashNumElements(f);
    *catSubCats = bbHashNumElements(c);
    return 0;
}
