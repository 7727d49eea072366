// Syslog messages of schema-managed devices carry their facts as a msgid
// and as structured-data parameters. Per device family, a field-mapping file
// (loaded at start-up) maps parameter names onto record fields and msgids
// onto category, subcategory and action; the converter applies them to the
// binary log record being built.
//
// The tables are read-only after loading. The lookup caches are plain
// globals, so conversions run on one thread only (the recorder's reader).
#pragma once

#include <cstddef>
#include <cstdint>

#include "logdb/bv_log.h"

// The record a syslog message is converted into. The caller attaches the
// header, NAT, accounting and the four IPv6 areas to log, and owns the misc
// buffer in which the misc text is kept (none: the misc slot may only adopt
// one value).
struct HviSyslogRecord {
    BvLog *log;
    char *miscBuf;
    uint32_t miscBufSize;
};

// Stores value into the record; 0, or -1 for a value the field refuses.
// String fields keep pointers into value, which must outlive the record.
using HviFieldSetter = int (*)(char *value, HviSyslogRecord *rec);

struct HviFieldSetterEntry {
    const char *name; // the field name mapping files use
    HviFieldSetter setter;
};

enum : uint32_t { HVI_NUM_FIELD_SETTERS = 37, HVI_MAX_FIELD_TAG_LEN = 55, HVI_MAX_ADDR_TEXT_LEN = 155 };
extern const HviFieldSetterEntry hviFieldSetters[HVI_NUM_FIELD_SETTERS];

struct HviCatSubCatEntry {
    uint32_t category;
    uint32_t subcategory;
    uint8_t hasAction;
    uint8_t action;
};

// Table types under "DeviceTypeMap".
enum : uint32_t { HVI_FIELD_TABLE = 0, HVI_CATEGORY_TABLE = 1 };

// Builds the tables and loads the mapping file of each family; -1 only when
// a top table or the file parser cannot be made.
int initializeSyslogConverter(void);
int destructSyslogConvertor(void);
int initXmlFileParser(void);
int converterStartup(void);
int converterShutdown(void);

// 0 when a setter ran (whatever it returned), -1 when the family has no
// field table or the name no mapping.
int syslogToBvLog(const char *name, HviSyslogRecord *rec, char *value, uint32_t family);
// 0 (an unknown msgid gives category 0, subcategory 0, action 8), or -1
// when the family has no category table.
int msgIdToBvLog(const char *msgId, HviSyslogRecord *rec, uint32_t family);

// Hands value and an empty record (header, NAT and accounting attached) to
// callback when one is given; 1.
int printTheData(char *value, void *ignored, HviFieldSetter callback);

// The mapping file of a family under BVROOT (or the default root); 0, or -1
// for a family without a file or a path that does not fit.
int hviMappingFilePath(uint32_t family, char *out, size_t outSize);
// Entries loaded for a family: 0 with both counts, -1 when it has no mapping.
int hviMappingCounts(uint32_t family, uint32_t *fields, uint32_t *catSubCats);
