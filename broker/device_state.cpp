// Device-state requests to the GUI server's "deviceMiscManager", the TPX
// configuration records, and the connect notifications of a new database
// proxy.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "broker/device_broker_internal.h"
#include "foundation/base/memory.h"
#include "mechs/set/set_text_reader.h"

namespace {

#define GUI_LOCATION "myGuiSvr"
#define MISC_SERVICE "deviceMiscManager"

// Leaves devState as it was when the set or its deploymentstate is missing, so both callers empty
// the buffer before they ask. A longer state is cut to fit: a buffer of 30 bytes keeps 29
// characters and the terminator.
void copyState(ZoSet *from, char *devState, uint32_t length)
{
    const char *state = from != nullptr ? zoSetGetName(from, "deploymentstate") : nullptr;
    if (state == nullptr || devState == nullptr || length == 0) {
        return;
    }
    snprintf(devState, length, "%s", state);
}

// The request set is freed here whether or not the request succeeds; the answer passes to the
// caller, who must destruct it. NULL means that the text did not parse, the request failed or no
// answer came.
ZoSet *ask(Csp *csp, const char *text)
{
    ZoSet *set = zoSetFromBuf(text, 0, 0, 0, nullptr);
    if (set == nullptr) {
        return nullptr;
    }
    ZoSet *answer = nullptr;
    const uint32_t r = syncCmdExecuteSet(csp, GUI_LOCATION, 1, MISC_SERVICE, set, &answer, 0);
    zoSetDestruct(set);
    if (r != 0) {
        zoSetDestruct(answer);
        return nullptr;
    }
    return answer;
}

} // namespace

// Reports an event and reads the state that the answer gives back. The state is copied before the
// status is checked, so devState can be filled although the result is -1; a missing state alone
// does not make the call fail.
int bvDevStateEventProxy(Csp *csp, uint32_t domainId, uint32_t deviceId, const char *event,
                         char *devState, uint32_t length)
{
    // Emptied first, so that an early return leaves an empty text and not what the buffer held
    // before.
    if (devState != nullptr && length > 0) {
        devState[0] = '\0';
    }
    char text[BV_DD_REQUEST_TEXT_SIZE];
    snprintf(text, sizeof(text),
             "(deviceMiscManager\n  :command (eventDevState)\n  :request (\n        :event (%s)\n        :domainId (%u)\n        :deviceId (%u)\n  )\n)\n",
             event != nullptr ? event : "", domainId, deviceId);
    text[sizeof(text) - 1] = '\0';
    ZoSet *answer = ask(csp, text);
    ZoSet *response = answer != nullptr ? zoSetGet(answer, "response") : nullptr;
    if (response == nullptr) {
        zoSetDestruct(answer);
        return -1;
    }
    copyState(response, devState, length);
    const int r = bvDdStatusIs(response, "OK") ? 0 : -1;
    zoSetDestruct(answer);
    return r;
}

// Unlike bvDevStateEventProxy, this gives a state only together with success: the entry must
// report OK and carry a deploymentstate, else the result is -1 and devState stays empty.
int bvDevStateGetProxy(Csp *csp, uint32_t domainId, uint32_t deviceId, char *devState, uint32_t length)
{
    if (devState != nullptr && length > 0) {
        devState[0] = '\0';
    }
    char text[BV_DD_REQUEST_TEXT_SIZE];
    snprintf(text, sizeof(text),
             "(deviceMiscManager\n  :command (getDevState)\n  :request (\n        :queryType (item)\n        :deviceList (\n                          : (\n                                :domainId (%u)\n                                :deviceId (%u)\n                          )\n        )\n  )\n)\n",
             domainId, deviceId);
    text[sizeof(text) - 1] = '\0';
    ZoSet *answer = ask(csp, text);
    ZoSet *response = answer != nullptr ? zoSetGet(answer, "response") : nullptr;
    if (response == nullptr) {
        zoSetDestruct(answer);
        return -1;
    }
    int r = -1;
    ZoSetIter *it = zoSetIterConstruct(response, nullptr);
    const char *name = nullptr;
    ZoSet *first = nullptr;
    // The request lists a single device, so only the first entry of the response is read. The
    // order of the conditions matters, as the later ones use the iterator and the entry that the
    // earlier ones checked.
    if (it != nullptr && zoSetIterNext(it, &name, &first) == 0 && first != nullptr &&
        bvDdStatusIs(first, "OK") && zoSetGetName(first, "deploymentstate") != nullptr) {
        copyState(first, devState, length);
        r = 0;
    }
    if (it != nullptr) {
        zoSetIterDestruct(it);
    }
    zoSetDestruct(answer);
    return r;
}

// Writes the device's serial and versions to the database in two updates, deviceobj first and
// deviceobjsvr second, and changes the record's serial and osVersion only after both succeeded.
// Nothing here takes the first update back when the second fails. A refused serial leaves the
// record's state alone; every later failure sets BV_DD_STATE_DB_FAILURE.
int bvSaveTpxConfigData(BvDdBvpServer *c, BvDdSession *r, const char *serial, const char *osVersion,
                        const char *detectorVersion, const char *address)
{
    // A NULL serial counts as length 0 and is refused like an empty one. The limit of 16 is what
    // sn holds beside its terminator, and it keeps 16 - n below from wrapping.
    const size_t n = serial != nullptr ? strlen(serial) : 0;
    if (n == 0 || n > 16) {
        DD_LOG(ZO_PRINTER_ERROR, "bvSaveTpxConfigData: got invalid serial number size %d for domainId %d deviceId %d\n",
               static_cast<int>(n), r->domainId, r->deviceId);
        return -1;
    }
    char sn[17];
    // Pads on the left with zeros to 16 characters: SN0001 has n = 6, so ten zeros go first and
    // the text starts at offset 10, giving 0000000000SN0001. The n + 1 takes the terminator along.
    memset(sn, '0', 16 - n);
    memcpy(sn + 16 - n, serial, n + 1);
    const char *os = osVersion != nullptr ? osVersion : "";
    const char *det = detectorVersion != nullptr ? detectorVersion : "";
    DD_LOG(ZO_PRINTER_DEBUG,
           "bvSaveTpxConfigData: domainId %d deviceId %d rowSerial = %s osVer = %s detVer = %s ip = %s serial = %s\n",
           r->domainId, r->deviceId, serial, os, det, address != nullptr ? address : "", sn);
    // Kept in a named string because bvDdValue copies short values only; a longer one must live
    // until the set is built. The prefix goes to the database alone: for 5.1 it gets TPX5.1, while
    // the record keeps 5.1.
    std::string tpxOs = std::string("TPX") + os;
    BvDdValues v;
    bvDdValuesInit(&v);
    char text[BV_DD_REQUEST_TEXT_SIZE];
    // The padded serial goes to header.serial, the serial as received to header.tpxserial. Serials
    // and versions are printed as tokens, and bvDdRequestSet puts the real texts in after parsing.
    snprintf(text, sizeof(text),
             "(setDbManager\n  :command (modify)\n  :request (\n     : (updateRequest\n        :update (\n                :domainId (%u)\n                :category (%s)\n        )\n        :set (\n                :fields (\n                        : (\n                                :path (\"%s.serial\")\n                                :value (\"%s\")\n                        )\n                        : (\n                                :path (\"%s.tpxserial\")\n                                :value (\"%s\")\n                        )\n                        : (\n                                :path (\"%s.running-os-version\")\n                                :value (\"%s\")\n                        )\n                        : (\n                                :path (\"%s.detector-version\")\n                                :value (\"%s\")\n                        )\n                )\n        )\n        :where (\n                       :expression (\n                           :key (%s)\n                           :value (\"%u\")\n                           :op (EQUALS)\n                      )\n               )\n        :implicitOpenForEdit (TRUE)\n    )\n  )\n)\n",
             r->domainId, "deviceobj", "header", bvDdValue(&v, sn), "header", bvDdValue(&v, serial), "header",
             bvDdValue(&v, tpxOs.c_str()), "header", bvDdValue(&v, det), "ID", r->deviceId);
    text[sizeof(text) - 1] = '\0';
    ZoSet *set = bvDdRequestSet(text, &v, nullptr);
    if (set == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "bvSaveTpxConfigData: call to zoSetFromBuf failed, domainId %d deviceId %d\n",
               r->domainId, r->deviceId);
        r->state = BV_DD_STATE_DB_FAILURE;
        return -1;
    }
    char *shown = bvDdSetText(set);
    DD_LOG(ZO_PRINTER_DEBUG, "bvSaveTpxConfigData: NthConn db update to deviceobj:\n\n%s\n\n", shown != nullptr ? shown : "");
    bvFree(shown);
    ZoSet *answer = nullptr;
    uint32_t res = syncCmdExecuteSet(c->csp, GUI_LOCATION, 1, "setDbManager", set, &answer, 0);
    zoSetDestruct(set);
    const bool ok1 = res == 0 && bvDdStatusIs(answer, "success");
    zoSetDestruct(answer);
    if (!ok1) {
        DD_LOG(ZO_PRINTER_ERROR, "bvSaveTpxConfigData: syncCmdExecuteSet failed to update deviceobj, domainId %d deviceId %d\n",
               r->domainId, r->deviceId);
        r->state = BV_DD_STATE_DB_FAILURE;
        return -1;
    }
    // The first request is finished, so the table and the text buffer can serve the second; the
    // reset drops the first request's values.
    bvDdValuesInit(&v);
    snprintf(text, sizeof(text),
             "(setDbManager\n  :command (modify)\n  :request (\n     : (updateRequest\n        :update (\n                :domainId (%u)\n                :category (%s)\n        )\n        :set (\n                :fields (\n                        : (\n                                :path (\"%s.serial\")\n                                :value (\"%s\")\n                        )\n                )\n        )\n        :where (\n                       :expression (\n                           :key (%s)\n                           :value (\"%u\")\n                           :op (EQUALS)\n                      )\n               )\n        :implicitOpenForEdit (TRUE)\n    )\n  )\n)\n",
             r->domainId, "deviceobjsvr", "basicstatus", bvDdValue(&v, sn), "ID", r->deviceId);
    set = bvDdRequestSet(text, &v, nullptr);
    if (set == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "bvSaveTpxConfigData: call to zoSetFromBuf failed, domainId = %d deviceId = %d\n",
               r->domainId, r->deviceId);
        r->state = BV_DD_STATE_DB_FAILURE;
        return -1;
    }
    shown = bvDdSetText(set);
    DD_LOG(ZO_PRINTER_DEBUG, "bvSaveTpxConfigData: NthConn db update deviceobjsvr:\n\n%s\n\n", shown != nullptr ? shown : "");
    bvFree(shown);
    answer = nullptr;
    res = syncCmdExecuteSet(c->csp, GUI_LOCATION, 1, "setDbManager", set, &answer, 0);
    zoSetDestruct(set);
    int result = 0;
    // A failed request, an answer without status and a status other than success each get their
    // own trace; result carries the failure past the shared release of the answer.
    if (res != 0 || answer == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "bvSaveTpxConfigData: syncCmdExecuteSet failed to update deviceobjSvr, domainId %d deviceId %d\n",
               r->domainId, r->deviceId);
        result = -1;
    } else if (zoSetGetName(answer, "status") == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "bvSaveTpxConfigData: failed to do zoSetGetName on status, domainId %d deviceId %d\n",
               r->domainId, r->deviceId);
        result = -1;
    } else if (!bvDdStatusIs(answer, "success")) {
        DD_LOG(ZO_PRINTER_ERROR, "bvSaveTpxConfigData: status response is failure, domainId %d deviceId %d\n",
               r->domainId, r->deviceId);
        result = -1;
    }
    zoSetDestruct(answer);
    if (result != 0) {
        r->state = BV_DD_STATE_DB_FAILURE;
        return -1;
    }
    bvFree(r->serial);
    // Sixteen characters and the terminator. If memory for this or the osVersion copy is not
    // there, that field stays NULL and the call still returns 0, as the database already has the
    // values.
    r->serial = static_cast<char *>(bvMalloc(17));
    if (r->serial != nullptr) {
        memcpy(r->serial, sn, 17);
    }
    bvFree(r->osVersion);
    const size_t on = strlen(os);
    r->osVersion = static_cast<char *>(bvMalloc(on + 1));
    if (r->osVersion != nullptr) {
        memcpy(r->osVersion, os, on + 1);
    }
    return 0;
}

// Results 1 to 5 of the write are failures; any other value, 0 included, counts as written. The
// proxy is checked here, so bvDdSendDeviceConnectionStatus can pass on one that may be gone.
int bvDdSendNotificationToApplication(SyncCmd *proxy, ZoSet *set)
{
    if (set == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "sendNotificationToApplication: outSet is null\n");
        return -1;
    }
    if (proxy == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "sendNotificationToApplication: devBroker proxy cmdObj is null\n");
        return -1;
    }
    const uint32_t w = syncCmdWriteSet(proxy, set);
    if (w == 1) {
        DD_LOG(ZO_PRINTER_ERROR, "sendNotificationToApplication: timeout\n");
        return -1;
    }
    if (w >= 2 && w <= 5) {
        DD_LOG(ZO_PRINTER_ERROR, "sendNotificationToApplication: unexpected state\n");
        return -1;
    }
    return 0;
}

int bvDdSendDeviceConnectionStatus(SyncCmd *proxy, uint32_t domainId, uint32_t deviceId, uint32_t ipAddress,
                                   SyncCmd *command, bool connected)
{
    char ip[16];
    snprintf(ip, sizeof(ip), "%u.%u.%u.%u", ipAddress >> 24 & 0xFF, ipAddress >> 16 & 0xFF, ipAddress >> 8 & 0xFF,
             ipAddress & 0xFF);
    char text[BV_DD_REQUEST_TEXT_SIZE];
    // Only fixed words, numbers and the dotted address are printed, so no placeholder tokens are
    // needed. A NULL command is reported as link handle 0.
    snprintf(text, sizeof(text),
             "(\n    :command (%s)\n    :domainId (%d)\n    :deviceId (%d)\n    :timeStamp (%d)\n    :ipAddress (%s)\n    :linkHandle (%d)\n)\n",
             connected ? "connectNotification" : "disconnectNotification", static_cast<int>(domainId),
             static_cast<int>(deviceId), static_cast<int>(time(nullptr)), ip,
             command != nullptr ? static_cast<int>(syncCmdGetLinkHandle(command)) : 0);
    text[sizeof(text) - 1] = '\0';
    char error[ZOSET_ERROR_TEXT_LEN] = "";
    ZoSet *set = zoSetFromBuf(text, 0, 0, 0, error);
    if (set == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "sendDeviceConnectionStatus: Failed to construct request set: %s\n", error);
        return -1;
    }
    // Traced before the write, so the line also appears when the proxy is gone or the write fails.
    DD_LOG(ZO_PRINTER_NOTICE, "sendDeviceConnectionStatus: status %d for device [%d %d] ip = %s\n", connected ? 1 : 0,
           static_cast<int>(domainId), static_cast<int>(deviceId), ip);
    bvDdSendNotificationToApplication(proxy, set);
    zoSetDestruct(set);
    return 0;
}

// Reports one record of the index to the 8859-1 proxy if it has a channel table and state 0,
// BV_DD_STATE_CONNECTED. It gives 1 for a skipped record and a reported one alike.
int connectNotificationWalk(const void *, uint32_t, void *value, uint32_t, void *context)
{
    auto *c = static_cast<BvDdBvpServer *>(context);
    BvDdSession *r = nullptr;
    // The entry's value is the record's pointer stored as bytes; copying it out asks nothing of
    // its alignment.
    memcpy(&r, value, sizeof(r));
    if (r == nullptr || r->channelTable == nullptr || r->state != 0) {
        return 1;
    }
    bvDdSendDeviceConnectionStatus(c->proxy8859Conn, r->domainId, r->deviceId, r->ipAddress, r->cmd, true);
    return 1;
}

void bvDdConnectNotificationWalkAll(BvDdBvpServer *c)
{
    // Only records with a netconf channel table qualify, and this server's
    // broker makes none, so the walk sends nothing here.
    if (c->idHash == nullptr) {
        return;
    }
    // Held over the whole walk, so the index cannot change between entries;
    // connectNotificationWalk therefore runs under the lock, along with any write it makes to the
    // proxy.
    zoMutexLock(c->hashMutex);
    bbHashForEach(c->idHash, connectNotificationWalk, c);
    zoMutexUnlock(c->hashMutex);
}
