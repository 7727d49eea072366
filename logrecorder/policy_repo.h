// Policy tuple repair: devices report the rule that matched in their own
// numbering (policy hash, rulebase, domain); the database manager
// ("setDbManager" at "myGuiSvr") knows which rule domain, version, policy
// id, rule id, action and zones belong to it. The tuples are cached in the
// recorder's tables, filled by blocking queries from the reader thread, and
// the repair rewrites a record's fields before it is stored.
//
// Update notifications arrive through the service "LogTupleRepair" on a
// pool thread and wait in the policy repository (newest first, at most
// POLICY_REPOSITORY_MAX_SETS, the oldest dropped beyond) until the next
// repair runs them; each keeps only the device reference it names, and a
// device already waiting is not queued twice. The repository's mutex is
// held across the queries that a run makes.
//
// Queries use a time-out of their own; a device (or TPX policy name) whose
// query got no answer is not asked again for LOG_RECORDER_QUERY_RETRY_SECS,
// so that a silent database manager costs one time-out per device and
// interval rather than one per record.
#pragma once

#include <cstdint>

#include "foundation/containers/bb_hash.h"
#include "foundation/containers/zo_chain.h"
#include "foundation/sys/zo_mutex.h"
#include "logdb/bv_log.h"
#include "mechs/set/zo_set.h"
#include "session/csp.h"
#include "session/sync_api.h"

enum : uint32_t {
    POLICY_LOOKUP_NONE = 0,
    POLICY_LOOKUP_LOADED = 2,
    POLICY_ZONE_LEN = 64,
    LOG_RECORDER_QUERY_TIMEOUT_MSECS = 5000,
    LOG_RECORDER_QUERY_RETRY_SECS = 60,
    // TPX names held back from a new search at once: devices choose the
    // names, so the expired ones go first and beyond that none is held.
    LOG_RECORDER_TPX_HELD_MAX = 1000,
    LOG_RECORDER_QUERY_TEXT_MAX = 8191,
    // Update sets waiting in the repository at most; beyond, the oldest is
    // dropped.
    POLICY_REPOSITORY_MAX_SETS = 4096,
    // A device reference is read from at most this many characters of a
    // name; a waiting notification keeps no more of it.
    POLICY_DEVICE_REF_MAX = 255,
};

struct PolicyTupleKey {
    uint32_t deviceDomainId;
    uint32_t deviceId;
    uint32_t rulebase;
    uint32_t policyHash;
};

struct PolicyTupleEntry {
    uint32_t ruleDomainId;
    uint32_t domainVersion;
    uint32_t policyId;
    uint32_t rulebase;
    uint32_t ruleId;
    uint32_t action;
    char srcZone[POLICY_ZONE_LEN];
    char dstZone[POLICY_ZONE_LEN];
};

struct RecorderDeviceEntry {
    uint32_t deviceFamily;
    uint32_t policyLookupState;
    // Until then (recorder clock) a query for this device that got no
    // answer is not repeated; 0 when none is pending.
    uint32_t retryAfter;
};

struct TpxPolicyEntry {
    uint32_t policyId;
    uint32_t domainId;
};

// One queued update set on its chain link (the link's payload).
struct RepositoryLink {
    ZoChain link;
    ZoSet *set;
};

struct PolicyRepository {
    uint32_t count;
    ZoChain head; // payload: the placeholder set
};
extern PolicyRepository *policyRepository;
extern ZoMutex *policyRepositoryMutex;

int policyRepositoryConstruct(void);
int policyRepositoryDestruct(PolicyRepository *repository);
int policyRepositoryInsert(ZoSet *set);
int policyRepositoryLookup(void);

int queryPolicylookupTable(uint32_t domainId, uint32_t deviceId, uint32_t state);
int logRecorderPreloadPolicylookup(void);
int policyTableEntryInsert(bbHash *table, PolicyTupleKey key, PolicyTupleEntry entry);
PolicyTupleEntry *policyTableLookup(uint32_t deviceDomainId, uint32_t deviceId, uint32_t rulebaseId,
                                    uint32_t policyHash, uint32_t *state);
int queryPolicyTable(uint32_t domainId, const char *policyName);
TpxPolicyEntry *tpxPolicyNameLookup(const char *policyName);
int logRecorderRegisterDevice(uint32_t domainId, uint32_t deviceId);
int parseDeviceRef(const char *text, uint32_t *domainId, uint32_t *deviceId);
// Loads the device sets of a policylookup reply's "response" member.
int processPolicyTuplesForDevices(ZoSet *response);

int setupLogTupleRepairService(void *user, Csp *csp);
void *logTupleRepairServiceAccept(void *user, PlugBuff *first);
int logDbTupleRepairSetHandler(SyncCmd *cmd, void *user, ZoSet *request, ZoSet **reply);
int bbDelFunc(const void *key, uint32_t keyLength, void *value, uint32_t valueLength, void *user);

// The repair of a binary record whose family and domain are settled.
// hasSource: the record came with a device-broker identity;
// ownDomainNonZero: its own deviceDomainId was not 0 before settling.
void repairBvLogPolicy(BvLog *log, int hasSource, int ownDomainNonZero);
// The repair of a record made from a syslog message; policyName is the
// converted "policy-name" parameter or NULL.
void repairSyslogPolicy(BvLog *log, uint32_t domainId, uint32_t deviceId, const char *policyName);

// The way requests reach the database manager: the reply, or NULL when
// none came (the caller destroys both sets). The default sends through the
// synchronous command API on the processor given to
// setupLogTupleRepairService or logRecorderSetDbCsp.
using LogRecorderDbQueryFn = ZoSet *(*)(ZoSet *request, void *user);
void logRecorderSetDbQuery(LogRecorderDbQueryFn fn, void *user);
void logRecorderSetDbCsp(Csp *csp);
void logRecorderSetDbQueryTimeout(uint32_t milliseconds);
