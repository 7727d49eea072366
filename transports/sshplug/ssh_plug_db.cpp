/*
 * Runs a device's database work as chains of text requests, each built as a ZoSet, sent to one
 * service on an endpoint of its own and answered by a set in text form. The handling of a reply
 * stores what it brought in the sshPlugDbCtx and yields the next request's number, or -1 to end
 * the chain with the outcome in ctx->status. Lookup, bulk claim, save and cleanup are separate
 * chains, and a claim has work to do just after a lookup that set bulkPending. A start call that
 * returns SSHPLUG_DBCTX_STATUS_IN_FLIGHT ends later through ctx->completion, unless the context is
 * cleaned first; another return value is final and brings no completion. Claims share one
 * process-wide slot and a waiting line.
 */
#include "transports/sshplug/ssh_plug_db.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "mechs/set/set_text_reader.h"
#include "mechs/set/set_text_writer.h"
#include "net/net_plug_service.h"
#include "session/csp.h"

#define DB_LOG(level, ...) ZO_TRACE(sshplugLinkSupport_level, level, __VA_ARGS__)

namespace {

// Used twice: as the name of the outermost set of a request and as the service that
// startCspCommand addresses.
constexpr const char *kService = "setDbManager";
constexpr const char *kRoute = "myGuiSvr";

// ---- building the requests with the set API ----

struct SetGuard {
    ZoSet *set;
    // Lets sshPlugDbHandleReply return from any case of its switch without freeing the parsed
    // reply itself.
    ~SetGuard() { zoSetDestruct(set); }
};

// A null set or value counts as failure, so callers can chain calls with && and test once, even
// right after a construct that returned null.
bool put(ZoSet *set, const char *name, const char *value)
{
    return set != nullptr && value != nullptr && zoSetAppend(set, name, value) == 0;
}

// Takes over child whatever the outcome: on failure it is destroyed here, so a caller must not
// touch or free it afterwards. This is what allows a freshly built set to be passed straight in as
// an argument. A null name adds the child as an unnamed member.
bool putSet(ZoSet *set, const char *name, ZoSet *child)
{
    if (set == nullptr || child == nullptr) {
        zoSetDestruct(child);
        return false;
    }
    if (zoSetAppendSet(set, name, child) != 0) {
        zoSetDestruct(child);
        return false;
    }
    return true;
}

// Gives {expression {key, value, op EQUALS}}, the one kind of condition used here. Null on
// failure, which putSet in turn reports as false.
ZoSet *whereEquals(const char *key, const char *value)
{
    ZoSet *where = zoSetConstruct(nullptr, 0);
    ZoSet *expr = zoSetConstruct(nullptr, 0);
    bool ok = put(expr, "key", key) && put(expr, "value", value) && put(expr, "op", "EQUALS");
    if (!ok) {
        zoSetDestruct(expr);
        zoSetDestruct(where);
        return nullptr;
    }
    if (!putSet(where, "expression", expr)) {
        zoSetDestruct(where);
        return nullptr;
    }
    return where;
}

// Scope for queries made once the device's domain number is known. The 16 bytes hold the ten
// digits of the largest 32-bit number and the terminator.
ZoSet *fromDomainId(uint32_t domainId)
{
    char id[16];
    snprintf(id, sizeof(id), "%u", domainId);
    ZoSet *from = zoSetConstruct(nullptr, 0);
    if (!put(from, "domainId", id) || !put(from, "category", "deviceobj")) {
        zoSetDestruct(from);
        return nullptr;
    }
    return from;
}

// Scope by domain name instead of number, for the requests that find or change a device's record
// by its NAME in SYSTEM.
ZoSet *systemCategory(void)
{
    ZoSet *s = zoSetConstruct(nullptr, 0);
    if (!put(s, "domain", "SYSTEM") || !put(s, "category", "deviceobj")) {
        zoSetDestruct(s);
        return nullptr;
    }
    return s;
}

// One unnamed {path, depth} entry for each path. A failure part way drops the entries already
// added along with select, so the caller gets the full list or null.
ZoSet *selectPaths(const char *const *paths, size_t count)
{
    ZoSet *select = zoSetConstruct(nullptr, 0);
    for (size_t i = 0; i < count && select != nullptr; i++) {
        ZoSet *entry = zoSetConstruct(nullptr, 0);
        if (!put(entry, "path", paths[i]) || !put(entry, "depth", "-1")) {
            zoSetDestruct(entry);
            zoSetDestruct(select);
            return nullptr;
        }
        if (!putSet(select, nullptr, entry)) {
            zoSetDestruct(select);
            return nullptr;
        }
    }
    return select;
}

// {":path" path, ":value" value} as the one field of an update's ":set".
ZoSet *setField(const char *path, const char *value)
{
    ZoSet *set = zoSetConstruct(nullptr, 0);
    ZoSet *fields = zoSetConstruct(nullptr, 0);
    ZoSet *entry = zoSetConstruct(nullptr, 0);
    if (!put(entry, "path", path) || !put(entry, "value", value)) {
        zoSetDestruct(entry);
        zoSetDestruct(fields);
        zoSetDestruct(set);
        return nullptr;
    }
    if (!putSet(fields, nullptr, entry) || !putSet(set, "fields", fields)) {
        zoSetDestruct(set);
        return nullptr;
    }
    return set;
}

// Wraps a request as {command, request} under the service's name; the inner set carries its own
// name, such as selectRequest, besides being stored as "request". It takes over the request set,
// so buildRequest does not use r after the call.
ZoSet *outer(const char *command, const char *requestName, ZoSet *request)
{
    ZoSet *top = zoSetConstruct(kService, 0);
    if (request == nullptr || !put(top, "command", command) ||
        zoSetSetName(request, requestName) != 0 || !putSet(top, "request", request)) {
        if (request != nullptr && zoSetRefCount(request) == 0) {
            zoSetDestruct(request);
        }
        zoSetDestruct(top);
        return nullptr;
    }
    return top;
}

// Builds the set for one request number from what earlier replies left in ctx, so the later
// requests of a chain are right only after the earlier ones were handled. Null for an unknown
// number or when a part cannot be built. The && chains stop at the first failure, and the parts
// that follow are then not even constructed.
ZoSet *buildRequest(const sshPlugDbCtx *ctx, int which)
{
    char deviceId[16];
    snprintf(deviceId, sizeof(deviceId), "%u", ctx->deviceId);
    ZoSet *r = zoSetConstruct(nullptr, 0);
    bool ok = r != nullptr;
    switch (which) {
    case SSHPLUG_DB_REQ_FIRST:
        // Neither domain nor device number is known at this point, so the search goes by NAME; the
        // reply supplies both for the requests that follow.
        ok = ok && putSet(r, "where", whereEquals("NAME", ctx->name)) &&
             putSet(r, "from", systemCategory());
        return ok ? outer("select", "selectRequest", r) : (zoSetDestruct(r), nullptr);
    case SSHPLUG_DB_REQ_SECOND: {
        static const char *const paths[] = {"startup.devicefamily", "startup.firstconnotp",
                                            "startup.adminName", "startup.adminPass",
                                            "startup.is_bulk_deployment"};
        ok = ok && putSet(r, "where", whereEquals("ID", deviceId)) &&
             putSet(r, "select", selectPaths(paths, 5)) &&
             putSet(r, "from", fromDomainId(ctx->domainId));
        return ok ? outer("select", "selectRequest", r) : (zoSetDestruct(r), nullptr);
    }
    case SSHPLUG_DB_REQ_BULK_MASTER: {
        static const char *const paths[] = {"NAME", "startup.bulk_deploy_device_count",
                                            "startup.bulk_deploy_next_device"};
        ok = ok && putSet(r, "where", whereEquals("ID", deviceId)) &&
             putSet(r, "select", selectPaths(paths, 3)) &&
             putSet(r, "from", fromDomainId(ctx->domainId));
        return ok ? outer("select", "selectRequest", r) : (zoSetDestruct(r), nullptr);
    }
    case SSHPLUG_DB_REQ_BULK_DEVICE: {
        static const char *const paths[] = {"ID"};
        // The pool's devices are named after their master: masterName "pool" with nextBulkDevice 3
        // looks for "pool_3". The 16 extra bytes leave room for the underscore, ten digits and the
        // terminator.
        char name[SSHPLUG_DB_FIELD_LEN + 16];
        snprintf(name, sizeof(name), "%s_%u", ctx->masterName, ctx->nextBulkDevice);
        ok = ok && putSet(r, "where", whereEquals("NAME", name)) &&
             putSet(r, "select", selectPaths(paths, 1)) &&
             putSet(r, "from", fromDomainId(ctx->domainId));
        return ok ? outer("select", "selectRequest", r) : (zoSetDestruct(r), nullptr);
    }
    case SSHPLUG_DB_REQ_BULK_UPDATE: {
        char domain[16];
        char next[16];
        char master[16];
        snprintf(domain, sizeof(domain), "%u", ctx->domainId);
        snprintf(next, sizeof(next), "%u", ctx->nextBulkDevice);
        // The counter belongs to the master's record, and by now ctx->deviceId is the pool
        // device's number, hence masterDeviceId. nextBulkDevice was already raised by
        // bulkDeviceReply: after taking "pool_3" the value written is 4.
        snprintf(master, sizeof(master), "%u", ctx->masterDeviceId);
        ZoSet *update = zoSetConstruct(nullptr, 0);
        ok = ok && put(update, "domainId", domain) && put(update, "category", "deviceobj");
        // putSet comes before the test of ok so that update is handed over, or destroyed, even
        // when filling it failed.
        ok = putSet(r, "update", update) && ok &&
             putSet(r, "set", setField("startup.bulk_deploy_next_device", next)) &&
             putSet(r, "where", whereEquals("ID", master)) &&
             put(r, "implicitOpenForEdit", "TRUE");
        return ok ? outer("modify", "updateRequest", r) : (zoSetDestruct(r), nullptr);
    }
    case SSHPLUG_DB_REQ_SAVE_INSERT: {
        ZoSet *record = nullptr;
        ZoSet *values = zoSetConstruct(nullptr, 0);
        // Works on a clone, named after the device, so ctx->oldDeviceRecord stays whole until the
        // reply to the insert disposes of it.
        if (ctx->oldDeviceRecord == nullptr || values == nullptr ||
            zoSetClone(ctx->oldDeviceRecord, &record, 0) != 0 || record == nullptr ||
            zoSetSetName(record, ctx->name) != 0) {
            zoSetDestruct(record);
            zoSetDestruct(values);
            zoSetDestruct(r);
            return nullptr;
        }
        // The clone may still carry the old host key; it is taken out first so that the record
        // goes in with ctx->hostKey alone.
        zoSetRemove(record, "hostkey");
        ok = ok && put(record, "hostkey", ctx->hostKey);
        ok = putSet(values, nullptr, record) && ok;
        ok = putSet(r, "insertInto", systemCategory()) && ok && putSet(r, "values", values);
        return ok ? outer("modify", "insertRequest", r) : (zoSetDestruct(r), nullptr);
    }
    case SSHPLUG_DB_REQ_SAVE_UPDATE:
    case SSHPLUG_DB_REQ_CLEANUP_UPDATE: {
        const bool save = which == SSHPLUG_DB_REQ_SAVE_UPDATE;
        // The two updates differ in one field: saving writes the new host key, cleanup writes "0"
        // to qrmid. Both find the record by NAME.
        ok = ok && putSet(r, "update", systemCategory()) &&
             putSet(r, "set", save ? setField("hostkey", ctx->hostKey) : setField("qrmid", "0")) &&
             putSet(r, "where", whereEquals("NAME", ctx->name)) &&
             put(r, "implicitOpenForEdit", "TRUE");
        return ok ? outer("modify", "updateRequest", r) : (zoSetDestruct(r), nullptr);
    }
    case SSHPLUG_DB_REQ_CLEANUP_DELETE:
        ok = ok && putSet(r, "deleteFrom", systemCategory()) &&
             putSet(r, "where", whereEquals("NAME", ctx->name));
        return ok ? outer("modify", "deleteRequest", r) : (zoSetDestruct(r), nullptr);
    default:
        zoSetDestruct(r);
        return nullptr;
    }
}

// ---- replies ----

void copyText(char *to, size_t capacity, const char *from)
{
    // Cuts text that is too long to capacity - 1 characters and terminates it; null becomes the
    // empty string.
    snprintf(to, capacity, "%s", from != nullptr ? from : "");
}

// The first member of set; its visible name, when asked for, is copied out
// (the iterator that shows it lives only here).
ZoSet *firstMember(ZoSet *set, char *name = nullptr, size_t nameCapacity = 0)
{
    if (set == nullptr) {
        return nullptr;
    }
    ZoSetIter iter;
    zoSetIterInit(set, nullptr, &iter);
    const char *n = nullptr;
    ZoSet *child = nullptr;
    // With no member at all, name is left as the caller set it. A member can also have a name but
    // no child set, which is why bulkDeviceReply looks at the name as well as at the returned
    // pointer.
    if (zoSetIterNext(&iter, &n, &child) != 0) {
        return nullptr;
    }
    if (name != nullptr) {
        snprintf(name, nameCapacity, "%s", n != nullptr ? n : "");
    }
    return child;
}

// Parses the reply and checks its "status"; null (logged, status and error
// text set) when it fails.
ZoSet *parseReply(sshPlugDbCtx *ctx, const uint8_t *bytes, size_t length, const char *prefix)
{
    char error[ZOSET_ERROR_TEXT_LEN] = "";
    size_t n = 0;
    // The text ends at the first zero byte or at length, whichever comes first, so a reply without
    // a terminator is not read past its end. An empty one is treated like one that does not parse.
    while (n < length && bytes[n] != 0) {
        n++;
    }
    ZoSet *set = n > 0 ? zoSetFromBufWithSize(reinterpret_cast<const char *>(bytes), n, 0, error)
                       : nullptr;
    // Set before the checks so that each early return already reports failure. It also stays
    // FAILED after a good parse, until the step that reads the set puts its own status there.
    ctx->status = SSHPLUG_DBCTX_STATUS_FAILED;
    if (set == nullptr) {
        DB_LOG(ZO_PRINTER_ERROR, "%s: zoSetFromBuf failed\n", prefix);
        return nullptr;
    }
    const char *status = zoSetGetName(set, "status");
    if (status == nullptr) {
        DB_LOG(ZO_PRINTER_ERROR, "%s: status not found\n", prefix);
        zoSetDestruct(set);
        return nullptr;
    }
    if (strcmp(status, "success") != 0) {
        DB_LOG(ZO_PRINTER_ERROR, "%s: status is not success\n", prefix);
        // The service's own words are kept as the error text, copied before the set that holds
        // them is destroyed.
        copyText(ctx->errorText, sizeof(ctx->errorText), status);
        zoSetDestruct(set);
        return nullptr;
    }
    return set;
}

// Accepts plain decimal digits up to 4294967295 and leaves *out alone on failure. The test of the
// first character is needed because strtoull skips blanks and takes a sign: "-1" would otherwise
// be read as a huge number. "12a" fails on the leftover text, "4294967296" on the range, and a
// number too long for strtoull comes back as its maximum and fails there too.
bool parseNumber(const char *text, uint32_t *out)
{
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    char *end = nullptr;
    const unsigned long long v = strtoull(text, &end, 10);
    if (*end != '\0' || v > 0xFFFFFFFFull) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// Takes the domain and device numbers from the first record found. Without a record or either
// number the lookup ends as NO_RECORD, which lets the owner tell an unknown device from a failed
// query.
int firstReply(sshPlugDbCtx *ctx, ZoSet *reply)
{
    DB_LOG(ZO_PRINTER_INFO, "SshPlugDbGetLocal: Response to first database query\n");
    ZoSet *response = zoSetGet(reply, "response");
    if (response == nullptr) {
        DB_LOG(ZO_PRINTER_ERROR, "SshPLUGDB: response not found\n");
        ctx->status = SSHPLUG_DBCTX_STATUS_NO_RECORD;
        return -1;
    }
    ZoSet *record = firstMember(response);
    if (record == nullptr) {
        DB_LOG(ZO_PRINTER_ERROR, "No record found in database for this incoming connection. "
                                 "Could be wrong device-id or it is removed by user.\n");
        ctx->status = SSHPLUG_DBCTX_STATUS_NO_RECORD;
        return -1;
    }
    if (!parseNumber(zoSetGetName(record, "domainId"), &ctx->domainId)) {
        DB_LOG(ZO_PRINTER_ERROR,
               "SshPLUG: No domainId found in database for this incoming connection\n");
        ctx->status = SSHPLUG_DBCTX_STATUS_NO_RECORD;
        return -1;
    }
    if (!parseNumber(zoSetGetName(record, "deviceId"), &ctx->deviceId)) {
        DB_LOG(ZO_PRINTER_ERROR,
               "SshPLUG: No deviceId found in database for this incoming connection\n");
        ctx->status = SSHPLUG_DBCTX_STATUS_NO_RECORD;
        return -1;
    }
    // A missing host key does not end the lookup. ctx->hostKey then keeps its earlier content, so
    // noStoredHostKey must be tested before that field is used.
    ctx->noStoredHostKey = 1;
    if (const char *key = zoSetGetName(record, "hostkey")) {
        copyText(ctx->hostKey, sizeof(ctx->hostKey), key);
        ctx->noStoredHostKey = 0;
    }
    ctx->found = 1;
    ctx->status = SSHPLUG_DBCTX_STATUS_FIRST_DONE;
    return SSHPLUG_DB_REQ_SECOND;
}

// Returns -1 on success as well as on failure, since the lookup ends here; ctx->status tells the
// two apart. It starts as STARTUP_FAILED and becomes SUCCESS on the last lines only.
int secondReply(sshPlugDbCtx *ctx, ZoSet *reply)
{
    ctx->status = SSHPLUG_DBCTX_STATUS_STARTUP_FAILED;
    ZoSet *response = zoSetGet(reply, "response");
    if (response == nullptr) {
        DB_LOG(ZO_PRINTER_ERROR, "sshPLUGDB: response not found\n");
        return -1;
    }
    ZoSet *record = firstMember(response);
    if (record == nullptr) {
        DB_LOG(ZO_PRINTER_ERROR, "sshPLUGDB: empty result\n");
        return -1;
    }
    ZoSet *startup = zoSetGet(record, "startup");
    if (startup == nullptr) {
        DB_LOG(ZO_PRINTER_ERROR, "sshPLUGDB: startup not found\n");
        return -1;
    }
    struct Field {
        const char *key;
        char *to;
        const char *missing;
    };
    const Field fields[] = {
        {"devicefamily", ctx->deviceFamily, "sshPLUGDB: devicefamily not found\n"},
        {"firstconnotp", ctx->otp, "sshPLUGDB: firstconnotp not found\n"},
        {"adminName", ctx->adminName, "sshPLUGDB: username not found\n"},
        {"adminPass", ctx->adminPass, "sshPLUGDB: password not found\n"},
    };
    // All four values are required. The first one missing ends the lookup, with those before it
    // already copied, so the fields count only when the status is SUCCESS.
    for (const Field &f : fields) {
        const char *v = zoSetGetName(startup, f.key);
        if (v == nullptr) {
            DB_LOG(ZO_PRINTER_ERROR, "%s", f.missing);
            return -1;
        }
        copyText(f.to, SSHPLUG_DB_FIELD_LEN, v);
    }
    // This value is optional: absent, or anything but exactly "true", means an ordinary device
    // with nothing to claim.
    const char *bulk = zoSetGetName(startup, "is_bulk_deployment");
    if (bulk != nullptr && strcmp(bulk, "true") == 0) {
        DB_LOG(ZO_PRINTER_DEBUG, "sshPLUGDB: Device Id %d is marked for bulk deployment\n",
               static_cast<int>(ctx->deviceId));
        // The pool's counter moves only for a device whose key exchange
        // has shown that it holds its host key (sshPlugDbClaimBulkDevice).
        ctx->bulkPending = 1;
    }
    ctx->status = SSHPLUG_DBCTX_STATUS_SUCCESS;
    return -1;
}

// First step of a claim: reads the master's name, which is the name of the record set itself, and
// its counter. The fields of ctx are changed only once all values have passed, so a failure here
// leaves the earlier ones in place.
int bulkMasterReply(sshPlugDbCtx *ctx, ZoSet *reply)
{
    ctx->status = SSHPLUG_DBCTX_STATUS_BULK_FAILED;
    ZoSet *record = firstMember(zoSetGet(reply, "response"));
    const char *master = record != nullptr ? zoSetName(record) : nullptr;
    // A name that is too long is refused instead of cut, because a shortened name would lead to
    // the wrong pool device.
    if (master == nullptr || *master == '\0' || strlen(master) >= sizeof(ctx->masterName)) {
        DB_LOG(ZO_PRINTER_ERROR, "sshPLUGDB: Failed to get master device name\n");
        return -1;
    }
    ZoSet *startup = zoSetGet(record, "startup");
    uint32_t count = 0;
    uint32_t next = 0;
    if (!parseNumber(startup != nullptr ? zoSetGetName(startup, "bulk_deploy_device_count")
                                        : nullptr,
                     &count)) {
        DB_LOG(ZO_PRINTER_ERROR, "sshPLUGDB: Couldnot get device count for bulk deploy\n");
        return -1;
    }
    // startup cannot be null here: the count before it would have failed to parse.
    if (!parseNumber(zoSetGetName(startup, "bulk_deploy_next_device"), &next)) {
        DB_LOG(ZO_PRINTER_ERROR, "sshPLUGDB: Couldnot get next device for bulk deploy\n");
        return -1;
    }
    // Pool numbers run from 0 to count - 1. With a count of 5, next 4 is the last that can be
    // handed out, and next 5 means that the pool is used up.
    if (next >= count) {
        DB_LOG(ZO_PRINTER_ERROR,
               "sshPLUGDB: No device left for bulk deploy of %s: next device %u, device count "
               "%u\n",
               master, next, count);
        return -1;
    }
    copyText(ctx->masterName, sizeof(ctx->masterName), master);
    // Saved now because bulkDeviceReply replaces ctx->deviceId with the pool device's number,
    // while the counter update still has to find the master.
    ctx->masterDeviceId = ctx->deviceId;
    ctx->bulkDeviceCount = count;
    ctx->nextBulkDevice = next;
    ctx->status = SSHPLUG_DBCTX_STATUS_IN_FLIGHT;
    return SSHPLUG_DB_REQ_BULK_DEVICE;
}

int bulkDeviceReply(sshPlugDbCtx *ctx, ZoSet *reply)
{
    ctx->status = SSHPLUG_DBCTX_STATUS_BULK_FAILED;
    ZoSet *response = zoSetGet(reply, "response");
    if (response == nullptr) {
        DB_LOG(ZO_PRINTER_ERROR, "sshPLUGDB: response not found\n");
        return -1;
    }
    char id[ZOSET_MAX_STRING_LEN] = "";
    // The device number is the name of the response's first member, not a value inside it, so a
    // member without a child set will do as long as it has a name.
    if (firstMember(response, id, sizeof(id)) == nullptr && id[0] == '\0') {
        DB_LOG(ZO_PRINTER_ERROR, "sshPLUGDB: empty result\n");
        return -1;
    }
    uint32_t deviceId = 0;
    if (!parseNumber(id, &deviceId)) {
        DB_LOG(ZO_PRINTER_ERROR, "sshPLUGDB: empty result\n");
        return -1;
    }
    DB_LOG(ZO_PRINTER_DEBUG, "sshPlugDbGetBulkDeployDeviceId: NextDeviceId = %s\n", id);
    // From here the context stands for the pool device. The counter goes up in memory first, and
    // the update request then writes that raised value.
    ctx->deviceId = deviceId;
    ctx->nextBulkDevice++;
    ctx->status = SSHPLUG_DBCTX_STATUS_IN_FLIGHT;
    return SSHPLUG_DB_REQ_BULK_UPDATE;
}

// ---- sending ----

// Bulk claims, one at a time in the process (everything runs on the I/O
// thread): the claim in progress and the line of those waiting.
sshPlugDbCtx *claimActive = nullptr;
// A first-in, first-out line linked through bulkNextWaiting, with both ends null when it is empty.
// Claims must not overlap because the counter is read and written by separate requests: two
// running together could both read 3 and both take "pool_3".
sshPlugDbCtx *claimHead = nullptr;
sshPlugDbCtx *claimTail = nullptr;
// True while startNextClaim is looping. Completions called from the loop may come back to it, and
// the inner call then leaves the work to the outer loop.
bool claimStarting = false;

uint32_t send(sshPlugDbCtx *ctx, int which);
void startNextClaim();

// Ends a chain that was in flight. The claim slot is given up before the completion runs, and
// whether ctx held it is remembered in a local, because ctx may be gone afterwards. The next claim
// starts last, so the completion has dealt with this result by then.
void finish(sshPlugDbCtx *ctx)
{
    ctx->pendingRequest = nullptr;
    const bool claim = claimActive == ctx;
    if (claim) {
        claimActive = nullptr;
    }
    if (ctx->completion != nullptr) {
        ctx->completion(ctx); // may free ctx
    }
    if (claim) {
        startNextClaim();
    }
}

// Takes ctx out of the line wherever it stands. Removing the last entry moves claimTail back to
// the one before it, or to null when the line becomes empty. A context that is not in the line
// just has its two link fields reset.
void unlinkWaiting(sshPlugDbCtx *ctx)
{
    sshPlugDbCtx *prev = nullptr;
    for (sshPlugDbCtx *c = claimHead; c != nullptr; prev = c, c = c->bulkNextWaiting) {
        if (c != ctx) {
            continue;
        }
        (prev != nullptr ? prev->bulkNextWaiting : claimHead) = c->bulkNextWaiting;
        if (claimTail == c) {
            claimTail = prev;
        }
        break;
    }
    ctx->bulkNextWaiting = nullptr;
    ctx->bulkWaiting = 0;
}

// Starts the waiting claims in turn while none is in progress; one that
// cannot be sent ends at once with its status.
void startNextClaim()
{
    if (claimStarting) {
        return;
    }
    claimStarting = true;
    while (claimActive == nullptr && claimHead != nullptr) {
        sshPlugDbCtx *ctx = claimHead;
        // Unlinked before sending, so that a completion or a clean of this context finds it out of
        // the line and its link free for use.
        unlinkWaiting(ctx);
        claimActive = ctx;
        // Nobody is waiting for a return value here, unlike in sshPlugDbClaimBulkDevice, so an
        // immediate end is reported through the completion. The slot is released first, and the
        // loop then tries the next in line.
        if (send(ctx, SSHPLUG_DB_REQ_BULK_MASTER) != SSHPLUG_DBCTX_STATUS_IN_FLIGHT) {
            claimActive = nullptr;
            ctx->pendingRequest = nullptr;
            if (ctx->completion != nullptr) {
                ctx->completion(ctx);
            }
        }
    }
    claimStarting = false;
}

// Common path for a reply to any request: stores its content, releases the buffer, then sends the
// next request or finishes. It answers NETPLUG_SEND_DISCONNECTED in each case, as an endpoint
// serves a single request and the next one gets a new endpoint.
int dispatch(void *opaque, PlugBuff *buf, int which)
{
    auto *ctx = static_cast<sshPlugDbCtx *>(opaque);
    const uint8_t *bytes = buf != nullptr ? buf->dataStart : nullptr;
    const size_t length = buf != nullptr ? plugBuffDataLength(buf) : 0;
    if (ctx == nullptr || ctx->magic != SSHPLUG_DBCTX_MAGIC) {
        netPlugReleaseBuff(buf);
        return NETPLUG_SEND_DISCONNECTED;
    }
    const int next = sshPlugDbHandleReply(ctx, which, bytes, length);
    netPlugReleaseBuff(buf);
    // The reply came while startCspCommand was still running inside send. Only the outcome is
    // noted, and the loop in send acts on it; going on from here would nest one send in another
    // and could run the completion before the starting call has returned.
    if (ctx->sending) {
        ctx->deferred = 1;
        ctx->deferredNext = next;
        return NETPLUG_SEND_DISCONNECTED;
    }
    ctx->pendingRequest = nullptr;
    if (next < 0 || send(ctx, next) != SSHPLUG_DBCTX_STATUS_IN_FLIGHT) {
        finish(ctx);
    }
    return NETPLUG_SEND_DISCONNECTED;
}

// The data callback receives no request number, so each request has its own instance that carries
// the number in its type.
template <int Which>
int onReply(void *opaque, PlugBuff *buf)
{
    return dispatch(opaque, buf, Which);
}

// Indexed by the SSHPLUG_DB_REQ_ number, so entry n must be onReply<n>, and a request added later
// needs an entry here too.
constexpr NetPlugDataFunc kHandlers[] = {
    onReply<0>, onReply<1>, onReply<2>, onReply<3>, onReply<4>,
    onReply<5>, onReply<6>, onReply<7>, onReply<8>,
};

// The endpoint was lost before a reply, so the chain ends as FAILED and no further request is
// sent. As in dispatch, a loss during the hand-over is left to send.
void onDisconnected(void *opaque, uint8_t)
{
    auto *ctx = static_cast<sshPlugDbCtx *>(opaque);
    if (ctx == nullptr || ctx->magic != SSHPLUG_DBCTX_MAGIC) {
        return;
    }
    DB_LOG(ZO_PRINTER_WARN, "SSH Db query disconnected without returning result\n");
    ctx->status = SSHPLUG_DBCTX_STATUS_FAILED;
    if (ctx->sending) {
        ctx->deferred = 1;
        ctx->deferredNext = -1;
        return;
    }
    finish(ctx);
}

// Sends one request, and any that follow from replies arriving during the hand-over, by looping
// instead of recursing. IN_FLIGHT means that a callback will carry on; another value is the
// chain's final status, and the completion has not been called. SUCCESS is possible too, when
// every reply came at once.
uint32_t send(sshPlugDbCtx *ctx, int which)
{
    for (;;) {
        // Asked before each request of a claim, the counter update included, so that a device that
        // has left does not use up a pool number. Other chains skip the question, and deviceGone
        // may be null.
        if (ctx == claimActive && ctx->deviceGone != nullptr && ctx->deviceGone(ctx) != 0) {
            return ctx->status = SSHPLUG_DBCTX_STATUS_BULK_FAILED;
        }
        char *text = sshPlugDbRequestText(ctx, which);
        if (text == nullptr) {
            return ctx->status = SSHPLUG_DBCTX_STATUS_FAILED;
        }
        // The terminating zero travels with the text.
        const size_t length = strlen(text) + 1;
        NetPlug *endpoint = netPlugConstruct(ctx, 0, NETPLUG_ROLE_LOWER);
        if (endpoint == nullptr) {
            DB_LOG(ZO_PRINTER_ERROR, "TLSPLUG: netPlugConstruct() failed\n");
            bvFree(text);
            return ctx->status = SSHPLUG_DBCTX_STATUS_FAILED;
        }
        netPlugAttachCallbacks(endpoint, ctx, kHandlers[which], nullptr, onDisconnected, nullptr,
                               nullptr);
        PlugBuff buf{};
        const bool filled =
            netPlugAllocBuff(&buf, SSHPLUG_DB_REQUEST_HEADROOM, SSHPLUG_DB_REQUEST_SIZE) &&
            netPlugAppendBuff(&buf, text, length);
        bvFree(text);
        Csp *csp = ctx->csp;
        // The endpoint has not been handed to anyone yet, so it is disconnected here;
        // ctx->pendingRequest was not set and needs no reset.
        if (!filled || csp == nullptr) {
            netPlugReleaseBuff(&buf);
            netPlugDisconnect(endpoint, NETPLUG_CAUSE_UNRESOLVED);
            return ctx->status = SSHPLUG_DBCTX_STATUS_FAILED;
        }
        // Taken before the hand-over, to tell later whether the pointer still stands for the plug
        // made above.
        const uint32_t generation = endpoint->generation;
        ctx->pendingRequest = endpoint;
        // Both flags are set before the call because the callbacks can run inside it and read
        // them.
        ctx->sending = 1;
        ctx->deferred = 0;
        const uint32_t started =
            startCspCommand(csp, 1, 0, endpoint, cspRouteLocation(csp, kRoute), kService, &buf);
        ctx->sending = 0;
        netPlugReleaseBuff(&buf);
        // Looked at before started: once an answer or a loss has been noted, the result of the
        // hand-over no longer matters.
        if (ctx->deferred) {
            // Answered (or lost) before the hand-over returned.
            ctx->deferred = 0;
            ctx->pendingRequest = nullptr;
            if (ctx->deferredNext < 0) {
                return ctx->status;
            }
            which = ctx->deferredNext;
            continue;
        }
        if (started == 0) {
            // A failed hand-over may have ended the endpoint already. It is disconnected only if
            // it is not freed, still has the generation noted before the call and still has a
            // peer.
            if (endpoint->state != NETPLUG_STATE_FREED && endpoint->generation == generation &&
                endpoint->peer != nullptr) {
                netPlugDisconnect(endpoint, NETPLUG_CAUSE_UNRESOLVED);
            }
            ctx->pendingRequest = nullptr;
            return ctx->status = SSHPLUG_DBCTX_STATUS_FAILED;
        }
        return ctx->status = SSHPLUG_DBCTX_STATUS_IN_FLIGHT;
    }
}

} // namespace

// Clears every field without releasing anything, so a context in use must go through
// sshPlugDbCtxClean first, and the completion and deviceGone callbacks are to be set after this
// call.
void sshPlugDbCtxInit(sshPlugDbCtx *ctx, void *owner, Csp *csp)
{
    memset(ctx, 0, sizeof(*ctx));
    ctx->magic = SSHPLUG_DBCTX_MAGIC;
    ctx->owner = owner;
    // The default name is 42 characters long: 41 zeros and a final 2. The positions that
    // sshPlugSetDeviceName fills, 35-40, lie within the zeros.
    memset(ctx->name, '0', 41);
    ctx->name[41] = '2';
    ctx->name[42] = '\0';
    ctx->csp = csp;
}

// Detaches ctx from all that could still reach it, without calling the completion; the memory
// itself stays with the caller. It may be called from within the completion, since finish does not
// use ctx after that.
void sshPlugDbCtxClean(sshPlugDbCtx *ctx)
{
    NetPlug *pending = ctx->pendingRequest;
    ctx->pendingRequest = nullptr;
    // Cleared before the disconnect below, so that a callback still arriving for this context
    // fails the magic test and does nothing.
    ctx->magic = 0;
    // A context left in the line would be reached through a dangling pointer when its turn came.
    if (ctx->bulkWaiting) {
        unlinkWaiting(ctx);
    }
    const bool claim = claimActive == ctx;
    if (claim) {
        claimActive = nullptr;
    }
    if (pending != nullptr && pending->state != NETPLUG_STATE_FREED && pending->peer != nullptr) {
        // Our own endpoint: the far side learns of it, our callbacks are
        // never called again.
        netPlugDisconnect(pending, NETPLUG_CAUSE_NORMAL);
    }
    zoSetDestruct(ctx->oldDeviceRecord);
    ctx->oldDeviceRecord = nullptr;
    OPENSSL_cleanse(ctx->otp, sizeof(ctx->otp));
    OPENSSL_cleanse(ctx->adminPass, sizeof(ctx->adminPass));
    if (claim) {
        // The next claim's requests follow this one's on the same route.
        startNextClaim();
    }
}

// Returns text that the caller frees with bvFree, or null when the request cannot be built, cannot
// be rendered or is longer than SSHPLUG_DB_REQUEST_TEXT_MAX characters, not counting the
// terminator.
char *sshPlugDbRequestText(const sshPlugDbCtx *ctx, int request)
{
    ZoSet *set = buildRequest(ctx, request);
    if (set == nullptr) {
        return nullptr;
    }
    char *text = nullptr;
    const int rc = zoSetToStr(set, &text);
    zoSetDestruct(set);
    if (rc != 0 || text == nullptr) {
        bvFree(text);
        return nullptr;
    }
    if (strlen(text) > SSHPLUG_DB_REQUEST_TEXT_MAX) {
        bvFree(text);
        return nullptr;
    }
    return text;
}

// Decides the course of each chain: returns the number of the request to send next, or -1 when the
// chain is over and ctx->status is final. It sends nothing itself; dispatch and send act on the
// result.
int sshPlugDbHandleReply(sshPlugDbCtx *ctx, int request, const uint8_t *bytes, size_t length)
{
    const bool first = request == SSHPLUG_DB_REQ_FIRST;
    ZoSet *reply = parseReply(ctx, bytes, length, first ? "SshPLUGDB" : "sshPLUGDB");
    if (reply == nullptr) {
        // parseReply knows only FAILED; the status is narrowed here so that the owner can see
        // whether the startup data or the claim was at fault.
        if (request == SSHPLUG_DB_REQ_SECOND) {
            ctx->status = SSHPLUG_DBCTX_STATUS_STARTUP_FAILED;
        } else if (request >= SSHPLUG_DB_REQ_BULK_MASTER && request <= SSHPLUG_DB_REQ_BULK_UPDATE) {
            ctx->status = SSHPLUG_DBCTX_STATUS_BULK_FAILED;
        }
        // A failed insert does not end the save: the host key is written to the record of that
        // NAME by an update instead. That needs just the name and the key, so the old record can
        // go.
        if (request == SSHPLUG_DB_REQ_SAVE_INSERT) {
            zoSetDestruct(ctx->oldDeviceRecord);
            ctx->oldDeviceRecord = nullptr;
            return SSHPLUG_DB_REQ_SAVE_UPDATE;
        }
        return -1;
    }
    // The reply is destroyed on return, so the step functions copy whatever they keep out of it.
    SetGuard guard{reply};
    switch (request) {
    case SSHPLUG_DB_REQ_FIRST:
        return firstReply(ctx, reply);
    case SSHPLUG_DB_REQ_SECOND:
        return secondReply(ctx, reply);
    case SSHPLUG_DB_REQ_BULK_MASTER:
        return bulkMasterReply(ctx, reply);
    case SSHPLUG_DB_REQ_BULK_DEVICE:
        return bulkDeviceReply(ctx, reply);
    // The claim is complete only when the raised counter is stored. A claim that fails earlier
    // leaves bulkPending set.
    case SSHPLUG_DB_REQ_BULK_UPDATE:
        ctx->bulkPending = 0;
        ctx->status = SSHPLUG_DBCTX_STATUS_SUCCESS;
        return -1;
    case SSHPLUG_DB_REQ_SAVE_INSERT:
        zoSetDestruct(ctx->oldDeviceRecord);
        ctx->oldDeviceRecord = nullptr;
        ctx->status = SSHPLUG_DBCTX_STATUS_SUCCESS;
        return -1;
    case SSHPLUG_DB_REQ_SAVE_UPDATE:
    case SSHPLUG_DB_REQ_CLEANUP_UPDATE:
        ctx->status = SSHPLUG_DBCTX_STATUS_SUCCESS;
        return -1;
    // With found cleared, a later cleanup returns at once. SUCCESS has to wait for the reply to
    // the update that follows; if the delete fails, found stays set and no update is sent.
    case SSHPLUG_DB_REQ_CLEANUP_DELETE:
        ctx->found = 0;
        ctx->status = SSHPLUG_DBCTX_STATUS_IN_FLIGHT;
        return SSHPLUG_DB_REQ_CLEANUP_UPDATE;
    default:
        ctx->status = SSHPLUG_DBCTX_STATUS_FAILED;
        return -1;
    }
}

// Starts a lookup by ctx->name, which must be filled in beforehand. Results of an earlier lookup
// are wiped first, because the new one can end before it refills them and the credentials of
// another device would remain.
uint32_t sshPlugDbGetClientData(sshPlugDbCtx *ctx)
{
    DB_LOG(ZO_PRINTER_NOTICE, "svrTLSDbServerGetClientData is called.\n");
    ctx->status = SSHPLUG_DBCTX_STATUS_STARTED;
    zoSetDestruct(ctx->oldDeviceRecord);
    ctx->oldDeviceRecord = nullptr;
    ctx->found = 0;
    ctx->bulkPending = 0;
    OPENSSL_cleanse(ctx->adminName, sizeof(ctx->adminName));
    OPENSSL_cleanse(ctx->adminPass, sizeof(ctx->adminPass));
    OPENSSL_cleanse(ctx->otp, sizeof(ctx->otp));
    return send(ctx, SSHPLUG_DB_REQ_FIRST);
}

// Takes a number from the master's pool, or returns SUCCESS at once when the lookup marked nothing
// to claim. IN_FLIGHT covers both a claim under way and one still waiting in line.
uint32_t sshPlugDbClaimBulkDevice(sshPlugDbCtx *ctx)
{
    if (ctx->bulkPending == 0) {
        return ctx->status = SSHPLUG_DBCTX_STATUS_SUCCESS;
    }
    // A repeated call for the same context changes nothing; queueing it twice would break the
    // line's links.
    if (ctx == claimActive || ctx->bulkWaiting) {
        return ctx->status = SSHPLUG_DBCTX_STATUS_IN_FLIGHT;
    }
    // The line can be non-empty with no claim active, for instance while finish runs a completion.
    // Joining at the end keeps a newcomer from overtaking those already waiting.
    if (claimActive != nullptr || claimHead != nullptr) {
        ctx->bulkWaiting = 1;
        ctx->bulkNextWaiting = nullptr;
        (claimTail != nullptr ? claimTail->bulkNextWaiting : claimHead) = ctx;
        claimTail = ctx;
        return ctx->status = SSHPLUG_DBCTX_STATUS_IN_FLIGHT;
    }
    claimActive = ctx;
    const uint32_t status = send(ctx, SSHPLUG_DB_REQ_BULK_MASTER);
    if (status != SSHPLUG_DBCTX_STATUS_IN_FLIGHT) {
        // Ended at once: the caller has the status, the next may go.
        claimActive = nullptr;
        ctx->pendingRequest = nullptr;
        startNextClaim();
    }
    return status;
}

// Needs ctx->oldDeviceRecord, which the save uses up whether the insert succeeds or not. When it
// is missing, FAILED is returned without changing ctx->status.
uint32_t sshPlugDbSaveClientData(sshPlugDbCtx *ctx)
{
    if (ctx->oldDeviceRecord == nullptr) {
        DB_LOG(ZO_PRINTER_ERROR, "sshPLUGDB: sshPlugDbCtx missing old device record.\n");
        return SSHPLUG_DBCTX_STATUS_FAILED;
    }
    return send(ctx, SSHPLUG_DB_REQ_SAVE_INSERT);
}

// Removes the device's record only if a lookup found one; otherwise there is nothing to do, and
// ctx->status stays as it was.
uint32_t sshPlugDbCleanupClientData(sshPlugDbCtx *ctx)
{
    if (ctx->found == 0) {
        return SSHPLUG_DBCTX_STATUS_SUCCESS;
    }
    return send(ctx, SSHPLUG_DB_REQ_CLEANUP_DELETE);
}

// The first matching prefix wins, so the longer pelix names must stand before plain "pelix":
// "pelix-ka" gives 6, and "pelix" followed by anything else not listed gives 7. Case matters, and
// null or an unknown family gives 0.
uint32_t sshPlugDbFamilyCode(const char *family)
{
    static const struct {
        const char *prefix;
        uint32_t code;
    } kFamilies[] = {{"korvanix", 1}, {"tpx", 2},      {"pelix-kb", 3}, {"urv-tc", 4},
                     {"urv-ta", 5},   {"pelix-ka", 6}, {"pelix", 7}};
    if (family == nullptr) {
        return 0;
    }
    for (const auto &f : kFamilies) {
        if (strncmp(family, f.prefix, strlen(f.prefix)) == 0) {
            return f.code;
        }
    }
    return 0;
}
