// TCP application listeners whose accepted sockets become TCP framing plugs
// (or line-mode plugs), handed upward through the plug's far endpoint.
#pragma once

#include <cstdint>

#include "net/bv_io_sched.h"
#include "net/net_plug.h"
#include "net/zo_ica.h"

inline constexpr uint32_t TCP_PLUG_LISTENER_TAG = 0xABBADABA;

// (the endpoint for the next layer, user, peer IPv4 address in host order,
// port). The accepting module attaches its callbacks to the endpoint and
// connects it (which starts the plug reading) or disconnects it.
using TcpPlugAcceptFunc = int (*)(NetPlug *upper, void *user, uint32_t peerAddress, uint16_t port);

struct TcpPlugListener {
    uint32_t tag;
    ZoIca *registry;
    char *name;
    BvIOSched *sched;
    TcpPlugAcceptFunc accept;
    void *user;
    uint32_t lineMode;
};

TcpPlugListener *tcpPlugListen(ZoIca *registry, const char *name, uint32_t port, BvIOSched *sched,
                               TcpPlugAcceptFunc accept, void *user);
TcpPlugListener *TpxPlugListen(ZoIca *registry, const char *name, uint32_t port, BvIOSched *sched,
                               TcpPlugAcceptFunc accept, void *user);
int tcpPlugUnlisten(TcpPlugListener *listener);
// The accept function the listeners register (user = the listener).
int tcpPlugIncomingHandler(BvSelect *select, int fd, uint32_t peerAddress, uint16_t port, void *user);
