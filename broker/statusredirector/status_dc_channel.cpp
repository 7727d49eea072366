// Device-protocol requests: one-message notification sessions and the DC's
// long-lived channel, over which the DC sends device information, poll
// responses and notifications and the redirector sends its polls.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "broker/device_broker.h"
#include "broker/statusredirector/status_redirector_internal.h"
#include "foundation/base/memory.h"
#include "mechs/set/set_text_reader.h"
#include "session/bvp/bvp_server_utils.h"

namespace {

int32_t now()
{
    return static_cast<int32_t>(time(nullptr));
}

// The request's arguments: the first row of a table side.
const BvpArgList *argsOf(const BvBvpRequest *request)
{
    // A null result stands for no arguments. argInt and argText both treat a null list as a
    // missing value, so handlers can pass it on unchecked.
    if (request == nullptr || request->argList == nullptr) {
        return nullptr;
    }
    // A table request holds a list of rows, and only row 0 is read, so any further rows are
    // ignored.
    if (bvBvpRequestIsTable(request)) {
        return get_list_arg_from_list_of_lists(request->argList, 0);
    }
    return request->argList;
}

// True only when the argument was read. With a null list *out is left untouched, so callers set it
// to 0 first.
bool argInt(const BvpArgList *list, int index, int32_t *out)
{
    return list != nullptr && get_int_arg_from_list(list, index, out) == 0;
}

// A string or serial argument; "" for an empty one; NULL when missing.
const char *argText(const BvpArgList *list, int index)
{
    const BvpArgItem *item = list != nullptr ? get_item_from_arg_list(list, index) : nullptr;
    if (item == nullptr || (item->kind != BVP_ARG_STRING && item->kind != BVP_ARG_DEV_SN)) {
        return nullptr;
    }
    // Null data becomes "" so that callers can tell an empty argument from a missing one.
    // Otherwise the pointer leads into the request's own item and must not be used after the
    // request is destroyed.
    return item->data != nullptr ? item->data : "";
}

// The load's result is ignored, because the second lookup decides: null means the device is still
// not in the table. Connect and down messages come through here, while removal and RMA only look
// up and never load.
BvStatusDevice *findOrLoad(BvStatusRedirector *r, uint32_t domainId, uint32_t deviceId)
{
    BvStatusDevice *e = findStatusDevice(r, domainId, deviceId);
    if (e == nullptr) {
        (void)loadStatusDevice(r, deviceId, domainId);
        e = findStatusDevice(r, domainId, deviceId);
    }
    return e;
}

// Registers the entry's serial unless that serial is bound already.
void registerSerial(BvStatusRedirector *r, BvStatusDevice *e)
{
    char *serial = nullptr;
    {
        // The serial is copied under the lock because deviceRma can detach and free the string as
        // soon as the lock is dropped.
        StatusDeviceLock hold(e);
        serial = srStrdup(e->serial);
    }
    if (serial != nullptr && findSerialEntry(r, serial) == nullptr) {
        addSerialEntry(r, e);
    }
    bvFree(serial);
}

// Takes the serial from argument 0 and the reboot time from argument 1. The entry is found by
// serial alone and nothing is loaded, so a serial that was never bound is logged and dropped.
void processDevInfo(BvStatusRedirector *r, const BvpArgList *args)
{
    SR_LOG(ZO_PRINTER_DEBUG, "processDevInfo\n");
    const char *serial = argText(args, 0);
    int32_t reboot = 0;
    if (serial == nullptr || !argInt(args, 1, &reboot)) {
        return;
    }
    BvStatusDevice *e = findSerialEntry(r, serial);
    if (e == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to find devSn: %s\n", serial);
        return;
    }
    StatusDeviceLock hold(e);
    e->lastRebootTime = reboot;
}

// Argument 0 is the serial and arguments 1 to 11 are integers. All of them are read into v before
// the entry is touched, so a short message changes nothing and pushes nothing.
void processPollResponse(BvStatusRedirector *r, const BvpArgList *args)
{
    SR_LOG(ZO_PRINTER_DEBUG, "processPollResponse\n");
    const char *serial = argText(args, 0);
    BvStatusDevice *e = nullptr;
    // Slot 0 stays unused so that an index into v equals the argument's index.
    int32_t v[12] = {};
    bool ok = true;
    if (serial == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "missing devSn in Korvanix poll response\n");
        ok = false;
    } else if ((e = findSerialEntry(r, serial)) == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "devSn %s missing sd\n", serial);
        ok = false;
    }
    for (int i = 1; ok && i <= 11; i++) {
        ok = argInt(args, i, &v[i]);
    }
    if (ok) {
        {
            StatusDeviceLock hold(e);
            // Usage and loads are kept in hundredths, the scale on which processTpxResource caps
            // cpuUsage at 10000. A reading of 37 is stored as 3700.
            e->cpuUsage = v[1] * 100;
            e->load1 = v[2] * 100;
            e->load5 = v[3] * 100;
            e->load15 = v[4] * 100;
            e->memUsed = static_cast<uint64_t>(static_cast<int64_t>(v[5]));
            e->memFree = static_cast<uint64_t>(static_cast<int64_t>(v[6]));
            e->memFragment = static_cast<uint32_t>(v[7]);
            e->activeSess = v[8];
            e->allocSess = v[9];
            e->maxSess = v[10];
            e->failedSess = v[11];
        }
        // Pushed only after the scope above has released the entry's lock.
        if (pushPollResponse(r, e) == -1) {
            SR_LOG(ZO_PRINTER_ERROR, "Failed to push response to deivceStatusManager\n");
            ok = false;
        }
    }
    if (!ok) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to process resource bvp message\n");
    }
}

// Nothing is stored unless arguments 0, 1, 2, 6 and 8 can all be read. Argument 8 only has to be
// present, as its text is not kept.
void processDcMc(BvStatusRedirector *r, const BvpArgList *args)
{
    SR_LOG(ZO_PRINTER_DEBUG, "processDcMc\n");
    const char *serial = argText(args, 0);
    const char *mode = argText(args, 1);
    const char *os = argText(args, 2);
    int32_t reboot = 0;
    if (serial == nullptr || mode == nullptr || os == nullptr || !argInt(args, 6, &reboot) ||
        argText(args, 8) == nullptr) {
        return;
    }
    BvStatusDevice *e = findSerialEntry(r, serial);
    if (e == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "Faile to find sd for devSn: %s\n", serial);
        return;
    }
    StatusDeviceLock hold(e);
    // The first mode reported is kept; later messages do not replace it.
    if (e->mode == nullptr) {
        statusDeviceSetText(&e->mode, mode);
    }
    // A shorter version text never replaces a longer one: "9.1" leaves "9.1.0" in place, while
    // "9.2.0", being of equal length, overwrites it. The test compares lengths, not version order.
    if (e->osVersion == nullptr || strlen(os) >= strlen(e->osVersion)) {
        statusDeviceSetText(&e->osVersion, os);
    }
    e->lastRebootTime = reboot;
}

bool readI64(ZoSet *set, const char *key, int64_t *out)
{
    return srParseInt(zoSetGetName(set, key), out);
}

// Parses a status text into a set, clones the parts worth keeping, swaps them into the entry under
// its lock and then pushes the result. Every failure before the swap leaves the entry as it was.
void processTpxResource(BvStatusRedirector *r, const BvpArgList *args)
{
    // Both ids start at 0 so that the log line below has defined values to print when an argument
    // is missing.
    int32_t deviceId = 0;
    int32_t domainId = 0;
    const bool haveIds = argInt(args, 0, &deviceId) && argInt(args, 1, &domainId);
    if (!haveIds) {
        SR_LOG(ZO_PRINTER_ERROR, "deviceId %d/domainId %d missing in argList\n", deviceId, domainId);
        SR_LOG(ZO_PRINTER_ERROR, "Failed to process resource bvp message\n");
        return;
    }
    // The message carries the device id first, but the lookup takes the domain id first. Both are
    // uint32_t, so the compiler would not notice a swap.
    BvStatusDevice *e = findStatusDevice(r, static_cast<uint32_t>(domainId), static_cast<uint32_t>(deviceId));
    if (e == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "deviceId %d/domainId %d missing sd\n", deviceId, domainId);
        SR_LOG(ZO_PRINTER_ERROR, "Failed to process resource bvp message\n");
        return;
    }
    const char *bytes = nullptr;
    int32_t length = 0;
    if (args == nullptr || get_byte_array_arg_from_list(args, 2, &bytes, &length) != 0 || bytes == nullptr ||
        length <= 0) {
        SR_LOG(ZO_PRINTER_ERROR, "Empty byte array in arglist for deviceId %d/domainId %d\n", deviceId,
               domainId);
        SR_LOG(ZO_PRINTER_ERROR, "Failed to process resource bvp message\n");
        return;
    }
    SR_LOG(ZO_PRINTER_DEBUG, "statusStr: %.*s", static_cast<int>(length), bytes);
    // The text is read from its given length only: the bytes carry no NUL.
    ZoSet *status = zoSetFromBufWithSize(bytes, static_cast<size_t>(length), 0, nullptr);
    const char *st = status != nullptr ? zoSetGetName(status, "status") : nullptr;
    // A null st covers both a failed parse and a missing "status" key, so status is known to be
    // non-null after this block.
    if (st == nullptr || strcmp(st, "success") != 0) {
        const char *msg = status != nullptr ? zoSetGetName(status, "error_msg") : nullptr;
        if (msg != nullptr) {
            SR_LOG(ZO_PRINTER_ERROR, "Status Poll failed for deviceId %d error: %s", deviceId, msg);
        }
        zoSetDestruct(status);
        SR_LOG(ZO_PRINTER_ERROR, "Failed to process resource bvp message\n");
        return;
    }
    // These three are read from status, which is destroyed near the end. Whatever the entry is to
    // keep must therefore be cloned before then.
    ZoSet *system = zoSetGet(status, "system");
    ZoSet *processes = zoSetGet(status, "processList");
    ZoSet *ha = zoSetGet(status, "hastatus");
    // Built outside the entry's lock; swapped in under it.
    ZoSet *newList = nullptr;
    ZoSet *newIps = nullptr;
    ZoSet *newHa = nullptr;
    if (processes != nullptr) {
        // Rebuilt from scratch for each message, so a process that is no longer reported drops out
        // of the entry's list.
        newList = zoSetConstruct(nullptr, 0);
        const char *key = nullptr;
        ZoSet *member = nullptr;
        ZoSetIter *it = newList != nullptr ? zoSetIterConstruct(processes, nullptr) : nullptr;
        while (it != nullptr && zoSetIterNext(it, &key, &member) == 0) {
            const char *name = zoSetName(member);
            // The name becomes the key in newList, so a member without one cannot be filed and is
            // skipped.
            if (name == nullptr || *name == '\0') {
                continue;
            }
            ZoSet *copy = nullptr;
            if (zoSetClone(member, &copy, 0) != 0 || copy == nullptr) {
                continue;
            }
            // The copy gives up its own name, and the append below files it under name instead.
            zoSetSetName(copy, nullptr);
            // A successful append hands the copy to newList; after a failed one it still belongs
            // to this function and must be freed here.
            if (zoSetAppendSet(newList, name, copy) != 0) {
                zoSetDestruct(copy);
            }
            // The "ips" set of the "tpx" process is also kept separately, for ipsStats.
            ZoSet *ips = strcmp(name, "tpx") == 0 ? zoSetGet(member, "ips") : nullptr;
            if (ips != nullptr) {
                // Frees the clone from an earlier "tpx" member, if there was one, so the last
                // member with "ips" wins and nothing leaks.
                zoSetDestruct(newIps);
                newIps = nullptr;
                if (zoSetClone(ips, &newIps, 0) != 0) {
                    newIps = nullptr;
                }
            }
        }
        zoSetIterDestruct(it);
    }
    // If the clone fails newHa stays null, and the entry keeps its earlier haStatus.
    if (ha != nullptr && zoSetClone(ha, &newHa, 0) != 0) {
        newHa = nullptr;
    }
    {
        StatusDeviceLock hold(e);
        if (system != nullptr) {
            // Each guarded read below stores its field only on success, so a key that is absent
            // from this message leaves the earlier value in the entry.
            int64_t v = 0;
            if (readI64(system, "loadAvg1min", &v)) {
                e->load1 = static_cast<int32_t>(v);
            }
            if (readI64(system, "loadAvg5min", &v)) {
                e->load5 = static_cast<int32_t>(v);
            }
            if (readI64(system, "loadAvg15min", &v)) {
                e->load15 = static_cast<int32_t>(v);
            }
            if (readI64(system, "cpuUser", &v)) {
                e->cpuUser = static_cast<int32_t>(v);
            }
            if (readI64(system, "cpuKernel", &v)) {
                e->cpuKernel = static_cast<int32_t>(v);
            }
            // Added in 64 bits so that two large 32-bit values cannot overflow. If only one of the
            // keys arrived, the sum uses the stored value of the other.
            const int64_t cpu = int64_t(e->cpuUser) + int64_t(e->cpuKernel);
            // Capped at 10000: user 7000 plus kernel 4500 gives 11500 and is stored as 10000,
            // while 2500 plus 1000 stays 3500.
            e->cpuUsage = static_cast<int32_t>(cpu < 10000 ? cpu : 10000);
            int64_t real = 0;
            int64_t free = 0;
            (void)readI64(system, "memRealBytes", &real);
            (void)readI64(system, "memFreeBytes", &free);
            e->memUsed = static_cast<uint64_t>(real) - static_cast<uint64_t>(free);
            e->memFree = static_cast<uint64_t>(free);
            if (readI64(system, "memSwapInUseBytes", &v)) {
                e->swapUsed = static_cast<uint64_t>(v);
            }
            if (readI64(system, "memSwapFreeBytes", &v)) {
                e->swapFree = static_cast<uint64_t>(v);
            }
        }
        // The entry owns its sets, so the old one is destroyed before the new one takes its place.
        // The local pointer is then nulled so that the cleanup after the lock does not free what
        // the entry now holds.
        if (processes != nullptr) {
            zoSetDestruct(e->processList);
            e->processList = newList;
            newList = nullptr;
            // ipsStats changes only when this message brought a fresh set; a process list without
            // one leaves the old statistics in place.
            if (newIps != nullptr) {
                zoSetDestruct(e->ipsStats);
                e->ipsStats = newIps;
                newIps = nullptr;
            }
        }
        if (newHa != nullptr) {
            zoSetDestruct(e->haStatus);
            e->haStatus = newHa;
            newHa = nullptr;
        }
    }
    // Frees whatever was not handed over. newHa needs no cleanup, since a non-null one is always
    // moved into the entry above.
    zoSetDestruct(newList);
    zoSetDestruct(newIps);
    zoSetDestruct(status);
    if (pushPollResponse(r, e) == -1) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to push response to deivceStatusManager\n");
        SR_LOG(ZO_PRINTER_ERROR, "Failed to process resource bvp message\n");
    }
}

// The entry is only marked deleted and is not freed here, so pointers to it held elsewhere stay
// valid. Its serial binding is removed first; dcConnect and deviceDown then check the mark and
// turn the device away.
void removeStatusDevice(BvStatusRedirector *r, uint32_t deviceId, uint32_t domainId)
{
    SR_LOG(ZO_PRINTER_DEBUG, "removeStatusDevice devId %d, domainId %d\n", static_cast<int>(deviceId),
           static_cast<int>(domainId));
    BvStatusDevice *e = findStatusDevice(r, domainId, deviceId);
    if (e == nullptr) {
        return;
    }
    char *serial = nullptr;
    {
        StatusDeviceLock hold(e);
        // Only a warning: the removal goes ahead for such a device as well.
        if (e->hviDevice != 0) {
            SR_LOG(ZO_PRINTER_WARN,
                   "removeStatusDevice: This is hvi device [%d %d], should not be in the cache\n",
                   static_cast<int>(deviceId), static_cast<int>(domainId));
        }
        // Copied so that the serial can still be used after the lock is released.
        serial = srStrdup(e->serial);
    }
    removeSerialEntry(r, serial, e);
    bvFree(serial);
    StatusDeviceLock hold(e);
    e->deleted = 1;
}

// Records a connect in steps: check the entry, bind its serial, stamp the times, fetch the
// configuration state and push. The entry's lock is taken separately for each step and is not held
// across the calls in between.
void dcConnect(BvStatusRedirector *r, uint32_t deviceId, uint32_t domainId, const BvpArgList *args)
{
    const char *serial = argText(args, 2);
    const char *ip = argText(args, 3);
    if (serial == nullptr || ip == nullptr) {
        return;
    }
    // Both texts must be non-empty. The address is only checked here and is not stored in the
    // entry.
    if (*serial == '\0' || *ip == '\0') {
        SR_LOG(ZO_PRINTER_ERROR, "NULL devSn and devIp\n");
        return;
    }
    BvStatusDevice *e = findOrLoad(r, domainId, deviceId);
    if (e == nullptr) {
        return;
    }
    {
        StatusDeviceLock hold(e);
        // The early return also releases the lock, through the guard's destructor.
        if (e->deleted != 0) {
            SR_LOG(ZO_PRINTER_WARN, "Device deleted\n");
            return;
        }
        // A serial that is already known is kept. A different one is accepted only after deviceRma
        // has cleared the field.
        if (e->serial == nullptr) {
            statusDeviceSetText(&e->serial, serial);
        }
    }
    // registerSerial takes the entry's lock itself, so it is called between the locked scopes.
    registerSerial(r, e);
    {
        StatusDeviceLock hold(e);
        const int32_t t = now();
        // Set on the first connect only, and again after deviceRma has put it back to 0. The
        // latest time moves with every connect.
        if (e->firstConnectTime == 0) {
            e->firstConnectTime = t;
        }
        e->latestConnectTime = t;
        e->connstate = SR_CONN_UP;
    }
    // Filled without holding the entry's lock and copied in afterwards. It starts zeroed because
    // the call's result is ignored, so the copy below has terminated text to read even if nothing
    // was written.
    char state[SR_CFGSTATE_SIZE] = {};
    (void)bvDevStateEventProxy(r->csp, domainId, deviceId, "4X_Dev_DC_Connect", state, sizeof(state));
    {
        StatusDeviceLock hold(e);
        srCopyField(e->cfgstate, sizeof(e->cfgstate), state);
    }
    pushBasicMessageToTpxClusterManager(r, e);
}

void deviceDown(BvStatusRedirector *r, const BvpArgList *args)
{
    SR_LOG(ZO_PRINTER_DEBUG, "processDevDown\n");
    int32_t deviceId = 0;
    int32_t domainId = 0;
    BvStatusDevice *e = nullptr;
    if (argInt(args, 0, &deviceId) && argInt(args, 1, &domainId)) {
        e = findOrLoad(r, static_cast<uint32_t>(domainId), static_cast<uint32_t>(deviceId));
    }
    // Reached both when an id is missing and when the device can be neither found nor loaded.
    if (e == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed parsing request\n");
        return;
    }
    {
        StatusDeviceLock hold(e);
        if (e->deleted != 0) {
            SR_LOG(ZO_PRINTER_WARN, "Device deleted\n");
            return;
        }
    }
    // The entry may have been loaded a moment ago, so its serial is bound now if it is not bound
    // yet.
    registerSerial(r, e);
    {
        StatusDeviceLock hold(e);
        e->latestDisconnectTime = now();
        e->connstate = SR_CONN_DOWN;
    }
    pushBasicMessageToTpxClusterManager(r, e);
}

// Separates a device entry from its hardware: the serial, connection state and times are cleared,
// while the ids and the entry remain. With the serial null, the next dcConnect can store a new
// one. The cleared state is then saved.
void deviceRma(BvStatusRedirector *r, const BvpArgList *args)
{
    SR_LOG(ZO_PRINTER_DEBUG, "processRma\n");
    int32_t deviceId = 0;
    int32_t domainId = 0;
    if (!argInt(args, 0, &deviceId) || !argInt(args, 1, &domainId)) {
        return;
    }
    BvStatusDevice *e = findStatusDevice(r, static_cast<uint32_t>(domainId), static_cast<uint32_t>(deviceId));
    if (e == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to find sd\n");
        return;
    }
    char *serial = nullptr;
    {
        StatusDeviceLock hold(e);
        // Ownership of the string moves to the local pointer, so no copy is needed. It must be
        // freed only after removeSerialEntry has used it to find the binding.
        serial = e->serial;
        e->serial = nullptr;
        e->connstate = 0;
        e->firstConnectTime = 0;
        e->latestConnectTime = 0;
        e->latestDisconnectTime = 0;
    }
    removeSerialEntry(r, serial, e);
    bvFree(serial);
    (void)saveBasicStatus(r, e);
}

} // namespace

// Refreshes a known device in place, or builds, fills and adds a new one, then pushes its basic
// message. Returns -1 when an id is missing, the query fails or no entry can be had, and 0 for an
// hvi device, which is not pushed; otherwise the push result is returned.
int addDevice(BvStatusRedirector *r, BvBvpRequest *request)
{
    SR_LOG(ZO_PRINTER_DEBUG, "addDevice\n");
    const BvpArgList *args = argsOf(request);
    int32_t deviceId = 0;
    int32_t domainId = 0;
    if (!argInt(args, 0, &deviceId) || !argInt(args, 1, &domainId)) {
        return -1;
    }
    const auto dev = static_cast<uint32_t>(deviceId);
    const auto dom = static_cast<uint32_t>(domainId);
    BvStatusDevice *e = findStatusDevice(r, dom, dev);
    if (e != nullptr) {
        bool hasSerial = false;
        {
            StatusDeviceLock hold(e);
            // Noted before the query, so the branches further down act on whether the serial was
            // known beforehand, whatever the query does to the entry.
            hasSerial = e->serial != nullptr;
        }
        if (hasSerial) {
            SR_LOG(ZO_PRINTER_INFO, "Updating device (%d, %d)\n", deviceId, domainId);
        }
        if (queryDeviceObj(r, e) != 0) {
            SR_LOG(ZO_PRINTER_ERROR, "Failed to query os\n");
            return -1;
        }
        {
            StatusDeviceLock hold(e);
            if (e->hviDevice != 0) {
                return 0;
            }
            if (hasSerial) {
                SR_LOG(ZO_PRINTER_INFO, "Device OS = %s\n", e->osVersion != nullptr ? e->osVersion : "");
            } else {
                markTpxDevice(e);
                // An entry counts as loaded only once its serial is known; without one the flag is
                // left alone.
                if (e->serial != nullptr) {
                    e->loaded = 1;
                }
            }
        }
        return pushBasicMessageToTpxClusterManager(r, e);
    }
    e = statusDeviceConstruct(r, dev, dom);
    if (e == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to make device entry\n");
        return -1;
    }
    if (queryDeviceObj(r, e) != 0) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to query os\n");
        // The entry is not in the hash yet, so nothing else refers to it and it must be freed
        // here.
        statusDeviceDestruct(e);
        return -1;
    }
    if (e->hviDevice != 0) {
        // An hvi device is never added to the cache. Leaving it out counts as success.
        statusDeviceDestruct(e);
        return 0;
    }
    markTpxDevice(e);
    if (e->serial != nullptr) {
        e->loaded = 1;
    }
    // The entry is not shared before it is in the hash.
    if (addStatusDevice(r, e) == 0 && findStatusDevice(r, dom, dev) != e) {
        // The add reported success but the hash holds another entry for these ids, as when another
        // thread added the same device first. This one is discarded and the entry in the hash is
        // pushed instead.
        statusDeviceDestruct(e);
        e = findStatusDevice(r, dom, dev);
        if (e == nullptr) {
            return -1;
        }
    }
    return pushBasicMessageToTpxClusterManager(r, e);
}

// Picks a handler by the interface index. It returns 0 whatever happens, so a failed handler shows
// only in the log and does not reach the caller.
int processDeviceNotification(BvStatusRedirector *r, BvBvpRequest *request)
{
    SR_LOG(ZO_PRINTER_DEBUG, "processDeviceNotification\n");
    // Without an oid the index is 0, which matches no case and is logged as unsupported.
    const uint8_t index = request->oid != nullptr ? request->oid->index : 0;
    const BvpArgList *args = argsOf(request);
    int32_t deviceId = 0;
    int32_t domainId = 0;
    // Only removal and connect depend on this flag; the other handlers read the ids from the
    // arguments themselves.
    const bool ids = argInt(args, 0, &deviceId) && argInt(args, 1, &domainId);
    switch (index) {
    case 1:
        SR_LOG(ZO_PRINTER_DEBUG, "addDevice for UPDATE\n");
        (void)addDevice(r, request);
        break;
    case 3:
        (void)addDevice(r, request);
        break;
    case 2:
        if (ids) {
            removeStatusDevice(r, static_cast<uint32_t>(deviceId), static_cast<uint32_t>(domainId));
        }
        break;
    case 9:
        if (ids) {
            dcConnect(r, static_cast<uint32_t>(deviceId), static_cast<uint32_t>(domainId), args);
        }
        break;
    case 10:
        deviceDown(r, args);
        break;
    case 11:
        deviceRma(r, args);
        break;
    default:
        SR_LOG(ZO_PRINTER_DEBUG, "this notification interface not supported :%d\n", index);
        break;
    }
    return 0;
}

// Routes one message from the long-lived channel by group and then, for groups 5, 6 and 34, by
// index. Group 41 is handled the same way for every index. A message without an oid gets group 0
// and ends in the default case.
void processDcMessage(BvStatusRedirector *r, BvBvpRequest *request)
{
    const uint16_t group = request->oid != nullptr ? request->oid->group : 0;
    const uint8_t index = request->oid != nullptr ? request->oid->index : 0;
    const BvpArgList *args = argsOf(request);
    switch (group) {
    case 5:
        if (index == 10) {
            processDevInfo(r, args);
        } else if (index == 11) {
            processPollResponse(r, args);
        } else {
            SR_LOG(ZO_PRINTER_ERROR, "DevInfo Interface not supported %u\n", index);
        }
        break;
    case 6:
        if (index == 2) {
            processDcMc(r, args);
        } else {
            SR_LOG(ZO_PRINTER_ERROR, "Interface %u in dcmc group not supported\n", index);
        }
        break;
    // The same notifications that can arrive as one-message sessions are also accepted on the
    // channel.
    case 34:
        processDeviceNotification(r, request);
        break;
    case 41:
        processTpxResource(r, args);
        break;
    default:
        SR_LOG(ZO_PRINTER_ERROR, "DDDD status: group %u  interface %u\n", group, index);
        break;
    }
}

// Handles a whole session, decided by its first message: a notification is processed and ends it,
// while an init-connection request turns it into the DC's channel, and the call then blocks until
// that channel closes or the redirector stops. Returns -1 if the first message cannot be parsed or
// is neither of these.
int processBvpRequest(BvStatusRedirector *r, PlugBuff *buf, SyncCmd *cmd)
{
    SR_LOG(ZO_PRINTER_DEBUG, "processBvpRequest from DC\n");
    // The response cache is shared, so each parse that uses it runs under cacheMutex.
    zoMutexLock(r->cacheMutex);
    BvBvpRequest *first = buffToRequest(buf, r->responseCache);
    zoMutexUnlock(r->cacheMutex);
    if (first == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "Null BVP request\n");
        return -1;
    }
    const BvpOid oid = first->oid != nullptr ? *first->oid : BvpOid{};
    if (oid.group == 34) {
        processDeviceNotification(r, first);
        bvBvpRequestDestruct(first);
        return 0;
    }
    // The channel has to open with a GET for group 22, index 5; anything else is refused before
    // cmd is published.
    if (first->pduType != BVP_PDU_GET || oid.group != 22 || oid.index != 5) {
        SR_LOG(ZO_PRINTER_ERROR, "First message is not a getInitConnection\n");
        bvBvpRequestDestruct(first);
        return -1;
    }
    int status = 0;
    (void)sendSetInitConnection(cmd, nullptr, &status);
    // Publishing cmd in dcCmd makes it available to other code that takes dcMutex, so from here on
    // the connection is used under that mutex only.
    zoMutexLock(r->dcMutex);
    r->dcCmd = cmd;
    syncCmdSetTimeout(cmd, SR_DC_TIMEOUT_MS);
    zoMutexUnlock(r->dcMutex);
    while (r->stopping.load() == 0) {
        PlugBuff in{};
        zoMutexLock(r->dcMutex);
        // Zero means data is waiting, and s then takes the result of the read, so the tests below
        // cover both calls. The mutex is held across the pair so that no other user of the
        // connection comes in between.
        uint32_t s = syncCmdCanRead(cmd);
        if (s == 0) {
            s = syncCmdRead(cmd, &in);
        }
        zoMutexUnlock(r->dcMutex);
        // Status 2 ends the channel. Any other non-zero status is treated as nothing to read yet
        // and is tried again after a pause.
        if (s == 2) {
            netPlugReleaseBuff(&in);
            break;
        }
        if (s != 0) {
            netPlugReleaseBuff(&in);
            // Sleeps with dcMutex released, which gives senders a chance to use the connection and
            // keeps an idle channel from spinning.
            srSleepMillis(10);
            continue;
        }
        SR_LOG(ZO_PRINTER_DEBUG, "processBvpData\n");
        zoMutexLock(r->cacheMutex);
        BvBvpRequest *request = buffToRequest(&in, r->responseCache);
        zoMutexUnlock(r->cacheMutex);
        // One unreadable message is logged and skipped; the channel stays open.
        if (request == nullptr) {
            SR_LOG(ZO_PRINTER_ERROR, "empty request from dc\n");
        } else {
            processDcMessage(r, request);
            bvBvpRequestDestruct(request);
        }
        netPlugReleaseBuff(&in);
        srSleepMillis(1);
    }
    zoMutexLock(r->dcMutex);
    // Cleared only if it still points to this session, because a newer channel may have replaced
    // it in the meantime. After this, dcCmd no longer leads to a cmd whose session is over.
    if (r->dcCmd == cmd) {
        r->dcCmd = nullptr;
    }
    zoMutexUnlock(r->dcMutex);
    bvBvpRequestDestruct(first);
    return 0;
}
