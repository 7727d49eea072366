// The relay between the device directive handler, DC and the devices:
// requests addressed by the {deviceId, domainId} that open their arguments,
// the devices' answers back unchanged, KXP frames of TPX devices wrapped
// into and out of BVP byte arrays, error answers for devices that are not
// there, and the device management of group 34.
#include <cstdio>
#include <cstring>

#include "broker/device_broker_internal.h"
#include "foundation/base/memory.h"
#include "session/bvp/bvp_server_utils.h"
#include "session/bvp/bvp_wire.h"

namespace {

// Goes out in two shapes: as the plain string that closes the index 1 and 2 answers, and quoted as
// the :error_msg of the set that group 40 gets.
constexpr const char *kDownText = "Device is either down or never connected";
// Sits just before the text in the index 1 and 2 answers and is the whole answer for index 3.
constexpr int32_t kDownCode = -99;
// A threshold for the log only: a larger KXP message gets an error line and is relayed all the
// same.
constexpr uint32_t kKxpMax = 16384;
// Counted without the terminating zero, so the buffers for a serial are one byte larger.
constexpr uint32_t kSerialMax = 24;
// Request id, OID and the two ids of the arguments lie before this offset.
constexpr uint32_t kIdsEnd = 47;
// The device id fills bytes 39 to 42 and the domain id bytes 43 to 46. A message must therefore
// have kIdsEnd bytes, 47, before either constant may be used to read from it.
constexpr uint32_t kDeviceIdAt = 39;
constexpr uint32_t kDomainIdAt = 43;
// Room for the failure set with its terminating zero. The set is put together from constants alone
// and takes 138 bytes, so snprintf has no reason to cut it; a longer kDownText must still fit.
constexpr size_t kDownSetMax = 1004;

// A view into the buffer, not a copy. The fixed offsets above count from here, and the pointer
// must not be used once the buffer is released.
const uint8_t *bufData(const PlugBuff *buf)
{
    return static_cast<const uint8_t *>(buf->dataStart);
}

uint32_t bufLength(const PlugBuff *buf)
{
    return static_cast<uint32_t>(plugBuffDataLength(buf));
}

// The serial a message names as its first argument, when it reads as one
// short enough for the index.
bool serialOf(const uint8_t *m, uint32_t len, char serial[kSerialMax + 1])
{
    return getDevSn(m, len, serial, kSerialMax + 1) == 0;
}

// Whether a response layout is the given digit codes, not a table.
bool layoutIs(const BvpApiType *api, const char *codes)
{
    const size_t n = strlen(codes);
    // The counts are compared before any type is read, which keeps the loop below inside
    // outputTypes. A table never matches, whatever its columns are.
    if (api->outputIsTable != 0 || api->outputCount != n) {
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        // The digit itself is the type code: for "225" the layout must hold 2, 2 and 5.
        if (api->outputTypes[i] != static_cast<uint8_t>(codes[i] - '0')) {
            return false;
        }
    }
    return true;
}

// Makes a plain layout from digit codes, so that "2224" gives four arguments of types 2, 2, 2 and
// 4. The caller owns the result, which is NULL when the layout could not be created.
BvpApiType *ownLayout(const char *codes)
{
    const auto n = static_cast<uint32_t>(strlen(codes));
    BvpApiType *api = create_bvp_api_type(0, n, 0, 0);
    // The null test sits in the loop condition, so a failed creation skips the filling and falls
    // through to the return.
    for (uint32_t i = 0; api != nullptr && i < n; i++) {
        api->outputTypes[i] = static_cast<uint8_t>(codes[i] - '0');
    }
    return api;
}

// The error answer to a DDH request for a device that is not connected.
void sendDeviceDown(BvDdBvpServer *c, PlugBuff *buf, const BvpOid &oid, uint32_t deviceId,
                    uint32_t domainId, uint32_t requestId)
{
    // The index picks one of three answer forms, so index 0 or 4 gets a log line and no answer.
    // Group 40 is exempt because its answer has a single form whatever the index.
    if (oid.group != 40 && (oid.index < 1 || oid.index > 3)) {
        DD_LOG(ZO_PRINTER_ERROR, "Interface %u not supported\n", oid.index);
        return;
    }
    // The group-40 answer echoes the request's KXP message id and tag.
    uint32_t messageId = 0;
    uint32_t tag = 0;
    // Only the KXP answer needs something from inside the request, so only group 40 is parsed. The
    // byte array is argument 2, behind the two ids.
    if (oid.group == 40) {
        BvBvpRequest *req = buffToRequest(buf, c->responseCache);
        if (req == nullptr) {
            DD_LOG(ZO_PRINTER_ERROR, "buffToRequest failed\n");
            return;
        }
        const char *bytes = nullptr;
        int32_t n = 0;
        // The message id lies in bytes 0 to 3 of the KXP header and the tag in bytes 8 to 11, so
        // 12 bytes are the least that can be answered.
        const bool ok = get_byte_array_arg_from_list(req->argList, 2, &bytes, &n) == 0 && n >= 12 &&
                        bytes != nullptr;
        if (ok) {
            const auto *b = reinterpret_cast<const uint8_t *>(bytes);
            messageId = ddGet32(b);
            tag = ddGet32(b + 8);
        }
        // Both numbers have been copied out by now; bytes must not be used after this.
        bvBvpRequestDestruct(req);
        if (!ok) {
            DD_LOG(ZO_PRINTER_ERROR, "KXP request without its message header, dropped\n");
            return;
        }
    }
    BvpApiType *api = get_bvp_api_type(&oid);
    if (api == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "get_bvp_api_type\n");
        return;
    }
    // The answer's arguments are those of its interface. Where the OID's
    // response layout names others (group 34's is the DC notices' two ints),
    // the answer travels in its own layout: DDH hears of the failure.
    const char *const layout = oid.group == 40   ? "225"
                               : oid.index == 1 ? "2222224"
                               : oid.index == 2 ? "2224"
                                                : "2";
    // The layout has to agree with the arguments appended below: seven for index 1, four for index
    // 2, one for index 3 and three for group 40. A layout that already agrees is kept.
    if (!layoutIs(api, layout)) {
        destroy_bvp_api_type(api);
        api = ownLayout(layout);
        if (api == nullptr) {
            DD_LOG(ZO_PRINTER_ERROR, "get_bvp_api_type\n");
            return;
        }
    }
    BvpArgList *list = created_arg_list();
    bool ok = list != nullptr;
    const auto textLength = static_cast<int32_t>(strlen(kDownText));
    if (ok && oid.group == 40) {
        char text[kDownSetMax];
        snprintf(text, sizeof(text),
                 "(deviceDirectiveHandler\n    :command (deviceconnect)\n    :status (failure)\n    :error_msg (\"%s\")\n)\n",
                 kDownText);
        // The length includes the terminating zero: 137 characters of text give 138, and with the
        // 20 bytes of header the byte array is 158 long.
        const auto l = static_cast<uint32_t>(strlen(text) + 1);
        uint8_t array[20 + kDownSetMax];
        // The KXP header is five words: the echoed message id, the length, the echoed tag, the
        // length again and 0. The text follows at byte 20.
        ddPut32(array, messageId);
        ddPut32(array + 4, l);
        ddPut32(array + 8, tag);
        ddPut32(array + 12, l);
        ddPut32(array + 16, 0);
        memcpy(array + 20, text, l);
        ok = set_int_arg_to_list(list, static_cast<int32_t>(deviceId)) &&
             set_int_arg_to_list(list, static_cast<int32_t>(domainId)) &&
             set_byte_array_arg_to_list(list, array, static_cast<int32_t>(l + 20));
    } else if (ok && oid.index == 1) {
        // In the order of "2222224": device id, domain id, request id, 0, 1, the error code, the
        // text. The chain stops at the first argument that cannot be added and leaves ok false.
        ok = set_int_arg_to_list(list, static_cast<int32_t>(deviceId)) &&
             set_int_arg_to_list(list, static_cast<int32_t>(domainId)) &&
             set_int_arg_to_list(list, static_cast<int32_t>(requestId)) && set_int_arg_to_list(list, 0) &&
             set_int_arg_to_list(list, 1) && set_int_arg_to_list(list, kDownCode) &&
             set_string_arg_to_list(list, kDownText, textLength);
    } else if (ok && oid.index == 2) {
        ok = set_int_arg_to_list(list, static_cast<int32_t>(deviceId)) &&
             set_int_arg_to_list(list, static_cast<int32_t>(domainId)) &&
             set_int_arg_to_list(list, kDownCode) && set_string_arg_to_list(list, kDownText, textLength);
    } else if (ok) {
        ok = set_int_arg_to_list(list, kDownCode) != nullptr;
    }
    // Reached as well when the list could not be created: ok is false from the start then, and
    // none of the branches above runs.
    if (!ok) {
        destroy_arg_list(list);
        destroy_bvp_api_type(api);
        DD_LOG(ZO_PRINTER_ERROR, "Failed to make request arg list\n");
        return;
    }
    // The answer repeats the OID and the request id of the request, which is how DDH can tell
    // which of its requests has failed.
    BvBvpRequest *req = bvpRequestBuild(BVP_PDU_RESPONSE, list, false, &oid, requestId, api);
    if (req == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed make error  message to DDH\n");
        return;
    }
    int status = 0;
    const int sent = sendRequest(req, c->ddhConn, &status);
    bvBvpRequestDestruct(req);
    // Both the return value and the status must be 0 for the answer to count as sent. Otherwise
    // the failure is logged, with no second attempt.
    if (sent == 0 && status == 0) {
        return;
    }
    if (status == 2) {
        DD_LOG(ZO_PRINTER_ERROR, "Broken connection to DDH \n");
    } else {
        DD_LOG(ZO_PRINTER_ERROR, "Device Down message sent to DDH result %d\n", status);
    }
}

// Callback for a walk over the serial table: marks an entry for removal when its value is the
// record given as user. It compares records, not serials, so a device known under two serials
// loses both and the other devices keep theirs.
int removeSerialsOf(const void *, uint32_t, void *value, uint32_t, int *remove, void *user)
{
    BvDdSession *r = nullptr;
    // The value's bytes are a pointer to the record. Copying them out makes no assumption about
    // how the table aligns its values.
    memcpy(&r, value, sizeof(r));
    *remove = r == user ? 1 : 0;
    return 0;
}

// A device whose record holds a command that is connected.
bool liveCommand(const BvDdSession *r)
{
    // NULL is a valid argument, so the result of findDevSession can be passed straight in.
    return r != nullptr && r->state == BV_DD_STATE_CONNECTED && r->cmd != nullptr;
}

// Needs a record whose command is set; both callers test liveCommand first. The field is cleared
// before the command is ended, so code reached from bvDdEndCommand finds the record without a
// command instead of one that is going away.
void endDeviceCommand(BvDdBvpServer *c, BvDdSession *r)
{
    SyncCmd *cmd = r->cmd;
    r->cmd = nullptr;
    bvDdEndCommand(c, cmd);
}

// Needs c->ddhConn to be set, which both callers check. The buffer stays the caller's, whatever
// the write returns.
void writeToDdh(BvDdBvpServer *c, PlugBuff *out)
{
    const uint32_t r = syncCmdWrite(c->ddhConn, out);
    if (r == 0) {
        DD_LOG(ZO_PRINTER_DEBUG, "Message back to DDH\n");
    } else if (r == 1) {
        DD_LOG(ZO_PRINTER_NOTICE, "CMDW Queues device messages to DDH\n");
    }
}

// Forwards a device's message untouched, but only when the ids in it are those of the record
// behind its connection. A device 10 that sends a message naming device 11 has it dropped, so it
// cannot answer in another device's name.
void deviceToDdh(BvDdBvpServer *c, PlugBuff *buf, BvDdSession *r)
{
    const uint8_t *m = bufData(buf);
    const uint32_t len = bufLength(buf);
    if (r == nullptr || len < kIdsEnd) {
        DD_LOG(ZO_PRINTER_ERROR, "device message to DDH without its ids or record, dropped\n");
        return;
    }
    const uint32_t deviceId = ddGet32(m + kDeviceIdAt);
    const uint32_t domainId = ddGet32(m + kDomainIdAt);
    if (deviceId != r->deviceId || domainId != r->domainId) {
        // The log names the domain first: "device 5, 10" is device 10 of domain 5.
        DD_LOG(ZO_PRINTER_ERROR, "device %u, %u sent a message for %u, %u, dropped\n", r->domainId,
               r->deviceId, domainId, deviceId);
        return;
    }
    // These reads serve the debug line alone. The third argument would be at bytes 47 to 50 and
    // the fifth at 55 to 58 if all are four-byte integers; -1 is printed when the message ends
    // before that.
    const auto third = len >= 51 ? static_cast<int32_t>(ddGet32(m + 47)) : -1;
    const auto fifth = len >= 59 ? static_cast<int32_t>(ddGet32(m + 55)) : -1;
    DD_LOG(ZO_PRINTER_DEBUG,
           "device to DDH request: %d deviceId: %d domainId:  %d doneFlag: %d realLen: %d bvpLen: %d \n",
           third, deviceId, domainId, fifth, len, len >= 5 ? static_cast<int>(ddGet32(m + 1)) : 0);
    if (c->ddhConn == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "DDH Not connected\n");
        return;
    }
    writeToDdh(c, buf);
}

// Wraps a TPX frame into a set request of the given group and writes it to DDH for group 40, to DC
// otherwise. The peer is checked first, so no frame is converted for a link that is down.
void kxpToPeer(BvDdBvpServer *c, PlugBuff *buf, BvDdSession *r, uint16_t group)
{
    SyncCmd *peer = group == 40 ? c->ddhConn : c->dcConn;
    if (peer == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, group == 40 ? "DDH Not connected\n" : "DC Not connected\n");
        return;
    }
    DD_LOG(ZO_PRINTER_DEBUG, group == 40 ? "devbroker: TPX->DDH raw payload" : "devbroker: TPX->DC raw payload");
    PlugBuff out;
    // out has not been initialised at this point, and the conversion can fail before it touches
    // it. That is why the failure path returns without releasing it.
    if (convertTPXMgsFromDevice(buf, r, &out, group) != 0) {
        DD_LOG(ZO_PRINTER_ERROR, "convertTPXMgsFromDevice failed\n");
        return;
    }
    if (group == 40) {
        DD_LOG(ZO_PRINTER_DEBUG, "devbroker: TPX->DDH converted payload");
        writeToDdh(c, &out);
    } else {
        DD_LOG(ZO_PRINTER_DEBUG, "devbroker: TPX->DC converted payload");
        const uint32_t w = syncCmdWrite(peer, &out);
        if (w == 0) {
            DD_LOG(ZO_PRINTER_DEBUG, "Message back to DC\n");
        } else if (w == 1) {
            DD_LOG(ZO_PRINTER_NOTICE, "Messages queued from device to DC\n");
        }
    }
    netPlugReleaseBuff(&out);
}

// Group 41 is addressed by the two ids and carries a KXP message to unwrap. The other groups are
// addressed by the serial in their first argument and reach the device byte for byte, so they are
// not held to the length the ids would need.
void processMessageDc(BvDdBvpServer *c, PlugBuff *buf)
{
    const uint8_t *m = bufData(buf);
    const uint32_t len = bufLength(buf);
    BvpOid oid{};
    if (getBvpOid(m, len, &oid) < 0) {
        return;
    }
    if (oid.group == 41) {
        if (len < kIdsEnd) {
            DD_LOG(ZO_PRINTER_ERROR, "DC message too short for its device ids, dropped\n");
            return;
        }
        const uint32_t deviceId = ddGet32(m + kDeviceIdAt);
        const uint32_t domainId = ddGet32(m + kDomainIdAt);
        BvDdSession *r = findDevSession(c, deviceId, domainId);
        if (r == nullptr || r->state != BV_DD_STATE_CONNECTED) {
            DD_LOG(ZO_PRINTER_ERROR, "DDH: Device not connected for domainId %u, deviceId %u\n", domainId,
                   deviceId);
            return;
        }
        DD_LOG(ZO_PRINTER_DEBUG, "devbroker: DC->TPX raw payload");
        PlugBuff out;
        // Kind 7 in the frame's head marks traffic with DC; processMessageDDH uses 6 for traffic
        // with DDH.
        if (convertTPXMgsToDevice(c, buf, &out, 7) != 0) {
            DD_LOG(ZO_PRINTER_ERROR, "convertTPXMgsToDevice for DC failed\n");
            return;
        }
        DD_LOG(ZO_PRINTER_DEBUG, "devbroker: DC->TPX converted payload");
        if (r->cmd != nullptr) {
            syncCmdWrite(r->cmd, &out);
        }
        // The frame was built before the command was tested, so it is released whether or not it
        // was written.
        netPlugReleaseBuff(&out);
        return;
    }
    char serial[kSerialMax + 1];
    if (!serialOf(m, len, serial)) {
        DD_LOG(ZO_PRINTER_NOTICE, "DevSn not there in the request bvpId = %d domId = %d devId = %d\n",
               oid.group, len >= kIdsEnd ? static_cast<int>(ddGet32(m + kDomainIdAt)) : -1,
               len >= kIdsEnd ? static_cast<int>(ddGet32(m + kDeviceIdAt)) : -1);
        return;
    }
    BvDdSession *r = findDeviceSerialDevSn(c, serial);
    if (r == nullptr || r->state != BV_DD_STATE_CONNECTED) {
        return;
    }
    // A record of kind 1 does not take plain BVP messages from DC. What DC has for it must come in
    // group 41, where the branch above turns it into a KXP frame.
    if (r->kind == 1) {
        DD_LOG(ZO_PRINTER_DEBUG, "devbroker: Invalid DC->TPX raw payload");
        return;
    }
    if (r->cmd == nullptr) {
        DD_LOG(ZO_PRINTER_WARN, "processMessageDc: session to device [%u %u] does not exist\n", r->domainId,
               r->deviceId);
        return;
    }
    if (syncCmdWrite(r->cmd, buf) == 1) {
        DD_LOG(ZO_PRINTER_NOTICE, "CMDW Queues messages from DC to Device Sn %s \n", serial);
    }
}

// The single way in from the broker: the caller has already sorted the message into a kind, and
// the kind picks the handler. The record is that of the sending device and may be NULL;
// deviceToDdh checks for that itself, the KXP and configuration cases check here.
void relayHook(BvDdBvpServer *c, SyncCmd *, PlugBuff *buf, BvDdRelayKind kind, BvDdSession *record)
{
    switch (kind) {
    case BV_DD_RELAY_FROM_DDH:
        processMessageDDH(c, buf);
        break;
    case BV_DD_RELAY_TO_DDH:
        deviceToDdh(c, buf, record);
        break;
    case BV_DD_RELAY_MGMT:
        processDeviceMgmtRequest(c, buf);
        break;
    case BV_DD_RELAY_FROM_DC:
        processMessageDc(c, buf);
        break;
    case BV_DD_RELAY_KXP_CONFIG:
        if (record == nullptr) {
            break;
        }
        // The same kind of frame means two things. Before the device is connected it belongs to
        // the broker's own configuration exchange; from then on it is traffic for DDH and leaves
        // in group 40.
        if (record->state != BV_DD_STATE_CONNECTED) {
            processMessageConfig(c, buf, record);
        } else {
            kxpToPeer(c, buf, record, 40);
        }
        break;
    case BV_DD_RELAY_KXP_DC:
        if (record != nullptr) {
            kxpToPeer(c, buf, record, 41);
        }
        break;
    case BV_DD_RELAY_TPX_GET_CONFIG:
        if (record != nullptr) {
            getSerialMessageFromDevice(c, record);
        }
        break;
    }
}

} // namespace

// A hook that is already in place is kept, so calling this again changes nothing.
void bvDdRelayInstall(void)
{
    if (bvDdRelayHook == nullptr) {
        bvDdRelayHook = relayHook;
    }
}

// Fills out with head followed by body, behind BV_DD_HEADROOM. On true the caller must release
// out; on false there is nothing left to release. room is the number of data bytes, and the calls
// in relay.cpp pass exactly head plus body.
bool bvDdMakeBuff(PlugBuff *out, uint32_t room, const uint8_t *head, uint32_t headLength, const void *body,
                  uint32_t bodyLength)
{
    zeroPlugBuff(out);
    if (!netPlugAllocBuff(out, BV_DD_HEADROOM, BV_DD_HEADROOM + room)) {
        return false;
    }
    // A length of 0 skips its append, so the matching pointer may be NULL, as it is for the body
    // in bvDdKxpToRequest.
    if ((headLength > 0 && !netPlugAppendBuff(out, head, headLength)) ||
        (bodyLength > 0 && !netPlugAppendBuff(out, body, bodyLength))) {
        netPlugReleaseBuff(out);
        return false;
    }
    return true;
}

// On success the caller owns the returned request and must keep it for as long as it reads bytes.
// On failure the result is NULL with nothing to destroy; missing is the log text for a request
// that parses but lacks a usable byte array.
BvBvpRequest *bvDdRequestBytes(BvDdBvpServer *c, PlugBuff *buf, const char *missing, const char **bytes, int32_t *n)
{
    BvBvpRequest *req = buffToRequest(buf, c->responseCache);
    if (req == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "buffToRequest failed\n");
        return nullptr;
    }
    // Refusing a negative length here is what lets callers turn n into an unsigned length.
    if (get_byte_array_arg_from_list(req->argList, 2, bytes, n) != 0 || *n < 0) {
        bvBvpRequestDestruct(req);
        DD_LOG(ZO_PRINTER_ERROR, "%s", missing);
        return nullptr;
    }
    return req;
}

// Unwraps a KXP message: the byte array of the request is copied behind a four-byte head of 2, 0,
// 0 and the kind. A message of 16384 bytes becomes a frame of 16388. out needs releasing only when
// 0 is returned.
int convertTPXMgsToDevice(BvDdBvpServer *c, PlugBuff *buf, PlugBuff *out, int8_t kind)
{
    const char *bytes = nullptr;
    int32_t n = 0;
    BvBvpRequest *req = bvDdRequestBytes(c, buf, "KXP request without its byte array\n", &bytes, &n);
    if (req == nullptr) {
        return -1;
    }
    if (static_cast<uint32_t>(n) > kKxpMax) {
        DD_LOG(ZO_PRINTER_ERROR, "KXP message size %d > %d: QRM -> TPX\n", n, static_cast<int>(kKxpMax));
    }
    const uint8_t head[4] = {2, 0, 0, static_cast<uint8_t>(kind)};
    const auto length = static_cast<uint32_t>(n);
    const bool ok = bvDdMakeBuff(out, 4 + length, head, 4, bytes, length);
    // Comes after the copy into out, since bytes is only good while the request exists.
    bvBvpRequestDestruct(req);
    return ok ? 0 : -1;
}

// The opposite of convertTPXMgsToDevice. from is the offset in the frame where the byte array
// starts: for a 24-byte frame, 4 sends the 20 bytes behind the head and 0 sends all 24.
int bvDdKxpToRequest(PlugBuff *frame, BvDdSession *r, PlugBuff *out, uint16_t group, uint32_t from)
{
    const uint32_t len = bufLength(frame);
    // The two limits together guarantee that neither len - 4 nor len - from can wrap below zero.
    if (len < 4 || from > 4) {
        return -1;
    }
    // Measured without the head whatever from is, so the logged size is that of the KXP message
    // alone.
    const uint32_t n = len - 4;
    if (n > kKxpMax) {
        DD_LOG(ZO_PRINTER_ERROR, "KXP message size %d > %d: TPX -> QRM\n", static_cast<int>(n),
               static_cast<int>(kKxpMax));
    }
    const BvpOid oid{1, 0, group};
    BvpApiType *api = get_bvp_api_type(&oid);
    // The list is created only when the layout exists, so the one test of ok covers a failure of
    // either.
    BvpArgList *list = api != nullptr ? created_arg_list() : nullptr;
    const bool ok = list != nullptr && set_int_arg_to_list(list, static_cast<int32_t>(r->deviceId)) &&
                    set_int_arg_to_list(list, static_cast<int32_t>(r->domainId)) &&
                    set_byte_array_arg_to_list(list, bufData(frame) + from, static_cast<int32_t>(len - from));
    if (!ok) {
        destroy_arg_list(list);
        destroy_bvp_api_type(api);
        DD_LOG(ZO_PRINTER_ERROR, "Failed to make request arg list\n");
        return -1;
    }
    // Sent as a set with request id 0: it starts something at the peer and does not answer one of
    // its requests.
    BvBvpRequest *req = bvpRequestBuild(BVP_PDU_SET, list, false, &oid, 0, api);
    if (req == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to make allocate oid\n");
        return -1;
    }
    BvBvpMessage *message = convertRequest(req);
    bvBvpRequestDestruct(req);
    if (message == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "convertRequest failed\n");
        return -1;
    }
    // The encoded message goes in whole as the head, with no body. It is copied, so the message
    // can be destroyed right after.
    const bool made = bvDdMakeBuff(out, message->usedLength, message->buffer, message->usedLength, nullptr, 0);
    bvBvpMessageDestruct(message);
    return made ? 0 : -1;
}

// Leaves out the four-byte head, so the peer receives the bare KXP message.
int convertTPXMgsFromDevice(PlugBuff *frame, BvDdSession *r, PlugBuff *out, uint16_t group)
{
    return bvDdKxpToRequest(frame, r, out, group, 4);
}

// Gives callers elsewhere in the broker the same path as the hook's KXP kinds.
void bvDdKxpToPeer(BvDdBvpServer *c, PlugBuff *buf, BvDdSession *r, uint16_t group)
{
    kxpToPeer(c, buf, r, group);
}

// The record leaves both tables under the mutex before it is destroyed; the other way round a
// lookup could return freed memory. r must not be used after the call.
void bvDdForgetDevice(BvDdBvpServer *c, BvDdSession *r)
{
    // Every serial that still leads here goes, also those an RMA or a
    // later hello left behind.
    uint8_t key[8];
    // The key is the two ids as they lie in memory, device id first, and not in the byte order
    // they have in a message.
    memcpy(key, &r->deviceId, 4);
    memcpy(key + 4, &r->domainId, 4);
    zoMutexLock(c->hashMutex);
    bbHashRemoveForCallback(c->serialHash, removeSerialsOf, r);
    bbHashRemove(c->idHash, key, 8, nullptr, nullptr);
    zoMutexUnlock(c->hashMutex);
    bvDdSessionDestruct(r);
}

// Hands DDH's request to the device if it is connected, unchanged or, for group 40, as a KXP
// frame. If it is not, DDH gets the error answer at once. A reboot also leaves its request id in
// the record, to be answered when the device comes back.
void processMessageDDH(BvDdBvpServer *c, PlugBuff *buf)
{
    const uint8_t *m = bufData(buf);
    const uint32_t len = bufLength(buf);
    BvpOid oid{};
    if (len < kIdsEnd || getBvpOid(m, len, &oid) < 0) {
        DD_LOG(ZO_PRINTER_ERROR, "DDH message too short for its device ids, dropped\n");
        return;
    }
    const uint32_t requestId = getRequestId(m, len);
    const uint32_t deviceId = ddGet32(m + kDeviceIdAt);
    const uint32_t domainId = ddGet32(m + kDomainIdAt);
    BvDdSession *r = findDevSession(c, deviceId, domainId);
    if (r != nullptr && r->state == BV_DD_STATE_CONNECTED) {
        PlugBuff frame;
        // Cleared up front because the release at the end of this branch runs for requests that
        // never needed a frame, too.
        zeroPlugBuff(&frame);
        PlugBuff *out = buf;
        // Saved so that a refused reboot restores the id of an earlier one that is still waiting
        // for the device's return.
        const int32_t rebootBefore = r->rebootRequestId;
        if (oid.group == 33 && oid.index == 2) {
            // Set ahead of the write. If the request does not get through, the refusal below or
            // bvDdAnswerUnsent takes it back.
            r->rebootRequestId = static_cast<int32_t>(requestId);
        } else if (oid.group == 40) {
            DD_LOG(ZO_PRINTER_DEBUG, "devbroker: DDH->TPX raw payload");
            if (convertTPXMgsToDevice(c, buf, &frame, 6) != 0) {
                DD_LOG(ZO_PRINTER_ERROR, "convertTPXMgsToDevice for DDH failed\n");
                return;
            }
            DD_LOG(ZO_PRINTER_DEBUG, "devbroker: DDH->TPX converted payload");
            out = &frame;
        }
        if (r->cmd == nullptr) {
            DD_LOG(ZO_PRINTER_WARN, "processMessageDDH: session to device [%u %u] does not exist\n", domainId,
                   deviceId);
        } else {
            // The broker thread serves every device: it waits once for a
            // device that stopped reading, then queues behind that write
            // without waiting again, so the others' traffic goes on.
            const uint32_t w = syncCmdWriteJoinBacklog(r->cmd, out);
            if (w == 0) {
                DD_LOG(ZO_PRINTER_DEBUG, "DDH to device requestId: %d deviceId: %d domainId %d\n", requestId,
                       deviceId, domainId);
            } else if (w == 1) {
                DD_LOG(ZO_PRINTER_NOTICE, "CMDW message Queued DDH to Device %u %u\n", deviceId, domainId);
            } else if (w == 5) {
                // Refused (the device's backlog is full): the request will
                // never reach it, so DDH hears so as for a device it cannot
                // reach rather than wait for an answer that cannot come. A
                // reboot it never saw is not reported done at its return.
                r->rebootRequestId = rebootBefore;
                if (c->ddhConn != nullptr) {
                    sendDeviceDown(c, buf, oid, deviceId, domainId, requestId);
                }
            }
        }
        netPlugReleaseBuff(&frame);
        return;
    }
    DD_LOG(ZO_PRINTER_ERROR, "DDH: Device not connected for domainId %u, deviceId %u, requestId %u \n", domainId,
           deviceId, requestId);
    char serial[kSerialMax + 1];
    // When the first argument reads as a known serial, the message is not laid out with the two
    // ids in front. What was read at the fixed offsets means nothing then, so no answer is built
    // from it.
    if (serialOf(m, len, serial) && findDeviceSerialDevSn(c, serial) != nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "processMessageDDH is trying to handle wrong message with devSn %s\n", serial);
        return;
    }
    if (c->ddhConn == nullptr) {
        return;
    }
    sendDeviceDown(c, buf, oid, deviceId, domainId, requestId);
}

// Empties the queue of a command that is ending and answers each of DDH's group-33 requests in it
// as for a device that is down. The record is looked up by the ids, so this has to run while the
// device is still in the table; a request without a record is not answered.
void bvDdAnswerUnsent(BvDdBvpServer *c, SyncCmd *cmd)
{
    if (c->ddhConn == nullptr || cmd == nullptr) {
        return;
    }
    PlugBuff m;
    while (syncCmdTakeUnsent(cmd, &m) == 0) {
        // Only DDH's device requests are answered: what the broker itself
        // wrote (the root virtual system, KXP frames) has no one to hear.
        const uint8_t *b = bufData(&m);
        const uint32_t len = bufLength(&m);
        BvpOid oid{};
        // The length is tested first because the ids are read at fixed offsets. The packet test
        // sorts out KXP frames, which wait in the same queue.
        if (len >= kIdsEnd && isBvpPacket(b, len) != 0 && getBvpOid(b, len, &oid) >= 0 && oid.group == 33) {
            const uint32_t requestId = getRequestId(b, len);
            const uint32_t deviceId = ddGet32(b + kDeviceIdAt);
            const uint32_t domainId = ddGet32(b + kDomainIdAt);
            BvDdSession *r = findDevSession(c, deviceId, domainId);
            if (r != nullptr) {
                // Cancels only the reboot the record is holding. If 4242 is unsent but the record
                // already holds 4243, the later one stays pending.
                if (oid.index == 2 && r->rebootRequestId == static_cast<int32_t>(requestId)) {
                    r->rebootRequestId = -1;
                }
                DD_LOG(ZO_PRINTER_ERROR, "DDH: Device not connected for domainId %u, deviceId %u, requestId %u \n",
                       domainId, deviceId, requestId);
                // Tested again for each message, since an answer sent earlier in this loop may
                // have found the link to DDH broken.
                if (c->ddhConn != nullptr) {
                    sendDeviceDown(c, &m, oid, deviceId, domainId, requestId);
                }
            }
        }
        netPlugReleaseBuff(&m);
    }
}

// Index 2 ends the device's command and forgets the device. Index 11 takes the serial from the
// record but keeps the record, so the device can return under a new one. The result is 0 on each
// path and does not tell whether anything was done.
int processDeviceMgmtRequest(BvDdBvpServer *c, PlugBuff *buf)
{
    const uint8_t *m = bufData(buf);
    const uint32_t len = bufLength(buf);
    BvpOid oid{};
    if (len < kIdsEnd || getBvpOid(m, len, &oid) < 0) {
        DD_LOG(ZO_PRINTER_ERROR, "device management message too short for its ids, dropped\n");
        return 0;
    }
    const uint32_t deviceId = ddGet32(m + kDeviceIdAt);
    const uint32_t domainId = ddGet32(m + kDomainIdAt);
    if (oid.index == 2) {
        DD_LOG(ZO_PRINTER_NOTICE, "diconnect device from top plug %d,%d\n", domainId, deviceId);
        BvDdSession *r = findDevSession(c, deviceId, domainId);
        if (!liveCommand(r)) {
            return 0;
        }
        // Must come before bvDdForgetDevice: requests still unsent are answered through the
        // record, which is gone afterwards.
        endDeviceCommand(c, r);
        if (r->serial == nullptr) {
            DD_LOG(ZO_PRINTER_WARN, "Incomplete dds state when delete\n");
            return 0;
        }
        bvDdForgetDevice(c, r);
    } else if (oid.index == 11) {
        BvDdSession *r = findDevSession(c, deviceId, domainId);
        if (r == nullptr) {
            DD_LOG(ZO_PRINTER_ERROR, "No dds for device id/domainId : %d/%d\n", deviceId, domainId);
            return 0;
        }
        // Only the record's own copy goes. The serial table keeps the old serial pointing at this
        // record until bvDdForgetDevice clears it, and setting the field to NULL keeps the freed
        // string from being read again.
        bvFree(r->serial);
        r->serial = nullptr;
        if (liveCommand(r)) {
            endDeviceCommand(c, r);
        }
    } else {
        DD_LOG(ZO_PRINTER_ERROR, "interface not supported\n");
    }
    return 0;
}
