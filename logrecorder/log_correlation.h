// User and address correlation: while recording, which user was seen at
// which source address and from when to when; on request the collected
// pairs go as the set "qyvUpdate" to the profiler manager (location
// "profilerMgrLink", service "profilerReceiverSet") and collection starts
// afresh. Two hashes form a double buffer: the reader thread writes into
// one while a requester empties the other.
#pragma once

#include <cstdint>

#include "foundation/containers/bb_hash.h"
#include "logdb/bv_log.h"
#include "mechs/set/zo_set.h"
#include "net/plug_buff.h"

struct Csp;
struct SyncCmd;

enum : uint32_t {
    CORRELATION_MAX_ENTRIES = 1000,
    CORRELATION_NAME_LEN = 64,
};

struct CorrelationKey {
    uint8_t srcAddrv6[16];
    uint32_t srcAddr;
    char user[CORRELATION_NAME_LEN];
};

struct CorrelationEntry {
    uint32_t startTime;
    uint32_t endTime;
    char role[CORRELATION_NAME_LEN];
};

// Adds or widens the entry of one record in hash.
int setTheCorrelationInfo(bbHash *hash, const BvLog *log);
// Switches the hashes and renders the one filled before as "qyvUpdate";
// ZO_SUCCESS with *set (the caller's) or ZO_FAILURE. Disabled: ZO_SUCCESS
// and no set.
int getTheCorrelationInfo(ZoSet **set);
int outPutCorrelationDataToSet(const void *key, uint32_t keyLength, void *value, uint32_t valueLength,
                               void *set);
int logRecorderCorHashRemoveFunc(const void *key, uint32_t keyLength, void *value,
                                 uint32_t valueLength, int *remove, void *user);
int zoProfilerLogsCmdProcessor(SyncCmd *cmd, void *user, PlugBuff *request, PlugBuff *response);
void *logCorrelationServiceAccept(void *user, PlugBuff *first);
int setupLogDbProfilerLogsService(void *user, Csp *csp);
int printSet4Debug(ZoSet *set);
