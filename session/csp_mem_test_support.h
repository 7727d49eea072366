// Test support: one processor over an in-memory stack whose bottom module
// is scripted, with a clock the test moves (timers run only when it does).
#pragma once

#include <sys/time.h>

#include <gtest/gtest.h>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/sys/zo_thread.h"
#include "mechs/handle_police.h"
#include "session/csp_internal.h"
#include "session/csp_test_support.h"

namespace csptest {

class MemLink : public ::testing::Test {
protected:
    static inline uint64_t clockNow = 1000000000000ull;
    static int fakeClock(struct timeval *tv)
    {
        tv->tv_sec = static_cast<time_t>(clockNow / 1000000);
        tv->tv_usec = static_cast<suseconds_t>(clockNow % 1000000);
        return 0;
    }

    MemLink()
    {
        if (globalProcessThreadListMutex == nullptr) {
            globalProcessThreadListMutex = zoMutexConstruct();
        }
        bvIOSchedSetClock(fakeClock);
        sched = bvIOSchedConstruct(0);
        csp = cspConstruct(sched, nullptr);
    }
    ~MemLink() override
    {
        cspDestruct(csp);
        bvIOSchedDestruct(sched);
        bvIOSchedSetClock(nullptr);
        zoHandlePoliceShutdown();
    }

    // Binds a new scripted stack; `connected` puts it in data transfer
    // first. The link handle.
    uint32_t bind(uint32_t heartbeat = 0, bool connected = true, CspLocation *loc = nullptr)
    {
        NetPlug *own = netPlugConstruct(&lower, 0, NETPLUG_ROLE_UPPER);
        lower.attach(own);
        stackTop = own->peer;
        netPlugAttachCallbacks(stackTop, this, nullptr, nullptr, onOwnerDisconnect, nullptr, nullptr);
        if (connected) {
            netPlugForceState(own, NETPLUG_STATE_DATA);
        }
        return cspAddTransport(csp, loc, heartbeat, stackTop);
    }

    // A message from the peer. `pushThrough` ignores a link input that the
    // layer turned off, as a stack that does not watch flow would.
    int inject(const std::string &m, bool pushThrough = false)
    {
        if (lower.ep == nullptr) {
            return NETPLUG_SEND_DISCONNECTED;
        }
        if (pushThrough && lower.ep->peer != nullptr) {
            lower.ep->peer->flow = 1;
        }
        PlugBuff b = kvxtest::heapBuff(m);
        const int r = netPlugSendData(lower.ep, &b);
        netPlugReleaseBuff(&b);
        return r;
    }

    // Messages the layer sent down, taken in order.
    std::vector<std::string> sent()
    {
        std::vector<std::string> out = lower.received;
        lower.received.clear();
        return out;
    }

    void advance(uint64_t micros)
    {
        clockNow += micros;
        // Arming an earlier timer raises the yield bits, which hold the
        // timers back until the loop clears them: as the loop does.
        for (int i = 0; i < 1000; i++) {
            bvIOSchedClearQuit(sched, BV_IOSCHED_YIELD_BITS);
            const BvEventTime next = bvEventTimerGroupProcessTimers(bvIOSchedTimerObj(sched), clockNow);
            if (next > clockNow && (sched->quitMask.load() & BV_IOSCHED_YIELD_BITS) == 0) {
                break;
            }
        }
    }

    // Opens a session to a service by the peer's initiate; the layer's id.
    uint32_t open(uint32_t sender, const char *service, const std::string &first = "x",
                  bool flow = false)
    {
        inject(initiate(sender, service, first, flow));
        for (const std::string &m : lower.received) {
            if (opcodeOf(m) == 4) {
                return rd32(m, 4);
            }
        }
        return sessionByPeer(sender) != nullptr ? sessionByPeer(sender)->ownId : 0;
    }

    CspSession *sessionByPeer(uint32_t peer)
    {
        CspTransport *t = cspTransportLookup(csp, link);
        if (t == nullptr) {
            return nullptr;
        }
        for (ZoChain *l = t->sessions.next; l != &t->sessions; l = l->next) {
            auto *s = static_cast<CspSession *>(l->payload);
            if (s->peerId == peer) {
                return s;
            }
        }
        return nullptr;
    }

    // What the upper side of a sink sends.
    static int upperSend(SinkService &sink, const std::string &payload)
    {
        PlugBuff b = kvxtest::heapBuff(payload);
        const int r = netPlugSendData(sink.plug.ep, &b);
        netPlugReleaseBuff(&b);
        return r;
    }

    static void onOwnerDisconnect(void *opaque, uint8_t cause)
    {
        auto *self = static_cast<MemLink *>(opaque);
        self->ownerCauses.push_back(cause);
        self->sessionsLeftAtOwnerCall = self->csp->stats.sessionsCount;
    }

    LevelScope quietLog{sessionLinkSupport_level, 0};
    BvIOSched *sched = nullptr;
    Csp *csp = nullptr;
    kvxtest::ScriptedPlug lower;
    NetPlug *stackTop = nullptr;
    uint32_t link = 0;
    std::vector<int> ownerCauses;
    uint64_t sessionsLeftAtOwnerCall = 0;
};

} // namespace csptest
