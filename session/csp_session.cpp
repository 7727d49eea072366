// Sessions: the session table and ids, the name table, binding a session to
// its upper endpoint, the callbacks on that endpoint, and the ways a session
// ends.
#include <cstring>
#include <mutex>

#include "foundation/base/memory.h"
#include "session/csp_internal.h"

namespace {

// Interned names: blocks of 32 words; words 1-30 hold names and word 31
// points to the next block. Word 0 of the first block is the name of a
// session without one. Names are never freed; only registered service
// names and names chosen by this server go in, so the table stays bounded.
constexpr int kBlockWords = 32;
const char *firstNameBlock[kBlockWords];
std::mutex nameMutex;

// Returns one shared copy per distinct name, or null when memory runs out. Equal names yield the
// same pointer, and a caller must not free it. Names longer than CSP_SESSION_NAME_MAX are cut
// before the search, so two long names with the same leading part share an entry.
const char *internName(const char *name, size_t length)
{
    if (length > CSP_SESSION_NAME_MAX) {
        length = CSP_SESSION_NAME_MAX;
    }
    // Held across both search and insertion, so two threads bringing the same new name cannot each
    // add a copy.
    std::lock_guard<std::mutex> lock(nameMutex);
    const char **block = firstNameBlock;
    for (;;) {
        for (int i = 1; i < kBlockWords - 1; i++) {
            // Words fill in order and are never cleared, so the first empty word proves the name
            // is not in the table and is also the place to put it.
            if (block[i] == nullptr) {
                auto *copy = static_cast<char *>(bvMalloc(length + 1));
                if (copy == nullptr) {
                    return nullptr;
                }
                memcpy(copy, name, length);
                copy[length] = 0;
                block[i] = copy;
                return copy;
            }
            // The terminator test rejects longer stored names: looking up "ab" against a stored
            // "abc" matches two characters, but the third is 'c' rather than 0.
            if (strncmp(block[i], name, length) == 0 && block[i][length] == 0) {
                return block[i];
            }
        }
        // The 31st distinct name finds words 1-30 taken and lands in word 1 of a second block.
        // That block comes zeroed, which the search for an empty word relies on.
        if (block[kBlockWords - 1] == nullptr) {
            auto **next = static_cast<const char **>(bvCalloc(kBlockWords, sizeof(char *)));
            if (next == nullptr) {
                return nullptr;
            }
            block[kBlockWords - 1] = reinterpret_cast<const char *>(next);
        }
        block = reinterpret_cast<const char **>(const_cast<char *>(block[kBlockWords - 1]));
    }
}

// Frees the messages from the front and then zeroes the depth here, because cspQueueTake does not
// touch the counter.
void dropQueue(ZoChain *queue, uint32_t *depth, bool traceEach)
{
    while (CspQueuedMsg *m = cspQueueTake(queue)) {
        if (traceEach) {
            CSP_TRACE("Drop session message\n");
        }
        cspQueueMsgFree(m);
    }
    *depth = 0;
}

// Connect callback of the upper endpoint; opaque is the session given to netPlugAttachCallbacks2.
// It first gives the session a transport if it lacks one, then acts on the phase. A dead session
// is answered with 4, as is one that ends while its backlog is being sent.
int sessionConnect(void *opaque, int phase)
{
    auto *s = static_cast<CspSession *>(opaque);
    if (s == nullptr || !cspSessionAlive(s)) {
        return 4;
    }
    Csp *csp = s->csp;
    cspSessionStartTimer(s);
    // The calls below can destroy the session. The hold turns that into freeLater, so s stays
    // readable until the matching release; each return from here on must release once.
    cspSessionHold(s);
    // A session in delayed disconnect has had its transport taken away on purpose and must not be
    // joined to one again.
    if (s->transport == nullptr && s->state != CSP_SESSION_DELAYED_DISCONNECT) {
        CspTransport *t = cspTransportLookup(csp, s->linkHandle);
        if (t == nullptr) {
            CSP_TRACE("datalink disappeared %08x\n", s->linkHandle);
            // With the link gone, input already received may still be handed up. Only if that
            // returns false is the session put into delayed disconnect.
            if (phase == NETPLUG_CONNECT_ACCEPT && cspDeliverInput(s)) {
                cspSessionRelease(s);
                return 0;
            }
            cspSessionDelayedDisconnect(s, CSP_CAUSE_LOWER_GONE);
            cspSessionRelease(s);
            return 0;
        }
        cspSessionJoinTransport(s, t);
        cspScheduleBacklog(s);
    }
    int answer = 0;
    switch (phase) {
    // Queued output goes first, then queued input. Output that cannot be sent yet is only traced
    // and stays queued.
    case NETPLUG_CONNECT_ACCEPT:
        if (s->outputDepth > 0) {
            if (cspRunBacklog(s, true)) {
                answer = 4;
                break;
            }
            if (s->outputDepth > 0) {
                CSP_TRACE("Unable to send session initiate\n");
            }
        }
        if (cspDeliverInput(s)) {
            answer = 4;
            break;
        }
        if (s->inputDepth > 0) {
            CSP_LOG(ZO_PRINTER_WARN, "Unexpected inital FlowControl condition\n");
        }
        // Running the backlog or delivering input may have moved the session to delayed
        // disconnect, and that state must not be overwritten.
        if (s->state != CSP_SESSION_DELAYED_DISCONNECT) {
            s->state = CSP_SESSION_CONNECTED;
        }
        break;
    case NETPLUG_CONNECT_INCOMING:
        s->state = CSP_SESSION_CONNECTED;
        answer = 4;
        break;
    case NETPLUG_CONNECT_OUTGOING:
        // Also reached by a session already in delayed disconnect, whose transport is null; the
        // call then returns at once and keeps the first cause.
        if (s->transport == nullptr || s->transport->lower == nullptr) {
            cspSessionDelayedDisconnect(s, CSP_CAUSE_LOWER_GONE);
            break;
        }
        if (s->outputDepth > 0) {
            const bool ended = cspRunBacklog(s, true);
            if (ended) {
                answer = 4;
                break;
            }
            if (s->outputDepth > 0) {
                CSP_TRACE("Unable to send session initiate, queued destructed==%d\n", 0);
            }
        } else {
            CSP_TRACE("No outgoing connection data to transmit\n");
        }
        // The endpoint may end the session from inside this call, so both outcomes check that it
        // is still alive before touching its state.
        if (s->upper != nullptr && netPlugConnect(s->upper)) {
            if (cspSessionAlive(s)) {
                s->state = CSP_SESSION_CONNECTED;
            }
        } else if (cspSessionAlive(s)) {
            CSP_LOG(ZO_PRINTER_ERROR, "Cannot acknowledge outgoing CSP connection 0x%x\n",
                    s->ownId);
            // Cleared first so that cspSessionDestroy does not send a disconnect to the endpoint
            // that just failed to connect.
            s->upper = nullptr;
            cspSessionDestroy(s, CSP_CAUSE_UNSPECIFIED);
        }
        break;
    case NETPLUG_CONNECT_COMPLETE:
        CSP_LOG(ZO_PRINTER_ERROR, "No connect complete message exists in CSP peer-to-peer dialog\n");
        answer = 4;
        break;
    default:
        answer = 4;
        break;
    }
    cspSessionRelease(s);
    return answer;
}

// The endpoint is already disconnecting, so the pointer is dropped before anything else can call
// back into it.
void sessionDisconnect(void *opaque, uint8_t cause)
{
    auto *s = static_cast<CspSession *>(opaque);
    if (s == nullptr || !cspSessionAlive(s)) {
        return;
    }
    s->upper = nullptr;
    cspSessionUpperDisconnected(s, cause);
}

// Requests for other services are passed down to the transport's lower plug. The session layer
// itself accepts just CSP_OP_DISCONNECT_TRANSPORT, which ends the whole transport and not this
// session alone, and reports done even if there is no transport.
int sessionConfigure(void *opaque, uint32_t serviceId, uint32_t op, uint32_t size, void *arg)
{
    auto *s = static_cast<CspSession *>(opaque);
    if (s == nullptr || !cspSessionAlive(s)) {
        return NETPLUG_CONFIG_NOT_ADDRESSED;
    }
    CspTransport *t = s->transport;
    if (serviceId != sessionPlugServiceId) {
        if (t == nullptr || t->lower == nullptr) {
            return NETPLUG_CONFIG_NOT_ADDRESSED;
        }
        return netPlugConfigure(t->lower, serviceId, op, size, arg);
    }
    if (op != CSP_OP_DISCONNECT_TRANSPORT) {
        return NETPLUG_CONFIG_REFUSED;
    }
    CSP_LOG(ZO_PRINTER_WARN, "Transport stack disconnected per session layer request\n");
    if (t != nullptr) {
        // Keeps the transport valid while its lower plug is detached and disconnected, since that
        // can call back into this layer.
        cspXportHold(t);
        if (NetPlug *lower = cspXportTakeLower(t)) {
            netPlugDisconnect(lower, CSP_CAUSE_UNSPECIFIED);
        }
        cspXportScheduleDisconnect(t, CSP_CAUSE_UNSPECIFIED);
        cspXportRelease(t);
    }
    return NETPLUG_CONFIG_DONE;
}

} // namespace

const char *cspSessionNameOf(const CspSession *s)
{
    return s->name != nullptr ? s->name : "";
}

void cspSessionHold(CspSession *s)
{
    s->busy++;
}

// Returns false if the session was destroyed while held. The last release then frees it, so after
// false the caller may touch s only if it has another hold.
bool cspSessionRelease(CspSession *s)
{
    s->busy--;
    if (s->freeLater) {
        if (s->busy == 0) {
            bvFree(s);
        }
        return false;
    }
    return true;
}

// Moves the buffer's content into a new message at the tail. Returns 1 on success and 0 on
// failure. The depth counter is left to the caller.
int cspQueueMessage(ZoChain *queue, PlugBuff *buf)
{
    auto *m = static_cast<CspQueuedMsg *>(bvCalloc(1, sizeof(CspQueuedMsg)));
    if (m == nullptr || !netPlugTransferBuff(buf, &m->buf)) {
        CSP_LOG(ZO_PRINTER_ERROR, "Failed to transfer session message\n");
        bvFree(m);
        return 0;
    }
    // The payload pointer set here is how cspQueueTake gets from the link back to the message.
    zoChainZero(&m->link, m);
    zoChainInsert(queue->prev, &m->link);
    return 1;
}

void cspQueueRequeue(ZoChain *queue, CspQueuedMsg *m)
{
    // Inserting right after the queue head puts the message at the front, so one that was taken
    // but could not be handled keeps its place in the order.
    zoChainInsert(queue, &m->link);
}

CspQueuedMsg *cspQueueTake(ZoChain *queue)
{
    if (zoChainEmpty(queue)) {
        return nullptr;
    }
    auto *m = static_cast<CspQueuedMsg *>(queue->next->payload);
    zoChainExtract(&m->link);
    return m;
}

void cspQueueMsgFree(CspQueuedMsg *m)
{
    // A message should be taken off its queue before it is freed. One still linked is logged and
    // unlinked, as the chain would otherwise point at freed memory.
    if (!zoChainEmpty(&m->link)) {
        CSP_LOG(ZO_PRINTER_ERROR, "Freeing a chained message\n");
        zoChainExtract(&m->link);
    }
    netPlugReleaseBuff(&m->buf);
    bvFree(m);
}

// Creates a session in state NEW with a table slot and an id, but with no endpoint, transport or
// timer. Returns null when memory or slots run out.
CspSession *cspSessionAlloc(Csp *csp)
{
    auto *s = static_cast<CspSession *>(bvCalloc(1, sizeof(CspSession)));
    if (s == nullptr) {
        return nullptr;
    }
    zoMutexLock(csp->mutex);
    // The search goes round the table from the slot after the last one used. With lastSlot 7 it
    // tries 8, 9 and so on, wraps to 0 and ends at 7, so a slot just freed tends not to be reused
    // at once.
    const uint32_t start = csp->lastSlot & CSP_SESSION_SLOT_MASK;
    uint32_t slot = CSP_SESSION_SLOTS;
    // The start slot is tried last, so that a sole free slot is found.
    for (uint32_t i = 1; i <= CSP_SESSION_SLOTS; i++) {
        const uint32_t c = (start + i) & CSP_SESSION_SLOT_MASK;
        if (csp->sessionTable[c] == nullptr) {
            slot = c;
            break;
        }
    }
    if (slot == CSP_SESSION_SLOTS) {
        zoMutexUnlock(csp->mutex);
        CSP_LOG(ZO_PRINTER_ERROR, "Csp session table full\n");
        bvFree(s);
        return nullptr;
    }
    csp->generation++;
    // The low bits give the slot and the bits from 15 up the generation: slot 5 with generation 3
    // gives 98304 + 5 = 98309. A later session in the same slot thus gets a different id until the
    // generation bits wrap.
    uint32_t id = slot | csp->generation << 15;
    // Zero is kept out of use because cspSessionUnlink sets ownId to 0 for a session that has left
    // the table.
    if (id == 0) {
        // Slot 0 with a generation that wraps to 0 in bits 15-31.
        csp->generation++;
        id = slot | csp->generation << 15;
    }
    s->magic = CSP_SESSION_MAGIC;
    s->state = CSP_SESSION_NEW;
    s->ownId = id;
    s->csp = csp;
    zoChainZero(&s->transportLink, s);
    zoChainZero(&s->backlogLink, s);
    zoChainZero(&s->inputQueue, nullptr);
    zoChainZero(&s->outputQueue, nullptr);
    zoChainZero(&s->allLink, s);
    zoChainInsert(csp->allSessions.prev, &s->allLink);
    csp->sessionTable[slot] = s;
    csp->lastSlot = slot;
    csp->stats.sessiontotal++;
    csp->stats.sessionsCount++;
    csp->stats.sessionrate++;
    zoMutexUnlock(csp->mutex);
    CSP_TRACE("ALLOCATED session %d with id %d\n", static_cast<int>(slot), static_cast<int>(id));
    return s;
}

// An interned name is shared and never freed; otherwise the session owns a copy that
// cspSessionDestroy frees. An empty name leaves the current one in place. If allocation fails the
// name becomes null, which cspSessionNameOf reports as an empty string.
void cspSessionSetName(CspSession *s, const char *name, size_t length, bool intern)
{
    if (name == nullptr || length == 0) {
        return;
    }
    if (length > CSP_SESSION_NAME_MAX) {
        length = CSP_SESSION_NAME_MAX;
    }
    if (intern) {
        s->name = internName(name, length);
    } else {
        bvFree(s->ownedName);
        s->ownedName = static_cast<char *>(bvMalloc(length + 1));
        if (s->ownedName != nullptr) {
            memcpy(s->ownedName, name, length);
            s->ownedName[length] = 0;
        }
        s->name = s->ownedName;
    }
    CSP_TRACE("ALLOC session %d has name of %s\n", static_cast<int>(s->ownId & CSP_SESSION_SLOT_MASK),
              cspSessionNameOf(s));
}

void cspSessionStartTimer(CspSession *s)
{
    // Makes repeated calls harmless: the connect, bind and delayed disconnect paths all call this,
    // and a running timer is kept. Without an I/O scheduler no timer is started.
    if (s->timer != nullptr || s->csp->ioSched == nullptr) {
        return;
    }
    s->timer = bvEventTimerStart(bvIOSchedTimerObj(s->csp->ioSched), bvEventTimeMkDuration(5, 0),
                                 cspSessionTimeout, s, 0, 1);
}

// Ties the session to its endpoint, directly or through a queue plug depending on binding. Returns
// 1 on success, 0 on failure.
int setupCspSession(CspSession *s, NetPlug *endpoint, uint32_t binding, int startTimer)
{
    Csp *csp = s->csp;
    NetPlug *upper = endpoint;
    if (endpoint == nullptr) {
        return 0;
    }
    if (binding == CSP_BIND_GIVEN_QPLUG || binding == CSP_BIND_NEW_QPLUG) {
        if (csp->qplugSched == nullptr) {
            CSP_LOG(ZO_PRINTER_ERROR, "CSP has no configured qplug scheduler\n");
            return 0;
        }
        if (binding == CSP_BIND_NEW_QPLUG) {
            NetPlug *slot = endpoint;
            if (QPlugConstruct(nullptr, &slot) == nullptr) {
                CSP_LOG(ZO_PRINTER_ERROR, "setupCspSession failed to allocate Qplug\n");
                return 0;
            }
            // For a new queue plug, the callbacks go on its destination plug rather than on the
            // endpoint itself. A given queue plug is used as passed in.
            if (QPlugGetDestPlug(endpoint, &upper) != 0) {
                CSP_LOG(ZO_PRINTER_ERROR, "CSP cannot acquire Q destination plug\n");
                return 0;
            }
        }
        if (QPlugConfigureParms(upper, csp->qplugSched, nullptr, 0) != 0) {
            CSP_LOG(ZO_PRINTER_ERROR, "Session manager failed to  configure Queueplug\n");
            return 0;
        }
    }
    if (!netPlugAttachCallbacks2(upper, s, cspSessionData, cspSessionFlow, sessionDisconnect,
                                 sessionConnect, sessionConfigure, sessionPlugServiceId)) {
        CSP_LOG(ZO_PRINTER_ERROR, "Failed to setup session plug callbacks\n");
        return 0;
    }
    // Set only after the callbacks are attached. After a failed setup upper is still null, so the
    // destroy in cspSessionAllocAndBind does not disconnect the caller's endpoint.
    s->upper = upper;
    if (startTimer) {
        cspSessionStartTimer(s);
    }
    return 1;
}

CspSession *cspSessionAllocAndBind(Csp *csp, NetPlug *endpoint, uint32_t binding, int startTimer)
{
    CspSession *s = cspSessionAlloc(csp);
    if (s == nullptr) {
        CSP_LOG(ZO_PRINTER_ERROR, "Cannot allocate session\n");
        return nullptr;
    }
    if (!setupCspSession(s, endpoint, binding, startTimer)) {
        CSP_LOG(ZO_PRINTER_ERROR, "Failed to setup internal session bindings\n");
        cspSessionDestroy(s, CSP_CAUSE_UNSPECIFIED);
        return nullptr;
    }
    return s;
}

// Places the session at the tail of the transport's list. The link handle is copied along with the
// pointer, under the mutex, so the two change together.
void cspSessionJoinTransport(CspSession *s, CspTransport *t)
{
    zoMutexLock(s->csp->mutex);
    s->transport = t;
    s->linkHandle = t->linkHandle;
    zoChainTransfer(t->sessions.prev, &s->transportLink);
    zoMutexUnlock(s->csp->mutex);
}

int cspSessionConfigDisconnectTransport(NetPlug *endpoint, uint8_t cause)
{
    uint32_t words[2] = {CSP_DISCONNECT_TRANSPORT_WORD, cause};
    return netPlugConfigure(endpoint, sessionPlugServiceId, CSP_OP_DISCONNECT_TRANSPORT,
                            sizeof(words), words);
}

void cspSessionError(CspSession *s, const char *text, bool fromPeer)
{
    CSP_LOG(ZO_PRINTER_ERROR, "CSP-SESSION-ERROR %s, %s\n", cspSessionNameOf(s), text);
    // What a peer makes happen is never fatal, whatever the switch says.
    if (s->csp->fatalerror && !fromPeer) {
        ZO_TRACE_CORE("CSP-SESSION-ERROR %s, %s\n", cspSessionNameOf(s), text);
    }
}

// Takes the session off its transport, the backlog and the table, and drops unsent output. Input
// and the upper endpoint are left alone. Call it with csp->mutex held, as both callers here do.
void cspSessionUnlink(CspSession *s)
{
    zoChainIsolate(&s->transportLink);
    zoChainIsolate(&s->backlogLink);
    dropQueue(&s->outputQueue, &s->outputDepth, false);
    s->transport = nullptr;
    // This can run twice, first for delayed disconnect and then for destroy. The second time ownId
    // is 0 and selects slot 0, which may belong to another session, hence the comparison before
    // clearing.
    CspSession **slot = &s->csp->sessionTable[s->ownId & CSP_SESSION_SLOT_MASK];
    if (*slot == s) {
        *slot = nullptr;
    }
    s->ownId = 0;
    s->peerId = 0;
}

// Ends the session at once, telling the endpoint if it is still attached. A second call finds the
// magic changed and returns, so nested calls during teardown do no harm while the memory is held.
void cspSessionDestroy(CspSession *s, uint8_t cause)
{
    if (s == nullptr || !cspSessionAlive(s)) {
        return;
    }
    Csp *csp = s->csp;
    if (s->traceFlags & 0x08) {
        CSP_LOG(ZO_PRINTER_NOTICE, "csp session destruct %s %x:%x msgs:%d\n", cspSessionNameOf(s),
                s->ownId, s->peerId, static_cast<int>(s->sent));
    }
    if (s->service != nullptr) {
        s->service->stats.sessions--;
    }
    if (s->disconnectOwed && s->transport != nullptr && s->transport->lower != nullptr &&
        cause != CSP_CAUSE_HEARTBEAT && cause != CSP_CAUSE_CONNECT_TIMEOUT) {
        CSP_TRACE("Destroying session without sending disconnect, cause:%d\n", cause);
    }
    // Marked dead first: whatever the disconnect below calls back finds it
    // gone.
    s->magic = 0x0BADF00D;
    if (NetPlug *upper = s->upper) {
        // Cleared before the call so that a callback from the endpoint finds no plug to disconnect
        // a second time.
        s->upper = nullptr;
        netPlugDisconnect(upper, cause);
    }
    dropQueue(&s->inputQueue, &s->inputDepth, true);
    zoMutexLock(csp->mutex);
    bvEventTimerDestruct(s->timer);
    s->timer = nullptr;
    cspSessionUnlink(s);
    zoChainIsolate(&s->allLink);
    csp->stats.sessionsCount--;
    zoMutexUnlock(csp->mutex);
    bvFree(s->ownedName);
    s->ownedName = nullptr;
    s->name = nullptr;
    // Someone up the call chain still holds the session; the last cspSessionRelease frees it.
    if (s->busy > 0) {
        s->freeLater = 1;
    } else {
        bvFree(s);
    }
}

// Cuts the session off from its transport but keeps the endpoint and the queued input, so that
// received data can still be read. The first cause given is kept; later calls change nothing.
void cspSessionDelayedDisconnect(CspSession *s, uint8_t cause)
{
    if (s->state == CSP_SESSION_DELAYED_DISCONNECT) {
        return;
    }
    CSP_TRACE("csp session entering delayed disconnect\n");
    zoMutexLock(s->csp->mutex);
    cspSessionUnlink(s);
    zoMutexUnlock(s->csp->mutex);
    s->state = CSP_SESSION_DELAYED_DISCONNECT;
    s->inputWatchdog = 0;
    s->delayedCause = cause;
    // The session timer is what ends it.
    cspSessionStartTimer(s);
}

// Tries to tell the peer that the session ends. On return disconnectPending says whether the
// caller must keep the session for a later try from the backlog. The caller should hold the
// session, since sending can end the transport and the session with it.
void cspSessionSendDisconnect(CspSession *s, uint8_t cause)
{
    s->pendingCause = cause;
    // Nothing is owed once a disconnect has been sent or the peer's own has arrived.
    if (!s->disconnectOwed) {
        s->disconnectPending = 0;
        return;
    }
    CspTransport *t = s->transport;
    if (t == nullptr || t->lower == nullptr) {
        s->disconnectPending = 0;
        return;
    }
    if (!cspTransportOkToSend(t)) {
        CSP_TRACE("CSP delayed disconnect\n");
        s->disconnectPending = 1;
        cspScheduleBacklog(s);
        return;
    }
    // Built before sending, while both ids are still set; cspSessionUnlink clears them.
    const uint32_t words[3] = {cspWord(CSP_OP_DISCONNECT, cause), s->ownId, s->peerId};
    cspXportHold(t);
    const int r = cspSendControl(t, words, 3, nullptr, 0);
    if (!cspXportRelease(t)) {
        s->disconnectPending = 0; // the stack's end took the session along
        return;
    }
    // A queued message counts as sent. Clearing disconnectOwed ensures that a later call does not
    // send a second one.
    if (r == NETPLUG_SEND_OK || r == NETPLUG_SEND_QUEUED) {
        s->state = CSP_SESSION_DELAYED_DISCONNECT;
        s->disconnectOwed = 0;
        s->disconnectPending = 0;
        s->csp->stats.octlmsgrate++;
    } else if (r == NETPLUG_SEND_DISCONNECTED) {
        s->disconnectPending = 0;
        cspXportScheduleDisconnect(t, CSP_CAUSE_UNSPECIFIED);
    }
}

// The endpoint is gone, but output it wrote earlier should still reach the peer. With output
// queued the disconnect waits behind it in the backlog; otherwise it is sent now.
void cspSessionUpperDisconnected(CspSession *s, uint8_t cause)
{
    s->upper = nullptr;
    cspSessionHold(s);
    if (s->transport != nullptr && s->state != CSP_SESSION_DELAYED_DISCONNECT) {
        if (s->outputDepth > 0) {
            s->disconnectPending = 1;
            s->pendingCause = cause;
            cspScheduleBacklog(s);
        } else {
            cspSessionSendDisconnect(s, cause);
        }
    }
    // No retry is outstanding, so the session can go. If the transport's end already destroyed it,
    // this call returns at once, and the hold above keeps that check valid.
    if (!s->disconnectPending) {
        cspSessionDestroy(s, cause);
    }
    cspSessionRelease(s);
}

// The peer has ended the session, so no disconnect goes back. If the endpoint still has input
// waiting, the session lingers for it to be read; otherwise it is destroyed now.
void cspSessionReceiveDisconnect(CspSession *s, uint8_t cause)
{
    s->disconnectOwed = 0;
    if (s->upper != nullptr && s->inputDepth > 0) {
        CSP_TRACE("Schedule session delayed disconnect\n");
        cspSessionDelayedDisconnect(s, CSP_CAUSE_UNSPECIFIED);
    } else {
        cspSessionDestroy(s, cause);
    }
}
