// What the daemon tells the rest of the suite when a device completes or
// loses its connection (status set, profiler notice, connect notices to DC
// and DDH), and the device's platform, OS version and serial read from the
// configuration database while completing it.
//
// Texts that come from devices or the database (platform, OS version,
// serial, configuration state) go into the sets as whole attribute values,
// so none can end its attribute or add to the request.
#include <cstdio>
#include <cstring>

#include "broker/dbmgrapi/db_mgr_api_internal.h"
#include "broker/device_broker_internal.h"
#include "broker/devicedaemon/dd_broker.h"
#include "foundation/base/memory.h"
#include "foundation/base/zo_string.h"
#include "mechs/set/set_text_reader.h"
#include "session/bvp/bvp_server_utils.h"
#include "session/sync_api.h"

namespace devicedaemon {

namespace {

// Turns a device's ids or its session record into requests, sends them over connections held in
// the context c, and answers 0 for success. The status set and both database queries wait for a
// reply, while the profiler set is an indication that gets none. The two queries share one path:
// selectDevice hands back a checked reply, deviceMember finds the device in it, and copies of its
// texts are stored in the record. The status set is filled from that same record, so platform,
// version and serial must be there before notifyStatusRedirector runs.
constexpr const char *kRedirectorLocation = "loopback-dd";
constexpr const char *kRedirectorService = "StatusRedirector";
constexpr const char *kProfilerLocation = "profilerMgrLink";
constexpr const char *kProfilerService = "profilerReceiverSet";
constexpr const char *kGuiLocation = "myGuiSvr";
constexpr const char *kDbService = "setDbManager";

// The platform/OS or serial select of one device, sent and checked; the
// reply when its status is success, else NULL (traced).
ZoSet *selectDevice(BvDdBvpServer *c, const BvDdSession *r, const char *const *paths, int count,
                    const char *category)
{
    // The largest 32-bit id, 4294967295, takes 10 digits and a terminator, so 16 bytes hold any
    // id.
    char deviceId[16];
    char domainId[16];
    snprintf(deviceId, sizeof(deviceId), "%u", r->deviceId);
    snprintf(domainId, sizeof(domainId), "%u", r->domainId);
    // The domain id picks where to look and the device id is compared with ID; the category
    // differs per caller.
    ZoSet *request = dbMgrSelectRequest(paths, count, "domainId", domainId, category, "ID", deviceId);
    if (request == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to construct query set\n");
        return nullptr;
    }
    ZoSet *reply = nullptr;
    const uint32_t rc = syncCmdExecuteSet(c->csp, kGuiLocation, 1, kDbService, request, &reply, 0);
    // The request is freed before the result is looked at, so no return below has to do it.
    zoSetDestruct(request);
    if (rc != 0 || reply == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to query setDbMgr in myGuiSvr\n");
        zoSetDestruct(reply);
        return nullptr;
    }
    const char *status = zoSetGetName(reply, "status");
    // This check comes first because strcmp needs a non-null string.
    if (status == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "Missing status\n");
        zoSetDestruct(reply);
        return nullptr;
    }
    if (strcmp(status, "success") != 0) {
        DD_LOG(ZO_PRINTER_ERROR, "Status is not success\n");
        zoSetDestruct(reply);
        return nullptr;
    }
    // The caller now owns the reply and must destruct it, after copying what it needs.
    return reply;
}

// The device's member of a select reply: response, then its id.
ZoSet *deviceMember(ZoSet *reply, uint32_t deviceId)
{
    char key[16];
    // Members of the response are keyed by the decimal id, so device 9 is looked up as "9".
    snprintf(key, sizeof(key), "%u", deviceId);
    ZoSet *response = zoSetGet(reply, "response");
    return response != nullptr ? zoSetGet(response, key) : nullptr;
}

// A copy of the named leaf's text when the field is still empty.
void fillOnce(char **field, ZoSet *parent, const char *key)
{
    // Only a null field counts as empty: a known text, even "", is kept. A null parent means the
    // reply lacks the device or its header, and the field stays as it was.
    if (*field != nullptr || parent == nullptr) {
        return;
    }
    const char *value = zoSetGetName(parent, key);
    if (value != nullptr) {
        *field = bvStrdup(value);
    }
}

} // namespace

// Waits for the redirector's reply but looks only at whether one came; its content is freed
// unread. Returns 0 when answered, otherwise -1.
int notifyStatusRedirector(BvDdBvpServer *c, BvDdSession *r, const char *devState)
{
    if (c == nullptr || r == nullptr) {
        return -1;
    }
    BvDdValues v;
    bvDdValuesInit(&v);
    char text[BV_DD_REQUEST_TEXT_SIZE];
    // Numbers are printed straight into the text, while the four texts pass through bvDdValue and
    // are tied to v. A text that is null ends up as an empty attribute value.
    snprintf(text, sizeof(text),
             "(deviceBroker\n    :%s (%d)\n    :deviceID (%d)\n    :state (%d)\n    :lastConn (%d)\n"
             "    :platform (\"%s\")\n    :os (\"%s\")\n    :serial (\"%s\")\n    :cfgState (\"%s\")\n"
             "    :isFirstConn (%d)\n)\n",
             "domainID", static_cast<int>(r->domainId), static_cast<int>(r->deviceId), r->state, r->connectTime,
             bvDdValue(&v, r->platform), bvDdValue(&v, r->osVersion), bvDdValue(&v, r->serial),
             bvDdValue(&v, devState), r->isFirstConn);
    char errorText[128] = "";
    // This has to be the same v that the bvDdValue calls above were given, as text alone does not
    // carry the device's values.
    ZoSet *set = bvDdRequestSet(text, &v, errorText);
    if (set == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to construct request set: %s\n", errorText);
        return -1;
    }
    ZoSet *reply = nullptr;
    const uint32_t rc = syncCmdExecuteSet(c->csp, kRedirectorLocation, 1, kRedirectorService, set, &reply, 0);
    // Decided before the reply is freed, since its pointer must not be examined afterwards.
    const bool answered = rc == 0 && reply != nullptr;
    zoSetDestruct(set);
    zoSetDestruct(reply);
    if (!answered) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to send message to StatusRedirector\n");
        DD_LOG(ZO_PRINTER_WARN, "notifyStstausRedirector\n");
        return -1;
    }
    DD_LOG(ZO_PRINTER_DEBUG, "notfiyStatusRedirector\n");
    return 0;
}

// A return of 0 means the indication was sent, not that the profiler has acted on it, as no reply
// is awaited.
int notifyProfilerMgr(BvDdBvpServer *c, uint32_t domainId, uint32_t deviceId, bool connected)
{
    DD_LOG(ZO_PRINTER_DEBUG, "ENTERING notifyProfilerMgr\n");
    if (c == nullptr) {
        return -1;
    }
    char text[BV_DD_REQUEST_TEXT_SIZE];
    snprintf(text, sizeof(text),
             "(profilerReceiver\n    :command (deviceConnNotify)\n    :response (\n        :isConnected (%s)\n"
             "    )\n    :domainID (%d)\n    :deviceID (%d)\n)\n",
             connected ? "true" : "false", static_cast<int>(domainId), static_cast<int>(deviceId));
    char errorText[128] = "";
    // The text holds only numbers and fixed words, so it is parsed directly, without the value
    // handling the status set needs.
    ZoSet *set = zoSetFromBuf(text, 0, 0, 0, errorText);
    if (set == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to construct request set: %s\n", errorText);
        return -1;
    }
    const uint32_t rc = syncCmdSendIndicationSet(c->csp, kProfilerLocation, 1, kProfilerService, set);
    zoSetDestruct(set);
    if (rc != 0) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to send message to Profiler Manager\n");
        DD_LOG(ZO_PRINTER_WARN, "EXITING notifyProfilerMgr\n");
        return -1;
    }
    DD_LOG(ZO_PRINTER_DEBUG, "EXITING notifyProfilerMgr\n");
    return 0;
}

// Both peers are sent the same request object and so see the same request id. A nonzero result
// does not mean that nobody was told: when only the DDH send fails, the DC has its notice already.
int sendConnectMessage(const char *serial, uint32_t domainId, uint32_t deviceId, BvDdBvpServer *c)
{
    if (c == nullptr) {
        return -1;
    }
    BvBvpRequest *req = bvDdConnectNotice(c, serial, domainId, deviceId);
    if (req == nullptr) {
        return -1;
    }
    // DDH learns of a device only once the DC has.
    int r = bvDdSendConnectNotice(req, c->dcConn, "DC", serial);
    if (r == 0) {
        r = bvDdSendConnectNotice(req, c->ddhConn, "DDH", serial);
    }
    bvBvpRequestDestruct(req);
    return r;
}

// Success means the database answered, not that anything was found: for a device missing from the
// reply this returns 0 and leaves the fields alone. Callers must still expect a null platform or
// version.
int queryDevicePlatform(BvDdBvpServer *c, BvDdSession *r)
{
    if (c == nullptr || r == nullptr) {
        return -1;
    }
    const char *const paths[] = {"header.platform", "header.os-version"};
    ZoSet *reply = selectDevice(c, r, paths, 2, "deviceobj");
    if (reply == nullptr) {
        return -1;
    }
    ZoSet *device = deviceMember(reply, r->deviceId);
    ZoSet *header = device != nullptr ? zoSetGet(device, "header") : nullptr;
    fillOnce(&r->platform, header, "platform");
    fillOnce(&r->osVersion, header, "os-version");
    zoSetDestruct(reply);
    return 0;
}

// Stricter than queryDevicePlatform: returns 0 only when a serial was found and copied, and then
// replaces any serial the record had.
int queryDeviceSerial(BvDdBvpServer *c, BvDdSession *r)
{
    if (c == nullptr || r == nullptr) {
        return -1;
    }
    const char *const paths[] = {"basicstatus.serial"};
    ZoSet *reply = selectDevice(c, r, paths, 1, "deviceobjsvr");
    if (reply == nullptr) {
        return -1;
    }
    ZoSet *device = deviceMember(reply, r->deviceId);
    ZoSet *status = device != nullptr ? zoSetGet(device, "basicstatus") : nullptr;
    const char *serial = status != nullptr ? zoSetGetName(status, "serial") : nullptr;
    int result = -1;
    if (serial != nullptr) {
        // The copy is made before the old serial is freed, so when it fails the record keeps a
        // valid serial.
        char *copy = bvStrdup(serial);
        if (copy != nullptr) {
            bvFree(r->serial);
            r->serial = copy;
            result = 0;
        }
    }
    // The serial was read out of the reply, so the reply may go only after the copy is made.
    zoSetDestruct(reply);
    return result;
}

} // namespace devicedaemon
