// Connection-event records of the device daemon: one record per virtual
// system of a device that connects again or loses its connection, with the
// domain version read from the configuration database ("myGuiSvr").
#pragma once

#include <cstdint>

#include "broker/dbmgrapi/db_mgr_api.h"
#include "broker/device_broker.h"

// The clock of the records; tests pin it.
using BvDdClock = uint32_t (*)(void);
void bvDdSetEventClock(BvDdClock clock);

// Queues one record for (domainId, deviceId); the domain version comes
// from the handle's database (0 when it cannot be read).
void logDeviceConnectionEvent(DevSvrDbManager *handle, bool restored, uint32_t domainId, uint32_t deviceId);
// One record per element of the device's virtual-system list, or one for
// the device itself when the list cannot be had. Blocks on the database.
void logVsysConnectionEvents(const BvDdSession *record, Csp *csp, bool restored);
