// Read-only queries of the suite's configuration database, answered by the
// GUI server's "setDbManager" service over a CSP route the caller names.
// Every query blocks its caller (a sync-API worker thread) until the reply
// or the command timeout.
#pragma once

#include <cstdint>

#include "foundation/containers/zo_list.h"
#include "mechs/set/zo_set.h"
#include "session/csp.h"

inline constexpr size_t DB_MGR_LOCATION_MAX = 127;

struct DevSvrDbManager {
    Csp *csp;
    char location[DB_MGR_LOCATION_MAX + 1];
};

// One element of a device list; the list owns its elements.
struct DbDeviceRef {
    uint32_t domainId;
    uint32_t deviceId;
};

DevSvrDbManager *zoConstructDevSvrDbManager(Csp *csp, const char *location);
void zoDestructDevSvrDbManager(DevSvrDbManager *mgr);

// A copy of the reply's response set (the caller destroys it), or NULL.
ZoSet *zoQueryFromSetDb(DevSvrDbManager *mgr, const char *request);
// The record of one device, by name when one is given (its id then goes to
// *deviceId when that is given), else by *deviceId. A copy, or NULL.
ZoSet *zoGetDeviceFromDb(DevSvrDbManager *mgr, uint32_t domainId, const char *deviceName,
                         uint32_t *deviceId);
// The domain's lastVersion; 0, or -1.
int zoGetDomainVersion(DevSvrDbManager *mgr, uint32_t domainId, int *version);
// Appends to *list (made when it holds NULL) every device the named device
// stands for: itself, a cluster's members and virtual systems, a group's
// devices. 0, or -1.
int zoGetDeviceList(DevSvrDbManager *mgr, uint32_t domainId, const char *deviceName,
                    uint32_t *deviceId, ZoList **list);
void zoDestroyDeviceList(ZoList *list);
// The root device first, then its virtual systems; NULL on failure.
ZoList *zoQueryVsysByRootDev(DevSvrDbManager *mgr, uint32_t domainId, uint32_t deviceId);

// A device reference as the database writes it: "&<domain>.deviceobj.<id>",
// or "&<id>" in defaultDomain. Anything with a dot is the long form. false
// when it does not parse.
bool dbMgrParseDeviceRef(const char *text, uint32_t defaultDomain, DbDeviceRef *out);
