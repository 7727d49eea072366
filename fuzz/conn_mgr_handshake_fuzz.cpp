// The PET handshake: sequences of frames into connections waiting for their
// PET, against a table with every combination of the flag bits and
// callbacks answering 0 (reject), 1 (transferred) and 2 (accept), or none.
// A route to "myGuiSvr" takes the audit records. The manager must close,
// bind or hand over each connection, never crash, leak or read past a
// frame.
//
// Input: byte 0 picks the peer address (bit 0: 127.0.0.2) and whether the
// audit route exists (bit 1); then records of a 1-byte length and that many
// bytes, each one frame on the current connection; the length 0xFF is
// followed by one action byte (new connection, move time 89 s or 90 s,
// close the current connection from below).
#include <sys/time.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_thread.h"
#include "fuzz/fuzz_support.h"
#include "net/bv_io_sched.h"
#include "net/net_plug.h"
#include "net/plug_buff.h"
#include "net/queued_plug.h"
#include "server/conn_mgr.h"
#include "server/conn_mgr_internal.h"
#include "session/csp.h"

namespace {

uint64_t fakeNow = 1000000000000ull;

int fakeClock(struct timeval *tv)
{
    tv->tv_sec = static_cast<time_t>(fakeNow / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(fakeNow % 1000000);
    return 0;
}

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

// The bottom of a connection (where the TCP plug would be).
struct Bottom {
    NetPlug *ep = nullptr;
    static int onData(void *, PlugBuff *) { return NETPLUG_SEND_OK; }
    static int onFlow(void *, uint32_t) { return 0; }
    static void onDisconnect(void *opaque, uint8_t) { static_cast<Bottom *>(opaque)->ep = nullptr; }
    static int onConnect(void *, int) { return 0; }
    NetPlug *make()
    {
        ep = netPlugConstruct(this, 0, NETPLUG_ROLE_UPPER);
        if (ep == nullptr) {
            return nullptr;
        }
        netPlugAttachCallbacks(ep, this, onData, onFlow, onDisconnect, onConnect, nullptr);
        netPlugForceState(ep, NETPLUG_STATE_INCOMING);
        return ep->peer;
    }
    void close()
    {
        if (ep != nullptr) {
            NetPlug *e = ep;
            ep = nullptr;
            netPlugDisconnect(e, 0);
        }
    }
};

// The owner of a transferred connection.
struct Held {
    NetPlug *ep = nullptr;
    static int onData(void *, PlugBuff *) { return NETPLUG_SEND_OK; }
    static void onDisconnect(void *opaque, uint8_t) { static_cast<Held *>(opaque)->ep = nullptr; }
};

std::vector<std::unique_ptr<Held>> held;

int callback(PetConnectRequest *request, void *argument)
{
    const int result = static_cast<int>(reinterpret_cast<uintptr_t>(argument));
    // Two names: the single-location rule meets both a fresh and a taken one.
    request->location = (request->pet & 0x10) != 0 ? "fuzz-a" : "fuzz-b";
    if (result == PET_RESULT_TRANSFERRED) {
        held.push_back(std::make_unique<Held>());
        held.back()->ep = request->endpoint;
        netPlugAttachCallbacks(request->endpoint, held.back().get(), Held::onData, nullptr,
                               Held::onDisconnect, nullptr, nullptr);
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        globalPrinterLevel = 0;
        sessionLinkSupport_level = 0;
        serverCoreLinkSupport_level = 0;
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
    ConnMgr *mgr = connMgrConstruct(sched, csp, qsched);
    if (csp == nullptr || mgr == nullptr) {
        connMgrDestruct(mgr);
        cspDestruct(csp);
        qPlugSchedulerDestruct(qsched);
        bvIOSchedDestruct(sched);
        return 0;
    }
    // PET 0x8400FFCR: F the flag bits 0, 2 and 3 in every combination, C the
    // callback (0 none, 1 reject, 2 transferred, 3 accept), R the location.
    for (uint32_t flags = 0; flags < 16; flags++) {
        if ((flags & 0x2) != 0) {
            continue;
        }
        for (uint32_t cb = 0; cb < 4; cb++) {
            for (uint32_t loc = 0; loc < 2; loc++) {
                PetConfig cfg{};
                cfg.pet = 0x84000000 | flags << 8 | loc << 4 | cb;
                cfg.flags = flags;
                cfg.callback = cb == 0 ? nullptr : callback;
                cfg.argument = reinterpret_cast<void *>(static_cast<uintptr_t>(cb - 1));
                connectionMgrConfigureProtocol(mgr, &cfg);
            }
        }
    }
    const uint32_t peer = (data[0] & 1) != 0 ? 0x7F000002 : 0x7F000001;
    Bottom gui;
    if ((data[0] & 2) != 0) {
        if (NetPlug *end = gui.make()) {
            netPlugForceState(end, NETPLUG_STATE_DATA);
            if (cspAddTransport(csp, cspAddLocation(csp, "myGuiSvr"), 0, end) == 0) {
                gui.close();
            }
        }
    }
    std::vector<Bottom> conns;
    conns.reserve(64);
    auto open = [&] {
        if (conns.size() >= 64) {
            return;
        }
        conns.emplace_back();
        if (NetPlug *end = conns.back().make()) {
            connMgrIncomingConnection(mgr, "PET", end, peer, 4000);
        }
    };
    open();
    size_t at = 1;
    while (at < size) {
        const size_t length = data[at++];
        if (length == 0xFF) {
            if (at >= size) {
                break;
            }
            switch (data[at++] % 4) {
            case 0:
                open();
                break;
            case 1:
                advance(sched, 89000000);
                break;
            case 2:
                advance(sched, 1000000);
                break;
            default:
                conns.back().close();
                break;
            }
            processPlugQueue(qsched);
            continue;
        }
        if (length > size - at) {
            break;
        }
        Bottom &c = conns.back();
        if (c.ep != nullptr) {
            // An exact-size block, so that a read past the frame is caught.
            PlugBuff b{};
            if (!netPlugAllocBuff(&b, 0, length == 0 ? 1 : length)) {
                break;
            }
            netPlugAppendBuff(&b, data + at, length);
            if (c.ep->peer != nullptr) {
                c.ep->peer->flow = 1;
            }
            if (netPlugSendData(c.ep, &b) == NETPLUG_SEND_DISCONNECTED) {
                c.ep = nullptr;
            }
            netPlugReleaseBuff(&b);
            processPlugQueue(qsched);
        }
        at += length;
    }
    connMgrDestruct(mgr);
    cspDestruct(csp);
    processPlugQueue(qsched);
    for (Bottom &c : conns) {
        c.close();
    }
    gui.close();
    for (auto &h : held) {
        if (h->ep != nullptr) {
            NetPlug *e = h->ep;
            h->ep = nullptr;
            netPlugDisconnect(e, 0);
        }
    }
    held.clear();
    qPlugSchedulerDestruct(qsched);
    bvIOSchedDestruct(sched);
    return 0;
}
