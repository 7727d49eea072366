// The device TLS plug's configuration, its configure operations, and the
// constructor and context callbacks the device TLS service installs.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

#include "net/bv_io_sched.h"
#include "net/device_auth_info.h"
#include "net/net_plug.h"
#include "transports/tls/tls_plug_common.h"

enum BvTLSPlugOp : uint32_t {
    BV_TLS_PLUG_OP_CONFIG_SET = 7,
    BV_TLS_PLUG_OP_GET_DEVICE = 9,
    BV_TLS_PLUG_OP_REMOTE_ADDRESS = 10,
};

using BvTLSPlugReleaseFunc = void (*)(void *connectionRecord);

struct BvTLSPlugConfig {
    uint32_t address;  // device IPv4 address, host order
    uint32_t port;
    int32_t socket;
    uint32_t connectionType;  // 1 first connection, 2 later connection
    BvIOSched *sched;
    BvEventTimerGroup *timerGroup;
    BvSelectChannel *channel;
    void *connectionRecord;
    NetPlug *tcpEndpoint;
    BvTLSPlugReleaseFunc release;
};

// Configure operations, sent through the endpoint above a device TLS plug;
// 0, or the configure result (4 when the service cannot be built).
int bvTLSPlugConfigSet(NetPlug *endpoint, BvTLSPlugConfig *config);
int bvTLSPlugConfigureGetDevice(NetPlug *endpoint, DeviceAuthInfo *info);
int bvTLSPlugConfigGetRemoteAddress(NetPlug *endpoint, uint32_t *address);

NetPlug *bvTLSPlugConstruct(void *user, NetPlug **slot);
int bvTLSPlugSSLVerifyCertCallback(int preverifyOk, X509_STORE_CTX *store);
int bvTLSPlugClientCertCallback(SSL *ssl, X509 **cert, EVP_PKEY **key);

// ---- the plug ----

struct TlsPlugDbRecord;
struct TlsPlugDbFunctions;

inline constexpr uint32_t BV_TLS_PLUG_MAGIC = 0x6142005;
inline constexpr size_t BV_TLS_HEADROOM = 128;
inline constexpr size_t BV_TLS_INPUT_SIZE = 2048;
inline constexpr size_t BV_TLS_IO_STEP = 20480;
inline constexpr uint32_t BV_TLS_RECORD_MAX = 52428800;  // 0x3200000
inline constexpr uint32_t BV_TLS_TRAILER = 0xDEADBEEF;
inline constexpr uint32_t BV_TLS_CERT_MSG_MIN = 35;
inline constexpr uint32_t BV_TLS_CERT_MSG_MAX = 35 + 2048 + 42;
inline constexpr uint32_t BV_TLS_HMAC_MSG_LEN = 25;
inline constexpr uint32_t BV_TLS_BANNER_MAX = 80;

enum BvTLSPlugState : uint32_t {
    BV_TLS_PLUG_UNDEFINED_STATE = 0,
    BV_TLS_PLUG_UNCONFIGURED_STATE = 1,
    BV_TLS_PLUG_CONFIGURED_STATE = 2,
    BV_TLS_PLUG_HANDSHAKE_START_STATE = 3,
    BV_TLS_PLUG_HANDSHAKE_STATE = 4,
    BV_TLS_PLUG_HANDSHAKE_DB_WAIT_STATE = 5,
    BV_TLS_PLUG_OWN_CERT_STATE = 6,
    BV_TLS_PLUG_RECEIVE_CERT_STATE = 7,
    BV_TLS_PLUG_RECEIVE_CERT_ONE_STATE = 8,
    BV_TLS_PLUG_RECEIVE_CERT_TWO_STATE = 9,
    BV_TLS_PLUG_SEND_CERT_STATE = 10,
    BV_TLS_PLUG_RECEIVE_HMAC_STATE = 11,
    BV_TLS_PLUG_RECEIVE_RESET_STATE = 12,
    BV_TLS_PLUG_RECEIVE_BANNER_STATE = 13,
    BV_TLS_PLUG_RECEIVE_BANNER_ONE_STATE = 14,
    BV_TLS_PLUG_DATA_TRANSFER_STATE = 15,
};

// Time-outs in microseconds: from the start-up, and from each connect step
// until data transfer begins. Settings.
extern BvEventTime bvTLSPlugStartupTimeout;  // 10 s
extern BvEventTime bvTLSPlugConnectTimeout;  // 30 s

// Called when the tunnel is up with the connection record and the upper
// far endpoint; -1 when the stack was refused (the record is then freed).
// Installed by the connection manager's TPX listener.
using BvTLSPlugBindFunc = int (*)(void *connectionRecord, NetPlug *upperFar);
void bvTLSPlugSetBindHook(BvTLSPlugBindFunc bind);

// The shared head (tls_plug_common.h) carries the endpoint, the framing,
// the write and re-entry state, the session and the timer.
struct BvTLSPlug : TlsPlugCore {
    BvTLSPlugConfig config;
    char platform[20];
    char version[20];
    uint8_t authFailed;   // the client-certificate callback refused the device
    uint8_t saveDone;     // the certificate save completed (first connection)
    uint8_t bound;        // the stack above is bound
    uint8_t lookupReturned;  // the lookup completed inside its own request call
    uint8_t lookupCompleted; // the lookup answered TLSPLUGDB_DONE
    uint8_t deviceChecked;   // later connection: its certificate matched the stored one
    uint8_t *certMsg;     // the device's certificate message while it is read
    uint32_t certMsgLength;
    uint8_t *ioPtr;       // next SSL read or write
    int ioSize;
    uint32_t ioHeld;      // bytes of the message under way already read or written
    uint8_t *outMsg;      // acknowledgement or own certificate message being written
    uint32_t outMsgLength;
    uint8_t small[BV_TLS_BANNER_MAX + 1];  // 5-byte header, HMAC message, banner
    uint8_t *fingerprint;  // OPENSSL_malloc
    uint32_t fingerprintLength;
    TlsPlugDbRecord *db;
    int (*serverGetData)(TlsPlugDbRecord *);
    int (*serverSaveData)(TlsPlugDbRecord *);
    int (*serverCleanupData)(TlsPlugDbRecord *);
};

int bvTLSPlugStartup(BvTLSPlug *plug);
// One SSL_read into (SSL_write from) plug->ioPtr of at most (exactly)
// plug->ioSize bytes: 0 with the count in ioSize, 1 when it must wait (the
// select channel is set for the event it waits for), -1 on error.
int bvTLSPlugSSLRead(BvTLSPlug *plug);
int bvTLSPlugSSLWrite(BvTLSPlug *plug);
// The data callback of the plug above: frames one record and writes it.
// 0 sent, 2 queued (flow on follows), 4 the pair is gone.
int bvTLSPlugTopPlugSendData(void *plug, PlugBuff *buffer);
int bvTLSPlugSelectReadReady(void *opaque, int fd);
int bvTLSPlugSelectWriteReady(void *opaque, int fd);
int bvTLSPlugSelectError(void *opaque, int fd, int reason);
void bvTLSPlugDataReturnCB(TlsPlugDbRecord *record);
void bvTLSPlugDataSaveCB(TlsPlugDbRecord *record);
void bvTLSPlugDataCleanupCB(TlsPlugDbRecord *record);
void myTestFunction2(BvTLSPlug *plug);
// The plug behind an endpoint of its pair (either one), or NULL.
BvTLSPlug *bvTLSPlugOf(NetPlug *endpoint);
// Identity queries of the NthConn plug above a device TLS plug.
int bvTLSPlugNthConnGetDevice(NetPlug *lower, DeviceAuthInfo *info, uint32_t *family);
int bvTLSPlugNthConnGetRemoteAddress(NetPlug *lower, uint32_t *address);

// Hands a constructed plug a TLS session whose handshake was done elsewhere
// (over memory BIOs, say): the plug owns it and is in the data state
// without socket, channel or connection record; its reader runs at each
// bvTLSPlugSelectReadReady. 1, or 0 for a plug that is not fresh.
int bvTLSPlugAdoptSession(NetPlug *far, SSL *ssl);

// The device's certificate message, checked against its own lengths before
// anything is read from it: 0 with the certificate and device id located,
// or -1 with the failure's trace text in *why.
struct BvTLSCertMsgParts {
    const uint8_t *cert;
    uint32_t certLength;
    const uint8_t *devId;
    uint32_t devIdLength;
    const uint8_t *hmac;  // 20 bytes over the bytes before it
    uint32_t signedLength;
};
int bvTLSPlugParseCertMsg(const uint8_t *msg, uint32_t length, BvTLSCertMsgParts *parts,
                          const char **why);

// The protocol banner of a later connection: platform, version and switch
// text. bvTLSPlugBannerComplete says whether `length` bytes hold the whole
// banner (the switch line ended or long enough to judge); the parse gives
// 0, or -1 with the missing part's text in *why.
struct BvTLSBannerParts {
    const char *platform;
    uint32_t platformLength;
    const char *version;
    uint32_t versionLength;
    const char *switchText;
    uint32_t switchLength;
};
bool bvTLSPlugBannerComplete(const uint8_t *banner, uint32_t length);
int bvTLSPlugParseBanner(const uint8_t *banner, uint32_t length, BvTLSBannerParts *parts,
                         const char **why);
