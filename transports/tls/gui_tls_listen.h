// What the connection manager's GUI-TLS listener calls of the GUI TLS
// server plug: the listener whose accepted sockets each get a plug, the GUI
// TLS service and the configure operation that gives the client's address.
// The names and shapes are the plug's own (gui_tls_plug.h, tls_service.h).
#pragma once

#include <cstdint>

#include "net/bv_io_sched.h"
#include "net/net_plug.h"
#include "net/zo_ica.h"

// Configure operation 10: 32 bytes, the peer's IPv4 address (host order)
// first, its port in the 16 bits after it.
enum : uint32_t { GUI_TLS_PLUG_OP_CONFIG_READ = 10, GUI_TLS_PLUG_CONFIG_AREA = 32 };

// Cause of the close of a connection its serverGen refused.
inline constexpr int GUI_TLS_PLUG_CAUSE_REFUSED = 99;

struct GuiTlsListener;

// serverGen: (upper far endpoint, argument, peer IPv4 address in host order,
// peer port): non-zero when it took the connection (it connects the
// endpoint, which starts the handshake), 0 when it refused.
using GuiTlsServerGenFunc = int (*)(NetPlug *upper, void *arg, uint32_t peerAddress, uint16_t port);

GuiTlsListener *guiTlsPlugListen(ZoIca *ica, const char *appName, uint32_t port,
                                 BvIOSched *sched, GuiTlsServerGenFunc serverGen, void *arg);
// Stops listening and frees the listener; connections already accepted
// carry on.
int guiTlsPlugUnlisten(GuiTlsListener *listener);

// The GUI service id, building the service on the first call; 0 when it
// cannot be built.
uint32_t guiTlsPlugInitService(void);
