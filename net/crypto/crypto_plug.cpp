/*
 * Puts an encrypting and authenticating layer between an upper and a lower plug endpoint of a
 * connection. bvCryptoMTMPlugConstruct builds it, configuration sets its role, key store
 * callbacks, key length and exchange timer, and lowerData then feeds incoming messages to the key
 * exchange step that fits state and role. Once bvCryptoMTMPlugSetSessionKeys and
 * bvCryptoMTMPlugEnterData have run, Send_S2 frames data going down and Recv_S2 opens frames going
 * up. A failure or disconnect on either side ends in bvCryptoMTMPlugTeardown, which marks the plug
 * dying; its memory goes only when the outermost BvCryptoMTMPlugCall on the stack is left.
 */
#include "net/crypto/crypto_plug.h"

#include <cstdlib>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "net/crypto/bv_link_frame.h"
#include "net/crypto/bv_rsa.h"
#include "net/crypto/key_exchange.h"
#include "net/net_pack.h"
#include "net/net_plug_service.h"

namespace {

// Registered during start-up on the main thread, read on the I/O thread.
uint32_t cryptoServiceId = 0;
// Set with the registration, before any plug exists.
BvEventTime exchangeTimerPeriod = BV_CRYPTO_MTM_TIMER_PERIOD;

void bvCryptoMTMPlugTimeout(void *opaque, uint32_t);

BvCryptoMTMPlug *plugOf(void *opaque)
{
    return static_cast<BvCryptoMTMPlug *>(opaque);
}

// Frames are laid out with EX_DATA_TRAILER_SIZE while sentTrailers is filled and compared with
// BV_CRYPTO_MTM_TRAILER_SIZE, so the two have to agree.
static_assert(static_cast<uint32_t>(BV_CRYPTO_MTM_TRAILER_SIZE) ==
              static_cast<uint32_t>(EX_DATA_TRAILER_SIZE));

// ---- sending a data frame ----

// A buffer from above becomes one frame in place. >= 0 is the result for
// the layer above; -1 means the plug must be torn down with *cause.
int bvCryptoMTMPlugClientServerSend_S2(BvCryptoMTMPlug *plug, PlugBuff *buf, uint8_t *cause)
{
    // Failure is assumed first: an early return then leaves this status behind, and only a frame
    // that was sent or queued sets MTMPLUGDB_DONE.
    plug->record.status = MTMPLUGDB_ENCRYPTION_FAILED;
    PlugBuff own{};  // the copy made when the caller's buffer is too small
    PlugBuff *frame = buf;
    // Expanding changes where the data sits and how much room is around it, so afterwards all
    // three checks run again on the new buffer. The loop ends only when alignment, headroom and
    // tail room hold together.
    for (;;) {
        const size_t misaligned = reinterpret_cast<uintptr_t>(frame->dataStart) % 4;
        if (misaligned != 0) {
            if (netPlugAlignBuffer(frame) < 0) {
                BV_TRACE(ZO_PRINTER_ERROR, "netPlugAlignBuffer() failed\n");
                netPlugReleaseBuff(&own);
                return NETPLUG_SEND_ERROR;
            }
            BV_TRACE(ZO_PRINTER_INFO, "Aligned misaligned user data in outgoing buffer by %d bytes\n",
                     static_cast<int>(misaligned));
        }
        if (plugBuffHeadroom(frame) < EX_DATA_HEADER_SIZE) {
            BV_TRACE(ZO_PRINTER_ERROR, "Not enough room for crypt header\n");
            netPlugReleaseBuff(&own);
            return NETPLUG_SEND_ERROR;
        }
        const size_t length = plugBuffDataLength(frame);
        const size_t padded = bvCryptoMTMPlugPaddedLength(static_cast<uint32_t>(length));
        // Room is measured from dataStart, since the payload stays where it is: 20 bytes padded to
        // 32 need 32 bytes plus the trailer before limit.
        if (static_cast<size_t>(frame->limit - frame->dataStart) >= padded + EX_DATA_TRAILER_SIZE) {
            break;
        }
        if (frame->storage == PLUG_BUFF_BORROWED) {
            BV_TRACE(ZO_PRINTER_ERROR, "Buffer resize is not possible, auto buffer provided\n");
            return NETPLUG_SEND_ERROR;
        }
        BV_TRACE(ZO_PRINTER_WARN, "Not enough room for  sha1 trailer %d\n",
                 static_cast<int>(padded + EX_DATA_TRAILER_SIZE));
        // The tail asked for covers the padding and the trailer with one byte to spare. own is
        // released only after the expansion, because on a second round frame points at own.
        PlugBuff bigger{};
        if (!netPlugTransferBuffExpand(frame, &bigger, BV_CRYPTO_MTM_HEADROOM,
                                       padded - length + EX_DATA_TRAILER_SIZE + 1)) {
            BV_TRACE(ZO_PRINTER_ERROR, "netPlugTransferBuffExpand() failed\n");
            netPlugReleaseBuff(&own);
            return NETPLUG_SEND_ERROR;
        }
        netPlugReleaseBuff(&own);
        own = bigger;
        frame = &own;
    }

    // Checked before sealing, so the index used further down for sentTrailers stays below
    // BV_CRYPTO_MTM_SENT_TRAILERS.
    if (plug->firstFrameAwaited && plug->sentTrailerCount == BV_CRYPTO_MTM_SENT_TRAILERS) {
        // Each frame sent now is one more that a peer without the keys
        // could send back; forgetting one would let it pass.
        BV_TRACE(ZO_PRINTER_ERROR, "No frame from the peer after %u frames sent, disconnecting\n",
                 static_cast<unsigned>(plug->sentTrailerCount));
        netPlugReleaseBuff(&own);
        *cause = NETPLUG_CAUSE_KEY_EXCHANGE_TIMEOUT;
        return -1;
    }
    // Taken afresh, because the loop may have replaced the buffer. The header goes into the
    // headroom right before the payload, giving header, payload, zero padding and trailer in one
    // piece.
    const uint32_t length = static_cast<uint32_t>(plugBuffDataLength(frame));
    const uint32_t padded = bvCryptoMTMPlugPaddedLength(length);
    uint8_t *payload = frame->dataStart;
    uint8_t *header = payload - EX_DATA_HEADER_SIZE;
    netPackShort(header, EX_DATA_MSG);
    netPackShort(header + 2, EVERYTHING_OK);
    // The unpadded length travels in the header so that the receiver can cut the padding off.
    netPackInt(header + 4, length);
    memset(payload + length, 0, padded - length);
    // Key length 0 sets this flag in bvCryptoMTMPlugSetSessionKeys, which then builds no encCtx; a
    // null key context is passed in its place.
    BvAesKeyCtx *enc = plug->flags & BV_CRYPTO_MTM_FLAG_NO_ENCRYPTION ? nullptr : plug->encCtx;
    const int sealed = bvLinkFrameSeal(enc, plug->hmacReady ? &plug->hmacKeyed : nullptr, payload,
                                       padded, payload + padded);
    if (sealed == BV_LINK_FRAME_AES_FAILED) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvAesEncrypt() failed\n");
        netPlugReleaseBuff(&own);
        *cause = NETPLUG_CAUSE_DECRYPT_FAILED;
        return -1;
    }
    if (sealed != BV_LINK_FRAME_OK) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvHmacSha1Hash() failed\n");
        netPlugReleaseBuff(&own);
        *cause = NETPLUG_CAUSE_CONSTRUCT_FAILED;
        return -1;
    }
    // Noted before the frame is handed down, so that sentHere can recognise it if it comes back.
    // Recording stops once firstFrameChecked has cleared firstFrameAwaited.
    if (plug->firstFrameAwaited) {
        memcpy(plug->sentTrailers[plug->sentTrailerCount++], payload + padded,
               BV_CRYPTO_MTM_TRAILER_SIZE);
    }
    frame->dataStart = header;
    frame->dataEnd = payload + padded + EX_DATA_TRAILER_SIZE;
    BV_TRACE(ZO_PRINTER_INFO, "Crypto MsgSize=%u\n", static_cast<unsigned>(plugBuffDataLength(frame)));

    const int r = netPlugSendData(plug->lower, frame);
    netPlugReleaseBuff(&own);
    // The send can run back into this plug and tear it down. The caller's BvCryptoMTMPlugCall
    // keeps the memory in place, so dying can still be read, but the endpoints and keys are gone
    // by then.
    if (plug->dying) {
        return -1;
    }
    if (r == NETPLUG_SEND_OK || r == NETPLUG_SEND_QUEUED) {
        plug->record.status = MTMPLUGDB_DONE;
        return r;
    }
    BV_TRACE(ZO_PRINTER_ERROR, "netPlugSendData() failed\n");
    // The lower endpoint has already gone; forgetting it keeps the teardown from disconnecting it
    // again.
    if (r == NETPLUG_SEND_DISCONNECTED) {
        plug->lower = nullptr;
        *cause = NETPLUG_CAUSE_PEER_CLOSED;
    } else {
        *cause = NETPLUG_CAUSE_UNRESOLVED;
    }
    return -1;
}

// ---- receiving a data frame ----

// Whether a trailer is that of a frame this side sent while it awaited the
// peer's first frame.
bool sentHere(const BvCryptoMTMPlug *plug, const uint8_t *trailer)
{
    for (uint32_t i = 0; i < plug->sentTrailerCount; i++) {
        if (bvCryptoMTMPlugMacEqual(plug->sentTrailers[i], trailer, BV_CRYPTO_MTM_TRAILER_SIZE)) {
            return true;
        }
    }
    return false;
}

// A device link's peer has shown with a frame of its own that it holds the
// keys: the exchange is over.
void firstFrameChecked(BvCryptoMTMPlug *plug)
{
    // From here Send_S2 records no more trailers and Recv_S2 no longer looks for them, so the
    // table can be wiped.
    plug->firstFrameAwaited = 0;
    plug->sentTrailerCount = 0;
    explicit_bzero(plug->sentTrailers, sizeof(plug->sentTrailers));
    bvEventTimerStop(plug->timer);
}

// Size and header are checked first, then the MAC, then the padding, and only then does the
// payload move on. A non-negative result goes back to the lower side, while -1 makes lowerData
// tear the plug down with *cause.
int bvCryptoMTMPlugClientServerRecv_S2(BvCryptoMTMPlug *plug, PlugBuff *buf, uint8_t *cause)
{
    if (plug->firstFramePending && plug->heldMsg.storage != PLUG_BUFF_UNDEFINED) {
        // The transport reads nothing while the first frame waits for the
        // key store; a frame now is out of step.
        BV_TRACE(ZO_PRINTER_ERROR, "Data frame while the first one waits for the key store\n");
        *cause = NETPLUG_CAUSE_SEQUENCE_ERROR;
        return -1;
    }
    plug->record.status = MTMPLUGDB_ENCRYPTION_FAILED;
    const uint32_t n = static_cast<uint32_t>(plugBuffDataLength(buf));
    uint8_t *frame = buf->dataStart;
    // EX_DATA_MIN_SIZE is taken off n further down to get padded; this check keeps that unsigned
    // subtraction from wrapping.
    if (n < EX_DATA_MIN_SIZE) {
        BV_TRACE(ZO_PRINTER_ERROR, "Received buffer length '%u' is too small! Expected '%u' bytes\n",
                 n, static_cast<unsigned>(EX_DATA_MIN_SIZE));
        *cause = NETPLUG_CAUSE_NO_BUFFER;
        return -1;
    }
    if (n % 4 != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "Plug data alignment error\n");
        *cause = NETPLUG_CAUSE_UNRESOLVED;
        return -1;
    }
    uint16_t type = 0;
    uint16_t subtype = 0;
    uint32_t length = 0;
    netUnpackShort(frame, &type);
    netUnpackShort(frame + 2, &subtype);
    netUnpackInt(frame + 4, &length);
    if (type != EX_DATA_MSG) {
        BV_TRACE(ZO_PRINTER_ERROR, "Expected msgType = EX_DATA_MSG('%u'), received '%u'\n",
                 static_cast<unsigned>(EX_DATA_MSG), static_cast<unsigned>(type));
        *cause = NETPLUG_CAUSE_ENCODING_ERROR;
        return -1;
    }
    if (subtype != EVERYTHING_OK) {
        BV_TRACE(ZO_PRINTER_ERROR, "Expected subType = EVERYTHING_OK ('%u'), received '%u'\n",
                 static_cast<unsigned>(EVERYTHING_OK), static_cast<unsigned>(subtype));
        *cause = NETPLUG_CAUSE_ENCODING_ERROR;
        return -1;
    }
    const uint32_t padded = n - EX_DATA_MIN_SIZE;
    if (padded % BV_AES_BLOCK_SIZE != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "Payload size (%u) is not a multiple of AES block size (%u)!\n",
                 padded, static_cast<unsigned>(BV_AES_BLOCK_SIZE));
        *cause = NETPLUG_CAUSE_TOO_LARGE;
        return -1;
    }
    // The MAC is taken and the payload decrypted in one pass; a frame that
    // fails a check below is dropped with the plug, its bytes never passed on.
    uint8_t *payload = frame + EX_DATA_HEADER_SIZE;
    BvAesKeyCtx *dec = plug->flags & BV_CRYPTO_MTM_FLAG_NO_ENCRYPTION ? nullptr : plug->decCtx;
    uint8_t mac[SHA1_DIGEST_SIZE];
    const int opened =
        bvLinkFrameOpen(dec, plug->hmacReady ? &plug->hmacKeyed : nullptr, payload, padded, mac);
    if (opened == BV_LINK_FRAME_MAC_FAILED) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvHmacSha1Hash() failed\n");
        *cause = NETPLUG_CAUSE_CONSTRUCT_FAILED;
        return -1;
    }
    // Only the failure is told: the expected trailer would let whoever reads
    // the log forge this frame.
    if (!bvCryptoMTMPlugMacEqual(mac, frame + n - EX_DATA_TRAILER_SIZE, EX_DATA_TRAILER_SIZE)) {
        BV_TRACE(ZO_PRINTER_ERROR, "payload validatation failed!\n");
        *cause = NETPLUG_CAUSE_UNRESOLVED;
        return -1;
    }
    if (plug->firstFrameAwaited && sentHere(plug, frame + n - EX_DATA_TRAILER_SIZE)) {
        // It checks because this side made it: whoever sent it back need
        // hold no key.
        BV_TRACE(ZO_PRINTER_ERROR, "Data frame is one this side sent, disconnecting\n");
        *cause = NETPLUG_CAUSE_UNRESOLVED;
        return -1;
    }
    // length > padded is tested first because the unsigned difference would wrap. With padded at
    // 32, lengths 17 to 32 pass: 17 leaves 15 bytes of padding, 16 would leave a full block.
    if (length > padded || padded - length > 15) {
        BV_TRACE(ZO_PRINTER_ERROR, "Payload padding size is too big (%u bytes)!\n", padded - length);
        *cause = NETPLUG_CAUSE_NO_BUFFER;
        return -1;
    }
    // Reported only here, after the MAC check, so a frame that fails both is refused for its MAC.
    if (opened == BV_LINK_FRAME_AES_FAILED) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvAesDecrypt() failed\n");
        *cause = NETPLUG_CAUSE_DECRYPT_FAILED;
        return -1;
    }
    // Header, padding and trailer fall away by moving the two ends; no bytes are copied.
    buf->dataStart = payload;
    buf->dataEnd = payload + length;
    if (plug->firstFrameAwaited) {
        firstFrameChecked(plug);
    }
    // Only an answer of 1 sends this frame up now. With another answer handling ends here and the
    // value becomes this call's result, turned into -1 if the plug was torn down meanwhile.
    if (plug->firstFramePending) {
        const int first = bvCryptoMTMPlugServerFirstFrame(plug, buf, cause);
        if (first != 1) {
            return plug->dying ? -1 : first;
        }
    }
    // The frame checked: the layer above may ask for the device while it
    // takes it (the device intake sends the broker its init then).
    plug->record.status = MTMPLUGDB_DONE;
    const int r = netPlugSendData(plug->upper, buf);
    if (plug->dying) {
        return -1;
    }
    if (r == NETPLUG_SEND_DISCONNECTED) {
        BV_TRACE(ZO_PRINTER_ERROR, "sendPlugSendData() failed\n");
        plug->upper = nullptr;
        *cause = NETPLUG_CAUSE_PEER_CLOSED;
        return -1;
    }
    // Set again because the upper layer may have sent data during the call, and Send_S2 starts by
    // marking the status failed.
    plug->record.status = MTMPLUGDB_DONE;
    return r;
}

// Data on one side could not be handled. The answer 4 makes the sender on
// that side free its pair, so the plug forgets that endpoint before any
// teardown would disconnect it.
int failSide(BvCryptoMTMPlug *plug, NetPlug *BvCryptoMTMPlug::*side, uint8_t cause)
{
    // side names the member to forget, upper or lower. The upper layer is notified first, because
    // the teardown resets the role and drops the endpoint that bvCryptoMTMPlugNotifyUpper relies
    // on.
    if (!plug->dying) {
        bvCryptoMTMPlugNotifyUpper(plug);
        plug->*side = nullptr;
        bvCryptoMTMPlugTeardown(plug, cause);
    }
    plug->*side = nullptr;
    return NETPLUG_SEND_DISCONNECTED;
}

// ---- callbacks of the upper endpoint ----

int upperData(void *opaque, PlugBuff *buf)
{
    BvCryptoMTMPlug *plug = plugOf(opaque);
    // Must stay ahead of anything that can tear the plug down: it holds the memory until this
    // function returns.
    BvCryptoMTMPlugCall call(plug);
    if (plug->dying) {
        return NETPLUG_SEND_DISCONNECTED;
    }
    uint8_t cause = NETPLUG_CAUSE_UNRESOLVED;
    const int r = bvCryptoMTMPlugClientServerSend_S2(plug, buf, &cause);
    if (r >= 0) {
        return r;
    }
    BV_TRACE(ZO_PRINTER_ERROR, "bvCryptoMTMPlugClientServerSend_S2() failed\n");
    return failSide(plug, &BvCryptoMTMPlug::upper, cause);
}

// Flow control passes through to the opposite side unchanged; the answer is 0 when that side is
// already gone.
int upperFlow(void *opaque, uint32_t on)
{
    BvCryptoMTMPlug *plug = plugOf(opaque);
    BvCryptoMTMPlugCall call(plug);
    return plug->lower != nullptr ? netPlugSetFlow(plug->lower, on) : 0;
}

void upperDisconnect(void *opaque, uint8_t cause)
{
    BvCryptoMTMPlug *plug = plugOf(opaque);
    BvCryptoMTMPlugCall call(plug);
    // Cleared first, so that the teardown does not disconnect the endpoint that is just reporting
    // its own end.
    plug->upper = nullptr;
    bvCryptoMTMPlugTeardown(plug, cause);
}

// The upper side may open a connection outward, which is passed on to the lower endpoint unless
// that one is already in its data state. The answer 4 says that the plug is dying; 3 is given for
// phases that belong to the lower side or are unknown.
int upperConnect(void *opaque, int phase)
{
    BvCryptoMTMPlug *plug = plugOf(opaque);
    BvCryptoMTMPlugCall call(plug);
    if (plug->dying) {
        return 4;
    }
    switch (phase) {
    case NETPLUG_CONNECT_ACCEPT:
        return 0;
    case NETPLUG_CONNECT_OUTGOING:
        if (plug->lower == nullptr) {
            bvCryptoMTMPlugTeardown(plug, NETPLUG_CAUSE_CONNECT_REFUSED);
            return 4;
        }
        if (plug->lower->state != NETPLUG_STATE_DATA && netPlugConnect(plug->lower) != 1) {
            // Both pairs are disconnected here: the modules on either side
            // keep no endpoint of a plug that is gone.
            bvCryptoMTMPlugTeardown(plug, NETPLUG_CAUSE_CONNECT_REFUSED);
            return 4;
        }
        // A successful connect may still have ended in a teardown through a nested callback.
        return plug->dying ? 4 : 0;
    case NETPLUG_CONNECT_INCOMING:
    case NETPLUG_CONNECT_COMPLETE:
        BV_TRACE(ZO_PRINTER_ERROR, "Not a lower plug\n");
        bvCryptoMTMPlugTeardown(plug, NETPLUG_CAUSE_CONNECT_ERROR);
        return 3;
    default:
        return 3;
    }
}

// Carries out the operations addressed to this plug. Those that read or write through arg here
// refuse a null one first, and those that take a structure or a number also refuse a size that is
// too small.
int configureOwn(BvCryptoMTMPlug *plug, uint32_t op, uint32_t size, void *arg)
{
    switch (op) {
    case NETPLUG_OP_UPPER_PLUG:
        if (arg == nullptr) {
            return NETPLUG_CONFIG_REFUSED;
        }
        *static_cast<NetPlug **>(arg) = plug->upper;
        return NETPLUG_CONFIG_DONE;
    case NETPLUG_OP_LOWER_PLUG:
        if (arg == nullptr) {
            return NETPLUG_CONFIG_REFUSED;
        }
        *static_cast<NetPlug **>(arg) = plug->lower;
        return NETPLUG_CONFIG_DONE;
    case NETPLUG_OP_PROBE:
        if (arg == nullptr) {
            return NETPLUG_CONFIG_REFUSED;
        }
        *static_cast<uint32_t *>(arg) = size;
        return NETPLUG_CONFIG_DONE;
    case NETPLUG_OP_SERVICE_ID:
        if (arg == nullptr) {
            return NETPLUG_CONFIG_REFUSED;
        }
        *static_cast<uint32_t *>(arg) = cryptoServiceId;
        return NETPLUG_CONFIG_UNSUPPORTED;
    case NETPLUG_OP_LOWER_SERVICE_ID:
        if (plug->lower == nullptr) {
            return NETPLUG_CONFIG_NOT_ADDRESSED;
        }
        // Any service id is accepted here because the caller is asking which service sits below.
        return netPlugConfigure(plug->lower, NETPLUG_SERVICE_ANY, NETPLUG_OP_SERVICE_ID, size, arg);
    case BV_CRYPTO_MTM_OP_SYS: {
        if (arg == nullptr || size < sizeof(BvCryptoMTMPlugSysConfig)) {
            return NETPLUG_CONFIG_REFUSED;
        }
        const auto *cfg = static_cast<const BvCryptoMTMPlugSysConfig *>(arg);
        if (cfg->timerGroup == nullptr) {
            // Without a timer nothing would bound the key exchange.
            BV_TRACE(ZO_PRINTER_ERROR, "No timer group to bound the key exchange\n");
            return NETPLUG_CONFIG_REFUSED;
        }
        // Configuring again updates role and group but keeps the running timer. If the first timer
        // cannot be started the state is not advanced, and lowerData refuses data in the
        // unconfigured state.
        plug->role = cfg->role;
        plug->timerGroup = cfg->timerGroup;
        if (plug->timer == nullptr) {
            plug->timer = bvEventTimerStart(plug->timerGroup, exchangeTimerPeriod,
                                            bvCryptoMTMPlugTimeout, plug, 0, 1);
            if (plug->timer == nullptr) {
                BV_TRACE(ZO_PRINTER_ERROR, "bvEventTimerStart() failed\n");
                return NETPLUG_CONFIG_REFUSED;
            }
        }
        plug->state = BV_CRYPTO_MTM_STATE_CONFIGURED;
        return NETPLUG_CONFIG_DONE;
    }
    case BV_CRYPTO_MTM_OP_GET_DEVICE: {
        if (arg == nullptr || size < sizeof(DeviceAuthInfo)) {
            return NETPLUG_CONFIG_REFUSED;
        }
        auto *info = static_cast<DeviceAuthInfo *>(arg);
        info->isFirstConn = plug->record.isFirstConn;
        info->reason = plug->record.status;
        info->domainId = plug->record.domainId;
        info->deviceId = plug->record.deviceId;
        return NETPLUG_CONFIG_DONE;
    }
    case BV_CRYPTO_MTM_OP_DB: {
        if (arg == nullptr || size < sizeof(BvCryptoMTMPlugDbConfig)) {
            return NETPLUG_CONFIG_REFUSED;
        }
        const auto *cfg = static_cast<const BvCryptoMTMPlugDbConfig *>(arg);
        if (cfg->get == nullptr || cfg->save == nullptr) {
            return NETPLUG_CONFIG_REFUSED;
        }
        // Client and server callbacks are kept in separate pairs, so setting one role leaves the
        // other pair, the default one unless replaced, in place.
        if (cfg->role == BV_CRYPTO_TYPE_CLIENT) {
            plug->clientGet = cfg->get;
            plug->clientSave = cfg->save;
        } else if (cfg->role == BV_CRYPTO_TYPE_SERVER) {
            plug->serverGet = cfg->get;
            plug->serverSave = cfg->save;
        } else {
            return NETPLUG_CONFIG_UNSUPPORTED;
        }
        return NETPLUG_CONFIG_DONE;
    }
    case BV_CRYPTO_MTM_OP_SET_DEVICE:
        if (arg == nullptr || size < sizeof(uint32_t)) {
            return NETPLUG_CONFIG_REFUSED;
        }
        plug->record.deviceId = *static_cast<const uint32_t *>(arg);
        BV_TRACE(ZO_PRINTER_DEBUG, "MTM configured client device %d\n",
                 static_cast<int>(plug->record.deviceId));
        return NETPLUG_CONFIG_DONE;
    case BV_CRYPTO_MTM_OP_SAVE_ON_FRAME:
        if (arg == nullptr || size < sizeof(uint32_t)) {
            return NETPLUG_CONFIG_REFUSED;
        }
        plug->deviceLink = *static_cast<const uint32_t *>(arg) != 0 ? 1 : 0;
        return NETPLUG_CONFIG_DONE;
    case BV_CRYPTO_MTM_OP_SET_KEYLEN:
        if (arg == nullptr || size < sizeof(uint32_t)) {
            return NETPLUG_CONFIG_REFUSED;
        }
        // Stored in 16 bits; bvCryptoMTMPlugConfigureSetKeylength tests the value before it sends
        // it here.
        plug->keyLength = static_cast<uint16_t>(*static_cast<const uint32_t *>(arg));
        BV_TRACE(ZO_PRINTER_INFO, "MTM crypt configured keylength:%d\n",
                 static_cast<int>(plug->keyLength));
        return NETPLUG_CONFIG_DONE;
    default:
        return NETPLUG_CONFIG_UNSUPPORTED;
    }
}

int upperConfigure(void *opaque, uint32_t serviceId, uint32_t op, uint32_t size, void *arg)
{
    BvCryptoMTMPlug *plug = plugOf(opaque);
    BvCryptoMTMPlugCall call(plug);
    // Requests for another service go down the chain untouched, so the upper layer can configure
    // plugs further below through this one.
    if (serviceId != cryptoServiceId && serviceId != NETPLUG_SERVICE_ANY) {
        if (plug->lower == nullptr) {
            BV_TRACE(ZO_PRINTER_ERROR, "Crypto plug has no lower config interface\n");
            return NETPLUG_CONFIG_NOT_ADDRESSED;
        }
        return netPlugConfigure(plug->lower, serviceId, op, size, arg);
    }
    return configureOwn(plug, op, size, arg);
}

// ---- callbacks of the lower endpoint ----

int lowerData(void *opaque, PlugBuff *buf)
{
    BvCryptoMTMPlug *plug = plugOf(opaque);
    BvCryptoMTMPlugCall call(plug);
    if (plug->dying) {
        // The answer makes the lower side free its pair, so the pointer must not be kept.
        plug->lower = nullptr;
        return NETPLUG_SEND_DISCONNECTED;
    }
    uint8_t cause = NETPLUG_CAUSE_UNRESOLVED;
    // Starting at -1 sends a branch that only traces an error into failSide at the end, with
    // NETPLUG_CAUSE_UNRESOLVED as the cause.
    int r = -1;
    switch (plug->state) {
    case BV_CRYPTO_MTM_STATE_FREED:
        plug->lower = nullptr;
        return NETPLUG_SEND_DISCONNECTED;
    case BV_CRYPTO_MTM_STATE_UNCONFIGURED:
        BV_TRACE(ZO_PRINTER_ERROR, "Received Data while not fully configured\n");
        break;
    case BV_CRYPTO_MTM_STATE_CONFIGURED:
        // A server's exchange opens with the peer's first message; a client starts its own from
        // lowerConnect, so data in this state is out of turn for it.
        if (plug->role == BV_CRYPTO_TYPE_SERVER) {
            r = bvCryptoMTMPlugServerRecvFirst(plug, buf, &cause);
        } else if (plug->role == BV_CRYPTO_TYPE_CLIENT) {
            BV_TRACE(ZO_PRINTER_ERROR, "Client cannot be in UNCONFIGURED state at this point\n");
        } else {
            BV_TRACE(ZO_PRINTER_ERROR, "Unknown cryptoType=%d\n", static_cast<int>(plug->role));
        }
        break;
    case BV_EX_ASYM_KEY_STATE:
        if (plug->role == BV_CRYPTO_TYPE_CLIENT) {
            r = bvCryptoMTMPlugClientAck_S0(plug, buf, &cause);
        } else {
            BV_TRACE(ZO_PRINTER_ERROR,
                     "Lower plug is not supposed to receive message while crypto plug is in "
                     "BV_EX_ASYM_KEY_STATE state.\n");
        }
        break;
    case BV_EX_SYM_KEY_STATE:
        if (plug->role == BV_CRYPTO_TYPE_CLIENT) {
            r = bvCryptoMTMPlugClientAck_S1(plug, buf, &cause);
        } else if (plug->role == BV_CRYPTO_TYPE_SERVER) {
            r = bvCryptoMTMPlugServerRecv_S1(plug, buf, &cause);
            if (r < 0 && !plug->dying) {
                BV_TRACE(ZO_PRINTER_ERROR, "bvCryptoMTMPlugServerRecv_S1() failed\n");
            }
        } else {
            BV_TRACE(ZO_PRINTER_ERROR, "Unknown cryptoType=%d\n", static_cast<int>(plug->role));
        }
        break;
    case BV_CRYPTO_MTM_STATE_DATA:
        r = bvCryptoMTMPlugClientServerRecv_S2(plug, buf, &cause);
        if (r < 0 && !plug->dying) {
            BV_TRACE(ZO_PRINTER_ERROR, "bvCryptoMTMPlugClientServerRecv_S2() failed\n");
        }
        break;
    default:
        BV_TRACE(ZO_PRINTER_ERROR, "Bogus bvCryptoMTMPlug state %d\n", static_cast<int>(plug->state));
        break;
    }
    // A non-negative result does not count if the plug died on the way: the lower side then gets
    // NETPLUG_SEND_DISCONNECTED from failSide.
    if (r >= 0 && !plug->dying) {
        return r;
    }
    return failSide(plug, &BvCryptoMTMPlug::lower, cause);
}

int lowerFlow(void *opaque, uint32_t on)
{
    BvCryptoMTMPlug *plug = plugOf(opaque);
    BvCryptoMTMPlugCall call(plug);
    return plug->upper != nullptr ? netPlugSetFlow(plug->upper, on) : 0;
}

void lowerDisconnect(void *opaque, uint8_t cause)
{
    BvCryptoMTMPlug *plug = plugOf(opaque);
    BvCryptoMTMPlugCall call(plug);
    // Same order as in upperDisconnect: the reporting endpoint is forgotten before the teardown.
    plug->lower = nullptr;
    bvCryptoMTMPlugTeardown(plug, cause);
}

int lowerConnect(void *opaque, int phase)
{
    BvCryptoMTMPlug *plug = plugOf(opaque);
    BvCryptoMTMPlugCall call(plug);
    if (plug->dying) {
        return 4;
    }
    switch (phase) {
    case NETPLUG_CONNECT_INCOMING:
        // An incoming connection is taken up by connecting the lower endpoint; a client starts the
        // key exchange only at NETPLUG_CONNECT_COMPLETE.
        if (netPlugConnect(plug->lower) != 1) {
            bvCryptoMTMPlugTeardown(plug, NETPLUG_CAUSE_CONNECT_REFUSED);
            return 4;
        }
        return plug->dying ? 4 : 0;
    case NETPLUG_CONNECT_COMPLETE:
        // With no key length configured, 0 is used, and bvCryptoMTMPlugSetSessionKeys takes 0 as
        // MAC only, without encryption.
        if (plug->keyLength == BV_CRYPTO_MTM_KEYLEN_UNSET) {
            plug->keyLength = 0;
        }
        if (plug->role == BV_CRYPTO_TYPE_SERVER) {
            BV_TRACE(ZO_PRINTER_DEBUG, "Socket connected as Crypt server\n");
            return 0;
        }
        // The client side opens the exchange, while a server has returned above and waits for
        // lowerData.
        return bvCryptoMTMPlugClientStart(plug);
    case NETPLUG_CONNECT_ACCEPT:
    case NETPLUG_CONNECT_OUTGOING:
        BV_TRACE(ZO_PRINTER_ERROR, "Not an upper plug\n");
        bvCryptoMTMPlugTeardown(plug, NETPLUG_CAUSE_CONNECT_ERROR);
        return 3;
    default:
        return 3;
    }
}

// The exchange timer's period: the environment may only shorten it.
BvEventTime periodFromEnvironment()
{
    const char *text = getenv(BV_CRYPTO_MTM_TICK_ENV);
    if (text == nullptr) {
        return BV_CRYPTO_MTM_TIMER_PERIOD;
    }
    char *end = nullptr;
    // end shows where parsing stopped, so text without digits and text with trailing characters,
    // such as 500ms, both fall back to the default. A number too big for long comes back as
    // LONG_MAX, or LONG_MIN if negative, and fails the range test.
    const long ms = strtol(text, &end, 10);
    constexpr long kMaxMs = static_cast<long>(BV_CRYPTO_MTM_TIMER_PERIOD / 1000);
    if (end == text || *end != '\0' || ms < 10 || ms > kMaxMs) {
        BV_TRACE(ZO_PRINTER_WARN, "%s='%s' ignored: 10 to %d milliseconds\n", BV_CRYPTO_MTM_TICK_ENV,
                 text, static_cast<int>(kMaxMs));
        return BV_CRYPTO_MTM_TIMER_PERIOD;
    }
    BV_TRACE(ZO_PRINTER_NOTICE, "Key exchange timer period %ld ms\n", ms);
    // The period is kept in units 1000 times finer: 500 becomes 500000.
    return static_cast<BvEventTime>(ms) * 1000;
}

void freePlug(BvCryptoMTMPlug *plug)
{
    // Wiped before release because the structure still holds the HMAC key, the IVs and the keyed
    // HMAC state.
    explicit_bzero(plug, sizeof(*plug));
    bvFree(plug);
}

// The exchange timer, every 20 seconds from configuration. A device link
// still waiting for its peer's first frame counts on as an exchange.
void bvCryptoMTMPlugTimeout(void *opaque, uint32_t)
{
    BvCryptoMTMPlug *plug = plugOf(opaque);
    BvCryptoMTMPlugCall call(plug);
    if (plug->dying) {
        return;
    }
    switch (plug->state) {
    case BV_CRYPTO_MTM_STATE_FREED:
        BV_TRACE(ZO_PRINTER_DEBUG, "bvCryptoMTMPlug timeout undefined state\n");
        return;
    case BV_CRYPTO_MTM_STATE_UNCONFIGURED:
        BV_TRACE(ZO_PRINTER_DEBUG, "bvCryptoMTMPlug timeout unconfigured state\n");
        return;
    case BV_CRYPTO_MTM_STATE_CONFIGURED:
        // A peer that never sends its first message, or a key store that
        // never answers, must not hold the connection for ever.
        plug->timeoutTicks++;
        BV_TRACE(ZO_PRINTER_WARN, "bvCryptoMTMPlug timeout waiting state %d\n",
                 static_cast<int>(plug->timeoutTicks));
        break;
    case BV_EX_ASYM_KEY_STATE:
        plug->timeoutTicks++;
        BV_TRACE(ZO_PRINTER_WARN, "bvCryptoMTMPlug timeout EX-ASM  state %d\n",
                 static_cast<int>(plug->timeoutTicks));
        break;
    case BV_EX_SYM_KEY_STATE:
        plug->timeoutTicks++;
        BV_TRACE(ZO_PRINTER_WARN, "bvCryptoMTMPlug timeout EX-SYM  state %d \n",
                 static_cast<int>(plug->timeoutTicks));
        break;
    case BV_CRYPTO_MTM_STATE_DATA:
        if (plug->firstFrameAwaited) {
            // Keyed, but no frame has shown that the peer holds the keys: a
            // replayed exchange must not hold the link for ever.
            plug->timeoutTicks++;
            BV_TRACE(ZO_PRINTER_WARN, "bvCryptoMTMPlug timeout waiting for the first frame %d\n",
                     static_cast<int>(plug->timeoutTicks));
            break;
        }
        BV_TRACE(ZO_PRINTER_WARN, "bvCryptoMTMPlug timeout DATA state (shutting down timer)\n");
        bvEventTimerStop(plug->timer);
        return;
    default:
        return;
    }
    // Ticks from successive states add up, as this callback does not reset them when the state
    // moves on. The teardown destroys the timer from inside its own callback; the call guard keeps
    // the plug valid until return.
    if (plug->timeoutTicks >= BV_CRYPTO_MTM_TIMEOUT_TICKS) {
        BV_TRACE(ZO_PRINTER_ERROR, "MTM Disconnecting key exchange timeout\n");
        bvCryptoMTMPlugTeardown(plug, NETPLUG_CAUSE_KEY_EXCHANGE_TIMEOUT);
    }
}

} // namespace

// Counts the calls now running inside the plug. Construct one before using the plug in a function
// that may lead to a teardown.
BvCryptoMTMPlugCall::BvCryptoMTMPlugCall(BvCryptoMTMPlug *p) : plug(p)
{
    plug->callDepth++;
}

BvCryptoMTMPlugCall::~BvCryptoMTMPlugCall()
{
    // Frees on the way out of the outermost call only. If lowerData (depth 1) leads to
    // upperDisconnect (2) and the teardown (3), the depth falls back to 1 and the plug lives until
    // lowerData returns.
    if (--plug->callDepth == 0 && plug->dying) {
        freePlug(plug);
    }
}

uint32_t bvCryptoMTMPlugInitService(void)
{
    // An id of 0 means not registered yet, so later calls return the id from the first
    // registration. The period is read before registering, as plugs created afterwards start their
    // timers with it.
    if (cryptoServiceId == 0) {
        exchangeTimerPeriod = periodFromEnvironment();
        cryptoServiceId = netPlugServiceRegister("bvCryptoMTMPlug", BV_CRYPTO_MTM_SERVICE_TYPE,
                                                 bvCryptoMTMPlugConstruct);
    }
    return cryptoServiceId;
}

NetPlug *bvCryptoMTMPlugConstruct(void *, NetPlug **upperSlot, NetPlug **lowerSlot)
{
    const uint32_t serviceId = bvCryptoMTMPlugInitService();
    // The zeroed memory matters: the teardown can run on a half-built plug, where an endpoint that
    // was not made is null and is skipped.
    auto *plug = static_cast<BvCryptoMTMPlug *>(bvCalloc(1, sizeof(BvCryptoMTMPlug)));
    if (plug == nullptr) {
        return nullptr;
    }
    plug->upper = netPlugFillPlug(upperSlot, plug, serviceId, NETPLUG_ROLE_UPPER);
    plug->lower = netPlugFillPlug(lowerSlot, plug, serviceId, NETPLUG_ROLE_LOWER);
    if (plug->upper == nullptr || plug->lower == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "netPlugFillPlug() failed\n");
        // The plug is freed when this guard goes, once the teardown has disconnected whichever
        // endpoint was made.
        BvCryptoMTMPlugCall call(plug);
        bvCryptoMTMPlugTeardown(plug, NETPLUG_CAUSE_CONSTRUCT_FAILED);
        return nullptr;
    }
    netPlugAttachCallbacks(plug->upper, plug, upperData, upperFlow, upperDisconnect, upperConnect,
                           upperConfigure);
    // No configure callback on the lower side: requests reach configureOwn through the upper
    // endpoint only.
    netPlugAttachCallbacks(plug->lower, plug, lowerData, lowerFlow, lowerDisconnect, lowerConnect,
                           nullptr);
    plug->state = BV_CRYPTO_MTM_STATE_UNCONFIGURED;
    plug->keyLength = BV_CRYPTO_MTM_KEYLEN_UNSET;
    plug->record.keyLength = BV_CRYPTO_MTM_KEYLEN_UNSET;
    plug->record.status = MTMPLUGDB_DONE;
    plug->clientGet = bvCryptoMTMPlugDbClientGetDefault;
    plug->clientSave = bvCryptoMTMPlugDbClientSaveDefault;
    plug->serverGet = bvCryptoMTMPlugDbServerGetDefault;
    plug->serverSave = bvCryptoMTMPlugDbServerSaveDefault;
    // The caller gets the far end of the upper pair; the plug keeps its own end.
    return plug->upper->peer;
}

void bvCryptoMTMPlugTeardown(BvCryptoMTMPlug *plug, int cause)
{
    if (plug->dying) {
        return;
    }
    BvCryptoMTMPlugCall call(plug);
    BV_TRACE(ZO_PRINTER_INFO, "Destroying MTM crypto plug %d\n", cause);
    // Marked before any disconnect, since those can call back into the plug; data callbacks then
    // see dying, and a second teardown returns at once.
    plug->dying = 1;
    plug->role = BV_CRYPTO_TYPE_UNDEFINED;
    plug->state = BV_CRYPTO_MTM_STATE_FREED;
    // The pointer is cleared before the disconnect, here and for the two endpoints below, so a
    // nested call cannot find the endpoint and disconnect it twice.
    if (NetPlug *ep = plug->upper) {
        plug->upper = nullptr;
        netPlugDisconnect(ep, cause);
    }
    if (NetPlug *ep = plug->lower) {
        plug->lower = nullptr;
        netPlugDisconnect(ep, cause);
    }
    if (NetPlug *ep = plug->record.pendingRequest) {
        plug->record.pendingRequest = nullptr;
        netPlugDisconnect(ep, cause);
    }
    plug->record.completion = nullptr;
    // Ends the timeouts, which would otherwise arrive with a pointer to freed memory.
    if (plug->timer != nullptr) {
        bvEventTimerDestruct(plug->timer);
        plug->timer = nullptr;
    }
    bvAesKeyCtxDestruct(plug->encCtx);
    plug->encCtx = nullptr;
    bvAesKeyCtxDestruct(plug->decCtx);
    plug->decCtx = nullptr;
    netPlugReleaseBuff(&plug->heldMsg);
    bvRsaPrivateKeyDestruct(plug->record.ourPrivateKey);
    plug->record.ourPrivateKey = nullptr;
    bvRsaPublicKeyDestruct(plug->record.theirPublicKey);
    plug->record.theirPublicKey = nullptr;
}

void bvCryptoMTMPlugNotifyUpper(BvCryptoMTMPlug *plug)
{
    // Only a server reports, only when its last step left a status other than MTMPLUGDB_DONE, and
    // only while the upper endpoint has not reached its data state.
    if (plug->role != BV_CRYPTO_TYPE_SERVER || plug->record.status == MTMPLUGDB_DONE ||
        plug->upper == nullptr || plug->upper->state == NETPLUG_STATE_DATA) {
        return;
    }
    BV_TRACE(ZO_PRINTER_INFO, "Notify Nth Conn of error status\n");
    netPlugConfigure(plug->upper, NETPLUG_SERVICE_ANY, BV_CRYPTO_MTM_OP_NOTIFY_ERROR, 0, nullptr);
}

int bvCryptoMTMPlugSetSessionKeys(BvCryptoMTMPlug *plug, const uint8_t *material,
                                  const char **failure)
{
    // The HMAC key and both IVs are taken from the start of material, and the AES key from right
    // behind the IV. Both peers must cut it up alike, so the layout cannot change on one side
    // alone. Each direction has its own IV copy for its own CBC context.
    memcpy(plug->hmacKey, material, BV_CRYPTO_MTM_HMAC_KEY_SIZE);
    memcpy(plug->encIv, material, BV_CRYPTO_MTM_IV_SIZE);
    memcpy(plug->decIv, material, BV_CRYPTO_MTM_IV_SIZE);
    const uint8_t *aesKey = material + BV_CRYPTO_MTM_IV_SIZE;
    if (plug->keyLength != 0) {
        plug->encCtx = bvAesKeyCtxConstruct(BV_AES_DIR_ENCRYPT, aesKey, plug->keyLength,
                                            BV_AES_MODE_CBC, plug->encIv);
        if (plug->encCtx == nullptr) {
            *failure = "bvAesKeyCtxConstruct(ENCRYPT, CBS) failed\n";
            return -1;
        }
        // If this fails, encCtx stays in the plug for the teardown to destruct, and hmacReady is
        // not set.
        plug->decCtx = bvAesKeyCtxConstruct(BV_AES_DIR_DECRYPT, aesKey, plug->keyLength,
                                            BV_AES_MODE_CBC, plug->decIv);
        if (plug->decCtx == nullptr) {
            *failure = "bvAesKeyCtxConstruct(DECRYPT, CBS) failed\n";
            return -1;
        }
    } else {
        plug->flags |= BV_CRYPTO_MTM_FLAG_NO_ENCRYPTION;
    }
    hmac_shaInit(&plug->hmacKeyed, plug->hmacKey, BV_CRYPTO_MTM_HMAC_KEY_SIZE);
    // Set last: Send_S2 and Recv_S2 pass the keyed HMAC on only when this is non-zero.
    plug->hmacReady = 1;
    return 0;
}

BvEventTime bvCryptoMTMPlugTimerPeriod(void)
{
    // Holds the default until bvCryptoMTMPlugInitService has read the environment.
    return exchangeTimerPeriod;
}

int bvCryptoMTMPlugEnterData(BvCryptoMTMPlug *plug)
{
    // Set before the upper side is connected, because data may start to flow during that call and
    // lowerData goes by this state.
    plug->state = BV_CRYPTO_MTM_STATE_DATA;
    // While the peer's first frame is awaited the timer keeps running to bound that wait;
    // firstFrameChecked stops it later.
    if (!plug->firstFrameAwaited) {
        bvEventTimerStop(plug->timer);
    }
    plug->record.status = MTMPLUGDB_DONE;
    if (plug->upper == nullptr) {
        return 0;
    }
    const int r = netPlugConnect(plug->upper);
    // 1 needs both a completed connect and a plug that survived it; no upper endpoint or a refusal
    // gives 0.
    return (r == 1 && !plug->dying) ? 1 : 0;
}

int bvCryptoMTMPlugConfigureSys(NetPlug *endpoint, uint32_t role, BvEventTimerGroup *timerGroup)
{
    const uint32_t serviceId = bvCryptoMTMPlugInitService();
    if (role == BV_CRYPTO_TYPE_CLIENT) {
        BV_TRACE(ZO_PRINTER_INFO, "Configuring Crypto CLIENT!\n");
    } else if (role == BV_CRYPTO_TYPE_SERVER) {
        BV_TRACE(ZO_PRINTER_INFO, "Configuring Crypto SERVER!\n");
    } else {
        BV_TRACE(ZO_PRINTER_ERROR, "Unknown value of bvCryptoTypeEnum='%u'\n", role);
    }
    // Can live on the stack: configureOwn copies out the role and the timer group pointer. The
    // group itself is kept by pointer, so it has to outlive the plug's use of it.
    BvCryptoMTMPlugSysConfig cfg{role, timerGroup};
    const int r = netPlugConfigure(endpoint, serviceId, BV_CRYPTO_MTM_OP_SYS, sizeof(cfg), &cfg);
    if (r != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "netPlugConfigure() failed\n");
    }
    return r;
}

int bvCryptoMTMPlugConfigureDb(NetPlug *endpoint, uint32_t role, BvCryptoMTMPlugDbFn get,
                               BvCryptoMTMPlugDbFn save)
{
    BvCryptoMTMPlugDbConfig cfg{get, save, role};
    // The size goes along so that configureOwn can refuse a structure shorter than it expects.
    return netPlugConfigure(endpoint, bvCryptoMTMPlugInitService(), BV_CRYPTO_MTM_OP_DB,
                            sizeof(cfg), &cfg);
}

int bvCryptoMTMPlugConfigureSetKeylength(NetPlug *endpoint, uint32_t keyLength)
{
    // Tested before the request is sent, so a disallowed length leaves the plug's setting as it
    // was.
    if (!bvCryptoMTMPlugValidKeyLength(keyLength)) {
        BV_TRACE(ZO_PRINTER_ERROR, "Disallowed MTM encryption Key Length %d\n",
                 static_cast<int>(keyLength));
        return NETPLUG_CONFIG_REFUSED;
    }
    return netPlugConfigure(endpoint, bvCryptoMTMPlugInitService(), BV_CRYPTO_MTM_OP_SET_KEYLEN,
                            sizeof(keyLength), &keyLength);
}

int bvCryptoMTMPlugConfigureSetDevice(NetPlug *endpoint, uint32_t deviceId)
{
    // Passing the address of the parameter is enough, since configureOwn copies the number into
    // the record.
    return netPlugConfigure(endpoint, bvCryptoMTMPlugInitService(), BV_CRYPTO_MTM_OP_SET_DEVICE,
                            sizeof(deviceId), &deviceId);
}

int bvCryptoMTMPlugConfigureGetDevice(NetPlug *endpoint, DeviceAuthInfo *info)
{
    // configureOwn fills info only when it answers NETPLUG_CONFIG_DONE, so the result has to be
    // checked before the fields are read.
    return netPlugConfigure(endpoint, bvCryptoMTMPlugInitService(), BV_CRYPTO_MTM_OP_GET_DEVICE,
                            sizeof(*info), info);
}

int bvCryptoMTMPlugConfigureSaveOnFirstFrame(NetPlug *endpoint, uint32_t on)
{
    // Addressed by service id, so a plug in between that does not own the operation can pass it
    // down, as upperConfigure does for other services.
    return netPlugConfigure(endpoint, bvCryptoMTMPlugInitService(),
                            BV_CRYPTO_MTM_OP_SAVE_ON_FRAME, sizeof(on), &on);
}
