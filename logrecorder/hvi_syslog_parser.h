// The syslog stream of schema-managed devices: an rpc-reply holding a syslog
// element whose data elements each carry one RFC 5424 line, the priority's
// angle brackets written as character references. The stream arrives in
// chunks cut anywhere, so each device keeps its own incremental expat parser
// in parserTable, keyed by domainId, deviceId and family.
//
// expat keeps every distinct element, attribute and prefix name it has met
// until its parser is freed (a reset keeps them), so what each device's
// parser holds is counted, and a parser that would pass
// HVI_SYSLOG_MAX_PARSER_BYTES is freed and replaced by a fresh one that waits
// for the device's next "<data>".
//
// The map, the parsers and the recorder callback are used from the
// recorder's reader thread only; zoCleanUpParserMap must be serialised with
// it (it runs when a device is deleted).
#pragma once

#include <cstddef>
#include <cstdint>

#include "logrecorder/hvi_syslog_msg.h"

// The longest data element collected; a longer one is dropped whole.
enum : uint32_t { HVI_SYSLOG_MAX_DATA_LEN = 64 * 1024 };
// The most input a device's parser takes in without completing a data
// element; past it the parser is reset as after a broken chunk, so that an
// endless tag, attribute, comment or text cannot grow expat's buffer.
enum : uint32_t { HVI_SYSLOG_MAX_HELD_INPUT = 1024 * 1024 };
// The deepest the stream's elements nest (the synthetic root counted); a
// deeper stream resets the parser likewise.
enum : uint32_t { HVI_SYSLOG_MAX_DEPTH = 64 };
// The most expat may hold for one device's parser: its names, tables and
// buffer. A stream of the usual few names holds its tables and a buffer of
// about twice its chunks, at most some 3 MiB while it grows for a held input
// of HVI_SYSLOG_MAX_HELD_INPUT; expat is refused memory past the bound, and
// the parser is replaced.
enum : uint32_t { HVI_SYSLOG_MAX_PARSER_BYTES = 4 * 1024 * 1024 };

struct XML_ParserStruct;

// Receives each parsed message with the identity of the device it came from.
using HviRecorderCallback = int (*)(HviSyslogMsg *msg, const HviDeviceIdentity *device);

// Per-parser state; the parser's user data.
struct HviParserUserData {
    char *collectName; // the element being collected, or none
    char *watchName;   // "data"
    int inPriority;
    int priorityCaptured;
    int depth;
    HviSyslogMsg msg;
    HviDeviceIdentity device;
    int awaitingData; // set after a re-priming until the next "<data>"
    uint32_t dataCapacity;
    int dataOverflow; // the element outgrew HVI_SYSLOG_MAX_DATA_LEN
    uint32_t priorityLength;
    uint32_t priorityCapacity;
    struct XML_ParserStruct *parser; // the parser this is the user data of
    // Positions in the parser's input since its last reset: all of it, and
    // where the last data element ended.
    uint64_t fedBytes;
    uint64_t lastDataEnd;
};

HviParserUserData *hviParserUserDataConstruct(uint32_t domainId, uint32_t deviceId,
                                              uint32_t family);
void hviParserUserDataDestruct(HviParserUserData *ud);

int initHviSyslogParser(void);
int destructHviSyslogParser(void);
// Only the first registration counts.
int attachRecorderCallback(HviRecorderCallback callback);
// Removes the callback if it is the registered one (its owner is going).
void detachRecorderCallback(HviRecorderCallback callback);

// Feeds one chunk of a device's stream: 0 when it parsed, -1 otherwise (the
// stream goes on with the next chunk). The chunk is fed only up to its
// first NUL within length; its last byte is overwritten with a NUL.
int devDaemonHviLogMsgHandler(uint32_t domainId, uint32_t deviceId, uint32_t family, char *chunk,
                              uint32_t length);
// 0 when the device's parser was removed or there was none, else -1.
int zoCleanUpParserMap(uint32_t domainId, uint32_t deviceId, uint32_t family);
// Parsers held in the map (for the debug console and tests).
uint32_t hviSyslogParserCount(void);
// Bytes expat holds for all the parsers (for the debug console and tests).
size_t hviSyslogParserExpatBytes(void);
// Bytes expat holds for one device's parser; 0 when it has none.
size_t hviSyslogParserExpatBytesOf(uint32_t domainId, uint32_t deviceId, uint32_t family);
// Sets the held-input bound of every parser (HVI_SYSLOG_MAX_HELD_INPUT
// unless set); returns the previous one. For tests that need small streams.
uint32_t hviSyslogParserSetInputBound(uint32_t bytes);
// Sets the bound of what expat may hold for each parser
// (HVI_SYSLOG_MAX_PARSER_BYTES unless set); returns the previous one. For
// tests and the fuzz target.
uint32_t hviSyslogParserSetMemoryBound(uint32_t bytes);
// Makes the next count constructions of a parser's user data fail, as when
// memory runs out (for tests).
void hviSyslogParserFailUserData(uint32_t count);

// Parses msg->data into msg's fields, copying them into scratch (at least
// msg->dataLength + 1 bytes). 0, or -1 when the line is refused.
int zoParseTheSyslogMsg(HviSyslogMsg *msg, char *scratch, size_t scratchSize, int hasPriority);
// Copies up to the next space or the end into out (always terminated) and
// moves the cursor past one space. 0, or -1 when the field did not fit.
int parseSyslogField(const char **cursor, char *out, size_t outSize);
// Copies the structured data ("-" or bracketed elements) into out and moves
// the cursor past it and one space. 0, or -1 for a malformed start or when
// it did not fit.
int zoParseStructuredData(const char **cursor, char *out, size_t outSize);
