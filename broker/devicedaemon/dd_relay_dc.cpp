// A device's BVP traffic that is addressed to nobody in particular goes to
// the DC. Table answers of groups 14 and 27 are decoded (split tables
// reassembled in the context's response cache) so that an empty one can
// carry a placeholder row naming the device: the DC always learns which
// device answered. Everything else passes unchanged, and so do table
// answers whose layout the dictionary does not hold: the DC gets them as
// the device sent them rather than not at all.
#include "broker/device_broker_internal.h"
#include "broker/devicedaemon/dd_broker.h"
#include "session/bvp/bvp_dict.h"
#include "session/bvp/bvp_server_utils.h"

namespace devicedaemon {

void relayDeviceToDc(BvDdBvpServer *c, PlugBuff *buf, BvDdSession *record)
{
    if (c == nullptr || buf == nullptr) {
        return;
    }
    if (c->dcConn == nullptr) {
        DD_LOG(ZO_PRINTER_WARN, "DC connection not there yet, discard message\n");
        return;
    }
    const auto *m = static_cast<const uint8_t *>(buf->dataStart);
    const auto len = static_cast<uint32_t>(m != nullptr ? plugBuffDataLength(buf) : 0);
    BvpOid oid{};
    if (m == nullptr || getBvpOid(m, len, &oid) < 0) {
        DD_LOG(ZO_PRINTER_DEBUG, "Invalid message descarded from device to DC\n");
        return;
    }
    DD_LOG(ZO_PRINTER_DEBUG, "DeviceDc:  group %d, int %d\n", oid.group, oid.index);
    if ((oid.group == 14 || oid.group == 27) && bvBvpDictHas(&oid)) {
        BvBvpRequest *req = buffToRequest(buf, c->responseCache);
        if (req == nullptr || req->argList == nullptr) {
            DD_LOG(ZO_PRINTER_DEBUG, "Invalid message descarded from device to DC\n");
            bvBvpRequestDestruct(req);
            return;
        }
        if (get_arg_list_count(req->argList) == 0) {
            appendDummy(req, record != nullptr ? record->serial : nullptr);
        }
        int status = 0;
        if (sendRequest(req, c->dcConn, &status) != 0 || status != 0) {
            if (status == 2) {
                DD_LOG(ZO_PRINTER_ERROR, "DevBroker - DC connection Lost \n");
            } else {
                DD_LOG(ZO_PRINTER_ERROR, "DevBroker send device messages to DC result %d \n", status);
            }
        }
        bvBvpRequestDestruct(req);
        return;
    }
    if (syncCmdWrite(c->dcConn, buf) == 1) {
        DD_LOG(ZO_PRINTER_NOTICE, "Message Queued from Device to DC, Group %d, int %d\n", oid.group, oid.index);
    }
}

} // namespace devicedaemon
