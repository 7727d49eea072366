/*
 * Registers named listeners with a ZoIca registry and turns each accepted socket into a TCP plug.
 * The listener is the registration's user pointer, so it must stay allocated while registered. On
 * a connection, the handler builds a plug, gives it the socket and the listener's scheduler, then
 * passes the far endpoint to the accept callback.
 */
#include "net/tcp_listener.h"

#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "net/async_fd.h"
#include "net/net_plug_service.h"
#include "net/tcp_plug.h"

namespace {

TcpPlugListener *listen(ZoIca *registry, const char *name, uint32_t port, BvIOSched *sched,
                        TcpPlugAcceptFunc accept, void *user, uint32_t lineMode)
{
    if (name == nullptr) {
        return nullptr;
    }
    auto *listener = static_cast<TcpPlugListener *>(bvCalloc(1, sizeof(TcpPlugListener)));
    if (listener == nullptr) {
        return nullptr;
    }
    // The copy includes the terminator; the listener owns it, and deregistration needs it later.
    const size_t n = strlen(name) + 1;
    listener->name = static_cast<char *>(bvMalloc(n));
    if (listener->name == nullptr) {
        bvFree(listener);
        return nullptr;
    }
    memcpy(listener->name, name, n);
    listener->tag = TCP_PLUG_LISTENER_TAG;
    listener->registry = registry;
    listener->sched = sched;
    listener->accept = accept;
    listener->user = user;
    listener->lineMode = lineMode;
    if (!zoIcaAppRegister(registry, name, port, listener, tcpPlugIncomingHandler)) {
        // As with any failed registration, the slot keeps the name (with no
        // listening channel) until it is deregistered.
        bvFree(listener->name);
        bvFree(listener);
        return nullptr;
    }
    return listener;
}

} // namespace

int tcpPlugIncomingHandler(BvSelect *, int fd, uint32_t peerAddress, uint16_t port, void *user)
{
    auto *listener = static_cast<TcpPlugListener *>(user);
    if (listener == nullptr || listener->tag != TCP_PLUG_LISTENER_TAG) {
        BV_TRACE(ZO_PRINTER_ERROR, "Factory tag error\n");
        // Until a plug adopts the socket, the handler owns it and must close it on failure.
        asyncFdClose(fd);
        return 0;
    }
    NetPlug *upper = tcpPlugConstruct(nullptr, nullptr);
    if (upper == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "tcpPlugIncomingHandler cannnot allocate netplug\n");
        asyncFdClose(fd);
        return 0;
    }
    if (!tcpPlugAdoptAccepted(upper, fd, peerAddress, port, listener->sched,
                              static_cast<int>(listener->lineMode))) {
        // The failed adoption has already closed the socket and, if it reached the plug, torn that
        // down, so neither may be touched here.
        return 0;
    }
    // The callback's result is ignored: the connection counts as taken even if it disconnects the
    // endpoint.
    listener->accept(upper, listener->user, peerAddress, port);
    return 1;
}

TcpPlugListener *tcpPlugListen(ZoIca *registry, const char *name, uint32_t port, BvIOSched *sched,
                               TcpPlugAcceptFunc accept, void *user)
{
    return listen(registry, name, port, sched, accept, user, 0);
}

// Line mode ends input messages at a newline and sends output without the 4-byte length prefix.
TcpPlugListener *TpxPlugListen(ZoIca *registry, const char *name, uint32_t port, BvIOSched *sched,
                               TcpPlugAcceptFunc accept, void *user)
{
    return listen(registry, name, port, sched, accept, user, 1);
}

int tcpPlugUnlisten(TcpPlugListener *listener)
{
    if (listener == nullptr) {
        return 1;
    }
    // Deregistration comes first because it still reads the name.
    zoIcaAppDeregister(listener->registry, listener->name);
    listener->tag = 0;
    bvFree(listener->name);
    bvFree(listener);
    return 1;
}
