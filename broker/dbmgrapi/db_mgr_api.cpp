/*
 * Builds select requests as nested sets, sends them synchronously to the set database service, and
 * turns the replies into sets, a version number or lists of device references. A lookup runs from
 * selectRequest through queryBuilt and querySet to dbMgrResponseCopy, and dbMgrPickDevice then
 * cuts the one wanted record out of the response. The list functions sit on top of
 * zoGetDeviceFromDb and make a separate round trip for each record they need. Sets travel as owned
 * copies: whoever receives one destroys it, except that queryBuilt and rootRecord take over the
 * set handed to them. The manager holds just the connection and location, so calls share no cached
 * results.
 */
#include "broker/dbmgrapi/db_mgr_api.h"
#include "broker/dbmgrapi/db_mgr_api_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "mechs/set/set_text_reader.h"
#include "mechs/set/set_text_writer.h"
#include "session/sync_api.h"

#define DBM_ERR(...) ZO_TRACE(dbMgrApiLinkSupport_level, ZO_PRINTER_ERROR, __VA_ARGS__)

namespace {

// Serves both as the name of the request's root set and as the service argument of
// syncCmdExecuteSet, so the two stay in step.
constexpr const char *kService = "setDbManager";

// ---- building requests ----

bool appendLeaf(ZoSet *set, const char *key, const char *value)
{
    // The value becomes the name of an otherwise empty set; a null value is stored as an empty
    // name.
    ZoSet *leaf = zoSetConstruct(value != nullptr ? value : "", 0);
    if (leaf == nullptr) {
        return false;
    }
    // After a successful append the leaf belongs to the parent and goes when the root is
    // destroyed. After a failed one it is still ours, so it has to be destroyed here.
    if (zoSetAppendSet(set, key, leaf) != 0) {
        zoSetDestruct(leaf);
        return false;
    }
    return true;
}

// Accepts a null parent and answers null, which lets selectRequest chain calls and test for
// failure once, at the end of a chain. The returned child is owned by the parent and must not be
// destroyed separately.
ZoSet *appendChild(ZoSet *parent, const char *key, const char *name = nullptr)
{
    if (parent == nullptr) {
        return nullptr;
    }
    ZoSet *child = zoSetConstruct(name, 0);
    if (child == nullptr) {
        return nullptr;
    }
    if (zoSetAppendSet(parent, key, child) != 0) {
        zoSetDestruct(child);
        return nullptr;
    }
    return child;
}

// (setDbManager :command (select) :request (selectRequest :select (...)
// :from (...) :where (:expression (...)))). Values go in as single set
// names, so the writer quotes whatever a name or version holds.
ZoSet *selectRequest(const char *const *paths, int count, const char *fromKey, const char *fromValue,
                     const char *category, const char *whereKey, const char *whereValue)
{
    // Each stage runs only if the one before it succeeded, and a failure carries through as a null
    // set or a false ok to the single cleanup at the end. Destroying the root there also releases
    // the parts already attached to it.
    ZoSet *root = zoSetConstruct(kService, 0);
    bool ok = root != nullptr && appendLeaf(root, "command", "select");
    ZoSet *req = ok ? appendChild(root, "request", "selectRequest") : nullptr;
    ZoSet *select = appendChild(req, "select");
    ok = select != nullptr;
    for (int i = 0; ok && i < count; i++) {
        // The path entries are appended without a key, so the same call serves for one path or
        // many; each holds its own path and depth.
        ZoSet *m = appendChild(select, nullptr);
        ok = m != nullptr && appendLeaf(m, "path", paths[i]) && appendLeaf(m, "depth", "-1");
    }
    ZoSet *from = ok ? appendChild(req, "from") : nullptr;
    ok = from != nullptr && appendLeaf(from, fromKey, fromValue) && appendLeaf(from, "category", category);
    ZoSet *where = ok ? appendChild(req, "where") : nullptr;
    ZoSet *expr = appendChild(where, "expression");
    ok = expr != nullptr && appendLeaf(expr, "key", whereKey) && appendLeaf(expr, "value", whereValue) &&
         appendLeaf(expr, "op", "EQUALS");
    if (!ok) {
        zoSetDestruct(root);
        return nullptr;
    }
    return root;
}

// Sends a request and returns a separate copy of the response part, which the caller must destroy.
// The request stays with the caller; the reply is destroyed here on both outcomes, which is why
// the response can't be returned directly.
ZoSet *querySet(DevSvrDbManager *mgr, ZoSet *request)
{
    ZoSet *reply = nullptr;
    if (syncCmdExecuteSet(mgr->csp, mgr->location, 1, kService, request, &reply, 0) != 0) {
        DBM_ERR("syncCmdExecuteSet() failed\n");
        zoSetDestruct(reply);
        return nullptr;
    }
    ZoSet *copy = dbMgrResponseCopy(reply);
    zoSetDestruct(reply);
    return copy;
}

// Takes ownership of the request, unlike querySet, so a selectRequest call can be written straight
// into the argument list without leaking. A null request means that building it failed.
ZoSet *queryBuilt(DevSvrDbManager *mgr, ZoSet *request)
{
    if (request == nullptr) {
        DBM_ERR("Failed to allocate memory!\n");
        return nullptr;
    }
    ZoSet *out = querySet(mgr, request);
    zoSetDestruct(request);
    return out;
}

// ---- reading references ----

bool readNumber(const char *&p, uint32_t *out)
{
    // At least one digit is required. p moves past the digits it reads, so callers must check what
    // follows it: for "12x" this succeeds with 12 and leaves p at the x.
    if (*p < '0' || *p > '9') {
        return false;
    }
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Testing after every digit keeps v far below the 64-bit limit however long the text is.
        // 2147483647 is accepted and 2147483648 is refused, with *out left unset.
        if (v > INT_MAX) {
            return false;
        }
        p++;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// Allocates one reference and hands it to the list. If the insert fails the list has not taken it,
// so it is freed here; otherwise zoDestroyDeviceList releases it through freeRef.
bool appendRef(ZoList *list, uint32_t domainId, uint32_t deviceId)
{
    auto *ref = static_cast<DbDeviceRef *>(bvMalloc(sizeof(DbDeviceRef)));
    if (ref == nullptr) {
        DBM_ERR("Failed to allocate memory!\n");
        return false;
    }
    ref->domainId = domainId;
    ref->deviceId = deviceId;
    if (zoListInsertBack(list, ref) != 0) {
        DBM_ERR("Failed to allocate memory!\n");
        bvFree(ref);
        return false;
    }
    return true;
}

void freeRef(void *data, void *)
{
    bvFree(data);
}

// Nothing here frees the returned text, and callers use it only while the record is still alive;
// keep that order when moving a zoSetDestruct.
const char *typeOf(ZoSet *record)
{
    return zoSetGetName(record, "type");
}

bool isType(const char *type, const char *name)
{
    return type != nullptr && strcmp(type, name) == 0;
}

// The devices already expanded in one device-list call: a group that
// (through its clusters or other groups) names itself ends there.
struct Visited {
    // Grown by visit and shared by the whole recursion; zoGetDeviceList frees it once the
    // outermost call has returned.
    DbDeviceRef *items = nullptr;
    size_t count = 0;
    size_t capacity = 0;
};

// true when (d, n) was new and is now recorded.
bool visit(Visited *v, uint32_t d, uint32_t n)
{
    // Both numbers have to match, since the same device id may occur in different domains.
    for (size_t i = 0; i < v->count; i++) {
        if (v->items[i].domainId == d && v->items[i].deviceId == n) {
            return false;
        }
    }
    if (v->count == v->capacity) {
        // Capacity goes 16, 32, 64 and so on, so the seventeenth device causes the first regrowth.
        const size_t cap = v->capacity == 0 ? 16 : v->capacity * 2;
        // The result goes to a temporary first, so a failed growth doesn't overwrite the pointer
        // that zoGetDeviceList still has to free.
        auto *grown = static_cast<DbDeviceRef *>(bvRealloc(v->items, cap * sizeof(DbDeviceRef)));
        if (grown == nullptr) {
            return false;
        }
        v->items = grown;
        v->capacity = cap;
    }
    v->items[v->count++] = {d, n};
    return true;
}

// A members entry's reference: the member's set name, else its key.
const char *memberName(const char *key, ZoSet *m)
{
    const char *name = m != nullptr ? zoSetName(m) : nullptr;
    return name != nullptr && name[0] != '\0' ? name : key;
}

// Appends a members entry: the long form when its name has a dot, else the
// short form in the given domain. A bad entry is passed over.
void appendMember(ZoList *list, uint32_t domainId, const char *name)
{
    DbDeviceRef ref{};
    if (name == nullptr || !dbMgrParseDeviceRef(name, domainId, &ref)) {
        DBM_ERR("vsys id format (%s) is not correct!\n", name != nullptr ? name : "");
        return;
    }
    appendRef(list, ref.domainId, ref.deviceId);
}

// Each member of `members`; false when no iterator could be made.
bool appendMembers(ZoList *list, uint32_t domainId, ZoSet *members)
{
    // A record without a members set is an empty list and not an error.
    if (members == nullptr) {
        return true;
    }
    ZoSetIter *it = zoSetIterConstruct(members, nullptr);
    if (it == nullptr) {
        DBM_ERR("zoSetIterConstruct() failed!\n");
        return false;
    }
    const char *key = nullptr;
    ZoSet *m = nullptr;
    while (zoSetIterNext(it, &key, &m) == 0) {
        appendMember(list, domainId, memberName(key, m));
    }
    zoSetIterDestruct(it);
    return true;
}

// Declared ahead because expandRefs and deviceList call each other: a group or cluster leads to
// further devices, which may be groups or clusters themselves.
int deviceList(DevSvrDbManager *mgr, uint32_t domainId, const char *deviceName, uint32_t *deviceId,
               ZoList **list, Visited *visited);

// The lists of each device a set names, by the name of each member (a
// cluster's `vsys` entries carry it in `vsys-device`).
bool expandRefs(DevSvrDbManager *mgr, uint32_t domainId, ZoSet *set, bool vsysEntries, ZoList **list,
                Visited *visited)
{
    // A missing set leaves nothing to expand and counts as success.
    if (set == nullptr) {
        return true;
    }
    ZoSetIter *it = zoSetIterConstruct(set, nullptr);
    if (it == nullptr) {
        DBM_ERR("zoSetIterConstruct() failed!\n");
        return false;
    }
    const char *key = nullptr;
    ZoSet *m = nullptr;
    while (zoSetIterNext(it, &key, &m) == 0) {
        const char *text = vsysEntries ? zoSetGetName(m, "vsys-device") : memberName(key, m);
        // A vsys entry with no vsys-device is skipped without a message, while a reference that is
        // present but malformed is logged below.
        if (vsysEntries && text == nullptr) {
            continue;
        }
        DbDeviceRef ref{};
        if (text == nullptr || !dbMgrParseDeviceRef(text, domainId, &ref)) {
            DBM_ERR(vsysEntries ? "vsys id format (%s) is not correct!\n" : "format (%s) is not correct!\n",
                    text != nullptr ? text : "");
            continue;
        }
        // The id is passed by pointer because deviceList shares its signature with lookups by
        // name, which write the found id back. Its result is not used: a nested device that can't
        // be read is logged there and the remaining entries still get expanded.
        uint32_t id = ref.deviceId;
        deviceList(mgr, ref.domainId, nullptr, &id, list, visited);
    }
    zoSetIterDestruct(it);
    return true;
}

int deviceList(DevSvrDbManager *mgr, uint32_t domainId, const char *deviceName, uint32_t *deviceId,
               ZoList **list, Visited *visited)
{
    if (deviceName == nullptr && deviceId == nullptr) {
        DBM_ERR("zoGetDeviceList(): device-name & device-id are both null.\n");
        return -1;
    }
    char shown[16];
    // Filled only for lookups by id. The check above ensures deviceId is not null in that case,
    // and 16 bytes are enough for the 10 digits of a 32-bit number.
    if (deviceName == nullptr) {
        snprintf(shown, sizeof(shown), "%u", *deviceId);
    }
    const char *who = deviceName != nullptr ? deviceName : shown;
    ZoSet *record = zoGetDeviceFromDb(mgr, domainId, deviceName, deviceId);
    if (record == nullptr) {
        DBM_ERR("Device not found in database identified by domain = %u, device = %s\n", domainId, who);
        return -1;
    }
    const char *type = typeOf(record);
    if (type == nullptr) {
        DBM_ERR("Type not found in database for device identified by domain = %u, device = %s\n", domainId,
                who);
        zoSetDestruct(record);
        return -1;
    }
    // Created on the first level that finds a record with a type; nested calls append to the same
    // list. If a later step fails, the list stays in *list for the caller to destroy.
    if (*list == nullptr) {
        *list = zoListConstruct("deviceList");
        if (*list == nullptr) {
            DBM_ERR("Failed to allocate memory!\n");
            zoSetDestruct(record);
            return -1;
        }
    }
    int rc = 0;
    // Must be read after the lookup: when searching by name, zoGetDeviceFromDb has only now stored
    // the found id in *deviceId.
    const uint32_t id = deviceId != nullptr ? *deviceId : 0;
    // Recorded before its members are expanded, which is what stops a cycle. If group 7 names
    // group 8 and group 8 names group 7, the second visit to 7 is refused, logged and returns 0,
    // so the outer calls carry on.
    if (!visit(visited, domainId, id)) {
        DBM_ERR("Device identified by domain = %u, device = %u is listed more than once; passed over\n",
                domainId, id);
    } else if (isType(type, "device") || isType(type, "clustermember") || isType(type, "vsys") ||
               isType(type, "vsys-clustermember")) {
        appendRef(*list, domainId, id);
    } else if (isType(type, "vsys-cluster")) {
        // Members are appended straight from their references, with no lookup of their records and
        // no entry in visited.
        rc = appendMembers(*list, domainId, zoSetGet(record, "members")) ? 0 : -1;
    } else if (isType(type, "cluster")) {
        // A cluster contributes its own members first and then whatever its vsys entries expand
        // to. If the members can't be iterated, the vsys part is not attempted.
        rc = appendMembers(*list, domainId, zoSetGet(record, "members")) &&
                     expandRefs(mgr, domainId, zoSetGet(record, "vsys"), true, list, visited)
                 ? 0
                 : -1;
    } else if (isType(type, "group")) {
        // Group members may be of any type, so each goes back through deviceList. A type matched
        // by none of these branches adds nothing and still returns 0.
        rc = expandRefs(mgr, domainId, zoSetGet(record, "members"), false, list, visited) ? 0 : -1;
    }
    zoSetDestruct(record);
    return rc;
}

} // namespace

// Returns a clone so that querySet can destroy the reply. The status must be exactly "success" and
// the response must hold at least one attribute, so an empty result gives null just as a failed
// query does.
ZoSet *dbMgrResponseCopy(ZoSet *reply)
{
    ZoSet *copy = nullptr;
    const char *status = reply != nullptr ? zoSetGetName(reply, "status") : nullptr;
    ZoSet *response = reply != nullptr ? zoSetGet(reply, "response") : nullptr;
    if (status == nullptr || strcmp(status, "success") != 0 || response == nullptr ||
        zoSetNAttrs(response, nullptr) <= 0 || zoSetClone(response, &copy, 0) != 0) {
        DBM_ERR("Response from Config DB is not available!\n");
        return nullptr;
    }
    return copy;
}

// Finds one record in a response whose keys are decimal device ids and returns a clone for the
// caller to destroy. A name takes precedence over an id; deviceId is then an output, otherwise an
// input.
ZoSet *dbMgrPickDevice(ZoSet *response, const char *deviceName, uint32_t *deviceId)
{
    char id[16] = "";
    if (deviceName == nullptr && deviceId != nullptr) {
        snprintf(id, sizeof(id), "%u", *deviceId);
    }
    ZoSet *member = nullptr;
    if (deviceName == nullptr) {
        member = zoSetGet(response, id);
    } else {
        ZoSetIter *it = zoSetIterConstruct(response, nullptr);
        const char *key = nullptr;
        ZoSet *m = nullptr;
        while (it != nullptr && zoSetIterNext(it, &key, &m) == 0) {
            const char *name = m != nullptr ? zoSetName(m) : nullptr;
            // readNumber advances the pointer it is given, so it works on a copy of the key. The
            // whole key must be a number: "12" yields 12, while "12a" stops at the a and the entry
            // is passed over.
            const char *k = key;
            uint32_t found = 0;
            if (name != nullptr && strcmp(name, deviceName) == 0 && k != nullptr && readNumber(k, &found) &&
                *k == '\0') {
                if (deviceId != nullptr) {
                    *deviceId = found;
                }
                member = m;
                break;
            }
        }
        zoSetIterDestruct(it);
    }
    ZoSet *copy = nullptr;
    if (member == nullptr || zoSetClone(member, &copy, 0) != 0) {
        DBM_ERR("Either response not available or invalid response from Config DB!\n");
        copy = nullptr;
    }
    return copy;
}

// Looks up the domain by its decimal id and converts its lastVersion text. *version is written
// only on success.
int dbMgrDomainVersionFrom(ZoSet *response, uint32_t domainId, int *version)
{
    char domain[16];
    snprintf(domain, sizeof(domain), "%u", domainId);
    const char *text = zoSetGetName(zoSetGet(response, domain), "lastVersion");
    char *end = nullptr;
    // strtol sets errno on overflow but doesn't clear it on success, so an old value would
    // otherwise look like a failure.
    errno = 0;
    const long v = text != nullptr ? strtol(text, &end, 10) : 0;
    // end == text means no digits were found, and a leftover character means trailing text, so
    // "12x" fails. The int limits matter where long is wider than int.
    if (text == nullptr || end == text || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) {
        return -1;
    }
    *version = static_cast<int>(v);
    return 0;
}

// Accepts two forms, both starting with an ampersand. With default domain 3, "&5" gives domain 3,
// device 5; "&4.deviceobj.5" gives domain 4, device 5, and the default is ignored. The entire text
// must match, and *out is untouched on failure.
bool dbMgrParseDeviceRef(const char *text, uint32_t defaultDomain, DbDeviceRef *out)
{
    if (text == nullptr || text[0] != '&') {
        return false;
    }
    const char *p = text + 1;
    uint32_t first = 0;
    // A dot anywhere selects the long form, so "&5." is not read as a short reference with
    // something after it; it fails on the middle part instead.
    if (strchr(text, '.') == nullptr) {
        if (!readNumber(p, &first) || *p != '\0') {
            return false;
        }
        *out = {defaultDomain, first};
        return true;
    }
    static constexpr char kMiddle[] = ".deviceobj.";
    uint32_t second = 0;
    if (!readNumber(p, &first) || strncmp(p, kMiddle, sizeof(kMiddle) - 1) != 0) {
        return false;
    }
    // Skips the 11 characters just matched; sizeof counts the terminating null as well, hence the
    // minus one.
    p += sizeof(kMiddle) - 1;
    if (!readNumber(p, &second) || *p != '\0') {
        return false;
    }
    *out = {first, second};
    return true;
}

DevSvrDbManager *zoConstructDevSvrDbManager(Csp *csp, const char *location)
{
    // A location of exactly DB_MGR_LOCATION_MAX characters is allowed, and the copy below includes
    // the terminating null, so the array in the manager needs room for one byte more than that
    // limit.
    if (csp == nullptr || location == nullptr || strlen(location) > DB_MGR_LOCATION_MAX) {
        return nullptr;
    }
    auto *mgr = static_cast<DevSvrDbManager *>(bvCalloc(1, sizeof(DevSvrDbManager)));
    if (mgr == nullptr) {
        return nullptr;
    }
    // Only the pointer is kept. zoDestructDevSvrDbManager doesn't release the connection, so it
    // stays the caller's and has to remain valid for as long as the manager makes queries.
    mgr->csp = csp;
    memcpy(mgr->location, location, strlen(location) + 1);
    return mgr;
}

void zoDestructDevSvrDbManager(DevSvrDbManager *mgr)
{
    bvFree(mgr);
}

// For requests the caller has written out as text: parses it into a set, sends it, and returns the
// response copy for the caller to destroy. Null covers a parse error, a failed call and an empty
// response alike.
ZoSet *zoQueryFromSetDb(DevSvrDbManager *mgr, const char *request)
{
    if (mgr == nullptr || request == nullptr) {
        return nullptr;
    }
    char errorText[1024] = "";
    ZoSet *set = zoSetFromBuf(request, 0, 0, 0, errorText);
    if (set == nullptr) {
        DBM_ERR("zoSetFromBuf() failed: %s\n", errorText);
        return nullptr;
    }
    ZoSet *out = querySet(mgr, set);
    zoSetDestruct(set);
    return out;
}

// Fetches one device record, by name if given and otherwise by id. With a name, a non-null
// deviceId receives the id that was found; without one, it is only read. The caller destroys the
// returned record.
ZoSet *zoGetDeviceFromDb(DevSvrDbManager *mgr, uint32_t domainId, const char *deviceName,
                         uint32_t *deviceId)
{
    static constexpr const char *kPaths[] = {"clusterowner", "vsysclustermemberowner", "type",
                                             "header",       "vsys",                   "members"};
    if (mgr == nullptr) {
        return nullptr;
    }
    if (deviceName == nullptr && deviceId == nullptr) {
        DBM_ERR("zoGetDeviceFromDb() : device-name and device-id both are null.\n");
        return nullptr;
    }
    char domain[16];
    char id[16];
    snprintf(domain, sizeof(domain), "%u", domainId);
    if (deviceName == nullptr) {
        snprintf(id, sizeof(id), "%u", *deviceId);
    }
    // Device 5 in domain 3 is asked for with domainId 3, category deviceobj and the expression ID
    // EQUALS 5; a lookup by name uses NAME instead. The count 6 has to match the entries of
    // kPaths.
    ZoSet *response = queryBuilt(mgr, selectRequest(kPaths, 6, "domainId", domain, "deviceobj",
                                                     deviceName != nullptr ? "NAME" : "ID",
                                                     deviceName != nullptr ? deviceName : id));
    if (response == nullptr) {
        return nullptr;
    }
    // The picked record is a clone, so the response can be destroyed right after.
    ZoSet *copy = dbMgrPickDevice(response, deviceName, deviceId);
    zoSetDestruct(response);
    return copy;
}

int zoGetDomainVersion(DevSvrDbManager *mgr, uint32_t domainId, int *version)
{
    static constexpr const char *kPaths[] = {"lastVersion"};
    if (mgr == nullptr || version == nullptr) {
        return -1;
    }
    char domain[16];
    snprintf(domain, sizeof(domain), "%u", domainId);
    // Domains are looked up under the fixed domain name SYSTEM, with the wanted domain's number as
    // the ID to match. The answer is keyed by that same number, which is how
    // dbMgrDomainVersionFrom finds it.
    ZoSet *response = queryBuilt(mgr, selectRequest(kPaths, 1, "domain", "SYSTEM", "domain", "ID", domain));
    const int rc = response != nullptr ? dbMgrDomainVersionFrom(response, domainId, version) : -1;
    if (rc != 0) {
        DBM_ERR("Cannot get domain version from domain id. Response from set-db is not correct.\n");
    }
    zoSetDestruct(response);
    return rc;
}

// Expands a device, cluster or group into a list of references. *list must be null or an existing
// list on entry, because results are appended to whatever it holds. It can be non-null after a
// failure too, and the caller then still has to pass it to zoDestroyDeviceList.
int zoGetDeviceList(DevSvrDbManager *mgr, uint32_t domainId, const char *deviceName, uint32_t *deviceId,
                    ZoList **list)
{
    if (mgr == nullptr || list == nullptr) {
        return -1;
    }
    uint32_t found = 0;
    // With a name the found id is needed for the visited set even when the
    // caller does not ask for it.
    uint32_t *id = deviceId != nullptr ? deviceId : (deviceName != nullptr ? &found : nullptr);
    Visited visited;
    const int rc = deviceList(mgr, domainId, deviceName, id, list, &visited);
    bvFree(visited.items);
    return rc;
}

// Frees the references along with the list, so no DbDeviceRef taken from it may be used
// afterwards.
void zoDestroyDeviceList(ZoList *list)
{
    if (list != nullptr) {
        zoListDestruct(list, freeRef, nullptr);
    }
}

namespace {

// The root record of a device: a plain device's own, a cluster member's
// owner's. NULL on failure (logged).
ZoSet *rootRecord(DevSvrDbManager *mgr, uint32_t domainId, uint32_t deviceId, ZoSet *record)
{
    // Takes ownership of record: it is either handed back as the result or destroyed on the way
    // out, so the caller must not touch it after this call. The caller must also have checked that
    // the type is present, since the message below prints it.
    const char *type = typeOf(record);
    if (isType(type, "device")) {
        return record;
    }
    if (!isType(type, "clustermember")) {
        DBM_ERR("Upsupported type [%s] for domain [%u] device [%u]\n", type, domainId, deviceId);
        zoSetDestruct(record);
        return nullptr;
    }
    const char *owner = zoSetGetName(record, "clusterowner");
    DbDeviceRef ref{};
    if (owner == nullptr) {
        DBM_ERR("Device (domain-id [%d], device-id [%d] is of type clustermember but clusterowner not "
                "available!\n",
                static_cast<int>(domainId), static_cast<int>(deviceId));
    } else if (owner[0] != '&') {
        DBM_ERR("Cluster owner [%s] is not in correct format for device (domain-id [%d], device-id [%d]).\n",
                owner, static_cast<int>(domainId), static_cast<int>(deviceId));
    } else if (strchr(owner, '.') == nullptr || !dbMgrParseDeviceRef(owner, domainId, &ref)) {
        // A short reference such as "&5" ends up here as well, although dbMgrParseDeviceRef would
        // accept it: the owner has to be given in the long form.
        DBM_ERR("owner id format (%s) is not correct!\n", owner);
    } else {
        // owner is not used past this point; the parsed numbers in ref are all that the next
        // lookup needs.
        zoSetDestruct(record);
        // The owner lives in the member's domain; the reference's domain
        // part is not used.
        uint32_t ownerId = ref.deviceId;
        ZoSet *root = zoGetDeviceFromDb(mgr, domainId, nullptr, &ownerId);
        if (root == nullptr) {
            DBM_ERR("Device not found in database identified by domain-id = %u, device-id = %u\n", domainId,
                    ownerId);
        }
        return root;
    }
    zoSetDestruct(record);
    return nullptr;
}

// The owned members of one vsys-cluster; the members' short references are
// in the domain of the cluster's own reference.
void appendOwnedMembers(DevSvrDbManager *mgr, ZoList *list, uint32_t rootDomain, uint32_t rootId,
                        const DbDeviceRef &cluster, ZoSet *members, bool *iterFailed)
{
    // Only a missing iterator is reported through iterFailed. A malformed reference, a member
    // without a record or one without a usable owner is logged and skipped, and the rest are still
    // examined.
    ZoSetIter *it = zoSetIterConstruct(members, nullptr);
    if (it == nullptr) {
        DBM_ERR("zoSetIterConstruct() failed!\n");
        *iterFailed = true;
        return;
    }
    const char *key = nullptr;
    ZoSet *m = nullptr;
    while (zoSetIterNext(it, &key, &m) == 0) {
        const char *name = memberName(key, m);
        DbDeviceRef member{};
        // In a cluster referenced as "&2.deviceobj.40", a member "&41" therefore means domain 2,
        // device 41, whatever domain the query started in.
        if (name == nullptr || !dbMgrParseDeviceRef(name, cluster.domainId, &member)) {
            DBM_ERR("vsys id format (%s) is not correct!\n", name != nullptr ? name : "");
            continue;
        }
        uint32_t memberId = member.deviceId;
        ZoSet *record = zoGetDeviceFromDb(mgr, member.domainId, nullptr, &memberId);
        if (record == nullptr) {
            DBM_ERR("No VSYS device found in database identified by domain-id [%u], device-id [%u]\n",
                    member.domainId, member.deviceId);
            continue;
        }
        const char *ownerText = zoSetGetName(record, "vsysclustermemberowner");
        DbDeviceRef owner{};
        if (ownerText == nullptr) {
            DBM_ERR("vsysclustermemberowner not available for device (domain-id [%u], device-id [%u])\n",
                    member.domainId, member.deviceId);
        } else if (!dbMgrParseDeviceRef(ownerText, member.domainId, &owner)) {
            DBM_ERR("vsys id format (%s) is not correct!\n", ownerText);
        } else if (owner.domainId == rootDomain && owner.deviceId == rootId) {
            // Members owned by another device are left out without a message, as that is the
            // normal case when several devices share a cluster. A short owner reference was
            // resolved in the member's own domain.
            appendRef(list, member.domainId, member.deviceId);
        }
        zoSetDestruct(record);
    }
    zoSetIterDestruct(it);
}

} // namespace

// Lists a device followed by the vsys devices that belong to it. The result goes to
// zoDestroyDeviceList; null means failure, and a device without vsys entries gives a list holding
// just itself.
ZoList *zoQueryVsysByRootDev(DevSvrDbManager *mgr, uint32_t domainId, uint32_t deviceId)
{
    if (mgr == nullptr) {
        return nullptr;
    }
    uint32_t id = deviceId;
    ZoSet *record = zoGetDeviceFromDb(mgr, domainId, nullptr, &id);
    if (record == nullptr) {
        DBM_ERR("Device not found in database identified by domain-id = %u, device-id = %u\n", domainId,
                deviceId);
        return nullptr;
    }
    // Checked before rootRecord, which prints the type in its message for unsupported ones.
    if (typeOf(record) == nullptr) {
        DBM_ERR("Type not found in database for device identified by domain-id = %u, device-id = %u\n",
                domainId, deviceId);
        zoSetDestruct(record);
        return nullptr;
    }
    ZoList *list = zoListConstruct("vsysList");
    // The queried device itself becomes the first entry, even when the vsys entries are later read
    // from its cluster owner's record.
    if (list == nullptr || !appendRef(list, domainId, deviceId)) {
        if (list == nullptr) {
            DBM_ERR("Failed to allocate memory!\n");
        }
        zoDestroyDeviceList(list);
        zoSetDestruct(record);
        return nullptr;
    }
    // record must not be used or destroyed from here on; root may be that same set or the cluster
    // owner's.
    ZoSet *root = rootRecord(mgr, domainId, deviceId, record);
    if (root == nullptr) {
        zoDestroyDeviceList(list);
        return nullptr;
    }
    ZoSet *vsys = zoSetGet(root, "vsys");
    const int count = vsys != nullptr ? zoSetNAttrs(vsys, nullptr) : 0;
    if (count < 0) {
        DBM_ERR("Num attributes is < 0!\n");
        zoSetDestruct(root);
        zoDestroyDeviceList(list);
        return nullptr;
    }
    bool failed = false;
    ZoSetIter *it = count > 0 ? zoSetIterConstruct(vsys, nullptr) : nullptr;
    if (count > 0 && it == nullptr) {
        DBM_ERR("zoSetIterConstruct() failed!\n");
        failed = true;
    }
    const char *key = nullptr;
    ZoSet *entry = nullptr;
    // Entries with a missing or malformed reference are skipped, but one whose record or header
    // can't be found fails the whole call. failed is tested here as well because
    // appendOwnedMembers can set it.
    while (!failed && it != nullptr && zoSetIterNext(it, &key, &entry) == 0) {
        const char *refText = zoSetGetName(entry, "vsys-device");
        if (refText == nullptr) {
            continue;
        }
        DbDeviceRef ref{};
        if (!dbMgrParseDeviceRef(refText, domainId, &ref)) {
            DBM_ERR("vsys id format (%s) is not correct!\n", refText);
            continue;
        }
        uint32_t vsysId = ref.deviceId;
        ZoSet *v = zoGetDeviceFromDb(mgr, ref.domainId, nullptr, &vsysId);
        if (v == nullptr) {
            DBM_ERR("No VSYS device/cluster found in database identified by domain-id [%u], device-id [%u]\n",
                    ref.domainId, ref.deviceId);
            failed = true;
            break;
        }
        if (zoSetGet(v, "header") == nullptr) {
            DBM_ERR("header set is null for domain-id [%u], device-id [%u]\n", ref.domainId, ref.deviceId);
            zoSetDestruct(v);
            failed = true;
            break;
        }
        if (!isType(typeOf(v), "vsys-cluster")) {
            // Any type other than vsys-cluster is listed directly by its reference, without an
            // ownership check.
            appendRef(list, ref.domainId, ref.deviceId);
        } else if (ZoSet *members = zoSetGet(v, "members"); members == nullptr) {
            DBM_ERR("vsys-cluster [domain-id (%u), device-id (%u) does not have any member.\n", ref.domainId,
                    ref.deviceId);
        } else {
            // Passes the device that was asked about and not the cluster owner whose record is
            // being read, so for a clustermember only the vsys members owned by that particular
            // member are kept.
            appendOwnedMembers(mgr, list, domainId, deviceId, ref, members, &failed);
        }
        zoSetDestruct(v);
    }
    zoSetIterDestruct(it);
    zoSetDestruct(root);
    // References gathered before the failure are released together with the list.
    if (failed) {
        zoDestroyDeviceList(list);
        return nullptr;
    }
    return list;
}

// Makes the request builder in the unnamed namespace callable from other source files. The caller
// owns the returned set; null means that some part could not be built.
ZoSet *dbMgrSelectRequest(const char *const *paths, int count, const char *fromKey, const char *fromValue,
                          const char *category, const char *whereKey, const char *whereValue)
{
    return selectRequest(paths, count, fromKey, fromValue, category, whereKey, whereValue);
}
