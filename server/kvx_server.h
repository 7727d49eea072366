// The device server as a whole: the process-wide settings, the construction
// that turns an I/O scheduler into a serving server, and the callback of the
// server-family PETs (the suite's own servers connecting to this one).
#pragma once

#include <cstdint>

#include "net/bv_io_sched.h"
#include "server/conn_mgr.h"
#include "server/server_core.h"

struct ServerSettings {
    uint32_t cryptoKeyLength;   // bits, for device encrypting plugs
    uint32_t deviceHeartbeat;   // microseconds; 1 the session default, 0 none
    uint32_t reserved;
    int32_t reconnectTimeout;   // seconds; 1 means not configured
    char portText[7];           // at most 6 characters, always terminated
};

extern ServerSettings globalServerSettings;
extern ConnMgr *globalConnectionManager;

struct KvxServer {
    ServerCore *core;
};

// Steps the device side adds at its places in the construction: the device
// PETs (registered disabled) and the device service. The broker installs
// them at start-up; without them the server serves only its peers.
struct KvxServerDeviceHooks {
    int (*registerDevicePets)(ServerCore *core, const ServerSettings *settings);
    int (*registerDeviceService)(ServerCore *core);
};
void kvxServerSetDeviceHooks(const KvxServerDeviceHooks *hooks);
// The steps installed (both NULL when none are).
KvxServerDeviceHooks kvxServerGetDeviceHooks(void);

// Results beside the server handle.
enum KvxServerStatus : int {
    KVX_SERVER_OK = 0,
    KVX_SERVER_NO_CORE = 1,       // the core could not be built
    KVX_SERVER_BAD_CONFIG = 2,    // a configured value out of range
    KVX_SERVER_NO_LISTENER = 3,   // a listening port could not be opened
};

// Builds the server on the scheduler; NULL with the reason in *status (the
// reason is also traced). Reads "<base>/var/kvxSvr.cfg".
KvxServer *kvxServerConstruct(BvIOSched *ioScheduler, int *status = nullptr);

// The PET callback of the server family: 2 accept, 0 reject.
int incomingServerConnection(PetConnectRequest *request, void *argument);
int configureServerPet(ServerCore *core, uint32_t pet, void *argument);

// The location a server-family PET names, or NULL.
const char *serverPetLocation(uint32_t pet);

// Parses "1".."65535"; 0 on anything else.
uint16_t kvxServerParsePort(const char *text);

uint32_t kvxServerEventLoop(KvxServer *server);

// The always-open system port (7800); tests move it off the fixed port.
void kvxServerSetSystemPort(uint16_t port);
