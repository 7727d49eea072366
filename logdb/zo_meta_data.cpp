/*
 * Holds the constant table of log columns and offers it in three further forms: a hash from column
 * name to enum, a search from enum back to name, and a nested set that also carries the columns of
 * the variable-data kinds. The hash, and the search when it finds a row, give out pointers into
 * the table itself, so those strings and numbers are not the caller's to free. The set is built
 * row by row from the table, then completed by parsing a text constant. The table is never
 * written, so the one thing that changes between calls is a per-thread buffer for unknown enums.
 */
#include "logdb/zo_meta_data.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/base/hash32.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "mechs/set/set_text_reader.h"

#define META_TRACE(level, ...) ZO_TRACE(logDbLinkSupport_level, level, __VA_ARGS__)

namespace
{

// Row 44's type word is what clients have always been sent.
const ZoConstraintMetaData table[ZO_CONSTRAINT_NUM_COLUMNS + 1] = {
    {"day id", nullptr, "uint32", 1},
    {"record id", nullptr, "uint32", 2},
    {"time received", nullptr, "epochTime", 3},
    {"time generated", nullptr, "epochTime", 4},
    {"domain id", nullptr, "uint16", 5},
    {"device domain ver", nullptr, "ref", 6},
    {"device id", nullptr, "uint32", 7},
    {"category", nullptr, "enum", 8},
    {"sub category", nullptr, "enum", 9},
    {"source address", nullptr, "IP", 10},
    {"destination address", nullptr, "IP", 11},
    {"source address v6", nullptr, "string", 50},
    {"destination address v6", nullptr, "string", 51},
    {"src port", "source port", "uint16", 12},
    {"dst port", "destination port", "uint16", 13},
    {"nat src addr", nullptr, "uint32", 14},
    {"nat src port", nullptr, "uint16", 16},
    {"nat src addr v6", nullptr, "string", 52},
    {"nat dst addr", nullptr, "uint32", 15},
    {"nat dst port", nullptr, "uint16", 17},
    {"nat dst addr v6", nullptr, "string", 53},
    {"rule domain", nullptr, "ref", 18},
    {"rule domain ver", nullptr, "ref", 19},
    {"policy", nullptr, "ref", 20},
    {"policy id", nullptr, "uint32", 49},
    {"rulebase", nullptr, "enum", 21},
    {"rule number", nullptr, "ref", 22},
    {"protocol", nullptr, "enum", 23},
    {"var data", nullptr, "enum", 24},
    {"user flag", nullptr, "enum", 25},
    {"severity", nullptr, "enum", 26},
    {"action", "action performed", "enum", 27},
    {"alert", nullptr, "boolean", 28},
    {"hidden", nullptr, "boolean", 29},
    {"has packetData", nullptr, "boolean", 36},
    {"application name", nullptr, "enum", 30},
    {"device family", nullptr, "enum", 31},
    {"elapsed secs", nullptr, "uint32", 32},
    {"bytes in", nullptr, "uint32", 33},
    {"bytes out", nullptr, "uint32", 34},
    {"bytes total", nullptr, "uint32", 35},
    {"packets in", nullptr, "uint32", 37},
    {"packets out", nullptr, "uint32", 38},
    {"packets total", nullptr, "utin32", 39},
    {"user", nullptr, "string", 40},
    {"roles", nullptr, "string", 41},
    {"uri", nullptr, "string", 42},
    {"src zone", "source zone", "string", 43},
    {"dst zone", "destination zone", "string", 44},
    {"src intf", "source interface", "string", 45},
    {"dst intf", "destination interface", "string", 46},
    {"misc", nullptr, "string", 47},
    {"comment", nullptr, "string", 60},
    {nullptr, nullptr, nullptr, ZO_CONSTRAINT_COMMENT_ENUM},
};

// Columns of the variable-data kinds, one attribute per kind.
const char variableMetaData[] = R"((
  :ARP_ (
    : ( :columnName ("hardware type") :columnType (uint16) )
    : ( :columnName ("protocol type") :columnType (uint16) )
    : ( :columnName ("hardware length") :columnType (uint8) )
    : ( :columnName ("protocol length") :columnType (uint8) )
    : ( :columnName (opcode) :columnType (uint16) )
    : ( :columnName ("sender HW") :columnType (MAC) )
    : ( :columnName ("target HW") :columnType (MAC) )
    : ( :columnName ("sender IP") :columnType (IP) )
    : ( :columnName ("target IP") :columnType (IP) )
  )
  :DHCP_ (
    : ( :columnName (opcode) :columnType (uint8) )
    : ( :columnName ("HW type") :columnType (uint8) )
    : ( :columnName ("HW len") :columnType (uint8) )
    : ( :columnName (hops) :columnType (uint8) )
    : ( :columnName (xid) :columnType (hex) )
    : ( :columnName (secs) :columnType (uint16) )
    : ( :columnName (cip) :columnType (IP) )
    : ( :columnName (yip) :columnType (IP) )
    : ( :columnName (sip) :columnType (IP) )
    : ( :columnName (gip) :columnType (IP) )
    : ( :columnName (caddr) :columnType (MAC) )
  )
  :FINGER_ (
    : ( :columnName (line) :columnType (string) )
  )
  :FTP_ (
    : ( :columnName (state) :columnType (string) )
    : ( :columnName (line) :columnType (string) )
  )
  :HTTP_ (
    : ( :columnName (text) :columnType (string) )
  )
  :ICMP_ (
    : ( :columnName (type) :columnType (uint8) )
    : ( :columnName (code) :columnType (uint8) )
    : ( :columnName (checksum) :columnType (uint16) )
    : ( :columnName (id) :columnType (uint16) )
    : ( :columnName (seq) :columnType (uint16) )
  )
  :TPX_ (
    : ( :columnName (data) :columnType (binary) )
  )
  :IMAP_ (
    : ( :columnName (state) :columnType (string) )
    : ( :columnName (line) :columnType (string) )
  )
  :PMAP_ (
    : ( :columnName (xid) :columnType (hex) )
    : ( :columnName (direction) :columnType (uint32) )
    : ( :columnName ("rpc version") :columnType (uint32) )
    : ( :columnName (program) :columnType (uint32) )
    : ( :columnName (version) :columnType (uint32) )
    : ( :columnName (procedure) :columnType (uint32) )
    : ( :columnName (reply) :columnType (uint32) )
    : ( :columnName (accept) :columnType (uint32) )
    : ( :columnName ("portmap program") :columnType (uint32) )
    : ( :columnName ("portmap version") :columnType (uint32) )
    : ( :columnName ("portmap protocol") :columnType (uint32) )
    : ( :columnName ("portmap port") :columnType (uint32) )
  )
  :POP3_ (
    : ( :columnName (state) :columnType (string) )
    : ( :columnName (line) :columnType (string) )
  )
  :SCAN_ (
    : ( :columnName (hits) :columnType (uint32) )
    : ( :columnName (type) :columnType (string) )
    : ( :columnName ("IP/ports") :columnType (string) )
    : ( :columnName ("IP/ports") :columnType (string) )
    : ( :columnName ("IP/ports") :columnType (string) )
    : ( :columnName ("IP/ports") :columnType (string) )
    : ( :columnName ("IP/ports") :columnType (string) )
    : ( :columnName ("IP/ports") :columnType (string) )
    : ( :columnName ("IP/ports") :columnType (string) )
    : ( :columnName ("IP/ports") :columnType (string) )
  )
  :SMTP_ (
    : ( :columnName (state) :columnType (string) )
    : ( :columnName (line) :columnType (string) )
  )
  :TCP_ (
    : ( :columnName ("client state") :columnType (string) )
    : ( :columnName ("server state") :columnType (string) )
    : ( :columnName ("src port") :columnType (uint16) )
    : ( :columnName ("dst port") :columnType (uint16) )
    : ( :columnName (seq) :columnType (uint32) )
    : ( :columnName (ack) :columnType (uint32) )
    : ( :columnName ("header length") :columnType (uint8) )
    : ( :columnName (reserved) :columnType (uint8) )
    : ( :columnName (flags) :columnType (string) )
    : ( :columnName (window) :columnType (uint16) )
    : ( :columnName (checksum) :columnType (hex) )
    : ( :columnName (urgent) :columnType (uint16) )
  )
)
)";

// Hashes the characters of the name up to its NUL, not the pointer, so a name that arrives in a
// request finds the row although it is stored at another address. The second argument is not used.
// A null key would crash in strlen.
uint32_t columnNameHash(const void *key, uintptr_t)
{
    const char *name = static_cast<const char *>(key);
    return zoHash32(name, strlen(name));
}

} // namespace

// Walk the result until columnName is NULL. The enum can't serve as the end mark, because the last
// real row, "comment", carries 60 just like the terminating row.
const ZoConstraintMetaData *zoConstraintGetMetaData(void)
{
    return table;
}

// After the hash exists, the steps share the flag ok: the first failure skips whatever remains and
// leads to one cleanup at the end, so success means that all 53 names went in.
int zoConstraintHashConstruct(ZoHash **hash)
{
    *hash = zoHashConstruct("constraintTypeHash", 15, 2);
    // Nothing has been built yet, and *hash is already NULL, so this path can return without the
    // cleanup below.
    if (*hash == nullptr) {
        META_TRACE(ZO_PRINTER_ERROR, "zoHashConstruct failed\n");
        return -1;
    }
    bool ok = true;
    // Both overrides come before the first insert, so that each row is placed and compared under
    // the same functions that later lookups use. Hashing and comparison have to agree: equal text
    // must give an equal hash, and the comparison must then look at the text too.
    if (zoHashOverrideHashFunc(*hash, columnNameHash) != 0) {
        META_TRACE(ZO_PRINTER_ERROR, "zoHashOverrideHashFunc failed\n");
        ok = false;
    } else if (zoHashOverrideCompFunc(*hash, zoStringHashCompFunc) != 0) {
        META_TRACE(ZO_PRINTER_ERROR, "zoHashOverrideCompFunc failedh\n");
        ok = false;
    }
    // The value stored is the address of the row's enum word, not the number, so a reader must
    // dereference it: "severity" leads to a word holding 26. Testing ok first keeps the loop from
    // starting after a failed override and stops it after a failed insert.
    for (const ZoConstraintMetaData *row = table; ok && row->columnName != nullptr; row++) {
        // The hash never writes through its keys or values.
        if (zoHashInsert(*hash, const_cast<char *>(row->columnName),
                         const_cast<uint32_t *>(&row->constraintEnum)) != 0) {
            META_TRACE(ZO_PRINTER_ERROR, "zoHashInsert() failed\n");
            ok = false;
        }
    }
    // The entries point into the constant table, so only the hash itself has to go. If even that
    // fails it is merely traced, and the caller still gets -1 and NULL.
    if (!ok) {
        if (zoHashDestruct(*hash, nullptr, nullptr) != 0) {
            META_TRACE(ZO_PRINTER_ERROR, "zoHashDestruct() failed\n");
        }
        *hash = nullptr;
        return -1;
    }
    return 0;
}

// Searches the rows in order, which is enough for 53 columns and needs no second hash.
const char *zoConstraintGetName(uint32_t constraintEnum)
{
    for (const ZoConstraintMetaData &row : table) {
        // The name test matters for 60 and for the terminating row: 60 is normally answered by
        // "comment" first, and the test ensures that a row without a name is never returned as
        // NULL.
        if (row.constraintEnum == constraintEnum && row.columnName != nullptr) {
            return row.columnName;
        }
    }
    // Being static, the buffer outlives the call; being thread_local, it can't be overwritten by
    // another thread. Two unknown enums asked for in one expression on one thread would still show
    // the same text, so copy the first if both are needed.
    static thread_local char unknown[ZO_CONSTRAINT_NAME_BUF_LEN];
    // The cast prints large values as negative numbers: 0xFFFFFFFF becomes "-undef-1-". The
    // longest result, for the smallest int, has 18 characters and fits the 64-byte buffer.
    snprintf(unknown, sizeof unknown, "-undef%d-", static_cast<int>(constraintEnum));
    return unknown;
}

namespace
{

// Declared apart from its definition because GCC does not accept the attribute after the parameter
// list of a definition. It makes the compiler check the arguments from the fourth on against the
// format in the third.
int failMeta(char *errorText, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Always returns -1, so that a caller can write the reason and fail in a single return statement.
int failMeta(char *errorText, size_t size, const char *format, ...)
{
    // A caller that wants no text may pass NULL or a size of 0. Otherwise vsnprintf cuts the
    // message to fit and still ends it with a NUL.
    if (errorText != nullptr && size > 0) {
        va_list args;
        va_start(args, format);
        vsnprintf(errorText, size, format, args);
        va_end(args);
    }
    return -1;
}

// One row as a set of leaf values; NULL with the reason in errorText.
ZoSet *rowSet(const ZoConstraintMetaData &row, int flag, char *errorText, size_t size)
{
    ZoSet *mini = zoSetConstruct(nullptr, flag);
    if (mini == nullptr) {
        failMeta(errorText, size, "could not construct mini set");
        return nullptr;
    }
    // Pairs each attribute name with its value so that one loop can insert them and report which
    // one failed.
    const char *attrs[3][2] = {{"columnName", row.columnName},
                               {"columnDesc", row.columnDesc},
                               {"columnType", row.columnType}};
    for (const auto &attr : attrs) {
        // A NULL value leaves the attribute out instead of storing an empty one: "day id" gets
        // columnName and columnType, while "src port" gets columnDesc as well.
        if (attr[1] != nullptr && zoSetInsert(mini, attr[0], attr[1]) != 0) {
            failMeta(errorText, size, "could not insert value %s into meta data field %s\n", attr[1],
                     attr[0]);
            zoSetDestruct(mini);
            return nullptr;
        }
    }
    return mini;
}

} // namespace

// Each set belongs to this function until it is inserted into its parent; from then on destroying
// the parent covers it. Thus every failure path destroys the sets not yet inserted, then response,
// and *set keeps the NULL it got at the start.
int zoGetMetaData(int flag, ZoSet **set, char *errorText, size_t errorTextSize)
{
    *set = nullptr;
    ZoSet *response = zoSetConstruct(nullptr, flag);
    if (response == nullptr) {
        return failMeta(errorText, errorTextSize, "could not construct response set");
    }
    ZoSet *fixed = zoSetConstruct(nullptr, flag);
    if (fixed == nullptr) {
        zoSetDestruct(response);
        return failMeta(errorText, errorTextSize, "could not construct metadata set");
    }
    for (const ZoConstraintMetaData *row = table; row->columnName != nullptr; row++) {
        ZoSet *mini = rowSet(*row, flag, errorText, errorTextSize);
        // rowSet has already written the reason and destroyed its own set, so only the two outer
        // sets remain to be destroyed, and errorText is left as it is.
        if (mini == nullptr) {
            zoSetDestruct(fixed);
            zoSetDestruct(response);
            return -1;
        }
        // The member has no name, so the rows are told apart by position and keep the table's
        // order. A failed insert leaves mini with this function, which is why it is destroyed
        // separately here.
        if (zoSetInsertSet(fixed, nullptr, mini) != 0) {
            zoSetDestruct(mini);
            zoSetDestruct(fixed);
            zoSetDestruct(response);
            return failMeta(errorText, errorTextSize, "could not insert metadata set");
        }
    }
    if (zoSetInsertSet(response, "fixed", fixed) != 0) {
        zoSetDestruct(fixed);
        zoSetDestruct(response);
        return failMeta(errorText, errorTextSize, "could not insert fixed metadata set");
    }
    // Starts as an empty string so that the message below can print it even if the parser leaves
    // no text.
    char parseError[ZOSET_ERROR_TEXT_LEN] = "";
    // By now fixed belongs to response, so a parse failure destroys response alone.
    ZoSet *variable = zoSetFromBuf(variableMetaData, flag, 0, 0, parseError);
    if (variable == nullptr) {
        zoSetDestruct(response);
        return failMeta(errorText, errorTextSize, "could not build variable data set from buffer %s",
                        parseError);
    }
    if (zoSetInsertSet(response, "variable", variable) != 0) {
        zoSetDestruct(variable);
        zoSetDestruct(response);
        return failMeta(errorText, errorTextSize, "could not insert variable metadata set");
    }
    *set = response;
    return 0;
}
