// The TPX listener's banner exchange: lines into connections waiting for
// their banner (state 4) or, after "QXTOF", for the device-id line (state
// 7), with the banner answer taken, queued, refused or disconnecting, flow
// given back, the 90 s timer run out, connections closed from below, and
// the device TLS stand-in's tunnel raised against a key callback answering
// 0, 1 or 2. The manager must echo, set up TLS, refuse or time out each
// connection, never crash, leak or read past a line.
//
// Input: byte 0: bit 0 peer 127.0.0.2, bit 1 the key local-only, bit 2 the
// key disabled, bits 3-4 the callback's result (0 reject, 1 transferred,
// 2 and 3 accept). Then records of a 1-byte length and that many bytes,
// each one line on the current connection; the length 0xFF is followed by
// one action byte: new connection, flow on, answer result for the next
// banner (taken, queued, not taken, disconnected), 90 s pass, close from
// below, raise the newest TLS tunnel, end the newest TLS plug.
#include <sys/time.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/base/memory.h"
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
#include "transports/listeners/conn_mgr_listeners.h"
#include "transports/listeners/testing/plug_stand_ins.h"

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

// The line-mode TCP plug below a connection.
struct Bottom {
    NetPlug *ep = nullptr;
    int answer = NETPLUG_SEND_OK;
    static int onData(void *opaque, PlugBuff *) { return static_cast<Bottom *>(opaque)->answer; }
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

// The owner of a transferred stack.
struct Held {
    NetPlug *ep = nullptr;
    static int onData(void *, PlugBuff *) { return NETPLUG_SEND_OK; }
    static void onDisconnect(void *opaque, uint8_t) { static_cast<Held *>(opaque)->ep = nullptr; }
};

std::vector<std::unique_ptr<Held>> held;

int callback(PetConnectRequest *request, void *argument)
{
    const int result = static_cast<int>(reinterpret_cast<uintptr_t>(argument));
    request->location = "fuzz-tpx";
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
    standin::reset();
    const uint32_t peer = (data[0] & 1) != 0 ? 0x7F000002 : 0x7F000001;
    PetConfig key{};
    key.pet = PET_KEY_TLS;
    key.flags = ((data[0] & 2) != 0 ? uint32_t{PET_FLAG_LOCAL_ONLY} : 0u) |
                ((data[0] & 4) != 0 ? 0u : uint32_t{PET_FLAG_ENABLED});
    const uint32_t result = (data[0] >> 3) & 3;
    key.callback = callback;
    key.argument = reinterpret_cast<void *>(static_cast<uintptr_t>(result > 2 ? 2 : result));
    connectionMgrConfigureProtocol(mgr, &key);
    // The listener record the accepts come from, as connectionMgrSetupTpxICA
    // makes it, without a socket.
    char name[] = "TPX";
    ConnMgrListener listener{};
    listener.magic = CONN_MGR_LISTENER_MAGIC;
    listener.name = name;
    listener.owner = mgr;

    std::vector<Bottom> conns;
    conns.reserve(32);
    int answer = NETPLUG_SEND_OK;
    auto open = [&] {
        if (conns.size() >= 32) {
            return;
        }
        conns.emplace_back();
        if (NetPlug *end = conns.back().make()) {
            connMgrIncomingTpxPlugHandler(end, &listener, peer, 4000);
        }
    };
    open();
    size_t at = 1;
    while (at < size) {
        const size_t length = data[at++];
        Bottom &c = conns.back();
        if (length == 0xFF) {
            if (at >= size) {
                break;
            }
            const uint8_t action = data[at++];
            switch (action % 8) {
            case 0:
                open();
                break;
            case 1:
                if (c.ep != nullptr) {
                    netPlugSetFlow(c.ep, 1);
                }
                break;
            case 2: {
                static const int answers[] = {NETPLUG_SEND_OK, NETPLUG_SEND_QUEUED, NETPLUG_SEND_NONE,
                                              NETPLUG_SEND_DISCONNECTED};
                answer = answers[(action >> 3) % 4];
                break;
            }
            case 3:
                advance(sched, 90000000);
                break;
            case 4:
                c.close();
                break;
            case 5:
                if (!standin::tlsPlugs().empty()) {
                    standin::raiseTunnel(standin::tlsPlugs().back().get());
                }
                break;
            default:
                if (!standin::tlsPlugs().empty()) {
                    standin::teardown(standin::tlsPlugs().back().get(), 10);
                }
                break;
            }
            processPlugQueue(qsched);
            continue;
        }
        if (length > size - at) {
            break;
        }
        if (c.ep != nullptr && c.ep->peer != nullptr) {
            // An exact-size block, so that a read past the line is caught.
            PlugBuff b{};
            if (!netPlugAllocBuff(&b, 0, length == 0 ? 1 : length)) {
                break;
            }
            netPlugAppendBuff(&b, data + at, length);
            c.answer = answer;
            c.ep->peer->flow = 1;
            if (netPlugSendData(c.ep, &b) == NETPLUG_SEND_DISCONNECTED) {
                c.ep = nullptr;
            }
            netPlugReleaseBuff(&b);
            processPlugQueue(qsched);
        }
        at += length;
    }
    standin::reset();
    connMgrDestruct(mgr);
    cspDestruct(csp);
    processPlugQueue(qsched);
    for (Bottom &c : conns) {
        c.close();
    }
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
