// The connection manager: the server's front door. It owns the TCP
// listeners, the table of protocol edition tags (PETs) that every peer must
// announce in its first frame, each accepted connection until it is bound to
// the session processor as a transport (or handed to the PET's callback),
// and the outgoing links the server opens itself.
//
// Everything runs on the I/O-scheduler thread, except that a PET entry's
// flags word may be changed from another thread (the device broker enables
// the device PETs).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/containers/zo_chain.h"
#include "foundation/containers/zo_ehash.h"
#include "mechs/set/zo_set.h"
#include "mechs/zo_stat.h"
#include "net/bv_event_timer.h"
#include "net/bv_io_sched.h"
#include "net/crypto/link_key_store.h"
#include "net/net_plug.h"
#include "net/queued_plug.h"
#include "net/tcp_listener.h"
#include "net/zo_ica.h"
#include "session/csp.h"

enum : uint32_t {
    PET_ENTRY_MAGIC = 0x20040723,
    CONN_MGR_LISTENER_MAGIC = 0x20030311,
    CONN_MGR_LISTENER_SLOTS = 9,
    CONN_MGR_LOCATION_MAX = 127,
    // How long an accepted connection may take to announce its PET.
    CONN_MGR_PET_TIMEOUT = 90000000,
};

// PET families: the PET's top byte.
enum PetFamily : uint32_t {
    PET_FAMILY_DEVICE = 0x81,
    PET_FAMILY_GUI = 0x83,
    PET_FAMILY_SERVER = 0x84,
};

// Reserved keys of the listener variants: their connections reach the PET
// table only through their transport's handshake (SSH, device TLS, GUI
// TLS), never as a PET read from a plain connection.
enum : uint32_t {
    PET_KEY_SSH = 0x535348,        // "SSH"
    PET_KEY_TLS = 0x544C53,        // "TLS"
    PET_KEY_GUI_TLS = 0x47544C53,  // "GTLS"
};

// PET entry flag bits.
enum : uint32_t {
    PET_FLAG_ENABLED = 0x1,
    PET_FLAG_SINGLE = 0x4,      // one connection per location
    PET_FLAG_LOCAL_ONLY = 0x8,  // the peer must be 127.0.0.1
};

// Results of a PET callback.
enum PetResult : int {
    PET_RESULT_REJECT = 0,
    PET_RESULT_TRANSFERRED = 1,  // the callback owns the stack from now on
    PET_RESULT_ACCEPT = 2,       // bind newTop (or the endpoint) as a transport
};

// What the manager hands a PET's callback; the out fields come preset with
// their defaults.
struct PetConnectRequest {
    NetPlug *endpoint;          // in: the accepted connection's endpoint
    uint32_t pet;               // in
    uint32_t peerAddress;       // in: IPv4, host order
    uint16_t peerPort;          // in
    NetPlug *newTop;            // out: top of the stack built on the endpoint, or NULL
    const char *location;       // out: the session layer's location, or NULL
    uint32_t transportMask;     // out: default 0
    uint32_t transportTimeout;  // out: heartbeat for the transport, default 1
};

using PetCallback = int (*)(PetConnectRequest *request, void *argument);

// Registration record of a PET; copied into its entry.
struct PetConfig {
    uint32_t pet;
    uint32_t flags;
    PetCallback callback;  // NULL: bind the plain connection without a location
    void *argument;        // kept alive by the caller while the entry exists
};

struct PetEntry {
    uint32_t magic;
    uint32_t pet;
    uint8_t key[4];  // the PET big-endian: the table's key
    std::atomic<uint32_t> flags;
    PetCallback callback;
    void *argument;
    char statName[12];
    ZoStatistic group;
    ZoStatistic connectsever;
    ZoStatistic connectcount;
    ZoStatistic connectrate;
};

// Link types of a record; the index is the position in the table of names.
enum ConnMgrLinkType : uint32_t {
    CONN_LINK_UNDEFINED = 0,
    CONN_LINK_LOOP = 1,
    CONN_LINK_ICA = 2,
    CONN_LINK_ICA_PET = 3,
    CONN_LINK_TCP = 4,
    CONN_LINK_HUNNY_POOH_TCP = 5,
    CONN_LINK_MEM_CRYPT = 6,
    CONN_LINK_TWO_WAY_FIFO = 7,
    CONN_LINK_BEEHIVE = 8,
    CONN_LINK_TYPES = 9,
};

enum ConnMgrConnState : uint32_t {
    CONN_STATE_LINK = 0,         // an outgoing link whose transport has not ended
    CONN_STATE_WAIT_PET = 1,
    CONN_STATE_BOUND = 2,
    CONN_STATE_ENDED = 3,
    CONN_STATE_WAIT_BANNER = 4,
};

struct ConnMgr;

struct ConnMgrConnection {
    uint32_t linkType;
    uint32_t state;
    uint32_t id;
    uint32_t linkHandle;  // 0 while unbound
    ConnMgr *owner;
    char location[CONN_MGR_LOCATION_MAX + 1];
    ZoChain chain;
    ZoSet *config;       // outgoing links only
    uint32_t alternate;  // 1: the link's next opening uses the alternate address
    BvEventTimer *timer;
    NetPlug *endpoint;
    uint32_t pet;
    uint32_t peerAddress;
    uint16_t peerPort;
    // Set while the record binds its stack: a transport that ends inside
    // cspAddTransport is then finished by the binder, once.
    uint8_t binding;
    uint8_t endedWhileBinding;
};

struct ConnMgrListener {
    uint32_t magic;
    char *name;
    ConnMgr *owner;
    TcpPlugListener *listener;
    ZoChain chain;
    // A listener of another transport (SSH, GUI TLS) in place of the TCP
    // one, and how to stop it.
    void *transportListener;
    int (*unlisten)(void *transportListener);
};

// Handles connections of listeners not named "PET"; the manager refuses
// them when none is installed.
using ConnMgrForeignAccept = void (*)(ConnMgr *mgr, ConnMgrConnection *record);

// Pauses between listing entries, in microseconds; replaceable for tests.
using ConnMgrSleepFunc = void (*)(uint32_t microseconds);

enum { CONN_MGR_MAX_ALLOWED_PEERS = 16 };

struct ConnMgr {
    uint32_t counter;
    Csp *csp;
    BvSelect *selectObj;
    BvEventTimerGroup *timerGroup;
    BvIOSched *ioScheduler;
    QPlugScheduler *qplugScheduler;
    ZoIca *listenerRegistry;
    ZoEhash *petTable;
    ZoStatistic petStats;
    ZoChain connections;  // newest first
    ZoChain listeners;
    BvCryptoMTMPlugDbFn clientKeyGet;
    BvCryptoMTMPlugDbFn clientKeySave;
    // Peers besides 127.0.0.1 that local-only PETs admit (IPv4, host order).
    uint32_t allowedPeers[CONN_MGR_MAX_ALLOWED_PEERS];
    uint32_t allowedPeerCount;
    void *tlsDbFns[3];
    uint32_t verbose;
    ConnMgrForeignAccept foreignAccept;
    ConnMgrSleepFunc sleep;
};

// ---- manager, PET table and listeners ----
ConnMgr *connMgrConstruct(BvIOSched *ioScheduler, Csp *csp, QPlugScheduler *qplugScheduler);
void connMgrDestruct(ConnMgr *mgr);
int connectionMgrConfigureProtocol(ConnMgr *mgr, const PetConfig *config);
int connectionMgrEnableProtocol(ConnMgr *mgr, uint32_t pet);
int connectionMgrDisableProtocol(ConnMgr *mgr, uint32_t pet);
// The entry of a PET, or NULL.
PetEntry *petTableLookup(ConnMgr *mgr, uint32_t pet);
int connectionMgrConfigureTimeout(ConnMgr *mgr, uint32_t microseconds);
void connectionMgrRegisterCryptoDbFuncs(ConnMgr *mgr, BvCryptoMTMPlugDbFn get,
                                        BvCryptoMTMPlugDbFn save);
int connectionMgrRegisterTLSDbFuncs(ConnMgr *mgr, void *fn1, void *fn2, void *fn3);
int connectionMgrSetupTcpICA(ConnMgr *mgr, const char *appName, uint16_t port);
// Admits one more address to local-only PETs; -1 when the list is full.
int connectionMgrAllowPeer(ConnMgr *mgr, uint32_t address);
int connMgrGetLatestUndefinedIP(ConnMgr *mgr, uint32_t *address);

// Binds an endpoint (with the manager's disconnect handler attached) to the
// session processor as a transport of the record; the link handle or 0.
uint32_t bindProtocolStacktoCSP(ConnMgrConnection *record, NetPlug *endpoint, const char *location,
                                uint32_t heartbeat, uint32_t mask);
// The handler of a connection's first frame; a plug data result.
int connMgrDataHandler(void *opaque, PlugBuff *buf);

// ---- listings ----
// A text sink: the listing writes into buffer and calls flush with the
// text so far whenever an entry would not fit, and once at the end.
struct ConnMgrTextSink {
    char *buffer;
    size_t size;
    void (*flush)(void *user, const char *text, size_t length);
    void *user;
};
void connMgrListConfiguredConnections(ConnMgr *mgr, ConnMgrTextSink *sink);
void connMgrListUnconfiguredConnections(ConnMgr *mgr, ConnMgrTextSink *sink);
void connMgrListProtocols(ConnMgr *mgr, ConnMgrTextSink *sink);
const char *petFamilyName(uint32_t pet);
