// A log query: where to start and stop in the log database, the direction
// of the walk, how many matches to hand back and the constraints a record
// must meet (one column each, "in" or "out" a list of value ranges), with
// the value checks the record test applies, the validity rules of the start
// and stop positions, the time window used to trim days, and a text form
// for traces.
//
// Positions: day 0 with record 0 is the oldest record, day 0xFFFFFFFF with
// record 0xFFFFFFFF the newest; comparisons are unsigned.
//
// No lock: a query belongs to the thread that builds or runs it. The value
// checks only read it and allocate nothing (they run once per record).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/containers/zo_counted_string.h"
#include "foundation/containers/zo_vector.h"
#include "foundation/sys/zo_time.h"

struct ZoLogDbIXOP;
struct ZoLogDbQuery;

// What kind of value a constraint's ranges hold.
enum QueryRangeTag : uint32_t {
    QUERY_RANGE_NONE = 0,
    QUERY_RANGE_UINT32 = 1,
    QUERY_RANGE_UINT16 = 2,
    QUERY_RANGE_UINT8 = 3,
    QUERY_RANGE_STRING = 4,
    QUERY_RANGE_SUBSTRING = 5,
    QUERY_RANGE_TUPLE = 6,
};

enum : uint32_t {
    ZO_LOGDB_QUERY_FORWARD = 0,
    ZO_LOGDB_QUERY_BACKWARD = 1,
    ZO_LOGDB_CONSTRAINT_OUT = 0,
    ZO_LOGDB_CONSTRAINT_IN = 1,
    ZO_LOGDB_TUPLE_MAX_FIELDS = 5,
    ZO_LOGDB_TUPLE_WILDCARD = 0xFFFFFFFF,
    ZO_LOGDB_TIME_RECEIVED_ENUM = 3,
    // Plan flag: the day query scans instead of using the indexes.
    ZO_LOGDB_QUERY_PLAN_NO_INDEX = 2,
    ZO_LOGDB_QUERY_PRINT_LEN = 2048,
};

struct ZoLogDbTuple {
    uint32_t count; // 1 to 5
    uint32_t values[ZO_LOGDB_TUPLE_MAX_FIELDS];
};

// One end of a range. Values and owned objects live apart, so a range
// always frees what it owns whatever its tag says.
struct ZoLogDbRangeSlot {
    uint32_t val;
    ZoString *str;
    ZoLogDbTuple *tuple;
};

struct ZoLogDbRange {
    uint32_t tag; // the constraint's tag when the range was made
    ZoLogDbRangeSlot begin;
    ZoLogDbRangeSlot end;
};

struct ZoLogDbConstraint {
    uint32_t constraintEnum;
    uint32_t rangeTag;
    uint32_t inOut;
    ZoVector *ranges; // "range_v", owned
    ZoLogDbQuery *query;
};

struct ZoLogDbQuery {
    uint8_t direction;
    uint8_t fetchDepth;
    uint32_t numResponses; // 0xFFFFFFFF: all
    uint32_t responses;
    uint32_t companyId;
    ZoDayId startDay;
    uint32_t startRecord;
    ZoDayId stopDay;
    uint32_t stopRecord;
    uint32_t collapseField;
    ZoVector *constraints; // "constraint_v", owned
    // The index plan. The non-indexed vector owns its constraint copies.
    ZoVector *nonIndexed;
    uint32_t planFlags;
    ZoLogDbIXOP *planTop;
};

uint32_t constraintEnumToRangeTag(uint32_t constraintEnum);

ZoLogDbQuery *zoLogDbQueryConstruct(void);
int zoLogDbQueryDestruct(ZoLogDbQuery *query);
ZoLogDbQuery *zoLogDbQueryIndexInit(ZoLogDbQuery *query);
int zoLogDbQueryIndexTransfer(ZoLogDbQuery *from, ZoLogDbQuery *to);
int zoLogDbQueryIndexDestruct(ZoLogDbQuery *query);

void zoLogDbQuerySetCompanyId(ZoLogDbQuery *query, uint32_t companyId);
uint32_t zoLogDbQueryGetCompanyId(const ZoLogDbQuery *query);
void zoLogDbQuerySetNumResponses(ZoLogDbQuery *query, uint32_t n);
uint32_t zoLogDbQueryGetNumResponses(const ZoLogDbQuery *query);
void zoLogDbQuerySetStartDayId(ZoLogDbQuery *query, ZoDayId day);
ZoDayId zoLogDbQueryGetStartDayId(const ZoLogDbQuery *query);
void zoLogDbQuerySetStartRecordId(ZoLogDbQuery *query, uint32_t record);
uint32_t zoLogDbQueryGetStartRecordId(const ZoLogDbQuery *query);
void zoLogDbQuerySetStopDayId(ZoLogDbQuery *query, ZoDayId day);
ZoDayId zoLogDbQueryGetStopDayId(const ZoLogDbQuery *query);
void zoLogDbQuerySetStopRecordId(ZoLogDbQuery *query, uint32_t record);
uint32_t zoLogDbQueryGetStopRecordId(const ZoLogDbQuery *query);
void zoLogDbQuerySetDirEnum(ZoLogDbQuery *query, uint32_t direction);
uint32_t zoLogDbQueryGetDirEnum(const ZoLogDbQuery *query);
uint32_t zoLogDbQueryGetNumConstraints(const ZoLogDbQuery *query);

int zoLogDbQueryGetNthConstraint(const ZoLogDbQuery *query, uint32_t index,
                                 ZoLogDbConstraint **constraint);
int zoLogDbQueryGetConstraint(const ZoLogDbQuery *query, uint32_t constraintEnum,
                              ZoLogDbConstraint **constraint);
ZoLogDbConstraint *zoLogDbConstraintConstruct(ZoLogDbQuery *query);
// A free-standing deep copy (same query pointer, in no query's vector), for
// the plan's non-indexed vector; NULL when memory runs out.
ZoLogDbConstraint *zoLogDbConstraintCopy(const ZoLogDbConstraint *constraint);
// Frees a constraint that is in no query's vector (a copy), with its ranges.
void zoLogDbConstraintDestruct(ZoLogDbConstraint *constraint);
uint32_t zoLogDbConstraintGetEnum(const ZoLogDbConstraint *constraint);
int zoLogDbConstraintSetEnum(ZoLogDbConstraint *constraint, uint32_t constraintEnum);
uint32_t zoLogDbConstraintGetInOut(const ZoLogDbConstraint *constraint);
void zoLogDbConstraintSetInOut(ZoLogDbConstraint *constraint, uint32_t inOut);
uint32_t zoLogDbConstraintGetNumRanges(const ZoLogDbConstraint *constraint);
int zoLogDbConstraintGetNthRange(const ZoLogDbConstraint *constraint, uint32_t index,
                                 ZoLogDbRange **range);
ZoLogDbRange *zoLogDbRangeConstruct(ZoLogDbConstraint *constraint);

int8_t zoLogDbRangeGetStartValInt8(const ZoLogDbRange *range);
int8_t zoLogDbRangeGetEndValInt8(const ZoLogDbRange *range);
uint8_t zoLogDbRangeGetStartValUint8(const ZoLogDbRange *range);
uint8_t zoLogDbRangeGetEndValUint8(const ZoLogDbRange *range);
int16_t zoLogDbRangeGetStartValInt16(const ZoLogDbRange *range);
int16_t zoLogDbRangeGetEndValInt16(const ZoLogDbRange *range);
uint16_t zoLogDbRangeGetStartValUint16(const ZoLogDbRange *range);
uint16_t zoLogDbRangeGetEndValUint16(const ZoLogDbRange *range);
uint32_t zoLogDbRangeGetStartValUint32(const ZoLogDbRange *range);
uint32_t zoLogDbRangeGetEndValUint32(const ZoLogDbRange *range);
ZoString *zoLogDbRangeGetStartValString(const ZoLogDbRange *range);
ZoString *zoLogDbRangeGetEndValString(const ZoLogDbRange *range);
int zoLogDbRangeSetStartValInt8(ZoLogDbRange *range, int8_t value);
int zoLogDbRangeSetEndValInt8(ZoLogDbRange *range, int8_t value);
int zoLogDbRangeSetStartValUint8(ZoLogDbRange *range, uint8_t value);
int zoLogDbRangeSetEndValUint8(ZoLogDbRange *range, uint8_t value);
int zoLogDbRangeSetStartValInt16(ZoLogDbRange *range, int16_t value);
int zoLogDbRangeSetEndValInt16(ZoLogDbRange *range, int16_t value);
int zoLogDbRangeSetStartValUint16(ZoLogDbRange *range, uint16_t value);
int zoLogDbRangeSetEndValUint16(ZoLogDbRange *range, uint16_t value);
int zoLogDbRangeSetStartValUint32(ZoLogDbRange *range, uint32_t value);
int zoLogDbRangeSetEndValUint32(ZoLogDbRange *range, uint32_t value);
// The strings are copied; the caller keeps its own.
int zoLogDbRangeSetStartValString(ZoLogDbRange *range, const ZoString *value);
int zoLogDbRangeSetEndValString(ZoLogDbRange *range, const ZoString *value);
// Tuples, copied likewise (NULL clears the slot).
int zoLogDbRangeSetStartValTuple(ZoLogDbRange *range, const ZoLogDbTuple *value);
int zoLogDbRangeSetEndValTuple(ZoLogDbRange *range, const ZoLogDbTuple *value);
const ZoLogDbTuple *zoLogDbRangeGetStartValTuple(const ZoLogDbRange *range);
const ZoLogDbTuple *zoLogDbRangeGetEndValTuple(const ZoLogDbRange *range);

// 1 when the record's value passes the constraint, 0 when it fails it.
int zoLogDbConstraintCheckValUint32(const ZoLogDbConstraint *constraint, uint32_t value);
int zoLogDbConstraintCheckValUint16(const ZoLogDbConstraint *constraint, uint32_t value);
int zoLogDbConstraintCheckValUint8(const ZoLogDbConstraint *constraint, uint32_t value);
int zoLogDbConstraintCheckValString(const ZoLogDbConstraint *constraint, const char *text);
int zoLogDbConstraintCheckValSubString(const ZoLogDbConstraint *constraint, const char *text);
int zoLogDbConstraintCheckValTuple(const ZoLogDbConstraint *constraint, uint32_t count, uint32_t v0,
                                   uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4);
int zoLogDbConstraintCheckValTupleForSubCategory(const ZoLogDbConstraint *constraint, uint32_t count,
                                                 uint32_t v0, uint32_t v1, uint32_t v2, uint32_t v3,
                                                 uint32_t v4);

int zoLogDbQueryIsValid(const ZoLogDbQuery *query);
int zoLogDbQueryGetStartEndTime(const ZoLogDbQuery *query, uint32_t *start, uint32_t *end,
                                int *found);
char *zoLogDbQueryFormat(const ZoLogDbQuery *query, char *buffer, size_t size);
void zoLogDbQueryPrint(const ZoLogDbQuery *query);
