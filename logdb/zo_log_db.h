// The log database: one log directory of day directories, and the entry
// points through which the rest of the system reaches stored logs.
#pragma once

#include <cstdint>

struct ZoLogDb {
    char *logDir; // owned copy
};

// NULL when the directory does not exist or memory runs out.
ZoLogDb *zoLogDbConstruct(const char *logDir);
int zoLogDbDestruct(ZoLogDb *db);
const char *zoLogDbGetLogDir(const ZoLogDb *db);
