// The SSH device plug as the connection manager's SSH listener reaches it:
// the listener whose accepted sockets each get an SSH plug, the plug's
// service and the configure operation that gives the device's address.
#pragma once

#include <cstdint>

#include "net/bv_io_sched.h"
#include "net/net_plug.h"
#include "net/net_plug_service.h"
#include "net/zo_ica.h"

inline constexpr uint32_t SSH_PLUG_SERVICE_TYPE = 88;
inline constexpr const char *SSH_PLUG_SERVICE_NAME = "sshPlug";

// Configure operation 10: 24 bytes, the peer's IPv4 address (host order)
// and port as 32-bit words, then four words of the plug's own.
enum : uint32_t { SSH_PLUG_OP_CONFIG_GET = 10, SSH_PLUG_CONFIG_SIZE = 24 };

// Cause of the close of a connection its accept callback refused.
inline constexpr int SSH_PLUG_CAUSE_REFUSED = 99;

struct SshPlugListener;

// (upper far endpoint of the new plug, user, peer IPv4 address in host
// order, port): non-zero when the callback took the connection (it connects
// the endpoint), 0 to refuse it.
using SshPlugAcceptFunc = int (*)(NetPlug *upper, void *user, uint32_t peerAddress, uint16_t port);

// A listener registered with the registry under the application name and
// port; NULL when it cannot be made.
SshPlugListener *sshPlugListen(ZoIca *ica, const char *appName, uint32_t port, BvIOSched *sched,
                               SshPlugAcceptFunc accept, void *user);
// Stops listening and frees the listener; connections already accepted
// carry on.
int sshPlugUnlisten(SshPlugListener *listener);

// The plug's service record; NULL before the service is registered.
NetPlugService *bvSSHPlugServiceID(void);
