// The log column table: every property of a stored log that a query can
// constrain or a client can show, with the constraint enum by which
// queries, constraints and the record test name it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/containers/zo_hash.h"
#include "mechs/set/zo_set.h"

struct ZoConstraintMetaData {
    const char *columnName; // what clients and requests use; the hash key
    const char *columnDesc; // a longer label, or NULL
    const char *columnType; // a type word for clients only
    uint32_t constraintEnum;
};

enum : uint32_t {
    ZO_CONSTRAINT_NUM_COLUMNS = 53,
    ZO_CONSTRAINT_COMMENT_ENUM = 60,
    ZO_CONSTRAINT_NAME_BUF_LEN = 64,
};

// The table: 53 rows and a terminating row without a name (enum 60).
const ZoConstraintMetaData *zoConstraintGetMetaData(void);

// "constraintTypeHash": column name to a pointer to the row's enum word,
// both pointing into the constant table. 0 with *hash set, or -1 with
// *hash NULL (a partial hash is never handed out). The caller destroys it.
int zoConstraintHashConstruct(ZoHash **hash);

// The column name of an enum, or "-undef<enum>-" in a buffer of the calling
// thread that its next unknown enum overwrites.
const char *zoConstraintGetName(uint32_t constraintEnum);

// The table and the variable-data columns as one set: "fixed" with one
// anonymous member per row, "variable" with one attribute per
// variable-data kind. 0 with *set stored (the caller destroys it), or -1
// with the reason in errorText (cut to errorTextSize).
int zoGetMetaData(int flag, ZoSet **set, char *errorText, size_t errorTextSize);
