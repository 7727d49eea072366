// Log queries from the clients' request sets, and the index plan a query
// runs with: a tree of index operations that yields the record ids of a day
// that can match, built from the constraints the day's field indexes can
// answer.
//
// The plan is only ever a filter: the day query tests every candidate it
// yields against the query's full constraint vector, so a plan that keeps
// too many records costs time, never correctness. A constraint is therefore
// left out of the plan whenever its index form could drop a record that
// meets it (text keys that do not order like their values, "in" constraints
// with a range no key can express, mixed address-family constraints).
#pragma once

#include <cstdint>

#include "logdb/zo_log_db_query.h"

struct ZoSet;
struct ZoHash;

enum : uint32_t {
    ZO_LOGDB_QUERY_TYPE_LIST = 0,
    ZO_LOGDB_QUERY_TYPE_SEARCH = 1,
    ZO_LOGDB_TUPLE_FIELD_MAX = 31,
};

// Process-wide switches, read from the environment once.
extern int logDbQueryTraceConfigured;
extern int logDbIndexingConfigured;
extern int logDbIndexValidationConfigured;

// A new query owned by the caller, or NULL (the refused request is traced).
// A start day or record of 0 means the request supplies it.
ZoLogDbQuery *zoLogDbQueryConstructFromSet(ZoSet *request, uint32_t type, uint32_t companyId,
                                           uint32_t startRecord, ZoDayId startDay,
                                           ZoHash *columnHash);
ZoLogDbTuple *zoLogDbQueryTupleParse(const char *text, uint32_t expectedFields);
int zoLogDbQueryIndexConstruct(ZoLogDbQuery *query);
// Reads the environment switches now if no plan has read them yet.
void zoLogDbQueryReadEnvironment(void);
