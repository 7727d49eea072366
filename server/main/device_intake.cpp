#include "server/main/device_intake.h"

#include "broker/device_broker.h"
#include "server/kvx_server.h"
#include "session/bvp/bvp_dict.h"

namespace {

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
    const KvxServerDeviceHooks hooks = {nullptr, registerDeviceService};
    kvxServerSetDeviceHooks(&hooks);
    return 0;
}
