// The files of one day directory of the log database, as every process of
// the suite that writes or reads a day shares them.
//
// A day lives in "<logDir>/<dayId>". Each of its files but the index files
// starts with a 12-byte header: the file's kind and the format version in
// network order, then the byte-order mark 0x12345678 in the writer's host
// order. Everything behind the header is host order; a file of the other
// byte order is refused, never converted.
#pragma once

#include <cstdint>
#include <sys/types.h>

enum : uint32_t {
    ZO_LOGDB_VER = 0x20031106,
    ZO_LOGDB_BYTE_ORDER_MARK = 0x12345678,
    ZO_LOGDB_DAY_FILE_HEADER_LEN = 12,
    BV_LOG_DB_RECORD_LEN = 100,
    BV_LOG_DB_DEDUP_RECORD_LEN = 12,
    ZO_LOGDB_NUM_LOGS_FILE_LEN = 28,
    ZO_LOGDB_NUM_LOGS_FILE_OLD_LEN = 24, // without addrDataFileNum
    // Paths of day directories and their files, NUL included.
    ZO_LOGDB_PATH_LEN = 256,
    // Numbered files: logs.0 to logs.254, and the same for varData.
    ZO_LOGDB_MAX_FILE_NUM = 254,
    ZO_LOGDB_RECORDS_PER_LOGS_FILE = 1u << 24,
    ZO_LOGDB_VAR_DATA_TRANSIT = 0x7FF44000,
    ZO_LOGDB_ADDRS_PER_ADDR_FILE = 65536,
    ZO_LOGDB_WALKER_DATA_LIMIT = 0xFFFFF000,
    ZO_LOGDB_WALKER_DATA_FILES = 4,
    // A var-block section or var-block string the record does not have.
    ZO_LOGDB_NO_OFFSET = 0xFFFF,
    ZO_LOGDB_DAY_DIR_MODE = 0750,
    ZO_LOGDB_DAY_FILE_MODE = 0600,
};

// Kinds, the first word of a day file's header.
enum ZoLogDbFileId : uint32_t {
    ZO_LOGDB_NUM_LOGS_FILE_ID = 2,
    ZO_LOGDB_LOGS_FILE_ID = 3,
    ZO_LOGDB_COMBO_STR_FILE_ID = 4,
    ZO_LOGDB_VAR_DATA_FILE_ID = 5,
    ZO_LOGDB_PACKET_DATA_FILE_ID = 7,
    ZO_LOGDB_ADDR_DATA_FILE_ID = 8, // also walkerData.<N>
    ZO_LOGDB_COMMENTS_FILE_ID = 11,
};

// Results of opening a day file.
enum ZoLogDbDayFileStatus {
    ZO_LOGDB_DAY_FILE_OK = 0,
    ZO_LOGDB_DAY_FILE_IO_ERROR = 1,    // can't be opened, sized, read or written
    ZO_LOGDB_DAY_FILE_BAD_VERSION = 2, // another format version
    ZO_LOGDB_DAY_FILE_BAD_KIND = 3,    // wrong kind, or the other byte order
};

// A stored record: one 100-byte slot of a logs file, host order.
struct BvLogDbRecord {
    uint32_t timeReceived;
    uint8_t coreData[44]; // the decoded log's header, IPv6 address words replaced
    uint16_t varDataFileNum;
    uint16_t varLenLow;
    uint32_t varOffset;
    uint16_t natOffset;
    uint16_t acctOffset;
    uint16_t packetOffset;
    uint16_t varDataOffset;
    uint16_t roleOffset;
    uint16_t uriOffset;
    uint16_t miscOffset;
    uint16_t varLenHigh;
    uint32_t userComboOffset;
    uint32_t srcZoneComboOffset;
    uint32_t dstZoneComboOffset;
    uint32_t srcIfComboOffset;
    uint32_t dstIfComboOffset;
    uint32_t commentOffset;
    // The record's addrData number; a walkerData reference once the record
    // carries hasDeDupData.
    uint32_t addrDataFileNum;
};

// The numLogs file's words behind its header.
struct ZoLogDbNumLogs {
    uint32_t numLogs;
    uint32_t numLogsCopy;
    uint32_t varDataFileNum;
    uint32_t addrDataFileNum;
};

// A walkerData entry.
struct BvLogDbDeDupRecord {
    uint32_t dayId;
    uint32_t recordId;
    uint32_t repeatTotal;
};

// ---- byte layouts ----

void zoLogDbDayFileHeaderWrite(uint8_t out[ZO_LOGDB_DAY_FILE_HEADER_LEN], uint32_t kind);
void bvLogDbRecordWrite(const BvLogDbRecord *rec, uint8_t out[BV_LOG_DB_RECORD_LEN]);
void bvLogDbRecordRead(const uint8_t in[BV_LOG_DB_RECORD_LEN], BvLogDbRecord *rec);
// The whole numLogs file (28 bytes, header included).
void zoLogDbNumLogsWrite(const ZoLogDbNumLogs *n, uint8_t out[ZO_LOGDB_NUM_LOGS_FILE_LEN]);
// From a numLogs file of 24 or 28 bytes (header included); -1 for another size.
int zoLogDbNumLogsRead(const uint8_t *in, uint32_t length, ZoLogDbNumLogs *n);
void bvLogDbDeDupRecordWrite(const BvLogDbDeDupRecord *d, uint8_t out[BV_LOG_DB_DEDUP_RECORD_LEN]);
void bvLogDbDeDupRecordRead(const uint8_t in[BV_LOG_DB_DEDUP_RECORD_LEN], BvLogDbDeDupRecord *d);

// Record id r lives in logs.<r >> 24> at 12 + 100 * (r & 0xFFFFFF).
inline uint32_t zoLogDbRecordFileNum(uint32_t recordId)
{
    return recordId >> 24;
}
inline uint32_t zoLogDbRecordFileOffset(uint32_t recordId)
{
    return ZO_LOGDB_DAY_FILE_HEADER_LEN + BV_LOG_DB_RECORD_LEN * (recordId & 0xFFFFFF);
}
// Length of the record's var block: the low half alone when the packet
// section starts the block.
uint32_t bvLogDbRecordVarLen(const BvLogDbRecord *rec);

// ---- paths ----
// Each formats into buf and fails (-1, traced) when the path does not fit:
// nothing is ever opened, created or removed under a shortened path.

// "<logDir>/<dayId>"
int zoLogDbDayDirPath(const char *logDir, uint32_t dayId, char *buf, size_t size);
// "<dayDir>/<name>"
int zoLogDbDayFilePath(const char *dayDir, const char *name, char *buf, size_t size);
// "<dayDir>/<name>.<number>"
int zoLogDbDayNumberedFilePath(const char *dayDir, const char *name, uint32_t number, char *buf,
                               size_t size);

// ---- operations ----

// Creates the day directory (mode 0750); an existing directory is fine.
int zoLogDbDayMakeDir(const char *dayDir);

// Opens one day file read-write (created with mode 0600 when asked) and
// writes or tests its header. The descriptor, positioned behind the header,
// or 0 with *status saying why. A file shorter than its header is given a
// fresh one.
int zoLogDbDayOpenFile(const char *path, uint32_t kind, int create, int *status);
// Closes a descriptor of zoLogDbDayOpenFile; 0 and -1 are ignored.
void zoLogDbDayCloseFile(int fd);
// Day-file descriptors open now, and the most ever open at once.
uint32_t zoLogDbDayOpenFileCount(void);
uint32_t zoLogDbDayOpenFileHighMark(void);

// The day's record count from the sizes of logs.0 to logs.254 (missing
// numbers skipped). 0 or -1.
int zoLogDbDayCalcNumLogs(const char *dayDir, uint32_t *count);

// A day with a small file (numLogs, comboStrings, comments) of another
// version leaves the database without losing a byte: its directory is
// renamed to "<dayDir>.badversion", or ".badversion.<n>" when that is
// taken, never over an existing name. 0 or -1.
int zoLogDbDayQuarantine(const char *dayDir, char *newPath, size_t newPathSize);

static_assert(sizeof(BvLogDbRecord) == BV_LOG_DB_RECORD_LEN && sizeof(BvLogDbDeDupRecord) == 12);
