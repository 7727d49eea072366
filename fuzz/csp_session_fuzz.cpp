// CSP session input: a sequence of messages handed to a transport's data
// callback, on a processor with local services (an echo, a stalling sink,
// "DeviceBroker"), a proxy to a second transport, a routing location and an
// audit sink, with the lower stacks answering with varying results. The
// processor must answer, queue, drop or end sessions, never crash or read
// past a message.
//
// Input: byte 0 picks the link's mask (bits 0-1) and seeds the stacks'
// answers (bits 2-7); then records of a 2-byte big-endian length and that
// many bytes, each one message; a length of 0xFFFF is followed by one action
// byte instead (toggle a flow, move time).
#include <sys/time.h>

#include <cstdint>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_thread.h"
#include "fuzz/fuzz_support.h"
#include "net/bv_io_sched.h"
#include "net/net_plug.h"
#include "net/plug_buff.h"
#include "net/queued_plug.h"
#include "session/csp.h"

namespace {

uint64_t fakeNow = 1000000000000ull;

int fakeClock(struct timeval *tv)
{
    tv->tv_sec = static_cast<time_t>(fakeNow / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(fakeNow % 1000000);
    return 0;
}

// A bottom module: answers sends by its seed, keeps nothing.
struct Bottom {
    NetPlug *ep = nullptr;
    uint32_t seed = 0;
    static int onData(void *opaque, PlugBuff *)
    {
        auto *self = static_cast<Bottom *>(opaque);
        self->seed = self->seed * 1103515245u + 12345u;
        switch ((self->seed >> 16) % 16) {
        case 0:
            return NETPLUG_SEND_QUEUED;
        case 1:
            return NETPLUG_SEND_NONE;
        case 2:
            return NETPLUG_SEND_ERROR;
        case 3:
            // Gone: the plug layer frees both endpoints on this answer.
            if ((self->seed >> 8) % 4 == 0) {
                self->ep = nullptr;
                return NETPLUG_SEND_DISCONNECTED;
            }
            return NETPLUG_SEND_OK;
        default:
            return NETPLUG_SEND_OK;
        }
    }
    static int onFlow(void *, uint32_t) { return 0; }
    static void onDisconnect(void *opaque, uint8_t)
    {
        static_cast<Bottom *>(opaque)->ep = nullptr;
    }
    uint32_t bind(Csp *csp, CspLocation *loc, uint32_t s)
    {
        seed = s;
        ep = netPlugConstruct(this, 0, NETPLUG_ROLE_UPPER);
        if (ep == nullptr) {
            return 0;
        }
        netPlugAttachCallbacks(ep, this, onData, onFlow, onDisconnect, nullptr, nullptr);
        netPlugForceState(ep, NETPLUG_STATE_DATA);
        const uint32_t h = cspAddTransport(csp, loc, 0, ep->peer);
        if (h == 0) {
            netPlugDisconnect(ep, 0);
            ep = nullptr;
        }
        return h;
    }
};

// A local service on binding 0 that echoes, or stalls when asked.
struct Service {
    bool stall = false;
    NetPlug *last = nullptr;
    static int construct(NetPlug *endpoint, void *user, void *, void *, PlugBuff *)
    {
        auto *self = static_cast<Service *>(user);
        netPlugInvertRoles(endpoint);
        self->last = endpoint->peer;
        netPlugAttachCallbacks(endpoint->peer, self, onData, nullptr, onDisconnect, nullptr, nullptr);
        return 1;
    }
    static int onData(void *opaque, PlugBuff *buf)
    {
        auto *self = static_cast<Service *>(opaque);
        if (self->stall) {
            return NETPLUG_SEND_NONE;
        }
        if (self->last == nullptr || plugBuffDataLength(buf) > 4096) {
            return NETPLUG_SEND_OK;
        }
        PlugBuff copy{};
        if (netPlugAllocBuff(&copy, 128, 128 + plugBuffDataLength(buf))) {
            netPlugAppendBuff(&copy, buf->dataStart, plugBuffDataLength(buf));
            netPlugSendData(self->last, &copy);
            netPlugReleaseBuff(&copy);
        }
        return NETPLUG_SEND_OK;
    }
    static void onDisconnect(void *opaque, uint8_t)
    {
        static_cast<Service *>(opaque)->last = nullptr;
    }
};

void advance(BvIOSched *sched, uint64_t micros)
{
    fakeNow += micros;
    for (int i = 0; i < 64; i++) {
        bvIOSchedClearQuit(sched, BV_IOSCHED_YIELD_BITS);
        const BvEventTime next = bvEventTimerGroupProcessTimers(bvIOSchedTimerObj(sched), fakeNow);
        if (next > fakeNow && (sched->quitMask.load() & BV_IOSCHED_YIELD_BITS) == 0) {
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        globalPrinterLevel = 0;
        sessionLinkSupport_level = 0;
        fuzzQuietPrinter();
        if (globalProcessThreadListMutex == nullptr) {
            globalProcessThreadListMutex = zoMutexConstruct();
        }
        initQPlugService();
        bvIOSchedSetClock(fakeClock);
        return true;
    }();
    (void)ready;
    if (size < 1) {
        return 0;
    }
    BvIOSched *sched = bvIOSchedConstruct(0);
    QPlugScheduler *qsched = qPlugSchedulerConstruct(nullptr, nullptr);
    Csp *csp = cspConstruct(sched, qsched);
    if (csp == nullptr) {
        qPlugSchedulerDestruct(qsched);
        bvIOSchedDestruct(sched);
        return 0;
    }
    Service echo;
    Service sink;
    sink.stall = true;
    Service broker;
    cspAddLocalService(csp, "echo", CSP_BIND_PLAIN, Service::construct, &echo, nullptr, nullptr,
                       nullptr);
    cspAddLocalService(csp, "sink", CSP_BIND_PLAIN, Service::construct, &sink, nullptr, nullptr,
                       nullptr);
    cspAddLocalService(csp, "DeviceBroker", CSP_BIND_PLAIN, Service::construct, &broker, nullptr,
                       nullptr, nullptr);
    cspAddProxyService(csp, "deviceDirectiveMgr", "DDH");

    const uint32_t seed = data[0] >> 2;
    Bottom input;
    Bottom ddh;
    Bottom auditLink;
    Bottom routed;
    const uint32_t link = input.bind(csp, nullptr, seed);
    ddh.bind(csp, cspAddLocation(csp, "DDH"), seed + 1);
    auditLink.bind(csp, cspAddLocation(csp, "loopback-csp"), seed + 2);
    routed.bind(csp, cspAddLocation(csp, "L"), seed + 3);
    static const uint32_t masks[4] = {0, 0x13000000, 0x10000000, 0x01000000};
    cspSetTransportMask(csp, link, masks[data[0] & 3]);

    size_t at = 1;
    while (at + 2 <= size && input.ep != nullptr) {
        const size_t length = static_cast<size_t>(data[at]) << 8 | data[at + 1];
        at += 2;
        if (length == 0xFFFF) {
            if (at >= size) {
                break;
            }
            const uint8_t action = data[at++];
            switch (action % 4) {
            case 0:
                netPlugSetFlow(input.ep, input.ep->flow ? 0 : 1);
                break;
            case 1:
                sink.stall = !sink.stall;
                if (!sink.stall && sink.last != nullptr) {
                    netPlugSetFlow(sink.last, 1);
                }
                break;
            case 2:
                advance(sched, 20000);
                break;
            default:
                advance(sched, 5000000);
                break;
            }
            processPlugQueue(qsched);
            continue;
        }
        if (length > size - at) {
            break;
        }
        // An exact-size block, so that a read past the message is caught.
        PlugBuff b{};
        if (!netPlugAllocBuff(&b, 0, length == 0 ? 1 : length)) {
            break;
        }
        netPlugAppendBuff(&b, data + at, length);
        at += length;
        if (input.ep->peer != nullptr) {
            input.ep->peer->flow = 1;
        }
        netPlugSendData(input.ep, &b);
        netPlugReleaseBuff(&b);
        processPlugQueue(qsched);
    }
    cspDestruct(csp);
    processPlugQueue(qsched);
    for (Bottom *b : {&input, &ddh, &auditLink, &routed}) {
        if (b->ep != nullptr) {
            netPlugDisconnect(b->ep, 0);
        }
    }
    qPlugSchedulerDestruct(qsched);
    bvIOSchedDestruct(sched);
    return 0;
}
