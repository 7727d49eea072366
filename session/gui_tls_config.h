// The GUI TLS plug's peer address, read through a plug stack. Until the GUI
// TLS plug exists, the request goes to whatever plug service is registered
// as "bvTLSPlug"; with none, the answer is a failure and address and port 0.
#pragma once

#include <cstdint>

#include "net/net_plug.h"

// Configure op 10 of the GUI TLS plug: 32 bytes, the peer's IPv4 address
// (host order) first, its port in the 16 bits after it.
enum : uint32_t { GUI_TLS_PLUG_OP_CONFIG_GET = 10, GUI_TLS_PLUG_CONFIG_SIZE = 32 };

struct GuiTlsPlugConfig {
    uint32_t address;
    uint16_t port;
};

// 0 on success; -1 (address and port 0) when no such plug answers.
int guiTlsPlugConfigGet(NetPlug *endpoint, GuiTlsPlugConfig *out);
