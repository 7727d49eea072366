// The device TLS plug's configuration, its configure operations, and the
// constructor and context callbacks the device TLS service installs.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

#include "net/bv_io_sched.h"
#include "net/device_auth_info.h"
#include "net/net_plug.h"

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
