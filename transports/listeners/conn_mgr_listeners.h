// Listener variants of the connection manager: SSH, TPX (banner line, then
// device TLS) and GUI TLS. Their connections run a transport handshake
// first; then the PET table decides through a reserved key in place of a
// PET read from the wire. The key's entry is configured and enabled like
// any PET, and a connection accepted by a variant records the key as its
// PET, so the entry's "connectcount" falls when the transport ends.
//
// The server's start-up opens none of these listeners. Everything runs on
// the I/O-scheduler thread.
#pragma once

#include <cstdint>

#include "net/net_plug.h"
#include "net/plug_buff.h"
#include "server/conn_mgr.h"
#include "transports/tls/tls_plug.h"

// Connection states of the TPX listener besides CONN_STATE_WAIT_BANNER (4).
// SSH and GUI-TLS connections wait for their first data in state 2.
enum : uint32_t {
    CONN_STATE_FIRST_BANNER_QUEUED = 5,  // "QXTOF" answer waits for flow
    CONN_STATE_LATER_BANNER_QUEUED = 6,  // "QXTON" answer waits for flow
    CONN_STATE_WAIT_DEVICE_ID = 7,       // "QXTOF" answered, the device-id line next
};

enum : uint32_t {
    TPX_BANNER_MAX = 50,  // bytes of one banner line
};

// Listeners for the application names "SSH", "TPX" and "guiTls"; a
// connection to one opened under another name is closed after the accept.
// 0, or -1 when the listener cannot be made.
int connectionMgrSetupSshICA(ConnMgr *mgr, const char *appName, uint16_t port);
int connectionMgrSetupTpxICA(ConnMgr *mgr, const char *appName, uint16_t port);
int connectionMgrSetupGuiTlsICA(ConnMgr *mgr, const char *appName, uint16_t port);

// Called by the device TLS plug when its tunnel is up (connectionRecord:
// the record it was configured with): the TLS key's callback decides. 0
// when the stack was bound or transferred; -1 when it was refused, the
// record then freed and the TCP plug below closed: the plug must destroy
// itself and touch the record no more.
int connMgrTpxBindProtocolStack(void *connectionRecord, NetPlug *tlsEndpoint);

// The handlers the variants attach to an accepted connection's endpoint
// (opaque: the record); plug data and flow results.
int connMgrSshDataHandler(void *opaque, PlugBuff *buf);
int connMgrGuiTlsDataHandler(void *opaque, PlugBuff *buf);
int connMgrTpxDataHandler(void *opaque, PlugBuff *buf);
int connMgrTpxSetFlow(void *opaque, uint32_t on);

// Accept handlers of the three listeners (user: the manager's listener
// record); for SSH and GUI TLS non-zero when the connection was taken.
int connMgrIncomingSshPlugHandler(NetPlug *upper, void *user, uint32_t peerAddress,
                                  uint16_t port);
int connMgrIncomingTpxPlugHandler(NetPlug *upper, void *user, uint32_t peerAddress,
                                  uint16_t port);
int connMgrIncomingGuiTlsPlugHandler(NetPlug *upper, void *user, uint32_t peerAddress,
                                     uint16_t port);

// The device TLS plug's calls the TPX listener makes; the plug's own unless
// a test installs others (NULL restores the plug's).
struct ConnMgrTlsPlugCalls {
    NetPlug *(*construct)(void *user, NetPlug **slot);
    int (*configSet)(NetPlug *endpoint, BvTLSPlugConfig *config);
    int (*setDatabase)(NetPlug *endpoint, TlsPlugDbRecord *record,
                       const TlsPlugDbFunctions *functions);
    int (*topPlugConnect)(void *plug, int phase);
};
void connMgrTpxSetTlsPlugCalls(const ConnMgrTlsPlugCalls *calls);

// Builds the device TLS plug of a TPX connection (type TLS_PLUG_CONN_FIRST
// or TLS_PLUG_CONN_LATER) and starts it; the plug owns tlsRecord from then
// on. 0, or 4 after the record was released and the TCP plug closed.
int connMgrTpxDataHandlerSetupTLS(ConnMgrConnection *record, uint32_t connectionType,
                                  TlsPlugDbRecord *tlsRecord);
