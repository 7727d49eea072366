// Frames into the NthConn plug from both sides. The first byte picks the
// kind (0 BVP, 1 KXP, 2 SSH) and the denial reason the plug below reports;
// the second seeds the answers of the stubs on either side (taken,
// refused, "disconnected", or a disconnect of their own during the call).
// Then records: a direction byte (bit 0: from the session side), a
// headroom byte (0-63 bytes in front of the data, so every prefix meets a
// short buffer too), a length byte and that many bytes. Every byte handed
// to a stub is read (the sanitizers check the bounds), and when the input
// ends every endpoint is gone again.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "net/net_plug.h"
#include "net/plug_buff.h"
#include "net/tcp_plug.h"
#include "server/nthconn_plug.h"

namespace {

struct Stub {
    NetPlug *ep = nullptr;
    uint32_t seed = 0;
    uint32_t reason = 0;
    int next()
    {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 16) % 16);
    }
};

int stubData(void *opaque, PlugBuff *buf)
{
    auto *s = static_cast<Stub *>(opaque);
    volatile uint8_t sum = 0;
    for (const uint8_t *p = buf->dataStart; p < buf->dataEnd; p++) {
        sum = static_cast<uint8_t>(sum + *p);
    }
    switch (s->next()) {
    case 0:
        return NETPLUG_SEND_ERROR;
    case 1:
        return NETPLUG_SEND_NONE;
    case 2:
        return NETPLUG_SEND_QUEUED;
    case 3:
        s->ep = nullptr;
        return NETPLUG_SEND_DISCONNECTED;
    case 4:
        if (NetPlug *ep = s->ep) {
            s->ep = nullptr;
            netPlugDisconnect(ep, 5);
        }
        return NETPLUG_SEND_DISCONNECTED;
    default:
        return NETPLUG_SEND_OK;
    }
}

int stubFlow(void *, uint32_t)
{
    return 0;
}

void stubDisconnect(void *opaque, uint8_t)
{
    static_cast<Stub *>(opaque)->ep = nullptr;
}

int stubConnect(void *, int)
{
    return 0;
}

int stubConfigure(void *opaque, uint32_t, uint32_t op, uint32_t size, void *arg)
{
    auto *s = static_cast<Stub *>(opaque);
    if (op == 9 && arg != nullptr && size >= sizeof(DeviceAuthInfo)) {
        *static_cast<DeviceAuthInfo *>(arg) = DeviceAuthInfo{1, s->reason, 5, 7};
        return 0;
    }
    if (op == TCP_PLUG_OP_CONFIG_GET && arg != nullptr && size >= sizeof(TcpPlugConfig)) {
        *static_cast<TcpPlugConfig *>(arg) = TcpPlugConfig{0x0A000001, 0, 0, 0, 0, 0};
        return 0;
    }
    return NETPLUG_CONFIG_UNSUPPORTED;
}

void attach(Stub &s)
{
    netPlugAttachCallbacks(s.ep, &s, stubData, stubFlow, stubDisconnect, stubConnect,
                           stubConfigure);
}

void send(Stub &from, const uint8_t *bytes, size_t length, size_t headroom)
{
    if (from.ep == nullptr || from.ep->peer == nullptr) {
        return;
    }
    PlugBuff b{};
    if (!netPlugAllocBuff(&b, headroom, headroom + length)) {
        return;
    }
    if (length > 0) {
        netPlugAppendBuff(&b, bytes, length);
    }
    // A refused frame turned the plug's flow off; the fuzzer keeps going.
    from.ep->peer->flow = 1;
    if (netPlugSendData(from.ep, &b) == NETPLUG_SEND_DISCONNECTED) {
        from.ep = nullptr;
    }
    netPlugReleaseBuff(&b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    if (size < 2) {
        return 0;
    }
    const uint32_t live = netPlugLiveCount();
    Stub lower;
    Stub upper;
    lower.reason = static_cast<uint32_t>(data[0] >> 2) % 20;
    lower.seed = data[1];
    upper.seed = static_cast<uint32_t>(data[1]) << 8 | 0x5A;
    lower.ep = netPlugConstruct(&lower, 0, NETPLUG_ROLE_UPPER);
    attach(lower);
    NetPlug *lowerSlot = lower.ep;
    NetPlug *top = bvNthConnPlugConstruct(nullptr, nullptr, &lowerSlot);
    if (top == nullptr) {
        abort();
    }
    upper.ep = top;
    attach(upper);
    bvNthConnPlugConfigureProtocolType(top, data[0] % 3);
    if (upper.ep != nullptr && netPlugConnect(upper.ep) != 1) {
        upper.ep = nullptr;
    }
    if (lower.ep != nullptr && lower.ep->state == NETPLUG_STATE_OUTGOING &&
        netPlugConnect(lower.ep) != 1) {
        // The plug tore itself down; both stubs heard of it.
    }

    size_t at = 2;
    while (at + 3 <= size && (lower.ep != nullptr || upper.ep != nullptr)) {
        const uint8_t direction = data[at];
        const size_t headroom = data[at + 1] % 64;
        size_t length = data[at + 2];
        at += 3;
        if (length > size - at) {
            length = size - at;
        }
        send((direction & 1) != 0 ? upper : lower, data + at, length, headroom);
        at += length;
    }
    if (upper.ep != nullptr) {
        NetPlug *ep = upper.ep;
        upper.ep = nullptr;
        netPlugDisconnect(ep, 0);
    }
    if (lower.ep != nullptr) {
        NetPlug *ep = lower.ep;
        lower.ep = nullptr;
        netPlugDisconnect(ep, 0);
    }
    if (netPlugLiveCount() != live) {
        abort();
    }
    return 0;
}
