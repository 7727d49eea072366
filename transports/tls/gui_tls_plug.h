// The GUI TLS server plug: the bottom plug of a GUI client's stack. It owns
// the accepted socket, runs the TLS server handshake with the GUI TLS
// service, hands an empty buffer up when the handshake is done, and then
// carries records (a 4-byte big-endian payload length, then the payload)
// both ways. Everything runs on the I/O thread.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

#include "net/bv_io_sched.h"
#include "net/device_auth_info.h"
#include "net/net_plug.h"
#include "net/zo_ica.h"
#include "session/gui_tls_config.h"
#include "transports/tls/tls_plug_common.h"

inline constexpr uint32_t GUI_TLS_PLUG_MAGIC = 0x6142005;
inline constexpr uint32_t GUI_TLS_RECORD_MAX = 52428800;  // 0x3200000
inline constexpr size_t GUI_TLS_HEADROOM = 128;
inline constexpr size_t GUI_TLS_INPUT_SIZE = 524288;
inline constexpr size_t GUI_TLS_WRITE_STEP = 16384;

// Handshake time-outs in microseconds: from the plug's start-up to its first
// accept step, and from each accept step to the next event. Settings.
extern BvEventTime guiTlsPlugStartupTimeout;   // 60 s
extern BvEventTime guiTlsPlugHandshakeTimeout; // 180 s

enum GuiTlsPlugOp : uint32_t {
    GUI_TLS_PLUG_OP_CONFIG_SET = 7,
    GUI_TLS_PLUG_OP_GET_DEVICE = 8,
    GUI_TLS_PLUG_OP_REMOTE_ADDRESS = 9,
    GUI_TLS_PLUG_OP_CONFIG_GET = 10,
};

enum GuiTlsPlugState : uint32_t {
    BV_GUITLS_PLUG_UNDEFINED_STATE = 0,
    BV_GUITLS_PLUG_UNCONFIGURED_STATE = 1,
    BV_GUITLS_PLUG_HANDSHAKE_START_STATE = 3,
    BV_GUITLS_PLUG_HANDSHAKE_STATE = 4,
    BV_GUITLS_PLUG_DATA_TRANSFER_STATE = 15,
};

// (upper far endpoint, argument, peer IPv4 address, peer port): non-zero
// when it took the connection (and connected the endpoint, which starts the
// handshake), 0 when it refused.
using GuiTlsServerGenFunc = int (*)(NetPlug *upper, void *arg, uint32_t peerAddress,
                                    uint16_t peerPort);

struct GuiTlsListener {
    uint32_t magic;
    char *appName;
    BvIOSched *sched;
    GuiTlsServerGenFunc serverGen;
    void *arg;
    ZoIca *registry;
};

// The shared head (tls_plug_common.h) carries the endpoint, the framing,
// the write and re-entry state, the session and the timer.
struct GuiTlsPlug : TlsPlugCore {
    uint32_t failedAccepts;
    char peerText[20];
    GuiTlsPlugConfig config;
    BvIOSched *sched;
    uint8_t inAccept;  // inside the acceptor's connect call
    const uint8_t *lastIo;
    int lastIoSize;
};

GuiTlsListener *guiTlsPlugListen(ZoIca *ica, const char *appName, uint32_t port,
                                 BvIOSched *sched, GuiTlsServerGenFunc serverGen, void *arg);
// Stops listening and frees the listener; plugs already accepted stay.
int guiTlsPlugUnlisten(GuiTlsListener *listener);
// The accept function the listeners register (user = the listener).
int guiTlsPlugIncomingHandler(BvSelect *select, int fd, uint32_t peerAddress, uint16_t port,
                              void *user);

// A plug in state 1; the far endpoint of its pair, or NULL.
NetPlug *guiTlsPlugConstruct(void *user, NetPlug **slot);
// Gives a constructed plug its accepted socket, scheduler and peer, and
// puts both endpoints into the incoming-connect state; connecting the far
// endpoint then starts the handshake.
int guiTlsPlugAdoptSocket(NetPlug *far, int fd, BvIOSched *sched, uint32_t peerAddress,
                          uint16_t peerPort);
// Hands a constructed plug a TLS session whose handshake was done
// elsewhere (over memory BIOs, say): the plug owns the session from now on
// and is in the data state, without socket or channel; its reader runs at
// each guiTlsPlugSelectReadReady. 1, or 0 for a plug that is not fresh.
int guiTlsPlugAdoptSession(NetPlug *far, SSL *ssl);
int guiTlsPlugConnect(void *opaque, int phase);
int guiTlsPlugStartup(GuiTlsPlug *plug);
int guiTlsPlugShutdown(void);

int guiTlsPlugSelectReadReady(void *opaque, int fd);
int guiTlsPlugSelectWriteReady(void *opaque, int fd);
int guiTlsPlugSelectError(void *opaque, int fd, int reason);

// Configure operations, sent through the endpoint above a GUI TLS plug;
// 0, or the configure result (4 when the service cannot be built).
int guiTlsPlugConfigSet(NetPlug *endpoint, GuiTlsPlugConfig *config);
int guiTlsPlugConfigureGetDevice(NetPlug *endpoint, DeviceAuthInfo *info);
int guiTlsPlugConfigGetRemoteAddress(NetPlug *endpoint, uint32_t *address);
int guiTlsPlugConfigGet(NetPlug *endpoint, GuiTlsPlugConfig *config);
