// The session timer and the processor's housekeeping timer. What is here
// ends sessions in delayed disconnect and sends pending disconnects, and the
// housekeeping pass repairs missed link flow and gives sessions their
// timers; the slow-input and slow-output repairs and the probes sent by the
// timer belong with the console and the statistics.
#include <vector>

#include "session/csp_internal.h"

void cspSessionTimeout(void *opaque, uint32_t)
{
    auto *s = static_cast<CspSession *>(opaque);
    if (s == nullptr || !cspSessionAlive(s)) {
        return;
    }
    if (s->service != nullptr) {
        s->traceFlags = s->service->traceFlags;
    }
    if (s->state == CSP_SESSION_DELAYED_DISCONNECT) {
        if (s->inputDepth > 0) {
            const uint32_t before = s->inputWatchdog++;
            if (before <= 5) {
                CSP_TRACE("Session Timeout in delayedDisconnectState finds %d undelivered input\n",
                          static_cast<int>(s->inputDepth));
                return;
            }
            CSP_LOG(ZO_PRINTER_WARN, "sessionTimeout, failed to read input while delayed disconnect\n");
            cspSessionDestroy(s, CSP_CAUSE_UNSPECIFIED);
            return;
        }
        cspSessionDestroy(s, s->delayedCause);
        return;
    }
    if (s->disconnectPending) {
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
}

void cspTimeout(void *opaque, uint32_t)
{
    auto *csp = static_cast<Csp *>(opaque);
    if (csp == nullptr || csp->magic != CSP_MAGIC) {
        return;
    }
    int active = 0;
    // Repairs run with the mutex released, so the transports to repair are
    // named by link handle and looked up again.
    std::vector<uint32_t> repair;
    zoMutexLock(csp->mutex);
    for (ZoChain *l = csp->transports.next; l != &csp->transports; l = l->next) {
        auto *t = static_cast<CspTransport *>(l->payload);
        if (cspTransportOkToSend(t) && !zoChainEmpty(&t->backlog)) {
            if (!t->legacyFlow) {
                repair.push_back(t->linkHandle);
            } else {
                CSP_TRACE("cspTimeout: hviDevice transition will be handled by even handler. \n");
            }
        }
    }
    zoMutexUnlock(csp->mutex);
    for (const uint32_t handle : repair) {
        if (CspTransport *t = cspTransportLookup(csp, handle)) {
            CSP_LOG(ZO_PRINTER_WARN,
                    "cspTimeout detects missed transport layer FC transition, repairing...\n");
            cspXportFlow(t, 1);
        }
    }
    zoMutexLock(csp->mutex);
    for (ZoChain *l = csp->transports.next; l != &csp->transports; l = l->next) {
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
