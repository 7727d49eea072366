/*
 * Keeps one process-wide table behind a mutex, so that racing first callers share one
 * construction.
 */
#include "mechs/util_cmd_table.h"

#include <mutex>

ZoCmdTable *zoUtilityCommandTbl(void)
{
    static std::mutex made;
    static ZoCmdTable *table = nullptr;
    std::lock_guard<std::mutex> guard(made);
    if (table == nullptr) {
        table = zoCmdTableConstruct("util");
    }
    return table;
}
