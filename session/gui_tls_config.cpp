#include "session/gui_tls_config.h"

#include <cstring>

#include "net/net_plug_service.h"

int guiTlsPlugConfigGet(NetPlug *endpoint, GuiTlsPlugConfig *out)
{
    out->address = 0;
    out->port = 0;
    const NetPlugService *service = netPlugServiceFindName("bvTLSPlug");
    if (service == nullptr || endpoint == nullptr) {
        return -1;
    }
    // The plug fills the area in its own memory layout: address word, then
    // the port's 16 bits.
    alignas(4) uint8_t area[GUI_TLS_PLUG_CONFIG_SIZE] = {};
    if (netPlugConfigure(endpoint, service->id, GUI_TLS_PLUG_OP_CONFIG_GET, sizeof(area), area) !=
        NETPLUG_CONFIG_DONE) {
        return -1;
    }
    memcpy(&out->address, area, sizeof(out->address));
    memcpy(&out->port, area + 4, sizeof(out->port));
    return 0;
}
