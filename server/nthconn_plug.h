// The NthConn plug: the top of every device stack. Toward the session layer
// it is a transport that carries exactly the sessions it opens itself: when
// the device link below is complete it sends the device its byte-order
// setting and opens a session to the local service "DeviceBroker" whose
// first message is the device's init message. From then on it rewrites
// device frames into session messages and back, in place (see
// nthconn_translate.h).
//
// Three kinds, fixed by configuration: 0 "SSP" (the device protocol over TCP
// or the encrypting link plug), 1 "TLS" (intrusion-prevention devices
// speaking KXP through the device TLS plug), 2 "SSH" (the multi-channel
// messages of the SSH plug).
//
// Everything runs on the I/O-scheduler thread; the plug keeps no lock.
#pragma once

#include <cstdint>

#include "net/bv_event_timer.h"
#include "net/bv_io_sched.h"
#include "net/device_auth_info.h"
#include "net/net_plug.h"
#include "net/plug_buff.h"
#include "server/conn_mgr.h"

enum NthConnKind : uint32_t {
    NTHCONN_KIND_SSP = 0,  // device protocol "BVP"
    NTHCONN_KIND_TLS = 1,  // "KXP" frames
    NTHCONN_KIND_SSH = 2,  // "SSH" channel messages
};

// Why a device is refused; also the key store's result codes.
enum NthConnDenialReason : uint32_t {
    NTHCONN_DENIAL_OK = 0,
    NTHCONN_DENIAL_DB_PENDING = 1,
    NTHCONN_DENIAL_DB_UNKNOWN = 2,
    NTHCONN_DENIAL_ID_FROM_DB = 3,
    NTHCONN_DENIAL_NO_OTP = 4,
    NTHCONN_DENIAL_NO_PRIVATE_KEY = 5,
    NTHCONN_DENIAL_NO_PUBLIC_KEY = 6,
    NTHCONN_DENIAL_UNKNOWN_DEVICE = 7,
    NTHCONN_DENIAL_NO_DEVICE_NAME = 8,
    NTHCONN_DENIAL_UPDATE_FAILED = 9,
    NTHCONN_DENIAL_UNEXPECTED_DISCONNECT = 10,
    NTHCONN_DENIAL_CSP_ERROR = 11,
    NTHCONN_DENIAL_UNDEFINED = 12,
    NTHCONN_DENIAL_OTP_MISMATCH = 13,
    NTHCONN_DENIAL_ID_MISMATCH = 14,
    NTHCONN_DENIAL_KEY_EXCHANGE = 15,
    NTHCONN_DENIAL_ENCRYPTION = 16,
    NTHCONN_DENIAL_CRYPTO_VERSION = 17,
    NTHCONN_DENIAL_REASONS = 18,
};

// Disconnect causes the plug gives both neighbours.
enum NthConnCause : uint8_t {
    NTHCONN_CAUSE_NO_DEVICE = 71,          // session data while the device side is gone
    NTHCONN_CAUSE_DEVICE_GONE = 72,        // the device side disconnected during a send
    NTHCONN_CAUSE_CSP_DISCONNECT = 73,     // session disconnect on the main channel
    NTHCONN_CAUSE_SESSION_GONE = 74,       // the session side disconnected during a send up
    NTHCONN_CAUSE_TOP_INCOMING = 76,       // unexpected connect phases from above
    NTHCONN_CAUSE_TOP_OUTGOING = 77,
    NTHCONN_CAUSE_TOP_COMPLETE = 78,
    NTHCONN_CAUSE_LOWER_INCOMING = 79,     // the device side's incoming connect not accepted
    NTHCONN_CAUSE_LOWER_ACCEPT = 80,       // unexpected connect phases from below
    NTHCONN_CAUSE_LOWER_OUTGOING = 81,
    NTHCONN_CAUSE_UPPER_COMPLETE = 82,     // the upper connect failed at completion
    NTHCONN_CAUSE_INIT_FAILED = 83,
    NTHCONN_CAUSE_UPPER_SIGNAL = 84,       // the upper connect failed on an incoming signal
};

enum : uint32_t {
    BV_NTHCONN_SERVICE_TYPE = 28,
    BV_NTHCONN_STATE_DESTROYED = 0,
    BV_NTHCONN_STATE_CONSTRUCTED = 1,
    BV_NTHCONN_STATE_INIT_SENT = 2,
    BV_NTHCONN_SSH_CHANNELS = 256,
    // The device PETs.
    PET_DEVICE_PLAIN = 0x81000101,
    PET_DEVICE_CRYPTO = 0x81000102,
    // Device opcodes (byte 0 of a device frame's header word).
    NTHCONN_CFG_MSG_TAG = 1,
    NTHCONN_HEARTBEAT_TAG = 2,
    NTHCONN_THREAT_FLOW_TAG = 3,
    NTHCONN_BVP_MSG_TAG = 4,
    NTHCONN_HEARTBEAT_REPLY_TAG = 5,
    NTHCONN_KXP_THREAT_FLOW_TAG = 9,
    // The second word of the endian configuration message.
    NTHCONN_ENDIAN_VALUE = 2,
    // Channels the plug opens itself.
    NTHCONN_CHANNEL_BROKER = 1,
    NTHCONN_CHANNEL_FLOW = 2,
};

// Configure ops of the plug (its service id or 1).
enum BvNthConnOp : uint32_t {
    BV_NTHCONN_OP_SYS = 7,          // from above: the timer group; from below: incoming signal
    BV_NTHCONN_OP_LOG_HANDLER = 8,  // BvNthConnLogConfig
    BV_NTHCONN_OP_PROTOCOL = 9,     // uint32_t NthConnKind
    BV_NTHCONN_OP_TIMER_ROOT = 10,  // BvEventTimerGroup *
};

using NthConnLogHandler = void (*)(void *arg, const char *text);

struct BvNthConnLogConfig {
    NthConnLogHandler handler;
    void *arg;
};

// One entry of the SSH channel table.
struct NthConnChannel {
    uint32_t peerSession;   // the session layer's id for this channel, 0 until learnt
    uint32_t localSession;  // the channel's own number once open
    uint32_t state;         // 0 closed, 1 open requested, 2 open
};

struct BvNthConnPlug {
    uint32_t state;
    NetPlug *upper;  // own role-1 endpoint, facing the session layer; NULL once gone
    uint32_t peerSession1;
    uint32_t peerSession2;
    NetPlug *lower;  // own role-0 endpoint, facing the device stack; NULL once gone
    BvEventTimerGroup *timerRoot;
    NthConnLogHandler logHandler;
    void *logArg;
    uint32_t domainId;
    uint32_t deviceId;
    uint32_t kind;
    NthConnChannel *channels;  // kind 2 only
    uint32_t deviceFamily;     // kind 2 only
    // Calls into the plug under way. A teardown during one of them frees the
    // record only when the outermost returns.
    uint32_t callDepth;
    uint32_t dying;
    // Device links over the encrypting plug: the broker hears of the device
    // (the init message) only with the first frame from below, which the
    // link has checked. A recorded key exchange replayed completes, but its
    // link never reaches the broker, so it takes nothing from the device's
    // own link, record or DDH session.
    uint32_t initOnFirstFrame;
    uint32_t awaitingFirstFrame;  // link up, endian sent, init not yet
    // Plain device links: ends a link whose device has not sent its ready
    // frame within the set-up limit; NULL once the frame came.
    BvEventTimer *readyTimer;
};

// The argument of the device PET entries.
struct DevicePetArg {
    BvIOSched *ioScheduler;
    NthConnLogHandler logHandler;  // NULL: none
    void *logArg;
    uint32_t keyLength;         // encrypting plug key length in bits: 0, 128, 192 or 256
    uint32_t transportTimeout;  // heartbeat handed to the session layer
};

// PET callbacks: 2 accept (newTop and transportTimeout set), 0 reject.
int incomingDeviceConnection(PetConnectRequest *request, void *argument);
int incomingTpxDeviceConnection(PetConnectRequest *request, void *argument);

uint32_t bvNthConnPlugInitService(void);
NetPlug *bvNthConnPlugConstruct(void *user, NetPlug **upperSlot, NetPlug **lowerSlot);
int bvNthConnPlugConfigureSys(NetPlug *endpoint, BvEventTimerGroup *timerGroup);
int bvNthConnPlugConfigureLogHandler(NetPlug *endpoint, NthConnLogHandler handler, void *arg);
int bvNthConnPlugConfigureProtocolType(NetPlug *endpoint, uint32_t kind);
int bvNthConnGetTpxDeviceInfo(DeviceAuthInfo *info);

// The CSP initiate header for a channel and service, written into the
// buffer's headroom in front of its data (with session flow control when
// flowControl is set); 0, or -1 with the buffer unchanged when the
// headroom is too small.
int packNthConnInitiateMsg(uint32_t channel, const char *serviceName, PlugBuff *buf,
                           int flowControl);
// Builds and sends the device's init message up; 0 (also for a denied
// device, which gets none), -1 on failure.
int bvNthConnSendInitMsgToDevBrocker(BvNthConnPlug *plug);

// How the plug below a kind tells the device's identity and address. The
// encrypting link plug and the TCP plug answer kind 0; the device TLS and
// SSH plugs install theirs for kinds 1 and 2 at their start-up. Until then
// those kinds ask whatever is below through configure op 9 (a
// DeviceAuthInfo) and op 8 (a TcpPlugConfig), addressed to any service.
struct NthConnIdentityHooks {
    int (*getDevice)(NetPlug *lower, DeviceAuthInfo *info, uint32_t *family);  // 0 ok
    int (*getRemoteAddress)(NetPlug *lower, uint32_t *address);                // 0 ok
};
void bvNthConnSetIdentityHooks(uint32_t kind, const NthConnIdentityHooks *hooks);

// Seconds for the init message's connect time; NULL restores the clock.
void bvNthConnSetClock(uint32_t (*now)(void));
// How long a plain device link may stay without its ready frame, in
// microseconds, for links accepted from now on; 0 restores the default,
// the time the encrypting plug gives a key exchange (60 s). Called on the
// I/O-scheduler thread or before it runs.
void bvNthConnSetReadyTimeout(BvEventTime microseconds);

const char *nthConnKindName(uint32_t kind);
const char *nthConnProtocolName(uint32_t kind);
const char *nthConnDenialText(uint32_t reason);

// The plug's own module start-up and shut-down.
int NthConnStartup(void);
int NthConnShutdown(void);
