// The session timer and the processor's housekeeping pass: the layer's
// self-repair. Each session's timer ends it in delayed disconnect and finds
// input or output that stopped moving and flow transitions that went
// missing; the housekeeping pass repairs missed link-flow transitions and
// gives every session its timer.
#include "session/csp_internal.h"

namespace {

constexpr uint32_t kDelayedInputTicks = 5;
constexpr uint32_t kSlowInputTicks = 5;
constexpr uint32_t kUpperStoppedTicks = 7;
constexpr uint32_t kProbeTicks = 2;
constexpr uint32_t kSlowOutputTicks = 8;

// Waits for the reader of undelivered input for a while, then ends the
// session; the session may be gone afterwards.
void delayedDisconnectTick(CspSession *s)
{
    if (s->inputDepth > 0) {
        const uint32_t before = s->inputWatchdog++;
        if (before <= kDelayedInputTicks) {
            CSP_TRACE("Session Timeout in delayedDisconnectState finds %d undelivered input\n",
                      static_cast<int>(s->inputDepth));
            return;
        }
        CSP_LOG(ZO_PRINTER_WARN, "sessionTimeout, failed to read input while delayed disconnect\n");
        cspSessionDestroy(s, CSP_CAUSE_UNSPECIFIED);
        return;
    }
    cspSessionDestroy(s, s->delayedCause);
}

// False when the session ended.
bool inputTick(CspSession *s)
{
    if (!zoChainEmpty(&s->inputQueue)) {
        if (s->inputWatchdog > kSlowInputTicks) {
            CSP_TRACE("Session  input %s slow, watchdog is %d, q depth is %d received:%d\n",
                      cspSessionNameOf(s), static_cast<int>(s->inputWatchdog),
                      static_cast<int>(s->inputDepth), static_cast<int>(s->received));
        }
        s->inputWatchdog++;
        if (s->upper == nullptr) {
            CSP_TRACE("Session upper is already disconnected\n");
        } else if (netPlugOKtoSend(s->upper)) {
            CSP_LOG(ZO_PRINTER_WARN, "Queued data missed upper relief indication\n");
            // The relief that went missing, given now: otherwise the input
            // would wait for the peer's next message, which may never come.
            cspSessionHold(s);
            cspSessionFlow(s, 1);
            return cspSessionRelease(s) && cspSessionAlive(s);
        } else if (s->inputWatchdog >= kUpperStoppedTicks) {
            CSP_TRACE("Session (upper) input not enabled\n");
        }
        return true;
    }
    s->inputWatchdog = 0;
    if (s->xoffSent) {
        CSP_TRACE("Session peer expects XON, input queue is empty\n");
        if (s->upper == nullptr) {
            CSP_TRACE("Session upper is already disconnected\n");
        } else if (netPlugOKtoSend(s->upper)) {
            CSP_LOG(ZO_PRINTER_WARN, "Session %s Upper IS OK to send, Repairing relief by Enabling Flow\n",
                    cspSessionNameOf(s));
            cspAskFlow(s, true);
        } else {
            CSP_TRACE("UPPer is NOT OK to send\n");
        }
    }
    return true;
}

// With output queued. False when the session ended.
bool queuedOutputTick(CspSession *s)
{
    CspTransport *t = s->transport;
    if (s->outputWatchdog > kProbeTicks && s->peerFlow != 0 && t != nullptr &&
        cspTransportOkToSend(t)) {
        cspSendProbe(s);
    }
    if (s->outputWatchdog > kSlowOutputTicks) {
        CSP_TRACE("Session %s output appears to be slow depth:%d sent:%d\n", cspSessionNameOf(s),
                  static_cast<int>(s->outputDepth), static_cast<int>(s->sent));
        t = s->transport;
        if (t != nullptr) {
            if (!cspTransportOkToSend(t) || s->peerFlow != 0) {
                CSP_TRACE("Data link or peer is flow controlled\n");
                s->outputWatchdog = 1;
                return true;
            }
            CSP_LOG(ZO_PRINTER_WARN, "But it is ok to send, Repairing...\n");
            if (zoChainEmpty(&s->backlogLink)) {
                CSP_LOG(ZO_PRINTER_WARN, "Not scheduled on backlog chain\n");
            } else {
                CSP_LOG(ZO_PRINTER_WARN, "OK, backlog IS scheduled\n");
            }
            if (cspRunBacklog(s, true) || !cspSessionAlive(s)) {
                return false;
            }
        } else {
            CSP_LOG(ZO_PRINTER_WARN, "Transport is disconnected already\n");
        }
    }
    s->outputWatchdog++;
    return true;
}

void emptyOutputTick(CspSession *s)
{
    if (s->outputDepth != 0) {
        CSP_LOG(ZO_PRINTER_ERROR, "Queue depth error s.b. 0\n");
    }
    if (s->upper == nullptr || s->upper->flow != 0) {
        return;
    }
    if (s->peerFlow != 0) {
        CSP_TRACE("Peer has flow controlled us. (output depth==0)\n");
        if (s->transport != nullptr && cspTransportOkToSend(s->transport)) {
            cspSendProbe(s);
        }
        return;
    }
    CSP_LOG(ZO_PRINTER_WARN, "UpperPlug Data transfer not enabled for session output\n");
    CSP_LOG(ZO_PRINTER_WARN, "REPAIRING Flow Control, peer is NOT flowControlled %d\n", s->peerFlow);
    netPlugSetFlow(s->upper, 1);
}

void pendingDisconnectTick(CspSession *s)
{
    CSP_TRACE("Sending session delayed disconnect during timeout.\n");
    cspSessionSendDisconnect(s, s->pendingCause);
    if (s->disconnectPending) {
        return;
    }
    if (s->inputDepth > 0 && s->transport != nullptr) {
        cspSessionDelayedDisconnect(s, s->pendingCause);
    } else {
        cspSessionDestroy(s, s->pendingCause);
    }
}

} // namespace

void cspSessionTimeout(void *opaque, uint32_t)
{
    auto *s = static_cast<CspSession *>(opaque);
    if (s == nullptr || !cspSessionAlive(s)) {
        return;
    }
    // Operators change a service's mask at any time; its sessions follow
    // within a tick.
    if (s->service != nullptr) {
        s->traceFlags = s->service->traceFlags;
    }
    if (s->state == CSP_SESSION_DELAYED_DISCONNECT) {
        delayedDisconnectTick(s);
        return;
    }
    cspSessionHold(s);
    bool alive = inputTick(s);
    if (alive && !zoChainEmpty(&s->outputQueue)) {
        queuedOutputTick(s);
    } else if (alive) {
        emptyOutputTick(s);
        if (cspSessionAlive(s) && s->disconnectPending) {
            pendingDisconnectTick(s);
        }
    }
    cspSessionRelease(s);
}

void cspTimeout(void *opaque, uint32_t)
{
    auto *csp = static_cast<Csp *>(opaque);
    if (csp == nullptr || csp->magic != CSP_MAGIC) {
        return;
    }
    // A repair runs without the mutex and may tear transports down (the one
    // repaired among them), so the walk goes on from the repaired
    // transport's handle, looked up again, or from the start when it is
    // gone. Every restart follows a lost transport, which bounds them.
    zoMutexLock(csp->mutex);
    ZoChain *l = csp->transports.next;
    while (l != &csp->transports) {
        auto *t = static_cast<CspTransport *>(l->payload);
        if (!cspTransportOkToSend(t) || zoChainEmpty(&t->backlog)) {
            l = l->next;
            continue;
        }
        if (t->legacyFlow) {
            CSP_TRACE("cspTimeout: hviDevice transition will be handled by even handler. \n");
            l = l->next;
            continue;
        }
        const uint32_t handle = t->linkHandle;
        zoMutexUnlock(csp->mutex);
        CSP_LOG(ZO_PRINTER_WARN, "cspTimeout detects missed transport layer FC transition, repairing...\n");
        cspXportFlow(t, 1);
        zoMutexLock(csp->mutex);
        CspTransport *again = cspTransportLookup(csp, handle);
        l = again != nullptr ? again->listLink.next : csp->transports.next;
    }
    int active = 0;
    for (l = csp->transports.next; l != &csp->transports; l = l->next) {
        auto *t = static_cast<CspTransport *>(l->payload);
        for (ZoChain *sl = t->sessions.next; sl != &t->sessions; sl = sl->next) {
            auto *s = static_cast<CspSession *>(sl->payload);
            active++;
            if (s->timer == nullptr) {
                CSP_TRACE("cspTimeout allocates session timer %08x\n", s->ownId);
                cspSessionStartTimer(s);
            }
        }
    }
    zoMutexUnlock(csp->mutex);
    CSP_TRACE("cspTimeout detects %d active sessions\n", active);
}
