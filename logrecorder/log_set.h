// The set form of a stored log, as the log manager's clients receive it:
// "fixedData", a row of 55 unnamed values read by position, and for the
// variable-data kinds that have a name, "variableDataType" and
// "variableData" with the kind's fields by name.
//
// Every value is a leaf of set text, which cannot carry a value that ends
// in a backslash: such values lose their trailing backslashes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "logdb/bv_log_db_day.h"

struct ZoSet;

enum : uint32_t {
    ZO_LOG_SET_FIXED_COLUMNS = 55,
};

// Appends the log's set to logs as an unnamed member. 0, or -1 when the log
// could not be added (logs is then unchanged). The log must stay mapped
// while it runs.
int zoLogDbUtilsAppendLogToSet(ZoSet *logs, const BvLogDbLog *log);

// The type text of a variable-data kind ("FTP_"), or NULL for a kind shown
// without variable data.
const char *zoLogDbUtilsVarDataTypeText(uint32_t varDataEnum);
