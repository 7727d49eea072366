#include "logdb/zo_log_db.h"

#include <sys/stat.h>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_string.h"

#define DB_TRACE(level, ...) ZO_TRACE(logDbLinkSupport_level, level, __VA_ARGS__)

ZoLogDb *zoLogDbConstruct(const char *logDir)
{
    struct stat st;
    if (logDir == nullptr || stat(logDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        DB_TRACE(2, "zoTestDir(%s) failed\n", logDir ? logDir : "(null)");
        return nullptr;
    }
    auto *db = static_cast<ZoLogDb *>(bvCalloc(1, sizeof(ZoLogDb)));
    if (db == nullptr) {
        return nullptr;
    }
    db->logDir = zoStrdup(logDir);
    if (db->logDir == nullptr) {
        DB_TRACE(2, "zoStrdup(\"%s\") failed\n", logDir);
        bvFree(db);
        return nullptr;
    }
    return db;
}

int zoLogDbDestruct(ZoLogDb *db)
{
    if (db == nullptr) {
        return 0;
    }
    bvFree(db->logDir);
    bvFree(db);
    return 0;
}

const char *zoLogDbGetLogDir(const ZoLogDb *db)
{
    return db != nullptr ? db->logDir : nullptr;
}
