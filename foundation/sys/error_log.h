// The error log: the printer back end of a daemon. Each trace line becomes
// one time-stamped line of <base>/var/errorLog/<process>.0, which is rotated
// by size into .1 (newest) to .N (oldest).
#pragma once

#include <cstdint>

#include "foundation/base/printer.h"

enum : uint32_t { ZO_ERR_PRINTER_PATTERN = 0x20040127 };

enum {
    ZO_ERR_PRINTER_WHERE_FILE = 0,
    ZO_ERR_PRINTER_WHERE_STDOUT = 1,
};

// The error log's settings and state, one per process (errPrinter). It sets
// itself up at its first use, keeping settings applied before that.
struct ZoErrPrinter {
    uint32_t pattern;     // ZO_ERR_PRINTER_PATTERN once set up
    uint32_t initialised; // 1 once the defaults are in
    uint32_t errorCount;  // failures opening the file since it was last open: while non-zero
                          // lines are dropped (-1), but for a new try about once a second
    uint32_t where;       // ZO_ERR_PRINTER_WHERE_*
    uint32_t detail;      // 1: lines carry thread, file and line
    int32_t sync;         // non-zero: synchronous writes
    int32_t maxfilesize;  // rotate once the file has grown past this many bytes
    int32_t maxfilenum;   // older files kept
    int32_t descriptor;   // -1 when none is open, 1 for stdout
    int32_t bytes;        // bytes in the current file; 0: not open
};

extern ZoErrPrinter errPrinter;
extern const BvPrinterFuncs daemonPrinterFuncs;

// Applies "name=value,..." (where, sync, maxfilesize, maxfilenum): 0, -1 on
// a bad item (the items before it stay applied), 5 when the text cannot be
// copied. On success the next line re-opens the file with the new settings.
int zoPrinterParseProperties(ZoErrPrinter *printer, const char *properties);
// A consistent copy of the record (it changes under its own lock).
void zoErrPrinterGet(const ZoErrPrinter *printer, ZoErrPrinter *copy);
