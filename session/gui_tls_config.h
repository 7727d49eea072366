// The GUI TLS plug's configuration, as the session layer reads it for the
// peer of an access-controlled GUI transport. The plug lives in a later
// layer, which installs its reader here when its module starts; until then
// the session layer sees no GUI TLS peer.
#pragma once

#include <cstdint>

#include "net/bv_select.h"
#include "net/net_plug.h"

struct GuiTlsPlugConfig {
    uint32_t address;  // peer IPv4 address, host order
    uint16_t port;     // peer port
    int32_t socket;    // the plug's socket, -1 when closed
    BvSelectChannel *channel;
};

// (endpoint above the plug, configuration out): 0, or the failing configure
// result.
using GuiTlsPlugConfigGetFunc = int (*)(NetPlug *endpoint, GuiTlsPlugConfig *out);

// NULL removes the reader.
void sessionGuiTlsConfigHookSet(GuiTlsPlugConfigGetFunc reader);

// 0 with the peer's address and port; -1 (address and port 0) when no
// reader is installed or no GUI TLS plug answers.
int sessionGuiTlsPeerGet(NetPlug *endpoint, GuiTlsPlugConfig *out);
