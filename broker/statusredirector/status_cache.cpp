// The status cache: entries, their two indexes, and the database requests
// that read and write a device's status records.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "broker/device_broker.h"
#include "broker/statusredirector/status_redirector_internal.h"
#include "foundation/base/memory.h"

namespace {

// The key is eight bytes in host byte order, device id first: device 5 in domain 2 gives 05 00 00
// 00 02 00 00 00 on a little-endian machine. Insertion and lookup both build it here, so their
// layouts cannot drift apart.
void idKey(uint8_t key[8], uint32_t deviceId, uint32_t domainId)
{
    memcpy(key, &deviceId, 4);
    memcpy(key + 4, &domainId, 4);
}

// The hash stores the bytes of an entry pointer, not the entry itself; memcpy reads them back
// whatever the alignment of value.
BvStatusDevice *valueEntry(void *value)
{
    BvStatusDevice *e = nullptr;
    memcpy(&e, value, sizeof(e));
    return e;
}

// Inserts entry unless its ids are taken; the entry the hash holds for them
// afterwards (NULL when the insertion failed).
BvStatusDevice *insertOrExisting(BvStatusRedirector *r, BvStatusDevice *entry)
{
    uint8_t key[8];
    idKey(key, entry->deviceId, entry->domainId);
    BvStatusDevice *held = nullptr;
    // Lookup and insertion share one hold of the mutex, so two threads adding the same ids cannot
    // both insert. The later one gets the earlier one's entry back and still owns its own.
    zoMutexLock(r->idHashMutex);
    void *value = nullptr;
    if (bbHashFind(r->idHash, key, sizeof(key), &value, nullptr) == 0) {
        held = valueEntry(value);
    } else {
        const int s = bbHashInsert(r->idHash, key, sizeof(key), &entry, sizeof(entry));
        if (s == 0) {
            held = entry;
        } else {
            SR_LOG(ZO_PRINTER_ERROR, "bbHashInsert");
        }
    }
    zoMutexUnlock(r->idHashMutex);
    SR_LOG(ZO_PRINTER_DEBUG, "addStatusDevice dev %d, domain %d\n", static_cast<int>(entry->deviceId),
           static_cast<int>(entry->domainId));
    return held;
}

bool appendExpression(ZoSet *where, const char *key, const char *value)
{
    ZoSet *e = srAppendChild(where, "expression");
    return e != nullptr && srAppendLeaf(e, "key", key) == 0 && srAppendLeaf(e, "value", value) == 0 &&
           srAppendLeaf(e, "op", "EQUALS") == 0;
}

// A count of 0 leaves an empty select, which srDomainListSelect relies on when it passes null
// paths. After a failure the nodes added so far stay in the request, and the caller destroys the
// whole tree.
bool appendSelect(ZoSet *request, const char *const *paths, int count)
{
    ZoSet *select = srAppendChild(request, "select");
    if (select == nullptr) {
        return false;
    }
    for (int i = 0; i < count; i++) {
        ZoSet *m = srAppendChild(select, nullptr);
        if (m == nullptr || srAppendLeaf(m, "path", paths[i]) != 0 || srAppendLeaf(m, "depth", "-1") != 0) {
            return false;
        }
    }
    return true;
}

// The domain is given either by number under "domainId" or by name under "domain", so the key and
// the value must be chosen together.
bool appendFrom(ZoSet *request, const char *domainKey, const char *domain, const char *category)
{
    ZoSet *from = srAppendChild(request, "from");
    return from != nullptr && srAppendLeaf(from, domainKey, domain) == 0 &&
           srAppendLeaf(from, "category", category) == 0;
}

bool appendIdWhere(ZoSet *request, uint32_t deviceId)
{
    char id[16];
    snprintf(id, sizeof(id), "%u", deviceId);
    ZoSet *where = srAppendChild(request, "where");
    return where != nullptr && appendExpression(where, "ID", id);
}

// (setDbManager :command (select) :request (selectRequest ...)); the
// selectRequest through out.
ZoSet *selectFrame(ZoSet **out)
{
    // out is written only once the root and its command exist, so callers start it as null and
    // test the root before they use it. It points into the tree, and callers destroy the root
    // alone.
    ZoSet *root = zoSetConstruct(SR_DB_SERVICE, 0);
    if (root == nullptr || srAppendLeaf(root, "command", "select") != 0) {
        zoSetDestruct(root);
        return nullptr;
    }
    *out = srAppendChild(root, "request", "selectRequest");
    if (*out == nullptr) {
        zoSetDestruct(root);
        return nullptr;
    }
    return root;
}

constexpr const char *kStatusPaths[] = {
    "basicstatus.state",      "basicstatus.firstConn",  "basicstatus.lastConn",
    "basicstatus.lastDisconn", "basicstatus.os",        "basicstatus.platform",
    "basicstatus.serial",     "configsync.devdirtybit", "configsync.admdirtybit",
    "configsync.devcfghash",  "deploymentstate",
};
// Derived from the array, so a path is added or removed there alone; the present list gives 11.
constexpr int kStatusPathCount = static_cast<int>(sizeof(kStatusPaths) / sizeof(kStatusPaths[0]));

// With a null deviceId the where part is left out and the query covers the whole domain; otherwise
// it is narrowed to that one ID. Both forms ask for the same paths, so loadStatusFromSet can read
// the records of either reply.
ZoSet *statusSelect(uint32_t domainId, const uint32_t *deviceId)
{
    ZoSet *req = nullptr;
    ZoSet *root = selectFrame(&req);
    char domain[16];
    snprintf(domain, sizeof(domain), "%u", domainId);
    bool ok = root != nullptr && appendSelect(req, kStatusPaths, kStatusPathCount);
    if (ok && deviceId != nullptr) {
        ok = appendIdWhere(req, *deviceId);
    }
    ok = ok && appendFrom(req, "domainId", domain, "deviceobjsvr");
    if (!ok) {
        zoSetDestruct(root);
        return nullptr;
    }
    return root;
}

// count must be the length of paths, as appendSelect has no other way to find the end of the list.
ZoSet *objectSelect(uint32_t domainId, uint32_t deviceId, const char *const *paths, int count)
{
    ZoSet *req = nullptr;
    ZoSet *root = selectFrame(&req);
    char domain[16];
    snprintf(domain, sizeof(domain), "%u", domainId);
    const bool ok = root != nullptr && appendIdWhere(req, deviceId) && appendSelect(req, paths, count) &&
                    appendFrom(req, "domainId", domain, "deviceobj");
    if (!ok) {
        zoSetDestruct(root);
        return nullptr;
    }
    return root;
}

// A missing family counts as korvanix, so a device is treated as hvi only when its object names
// some other family. The comparison is case-sensitive.
bool isKorvanixFamily(const char *family)
{
    return family == nullptr || strcmp(family, "korvanix") == 0;
}

// The member of a reply's response under the device id's decimal key.
ZoSet *memberById(ZoSet *response, uint32_t id)
{
    // Device 42 is looked up as "42", without padding; the domain is not part of the key, since
    // each query covers one domain.
    char key[16];
    snprintf(key, sizeof(key), "%u", id);
    return zoSetGet(response, key);
}

} // namespace

// ---- database requests ----

ZoSet *srDomainListSelect(void)
{
    ZoSet *req = nullptr;
    ZoSet *root = selectFrame(&req);
    if (root == nullptr || !appendSelect(req, nullptr, 0) || !appendFrom(req, "domain", "SYSTEM", "domain")) {
        zoSetDestruct(root);
        return nullptr;
    }
    return root;
}

ZoSet *srDomainDevicesSelect(uint32_t domainId)
{
    static constexpr const char *kPaths[] = {"type", "header", "tpxobj.mode", "startup.devicefamily"};
    ZoSet *req = nullptr;
    ZoSet *root = selectFrame(&req);
    char domain[16];
    snprintf(domain, sizeof(domain), "%u", domainId);
    bool ok = root != nullptr && appendSelect(req, kPaths, 4);
    ZoSet *where = ok ? srAppendChild(req, "where") : nullptr;
    // The operators follow their operands: clustermember, device, OR, vsys, OR,
    // vsys-clustermember, OR. Each expression after the first brings one OR, so four types need
    // three, and a further type must be added together with its own.
    ok = where != nullptr && appendExpression(where, "type", "clustermember") &&
         appendExpression(where, "type", "device") && srAppendLeaf(where, "interOp", "OR") == 0 &&
         appendExpression(where, "type", "vsys") && srAppendLeaf(where, "interOp", "OR") == 0 &&
         appendExpression(where, "type", "vsys-clustermember") &&
         srAppendLeaf(where, "interOp", "OR") == 0 && appendFrom(req, "domainId", domain, "deviceobj");
    if (!ok) {
        zoSetDestruct(root);
        return nullptr;
    }
    return root;
}

ZoSet *srDomainStatusSelect(uint32_t domainId)
{
    return statusSelect(domainId, nullptr);
}

ZoSet *srDeviceStatusSelect(uint32_t domainId, uint32_t deviceId)
{
    return statusSelect(domainId, &deviceId);
}

ZoSet *srDeviceObjectSelect(uint32_t domainId, uint32_t deviceId)
{
    static constexpr const char *kPaths[] = {
        "type",          "header.platform", "header.running-os-version", "header.serial",
        "header.tpxmode", "tpxobj.mode",    "startup.devicefamily",
    };
    // The 7 must match the number of paths above: a larger count would read past the array, a
    // smaller one would drop the last paths from the query.
    return objectSelect(domainId, deviceId, kPaths, 7);
}

ZoSet *srTpxModeSelect(uint32_t domainId, uint32_t deviceId)
{
    static constexpr const char *kPaths[] = {"tpxobj.mode"};
    return objectSelect(domainId, deviceId, kPaths, 1);
}

// fields holds count pairs, each a path followed by its value: for i = 1 the loop reads fields[2]
// and fields[3], so 14 strings go with a count of 7. The caller destroys the returned tree; a
// failed step gives null and leaves nothing to destroy.
ZoSet *srModifyRequest(uint32_t domainId, uint32_t deviceId, const char *const *fields, int count)
{
    char domain[16];
    char device[16];
    snprintf(domain, sizeof(domain), "%u", domainId);
    snprintf(device, sizeof(device), "%u", deviceId);
    ZoSet *root = zoSetConstruct(SR_DB_SERVICE, 0);
    bool ok = root != nullptr && srAppendLeaf(root, "command", "modify") == 0;
    ZoSet *request = ok ? srAppendChild(root, "request") : nullptr;
    ZoSet *update = srAppendChild(request, nullptr, "updateRequest");
    ZoSet *target = srAppendChild(update, "update");
    ok = target != nullptr && srAppendLeaf(target, "domainId", domain) == 0 &&
         srAppendLeaf(target, "category", "deviceobjsvr") == 0;
    ZoSet *set = ok ? srAppendChild(update, "set") : nullptr;
    ZoSet *list = srAppendChild(set, "fields");
    ok = list != nullptr;
    for (int i = 0; ok && i < count; i++) {
        ZoSet *f = srAppendChild(list, nullptr);
        ok = f != nullptr && srAppendLeaf(f, "path", fields[2 * i]) == 0 &&
             srAppendLeaf(f, "value", fields[2 * i + 1]) == 0;
    }
    // The update node names just the domain and the category; this part narrows the change to one
    // device. A tree that lacks it is destroyed instead of returned.
    ZoSet *where = ok ? srAppendChild(update, "where") : nullptr;
    ok = where != nullptr && appendExpression(where, "ID", device) &&
         srAppendLeaf(update, "implicitOpenForEdit", "TRUE") == 0;
    if (!ok) {
        zoSetDestruct(root);
        return nullptr;
    }
    return root;
}

// Returns 0 only when the reply carries the status "success". The request stays the caller's to
// destroy. So does the reply, even after -1, because an answer with another status or none is
// still handed out through reply. A null request is accepted and reported as a failure, so callers
// can pass a builder's result without testing it.
int queryDb(BvStatusRedirector *r, ZoSet *request, ZoSet **reply)
{
    *reply = nullptr;
    SR_LOG(ZO_PRINTER_DEBUG, "queryDb\n");
    if (request == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to make update query\n");
        return -1;
    }
    const uint32_t s = syncCmdExecuteSet(r->csp, SR_GUI_LOCATION, 1, SR_DB_SERVICE, request, reply, 0);
    if (s != 0) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to send update command over to setdb\n");
        return -1;
    }
    if (*reply == nullptr) {
        return -1;
    }
    const char *status = zoSetGetName(*reply, "status");
    if (status == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "No status in result set\n");
        return -1;
    }
    if (strcmp(status, "success") != 0) {
        SR_LOG(ZO_PRINTER_ERROR, "Result query is a failure\n");
        return -1;
    }
    return 0;
}

// ---- entries and indexes ----

void statusDeviceSetText(char **slot, const char *value)
{
    // The copy is made before the old text is freed, so value may point at the slot's own text. A
    // null value clears the slot. No lock is taken here: for an entry others can reach, the caller
    // holds the entry's lock.
    char *copy = value != nullptr ? srStrdup(value) : nullptr;
    bvFree(*slot);
    *slot = copy;
}

// The mutex covers the index only and is released before the return, so the entry's fields still
// need a StatusDeviceLock. The domain comes first here but the device first in
// statusDeviceConstruct; both are uint32_t, so the compiler accepts swapped arguments.
BvStatusDevice *findStatusDevice(BvStatusRedirector *r, uint32_t domainId, uint32_t deviceId)
{
    uint8_t key[8];
    idKey(key, deviceId, domainId);
    void *value = nullptr;
    BvStatusDevice *e = nullptr;
    zoMutexLock(r->idHashMutex);
    if (bbHashFind(r->idHash, key, sizeof(key), &value, nullptr) == 0) {
        e = valueEntry(value);
    }
    zoMutexUnlock(r->idHashMutex);
    return e;
}

int addStatusDevice(BvStatusRedirector *r, BvStatusDevice *entry)
{
    (void)insertOrExisting(r, entry);
    return 0;
}

BvStatusDevice *findSerialEntry(BvStatusRedirector *r, const char *serial)
{
    if (serial == nullptr) {
        return nullptr;
    }
    // The terminating zero is part of the key, so "AB12" is looked up as 5 bytes. addSerialEntry
    // and removeSerialEntry count the same way. A serial over the limit is never indexed, which is
    // why the search can end at once.
    const size_t n = strlen(serial) + 1;
    if (n > BB_HASH_MAX_KEY_LEN) {
        return nullptr;
    }
    void *value = nullptr;
    BvStatusDevice *e = nullptr;
    zoMutexLock(r->serialHashMutex);
    if (bbHashFind(r->serialHash, serial, static_cast<uint32_t>(n), &value, nullptr) == 0) {
        e = valueEntry(value);
    }
    zoMutexUnlock(r->serialHashMutex);
    return e;
}

int addSerialEntry(BvStatusRedirector *r, BvStatusDevice *entry)
{
    // The serial is copied out so that the entry's lock is released before the index mutex is
    // taken; the two are never held together here, and no lock order between them arises.
    char serial[BB_HASH_MAX_KEY_LEN];
    {
        StatusDeviceLock hold(entry);
        if (entry->serial == nullptr) {
            return -1;
        }
        if (strlen(entry->serial) + 1 > sizeof(serial)) {
            // Longer than any index key: the entry is found by its ids only.
            return 0;
        }
        snprintf(serial, sizeof(serial), "%s", entry->serial);
    }
    const uint32_t n = static_cast<uint32_t>(strlen(serial) + 1);
    zoMutexLock(r->serialHashMutex);
    void *value = nullptr;
    // The first binding of a serial stays. A second device with the same serial is not indexed,
    // and the call still returns 0.
    if (bbHashFind(r->serialHash, serial, n, &value, nullptr) != 0) {
        bbHashInsert(r->serialHash, serial, n, &entry, sizeof(entry));
    }
    zoMutexUnlock(r->serialHashMutex);
    SR_LOG(ZO_PRINTER_DEBUG, "addSerialEntry %s\n", serial);
    return 0;
}

// The serial is passed apart from the entry, so a binding can be removed under an old serial after
// the entry's own text has changed. The entry is only compared by address; neither its lock nor
// its fields are used.
void removeSerialEntry(BvStatusRedirector *r, const char *serial, BvStatusDevice *entry)
{
    if (serial == nullptr) {
        return;
    }
    const size_t n = strlen(serial) + 1;
    if (n > BB_HASH_MAX_KEY_LEN) {
        return;
    }
    zoMutexLock(r->serialHashMutex);
    void *value = nullptr;
    if (bbHashFind(r->serialHash, serial, static_cast<uint32_t>(n), &value, nullptr) != 0) {
        SR_LOG(ZO_PRINTER_WARN, "bbHashRemove");
    } else if (valueEntry(value) == entry) {
        // Another device's binding of the same serial stays.
        bbHashRemove(r->serialHash, serial, static_cast<uint32_t>(n), nullptr, nullptr);
    }
    zoMutexUnlock(r->serialHashMutex);
}

// The entry starts zeroed, so its texts are null and loaded is 0, and it counts as not TPX until
// markTpxDevice has seen a platform. It is in neither index yet: the caller owns it until
// insertOrExisting hands the same pointer back. A null r skips the lookup of the configuration
// state, which then stays empty.
BvStatusDevice *statusDeviceConstruct(BvStatusRedirector *r, uint32_t deviceId, uint32_t domainId)
{
    auto *e = static_cast<BvStatusDevice *>(bvCalloc(1, sizeof(BvStatusDevice)));
    if (e == nullptr) {
        return nullptr;
    }
    pthread_mutex_init(&e->lock, nullptr);
    e->deviceId = deviceId;
    e->domainId = domainId;
    e->notTpx = 1;
    char state[SR_CFGSTATE_SIZE] = {};
    if (r != nullptr && bvDevStateGetProxy(r->csp, domainId, deviceId, state, sizeof(state)) == 0) {
        srCopyField(e->cfgstate, sizeof(e->cfgstate), state);
    }
    return e;
}

// Nothing is removed from the indexes here, so the entry must no longer be in idHash or
// serialHash, and no thread may hold or wait for its lock, since destroying a mutex in use is
// undefined.
void statusDeviceDestruct(BvStatusDevice *e)
{
    if (e == nullptr) {
        return;
    }
    bvFree(e->serial);
    bvFree(e->platform);
    bvFree(e->osVersion);
    bvFree(e->mode);
    zoSetDestruct(e->processList);
    zoSetDestruct(e->haStatus);
    zoSetDestruct(e->ipsStats);
    pthread_mutex_destroy(&e->lock);
    bvFree(e);
}

// Only the first six characters count, in either case: "bv-tpx-1" gives 0, while "BV-TP", another
// platform or a null one gives 1. The flag does not follow later changes, so this has to run again
// after the platform is set. The caller holds the entry's lock.
void markTpxDevice(BvStatusDevice *e)
{
    e->notTpx = (e->platform != nullptr && strncasecmp(e->platform, "BV-TPX", 6) == 0) ? 0 : 1;
}

int loadStatusFromSet(BvStatusDevice *e, ZoSet *row)
{
    // Without this part the entry is left untouched and -1 is returned, even if the entry was
    // loaded before.
    ZoSet *basic = zoSetGet(row, "basicstatus");
    if (basic == nullptr) {
        return -1;
    }
    // A loaded entry may hold newer state than the database. Reading the record again would, for
    // one, turn a device that is up into SR_CONN_DOWN.
    if (e->loaded != 0) {
        return 0;
    }
    const char *adm = srLeaf(row, "configsync.admdirtybit");
    const char *dev = srLeaf(row, "configsync.devdirtybit");
    const char *hash = srLeaf(row, "configsync.devcfghash");
    // Longer texts than their fields are cut to them.
    srCopyField(e->admDirtyBit, sizeof(e->admDirtyBit), adm != nullptr ? adm : "false");
    srCopyField(e->devDirtyBit, sizeof(e->devDirtyBit), dev != nullptr ? dev : "false");
    srCopyField(e->configHash, sizeof(e->configHash), hash);
    const char *state = zoSetGetName(basic, "state");
    if (state != nullptr) {
        SR_LOG(ZO_PRINTER_DEBUG, "ENTRY exists\n");
        // Only positive states are replaced; zero and negative ones are kept, so a stored -1 stays
        // -1.
        int32_t v = 0;
        (void)srParseInt32(state, &v);
        // Nobody has seen the device since the record was written.
        e->connstate = v > 0 ? SR_CONN_DOWN : v;
        // t is shared by the three times, so each is taken only when its own parse succeeds; a
        // missing or unreadable one becomes 0 and does not inherit the time before it.
        int32_t t = 0;
        e->firstConnectTime = srParseInt32(zoSetGetName(basic, "firstConn"), &t) ? t : 0;
        e->latestConnectTime = srParseInt32(zoSetGetName(basic, "lastConn"), &t) ? t : 0;
        e->latestDisconnectTime = srParseInt32(zoSetGetName(basic, "lastDisconn"), &t) ? t : 0;
    } else {
        SR_LOG(ZO_PRINTER_DEBUG, "NOENTRY in the table!\n");
        e->connstate = 0;
        e->firstConnectTime = 0;
        e->latestConnectTime = 0;
        e->latestDisconnectTime = 0;
    }
    const char *os = zoSetGetName(basic, "os");
    // The record's OS version replaces what the entry has, while platform and serial below only
    // fill gaps. This is how a serial that initStatusDomain took from the device object survives
    // the load.
    if (os != nullptr) {
        statusDeviceSetText(&e->osVersion, os);
    }
    const char *platform = zoSetGetName(basic, "platform");
    if (platform != nullptr && e->platform == nullptr) {
        statusDeviceSetText(&e->platform, platform);
    }
    const char *serial = zoSetGetName(basic, "serial");
    if (serial != nullptr && e->serial == nullptr) {
        statusDeviceSetText(&e->serial, serial);
    }
    e->loaded = 1;
    return 0;
}

// Fills the entry from the device object. A failed query returns -1 before any field is changed.
int queryDeviceObj(BvStatusRedirector *r, BvStatusDevice *e)
{
    ZoSet *request = srDeviceObjectSelect(e->domainId, e->deviceId);
    ZoSet *reply = nullptr;
    const int q = queryDb(r, request, &reply);
    zoSetDestruct(request);
    if (q != 0) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed query device obj\n");
        zoSetDestruct(reply);
        return -1;
    }
    ZoSet *row = memberById(zoSetGet(reply, "response"), e->deviceId);
    {
        // Taken only after the database has answered, so other users of the entry do not wait for
        // the round trip.
        StatusDeviceLock hold(e);
        const char *type = zoSetGetName(row, "type");
        e->clusterMember = type != nullptr && strcmp(type, "clustermember") == 0;
        const char *platform = srLeaf(row, "header.platform");
        if (platform != nullptr && e->platform == nullptr) {
            statusDeviceSetText(&e->platform, platform);
        }
        const char *os = srLeaf(row, "header.running-os-version");
        // A version text replaces the held one only if it is at least as long: "6.2.1" replaces
        // "6.2", but "6.2" does not replace "6.2.1". Texts of equal length are replaced too.
        if (os != nullptr && (e->osVersion == nullptr || strlen(os) >= strlen(e->osVersion))) {
            statusDeviceSetText(&e->osVersion, os);
        }
        const char *serial = srLeaf(row, "header.serial");
        if (serial != nullptr && e->serial == nullptr) {
            statusDeviceSetText(&e->serial, serial);
        }
        const char *mode = srLeaf(row, "tpxobj.mode");
        // The flag is read here, not worked out again, so markTpxDevice must have run on the entry
        // before for the mode to be taken.
        if (e->notTpx == 0 && mode != nullptr) {
            statusDeviceSetText(&e->mode, mode);
            SR_LOG(ZO_PRINTER_INFO, "Reset TPXMode = %s\n", mode);
        }
        e->hviDevice = !isKorvanixFamily(srLeaf(row, "startup.devicefamily"));
    }
    zoSetDestruct(reply);
    return 0;
}

// Caches the records of the reply that have no entry yet; existing entries are neither changed nor
// replaced. Entries made here are not put in the serial index.
int loadStatusDevice(BvStatusRedirector *r, uint32_t deviceId, uint32_t domainId)
{
    ZoSet *request = srDeviceStatusSelect(domainId, deviceId);
    ZoSet *reply = nullptr;
    const int q = queryDb(r, request, &reply);
    zoSetDestruct(request);
    if (q != 0) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to query status device\n");
        zoSetDestruct(reply);
        return -1;
    }
    ZoSet *response = zoSetGet(reply, "response");
    ZoSetIter *it = response != nullptr ? zoSetIterConstruct(response, nullptr) : nullptr;
    if (it == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, response == nullptr ? "Null response\n" : "Failed to construct iterator\n");
        SR_LOG(ZO_PRINTER_ERROR, "Failed to put result in cache\n");
        zoSetDestruct(reply);
        return -1;
    }
    int result = 0;
    const char *key = nullptr;
    ZoSet *member = nullptr;
    while (zoSetIterNext(it, &key, &member) == 0) {
        // The member's key names the record, as in every other reply.
        int64_t id = 0;
        // Only keys that fit a device id pass: "4294967295" is accepted and "4294967296" skipped.
        // Without the check the cast below would wrap the latter to 0 and file the record under
        // another device.
        if (!srParseInt(key, &id) || id < 0 || id > UINT32_MAX) {
            continue;
        }
        const auto device = static_cast<uint32_t>(id);
        if (findStatusDevice(r, domainId, device) != nullptr) {
            continue;
        }
        BvStatusDevice *e = statusDeviceConstruct(r, device, domainId);
        if (e == nullptr) {
            SR_LOG(ZO_PRINTER_ERROR, "Failed to make device entry\n");
            SR_LOG(ZO_PRINTER_ERROR, "Failed to put result in cache\n");
            result = -1;
            break;
        }
        {
            StatusDeviceLock hold(e);
            (void)loadStatusFromSet(e, member);
            markTpxDevice(e);
            // Set even when the record had no basicstatus, so that a later loadStatusFromSet
            // leaves the entry's fields alone.
            e->loaded = 1;
        }
        // Another thread may have added the same ids since the search above, and the insertion
        // itself can fail. In both cases the result is not e, the cache holds no pointer to it,
        // and it can be freed.
        if (insertOrExisting(r, e) != e) {
            statusDeviceDestruct(e);
        }
    }
    zoSetIterDestruct(it);
    zoSetDestruct(reply);
    return result;
}

// Both replies are fetched before the first entry is made, so a failed query leaves the cache as
// it was. The walk goes over the device objects, and each one's status record is looked up under
// the same key; status records without a device object are therefore ignored.
int initStatusDomain(BvStatusRedirector *r, uint32_t domainId)
{
    ZoSet *devReq = srDomainDevicesSelect(domainId);
    ZoSet *devices = nullptr;
    const int q1 = queryDb(r, devReq, &devices);
    zoSetDestruct(devReq);
    if (q1 != 0) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to query device \n");
        zoSetDestruct(devices);
        return -1;
    }
    ZoSet *statReq = srDomainStatusSelect(domainId);
    ZoSet *status = nullptr;
    const int q2 = queryDb(r, statReq, &status);
    zoSetDestruct(statReq);
    if (q2 != 0) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to query status device\n");
        zoSetDestruct(devices);
        zoSetDestruct(status);
        return -1;
    }
    ZoSet *devResponse = zoSetGet(devices, "response");
    ZoSet *statResponse = zoSetGet(status, "response");
    ZoSetIter *it = nullptr;
    if (devResponse == nullptr || statResponse == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "Null response\n");
    } else if ((it = zoSetIterConstruct(devResponse, nullptr)) == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to construct iterator\n");
    }
    if (it == nullptr) {
        zoSetDestruct(devices);
        zoSetDestruct(status);
        return -1;
    }
    int result = 0;
    const char *key = nullptr;
    ZoSet *member = nullptr;
    while (zoSetIterNext(it, &key, &member) == 0) {
        SR_LOG(ZO_PRINTER_DEBUG, "WWW device id: %s\n", key != nullptr ? key : "");
        int64_t id = 0;
        if (zoSetGet(member, "header") == nullptr || !srParseInt(key, &id) || id < 0 || id > UINT32_MAX) {
            continue;
        }
        const auto device = static_cast<uint32_t>(id);
        BvStatusDevice *existing = findStatusDevice(r, domainId, device);
        if (existing != nullptr) {
            // The entry keeps its current data. Marking it loaded also stops a later
            // loadStatusFromSet from writing the stored state over it.
            StatusDeviceLock hold(existing);
            existing->loaded = 1;
            continue;
        }
        // Devices of another family get no entry from this walk; one that is already cached was
        // handled above.
        if (!isKorvanixFamily(srLeaf(member, "startup.devicefamily"))) {
            SR_LOG(ZO_PRINTER_DEBUG, "initStatusDomain: this is hvi device [%d %d]\n",
                   static_cast<int>(domainId), static_cast<int>(device));
            continue;
        }
        BvStatusDevice *e = statusDeviceConstruct(r, device, domainId);
        if (e == nullptr) {
            SR_LOG(ZO_PRINTER_ERROR, "Failed to make device entry\n");
            // Entries added before this point stay in the cache although the call reports -1.
            result = -1;
            break;
        }
        // Only the object's own serial is registered; one taken from the
        // status record below is not.
        char *indexed = nullptr;
        {
            // The order matters. The object's serial goes in first so that the status record
            // cannot supply another; the record then brings the platform, from which markTpxDevice
            // sets the flag that decides whether a mode is read at all.
            StatusDeviceLock hold(e);
            const char *serial = srLeaf(member, "header.serial");
            if (serial != nullptr && e->serial == nullptr) {
                statusDeviceSetText(&e->serial, serial);
            }
            indexed = srStrdup(e->serial);
            (void)loadStatusFromSet(e, zoSetGet(statResponse, key));
            markTpxDevice(e);
            if (e->notTpx == 0 && e->mode == nullptr) {
                // tpxobj.mode is preferred, and header.tpxmode serves only when it is absent.
                const char *mode = srLeaf(member, "tpxobj.mode");
                if (mode == nullptr) {
                    mode = srLeaf(member, "header.tpxmode");
                }
                if (mode != nullptr) {
                    statusDeviceSetText(&e->mode, mode);
                }
            }
            const char *type = zoSetGetName(member, "type");
            e->clusterMember = type != nullptr && strcmp(type, "clustermember") == 0;
            e->loaded = 1;
        }
        // From here other threads can find the entry. Its lock has to be released by now, because
        // addSerialEntry takes it again and a default pthread mutex must not be locked twice by
        // one thread.
        BvStatusDevice *held = insertOrExisting(r, e);
        if (held != e) {
            statusDeviceDestruct(e);
        } else if (indexed != nullptr && findSerialEntry(r, indexed) == nullptr) {
            addSerialEntry(r, e);
        }
        bvFree(indexed);
    }
    zoSetIterDestruct(it);
    zoSetDestruct(devices);
    zoSetDestruct(status);
    return result;
}

int saveBasicStatus(BvStatusRedirector *r, BvStatusDevice *e)
{
    // Sixteen bytes are enough for each number: the longest 32-bit value, -2147483648, takes 11
    // characters and the terminating zero.
    char state[16], first[16], last[16], disc[16];
    char *os = nullptr;
    char *platform = nullptr;
    char *serial = nullptr;
    uint32_t domainId = 0;
    uint32_t deviceId = 0;
    {
        // Everything the request needs is copied under one hold of the lock, so the saved values
        // belong together, and the database exchange below runs without blocking other users of
        // the entry.
        StatusDeviceLock hold(e);
        snprintf(state, sizeof(state), "%d", e->connstate);
        snprintf(first, sizeof(first), "%d", e->firstConnectTime);
        snprintf(last, sizeof(last), "%d", e->latestConnectTime);
        snprintf(disc, sizeof(disc), "%d", e->latestDisconnectTime);
        os = srStrdup(e->osVersion != nullptr ? e->osVersion : "");
        platform = srStrdup(e->platform != nullptr ? e->platform : "");
        serial = srStrdup(e->serial != nullptr ? e->serial : "");
        domainId = e->domainId;
        deviceId = e->deviceId;
    }
    const char *fields[] = {
        "basicstatus.state",    state,       "basicstatus.firstConn", first,
        "basicstatus.lastConn", last,        "basicstatus.lastDisconn", disc,
        "basicstatus.os",       os ? os : "", "basicstatus.platform", platform ? platform : "",
        "basicstatus.serial",   serial ? serial : "",
    };
    // The count is of pairs, not strings: 7 for the 14 elements above. A new field needs both its
    // strings and a higher count.
    ZoSet *request = srModifyRequest(domainId, deviceId, fields, 7);
    bvFree(os);
    bvFree(platform);
    bvFree(serial);
    // The request is turned into text only when the level lets it be logged, which spares the work
    // on every other save.
    if (bvpDeviceServerLinkSupport_level.load() >= ZO_PRINTER_INFO) {
        char *text = srSetText(request);
        SR_LOG(ZO_PRINTER_INFO, "SetDb Modify: %s\n", text != nullptr ? text : "");
        bvFree(text);
    }
    ZoSet *reply = nullptr;
    const int q = queryDb(r, request, &reply);
    zoSetDestruct(request);
    zoSetDestruct(reply);
    if (q != 0) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to save status\n");
        return -1;
    }
    return 0;
}

// Writes one configsync field of the device's record. For hvi devices nothing is sent and the
// result is 0. The lock covers just that test and is released before the query.
int saveConfigSyncField(BvStatusRedirector *r, BvStatusDevice *e, const char *field, const char *value)
{
    {
        StatusDeviceLock hold(e);
        if (e->hviDevice != 0) {
            return 0;
        }
    }
    char path[64];
    // A field of "devcfghash" gives "configsync.devcfghash", one of the paths that statusSelect
    // reads back.
    snprintf(path, sizeof(path), "configsync.%s", field);
    const char *fields[] = {path, value != nullptr ? value : ""};
    ZoSet *request = srModifyRequest(e->domainId, e->deviceId, fields, 1);
    ZoSet *reply = nullptr;
    if (queryDb(r, request, &reply) != 0) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to save status\n");
    }
    zoSetDestruct(request);
    zoSetDestruct(reply);
    return 0;
}
