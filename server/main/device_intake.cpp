#include "server/main/device_intake.h"

#include "broker/device_broker.h"
#include "foundation/base/memory.h"
#include "server/kvx_server.h"
#include "server/nthconn_plug.h"
#include "session/bvp/bvp_dict.h"

namespace {

// Both device PETs share one argument, made here and kept for the life of
// the process; they stay disabled until the broker sees DDH.
int registerDevicePets(ServerCore *core, const ServerSettings *settings)
{
    auto *arg = static_cast<DevicePetArg *>(bvCalloc(1, sizeof(DevicePetArg)));
    if (arg == nullptr) {
        return -1;
    }
    arg->ioScheduler = core->ioScheduler;
    arg->keyLength = settings->cryptoKeyLength;
    arg->transportTimeout = settings->deviceHeartbeat;
    for (uint32_t pet : {BV_DD_DEVICE_PET_2, BV_DD_DEVICE_PET_1}) {
        const PetConfig config = {pet, PET_FLAG_ENABLED, incomingDeviceConnection, arg};
        connectionMgrConfigureProtocol(core->connMgr, &config);
        connectionMgrDisableProtocol(core->connMgr, pet);
    }
    return 0;
}


int registerDeviceService(ServerCore *core)
{
    // The broker enables the device PETs of this connection manager once
    // DDH holds a session. A failed registration is logged by the broker;
    // the server goes on serving its peers with the device PETs disabled.
    deviceBrokerSetConnMgr(core->connMgr);
    initKvxAdapterDeviceBrokerService(core->csp);
    return 0;
}

} // namespace

int deviceIntakeStartup(void)
{
    bvBvpDictInit();
    const KvxServerDeviceHooks hooks = {registerDevicePets, registerDeviceService};
    kvxServerSetDeviceHooks(&hooks);
    return 0;
}
