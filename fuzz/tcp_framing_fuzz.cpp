// TCP framing input: an arbitrary byte stream, cut at arbitrary points,
// written into the socket of an accepted TCP plug whose upper layer answers
// with varying results. The plug must parse, deliver, drop or disconnect,
// never crash or read out of bounds.
//
// Input: byte 0 picks line mode (bit 0) and the upper layer's answers (bits
// 1-7 seed them); byte 1 seeds the cut points; the rest is the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "foundation/base/printer.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_upper_plug.h"
#include "net/bv_io_sched.h"
#include "net/net_plug.h"
#include "net/net_plug_service.h"
#include "net/tcp_plug.h"

using namespace fuzz_upper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    if (size < 2) {
        return 0;
    }
    const bool lineMode = data[0] & 1;
    // Line mode reads one byte per call: keep its inputs short.
    if (lineMode && size > 4096) {
        size = 4096;
    }
    BvIOSched *sched = bvIOSchedConstruct(4);
    int sv[2];
    if (sched == nullptr || socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
        bvIOSchedDestruct(sched);
        return 0;
    }
    const int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));

    Upper up;
    up.seed = data[0] >> 1;
    NetPlug *far = tcpPlugConstruct(nullptr, nullptr);
    if (far == nullptr || !tcpPlugAdoptAccepted(far, sv[0], 0x7F000001u, 1, sched, lineMode)) {
        close(sv[1]);
        bvIOSchedDestruct(sched);
        return 0;
    }
    up.ep = far;
    netPlugAttachCallbacks(far, &up, upperData, upperFlow, upperDisconnect, nullptr, nullptr);
    netPlugConnect(far);

    uint32_t cut = data[1] * 2654435761u + 1;
    const uint8_t *p = data + 2;
    size_t left = size - 2;
    BvQuitMask quit{0};
    while (left > 0 && up.ep != nullptr) {
        cut = cut * 1664525u + 1013904223u;
        size_t chunk = 1 + (cut >> 8) % 64;
        if ((cut & 0xF) == 0) {
            chunk = left;
        }
        if (chunk > left) {
            chunk = left;
        }
        const ssize_t n = send(sv[1], p, chunk, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
        // Let the plug read all of it, giving flow back whenever it stops.
        for (int round = 0; round < 10000 && up.ep != nullptr && pending(sv[0]) > 0; round++) {
            bvSelectLoop(bvIOSchedSelectObj(sched), 0, 0, &quit, 4);
            if (up.ep != nullptr && !netPlugOKtoSend(far->peer)) {
                netPlugSetFlow(up.ep, 1);
            }
            // Frames held while the flow was off go up from a timer.
            bvEventTimerGroupProcessTimers(bvIOSchedTimerObj(sched), bvIOSchedNow(sched));
        }
    }
    if (up.ep != nullptr) {
        NetPlug *ep = up.ep;
        up.ep = nullptr;
        netPlugDisconnect(ep, NETPLUG_CAUSE_NORMAL);
    }
    close(sv[1]);
    bvIOSchedDestruct(sched);
    return 0;
}
