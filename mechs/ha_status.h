// HA status: whether this server runs as one node of a high-availability
// pair and, if so, whether it is the active node. The suite's HA server
// owns that decision and publishes it in a small fixed-width status file
// ("<base>/../HaSvr/var/haStatus.txt"); this module reads the file again at
// every query. It also keeps the HA server's three flag files (database out
// of sync with the peer, database panic, failover in progress) and carries
// the status-file writer that the HA server uses.
//
// Status file: a self record of 100 characters, then optionally "\n", a
// peer record of 100 characters and "\n". A record is five fields of
// exactly 20 characters, right-aligned ("%20s%20u%20s%20s%20s"); only the
// state field is interpreted.
//
// Module state is process-wide and unlocked: one caller at a time.
#pragma once

#include <cstdint>
#include <ctime>

enum : unsigned { HA_STATUS_FIELD_MAX = 20, HA_STATUS_RECORD_LEN = 100 };

struct HaStatusRecord {
    char label[HA_STATUS_FIELD_MAX + 1];
    uint32_t number;
    char state[HA_STATUS_FIELD_MAX + 1];
    char noteA[HA_STATUS_FIELD_MAX + 1];
    char noteB[HA_STATUS_FIELD_MAX + 1];
};

extern const char haStatusLinkSupport_version[];

// The module template: the first init initialises mechs and then sys and
// runs haStatusStartup; the last exit runs haStatusShutdown and then exits
// mechs and sys. Start-up and shut-down have nothing to do.
int haStatusLinkSupport_init(char **argv);
int haStatusLinkSupport_exit(void);
int haStatusStartup(void);
int haStatusShutdown(void);

// Queries; each reads the status file first.
// 1 when the file exists: a whole self record, or a file that exists but
// does not (yet) hold one. A missing file means a non-HA installation.
int isHaConfigured(void);
// 0 when the self record's state is "standby" or "error", and also when the
// file exists but holds no whole self record (a node that cannot confirm it
// is active must not act as the active node); else 1, so a node without HA
// counts as active.
int isHaActive(void);
// 0 when the peer record's state is "timed-out(error)" or "error"; else 1,
// also without a peer record.
int isHaConnectedWithPeer(void);
// The records of the last read, or NULL when it did not fill them. They do
// not read the file.
HaStatusRecord *getSelfStatus(void);
HaStatusRecord *getPeerStatus(void);
// The read itself.
void refreshHaStatus(void);

// The module's shared descriptor. Mode 1 opens the status file for writing
// (created when absent, never truncated, so a reader never meets a cut
// file); any other mode opens it for reading when it is a regular file.
void initHaStatusStorage_(int mode);
void initHaStatusStorage(void);
void cleanupHaStatusStorage(void);
// Replaces the status file as a whole (temporary file, then rename): with a
// null peer the file holds the self record alone, so an earlier peer
// record does not survive.
void updateHaStatus(const HaStatusRecord *self, const HaStatusRecord *peer);

// Flag files. The tests give 1 when the file exists as a regular file.
int haDbIsLocalDbDirty(void);
int haDbIsLocalDbPanic(void);
int haIsInFailover(void);
// 0 on success, -1 on failure; a set flag that is already set gives 1.
int haDbSetDirtyFlag(void);
int haDbClearDirtyFlag(void);
int haDbSetPanicFlag(void);
int haDbClearPanicFlag(void);
int haSetFailoverFlag(void);
int haClearFailoverFlag(void);
// Modification time of the dirty flag file; the current time when the flag
// is not set or its status cannot be read.
time_t haDbDirtyFlagTimeStamp(void);
