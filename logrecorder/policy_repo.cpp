/*
 * Fills in the policy fields of log records from cached policy tuples and TPX policy names, loaded
 * on demand from a database service. repairBvLogPolicy and repairSyslogPolicy turn a record's hash
 * or name into a table lookup; on a miss a select request goes through a replaceable query
 * function, and the parsed reply is stored in the shared logRecorderTables. Update notices take
 * another path: the LogTupleRepair handler only queues them under a mutex, and the next tuple
 * lookup drains the queue and queries again. Unanswered queries are held back for a time.
 * policyRepositoryConstruct must run before notices can be queued.
 */
#include "logrecorder/policy_repo.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "logrecorder/log_recorder.h"
#include "server/suite_peers.h"

#define LR_TRACE(level, ...) ZO_TRACE(logRecorderLinkSupport_level, level, __VA_ARGS__)

// Null before policyRepositoryConstruct and after policyRepositoryDestruct. In that state an
// insert destroys the set it was given and fails, and a lookup just skips the queue.
PolicyRepository *policyRepository = nullptr;
ZoMutex *policyRepositoryMutex = nullptr;

namespace {

// Declared ahead of its body because the initializer of queryFn below needs it.
ZoSet *syncQuery(ZoSet *request, void *user);

// Never null: logRecorderSetDbQuery puts syncQuery back when it is given none, so sendQuery calls
// it without a check.
std::atomic<LogRecorderDbQueryFn> queryFn{syncQuery};
std::atomic<void *> queryUser{nullptr};
std::atomic<Csp *> dbCsp{nullptr};
std::atomic<uint32_t> queryTimeout{LOG_RECORDER_QUERY_TIMEOUT_MSECS};
// Until then the query for every device is not repeated after a silence.
uint32_t fullQueryRetryAfter = 0;
ZoSet *placeholderSet = nullptr;

// While the flag is set, the query functions report ZO_SUCCESS without sending anything, so a
// success from them does not prove that a table was filled.
bool bypass(void)
{
    return logRecorderTables.bypassFlag.load() != 0;
}

// Sends the request over the session processor and waits for the answer as a set. Each failure,
// from a missing session processor to a failed read, comes back as nullptr, which callers treat as
// silence. A reply belongs to the caller, who destroys it.
ZoSet *syncQuery(ZoSet *request, void *)
{
    Csp *csp = dbCsp.load();
    if (csp == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "no session processor for %s requests\n", SUITE_GUI_SET_DB_MANAGER);
        return nullptr;
    }
    // Rendered here so that the request stays the caller's.
    PlugBuff text{};
    if (!plugBuffFromSet(request, &text)) {
        return nullptr;
    }
    SyncCmd *cmd = syncCmdStart(csp, SUITE_GUI_LOCATION, 1, SUITE_GUI_SET_DB_MANAGER, &text);
    netPlugReleaseBuff(&text);
    if (cmd == nullptr) {
        return nullptr;
    }
    // Set before the read, which is where the answer is waited for, so that this wait is bounded
    // by the configured time.
    syncCmdSetTimeout(cmd, queryTimeout.load());
    ZoSet *reply = nullptr;
    if (syncCmdReadSet(cmd, &reply) != 0) {
        reply = nullptr;
    }
    // Runs whether or not the read gave a reply, so that the started command does not stay behind
    // after a failure.
    syncCmdGroupDestruct(syncCmdGetGroup(cmd), SYNC_CAUSE_NORMAL);
    return reply;
}

// Any function installed in place of syncQuery has to keep the same ownership: the request stays
// with the caller, who destroys it right after the call, and the reply becomes the caller's to
// destroy.
ZoSet *sendQuery(ZoSet *request)
{
    return queryFn.load()(request, queryUser.load());
}

bool parseU32(const char *text, uint32_t *value)
{
    return logRecorderParseDecimal(text, value);
}

// A signed decimal number; false when it is none or out of 63 bits.
bool parseSigned(const char *text, int64_t *value)
{
    if (text == nullptr) {
        return false;
    }
    bool negative = false;
    if (*text == '-' || *text == '+') {
        negative = *text == '-';
        text++;
    }
    // A sign with nothing after it, or an empty text, would otherwise pass the loop without a
    // digit and count as 0.
    if (*text == '\0') {
        return false;
    }
    int64_t v = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        // Checked before the multiplication, as signed overflow is undefined. The limit is
        // 922337203685477579: with it the next step gives at most 9223372036854775799, which still
        // fits, whatever the digit.
        if (v > (INT64_MAX - 9) / 10) {
            return false;
        }
        v = v * 10 + (*p - '0');
    }
    *value = negative ? -v : v;
    return true;
}

// Returns a pointer to the entry kept in the table, not a copy. queryPolicylookup writes the load
// state and the retry time through it, and the next lookup reads them there.
RecorderDeviceEntry *findDevice(uint32_t domainId, uint32_t deviceId)
{
    bbHash *table = logRecorderTables.deviceTable;
    if (table == nullptr) {
        return nullptr;
    }
    // The two numbers are hashed as eight raw bytes, so their order must be the same here and in
    // addDevice.
    const uint32_t key[2] = {domainId, deviceId};
    void *value = nullptr;
    uint16_t length = 0;
    if (bbHashFind(table, key, sizeof key, &value, &length) != BB_HASH_STATUS_NO_ERRORS) {
        return nullptr;
    }
    return static_cast<RecorderDeviceEntry *>(value);
}

RecorderDeviceEntry *addDevice(uint32_t domainId, uint32_t deviceId, uint32_t family, uint32_t state)
{
    bbHash *table = logRecorderTables.deviceTable;
    if (table == nullptr) {
        return nullptr;
    }
    const uint32_t key[2] = {domainId, deviceId};
    RecorderDeviceEntry entry{family, state, 0};
    if (bbHashInsert(table, key, sizeof key, &entry, sizeof entry) != BB_HASH_STATUS_NO_ERRORS) {
        LR_TRACE(ZO_PRINTER_ERROR, "bbHashInsert failed!\n");
        return nullptr;
    }
    // The table holds its own copy of the local entry, so the stored one is looked up and
    // returned; a pointer to the local would dangle.
    return findDevice(domainId, deviceId);
}

// A leaf's value: the name of the attribute's child set.
const char *leaf(ZoSet *set, const char *key)
{
    const char *v = zoSetGetName(set, key);
    return v;
}

// The buffer must have room for POLICY_ZONE_LEN characters. A longer name is cut to one less than
// that and is still terminated.
void copyZone(char *out, const char *value)
{
    snprintf(out, POLICY_ZONE_LEN, "%s", value);
}

// Reads one tuple set; false when it is to be skipped.
bool readTuple(ZoSet *t, PolicyTupleKey *key, PolicyTupleEntry *e)
{
    const char *v = leaf(t, "domain-id");
    if (v == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "domain-id field is NULL!\n");
        return false;
    }
    if (!parseU32(v, &e->ruleDomainId)) {
        LR_TRACE(ZO_PRINTER_ERROR, "domain-id field is not digit!\n");
        return false;
    }
    LR_TRACE(ZO_PRINTER_INFO, "domain-id field is %d\n", static_cast<int>(e->ruleDomainId));

    v = leaf(t, "policy-number");
    if (v == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "policy-number field is NULL!\n");
        return false;
    }
    if (!parseU32(v, &key->policyHash)) {
        LR_TRACE(ZO_PRINTER_ERROR, "policy-number field is not digit!\n");
        return false;
    }
    LR_TRACE(ZO_PRINTER_INFO, "policy-number field is %ld\n", static_cast<long>(key->policyHash));

    v = leaf(t, "domain-version");
    if (v == nullptr || !parseU32(v, &e->domainVersion)) {
        LR_TRACE(ZO_PRINTER_ERROR, "domain-version field is incorrect!\n");
        return false;
    }
    LR_TRACE(ZO_PRINTER_INFO, "domain-version field is %d\n", static_cast<int>(e->domainVersion));

    v = leaf(t, "policy-id");
    if (v == nullptr) {
        LR_TRACE(ZO_PRINTER_DEBUG, "policy-id field is NULL!\n");
    } else if (!parseU32(v, &e->policyId)) {
        LR_TRACE(ZO_PRINTER_DEBUG, "policy-id field is incorrect!\n");
        return false;
    } else {
        LR_TRACE(ZO_PRINTER_INFO, "policy-id field is %d\n", static_cast<int>(e->policyId));
    }

    v = leaf(t, "rule-base");
    if (v == nullptr) {
        LR_TRACE(ZO_PRINTER_DEBUG, "rule-base field is NULL!\n");
    } else if (!parseU32(v, &e->rulebase)) {
        LR_TRACE(ZO_PRINTER_INFO, "rule-base field is incorrect!\n");
        return false;
    } else {
        // The rulebase is part of the key as well as of the entry. A tuple that names none stays
        // under rulebase 0, the value the caller put into the key.
        key->rulebase = e->rulebase;
        LR_TRACE(ZO_PRINTER_INFO, "rule-base field is %d\n", static_cast<int>(e->rulebase));
    }

    v = leaf(t, "rule-id");
    if (v == nullptr) {
        LR_TRACE(ZO_PRINTER_INFO, "rule-id field is NULL!\n");
    } else if (!parseU32(v, &e->ruleId)) {
        LR_TRACE(ZO_PRINTER_INFO, "rule-id field is incorrect!\n");
        return false;
    } else {
        LR_TRACE(ZO_PRINTER_INFO, "rule-id field is %d\n", static_cast<int>(e->ruleId));
    }

    v = leaf(t, "action");
    if (v == nullptr) {
        LR_TRACE(ZO_PRINTER_INFO, "action field is NULL!\n");
    } else if (!parseU32(v, &e->action)) {
        LR_TRACE(ZO_PRINTER_INFO, "action field is incorrect!\n");
        // A bad action does not cost the tuple; it is set to 0 explicitly, so the result does not
        // depend on what the failed parse left there.
        e->action = 0;
    } else {
        LR_TRACE(ZO_PRINTER_INFO, "action field is %d\n", static_cast<int>(e->action));
    }

    v = leaf(t, "src-zone");
    if (v == nullptr) {
        LR_TRACE(ZO_PRINTER_DEBUG, "src-zone field is NULL!\n");
    } else {
        copyZone(e->srcZone, v);
    }
    v = leaf(t, "dst-zone");
    if (v == nullptr) {
        LR_TRACE(ZO_PRINTER_DEBUG, "dst-zone field is NULL!\n");
    } else {
        copyZone(e->dstZone, v);
    }
    return true;
}

// The device set holds one child set per version, named by its number, and only the highest
// version is read. Names are compared as numbers: of 3, 10 and 7 the tuples under 10 are taken,
// where a comparison of the texts would pick 7.
void processPolicyTupleDefinition(ZoSet *device, uint32_t domainId, uint32_t deviceId)
{
    if (device == nullptr || zoSetNAttrs(device, nullptr) <= 0) {
        LR_TRACE(ZO_PRINTER_ERROR, "TR: processPolicyTupleDefinition: no version sets within device set\n");
        return;
    }
    ZoSetIter *it = zoSetIterConstruct(device, nullptr);
    if (it == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "TR: processPolicyTupleDefinition: no version sets within device set\n");
        return;
    }
    // The starting mark lies below the versions that can be chosen: a version has to be greater
    // than -9999 to be taken.
    int64_t best = -9999;
    ZoSet *chosen = nullptr;
    ZoSet *child = nullptr;
    while (zoSetIterNext(it, nullptr, &child) == 0) {
        const char *versionStr = child != nullptr ? zoSetName(child) : nullptr;
        LR_TRACE(ZO_PRINTER_INFO, "SSSSS: processPolicyTupleDefinition: versionStr: %s\n",
                 versionStr != nullptr ? versionStr : "(null)");
        int64_t version = 0;
        if (!parseSigned(versionStr, &version)) {
            zoSetIterDestruct(it);
            return; // one malformed version set drops the whole device
        }
        // Strictly greater, so of two sets with an equal version number the first one stays
        // chosen.
        if (version > best) {
            best = version;
            chosen = child;
        }
    }
    zoSetIterDestruct(it);
    if (chosen == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "TR: processPolicyTupleDefinition: versionStr undefined\n");
        return;
    }
    ZoSetIter *tuples = zoSetIterConstruct(chosen, nullptr);
    if (tuples == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "fail to construct policySetIter\n");
        return;
    }
    ZoSet *t = nullptr;
    while (zoSetIterNext(tuples, nullptr, &t) == 0) {
        if (t == nullptr) {
            continue;
        }
        // Both are made anew for each tuple, so that a field missing from one tuple reads as zero
        // or empty and not as the value of the tuple before.
        PolicyTupleKey key{domainId, deviceId, 0, 0};
        PolicyTupleEntry entry{};
        if (readTuple(t, &key, &entry)) {
            policyTableEntryInsert(logRecorderTables.policyTable, key, entry);
        }
    }
    zoSetIterDestruct(tuples);
}

// Builds the frame that both queries share: the command "select" and an empty "request" set, to
// which addWhere and addFrom add their parts. Returns nullptr if any step fails, with nothing left
// allocated.
ZoSet *selectRequest(void)
{
    ZoSet *request = zoSetConstruct(SUITE_GUI_SET_DB_MANAGER, 0);
    ZoSet *select = zoSetConstruct("selectRequest", 0);
    if (request == nullptr || select == nullptr || zoSetInsert(request, "command", "select") != 0 ||
        zoSetInsertSet(request, "request", select) != 0) {
        // Once inserted, the select set belongs to the request and goes with it. Only one that
        // nobody has taken, with a reference count of zero, is destroyed separately; otherwise it
        // would be freed twice.
        if (select != nullptr && zoSetRefCount(select) == 0) {
            zoSetDestruct(select);
        }
        if (request != nullptr) {
            zoSetDestruct(request);
        }
        return nullptr;
    }
    return request;
}

// where (expression (key NAME, value, op EQUALS)) into the select request.
bool addWhere(ZoSet *request, const char *value)
{
    ZoSet *select = zoSetGet(request, "request");
    ZoSet *where = zoSetConstruct(nullptr, 0);
    ZoSet *expr = zoSetConstruct(nullptr, 0);
    if (select == nullptr || where == nullptr || expr == nullptr) {
        if (where != nullptr) {
            zoSetDestruct(where);
        }
        if (expr != nullptr) {
            zoSetDestruct(expr);
        }
        return false;
    }
    bool ok = zoSetInsert(expr, "key", "NAME") == 0 && zoSetInsert(expr, "value", value) == 0 &&
              zoSetInsert(expr, "op", "EQUALS") == 0;
    if (!ok || zoSetInsertSet(where, "expression", expr) != 0) {
        // Neither set has taken the other at this point, so both are destroyed. After a successful
        // insert the expression belongs to where, and the next failure branch destroys where
        // alone.
        zoSetDestruct(expr);
        zoSetDestruct(where);
        return false;
    }
    if (zoSetInsertSet(select, "where", where) != 0) {
        zoSetDestruct(where);
        return false;
    }
    return true;
}

// Adds the source of the select, a domain and a category. The name of the domain's key is a
// parameter because the two queries differ in it: "domain" with SYSTEM for policylookup,
// "domainId" with a number for qrmpolicy.
bool addFrom(ZoSet *request, const char *domainKey, const char *domain, const char *category)
{
    ZoSet *select = zoSetGet(request, "request");
    ZoSet *from = zoSetConstruct(nullptr, 0);
    if (select == nullptr || from == nullptr) {
        if (from != nullptr) {
            zoSetDestruct(from);
        }
        return false;
    }
    if (zoSetInsert(from, domainKey, domain) != 0 || zoSetInsert(from, "category", category) != 0 ||
        zoSetInsertSet(select, "from", from) != 0) {
        zoSetDestruct(from);
        return false;
    }
    return true;
}

// A reply whose status is "success" and that has a response: the response.
ZoSet *successResponse(ZoSet *reply)
{
    const char *status = zoSetGetName(reply, "status");
    if (status == nullptr || strcmp(status, "success") != 0) {
        LR_TRACE(ZO_PRINTER_ERROR, "Incorrect status SetDB request!\n");
        return nullptr;
    }
    ZoSet *response = zoSetGet(reply, "response");
    if (response == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "invalid response from SetDb request!\n");
    }
    return response;
}

// Asks for the tuples of one device, or of every device when domainId is 0, and stores what comes
// back. A state of POLICY_LOOKUP_LOADED means there is nothing to ask. With forced set, the hold
// after a silence is ignored, which is how update notices get through; the state check still
// applies, so they pass 0.
int queryPolicylookup(uint32_t domainId, uint32_t deviceId, uint32_t state, bool forced)
{
    if (bypass() || state == POLICY_LOOKUP_LOADED) {
        return ZO_SUCCESS;
    }
    const uint32_t now = logRecorderNow();
    if (!forced) {
        const RecorderDeviceEntry *d = domainId != 0 ? findDevice(domainId, deviceId) : nullptr;
        const uint32_t until = domainId != 0 ? (d != nullptr ? d->retryAfter : 0) : fullQueryRetryAfter;
        // Zero means that no hold is set. The hold ends at the very second stored: with until at
        // 1060, a call at 1059 is refused and one at 1060 is sent.
        if (until != 0 && now < until) {
            LR_TRACE(ZO_PRINTER_DEBUG, "SSSSS queryPolicylookupTable held for domainId %d deviceId %d\n",
                     static_cast<int>(domainId), static_cast<int>(deviceId));
            return ZO_FAILURE;
        }
    }
    LR_TRACE(ZO_PRINTER_DEBUG, "SSSSS queryPolicylookupTable is called for domainId %d deviceId %d!\n",
             static_cast<int>(domainId), static_cast<int>(deviceId));
    ZoSet *request = selectRequest();
    char ref[64];
    // Two numbers of up to ten digits and the eleven characters between them need 32 bytes with
    // the terminator, so the text is never cut. Domain 5 and device 7 give "5.deviceobj.7", the
    // form parseDeviceRef reads back.
    snprintf(ref, sizeof ref, "%u.deviceobj.%u", domainId, deviceId);
    // For domain 0 the where part is left out, and it is this absence that makes the query cover
    // all devices.
    if (request == nullptr || (domainId != 0 && !addWhere(request, ref)) ||
        !addFrom(request, "domain", "SYSTEM", "policylookup")) {
        LR_TRACE(ZO_PRINTER_ERROR, "zoSetFromBuf() failed\n");
        if (request != nullptr) {
            zoSetDestruct(request);
        }
        return ZO_FAILURE;
    }
    ZoSet *reply = sendQuery(request);
    zoSetDestruct(request);
    // The entry is looked up after the query, not kept from before it, because the tables may have
    // changed while the answer was awaited. A device without an entry gets neither a load state
    // nor a hold.
    RecorderDeviceEntry *d = domainId != 0 ? findDevice(domainId, deviceId) : nullptr;
    if (reply == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "SSSSS queryPolicylookupTable: call to syncCmdExecuteSet() failed\n");
        // Counted from the time before the query was sent, so the time spent waiting for the
        // answer is already part of the hold.
        const uint32_t until = now + LOG_RECORDER_QUERY_RETRY_SECS;
        if (domainId == 0) {
            fullQueryRetryAfter = until;
        } else if (d != nullptr) {
            d->retryAfter = until;
        }
        return ZO_FAILURE;
    }
    if (d != nullptr) {
        // Any reply counts as an answer, even one whose status is not "success": the device is
        // marked loaded before the status is looked at, and later lookups then rely on the table
        // until a notice forces a new query.
        d->policyLookupState = POLICY_LOOKUP_LOADED;
        d->retryAfter = 0;
    }
    if (domainId == 0) {
        fullQueryRetryAfter = 0;
    }
    ZoSet *response = successResponse(reply);
    const int rc = response != nullptr ? processPolicyTuplesForDevices(response) : ZO_FAILURE;
    zoSetDestruct(reply);
    return rc == ZO_SUCCESS ? ZO_SUCCESS : ZO_FAILURE;
}

// The key is hashed as raw bytes, so each member takes part in the match and a key must be filled
// in completely before the search. The result points into the table and not to a copy.
PolicyTupleEntry *findTuple(bbHash *table, const PolicyTupleKey &key)
{
    if (table == nullptr) {
        return nullptr;
    }
    void *value = nullptr;
    uint16_t length = 0;
    if (bbHashFind(table, &key, sizeof key, &value, &length) != BB_HASH_STATUS_NO_ERRORS) {
        return nullptr;
    }
    return static_cast<PolicyTupleEntry *>(value);
}

// A name whose search found nothing: until when it is not searched again.
uint32_t tpxRetryAfter(const char *name)
{
    bbHash *table = logRecorderTables.tpxRetryTable;
    void *value = nullptr;
    uint16_t length = 0;
    if (table == nullptr ||
        bbHashFind(table, name, static_cast<uint32_t>(strlen(name)), &value, &length) !=
            BB_HASH_STATUS_NO_ERRORS) {
        return 0;
    }
    uint32_t until = 0;
    memcpy(&until, value, sizeof until);
    return until;
}

// Callback for the sweep in holdTpxName; user points to the current time. A hold that ends exactly
// now is removed too, which agrees with the test now < until where holds are applied.
int dropExpiredHold(const void *, uint32_t, void *value, uint32_t, int *remove, void *user)
{
    uint32_t until = 0;
    // Copied bytewise, since the table gives an untyped pointer and nothing here ensures that it
    // is aligned for a uint32_t.
    memcpy(&until, value, sizeof until);
    *remove = until <= *static_cast<const uint32_t *>(user) ? 1 : 0;
    return 0;
}

// Keeps a name from being searched again before the given time. The names come from log records,
// so their number is bounded by LOG_RECORDER_TPX_HELD_MAX.
void holdTpxName(const char *name, uint32_t now, uint32_t until)
{
    bbHash *table = logRecorderTables.tpxRetryTable;
    if (table == nullptr) {
        return;
    }
    const auto len = static_cast<uint32_t>(strlen(name));
    // Renewing a name that is already held comes first, because it does not make the table grow
    // and so has to work at the bound too.
    if (bbHashResetVal(table, name, len, &until, sizeof until) == BB_HASH_STATUS_NO_ERRORS) {
        return;
    }
    if (bbHashNumElements(table) >= LOG_RECORDER_TPX_HELD_MAX) {
        // Expired holds are cleared only when the table is full. If that frees no place the new
        // name is not held, which costs a repeated query but never a wrong result.
        bbHashRemoveForCallback(table, dropExpiredHold, &now);
        if (bbHashNumElements(table) >= LOG_RECORDER_TPX_HELD_MAX) {
            LR_TRACE(ZO_PRINTER_DEBUG, "%u TPX policy names held back already, '%s' is searched again\n",
                     static_cast<unsigned>(LOG_RECORDER_TPX_HELD_MAX), name);
            return;
        }
    }
    bbHashInsert(table, name, len, &until, sizeof until);
}

// Step 4 and 5 of the binary repair, shared with the firewall syslog
// records; false when no tuple matched.
PolicyTupleEntry *lookupWithRetry(uint32_t domainId, uint32_t deviceId, uint32_t rulebaseId,
                                  uint32_t policyHash, uint32_t *state)
{
    PolicyTupleEntry *e = policyTableLookup(domainId, deviceId, rulebaseId, policyHash, state);
    // Only rulebase 2 has a second choice, 7. Callers also use 2 when the record names no usable
    // rulebase, so a record with rulebase 0 can match a tuple of 7, and applyTuple then writes 7
    // into it.
    if (e == nullptr && rulebaseId == 2) {
        e = policyTableLookup(domainId, deviceId, 7, policyHash, state);
    }
    return e;
}

// Copies a tuple into the record, cut to the width of each field: a domain version of 300000 is
// stored as 37856 after the mask 0x3FFFF, and a rule id of 70000 as 4464.
void applyTuple(BvLog *log, const PolicyTupleEntry *e, bool withAction)
{
    BvLogCoreData *core = log->coreData;
    bvLogCoreSet(core, BV_LOG_RULE_DOMAIN_ID, e->ruleDomainId);
    bvLogCoreSet(core, BV_LOG_RULE_DOMAIN_VER, e->domainVersion & 0x3FFFF);
    bvLogCoreSet16(core, BV_LOG_OFF_RULE_POLICY_ID, static_cast<uint16_t>(e->policyId & 0xFFFF));
    bvLogCoreSet(core, BV_LOG_RULEBASE_ENUM, e->rulebase & 0xF);
    bvLogCoreSet16(core, BV_LOG_OFF_RULE_NUMBER, static_cast<uint16_t>(e->ruleId & 0xFFFF));
    if (withAction) {
        bvLogCoreSet(core, BV_LOG_ACTION_ENUM, e->action & 0xF);
    }
    // The record borrows both zone names from the table entry. They must not be freed with the
    // record, and they are only valid while the entry stays in the table.
    log->srcZoneStr = e->srcZone;
    log->dstZoneStr = e->dstZone;
}

} // namespace

// ---- transport ----

void logRecorderSetDbQuery(LogRecorderDbQueryFn fn, void *user)
{
    queryUser = user;
    queryFn = fn != nullptr ? fn : syncQuery;
}

// Only the pointer is kept, so the session processor has to outlive the queries made through it.
// Until one is set, the built-in query fails.
void logRecorderSetDbCsp(Csp *csp)
{
    dbCsp = csp;
}

// Read once for each command after it has started, so a change applies to later queries and not to
// one already waiting.
void logRecorderSetDbQueryTimeout(uint32_t milliseconds)
{
    queryTimeout = milliseconds;
}

// ---- policylookup ----

int queryPolicylookupTable(uint32_t domainId, uint32_t deviceId, uint32_t state)
{
    return queryPolicylookup(domainId, deviceId, state, false);
}

// Domain 0 asks for all devices at once, and each device in the answer that was unknown is entered
// as already loaded, so its first record needs no query.
int logRecorderPreloadPolicylookup(void)
{
    LR_TRACE(ZO_PRINTER_DEBUG, "SSSSS PreloadPolicylookup\n");
    return queryPolicylookupTable(0, 0, 0);
}

// Goes through a response with one child set per device reference. A child with a bad name is
// skipped without touching the others, and the result is ZO_SUCCESS even for an empty or missing
// response.
int processPolicyTuplesForDevices(ZoSet *response)
{
    LR_TRACE(ZO_PRINTER_DEBUG, "SSSSS: processPolicyTuplesForDevices\n");
    ZoSetIter *it = response != nullptr ? zoSetIterConstruct(response, nullptr) : nullptr;
    if (it == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "Policy Tuple set lacks device level\n");
        return ZO_SUCCESS;
    }
    ZoSet *d = nullptr;
    while (zoSetIterNext(it, nullptr, &d) == 0) {
        const char *name = d != nullptr ? zoSetName(d) : nullptr;
        if (name == nullptr) {
            LR_TRACE(ZO_PRINTER_ERROR, "policyList is not as expected!\n");
            continue;
        }
        LR_TRACE(ZO_PRINTER_DEBUG, "deviceRef: %s\n", name);
        uint32_t domainId = 0;
        uint32_t deviceId = 0;
        if (parseDeviceRef(name, &domainId, &deviceId) != ZO_SUCCESS) {
            LR_TRACE(ZO_PRINTER_DEBUG, "SSSSS: processPolicyTuplesForDevices: invalid deviceRef: %s\n", name);
            continue;
        }
        // The device is entered before its tuples. One already in the table keeps its load state
        // here; queryPolicylookup sets the state of the device it asked for.
        if (findDevice(domainId, deviceId) == nullptr &&
            addDevice(domainId, deviceId, 0, POLICY_LOOKUP_LOADED) == nullptr) {
            continue;
        }
        processPolicyTupleDefinition(d, domainId, deviceId);
    }
    zoSetIterDestruct(it);
    return ZO_SUCCESS;
}

// Adds a tuple, or replaces the stored one if the new domain version is greater. An equal or older
// version is refused with ZO_FAILURE, so reading the same answer twice changes nothing.
int policyTableEntryInsert(bbHash *table, PolicyTupleKey key, PolicyTupleEntry entry)
{
    if (table == nullptr) {
        return ZO_FAILURE;
    }
    LR_TRACE(ZO_PRINTER_INFO,
             "SSSSS policyTableEntryInsert domainId %d, deviceId %d  policyHash %d, rulebase %d, ruleDomainVersion %d \n",
             static_cast<int>(key.deviceDomainId), static_cast<int>(key.deviceId),
             static_cast<int>(key.policyHash), static_cast<int>(key.rulebase),
             static_cast<int>(entry.domainVersion));
    PolicyTupleEntry *stored = findTuple(table, key);
    if (stored == nullptr) {
        if (bbHashInsert(table, &key, sizeof key, &entry, sizeof entry) != BB_HASH_STATUS_NO_ERRORS) {
            LR_TRACE(ZO_PRINTER_ERROR, "bbHashInsert failed!\n");
            return ZO_FAILURE;
        }
    } else {
        if (stored->domainVersion >= entry.domainVersion) {
            return ZO_FAILURE;
        }
        *stored = entry;
        LR_TRACE(ZO_PRINTER_DEBUG, "domainVersion is updated to %u\n", entry.domainVersion);
    }
    // A hash wider than 16 bits is also stored by its low half, for records that carry only that:
    // 0x12345678 goes into the limited table as 0x5678. The shortened key has no high bits, so the
    // recursion ends after one step. Hashes with the same low half share one entry, and the
    // greater domain version wins.
    if ((key.policyHash & 0xFFFF0000u) != 0) {
        PolicyTupleKey limited = key;
        limited.policyHash &= 0xFFFF;
        policyTableEntryInsert(logRecorderTables.policyTableLimited, limited, entry);
    }
    return ZO_SUCCESS;
}

// Finds the tuple for a hash, first loading the device's tuples if that has not happened. state
// receives the load state from before any query made here and is left untouched for an unknown
// device, so the caller has to initialize it.
PolicyTupleEntry *policyTableLookup(uint32_t deviceDomainId, uint32_t deviceId, uint32_t rulebaseId,
                                    uint32_t policyHash, uint32_t *state)
{
    // Waiting update notices are worked off first, so that this lookup already sees the tuples
    // they announce.
    policyRepositoryLookup();
    RecorderDeviceEntry *d = findDevice(deviceDomainId, deviceId);
    if (d == nullptr) {
        // Entered before the query, because queryPolicylookup records the answer or the hold in
        // this entry. Without it a silent database would be asked again for every record of the
        // device.
        addDevice(deviceDomainId, deviceId, 0, POLICY_LOOKUP_NONE);
        // Domain 0 would turn the query for one device into the query for all of them, so no query
        // is sent from here for it.
        if (deviceDomainId != 0) {
            LR_TRACE(ZO_PRINTER_DEBUG, "device %d.%d is not in deviceHashTable, send query for policylookup\n",
                     static_cast<int>(deviceDomainId), static_cast<int>(deviceId));
            queryPolicylookupTable(deviceDomainId, deviceId, 0);
        }
    } else {
        *state = d->policyLookupState;
        if (*state == POLICY_LOOKUP_NONE && deviceDomainId != 0) {
            LR_TRACE(ZO_PRINTER_DEBUG,
                     "first call device %d.%d is not in deviceHashTable, send query for policylookup\n",
                     static_cast<int>(deviceDomainId), static_cast<int>(deviceId));
            queryPolicylookupTable(deviceDomainId, deviceId, 0);
        }
    }
    const PolicyTupleKey key{deviceDomainId, deviceId, rulebaseId, policyHash};
    PolicyTupleEntry *e = findTuple(logRecorderTables.policyTable, key);
    if (e != nullptr) {
        LR_TRACE(ZO_PRINTER_INFO, "device %d.%d with policyHash %ld is found \n",
                 static_cast<int>(deviceDomainId), static_cast<int>(deviceId), static_cast<long>(policyHash));
        return e;
    }
    LR_TRACE(ZO_PRINTER_INFO, "device %d.%d with policyHash %ld is not found \n",
             static_cast<int>(deviceDomainId), static_cast<int>(deviceId), static_cast<long>(policyHash));
    // The limited table has only keys of up to 16 bits, so a full hash that missed above cannot be
    // found there.
    if (policyHash > 0xFFFF) {
        return nullptr;
    }
    e = findTuple(logRecorderTables.policyTableLimited, key);
    LR_TRACE(ZO_PRINTER_DEBUG,
             e != nullptr ? "device %d.%d with policyHash %ld is found in limited table \n"
                          : "device %d.%d with policyHash %ld is not found in limited table \n",
             static_cast<int>(deviceDomainId), static_cast<int>(deviceId), static_cast<long>(policyHash));
    return e;
}

// Entered as not loaded, so that the first tuple lookup for the device sends the query.
int logRecorderRegisterDevice(uint32_t domainId, uint32_t deviceId)
{
    if (findDevice(domainId, deviceId) == nullptr) {
        addDevice(domainId, deviceId, 0, POLICY_LOOKUP_NONE);
    }
    return 0;
}

// Splits "5.deviceobj.7" into domain 5 and device 7. The outputs are written only when all three
// parts are good, so on failure the caller's values stay as they were.
int parseDeviceRef(const char *text, uint32_t *domainId, uint32_t *deviceId)
{
    if (text == nullptr) {
        return ZO_FAILURE;
    }
    char copy[POLICY_DEVICE_REF_MAX + 1];
    // strtok_r writes terminators into the text it splits, so it works on a copy, which holds at
    // most POLICY_DEVICE_REF_MAX characters.
    snprintf(copy, sizeof copy, "%s", text);
    char *save = nullptr;
    const char *first = strtok_r(copy, ".", &save);
    const char *second = first != nullptr ? strtok_r(nullptr, ".", &save) : nullptr;
    const char *third = second != nullptr ? strtok_r(nullptr, ".", &save) : nullptr;
    uint32_t d = 0;
    uint32_t n = 0;
    if (first == nullptr || !parseU32(first, &d)) {
        return ZO_FAILURE;
    }
    if (second == nullptr || strcmp(second, "deviceobj") != 0) {
        LR_TRACE(ZO_PRINTER_ERROR, "strDevRef=%s, not for %s\n", text, "deviceobj");
        return ZO_FAILURE;
    }
    if (third == nullptr || !parseU32(third, &n)) {
        return ZO_FAILURE;
    }
    *domainId = d;
    *deviceId = n;
    return ZO_SUCCESS;
}

// ---- TPX policy names ----

int queryPolicyTable(uint32_t domainId, const char *policyName)
{
    if (bypass()) {
        return ZO_SUCCESS;
    }
    if (policyName == nullptr) {
        return ZO_FAILURE;
    }
    LR_TRACE(ZO_PRINTER_DEBUG, "query policy table for deviceDomainId :%d \n", static_cast<int>(domainId));
    char domain[16];
    snprintf(domain, sizeof domain, "%u", domainId);
    ZoSet *request = selectRequest();
    // The name comes from a device: it only ever becomes a leaf's value.
    if (request == nullptr || !addWhere(request, policyName) ||
        !addFrom(request, "domainId", domain, "qrmpolicy")) {
        if (request != nullptr) {
            zoSetDestruct(request);
        }
        return ZO_FAILURE;
    }
    ZoSet *reply = sendQuery(request);
    zoSetDestruct(request);
    if (reply == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "SSSSS queryPolicyTable: call to syncCmdExecuteSet() failed\n");
        return ZO_FAILURE;
    }
    ZoSet *response = successResponse(reply);
    if (response == nullptr || zoSetNAttrs(response, nullptr) <= 0) {
        zoSetDestruct(reply);
        return ZO_FAILURE;
    }
    ZoSetIter *it = zoSetIterConstruct(response, nullptr);
    if (it == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "Fail to construct policySetIter\n");
        zoSetDestruct(reply);
        return ZO_SUCCESS;
    }
    ZoSet *member = nullptr;
    bbHash *table = logRecorderTables.tpxPolicyTable;
    const auto nameLen = static_cast<uint32_t>(strlen(policyName));
    while (table != nullptr && zoSetIterNext(it, nullptr, &member) == 0) {
        uint32_t policyId = 0;
        // The members of the response are named by policy id, and the id is taken from that name.
        // Those with a name that is not a number are passed over.
        if (member == nullptr || !parseU32(zoSetName(member), &policyId)) {
            continue;
        }
        // The first usable id is kept: after its insert the name is found, and further members are
        // skipped.
        if (tpxPolicyNameLookup(policyName) != nullptr) {
            continue;
        }
        LR_TRACE(ZO_PRINTER_DEBUG, "policy Name  %s is not found  do hash insert\n", policyName);
        // The domain stored is the one that was searched, which need not be the device's own.
        // repairSyslogPolicy writes it into the record as the rule's domain.
        const TpxPolicyEntry entry{policyId, domainId};
        if (bbHashInsert(table, policyName, nameLen, &entry, sizeof entry) != BB_HASH_STATUS_NO_ERRORS) {
            break;
        }
    }
    zoSetIterDestruct(it);
    zoSetDestruct(reply);
    return ZO_SUCCESS;
}

// The key is the name alone, without its terminator and without a domain, so one entry serves the
// records of every domain.
TpxPolicyEntry *tpxPolicyNameLookup(const char *policyName)
{
    bbHash *table = logRecorderTables.tpxPolicyTable;
    void *value = nullptr;
    uint16_t length = 0;
    const bool found = table != nullptr && policyName != nullptr &&
                       bbHashFind(table, policyName, static_cast<uint32_t>(strlen(policyName)), &value,
                                  &length) == BB_HASH_STATUS_NO_ERRORS;
    LR_TRACE(ZO_PRINTER_DEBUG, found ? "TPX policyName %s is found \n" : "TPX policyName %s is not found \n",
             policyName != nullptr ? policyName : "");
    return found ? static_cast<TpxPolicyEntry *>(value) : nullptr;
}

// ---- the repairs ----

void repairBvLogPolicy(BvLog *log, int hasSource, int ownDomainNonZero)
{
    BvLogCoreData *core = log->coreData;
    const uint32_t rulebase = bvLogCoreGet(core, BV_LOG_RULEBASE_ENUM);
    if (rulebase == 3 || rulebase == 5) {
        LR_TRACE(ZO_PRINTER_INFO,
                 "TR: repairAndRecordBvLog: tuple repair non-repairable rulebase, rulebaseEnum: %d, cd->ruleDomainVer %d, cd->deviceDomainVer2 %d\n",
                 static_cast<int>(rulebase), static_cast<int>(bvLogCoreGet(core, BV_LOG_RULE_DOMAIN_VER)),
                 static_cast<int>(bvLogCoreGet(core, BV_LOG_DEVICE_DOMAIN_VER2)));
        if (hasSource && ownDomainNonZero) {
            bvLogCoreSet(core, BV_LOG_RULE_DOMAIN_ID, bvLogCoreGet(core, BV_LOG_DEVICE_DOMAIN_ID));
            bvLogCoreSet(core, BV_LOG_RULE_DOMAIN_VER, bvLogCoreGet(core, BV_LOG_DEVICE_DOMAIN_VER2));
            // Cleared last, because the line above still reads the version from this field.
            bvLogCoreSet(core, BV_LOG_DEVICE_DOMAIN_VER2, 0);
        }
        // A family that is already set is kept. A zero becomes 2 for these two rulebases and 1 for
        // the others below.
        if (bvLogCoreGet(core, BV_LOG_DEVICE_FAMILY_ENUM) == 0) {
            bvLogCoreSet(core, BV_LOG_DEVICE_FAMILY_ENUM, 2);
            LR_TRACE(ZO_PRINTER_INFO, "repairAndRecordBvLog deviceFamily setting is changed to (%d)\n", 2);
        }
        return;
    }
    if (bvLogCoreGet(core, BV_LOG_DEVICE_FAMILY_ENUM) == 0) {
        bvLogCoreSet(core, BV_LOG_DEVICE_FAMILY_ENUM, 1);
        LR_TRACE(ZO_PRINTER_INFO, "repairAndRecordBvLog deviceFamily setting is changed to (%d)\n", 1);
    }
    // Only 2 and 7 are searched as they are; any other value, 0 included, is searched as 2 and
    // then, through lookupWithRetry, as 7.
    const uint32_t rulebaseId = rulebase == 2 || rulebase == 7 ? rulebase : 2;
    const uint32_t policyHash = bvLogRulePolicyId(core);
    if (policyHash == 0) {
        return;
    }
    // Keeps the 16-bit policy id from the record, which is about to be replaced by the tuple's id
    // or cleared after a miss. An id of 0x1234 is kept as 0x31234, and the sum never exceeds
    // 0x3FFFF.
    bvLogCoreSet(core, BV_LOG_DEVICE_DOMAIN_VER2, 0x30000 + bvLogCore16(core, BV_LOG_OFF_RULE_POLICY_ID));
    const uint32_t domainId = bvLogCoreGet(core, BV_LOG_DEVICE_DOMAIN_ID);
    const uint32_t deviceId = bvLogCore16(core, BV_LOG_OFF_DEVICE_RECORD_ID);
    uint32_t state = POLICY_LOOKUP_NONE;
    const PolicyTupleEntry *e = lookupWithRetry(domainId, deviceId, rulebaseId, policyHash, &state);
    if (e != nullptr) {
        // The tuple's action is written only when hasSource is zero; otherwise the record keeps
        // the action it has.
        applyTuple(log, e, !hasSource);
        return;
    }
    LR_TRACE(ZO_PRINTER_DEBUG,
             "device %d.%d with rulebaseId %d rulebaseEnum %d and policyHash %ld is not found \n",
             static_cast<int>(domainId), static_cast<int>(deviceId), static_cast<int>(rulebaseId),
             static_cast<int>(rulebase), static_cast<long>(policyHash));
    // What stands here is part of the hash and not a real policy id, so without a tuple it is
    // cleared.
    bvLogCoreSet16(core, BV_LOG_OFF_RULE_POLICY_ID, 0);
    // Does nothing if the last lookup saw the device as loaded. Otherwise the answer serves later
    // records; this one is not looked up a second time.
    queryPolicylookupTable(domainId, deviceId, state);
}

// Completes a syslog record by one of two ways: by hash when it has a policy id and its rulebase
// is not 3, by policy name when the rulebase is 3. Other records are left unchanged. The domain
// and device are given by the caller and not read from the record.
void repairSyslogPolicy(BvLog *log, uint32_t domainId, uint32_t deviceId, const char *policyName)
{
    BvLogCoreData *core = log->coreData;
    const uint32_t rulebase = bvLogCoreGet(core, BV_LOG_RULEBASE_ENUM);
    const uint32_t rulePolicyId = bvLogCore16(core, BV_LOG_OFF_RULE_POLICY_ID);
    if (rulePolicyId != 0 && rulebase != 3) {
        LR_TRACE(ZO_PRINTER_DEBUG, "Processing Fire wall logs \n");
        // Unlike in the binary repair, only 0 is replaced by 2; any other rulebase is searched
        // under its own number.
        const uint32_t rulebaseId = rulebase != 0 ? rulebase : 2;
        bvLogCoreSet(core, BV_LOG_DEVICE_DOMAIN_VER2, 0x30000 + rulePolicyId);
        const uint32_t policyHash = bvLogRulePolicyId(core);
        uint32_t state = POLICY_LOOKUP_NONE;
        const PolicyTupleEntry *e = lookupWithRetry(domainId, deviceId, rulebaseId, policyHash, &state);
        if (e != nullptr) {
            applyTuple(log, e, false);
            return;
        }
        LR_TRACE(ZO_PRINTER_DEBUG, "device %d.%d with rulebaseId %d and policyHash %ld is not found \n",
                 static_cast<int>(domainId), static_cast<int>(deviceId), static_cast<int>(rulebaseId),
                 static_cast<long>(policyHash));
        bvLogCoreSet16(core, BV_LOG_OFF_RULE_POLICY_ID, 0);
        queryPolicylookupTable(domainId, deviceId, state);
        return;
    }
    if (policyName == nullptr || rulebase != 3) {
        return;
    }
    LR_TRACE(ZO_PRINTER_DEBUG, "Processing TPX logs \n");
    // Cleared before the search, so that each early return below leaves the record without a
    // policy id.
    bvLogCoreSet16(core, BV_LOG_OFF_RULE_POLICY_ID, 0);
    const TpxPolicyEntry *e = tpxPolicyNameLookup(policyName);
    if (e == nullptr) {
        const uint32_t now = logRecorderNow();
        const uint32_t until = tpxRetryAfter(policyName);
        if (until != 0 && now < until) {
            return;
        }
        uint32_t domains[3];
        int n = 0;
        // The device's own domain is asked first, then 1, then 0, each once: domain 5 gives 5, 1,
        // 0, domain 1 gives 1, 0, and domain 0 only 0. Three places are therefore enough.
        domains[n++] = domainId;
        if (domainId != 0 && domainId != 1) {
            domains[n++] = 1;
        }
        if (domainId != 0) {
            domains[n++] = 0;
        }
        bool answered = false;
        for (int i = 0; i < n && !answered; i++) {
            const int status = queryPolicyTable(domains[i], policyName);
            LR_TRACE(ZO_PRINTER_DEBUG, "Query status : %d for domain ID : %d\n", status,
                     static_cast<int>(domains[i]));
            // The first domain that answers ends the search, even if no id could be stored from
            // its answer.
            answered = status == ZO_SUCCESS;
        }
        if (!answered) {
            LR_TRACE(ZO_PRINTER_DEBUG, "Failed query\n");
            // Each unanswered query may have waited for its full timeout, so the name is held back
            // before further records with it repeat the whole series.
            holdTpxName(policyName, now, now + LOG_RECORDER_QUERY_RETRY_SECS);
            return;
        }
        e = tpxPolicyNameLookup(policyName);
        // A success can leave the table without the name, for instance while queries are bypassed
        // or when no member had a numeric name; that is held back like a failure.
        if (e == nullptr) {
            holdTpxName(policyName, now, now + LOG_RECORDER_QUERY_RETRY_SECS);
            return;
        }
    }
    bvLogCoreSet(core, BV_LOG_RULE_DOMAIN_ID, e->domainId);
    bvLogCoreSet16(core, BV_LOG_OFF_RULE_POLICY_ID, static_cast<uint16_t>(e->policyId & 0xFFFF));
}

// ---- the repository ----

int policyRepositoryConstruct(void)
{
    if (policyRepositoryMutex == nullptr) {
        policyRepositoryMutex = zoMutexConstruct();
        if (policyRepositoryMutex == nullptr) {
            LR_TRACE(ZO_PRINTER_ERROR, "construct mutex failed!\n");
            return ZO_FAILURE;
        }
    }
    auto *repo = static_cast<PolicyRepository *>(bvCalloc(1, sizeof(PolicyRepository)));
    placeholderSet = zoSetConstruct("policyRepository", 0);
    if (repo == nullptr || placeholderSet == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "fail to construct policyRepository!\n");
        bvFree(repo);
        if (placeholderSet != nullptr) {
            zoSetDestruct(placeholderSet);
            placeholderSet = nullptr;
        }
        return ZO_FAILURE;
    }
    // The head is a sentinel without a payload. In an empty chain it is its own neighbour, which
    // policyRepositoryInsert relies on when it looks for the oldest notice.
    zoChainZero(&repo->head, nullptr);
    repo->count = 0;
    policyRepository = repo;
    return ZO_SUCCESS;
}

// Destroys the waiting notices, the queue and finally the mutex. It takes no lock, so no other
// thread may still be inserting or looking up when it is called.
int policyRepositoryDestruct(PolicyRepository *repository)
{
    if (repository == nullptr) {
        return ZO_FAILURE;
    }
    while (zoChainEmpty(&repository->head) == 0) {
        ZoChain *link = zoChainNext(&repository->head);
        // Unlinked before it is freed, because the chain link is part of the memory that bvFree
        // releases below.
        zoChainExtract(link);
        auto *l = static_cast<RepositoryLink *>(zoChainPayload(link));
        if (l->set != nullptr) {
            zoSetDestruct(l->set);
        }
        bvFree(l);
    }
    if (placeholderSet != nullptr) {
        zoSetDestruct(placeholderSet);
        placeholderSet = nullptr;
    }
    if (repository == policyRepository) {
        policyRepository = nullptr;
    }
    bvFree(repository);
    if (policyRepositoryMutex != nullptr) {
        zoMutexDestruct(policyRepositoryMutex);
        policyRepositoryMutex = nullptr;
    }
    return ZO_SUCCESS;
}

// Takes over the set in every case: it is queued, or destroyed on failure and when its device
// waits already. Callers must not use it afterwards. With C, B, A waiting from newest to oldest,
// another B gives B, C, A; a new D at a bound of three then drops A and gives D, B, C.
int policyRepositoryInsert(ZoSet *set)
{
    if (set == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "inSet should not be NULL!\n");
        return ZO_FAILURE;
    }
    if (policyRepository == nullptr || policyRepositoryMutex == nullptr) {
        zoSetDestruct(set);
        return ZO_FAILURE;
    }
    auto *l = static_cast<RepositoryLink *>(bvCalloc(1, sizeof(RepositoryLink)));
    if (l == nullptr) {
        zoSetDestruct(set);
        return ZO_FAILURE;
    }
    l->set = set;
    zoChainZero(&l->link, l);
    zoMutexLock(policyRepositoryMutex);
    LR_TRACE(ZO_PRINTER_DEBUG, "PPPPP inser the policy update set into chain, Count %d!\n",
             static_cast<int>(policyRepository->count));
    // A device already waiting is asked again once, however often it was
    // named meanwhile; its notice moves to the front as the newest, so that
    // the bound drops an older one.
    const char *name = zoSetName(set);
    for (ZoChain *c = policyRepository->head.next; name != nullptr && c != &policyRepository->head; c = c->next) {
        const char *waiting = zoSetName(static_cast<RepositoryLink *>(zoChainPayload(c))->set);
        if (waiting != nullptr && strcmp(waiting, name) == 0) {
            zoChainTransfer(&policyRepository->head, c);
            zoMutexUnlock(policyRepositoryMutex);
            LR_TRACE(ZO_PRINTER_DEBUG, "PPPPP %s waits already\n", name);
            zoSetDestruct(set);
            bvFree(l);
            return ZO_SUCCESS;
        }
    }
    // Notifications come from outside and wait until a record is repaired:
    // at the bound the oldest waiting one (the chain's last) makes room.
    ZoSet *dropped = nullptr;
    ZoChain *oldest = policyRepository->head.prev;
    // The comparison with the head guards the empty chain, where prev leads back to the head,
    // which is no notice and has no payload to free.
    if (policyRepository->count >= POLICY_REPOSITORY_MAX_SETS && oldest != &policyRepository->head) {
        zoChainExtract(oldest);
        auto *o = static_cast<RepositoryLink *>(zoChainPayload(oldest));
        dropped = o->set;
        bvFree(o);
        policyRepository->count--;
    }
    zoChainInsert(&policyRepository->head, &l->link);
    policyRepository->count++;
    zoMutexUnlock(policyRepositoryMutex);
    if (dropped != nullptr) {
        const char *name = zoSetName(dropped);
        LR_TRACE(ZO_PRINTER_ERROR, "PPPPP %u policy update sets wait: the oldest (%s) is dropped\n",
                 static_cast<unsigned>(POLICY_REPOSITORY_MAX_SETS), name != nullptr ? name : "");
        // Done after the unlock, so that other threads do not wait while a set is taken apart.
        zoSetDestruct(dropped);
    }
    return ZO_SUCCESS;
}

// Works off the waiting notices, newest first, and asks the database again for each named device.
// The mutex stays locked during these queries, so an insert from another thread waits until the
// round ends. While bypassed, the notices stay queued.
int policyRepositoryLookup(void)
{
    if (bypass() || policyRepository == nullptr || policyRepositoryMutex == nullptr) {
        return ZO_SUCCESS;
    }
    zoMutexLock(policyRepositoryMutex);
    PolicyRepository *repo = policyRepository;
    // The round is limited to the notices present at its start. A malformed one is removed and
    // ends the round, and those behind it wait for the next lookup.
    const uint32_t n = repo->count;
    int rc = ZO_SUCCESS;
    for (uint32_t i = 0; i < n && zoChainEmpty(&repo->head) == 0; i++) {
        ZoChain *link = zoChainNext(&repo->head);
        auto *l = static_cast<RepositoryLink *>(zoChainPayload(link));
        ZoSet *set = l->set;
        LR_TRACE(ZO_PRINTER_DEBUG, "PPPPP take the update set from chain, Count %d!\n",
                 static_cast<int>(n - i));
        zoChainExtract(link);
        bvFree(l);
        repo->count--;
        if (set == nullptr) {
            LR_TRACE(ZO_PRINTER_ERROR, "policyRepositoryLookup notification should not be NULL!\n");
            rc = ZO_FAILURE;
            break;
        }
        const char *name = zoSetName(set);
        if (name == nullptr) {
            LR_TRACE(ZO_PRINTER_ERROR, "policylookup notification format is not as expected!\n");
            zoSetDestruct(set);
            rc = ZO_FAILURE;
            break;
        }
        LR_TRACE(ZO_PRINTER_DEBUG, "PPPPP deviceRef: %s\n", name);
        uint32_t domainId = 0;
        uint32_t deviceId = 0;
        if (parseDeviceRef(name, &domainId, &deviceId) != ZO_SUCCESS) {
            LR_TRACE(ZO_PRINTER_DEBUG, "PPPPP: policyRepositoryLookup: invalid deviceRef: %s\n", name);
            zoSetDestruct(set);
            rc = ZO_FAILURE;
            break;
        }
        // State 0 and forced together get past both the loaded mark and the hold, as a notice
        // means that the stored tuples may be out of date. The notice is used up whether or not
        // the query succeeds.
        queryPolicylookup(domainId, deviceId, 0, true);
        zoSetDestruct(set);
    }
    zoMutexUnlock(policyRepositoryMutex);
    return rc;
}

// ---- the service ----

void *logTupleRepairServiceAccept(void *user, PlugBuff *)
{
    return user != nullptr ? user : reinterpret_cast<void *>(1);
}

// Accepts a notice that a device's policies changed. It only queues the notice, so "success" means
// accepted and not yet loaded; the query follows with the next tuple lookup. The result set passes
// to the caller through reply, or is destroyed here when reply is null.
int logDbTupleRepairSetHandler(SyncCmd *, void *, ZoSet *request, ZoSet **reply)
{
    if (reply != nullptr) {
        *reply = nullptr;
    }
    if (bypass()) {
        return ZO_FAILURE;
    }
    ZoSet *result = zoSetConstruct("LogTupleRepair", 0);
    if (result == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "logDbTupleRepairSetHandler: Failed to create result set\n");
        return ZO_FAILURE;
    }
    if (reply != nullptr) {
        *reply = result;
    }
    LR_TRACE(ZO_PRINTER_DEBUG, "SSSSS process update policy request\n");
    // Only the request's name, the device reference, is ever read, and only
    // as far as a device reference reaches: a waiting notification keeps
    // that and nothing else of a request that may be large.
    ZoSet *notice = nullptr;
    if (request != nullptr) {
        const char *name = zoSetName(request);
        notice = name != nullptr ? zoSetConstructWithSize(name, strnlen(name, POLICY_DEVICE_REF_MAX), 0)
                                 : zoSetConstruct(nullptr, 0);
    }
    // policyRepositoryInsert has already destroyed the notice if it fails, so only the result is
    // dealt with in this branch.
    if (request == nullptr || notice == nullptr || policyRepositoryInsert(notice) != ZO_SUCCESS) {
        LR_TRACE(ZO_PRINTER_ERROR, "invalid parameter!\n");
        zoSetInsert(result, "status", "failure");
        if (reply == nullptr) {
            zoSetDestruct(result);
        }
        return ZO_FAILURE;
    }
    if (zoSetInsert(result, "status", "success") != 0) {
        LR_TRACE(ZO_PRINTER_ERROR, "logDbTupleRepairSetHandler: Failed to add status to result\n");
    }
    if (reply == nullptr) {
        zoSetDestruct(result);
    }
    return ZO_SUCCESS;
}

// The same session processor serves both directions: it carries the queries of syncQuery and
// receives the notices. A failed registration is only traced, since lookups can still load tuples
// without notices, and the return value is 0 either way.
int setupLogTupleRepairService(void *user, Csp *csp)
{
    logRecorderSetDbCsp(csp);
    if (syncCmdSetHandlerRegister(csp, 0, "LogTupleRepair", user, logTupleRepairServiceAccept,
                                  logDbTupleRepairSetHandler) != 1) {
        LR_TRACE(ZO_PRINTER_ERROR, "SSSSS Failed to register for tupleRepair Request service!\n");
    }
    return 0;
}

// Returns 1 for any entry and frees nothing. The values this code puts into its tables are flat
// copies that own no further memory.
int bbDelFunc(const void *, uint32_t, void *, uint32_t, void *)
{
    return 1;
}
