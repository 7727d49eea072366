#include "logrecorder/hvi_syslog_parser.h"

#include <expat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/base/hash32.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_string.h"
#include "foundation/containers/bb_hash.h"

namespace {

#define HVI_TRACE(level, ...) ZO_TRACE(hviLogAdaptorLinkSupport_level, level, __VA_ARGS__)

bbHash *parserTable = nullptr;
std::atomic<HviRecorderCallback> recorderCallback{nullptr};
std::atomic<uint32_t> heldInputBound{HVI_SYSLOG_MAX_HELD_INPUT};
std::atomic<uint32_t> parserMemoryBound{HVI_SYSLOG_MAX_PARSER_BYTES};
std::atomic<uint32_t> userDataFailures{0};

// A device's entry in parserTable: its expat parser (none while a
// replacement could not be made), the device it reads for, and what expat
// holds for it.
struct HviSyslogParser {
    XML_Parser parser;
    HviDeviceIdentity device;
    size_t expatBytes;
    // expat was refused memory past the bound; the parser is replaced.
    bool refused;
};

// expat allocates through these, so that what it holds for the devices'
// streams can be told; each block carries its size (the head counted) and
// its parser's entry in front. A parser is used by the reader thread only,
// and the entry it allocates for is the one that thread is feeding.
std::atomic<size_t> expatBytes{0};
thread_local HviSyslogParser *charging = nullptr;

struct BlockHead {
    size_t size;
    HviSyslogParser *owner;
};
constexpr size_t blockHead =
    (sizeof(BlockHead) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
    alignof(std::max_align_t);

// Sets the entry that expat's allocations are counted to while it lives.
class ChargeScope {
public:
    explicit ChargeScope(HviSyslogParser *entry) : saved_(charging) { charging = entry; }
    ~ChargeScope() { charging = saved_; }
    ChargeScope(const ChargeScope &) = delete;
    ChargeScope &operator=(const ChargeScope &) = delete;

private:
    HviSyslogParser *saved_;
};

// False, and the entry marked, when expat would hold more than the bound.
bool withinBound(HviSyslogParser *owner, size_t held, size_t size)
{
    if (owner == nullptr) {
        return true;
    }
    const size_t bound = parserMemoryBound.load();
    if (held > bound || size > bound - held) {
        owner->refused = true;
        return false;
    }
    return true;
}

void *expatMalloc(size_t size)
{
    HviSyslogParser *owner = charging;
    if (size > SIZE_MAX - blockHead ||
        !withinBound(owner, owner ? owner->expatBytes : 0, blockHead + size)) {
        return nullptr;
    }
    auto *block = static_cast<unsigned char *>(bvMalloc(blockHead + size));
    if (block == nullptr) {
        return nullptr;
    }
    const BlockHead head{blockHead + size, owner};
    memcpy(block, &head, sizeof head);
    if (owner != nullptr) {
        owner->expatBytes += head.size;
    }
    expatBytes += head.size;
    return block + blockHead;
}

void *expatRealloc(void *ptr, size_t size)
{
    if (ptr == nullptr) {
        return expatMalloc(size);
    }
    unsigned char *block = static_cast<unsigned char *>(ptr) - blockHead;
    BlockHead head;
    memcpy(&head, block, sizeof head);
    if (size > SIZE_MAX - blockHead ||
        !withinBound(head.owner, head.owner ? head.owner->expatBytes - head.size : 0,
                     blockHead + size)) {
        return nullptr;
    }
    auto *moved = static_cast<unsigned char *>(bvRealloc(block, blockHead + size));
    if (moved == nullptr) {
        return nullptr;
    }
    const size_t old = head.size;
    head.size = blockHead + size;
    memcpy(moved, &head, sizeof head);
    if (head.owner != nullptr) {
        head.owner->expatBytes = head.owner->expatBytes - old + head.size;
    }
    expatBytes += head.size;
    expatBytes -= old;
    return moved + blockHead;
}

void expatFree(void *ptr)
{
    if (ptr == nullptr) {
        return;
    }
    unsigned char *block = static_cast<unsigned char *>(ptr) - blockHead;
    BlockHead head;
    memcpy(&head, block, sizeof head);
    if (head.owner != nullptr) {
        head.owner->expatBytes -= head.size;
    }
    expatBytes -= head.size;
    bvFree(block);
}

const XML_Memory_Handling_Suite expatMemory = {expatMalloc, expatRealloc, expatFree};

constexpr char startPrime[] = "<start> ";
// A parser reset after an error is put back inside a synthetic root as well
// as rpc-reply and syslog: the device's own closing tags then end the
// re-primed elements, and its next rpc-reply parses as a sibling instead of
// as junk after the document element.
constexpr char replyPrime[] =
    "<start> <rpc-reply xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\" "
    "xmlns:pelix=\"http://xml.pelix.net/pelix-os\"> ";
constexpr char syslogPrime[] = "<syslog> ";
constexpr char dataTag[] = "<data>";

struct ParserKey {
    uint8_t bytes[12];
};

ParserKey makeKey(uint32_t domainId, uint32_t deviceId, uint32_t family)
{
    ParserKey k;
    memcpy(k.bytes, &domainId, 4);
    memcpy(k.bytes + 4, &deviceId, 4);
    memcpy(k.bytes + 8, &family, 4);
    return k;
}

uint32_t tableHash(const void *key, uint32_t length)
{
    return zoHash32(key, length);
}

void resetMessage(HviParserUserData *ud)
{
    bvFree(ud->msg.data);
    bvFree(ud->msg.priority);
    memset(&ud->msg, 0, sizeof ud->msg);
    ud->dataCapacity = 0;
    ud->dataOverflow = 0;
    ud->priorityLength = 0;
    ud->priorityCapacity = 0;
    ud->inPriority = 0;
    ud->priorityCaptured = 0;
    bvFree(ud->collectName);
    ud->collectName = nullptr;
}

// Appends to an owned, NUL-terminated text; false when memory runs out.
bool appendOwned(char **text, uint32_t *length, uint32_t *capacity, const char *piece,
                 uint32_t pieceLength)
{
    const uint32_t need = *length + pieceLength + 1;
    if (need > *capacity) {
        uint32_t grown = *capacity ? *capacity : 256;
        while (grown < need) {
            grown *= 2;
        }
        char *bigger = static_cast<char *>(bvRealloc(*text, grown));
        if (bigger == nullptr) {
            return false;
        }
        *text = bigger;
        *capacity = grown;
    }
    memcpy(*text + *length, piece, pieceLength);
    *length += pieceLength;
    (*text)[*length] = '\0';
    return true;
}

void XMLCALL startElement(void *user, const XML_Char *name, const XML_Char **)
{
    auto *ud = static_cast<HviParserUserData *>(user);
    ud->depth++;
    // expat keeps every open element; data elements ending now and then
    // must not let a device nest them without end.
    if (ud->depth > int(HVI_SYSLOG_MAX_DEPTH)) {
        HVI_TRACE(ZO_PRINTER_ERROR,
                  "Syslog stream of device (%u,%u) nests elements deeper than %u; parser "
                  "reset\n",
                  ud->device.domainId, ud->device.deviceId, unsigned(HVI_SYSLOG_MAX_DEPTH));
        XML_StopParser(ud->parser, XML_FALSE);
        return;
    }
    if (strcmp(name, ud->watchName) == 0) {
        bvFree(ud->collectName);
        ud->collectName = zoStrdup(name);
    }
}

// The priority is the text between the first "<" and the ">" that closes
// it. expat hands "&lt;" and "&gt;" over as pieces of their own, but a "<"
// inside CDATA, a literal ">" and the digits come in pieces cut wherever
// the chunks were cut, so the text is read a character at a time: every
// split of the stream then gives the same priority.
void collectPriority(HviParserUserData *ud, const char *s, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        if (!ud->inPriority) {
            const void *open = memchr(s + i, '<', n - i);
            if (open == nullptr) {
                return;
            }
            i = uint32_t(static_cast<const char *>(open) - s);
            ud->inPriority = 1;
            continue;
        }
        if (s[i] == '>') {
            ud->inPriority = 0;
            if (ud->priorityLength > 0) {
                ud->priorityCaptured = 1;
                return;
            }
            continue;
        }
        if (!appendOwned(&ud->msg.priority, &ud->priorityLength, &ud->priorityCapacity, s + i,
                         1)) {
            HVI_TRACE(ZO_PRINTER_ERROR, "Failed to allocate memory\n");
            ud->dataOverflow = 1;
            return;
        }
    }
}

void XMLCALL characterData(void *user, const XML_Char *s, int len)
{
    auto *ud = static_cast<HviParserUserData *>(user);
    if (ud->collectName == nullptr || len <= 0 || ud->dataOverflow) {
        return;
    }
    const auto n = static_cast<uint32_t>(len);
    // The priority lies within the line, so the line's cap bounds it too.
    if (ud->msg.dataLength + n > HVI_SYSLOG_MAX_DATA_LEN) {
        ud->dataOverflow = 1;
        return;
    }
    if (!ud->priorityCaptured) {
        collectPriority(ud, s, n);
        if (ud->dataOverflow) {
            return;
        }
    }
    if (!appendOwned(&ud->msg.data, &ud->msg.dataLength, &ud->dataCapacity, s, n)) {
        HVI_TRACE(ZO_PRINTER_ERROR, "Failed to allocate memory\n");
        ud->dataOverflow = 1;
    }
}

void traceMessage(const HviSyslogMsg *m)
{
    HVI_TRACE(ZO_PRINTER_DEBUG,
              "\n=============JJJJJ Syslog Message ===============\n\n"
              " Timestamp = %d/%d/%d %d:%d:%d \n"
              " Time generated = %d\n"
              " Priority  = %s\n"
              " Severity  = %d\n"
              " Facility  = %d\n"
              " Hostname  = %s\n"
              " APP name  = %s\n"
              " Proc Id   = %s\n"
              " MSGID     = %s\n"
              " Str Data  = %s \n"
              " Details   = %s \n"
              "\n=============End of Data=========\n",
              m->day, m->month, m->year, m->hour, m->minute, m->second,
              int(m->timeGenerated), m->priority ? m->priority : "", int(m->severity),
              int(m->facility), m->hostname, m->appName, m->procId, m->msgId, m->structuredData,
              m->msg);
}

void finishDataElement(HviParserUserData *ud)
{
    const bool priorityClosed = ud->priorityCaptured != 0;
    ud->inPriority = 0;
    ud->priorityCaptured = 0;
    HviSyslogMsg *m = &ud->msg;
    if (!priorityClosed) {
        // Text after a "<" that no ">" closed is no priority.
        bvFree(m->priority);
        m->priority = nullptr;
    }
    if (ud->dataOverflow) {
        HVI_TRACE(ZO_PRINTER_ERROR,
                  "Syslog data longer than %u bytes from device (%u,%u) dropped\n",
                  unsigned(HVI_SYSLOG_MAX_DATA_LEN), ud->device.domainId, ud->device.deviceId);
        resetMessage(ud);
        return;
    }
    const size_t scratchSize = size_t(m->dataLength) + 1;
    char *scratch = static_cast<char *>(bvMalloc(scratchSize));
    if (scratch == nullptr) {
        HVI_TRACE(ZO_PRINTER_ERROR, "Failed to allocate memory\n");
        resetMessage(ud);
        return;
    }
    int hasPriority = 0;
    if (m->priority != nullptr) {
        uint32_t pri = 0;
        for (const char *p = m->priority; *p >= '0' && *p <= '9' && pri < 100000; p++) {
            pri = pri * 10 + uint32_t(*p - '0');
        }
        m->severity = uint16_t(pri & 7);
        m->facility = (pri >> 3) & 0x7F;
        hasPriority = 1;
    }
    if (zoParseTheSyslogMsg(m, scratch, scratchSize, hasPriority) == 0) {
        traceMessage(m);
        const HviRecorderCallback cb = recorderCallback.load();
        if (cb != nullptr) {
            cb(m, &ud->device);
        } else {
            HVI_TRACE(ZO_PRINTER_ERROR, "Recorder Callback is not registered\n");
        }
    } else {
        HVI_TRACE(ZO_PRINTER_ERROR, "zoParseTheSyslogMsg() FAILED dropping the log\n");
    }
    bvFree(scratch);
    resetMessage(ud);
}

void XMLCALL endElement(void *user, const XML_Char *name)
{
    auto *ud = static_cast<HviParserUserData *>(user);
    ud->depth--;
    if (ud->collectName != nullptr && strcmp(name, ud->collectName) == 0) {
        ud->lastDataEnd = uint64_t(XML_GetCurrentByteIndex(ud->parser));
        finishDataElement(ud);
    }
}

void installHandlers(XML_Parser parser, HviParserUserData *ud)
{
    ud->parser = parser;
    XML_SetUserData(parser, ud);
    XML_SetElementHandler(parser, startElement, endElement);
    XML_SetCharacterDataHandler(parser, characterData);
#if XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 6)
    // Every complete message of a chunk must reach the recorder before the
    // next chunk, which may be long in coming.
    XML_SetReparseDeferralEnabled(parser, XML_FALSE);
#endif
}

bool feed(XML_Parser parser, const char *text, size_t length)
{
    if (auto *ud = static_cast<HviParserUserData *>(XML_GetUserData(parser)); ud != nullptr) {
        ud->fedBytes += length;
    }
    // expat takes an int length.
    constexpr size_t piece = size_t(1) << 30;
    do {
        const size_t n = length < piece ? length : piece;
        if (XML_Parse(parser, text, int(n), 0) != XML_STATUS_OK) {
            return false;
        }
        text += n;
        length -= n;
    } while (length > 0);
    return true;
}

HviSyslogParser *entryOf(const void *value)
{
    HviSyslogParser *entry;
    memcpy(&entry, value, sizeof entry);
    return entry;
}

// Frees the entry's parser and its user data; the entry stays.
void freeParser(HviSyslogParser *entry)
{
    if (entry->parser == nullptr) {
        return;
    }
    hviParserUserDataDestruct(static_cast<HviParserUserData *>(XML_GetUserData(entry->parser)));
    XML_ParserFree(entry->parser);
    entry->parser = nullptr;
}

int deleteParser(const void *, uint32_t, void *value, uint32_t, void *)
{
    HviSyslogParser *entry = entryOf(value);
    HVI_TRACE(ZO_PRINTER_INFO, "Delete User Data\n");
    freeParser(entry);
    bvFree(entry);
    return 0;
}

HviParserUserData *constructUserData(const HviDeviceIdentity &device)
{
    for (uint32_t n = userDataFailures.load(); n > 0;) {
        if (userDataFailures.compare_exchange_weak(n, n - 1)) {
            return nullptr;
        }
    }
    return hviParserUserDataConstruct(device.domainId, device.deviceId, device.family);
}

// Gives the entry a new parser primed with "<start> "; false (and the
// entry without a parser) when it cannot be made.
bool startParser(HviSyslogParser *entry)
{
    const ChargeScope scope(entry);
    entry->refused = false;
    XML_Parser parser = XML_ParserCreate_MM("UTF-8", &expatMemory, nullptr);
    if (parser == nullptr) {
        HVI_TRACE(ZO_PRINTER_ERROR, "Couldn't allocate memory for parser\n");
        HVI_TRACE(ZO_PRINTER_ERROR, "constructSyslogXmlParser() FAILED\n");
        return false;
    }
    HviParserUserData *ud = constructUserData(entry->device);
    if (ud == nullptr) {
        HVI_TRACE(ZO_PRINTER_ERROR, "constructParserProp() FAILED\n");
        XML_ParserFree(parser);
        return false;
    }
    installHandlers(parser, ud);
    entry->parser = parser;
    if (!feed(parser, startPrime, sizeof startPrime - 1)) {
        HVI_TRACE(ZO_PRINTER_ERROR, "START Parse error at line %u:\n%s\n",
                  unsigned(XML_GetCurrentLineNumber(parser)),
                  XML_ErrorString(XML_GetErrorCode(parser)));
    }
    // The priming is ours: only the device's input counts against the bound.
    ud->lastDataEnd = ud->fedBytes;
    return true;
}

HviSyslogParser *createParser(const ParserKey &key, uint32_t domainId, uint32_t deviceId,
                              uint32_t family)
{
    auto *entry = static_cast<HviSyslogParser *>(bvCalloc(1, sizeof(HviSyslogParser)));
    if (entry == nullptr) {
        HVI_TRACE(ZO_PRINTER_ERROR, "Couldn't allocate memory for parser\n");
        HVI_TRACE(ZO_PRINTER_ERROR, "constructSyslogXmlParser() FAILED\n");
        return nullptr;
    }
    entry->device = {domainId, deviceId, family};
    if (!startParser(entry)) {
        bvFree(entry);
        return nullptr;
    }
    const int status = bbHashInsert(parserTable, key.bytes, sizeof key.bytes, &entry, sizeof entry);
    if (status != BB_HASH_STATUS_NO_ERRORS) {
        char name[40];
        snprintf(name, sizeof name, "%u,%u,%u", domainId, deviceId, family);
        HVI_TRACE(ZO_PRINTER_ERROR, "bbHashInsert(key='%s', value=parser) failed: %s\n", name,
                  bbHashStatusToStr(status));
        freeParser(entry);
        bvFree(entry);
        return nullptr;
    }
    return entry;
}

// Puts a primed parser inside the stream's elements, waiting for the next
// "<data>".
void primeForData(XML_Parser parser, HviParserUserData *ud)
{
    if (feed(parser, replyPrime, sizeof replyPrime - 1) &&
        feed(parser, syslogPrime, sizeof syslogPrime - 1)) {
        ud->awaitingData = 1;
    }
    ud->lastDataEnd = ud->fedBytes;
}

// Replaces the entry's parser, and all that expat holds for it, by a fresh
// one waiting for the next "<data>". False when none could be made; the
// next chunk tries again.
bool renewParser(HviSyslogParser *entry)
{
    const ChargeScope scope(entry);
    freeParser(entry);
    if (!startParser(entry)) {
        return false;
    }
    primeForData(entry->parser,
                 static_cast<HviParserUserData *>(XML_GetUserData(entry->parser)));
    return true;
}

// The same when expat was refused memory past the bound.
bool replaceParser(HviSyslogParser *entry)
{
    HVI_TRACE(ZO_PRINTER_ERROR,
              "Syslog stream of device (%u,%u) made its parser hold more than %u bytes; "
              "parser reset\n",
              entry->device.domainId, entry->device.deviceId, unsigned(parserMemoryBound.load()));
    return renewParser(entry);
}

// After a parse error: the message being collected is lost, and the parser
// waits inside the stream's elements for the next data element. The device
// comes from the entry: the parser may have lost its user data.
void reprime(HviSyslogParser *entry)
{
    const ChargeScope scope(entry);
    XML_Parser parser = entry->parser;
    auto *old = static_cast<HviParserUserData *>(XML_GetUserData(parser));
    if (!XML_ParserReset(parser, "UTF-8")) {
        HVI_TRACE(ZO_PRINTER_DEBUG, "ERROR in resetting\n");
    }
    hviParserUserDataDestruct(old);
    HviParserUserData *ud = constructUserData(entry->device);
    if (ud == nullptr) {
        HVI_TRACE(ZO_PRINTER_ERROR, "constructParserProp() FAILED\n");
        // Without user data the handlers have nowhere to collect; the
        // parser stays out of them until a later reset succeeds.
        XML_SetUserData(parser, nullptr);
        XML_SetElementHandler(parser, nullptr, nullptr);
        XML_SetCharacterDataHandler(parser, nullptr);
        return;
    }
    installHandlers(parser, ud);
    primeForData(parser, ud);
    // A reset keeps the names expat has met: a parser that cannot take
    // even the priming is replaced.
    if (entry->refused) {
        replaceParser(entry);
    }
}

} // namespace

HviParserUserData *hviParserUserDataConstruct(uint32_t domainId, uint32_t deviceId,
                                              uint32_t family)
{
    auto *ud = static_cast<HviParserUserData *>(bvCalloc(1, sizeof(HviParserUserData)));
    if (ud == nullptr) {
        return nullptr;
    }
    ud->watchName = zoStrdup("data");
    if (ud->watchName == nullptr) {
        bvFree(ud);
        return nullptr;
    }
    ud->device = {domainId, deviceId, family};
    return ud;
}

void hviParserUserDataDestruct(HviParserUserData *ud)
{
    if (ud == nullptr) {
        return;
    }
    resetMessage(ud);
    bvFree(ud->watchName);
    bvFree(ud);
}

int initHviSyslogParser(void)
{
    if (parserTable != nullptr) {
        return 0;
    }
    if (bbHashConstruct(&parserTable, "parserTable", 50) != BB_HASH_STATUS_NO_ERRORS) {
        parserTable = nullptr;
        return -1;
    }
    bbHashOverrideHashFunc(parserTable, tableHash);
    return 0;
}

int destructHviSyslogParser(void)
{
    if (parserTable != nullptr) {
        bbHashDestruct(parserTable, deleteParser, nullptr);
        parserTable = nullptr;
    }
    return 0;
}

int attachRecorderCallback(HviRecorderCallback callback)
{
    HviRecorderCallback none = nullptr;
    recorderCallback.compare_exchange_strong(none, callback);
    return 0;
}

void detachRecorderCallback(HviRecorderCallback callback)
{
    HviRecorderCallback registered = callback;
    recorderCallback.compare_exchange_strong(registered, nullptr);
}

uint32_t hviSyslogParserCount(void)
{
    return parserTable ? bbHashNumElements(parserTable) : 0;
}

size_t hviSyslogParserExpatBytes(void)
{
    return expatBytes.load();
}

size_t hviSyslogParserExpatBytesOf(uint32_t domainId, uint32_t deviceId, uint32_t family)
{
    if (parserTable == nullptr) {
        return 0;
    }
    const ParserKey key = makeKey(domainId, deviceId, family);
    void *value = nullptr;
    uint16_t valueLength = 0;
    if (bbHashFind(parserTable, key.bytes, sizeof key.bytes, &value, &valueLength) !=
        BB_HASH_STATUS_NO_ERRORS) {
        return 0;
    }
    return entryOf(value)->expatBytes;
}

uint32_t hviSyslogParserSetInputBound(uint32_t bytes)
{
    return heldInputBound.exchange(bytes > 0 ? bytes : 1);
}

uint32_t hviSyslogParserSetMemoryBound(uint32_t bytes)
{
    return parserMemoryBound.exchange(bytes);
}

void hviSyslogParserFailUserData(uint32_t count)
{
    userDataFailures.store(count);
}

int devDaemonHviLogMsgHandler(uint32_t domainId, uint32_t deviceId, uint32_t family, char *chunk,
                              uint32_t length)
{
    if (parserTable == nullptr) {
        return -1;
    }
    const ParserKey key = makeKey(domainId, deviceId, family);
    void *value = nullptr;
    uint16_t valueLength = 0;
    HviSyslogParser *entry = nullptr;
    const int found = bbHashFind(parserTable, key.bytes, sizeof key.bytes, &value, &valueLength);
    if (found == BB_HASH_ELEMENT_NOT_FOUND) {
        entry = createParser(key, domainId, deviceId, family);
        if (entry == nullptr) {
            return -1;
        }
    } else if (found != BB_HASH_STATUS_NO_ERRORS) {
        HVI_TRACE(ZO_PRINTER_ERROR, "bbHashfind() FAILED %s\n", bbHashStatusToStr(found));
        return -1;
    } else {
        entry = entryOf(value);
        HVI_TRACE(ZO_PRINTER_DEBUG, "XXXXX Found parser\n");
    }
    const ChargeScope scope(entry);
    if (entry->parser == nullptr && !renewParser(entry)) {
        return -1;
    }
    auto *ud = static_cast<HviParserUserData *>(XML_GetUserData(entry->parser));
    if (ud == nullptr) {
        reprime(entry);
        if (entry->parser == nullptr) {
            return -1;
        }
        ud = static_cast<HviParserUserData *>(XML_GetUserData(entry->parser));
        if (ud == nullptr) {
            return -1;
        }
    }
    if (chunk == nullptr || length == 0) {
        // Nothing to search for the "<data>" a re-primed parser waits for.
        return ud->awaitingData ? -1 : 0;
    }

    // The chunk is a receive buffer and need not hold a NUL at all.
    uint32_t used = length;
    if (const void *nul = memchr(chunk, '\0', length); nul != nullptr) {
        used = uint32_t(static_cast<const char *>(nul) - chunk);
        HVI_TRACE(ZO_PRINTER_ERROR, "Error in buffer: Data length = %d Strlength =  %d\n",
                  int(length), int(used));
    }
    const char *next = chunk;
    size_t left = used;
    // Where the last replacement of the parser resumed: each one moves on.
    const char *resumedAt = nullptr;
    int result = 0;
    for (;;) {
        if (ud->awaitingData) {
            const void *at = memmem(next, left, dataTag, sizeof dataTag - 1);
            if (at == nullptr) {
                return -1;
            }
            ud->awaitingData = 0;
            left -= size_t(static_cast<const char *>(at) - next);
            next = static_cast<const char *>(at);
        }
        if (left == 0) {
            break;
        }
        // Input since the last data element is what expat may be holding
        // in one unfinished token; past the bound the parser starts over.
        const uint64_t held = ud->fedBytes - ud->lastDataEnd;
        const uint32_t bound = heldInputBound.load();
        if (held >= bound) {
            HVI_TRACE(ZO_PRINTER_ERROR,
                      "Syslog stream of device (%u,%u) ran %llu bytes without a complete data "
                      "element; parser reset\n",
                      ud->device.domainId, ud->device.deviceId, (unsigned long long)held);
            reprime(entry);
            ud = entry->parser ? static_cast<HviParserUserData *>(XML_GetUserData(entry->parser))
                               : nullptr;
            if (ud == nullptr || !ud->awaitingData) {
                return -1;
            }
            result = -1;
            continue;
        }
        const size_t n = left < bound - held ? left : size_t(bound - held);
        const uint64_t base = ud->fedBytes;
        const bool parsed = feed(entry->parser, next, n);
        if (entry->refused) {
            // expat would have passed its bound: the parser is replaced,
            // and the stream goes on at the next "<data>" from where expat
            // stopped (a data element it was in the middle of is lost). A
            // refusal before expat took any of the piece, as when its
            // buffer could not grow, resumes at the piece's start.
            size_t resume = n;
            if (!parsed) {
                const XML_Index at = XML_GetCurrentByteIndex(entry->parser);
                resume = 0;
                if (at >= 0 && uint64_t(at) > base) {
                    resume = uint64_t(at) - base < n ? size_t(uint64_t(at) - base) : n;
                }
            }
            if (resumedAt != nullptr && next + resume <= resumedAt) {
                resume = size_t(resumedAt - next) + 1;
            }
            resume = resume < left ? resume : left;
            next += resume;
            left -= resume;
            resumedAt = next;
            result = -1;
            if (!replaceParser(entry)) {
                return -1;
            }
            ud = static_cast<HviParserUserData *>(XML_GetUserData(entry->parser));
            continue;
        }
        if (!parsed) {
            HVI_TRACE(ZO_PRINTER_ERROR, "Parse error at line %u:\n%s\n",
                      unsigned(XML_GetCurrentLineNumber(entry->parser)),
                      XML_ErrorString(XML_GetErrorCode(entry->parser)));
            HVI_TRACE(ZO_PRINTER_ERROR, "Parse Error Data Length = %d , Data = %.*s \n",
                      int(used), int(used), chunk);
            reprime(entry);
            return -1;
        }
        next += n;
        left -= n;
    }
    if (result == 0) {
        if (used > 0) {
            chunk[used - 1] = '\0';
        }
        HVI_TRACE(ZO_PRINTER_INFO, "Length = %d , Data = %s \n", int(used), chunk);
    }
    return result;
}

int zoCleanUpParserMap(uint32_t domainId, uint32_t deviceId, uint32_t family)
{
    if (parserTable == nullptr) {
        return 0;
    }
    const ParserKey key = makeKey(domainId, deviceId, family);
    void *value = nullptr;
    uint16_t valueLength = 0;
    if (bbHashFind(parserTable, key.bytes, sizeof key.bytes, &value, &valueLength) ==
        BB_HASH_ELEMENT_NOT_FOUND) {
        return 0;
    }
    const int status = bbHashRemove(parserTable, key.bytes, sizeof key.bytes, deleteParser, nullptr);
    if (status == BB_HASH_STATUS_NO_ERRORS || status == BB_HASH_ELEMENT_NOT_FOUND) {
        return 0;
    }
    HVI_TRACE(ZO_PRINTER_ERROR, "Cannot remove the parser for KEY(%d,%d)\n", int(domainId),
              int(deviceId));
    return -1;
}

// ---- the RFC 5424 line ----

int parseSyslogField(const char **cursor, char *out, size_t outSize)
{
    const char *p = *cursor;
    size_t n = 0;
    int result = 0;
    while (*p != '\0' && *p != ' ') {
        if (n + 1 < outSize) {
            out[n++] = *p;
        } else {
            result = -1;
        }
        p++;
    }
    if (outSize > 0) {
        out[n] = '\0';
    } else {
        result = -1;
    }
    if (*p == ' ') {
        p++;
    }
    *cursor = p;
    return result;
}

int zoParseStructuredData(const char **cursor, char *out, size_t outSize)
{
    const char *p = *cursor;
    if (*p != '[' && *p != '-') {
        HVI_TRACE(ZO_PRINTER_ERROR, "Error is format of structured Data\n");
        return -1;
    }
    if (outSize < 2) {
        return -1;
    }
    size_t n = 0;
    if (*p == '-') {
        out[n++] = '-';
        p++;
        if (*p == ' ') {
            p++;
        }
        out[n] = '\0';
        *cursor = p;
        return 0;
    }
    while (*p != '\0') {
        char c = *p;
        size_t take = 1;
        // An escaped character never ends the data, so a backslash takes the
        // character after it along ("\]" inside a value, and "\\" before a
        // closing bracket that does end it).
        if (c == '\\' && (p[1] == ']' || p[1] == '\\')) {
            take = 2;
        }
        if (n + take >= outSize) {
            return -1;
        }
        memcpy(out + n, p, take);
        n += take;
        p += take;
        if (take == 1 && c == ']' && *p == ' ') {
            p++;
            break;
        }
    }
    out[n] = '\0';
    *cursor = p;
    return 0;
}

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Decimal digits at p, as many as there are; a value too large for 32 bits
// reads as UINT32_MAX, which every range refuses. False without any digit.
bool readNumber(const char *&p, uint32_t &value)
{
    uint64_t v = 0;
    const char *const from = p;
    for (; isDigit(*p); p++) {
        if (v <= UINT32_MAX) {
            v = v * 10 + uint64_t(*p - '0');
        }
    }
    value = v > UINT32_MAX ? UINT32_MAX : uint32_t(v);
    return p != from;
}

// The fraction's digits, as many as there are: the value keeps the leading
// digits that fit in 32 bits, and digits counts those, so value / 10^digits
// stays the fraction written.
void readFraction(const char *&p, uint32_t &value, uint32_t &digits)
{
    value = 0;
    digits = 0;
    bool full = false;
    for (; isDigit(*p); p++) {
        const uint64_t v = uint64_t(value) * 10 + uint64_t(*p - '0');
        if (full || v > UINT32_MAX) {
            full = true;
            continue;
        }
        value = uint32_t(v);
        digits++;
    }
}

enum class StampResult { ok, badFormat, noStamp };

StampResult parseTimestamp(const char *&p, HviSyslogMsg *m)
{
    uint32_t v[6];
    static constexpr char seps[6] = {'-', '-', 'T', ':', ':', '\0'};
    static constexpr uint32_t lo[6] = {0, 1, 1, 0, 0, 0};
    static constexpr uint32_t hi[6] = {9999, 12, 31, 23, 59, 60};
    for (int i = 0; i < 6; i++) {
        if (!readNumber(p, v[i]) || v[i] < lo[i] || v[i] > hi[i]) {
            return StampResult::badFormat;
        }
        if (i < 5) {
            if (*p != seps[i]) {
                return StampResult::badFormat;
            }
            p++;
        }
    }
    m->year = int(v[0]);
    m->month = int(v[1]);
    m->day = int(v[2]);
    m->hour = int(v[3]);
    m->minute = int(v[4]);
    m->second = int(v[5]);
    m->fraction = 0;
    m->fractionDigits = 0;
    if (*p == '.') {
        p++;
        readFraction(p, m->fraction, m->fractionDigits);
    }
    int32_t offset = 0;
    if (*p == 'Z') {
        m->tzSign = 'Z';
        m->tzHour = 0;
        m->tzMinute = 0;
        p++;
    } else if (*p == '+' || *p == '-') {
        m->tzSign = *p++;
        uint32_t h = 0;
        uint32_t mi = 0;
        if (!readNumber(p, h) || h > 23 || *p != ':') {
            return StampResult::badFormat;
        }
        p++;
        if (!readNumber(p, mi) || mi > 59) {
            return StampResult::badFormat;
        }
        m->tzHour = int(h);
        m->tzMinute = int(mi);
        offset = int32_t(h * 3600 + mi * 60);
        if (m->tzSign == '-') {
            offset = -offset;
        }
    } else {
        return StampResult::noStamp;
    }
    if (*p != ' ') {
        return StampResult::noStamp;
    }
    p++;
    struct tm t = {};
    t.tm_year = m->year - 1900;
    t.tm_mon = m->month - 1;
    t.tm_mday = m->day;
    t.tm_hour = m->hour;
    t.tm_min = m->minute;
    t.tm_sec = m->second;
    m->timeGenerated = uint32_t(int64_t(timegm(&t)) - offset);
    return StampResult::ok;
}

void stampNow(HviSyslogMsg *m)
{
    const time_t now = time(nullptr);
    struct tm t = {};
    localtime_r(&now, &t);
    m->year = t.tm_year + 1900;
    m->month = t.tm_mon + 1;
    m->day = t.tm_mday;
    m->hour = t.tm_hour;
    m->minute = t.tm_min;
    m->second = t.tm_sec;
}

} // namespace

int zoParseTheSyslogMsg(HviSyslogMsg *m, char *scratch, size_t scratchSize, int hasPriority)
{
    if (m->data == nullptr || m->dataLength == 0) {
        HVI_TRACE(ZO_PRINTER_ERROR, "FAILED: Syslog data is null\n");
        return -1;
    }
    const char *p = m->data;
    if (hasPriority) {
        const char *open = strchr(p, '<');
        const char *close = open ? strchr(open, '>') : nullptr;
        if (close == nullptr) {
            return -1;
        }
        p = close + 1;
    }
    if (*p == '\0' || !(*p == '1' || p[1] == ' ')) {
        HVI_TRACE(ZO_PRINTER_ERROR, "Syslog Version is not recognized \n");
        return -1;
    }
    HVI_TRACE(ZO_PRINTER_DEBUG, "JJJJ zoParseTheSyslogMsg protocol version = %c \n", *p);
    p++;
    if (*p != '\0') {
        p++;
    }
    if (!hasPriority) {
        // The fields are read through the scratch buffer, which holds the
        // whole line, before the line's fields are copied into it.
        if (parseSyslogField(&p, scratch, scratchSize) != 0) {
            return -1;
        }
        m->facility = uint32_t(strtoul(scratch, nullptr, 10));
        if (parseSyslogField(&p, scratch, scratchSize) != 0) {
            return -1;
        }
        m->severity = uint16_t(strtoul(scratch, nullptr, 10));
    }
    const StampResult stamp = parseTimestamp(p, m);
    if (stamp != StampResult::ok) {
        m->timeGenerated = 0;
        if (stamp == StampResult::badFormat) {
            HVI_TRACE(ZO_PRINTER_ERROR, " TimeStamp is not in correct format\n");
        }
        HVI_TRACE(ZO_PRINTER_ERROR, "no TIMESTAMP detected!\n");
        stampNow(m);
        return -1;
    }

    char *out = scratch;
    char *const end = scratch + scratchSize;
    const char **fields[4] = {&m->hostname, &m->appName, &m->procId, &m->msgId};
    uint32_t *lengths[4] = {&m->hostnameLength, &m->appNameLength, &m->procIdLength,
                            &m->msgIdLength};
    for (int i = 0; i < 4; i++) {
        if (parseSyslogField(&p, out, size_t(end - out)) != 0) {
            return -1;
        }
        *fields[i] = out;
        *lengths[i] = uint32_t(strlen(out) + 1);
        out += *lengths[i];
    }
    if (zoParseStructuredData(&p, out, size_t(end - out)) != 0) {
        return -1;
    }
    m->structuredData = out;
    m->structuredDataLength = uint32_t(strlen(out) + 1);
    out += m->structuredDataLength;
    const size_t rest = strlen(p);
    if (rest + 1 > size_t(end - out)) {
        return -1;
    }
    memcpy(out, p, rest + 1);
    m->msg = out;
    m->msgLength = uint32_t(rest);
    return 0;
}
