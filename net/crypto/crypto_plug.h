// The encrypting link plug ("bvCryptoMTMPlug"), a module of a plug stack
// between a transport (the TCP framing plug) and the layer above. It first
// runs a key exchange with its peer: RSA keys, authenticated the first time
// by a one-time password, then a session key of a negotiated AES length.
// From then on every message from above travels as one data frame,
// AES-CBC encrypted and closed by an HMAC-SHA1 trailer, built and checked in
// the caller's buffer.
//
// Data frame (big-endian): u16 type 5, u16 subtype 1, u32 data length L,
// P = L rounded up to 16 bytes of payload (ciphertext of the data and its
// zero padding, or the padded data itself when the key length is 0), and
// HMAC-SHA1 of the length field and the payload: 28 + P bytes.
//
// The plug frees itself on teardown; everything runs on the I/O thread.
#pragma once

#include <cstdint>

#include "net/bv_event_timer.h"
#include "net/crypto/bv_aes.h"
#include "net/crypto/bv_hmac.h"
#include "net/crypto/link_key_store.h"
#include "net/device_auth_info.h"
#include "net/net_plug.h"
#include "net/plug_buff.h"

enum bvCryptoTypeEnum : uint32_t {
    BV_CRYPTO_TYPE_UNDEFINED = 0,
    BV_CRYPTO_TYPE_CLIENT = 1,
    BV_CRYPTO_TYPE_SERVER = 2,
};

enum BvCryptoMTMPlugState : uint32_t {
    BV_CRYPTO_MTM_STATE_FREED = 0,
    BV_CRYPTO_MTM_STATE_UNCONFIGURED = 1,
    BV_CRYPTO_MTM_STATE_CONFIGURED = 2,
    BV_EX_ASYM_KEY_STATE = 3,
    BV_EX_SYM_KEY_STATE = 4,
    BV_CRYPTO_MTM_STATE_DATA = 5,
};

// Configure ops of the plug (its service id or 1).
enum BvCryptoMTMPlugOp : uint32_t {
    BV_CRYPTO_MTM_OP_SYS = 7,         // BvCryptoMTMPlugSysConfig
    BV_CRYPTO_MTM_OP_GET_DEVICE = 9,  // DeviceAuthInfo
    BV_CRYPTO_MTM_OP_DB = 10,         // BvCryptoMTMPlugDbConfig
    BV_CRYPTO_MTM_OP_SET_DEVICE = 11, // uint32_t
    BV_CRYPTO_MTM_OP_SET_KEYLEN = 12, // uint32_t
    BV_CRYPTO_MTM_OP_SAVE_ON_FRAME = 14, // uint32_t, 1 or 0
};
// Sent up (service 1, size 0) when the peer was denied: the module above
// reads the reason with BV_CRYPTO_MTM_OP_GET_DEVICE.
inline constexpr uint32_t BV_CRYPTO_MTM_OP_NOTIFY_ERROR = 7;

enum : uint32_t {
    BV_CRYPTO_MTM_SERVICE_TYPE = 27,
    BV_CRYPTO_MTM_FLAG_NO_ENCRYPTION = 2,  // negotiated key length 0: frames carry clear data
    BV_CRYPTO_MTM_HEADROOM = 128,          // for the headers of the layers below
    BV_CRYPTO_MTM_TIMEOUT_TICKS = 3,       // ticks of the exchange timer that end an exchange
    BV_CRYPTO_MTM_RANDOM_SIZE = 48,
    BV_CRYPTO_MTM_IV_SIZE = 16,
    BV_CRYPTO_MTM_HMAC_KEY_SIZE = 16,
    BV_CRYPTO_MTM_ASYM_ACK_SIZE = 538,
    BV_CRYPTO_MTM_PENDING_REPLY_SIZE = BV_CRYPTO_MTM_HEADROOM + BV_CRYPTO_MTM_ASYM_ACK_SIZE,
    BV_CRYPTO_MTM_TRAILER_SIZE = 20,
    // Device links: frames this side may send before the peer's first
    // frame has checked; one more ends the link.
    BV_CRYPTO_MTM_SENT_TRAILERS = 16,
};
inline constexpr BvEventTime BV_CRYPTO_MTM_TIMER_PERIOD = 20000000;  // 20 s
// The environment may shorten the exchange timer's period (tests that
// drive the server program): KVX_KEY_EXCHANGE_TICK_MS, in milliseconds,
// 10 to 20,000; read once, when the service is registered.
inline constexpr char BV_CRYPTO_MTM_TICK_ENV[] = "KVX_KEY_EXCHANGE_TICK_MS";

struct BvCryptoMTMPlugSysConfig {
    uint32_t role;  // bvCryptoTypeEnum
    BvEventTimerGroup *timerGroup;
};

struct BvCryptoMTMPlugDbConfig {
    BvCryptoMTMPlugDbFn get;
    BvCryptoMTMPlugDbFn save;
    uint32_t role;  // 1: the client pair, 2: the server pair
};

struct BvCryptoMTMPlug {
    uint32_t role;   // bvCryptoTypeEnum
    uint32_t state;  // BvCryptoMTMPlugState
    NetPlug *upper;  // own role-1 endpoint, towards the layer above; NULL once gone
    NetPlug *lower;  // own role-0 endpoint, towards the transport; NULL once gone
    BvEventTimerGroup *timerGroup;
    BvEventTimer *timer;
    // Exchange timer ticks before the exchange ended (on device links,
    // before the peer's first frame checked); never reset.
    uint32_t timeoutTicks;
    BvAesKeyCtx *encCtx;
    BvAesKeyCtx *decCtx;
    uint8_t encIv[BV_CRYPTO_MTM_IV_SIZE];
    uint8_t decIv[BV_CRYPTO_MTM_IV_SIZE];
    uint8_t ownRandom[BV_CRYPTO_MTM_RANDOM_SIZE];  // the client's random of the exchange
    uint8_t hmacKey[BV_CRYPTO_MTM_HMAC_KEY_SIZE];
    uint16_t keyLength;  // bits; BV_CRYPTO_MTM_KEYLEN_UNSET until configured
    uint32_t flags;
    PlugBuff heldMsg;  // the first message while the key store looks the peer up
    // The first reply (after its headroom) while the key store saves the keys.
    uint8_t pendingReply[BV_CRYPTO_MTM_PENDING_REPLY_SIZE];
    BvCryptoMTMPlugDbRecord record;
    BvCryptoMTMPlugDbFn clientGet;
    BvCryptoMTMPlugDbFn clientSave;
    BvCryptoMTMPlugDbFn serverGet;
    BvCryptoMTMPlugDbFn serverSave;
    // The HMAC keyed once per link; each frame continues a copy of it.
    HmacShaCtx hmacKeyed;
    uint32_t hmacReady;
    // Calls into the plug under way. A teardown during one of them releases
    // everything but the record, which is freed when the outermost returns.
    uint32_t callDepth;
    uint32_t dying;
    // Server role, set by configuration (op 14) for device links. A signed
    // session-key message proves only that the device once sent it, so a
    // device shows that it holds the session keys only with its first data
    // frame that checks. Both directions share their keys and the trailer
    // names no direction: a frame this side sent checks when it comes back,
    // so the frames sent meanwhile are never taken for that first frame.
    // Until it has come, the exchange timer runs on; new keys made for a
    // device whose store holds others are saved only with it.
    uint32_t deviceLink;
    // Device links: the exchange is done and no frame of the peer has
    // checked yet; the trailers of the frames sent since.
    uint32_t firstFrameAwaited;
    uint32_t sentTrailerCount;
    uint8_t sentTrailers[BV_CRYPTO_MTM_SENT_TRAILERS][BV_CRYPTO_MTM_TRAILER_SIZE];
    // Server role: the exchange is done and such keys wait for the first
    // frame; until the store has saved them, that frame is held.
    uint32_t firstFramePending;
    // Server role: new keys made for a device whose store still holds
    // others (a first-connection message for stored keys). They are saved
    // only when the device has shown that it holds them, with its first
    // good data frame, so a replayed message replaces nothing.
    uint32_t saveOnFirstFrame;
};

// Registers the service once per process; its id.
uint32_t bvCryptoMTMPlugInitService(void);
// Builds the plug on its two slots (upper side role 1, lower side role 0)
// and returns the far end of its upper pair, or NULL.
NetPlug *bvCryptoMTMPlugConstruct(void *user, NetPlug **upperSlot, NetPlug **lowerSlot);

// Configuration requests on the endpoint the constructor returned.
int bvCryptoMTMPlugConfigureSys(NetPlug *endpoint, uint32_t role, BvEventTimerGroup *timerGroup);
int bvCryptoMTMPlugConfigureDb(NetPlug *endpoint, uint32_t role, BvCryptoMTMPlugDbFn get,
                               BvCryptoMTMPlugDbFn save);
int bvCryptoMTMPlugConfigureSetKeylength(NetPlug *endpoint, uint32_t keyLength);
int bvCryptoMTMPlugConfigureSetDevice(NetPlug *endpoint, uint32_t deviceId);
int bvCryptoMTMPlugConfigureGetDevice(NetPlug *endpoint, DeviceAuthInfo *info);
// Server role: on = 1 makes the link a device link (see deviceLink): the
// peer counts as the device only with its own first data frame that checks,
// and new keys for a device whose store holds others are saved only then
// (a recorded key-exchange message replayed replaces nothing and, with the
// frames the server sends back to it, passes for nothing).
int bvCryptoMTMPlugConfigureSaveOnFirstFrame(NetPlug *endpoint, uint32_t on);

// Frame sizes.
inline constexpr uint32_t bvCryptoMTMPlugPaddedLength(uint32_t length)
{
    return (length + 15u) & ~15u;
}
inline constexpr uint32_t bvCryptoMTMPlugFrameLength(uint32_t length)
{
    return 28u + bvCryptoMTMPlugPaddedLength(length);
}

// Plug internals shared with the key exchange.
struct BvCryptoMTMPlugCall {
    explicit BvCryptoMTMPlugCall(BvCryptoMTMPlug *plug);
    ~BvCryptoMTMPlugCall();
    BvCryptoMTMPlugCall(const BvCryptoMTMPlugCall &) = delete;
    BvCryptoMTMPlugCall &operator=(const BvCryptoMTMPlugCall &) = delete;
    BvCryptoMTMPlug *plug;
};
// Disconnects every endpoint and request still held with the cause and
// releases what the plug holds; the record itself goes when the outermost
// call into the plug returns. A second teardown does nothing.
void bvCryptoMTMPlugTeardown(BvCryptoMTMPlug *plug, int cause);
// Server role only: tells the layer above that the peer was denied.
void bvCryptoMTMPlugNotifyUpper(BvCryptoMTMPlug *plug);
// Session keys from the combined randoms: HMAC key and both IVs from the
// first 16 bytes, the AES contexts from the rest (none for key length 0).
// 0, or -1 when a context cannot be built (the plug's cause 17).
int bvCryptoMTMPlugSetSessionKeys(BvCryptoMTMPlug *plug, const uint8_t *material,
                                  const char **failure);
// The plug reached the end of the exchange: data state, status 0, the
// timer stopped unless a device link's first frame is still awaited.
// Connects the layer above; 1 when that succeeded.
int bvCryptoMTMPlugEnterData(BvCryptoMTMPlug *plug);
// The period of the exchange timer (BV_CRYPTO_MTM_TIMER_PERIOD unless the
// environment shortened it).
BvEventTime bvCryptoMTMPlugTimerPeriod(void);
