// The device TLS plug as the connection manager's TPX listener drives it,
// beside its configuration and constructor (bv_tls_plug.h): the record it
// shares with the three database functions, and the calls that hand it that
// record and start it. When its tunnel is up the plug calls
// connMgrTpxBindProtocolStack (transports/listeners/conn_mgr_listeners.h).
#pragma once

#include <cstdint>

#include "mechs/set/zo_set.h"
#include "net/net_plug.h"
#include "transports/tls/bv_tls_plug.h"

enum : uint32_t {
    TLS_PLUG_CONN_FIRST = 1,  // the device's first connection ("QXTOF")
    TLS_PLUG_CONN_LATER = 2,  // a later connection ("QXTON")
};

enum : uint32_t {
    TLS_PLUG_DEV_ID_MAX = 42,
    TLS_PLUG_FINGERPRINT_TEXT = 73,
    TLS_PLUG_OTP_TEXT = 41,
    TLS_PLUG_DEVICE_CERT_MAX = 2048,
};

struct TlsPlugDbRecord;

// A database function: 0 or 1 while the request is under way (the database
// side then sets the status and calls the completion), 2 or more when it
// was refused.
using TlsPlugDbFunc = int (*)(TlsPlugDbRecord *record);

// Allocated zero-filled by the connection manager for each device TLS
// connection; owned by the plug once handed to it.
struct TlsPlugDbRecord {
    ZoSet *request;
    char devId[TLS_PLUG_DEV_ID_MAX + 1];      // first connection: the id from the banner
    char devIdText[TLS_PLUG_DEV_ID_MAX + 1];  // the id of the device's certificate message
    uint32_t firstConnection;
    uint32_t certificateReceived;
    uint32_t certificatePresent;
    char fingerprint[TLS_PLUG_FINGERPRINT_TEXT];
    char oneTimePassword[TLS_PLUG_OTP_TEXT];
    uint8_t deviceCertificate[TLS_PLUG_DEVICE_CERT_MAX + 1];
    uint32_t deviceCertificateLength;
    void *owner;  // the plug
    void (*completion)(TlsPlugDbRecord *record);
    uint32_t status;  // 0 TLSPLUGDB_DONE
    uint32_t domainId;
    uint32_t deviceId;
    NetPlug *pendingEndpoint;
};

struct TlsPlugDbFunctions {
    TlsPlugDbFunc serverGetData;
    TlsPlugDbFunc serverSaveData;
    TlsPlugDbFunc serverCleanupData;
};

// Hands the plug its database record (which it owns from now on and frees
// at its teardown) and the database functions; 0 on success.
int bvTLSPlugSetDatabase(NetPlug *endpoint, TlsPlugDbRecord *record,
                         const TlsPlugDbFunctions *functions);
// The plug's connect callback (plug: the owner of the endpoint's peer);
// phase 1 accepts the connection and starts the TLS client. 0 ok; on 2 or 4
// the plug has released the connection record already.
int bvTLSPlugTopPlugConnect(void *plug, int phase);
