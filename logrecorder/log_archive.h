// The log manager's long jobs over the day directories of the log
// directory: archive, purge and archive-and-purge of a date range,
// retrieval of archived days, removal of one day; and the pieces the
// automatic removals (online retention, disk management) share with them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/sys/zo_time.h"

struct SyncCmd;
struct ZoSet;

// The day id of a name of exactly eight decimal digits, else 0.
ZoDayId dayIdFromName(const char *name);

// One archive, purge or archive-and-purge job. Always 0: the outcome is
// the text and, with directive set, the result set in *result.
int handleLogMgrRequest(SyncCmd *cmd, ZoSet *request, char *text, size_t textSize, int diskMode,
                        uint32_t availableSpace, ZoSet **result, const char *jobId, int directive);
// Brings the archive files named in the request back into the log
// directory. Always 0; the result set in *result.
int retrieveArchivedLogs(SyncCmd *cmd, ZoSet *request, char *text, size_t textSize, ZoSet **result,
                         const char *jobId);
// Removes the day named by the leaf "day" of set: 0, or -1 with the text.
int deleteLogDay(ZoSet *set, char *text, size_t textSize);

// Size in bytes of a file or directory tree; symbolic links count as
// themselves, never as what they name.
uint64_t getPathSize(const char *path);

// The tar listing ("tar -tv") of an archive of day is acceptable: regular
// files and directories only, all under "<day>/". Used before unpacking.
bool logArchiveListingOk(const char *listing, size_t length, ZoDayId day);
// An archive whose listing is longer than this is refused unread: no
// member it names is unpacked.
inline constexpr size_t LOG_ARCHIVE_LISTING_LIMIT = size_t{64} << 20;
// Sets that bound (0: LOG_ARCHIVE_LISTING_LIMIT again); for tests.
void logArchiveSetListingLimit(size_t bytes);
