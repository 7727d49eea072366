/*
 * Keeps running counts of the set module's memory, one table row per category, and prints them as
 * a single trace message. An allocation or a free is reported as a count and a unit size and is
 * booked both in its own row and in the total row, so the total never has to be summed up.
 * zoSetMemInit names the rows and zeroes them; bookings made before it still count, under the name
 * "unknown", and are lost when it runs.
 */
#include "mechs/set/zo_set_mem.h"

#include <cstdio>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"

namespace {

// The counters are not synchronised: they are statistics, never a decision.
ZoSetMemUsage table[ZOSET_MEM_CATEGORIES] = {
    {"unknown", 0, 0, 0, 0, 0, 0}, {"unknown", 0, 0, 0, 0, 0, 0}, {"unknown", 0, 0, 0, 0, 0, 0},
    {"unknown", 0, 0, 0, 0, 0, 0}, {"unknown", 0, 0, 0, 0, 0, 0}, {"unknown", 0, 0, 0, 0, 0, 0},
    {"unknown", 0, 0, 0, 0, 0, 0}, {"unknown", 0, 0, 0, 0, 0, 0}, {"unknown", 0, 0, 0, 0, 0, 0},
    {"unknown", 0, 0, 0, 0, 0, 0},
};

constexpr const char *kNames[ZOSET_MEM_CATEGORIES] = {
    "simple hash element", "set",          "ordered hash table", "simple hash buckets",
    "ordered hash iter",   "simple hash iter", "set iterator",   "set name",
    "set temp buffers",    "total",
};

void add(ZoSetMemUsage &row, uint32_t count, uint32_t size)
{
    row.allocs += count;
    row.inUse += count;
    // The peak only rises: booking 3 objects of 24 bytes and freeing 1 leaves 2 in use and 48
    // bytes, with peaks of 3 and 72.
    if (row.inUse > row.peakInUse) {
        row.peakInUse = row.inUse;
    }
    row.bytesInUse += count * size;
    if (row.bytesInUse > row.peakBytesInUse) {
        row.peakBytesInUse = row.bytesInUse;
    }
}

void remove(ZoSetMemUsage &row, uint32_t count, uint32_t size)
{
    row.frees += count;
    row.inUse -= count;
    row.bytesInUse -= count * size;
}

bool validCategory(int category)
{
    return category >= 0 && category < ZOSET_MEM_CATEGORIES;
}

void printReport(ZoPrinterLevel level)
{
    char report[8192];
    size_t used = 0;
    int n = snprintf(report, sizeof report, "Set memory usage detail:\n");
    used = static_cast<size_t>(n);
    for (const ZoSetMemUsage &row : table) {
        // Rows without an allocation are left out, so right after a reset the report is just its
        // heading.
        if (row.allocs == 0 || used >= sizeof report) {
            continue;
        }
        n = snprintf(report + used, sizeof report - used, "%20s: %8d %10d(B) %8d %10d(B) %10d %10d\n",
                     row.name, static_cast<int>(row.inUse), static_cast<int>(row.bytesInUse),
                     static_cast<int>(row.peakInUse), static_cast<int>(row.peakBytesInUse),
                     static_cast<int>(row.allocs), static_cast<int>(row.frees));
        if (n > 0) {
            used += static_cast<size_t>(n);
        }
    }
    ZO_TRACE(setLinkSupport_level, level, "%s", report);
}

} // namespace

void zoSetMemInit(void)
{
    for (int i = 0; i < ZOSET_MEM_CATEGORIES; i++) {
        table[i] = {kNames[i], 0, 0, 0, 0, 0, 0};
    }
}

void zoSetMemAlloc(int category, uint32_t count, uint32_t size)
{
    if (!validCategory(category)) {
        return;
    }
    add(table[category], count, size);
    // The total may itself be passed as a category; this check keeps such a booking from being
    // counted twice.
    if (category != ZOSET_MEM_TOTAL) {
        add(table[ZOSET_MEM_TOTAL], count, size);
    }
}

void zoSetMemFree(int category, uint32_t count, uint32_t size)
{
    if (!validCategory(category)) {
        return;
    }
    remove(table[category], count, size);
    if (category != ZOSET_MEM_TOTAL) {
        remove(table[ZOSET_MEM_TOTAL], count, size);
    }
}

const ZoSetMemUsage *zoSetMemGetUsageTable(void)
{
    return table;
}

void zoSetMemPrintNotice(void)
{
    // At level zero the notice report is not even formatted.
    if (setLinkSupport_level.load(std::memory_order_relaxed) != 0) {
        printReport(ZO_PRINTER_NOTICE);
    }
}

void zoSetMemPrintInfo(void)
{
    printReport(ZO_PRINTER_INFO);
}
