// Status sets pushed to the GUI-side managers: a device's basic status to
// the TPX cluster manager, its detailed status to the device status manager
// (and, for TPX devices, to the profiler receiver and the cluster manager).
#include <cmath>
#include <cstdio>
#include <cstring>

#include "broker/statusredirector/status_redirector_internal.h"
#include "foundation/base/memory.h"

namespace {

// Keeps a null field out of the set functions and out of %s; the reader sees an empty value
// instead.
const char *textOr(const char *t)
{
    return t != nullptr ? t : "";
}

// Ownership of the basic set passes to the member only when the append succeeds. On failure it is
// still held here and must be destructed.
bool addBasic(ZoSet *member, BvStatusDevice *e)
{
    ZoSet *basic = basicStatusSet(e);
    if (basic == nullptr) {
        return false;
    }
    if (zoSetAppendSet(member, "basic", basic) != 0) {
        zoSetDestruct(basic);
        return false;
    }
    return true;
}

// The attribute named by the device id whose set is named by the serial.
ZoSet *deviceMember(ZoSet *response, BvStatusDevice *e)
{
    // An unsigned 32-bit id has at most 10 digits, so 16 bytes leave room for the terminator.
    char id[16];
    snprintf(id, sizeof(id), "%u", e->deviceId);
    // The returned set belongs to the response, so callers must not free it. For device 7 with
    // serial KVX0007 the attribute is "7" and its set is named KVX0007.
    return srAppendChild(response, id, textOr(e->serial));
}

// Leading leaves shared by the advanced and statistics sets. It returns true on success, whereas
// the append functions it calls return 0. notTpx is an inverted flag: 0 means the device is a TPX.
bool appendHead(ZoSet *s, BvStatusDevice *e)
{
    char name[32];
    snprintf(name, sizeof(name), "&deviceobj.%u", e->deviceId);
    return srAppendLeaf(s, "name", name) == 0 && srAppendLeaf(s, "os-version", textOr(e->osVersion)) == 0 &&
           srAppendLeaf(s, "is-tpx", e->notTpx == 0 ? "true" : "false") == 0;
}

// Mode "inline" becomes "TPX/inline", and a null mode leaves just "TPX/". Text longer than the
// buffer is cut by snprintf.
bool appendTpxMode(ZoSet *s, BvStatusDevice *e)
{
    char mode[ZOSET_MAX_STRING_LEN];
    snprintf(mode, sizeof(mode), "TPX/%s", textOr(e->mode));
    return srAppendLeaf(s, "mode", mode) == 0;
}

// Both kinds of device get the same keys in the same order, with "N/A" where a value does not
// apply, so a key added to one branch needs its counterpart in the other. The first failed append
// stops the rest and yields false, leaving a partial set for the caller to discard.
bool appendAdvanced(ZoSet *advanced, BvStatusDevice *e)
{
    const bool tpx = e->notTpx == 0;
    const char *na = "N/A";
    bool ok = appendHead(advanced, e);
    // TPX loads are kept unscaled and multiplied here, so 3 is sent as 300; for other devices the
    // entry already holds the scaled value. Widening to 64 bits before multiplying avoids int
    // overflow.
    const int64_t scale = tpx ? 100 : 1;
    ok = ok && srAppendNumber(advanced, "oneminload", int64_t(e->load1) * scale) == 0 &&
         srAppendNumber(advanced, "fiveminload", int64_t(e->load5) * scale) == 0 &&
         srAppendNumber(advanced, "fifteenminload", int64_t(e->load15) * scale) == 0;
    if (!ok) {
        return false;
    }
    if (tpx) {
        // The entry keeps used and free amounts, so totals are derived: 750 used plus 250 free
        // gives 1000.
        const uint64_t totalMem = e->memUsed + e->memFree;
        const uint64_t totalSwap = e->swapUsed + e->swapFree;
        // CPU values are on a scale of 0 to 10000, which makes idle the remainder: usage 10000
        // gives idle 0.
        return appendTpxMode(advanced, e) && srAppendLeaf(advanced, "lastreboottime", na) == 0 &&
               srAppendLeaf(advanced, "cpu-util", na) == 0 &&
               srAppendNumber(advanced, "cpu-idle", 10000 - int64_t(e->cpuUsage)) == 0 &&
               srAppendNumber(advanced, "cpu-user", e->cpuUser) == 0 &&
               srAppendNumber(advanced, "cpu-kernel", e->cpuKernel) == 0 &&
               srAppendNumber(advanced, "cpu-usage", e->cpuUsage) == 0 &&
               srAppendLeaf(advanced, "memalloc", na) == 0 && srAppendLeaf(advanced, "memleft", na) == 0 &&
               srAppendLeaf(advanced, "memfragment", na) == 0 &&
               srAppendLeaf(advanced, "activesess", na) == 0 && srAppendLeaf(advanced, "allocsess", na) == 0 &&
               srAppendLeaf(advanced, "maxsess", na) == 0 && srAppendLeaf(advanced, "failedsess", na) == 0 &&
               srAppendUnsigned(advanced, "total-mem", totalMem) == 0 &&
               srAppendUnsigned(advanced, "used-mem", e->memUsed) == 0 &&
               srAppendNumber(advanced, "mem-usage", statusUsage(e->memUsed, totalMem)) == 0 &&
               srAppendUnsigned(advanced, "total-swap", totalSwap) == 0 &&
               srAppendUnsigned(advanced, "used-swap", e->swapUsed) == 0 &&
               srAppendNumber(advanced, "swap-usage", statusUsage(e->swapUsed, totalSwap)) == 0;
    }
    // The same entry fields go out under other keys here: cpuUsage as cpu-util instead of
    // cpu-usage, and memUsed as memalloc instead of used-mem.
    return srAppendLeaf(advanced, "mode", textOr(e->mode)) == 0 &&
           srAppendNumber(advanced, "lastreboottime", e->lastRebootTime) == 0 &&
           srAppendNumber(advanced, "cpu-util", e->cpuUsage) == 0 && srAppendLeaf(advanced, "cpu-idle", na) == 0 &&
           srAppendLeaf(advanced, "cpu-user", na) == 0 && srAppendLeaf(advanced, "cpu-kernel", na) == 0 &&
           srAppendLeaf(advanced, "cpu-usage", na) == 0 &&
           srAppendUnsigned(advanced, "memalloc", e->memUsed) == 0 &&
           srAppendUnsigned(advanced, "memleft", e->memFree) == 0 &&
           srAppendUnsigned(advanced, "memfragment", e->memFragment) == 0 &&
           srAppendNumber(advanced, "activesess", e->activeSess) == 0 &&
           srAppendNumber(advanced, "allocsess", e->allocSess) == 0 &&
           srAppendNumber(advanced, "maxsess", e->maxSess) == 0 &&
           srAppendNumber(advanced, "failedsess", e->failedSess) == 0 &&
           srAppendLeaf(advanced, "total-mem", na) == 0 && srAppendLeaf(advanced, "used-mem", na) == 0 &&
           srAppendLeaf(advanced, "mem-usage", na) == 0 && srAppendLeaf(advanced, "total-swap", na) == 0 &&
           srAppendLeaf(advanced, "used-swap", na) == 0 && srAppendLeaf(advanced, "swap-usage", na) == 0;
}

// The detailed status set; entry lock held.
ZoSet *detailedSet(BvStatusDevice *e, ZoSet **memberOut)
{
    ZoSet *root = zoSetConstruct(SR_STATUS_MANAGER, 0);
    ZoSet *response = srAppendChild(root, "response");
    ZoSet *member = response != nullptr ? deviceMember(response, e) : nullptr;
    // Each step runs only if the one before succeeded, so one check at the end covers them all and
    // no step works on a null set.
    bool ok = member != nullptr && addBasic(member, e);
    ZoSet *advanced = ok ? srAppendChild(member, "advanced") : nullptr;
    ok = advanced != nullptr && appendAdvanced(advanced, e);
    // Only the head and mode are written here; pushPollResponse() later adds the IPS items to this
    // set.
    if (ok && e->notTpx == 0) {
        ZoSet *stats = srAppendChild(member, "statistics");
        ok = stats != nullptr && appendHead(stats, e) && appendTpxMode(stats, e);
    }
    ok = ok && srAppendLeaf(root, "status", "success") == 0 &&
         srAppendNumber(root, "domainID", e->domainId) == 0 && srAppendNumber(root, "deviceID", e->deviceId) == 0;
    if (!ok) {
        // Destructing the root also releases the children already attached. memberOut is left
        // untouched in this case.
        zoSetDestruct(root);
        return nullptr;
    }
    *memberOut = member;
    return root;
}

// The cluster set; entry lock held.
ZoSet *clusterSet(BvStatusDevice *e, ZoSet **memberOut)
{
    // Unlike the detailed set, this one has only the basic part and no deviceID at the root; the
    // device is identified by the attribute in the response.
    ZoSet *root = zoSetConstruct(SR_CLUSTER_MANAGER, 0);
    ZoSet *response = srAppendChild(root, "response");
    ZoSet *member = response != nullptr ? deviceMember(response, e) : nullptr;
    const bool ok = member != nullptr && addBasic(member, e) && srAppendLeaf(root, "status", "success") == 0 &&
                    srAppendNumber(root, "domainID", e->domainId) == 0;
    if (!ok) {
        zoSetDestruct(root);
        return nullptr;
    }
    if (memberOut != nullptr) {
        *memberOut = member;
    }
    return root;
}

// The level is tested first so that a large set is not turned into text for nothing. The format
// must take exactly one string, and the text is owned here until bvFree().
void traceSet(ZoPrinterLevel level, const char *format, ZoSet *set)
{
    if (bvpDeviceServerLinkSupport_level.load() < level) {
        return;
    }
    char *text = srSetText(set);
    SR_LOG(level, format, textOr(text));
    bvFree(text);
}

} // namespace

// Percentage rounded to the nearest whole number by adding 0.5 before floor(): 750 of 1000 gives
// 75, and 2 of 3 gives 66.7 + 0.5, cut to 67. A total of 0 gives 0 and avoids the division.
int32_t statusUsage(uint64_t used, uint64_t total)
{
    if (total == 0) {
        return 0;
    }
    const float u = static_cast<float>(used);
    const float t = static_cast<float>(total);
    return static_cast<int32_t>(floor(static_cast<double>(u / t) * 100.0 + 0.5));
}

// Takes no lock, so the caller must hold the entry's lock while the fields are read. The result is
// a new unnamed set owned by the caller, or null if any append failed.
ZoSet *basicStatusSet(BvStatusDevice *e)
{
    ZoSet *basic = zoSetConstruct(nullptr, 0);
    if (basic == nullptr) {
        return nullptr;
    }
    char name[32];
    snprintf(name, sizeof(name), "&deviceobj.%u", e->deviceId);
    const bool ok = srAppendLeaf(basic, "name", name) == 0 &&
                    srAppendLeaf(basic, "platform", textOr(e->platform)) == 0 &&
                    srAppendLeaf(basic, "os-version", textOr(e->osVersion)) == 0 &&
                    srAppendNumber(basic, "connstate", e->connstate) == 0 &&
                    srAppendNumber(basic, "firstconnecttime", e->firstConnectTime) == 0 &&
                    srAppendNumber(basic, "latestconnecttime", e->latestConnectTime) == 0 &&
                    srAppendNumber(basic, "latestdisconnecttime", e->latestDisconnectTime) == 0 &&
                    srAppendLeaf(basic, "cfgstate", e->cfgstate) == 0 &&
                    srAppendLeaf(basic, "is-tpx", e->notTpx == 0 ? "true" : "false") == 0;
    if (!ok) {
        zoSetDestruct(basic);
        return nullptr;
    }
    return basic;
}

// Takes the entry lock itself in two short spans and holds it neither during the object query nor
// during the send and the save, so slow calls do not block other users of the entry.
int pushBasicMessageToTpxClusterManager(BvStatusRedirector *r, BvStatusDevice *e)
{
    bool cluster = false;
    bool incomplete = false;
    {
        StatusDeviceLock hold(e);
        // For these devices nothing is sent and nothing is saved.
        if (e->hviDevice != 0) {
            return 0;
        }
        cluster = e->notTpx == 0 && e->clusterMember != 0;
        incomplete = e->platform == nullptr || e->osVersion == nullptr;
    }
    SR_LOG(ZO_PRINTER_DEBUG, "pushBasicMessageToTpxClusterManager\n");
    if (cluster) {
        // The query is a best effort to fill in the platform and version. Its result is ignored,
        // and whatever is still null is sent as an empty string.
        if (incomplete) {
            (void)queryDeviceObj(r, e);
        }
        ZoSet *set = nullptr;
        {
            // The lock was released for the query, so the fields are read afresh here instead of
            // being carried over from the first span.
            StatusDeviceLock hold(e);
            set = clusterSet(e, nullptr);
        }
        if (set == nullptr) {
            SR_LOG(ZO_PRINTER_ERROR, "Failed to construct response set, error: %s\n", "out of memory");
        } else {
            (void)syncCmdSendIndicationSet(r->csp, SR_GUI_LOCATION, 1, SR_CLUSTER_MANAGER, set);
            // Sending does not take over the set, so it is freed here whether or not the send
            // worked.
            zoSetDestruct(set);
        }
    }
    (void)saveBasicStatus(r, e);
    // The result is 0 on every path: a failed set is only logged and does not keep the basic
    // status from being saved.
    return 0;
}

// Builds both sets under one hold of the entry lock, so they describe the same moment, then sends
// them after releasing it. The result is -1 when the cluster set of a cluster member, or the
// detailed set of another device, could not be built. Failed sends are logged at most and do not
// change it.
int pushPollResponse(BvStatusRedirector *r, BvStatusDevice *e)
{
    SR_LOG(ZO_PRINTER_DEBUG, "pushPollResponse\n");
    ZoSet *detailed = nullptr;
    ZoSet *cluster = nullptr;
    bool tpx = false;
    bool clusterMember = false;
    {
        StatusDeviceLock hold(e);
        tpx = e->notTpx == 0;
        clusterMember = tpx && e->clusterMember != 0;
        ZoSet *member = nullptr;
        // member points into the detailed set and is valid only as long as that set is.
        detailed = detailedSet(e, &member);
        if (detailed != nullptr && tpx) {
            ZoSet *advanced = zoSetGet(member, "advanced");
            if (e->processList != nullptr && advanced != nullptr) {
                // On success the set owns the list, and the entry's pointer must be cleared or the
                // list would be freed twice. If the append fails, the entry keeps it.
                if (zoSetAppendSet(advanced, "processList", e->processList) == 0) {
                    e->processList = nullptr;
                }
            }
            ZoSet *stats = zoSetGet(member, "statistics");
            if (e->ipsStats != nullptr && stats != nullptr) {
                const char *key = nullptr;
                ZoSet *item = nullptr;
                // The items are added one by one because statistics already holds the head and
                // mode. Each is cloned, since the iterator is still walking the source set that
                // owns the originals.
                ZoSetIter *it = zoSetIterConstruct(e->ipsStats, nullptr);
                while (it != nullptr && zoSetIterNext(it, &key, &item) == 0) {
                    ZoSet *copy = nullptr;
                    // An empty or missing key is passed as null, so the item is appended without a
                    // name. A copy that could not be appended still belongs to this loop and is
                    // freed.
                    if (zoSetClone(item, &copy, 0) == 0 && copy != nullptr &&
                        zoSetAppendSet(stats, key != nullptr && *key != '\0' ? key : nullptr, copy) != 0) {
                        zoSetDestruct(copy);
                    }
                }
                zoSetIterDestruct(it);
                // Freed even if some items could not be copied, so old figures never show up in a
                // later push.
                zoSetDestruct(e->ipsStats);
                e->ipsStats = nullptr;
            }
        }
        if (clusterMember) {
            ZoSet *cmember = nullptr;
            cluster = clusterSet(e, &cmember);
            // Moved like the process list: the entry gives up its pointer only once the cluster
            // set owns the status.
            if (cluster != nullptr && e->haStatus != nullptr) {
                if (zoSetAppendSet(cmember, "hastatus", e->haStatus) == 0) {
                    e->haStatus = nullptr;
                }
            }
        }
    }
    int result = 0;
    if (detailed == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to construct response set, error: %s\n", "out of memory");
        // For a cluster member the result is left to the cluster set below, which can still be
        // sent without the detailed one.
        if (!clusterMember) {
            result = -1;
        }
    } else {
        traceSet(ZO_PRINTER_DEBUG, "Poll response for device status manager:\n%s\n", detailed);
        SR_LOG(ZO_PRINTER_INFO, "DDD set read, about to push to device status manager\n");
        const uint32_t s = syncCmdSendIndicationSet(r->csp, SR_GUI_LOCATION, 1, SR_STATUS_MANAGER, detailed);
        SR_LOG(ZO_PRINTER_INFO, "syncCmdSendIndicationSet returns %d for device status manager\n",
               static_cast<int>(s));
        if (s != 0) {
            SR_LOG(ZO_PRINTER_ERROR, "syncCmdSendIndicationSet failed for device status manager\n");
        }
        // The set just sent is reused, so the rename and the extra command must come after the
        // send to the status manager, which would otherwise receive them too.
        if (tpx) {
            zoSetSetName(detailed, "profilerReceiver");
            srAppendLeaf(detailed, "command", "deviceStatusNotify");
            traceSet(ZO_PRINTER_DEBUG, "Poll response for profiler receeiver:\n%s\n", detailed);
            SR_LOG(ZO_PRINTER_INFO, "DDD set read, about to push to profiler receiver\n");
            const uint32_t p =
                syncCmdSendIndicationSet(r->csp, SR_DAEMON_LOCATION, 1, SR_PROFILER_SERVICE, detailed);
            SR_LOG(ZO_PRINTER_INFO, "syncCmdSendIndicationSet returns %d for profiler receiver\n",
                   static_cast<int>(p));
            if (p != 0) {
                SR_LOG(ZO_PRINTER_ERROR, "syncCmdSendIndicationSet failed for profiler receiver\n");
            }
        }
        // One release serves both sends, since they used the same set.
        zoSetDestruct(detailed);
    }
    // Sent last and independently of the detailed set, so a failure there does not hold back the
    // HA status.
    if (clusterMember) {
        if (cluster == nullptr) {
            SR_LOG(ZO_PRINTER_ERROR, "Failed to construct response set, error: %s\n", "out of memory");
            result = -1;
        } else {
            traceSet(ZO_PRINTER_DEBUG, "HA Poll response:\n%s", cluster);
            (void)syncCmdSendIndicationSet(r->csp, SR_GUI_LOCATION, 1, SR_CLUSTER_MANAGER, cluster);
            zoSetDestruct(cluster);
        }
    }
    return result;
}
