// Memory-accounting table of the set module: one row per category of object
// with six counters. The debug console's memory module reports it.
#pragma once

#include <cstdint>

enum ZoSetMemCategory {
    ZOSET_MEM_SHASH_ELEMENT = 0,
    ZOSET_MEM_SET = 1,
    ZOSET_MEM_OHASH_TABLE = 2,
    ZOSET_MEM_SHASH_BUCKETS = 3,
    ZOSET_MEM_OHASH_ITER = 4,
    ZOSET_MEM_SHASH_ITER = 5,
    ZOSET_MEM_SET_ITER = 6,
    ZOSET_MEM_SET_NAME = 7,
    ZOSET_MEM_TEMP_BUFFERS = 8,
    ZOSET_MEM_TOTAL = 9,
    ZOSET_MEM_CATEGORIES = 10,
};

struct ZoSetMemUsage {
    const char *name;
    uint32_t allocs;
    uint32_t frees;
    uint32_t inUse;
    uint32_t peakInUse;
    uint32_t bytesInUse;
    uint32_t peakBytesInUse;
};

void zoSetMemInit(void);
void zoSetMemAlloc(int category, uint32_t count, uint32_t size);
void zoSetMemFree(int category, uint32_t count, uint32_t size);
// ZOSET_MEM_CATEGORIES rows, in category order.
const ZoSetMemUsage *zoSetMemGetUsageTable(void);
void zoSetMemPrintNotice(void);
void zoSetMemPrintInfo(void);
