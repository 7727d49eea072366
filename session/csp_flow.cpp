// Session data in both directions, the per-transport backlog, and the three
// kinds of flow control: plug flow with the upper side, XON/XOFF with the
// peer for sessions that asked for it, and link (or channel) flow with the
// stack below.
#include "session/csp_internal.h"

namespace {

constexpr uint32_t kXoffDepth = 299;     // above: ask for XOFF, link input off
// The distance from kXoffDepth gives hysteresis: input is asked to stop at depth 300, and
// cspSessionFlow lets it go on again once the queue has drained to 90 or less.
constexpr uint32_t kReopenDepth = 90;    // relief re-opens the link at or below
constexpr uint32_t kLinkOnDepth = 99;    // deepest queue of the link at or below
// A probe is answered with XON at an input depth of 0, 1 or 2, otherwise with XOFF.
constexpr uint32_t kProbeReadyDepth = 3;
constexpr uint32_t kOutputWarnDepth = 100;
// Above this many queued output messages the upper side is told to stop;
// backlog relief lets it go on again.
constexpr uint32_t kOutputStopDepth = 300;

// Values of flowMsgOwed: the flow message that found the transport closed and waits for a backlog
// run to send it.
enum : uint8_t { OWED_NONE = 0, OWED_XOFF = 1, OWED_XON = 2 };

// Called once the upper side has taken a message, not when the message is merely queued, so a
// stalled reader lets inputWatchdog run on.
void countReceived(CspSession *s)
{
    s->received++;
    s->inputWatchdog = 0;
    if (s->service != nullptr) {
        s->service->stats.inmsgs++;
        s->service->stats.inmsgrate++;
    }
}

// inputDepth has to match the length of inputQueue, so it grows only when the queue took the
// message.
void queueInput(CspSession *s, PlugBuff *buf)
{
    if (cspQueueMessage(&s->inputQueue, buf)) {
        s->inputDepth++;
    } else {
        CSP_LOG(ZO_PRINTER_ERROR, "Failed to queue session input\n");
    }
}

// xoffSent is set when the XOFF goes out, so a deep queue does not repeat it for each further
// message. At depth 299 nothing is asked, at 300 the XOFF is.
void askXoffIfDeep(CspSession *s)
{
    if (!s->xoffSent && s->inputDepth > kXoffDepth) {
        cspAskFlow(s, false);
    }
}

// A session-flow session alone is stopped; the stack's accept flag goes
// back on so that the other sessions of the link keep sending.
void stopSessionOnly(CspSession *s, CspTransport *t)
{
    if (!s->sessionFlow) {
        return;
    }
    // The value 2 makes sessionSend queue further output, and makes runBacklog leave the data
    // alone until peerFlow is cleared.
    s->peerFlow = 2;
    if (t->lower != nullptr && t->lower->peer != nullptr) {
        t->lower->peer->flow = 1;
    }
}

// The caller holds the session.
void sendSessionFlow(CspSession *s, bool on)
{
    // Without sessionFlow no message goes out and r stays at OK, so the bookkeeping below still
    // runs and xoffSent follows the requested state.
    int r = NETPLUG_SEND_OK;
    CspTransport *t = s->transport;
    if (s->sessionFlow) {
        const uint32_t words[3] = {cspWord(CSP_OP_FLOW, 0, on ? CSP_FLOW_XON : CSP_FLOW_XOFF),
                                   s->ownId, s->peerId};
        cspXportHold(t);
        r = cspSendControl(t, words, 3, nullptr, 0);
        // A failed release means the transport ended during the send. The function returns before
        // touching the session again.
        if (!cspXportRelease(t)) {
            return; // the session went with it
        }
    }
    if (r == NETPLUG_SEND_OK || r == NETPLUG_SEND_QUEUED) {
        // Cleared here so that a message sent directly also settles one that was still owed from
        // an earlier attempt.
        s->flowMsgOwed = OWED_NONE;
        s->xoffSent = on ? 0 : 1;
        s->csp->stats.octlmsgrate++;
    } else if (r == NETPLUG_SEND_DISCONNECTED) {
        cspXportScheduleDisconnect(t, CSP_CAUSE_UNSPECIFIED);
    } else {
        CSP_LOG(ZO_PRINTER_WARN, "Failed to send FLOW message\n");
    }
}

} // namespace

void cspCountSent(CspSession *s)
{
    s->sent++;
    s->outputWatchdog = 0;
    if (s->transport != nullptr) {
        s->transport->sendInactivity = 0;
    }
    s->csp->stats.omsgrate++;
    if (s->service != nullptr) {
        s->service->stats.outmsgs++;
        s->service->stats.outmsgrate++;
    }
}

// An empty backlogLink means the session is on no backlog. The test makes repeated calls harmless:
// a session already waiting keeps its place and is not linked twice.
void cspScheduleBacklog(CspSession *s)
{
    if (s->transport != nullptr && zoChainEmpty(&s->backlogLink)) {
        zoChainInsert(s->transport->backlog.prev, &s->backlogLink);
    }
}

// The message must already carry its data head, because a backlog run hands it to the transport as
// it is. If the queue refuses it, neither the depth nor the backlog changes.
void cspQueueSessionOutput(CspSession *s, PlugBuff *buf)
{
    if (!cspQueueMessage(&s->outputQueue, buf)) {
        return;
    }
    s->outputDepth++;
    if (s->outputDepth > kOutputWarnDepth) {
        CSP_LOG(ZO_PRINTER_WARN, "CspSessionData From UpperLayers Queue in output Q %d\n",
                static_cast<int>(s->outputDepth));
    }
    cspScheduleBacklog(s);
}

namespace {

int sessionSend(CspSession *s, CspTransport *t, PlugBuff *buf);

} // namespace

// Entry for data from the upper side. It puts the head on once, then lets sessionSend send or
// queue the message while session and transport are both held, since a send can end either of
// them.
int cspSessionData(void *opaque, PlugBuff *buf)
{
    auto *s = static_cast<CspSession *>(opaque);
    if (s == nullptr || !cspSessionAlive(s)) {
        return NETPLUG_SEND_ERROR;
    }
    cspTraceMsg(s, "msg-out", buf);
    if (!cspPrependDataHead(buf, cspWord(CSP_OP_DATA), s->ownId, s->peerId)) {
        return NETPLUG_SEND_ERROR;
    }
    // Kept in a local because the release below must go to the same transport that was held, even
    // if the send changes the session.
    CspTransport *t = s->transport;
    cspSessionHold(s);
    if (t != nullptr) {
        cspXportHold(t);
    }
    int r = sessionSend(s, t, buf);
    if (t != nullptr) {
        cspXportRelease(t);
    }
    if (!cspSessionRelease(s)) {
        // Ended during the send, with its transport: the end freed the pair.
        r = NETPLUG_SEND_DISCONNECTED;
    }
    return r;
}

namespace {

// Session and transport are held.
int sessionSend(CspSession *s, CspTransport *t, PlugBuff *buf)
{
    if (t != nullptr && t->lower != nullptr) {
        // Anything already queued forces this message behind it, even when the link is open; a
        // direct send would overtake the older output.
        if (s->peerFlow == 2 || s->outputDepth > 0 || !cspTransportOkToSend(t)) {
            cspQueueSessionOutput(s, buf);
            // The message is queued in both cases; the answer just tells the upper side whether to
            // pause. With 300 messages queued it may go on, with 301 it gets NETPLUG_SEND_QUEUED.
            return s->outputDepth > kOutputStopDepth ? NETPLUG_SEND_QUEUED : NETPLUG_SEND_OK;
        }
        const int r = cspTransportSend(t, buf);
        switch (r) {
        case NETPLUG_SEND_OK:
            cspCountSent(s);
            return NETPLUG_SEND_OK;
        // QUEUED from the stack means the message was taken but no more is wanted, so it counts as
        // sent and must not be queued here as well.
        case NETPLUG_SEND_QUEUED:
            cspCountSent(s);
            stopSessionOnly(s, t);
            return NETPLUG_SEND_OK;
        // NONE means the message was not taken. It goes to the output queue and, since queueing
        // schedules the session, is sent by a later backlog run.
        case NETPLUG_SEND_NONE:
            stopSessionOnly(s, t);
            cspQueueSessionOutput(s, buf);
            return NETPLUG_SEND_OK;
        case NETPLUG_SEND_ERROR:
            CSP_LOG(ZO_PRINTER_ERROR, "Cannot send session data\n");
            return NETPLUG_SEND_ERROR;
        default:
            CSP_LOG(ZO_PRINTER_ERROR, "Transport disconnected while sending data\n");
            if (!cspSessionAlive(s)) {
                return NETPLUG_SEND_DISCONNECTED; // the stack's end took the session along
            }
            // The session survived but its link did not. The transport's end is scheduled, and the
            // code below decides what happens to the session.
            cspXportScheduleDisconnect(t, CSP_CAUSE_UNSPECIFIED);
            break;
        }
    }
    // No way down any more.
    if (s->inputDepth > 0 && s->upper != nullptr) {
        // Input the upper side has not read yet keeps the session for a delayed disconnect instead
        // of an immediate end. cspSessionFlow shortens that delay once the input queue is empty.
        cspSessionDelayedDisconnect(s, CSP_CAUSE_UNSPECIFIED);
        return NETPLUG_SEND_QUEUED;
    }
    // The answer frees the pair; the upper side learns the end from it.
    s->upper = nullptr;
    cspSessionDestroy(s, CSP_CAUSE_UNSPECIFIED);
    return NETPLUG_SEND_DISCONNECTED;
}

// Whether a session queue deeper than the XOFF depth turns its link's
// input off: the processor's uselinkflow, unless the link keeps its input.
bool linkFlowApplies(const CspSession *s)
{
    return s->csp->uselinkflow != 0 &&
           (s->transport == nullptr || s->transport->keepInput.load(std::memory_order_relaxed) == 0);
}

} // namespace

// Takes one data message from the peer. It goes straight up if nothing is queued and the upper
// side is open, otherwise to inputQueue. NETPLUG_SEND_QUEUED is returned solely to turn the link's
// input off; in the other cases the answer is OK, even if the session ended meanwhile.
int cspSessionInput(CspSession *s, PlugBuff *buf)
{
    cspTraceMsg(s, "msg-in", buf);
    if (s->upper == nullptr) {
        // With no upper side there is nobody to deliver to, so the message is dropped and the link
        // goes on.
        return NETPLUG_SEND_OK;
    }
    cspSessionHold(s);
    if (s->inputDepth > 0) {
        // The new message joins the end of the queue before delivery is tried, which keeps the
        // order of arrival.
        queueInput(s, buf);
        askXoffIfDeep(s);
        // Read before the delivery calls out of the layer.
        const bool linkFlow = linkFlowApplies(s);
        if (netPlugOKtoSend(s->upper) && cspDeliverInput(s)) {
            // cspDeliverInput returns true when the session ended. The hold taken above still has
            // to be given back.
            cspSessionRelease(s);
            return NETPLUG_SEND_OK;
        }
        // The depth is the one left after delivery. With link flow in use, 300 messages still
        // queued turn the link's input off, while 299 do not.
        const int answer = s->inputDepth > kXoffDepth && linkFlow ? NETPLUG_SEND_QUEUED : NETPLUG_SEND_OK;
        cspSessionRelease(s);
        return answer;
    }
    if (!netPlugOKtoSend(s->upper)) {
        queueInput(s, buf);
        askXoffIfDeep(s);
        cspSessionRelease(s);
        return NETPLUG_SEND_OK;
    }
    const int r = netPlugSendData(s->upper, buf);
    // The upper side may end the session from inside the delivery. After that the result no longer
    // matters and only the hold is released.
    if (!cspSessionAlive(s)) {
        cspSessionRelease(s);
        return NETPLUG_SEND_OK;
    }
    switch (r) {
    case NETPLUG_SEND_OK:
        countReceived(s);
        break;
    case NETPLUG_SEND_QUEUED:
        CSP_LOG(ZO_PRINTER_ERROR, "Internal error NETPLUG_SEND_QUEUED\n");
        countReceived(s);
        break;
    case NETPLUG_SEND_ERROR:
        CSP_LOG(ZO_PRINTER_ERROR, "Internal error sending to session client/server\n");
        break;
    case NETPLUG_SEND_NONE:
        CSP_LOG(ZO_PRINTER_WARN,
                "cspSessionDataMsg Message not accepted after test for %s OKtosend IQ depth %d OQ "
                "depth %d \n",
                cspSessionNameOf(s), static_cast<int>(s->inputDepth),
                static_cast<int>(s->outputDepth));
        queueInput(s, buf);
        askXoffIfDeep(s);
        break;
    default:
        CSP_LOG(ZO_PRINTER_WARN, "session returns NETPLUG_SEND_DISCONNECTED\n");
        // The upper side is gone, so the pointer is cleared before the peer is told and the
        // session is destroyed; neither step can then call back into it.
        s->upper = nullptr;
        cspSessionSendDisconnect(s, s->pendingCause);
        cspSessionDestroy(s, CSP_CAUSE_UNSPECIFIED);
        break;
    }
    cspSessionRelease(s);
    return NETPLUG_SEND_OK;
}

// Hands queued input up, oldest first, until the queue is empty or the upper side stops taking it.
// Returns true when the session ended on the way, after which the caller may do no more than
// release its own hold.
bool cspDeliverInput(CspSession *s)
{
    cspSessionHold(s);
    while (s->upper != nullptr && !zoChainEmpty(&s->inputQueue)) {
        CspQueuedMsg *m = cspQueueTake(&s->inputQueue);
        // Message and count leave the queue together before the call up, so code that runs inside
        // that call sees a depth that fits the queue.
        s->inputDepth--;
        const int r = netPlugSendData(s->upper, &m->buf);
        if (!cspSessionAlive(s)) {
            // The message was already off the queue, so it is still freed here after the session
            // has ended.
            cspQueueMsgFree(m);
            cspSessionRelease(s);
            return true;
        }
        if (r == NETPLUG_SEND_OK || r == NETPLUG_SEND_QUEUED) {
            countReceived(s);
            cspQueueMsgFree(m);
            // This message was taken, but the upper side wants no more for now; the rest stays
            // queued for the next flow-on.
            if (r == NETPLUG_SEND_QUEUED) {
                break;
            }
            continue;
        }
        if (r == NETPLUG_SEND_NONE) {
            // Not taken, so it goes back with its count restored and the loop stops. Trying again
            // at once would spin on a closed upper side.
            cspQueueRequeue(&s->inputQueue, m);
            s->inputDepth++;
            break;
        }
        cspQueueMsgFree(m);
        if (r == NETPLUG_SEND_ERROR) {
            CSP_LOG(ZO_PRINTER_ERROR, "Input FC queue releif error\n");
            break;
        }
        s->upper = nullptr;
        cspSessionUpperDisconnected(s, CSP_CAUSE_UNSPECIFIED);
        CSP_LOG(ZO_PRINTER_WARN, "Session disconnected while sending data\n");
        cspSessionRelease(s);
        return true;
    }
    return !cspSessionRelease(s);
}

void cspAskFlow(CspSession *s, bool on)
{
    CspTransport *t = s->transport;
    if (t != nullptr && cspTransportOkToSend(t)) {
        CSP_TRACE("SendSession Flow %s IQ %d OQ %d", on ? "on" : "off",
                  static_cast<int>(s->inputDepth), static_cast<int>(s->outputDepth));
        sendSessionFlow(s, on);
        return;
    }
    // There is room for one owed message, and the latest request wins: an XOFF followed by an XON
    // while the link is closed leaves just the XON to send.
    s->flowMsgOwed = on ? OWED_XON : OWED_XOFF;
    cspScheduleBacklog(s);
}

namespace {

bool runBacklog(CspSession *s, CspTransport *t, bool mayDestroy);

} // namespace

// Runs one session's backlog under holds on session and transport. Returns true when the session
// ended or lost its way down, so the caller must not use it afterwards without a hold of its own.
bool cspRunBacklog(CspSession *s, bool mayDestroy)
{
    CspTransport *t = s->transport;
    if (t == nullptr) {
        // Without a transport there is no backlog to wait on, so the link is taken off whatever
        // list it is still in.
        zoChainIsolate(&s->backlogLink);
        return false;
    }
    cspSessionHold(s);
    cspXportHold(t);
    const bool ended = runBacklog(s, t, mayDestroy);
    cspXportRelease(t);
    // The release stands first on purpose: with the operands swapped, a true ended would skip it
    // and the hold would leak.
    return !cspSessionRelease(s) || ended;
}

namespace {

// Session and transport are held. Sends, the upper side's flow callback
// and a session's end all call out of the layer: either may be gone after.
// True when the run ended the session or lost its way down.
bool runBacklog(CspSession *s, CspTransport *t, bool mayDestroy)
{
    // The owed flow message goes ahead of the data and before the peerFlow test, so a session the
    // peer has stopped can still send its own XOFF or XON.
    if (s->flowMsgOwed != OWED_NONE && cspTransportOkToSend(t)) {
        CSP_TRACE("sendSessionFlow %s signal %d IQ Depth %d OQ Depth %d\n", cspSessionNameOf(s),
                  s->flowMsgOwed == OWED_XON ? 1 : 0, static_cast<int>(s->inputDepth),
                  static_cast<int>(s->outputDepth));
        sendSessionFlow(s, s->flowMsgOwed == OWED_XON);
        s->flowMsgOwed = OWED_NONE;
    }
    // The session leaves the backlog before sending. cspScheduleBacklog ignores a session that is
    // still linked, so the calls below could not otherwise put it back behind the others.
    zoChainIsolate(&s->backlogLink);
    // A stopped session sends no data and stays off the backlog; an XON runs it directly through
    // cspReceiveFlow. A pending disconnect with no output left is let through, since it does not
    // have to wait for the peer's permission to send data.
    if (s->peerFlow != 0 && !(s->disconnectPending && s->outputDepth == 0)) {
        return false;
    }
    bool stopped = false;
    while (s->outputDepth > 0 && cspTransportOkToSend(t)) {
        CspQueuedMsg *m = cspQueueTake(&s->outputQueue);
        s->outputDepth--;
        const int r = cspTransportSend(t, &m->buf);
        if (r == NETPLUG_SEND_OK) {
            cspCountSent(s);
            cspQueueMsgFree(m);
            continue;
        }
        if (r == NETPLUG_SEND_QUEUED) {
            cspCountSent(s);
            cspQueueMsgFree(m);
            // The stack took this message but wants no more. The session goes back on the backlog,
            // and stopped keeps the later steps from sending a disconnect in the same run.
            stopSessionOnly(s, t);
            cspScheduleBacklog(s);
            stopped = true;
            break;
        }
        if (r == NETPLUG_SEND_NONE) {
            // Not taken, still ours: it goes first when the stack wants more.
            cspQueueRequeue(&s->outputQueue, m);
            s->outputDepth++;
            stopSessionOnly(s, t);
            cspScheduleBacklog(s);
            stopped = true;
            break;
        }
        cspQueueMsgFree(m);
        if (r == NETPLUG_SEND_ERROR) {
            CSP_LOG(ZO_PRINTER_ERROR, "Error while sending session backlog");
            cspScheduleBacklog(s);
            stopped = true;
            break;
        }
        CSP_LOG(ZO_PRINTER_ERROR, "Transport disconnected while sending session backlog\n");
        if (!cspXportAlive(t)) {
            return true; // the stack's end took the session along
        }
        if (s->inputDepth > 0 && s->upper != nullptr) {
            cspSessionDelayedDisconnect(s, CSP_CAUSE_UNSPECIFIED);
        } else if (mayDestroy) {
            // mayDestroy matters just here, where the link is lost and no input waits. A pending
            // disconnect that goes out further down ends the session whatever its value.
            cspSessionDestroy(s, s->pendingCause);
        }
        cspXportScheduleDisconnect(t, CSP_CAUSE_UNSPECIFIED);
        return true;
    }
    // The loop ended because the transport closed, not because the queue ran dry, so the session
    // waits for the next relief.
    if (!stopped && s->outputDepth > 0) {
        cspScheduleBacklog(s);
        stopped = true;
    }
    // The disconnect goes out after the last queued message, so the peer gets the data first.
    if (!stopped && s->outputDepth == 0 && s->disconnectPending) {
        if (cspTransportOkToSend(t)) {
            cspSessionSendDisconnect(s, s->pendingCause);
            // A cleared disconnectPending is taken as the sign that the message went out. If it is
            // still set, the session goes back on the backlog and the next run tries again.
            if (!s->disconnectPending) {
                cspSessionDestroy(s, s->pendingCause);
                return true;
            }
            CSP_LOG(ZO_PRINTER_ERROR, "Cannnot send session disconnect after plug says ok to send\n");
        }
        if (s->disconnectPending) {
            cspScheduleBacklog(s);
        }
    }
    // The upper side is restarted when at most one message is left, well below the 301 at which it
    // was told to pause. This comes last because the callback may call back in and end the
    // session.
    if (s->upper != nullptr && s->upper->flow == 0 && s->outputDepth < 2) {
        netPlugSetFlow(s->upper, 1);
    }
    return false;
}

} // namespace

// Flow signal from the upper side. Off at most asks the peer for XOFF. On drains the input queue,
// and if 90 or fewer messages remain, opens the link and then sends the XON that an earlier XOFF
// calls for.
int cspSessionFlow(void *opaque, uint32_t on)
{
    auto *s = static_cast<CspSession *>(opaque);
    if (s == nullptr || !cspSessionAlive(s)) {
        return 0;
    }
    if (!on) {
        askXoffIfDeep(s);
        return 0;
    }
    cspSessionHold(s);
    if (cspDeliverInput(s) || s->inputDepth > kReopenDepth) {
        cspSessionRelease(s);
        return 0;
    }
    if (s->state == CSP_SESSION_DELAYED_DISCONNECT) {
        if (s->inputDepth == 0) {
            CSP_LOG(ZO_PRINTER_NOTICE, "cspSessionFlow Accelerating delayed disconnect\n");
            // With the queue empty the delayed end has nothing left to wait for, so its timer is
            // restarted with a duration of 20000. The timer is checked afterwards because it may
            // not exist even after the start.
            cspSessionStartTimer(s);
            if (s->timer != nullptr) {
                bvEventTimerSetDuration(s->timer, 20000);
                bvEventTimerActivate(s->timer);
            }
        }
        cspSessionRelease(s);
        return 0;
    }
    CspTransport *t = s->transport;
    // The link is shared, so its deepest input queue decides, not this session's: one session at
    // 100 keeps the link as it is although this one has drained.
    if (t != nullptr && t->lower != nullptr && cspDeepestInput(t) <= kLinkOnDepth) {
        if (s->sessionFlow) {
            // Bit 31 marks a channel value, bits 1 to 30 hold the channel and bit 0 means on. A
            // peerId of 5 gives 0x8000000B, the layout that xportFlow takes apart.
            netPlugSetFlow(t->lower, s->peerId * 2 | 0x80000001u);
        } else if (t->lower->flow == 0) {
            netPlugSetFlow(t->lower, 1);
        }
    }
    // Opening the link calls out of the layer, so the session is checked again before the XON is
    // asked for.
    if (cspSessionAlive(s) && s->xoffSent) {
        CSP_TRACE("cspSessionFlow %s IQdepth %d OQ depth %d\n", cspSessionNameOf(s),
                  static_cast<int>(s->inputDepth), static_cast<int>(s->outputDepth));
        cspAskFlow(s, true);
    }
    cspSessionRelease(s);
    return 0;
}

namespace {

void xportFlow(CspTransport *t, uint32_t value);

} // namespace

// Flow signal from the stack below. The magic test turns away a null or foreign pointer before the
// transport is held.
int cspXportFlow(void *opaque, uint32_t value)
{
    auto *t = static_cast<CspTransport *>(opaque);
    if (t == nullptr || t->magic != CSP_TRANSPORT_MAGIC) {
        return 0;
    }
    // A backlog run calls out of the layer (sends, the upper side's flow
    // callback), which may tear the transport down.
    cspXportHold(t);
    xportFlow(t, value);
    cspXportRelease(t);
    return 0;
}

namespace {

void xportFlow(CspTransport *t, uint32_t value)
{
    // Bit 31 clear means the signal concerns the whole link. Zero, meaning off, needs no work
    // here, since senders ask cspTransportOkToSend before they send.
    if ((value & 0x80000000u) == 0) {
        if (value == 0) {
            return;
        }
        CSP_TRACE("cspXportFlow for Legacy Device session onOff = %08x \n", value);
        // Each run takes its session off the backlog; one that goes back on
        // waits for the next relief, so the walk is bounded.
        uint32_t budget = 0;
        for (ZoChain *l = t->backlog.next; l != &t->backlog; l = l->next) {
            budget++;
        }
        // With three sessions waiting there are at most three runs, even if each puts itself back.
        // Openness and emptiness are tested anew each time, because a run can fill the link or end
        // sessions.
        while (budget-- > 0 && cspTransportOkToSend(t) && !zoChainEmpty(&t->backlog)) {
            auto *s = static_cast<CspSession *>(t->backlog.next->payload);
            cspRunBacklog(s, true);
        }
        return;
    }
    // For 0x8000000B the shift and mask give channel 5, and the low bit gives on. The mask also
    // removes the marker bit, which the shift moved to bit 30.
    const uint32_t channel = (value >> 1) & 0x3FFFFFFF;
    const bool on = (value & 1) != 0;
    CSP_TRACE("HVI DEVICE FC on/off = %d channel = %d\n", on ? 1 : 0, static_cast<int>(channel));
    CspSession *s = nullptr;
    for (ZoChain *l = t->sessions.next; l != &t->sessions; l = l->next) {
        auto *c = static_cast<CspSession *>(l->payload);
        if (c->peerId == channel) {
            s = c;
            break;
        }
    }
    if (!on) {
        if (s != nullptr) {
            s->peerFlow = 2;
            if (s->upper != nullptr) {
                netPlugSetFlow(s->upper, 0);
            }
        }
        return;
    }
    if (s != nullptr) {
        // Must come before the backlog run, which returns without sending data while peerFlow is
        // set.
        s->peerFlow = 0;
    }
    if (cspTransportOkToSend(t)) {
        for (ZoChain *l = t->backlog.next; l != &t->backlog; l = l->next) {
            auto *c = static_cast<CspSession *>(l->payload);
            if (c->peerId == channel) {
                cspRunBacklog(c, true);
                // The run unlinks the session and may free it, so the walk must not follow l any
                // further.
                break;
            }
        }
    }
}

} // namespace

// Flow message from the peer. XON clears the stop and runs the backlog at once; any other flag is
// handled as XOFF and also stops the upper side.
void cspReceiveFlow(CspSession *s, uint8_t flag)
{
    if (flag == CSP_FLOW_XON) {
        s->peerFlow = 0;
        cspRunBacklog(s, true);
        return;
    }
    s->peerFlow = 2;
    if (s->upper != nullptr) {
        netPlugSetFlow(s->upper, 0);
    }
}

// The answer to a probe is a flow message with this side's real state, which corrects a peer that
// missed an earlier one. A peer that believes it may send while this side is not ready is reported
// as a session error as well.
void cspReceiveProbe(CspSession *s, uint8_t flag)
{
    CSP_TRACE("Recv session probe msg %08x\n", static_cast<uint32_t>(flag));
    const bool ready = s->upper != nullptr && netPlugOKtoSend(s->upper) &&
                       s->inputDepth < kProbeReadyDepth;
    cspAskFlow(s, ready);
    if (flag == CSP_PROBE_FLOWING && !ready) {
        cspSessionError(s, "Session probe thinkss flow==on, but flow is off\n", true);
    }
}

// Tells the peer whether this side considers itself stopped, so that it can answer with its
// current flow state.
void cspSendProbe(CspSession *s)
{
    CspTransport *t = s->transport;
    if (t == nullptr) {
        return;
    }
    CSP_TRACE("sending session probe %d\n", static_cast<int>(s->ownId));
    const uint32_t words[3] = {
        cspWord(CSP_OP_PROBE, 0, s->peerFlow != 0 ? CSP_PROBE_STOPPED : CSP_PROBE_FLOWING),
        s->ownId, s->peerId};
    // Taken before the send, which may end the session; nothing below reads s again.
    Csp *csp = s->csp;
    cspXportHold(t);
    const int r = cspSendControl(t, words, 3, nullptr, 0);
    if (r >= 0) {
        csp->stats.octlmsgrate++;
    }
    if (r == NETPLUG_SEND_DISCONNECTED) {
        cspXportScheduleDisconnect(t, CSP_CAUSE_UNSPECIFIED);
    }
    cspXportRelease(t);
}
