/*
 * Turns a device's connect or disconnect into queued event records. The device's virtual systems
 * are looked up through a database handle opened for the one call, and each gets a record stamped
 * with the clock and its domain's version. Database failures lower the detail but do not suppress
 * the event.
 */
#include "broker/devicedaemon/dd_event_log.h"

#include <ctime>

#include "broker/devicedaemon/dd_recorder.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"

#define DD_LOG(level, ...) ZO_TRACE(bvpDeviceServerLinkSupport_level, level, __VA_ARGS__)

namespace {

constexpr const char *kGuiLocation = "myGuiSvr";

uint32_t wallClock(void)
{
    return static_cast<uint32_t>(time(nullptr));
}

BvDdClock eventClock = wallClock;

} // namespace

void bvDdSetEventClock(BvDdClock clock)
{
    // Null restores the wall clock, so eventClock can always be called.
    eventClock = clock != nullptr ? clock : wallClock;
}

void logDeviceConnectionEvent(DevSvrDbManager *handle, bool restored, uint32_t domainId, uint32_t deviceId)
{
    int version = 0;
    if (handle == nullptr || zoGetDomainVersion(handle, domainId, &version) != 0) {
        // Set again because a failed query may have left something in version.
        version = 0;
    }
    bvDdQueueConnectionEvent(eventClock(), domainId, deviceId, version, restored);
}

void logVsysConnectionEvents(const BvDdSession *record, Csp *csp, bool restored)
{
    if (record == nullptr) {
        return;
    }
    DevSvrDbManager *handle = zoConstructDevSvrDbManager(csp, kGuiLocation);
    ZoList *list = handle != nullptr ? zoQueryVsysByRootDev(handle, record->domainId, record->deviceId) : nullptr;
    // A failed handle also ends here, and the fallback then records the device with version 0.
    if (list == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "zoQueryVsysByRootDev() returned NULL for domain-id [%u], device-id [%u]\n",
               record->domainId, record->deviceId);
        logDeviceConnectionEvent(handle, restored, record->domainId, record->deviceId);
    } else {
        for (ZoListNode *n = zoListFront(list); n != nullptr; n = zoListNext(n)) {
            const auto *ref = static_cast<const DbDeviceRef *>(zoListGetData(n));
            DD_LOG(ZO_PRINTER_DEBUG, "device : [domain-id (%u) device-id (%u)]\n", ref->domainId, ref->deviceId);
            logDeviceConnectionEvent(handle, restored, ref->domainId, ref->deviceId);
        }
        // The elements are read in place, so the list is destroyed only after the last record is
        // queued.
        zoDestroyDeviceList(list);
    }
    zoDestructDevSvrDbManager(handle);
}
