/*
 * Carries plug traffic between a worker thread and the I/O thread through pairs of joined halves,
 * found and locked by handle. Both halves start with direct callbacks; binding one to a scheduler
 * turns calls from the other side into messages, which processPlugQueue() delivers on the I/O
 * thread, while calls the other way run straight through under the pair's lock. Data its receiver
 * cannot take is parked on the receiving half, and counts and flow signals hold the worker back.
 * checkPlugQueue() retries parked data and destroys pairs closed on both sides. The service must
 * be initialised before a pair is built.
 */
#include "net/queued_plug.h"

#include <cstring>
#include <mutex>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "mechs/handle_police.h"
#include "net/net_plug_service.h"

#define QP_TRACE(level, ...) ZO_TRACE(sessionLinkSupport_level, level, __VA_ARGS__)

// One count for all schedulers. It goes up when a message finds its pending queue empty, even if
// that scheduler has no wake function.
std::atomic<uint32_t> qSchedWakeupCounter{0};

namespace {

// Indexed by holder number, so a name must stay at its position: holder 12 reads "syncCmdWrite".
// The size follows QPLUG_HOLDER_MAX, and an entry missing at the end would be a null pointer
// handed to the trace.
constexpr const char *kHolderNames[QPLUG_HOLDER_MAX + 1] = {
    "not-locked",
    "rawQplugData",
    "rawQplugFlow",
    "rawQplugConnect",
    "rawQplugDisconnect",
    "unused",
    "unused",
    "unused",
    "syncCmdDestruct",
    "suspendInCmd",
    "syncCmdAlive",
    "syncCmdSetTimeout",
    "syncCmdWrite",
    "unused",
    "syncCmdCanWrite",
    "syncCmdCanREad",
    "syncCmdAbort",
    "unused",
    "syncCmdReadInternal",
    "syncCmdGroupPollEvent",
    "unused",
    "syncCmdGroupExtractMember",
    "syncCmdGroupNextMember",
    "unused",
    "syncCmdGroupSetWriteEvent",
    "unused",
    "unused",
    "unused",
    "unused",
    "unused",
    "processPlugQueue(discWhileSend)",
    "processPlugQueue()",
    "unused",
    "unused",
    "unused",
    "unused",
};

// Registry of the built pairs, in which checkPlugQueue() looks for closed ones. The mutex covers
// the chain and the staleCount of the pairs on it; the two counters are atomic so that they can be
// read without it.
struct PairPool {
    ZoMutex *mutex;
    ZoChain pairs;
    std::atomic<uint32_t> built;
    std::atomic<uint32_t> destroyed;
};

std::mutex serviceMutex;
// Keeps its value through a shutdown, so a restart does not register the service a second time.
uint32_t serviceId = 0;
bool serviceUp = false;
// Null while the service is down, and then lookups, locks and QPlugConstruct() fail. It is atomic
// because those calls read it without serviceMutex.
std::atomic<ZoHandleMgr *> qplugHandleMgr{nullptr};
PairPool pairPool;

// For trace text only: where pointers have 64 bits the upper half is lost, so 0x7f0012345678
// prints as 12345678.
unsigned low32(const void *p)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

ZoHandleMgr *handleMgr()
{
    return qplugHandleMgr.load(std::memory_order_acquire);
}

// Only the low byte holds the kind, because a disconnect carries its cause in the next one.
// Compare kinds through this function, not through the whole type.
uint32_t kindOf(const QPlugMsg *m)
{
    return m->type & 0xFF;
}

// The pair behind a handle while it lives. Only the I/O thread destroys
// pairs, so on that thread the answer holds until its next plug call.
QPlug *livePair(ZoHandle handle)
{
    ZoHandleMgr *mgr = handleMgr();
    return mgr != nullptr ? static_cast<QPlug *>(zoHandleLookup(mgr, handle)) : nullptr;
}

// Compares addresses and does not read qp, so it may be asked about a pair that has been freed.
// The handle must be copied out of the pair before the call that might destroy it.
bool pairLives(const QPlug *qp, ZoHandle handle)
{
    return livePair(handle) == qp;
}

// The result of the lock is dropped, so the caller must already know that the pair lives.
void lockPair(QPlug *qp, uint32_t holder)
{
    qPlugLock(qp->handle, holder);
}

void unlockPair(QPlug *qp)
{
    qPlugUnlock(qp->handle);
}

// ---- messages ----

QPlugMsg *msgNew(uint32_t type, QPlugHalf *dest, QPlugHalf *src)
{
    auto *m = static_cast<QPlugMsg *>(bvCalloc(1, sizeof(QPlugMsg)));
    if (m == nullptr) {
        return nullptr;
    }
    m->magic = QPLUG_MSG_MAGIC;
    m->type = type;
    // The receiving half decides which queue is used. enqueue() does not check the pointer, so the
    // half must be bound by now: bind() stores the scheduler before it installs the queued
    // callbacks, and qConfigure() tests it.
    m->sched = dest->sched.load(std::memory_order_acquire);
    m->dest = dest;
    m->src = src;
    // Travels with the message so that deliver() can ask whether the pair still lives without
    // reading dest, which points into that pair.
    m->pairHandle = dest->pair->handle;
    zoChainZero(&m->link, m);
    return m;
}

void msgRecycle(QPlugMsg *m)
{
    if (kindOf(m) > QPLUG_MSG_CONFIGURE) {
        QP_TRACE(ZO_PRINTER_ERROR, "Recycling unknown message type, storage lost\n");
    }
    // The buffer goes with its message. A delivery that has to keep the data parks the whole
    // message instead of recycling it.
    netPlugReleaseBuff(&m->buf);
    m->magic = QPLUG_MSG_RECYCLED;
    bvFree(m);
}

// Appends the message to its scheduler's queue; only a message that finds
// the queue empty wakes the I/O thread, later ones ride on that wake-up.
void enqueue(QPlugMsg *m)
{
    // Copied out first: once the mutex is released, the I/O thread may deliver and free the
    // message.
    QPlugScheduler *sched = m->sched;
    // Counted before the message becomes visible, or deliver() could subtract it before it was
    // added.
    m->dest->queuedCount.fetch_add(1, std::memory_order_relaxed);
    zoMutexLock(sched->queueMutex);
    const bool wasEmpty = zoChainEmpty(&sched->pending) != 0;
    zoChainInsert(sched->pending.prev, &m->link);
    zoMutexUnlock(sched->queueMutex);
    // Decided under the mutex but acted on after it, so the wake function does not hold up other
    // senders. Three messages on an idle queue give one wake-up; a fourth that arrives after those
    // moved to the processing chain gives another.
    if (wasEmpty) {
        qSchedWakeupCounter.fetch_add(1, std::memory_order_relaxed);
        if (sched->wake != nullptr) {
            sched->wake(sched->wakeArg);
        }
    }
}

// Takes every message still queued for the half out of its scheduler.
void purgeQueued(QPlugHalf *half)
{
    QPlugScheduler *sched = half->sched.load(std::memory_order_acquire);
    if (sched == nullptr) {
        return;
    }
    // Matches are gathered on a local chain and recycled after the mutex is released, so senders
    // wait only for the walk. A message being delivered at this moment is on neither chain and
    // stays with deliver().
    ZoChain gone;
    zoChainZero(&gone, nullptr);
    zoMutexLock(sched->queueMutex);
    for (ZoChain *head : {&sched->pending, &sched->processing}) {
        ZoChain *link = zoChainNext(head);
        while (link != head) {
            // Read before the extraction below, which relinks the message onto the other chain.
            ZoChain *next = zoChainNext(link);
            if (static_cast<QPlugMsg *>(zoChainPayload(link))->dest == half) {
                zoChainExtract(link);
                zoChainInsert(gone.prev, link);
            }
            link = next;
        }
    }
    zoMutexUnlock(sched->queueMutex);
    while (!zoChainEmpty(&gone)) {
        msgRecycle(static_cast<QPlugMsg *>(zoChainPayload(zoChainExtract(zoChainNext(&gone)))));
    }
}

// Keeps a copy of the receiver's flow state in the half, where queuedData() can read it on the
// worker's thread without touching the receiver's endpoint. A half without an endpoint counts as
// closed. It has to be repeated after calls that may change the receiver's flow.
void refreshReceiverFlow(QPlugHalf *half)
{
    NetPlug *e = half->endpoint.load(std::memory_order_relaxed);
    half->receiverFlow.store(e != nullptr ? static_cast<uint32_t>(netPlugOKtoSend(e)) : 0,
                             std::memory_order_relaxed);
}

// ---- backlog (I/O thread) ----

void backlogListJoin(QPlugHalf *half)
{
    // An isolated link means that the half is not listed, so a half is on the list at most once.
    // The sweep count restarts at 0 only when it really joins.
    if (zoChainEmpty(&half->backlogLink)) {
        QPlugScheduler *sched = half->sched.load(std::memory_order_relaxed);
        half->sweepCount = 0;
        if (sched != nullptr) {
            zoChainInsert(sched->backlogList.prev, &half->backlogLink);
        }
    }
}

void park(QPlugHalf *half, QPlugMsg *m)
{
    // dataCount stays as it is: queuedData() counted this message, and it is still waiting.
    zoChainInsert(half->backlog.prev, &m->link);
    half->backlogCount++;
    backlogListJoin(half);
}

// A refused message goes back in front, ahead of those parked after it.
void parkFront(QPlugHalf *half, QPlugMsg *m)
{
    zoChainInsert(&half->backlog, &m->link);
    half->backlogCount++;
    // drainBacklog() took the message off this count before trying to send it, so it is added
    // again.
    half->dataCount.fetch_add(1, std::memory_order_relaxed);
    backlogListJoin(half);
}

void recycleBacklog(QPlugHalf *half)
{
    while (!zoChainEmpty(&half->backlog)) {
        msgRecycle(static_cast<QPlugMsg *>(zoChainPayload(zoChainExtract(zoChainNext(&half->backlog)))));
    }
    half->backlogCount = 0;
    // Takes the half off its scheduler's backlog list too, because pairDestruct() goes on to free
    // the memory the link lies in.
    zoChainIsolate(&half->backlogLink);
}

// ---- endpoints left behind ----
//
// An endpoint that outlives its pair (its module still holds the other end)
// gets callbacks that answer for a pair that is gone: a send is answered 4,
// so the sender's plug layer frees both ends and the module learns of it.

int defunctData(void *, PlugBuff *)
{
    return NETPLUG_SEND_DISCONNECTED;
}

int defunctFlow(void *, uint32_t)
{
    return 0;
}

void defunctDisconnect(void *, uint8_t) {}

int defunctConnect(void *, int)
{
    return NETPLUG_SEND_DISCONNECTED;
}

int defunctConfigure(void *, uint32_t, uint32_t, uint32_t, void *)
{
    return NETPLUG_CONFIG_NOT_ADDRESSED;
}

// Gives the defunct callbacks a non-null argument, which they ignore.
int defunctOpaque;

void detachEndpoint(QPlugHalf *half)
{
    // Taken out in one step, so the pair has let go of the endpoint before its callbacks are
    // replaced.
    NetPlug *e = half->endpoint.exchange(nullptr, std::memory_order_acq_rel);
    if (e != nullptr && e->state != NETPLUG_STATE_FREED) {
        netPlugAttachCallbacks(e, &defunctOpaque, defunctData, defunctFlow, defunctDisconnect,
                               defunctConnect, defunctConfigure);
    }
}

// ---- pairs ----

// Destroys the pair once: a second call finds its handle withdrawn. Runs on
// the I/O thread, without the pair's lock.
void pairDestruct(QPlug *qp, int loc)
{
    ZoHandleMgr *mgr = handleMgr();
    if (qp == nullptr || qp->magic != QPLUG_MAGIC) {
        QP_TRACE(ZO_PRINTER_ERROR, "qPlugPairDestruct: defunct Qplug ignored\n");
        return;
    }
    // Withdrawing the handle comes first and decides who destroys the pair. From here on
    // livePair() no longer finds it, so pairLives() answers false to callers further up the stack,
    // and they know not to touch the pair again.
    if (mgr == nullptr || zoHandleLookup(mgr, qp->handle) != qp ||
        zoHandleDestruct(mgr, qp->handle) != qp) {
        return;
    }
    // The loc number tells the call sites apart: 1 and 9 are in rawData(), 2 and 3 in
    // rawConnect(), 4 in rawDisconnect(), 5 in deliverData(), 6 and 7 in deliver(), 8 in
    // checkPlugQueue().
    QP_TRACE(ZO_PRINTER_INFO, "QplugHandleDestruct %08x, loc:%d\n", qp->handle, loc);
    // Both halves lie inside the block that is freed below, so pointers to them have to go: those
    // in queued messages, the link on the backlog list, and the callback argument of an endpoint
    // that a module still holds.
    for (QPlugHalf *half : {&qp->a, &qp->b}) {
        purgeQueued(half);
        recycleBacklog(half);
        if (NetPlug *e = half->endpoint.load(std::memory_order_relaxed)) {
            QP_TRACE(ZO_PRINTER_WARN, "Disconnecting Qplug while netPlug %08x is still present\n",
                     low32(e));
            detachEndpoint(half);
        }
        half->magic = 0;
    }
    // Another thread may be adding its new pair to the chain in QPlugConstruct().
    zoMutexLock(pairPool.mutex);
    zoChainIsolate(&qp->poolLink);
    zoMutexUnlock(pairPool.mutex);
    pairPool.destroyed.fetch_add(1, std::memory_order_relaxed);
    qp->magic = 0;
    bvFree(qp);
}

// ---- callbacks ----

int queuedData(void *opaque, PlugBuff *buf);
int queuedFlow(void *opaque, uint32_t on);
void queuedDisconnect(void *opaque, uint8_t cause);
int queuedConnect(void *opaque, int phase);
int rawData(void *opaque, PlugBuff *buf);
int rawFlow(void *opaque, uint32_t on);
void rawDisconnect(void *opaque, uint8_t cause);
int rawConnect(void *opaque, int phase);
int qConfigure(void *opaque, uint32_t service, uint32_t op, uint32_t size, void *arg);

// Null and a wrong magic both give null; the caller then picks the answer that fits its own
// callback.
QPlugHalf *checkedHalf(void *opaque, const char *badPointer)
{
    auto *half = static_cast<QPlugHalf *>(opaque);
    if (half == nullptr) {
        QP_TRACE(ZO_PRINTER_ERROR, "Trying to lock nonexistent Qplug\n");
        return nullptr;
    }
    if (half->magic != QPLUG_HALF_MAGIC) {
        QP_TRACE(ZO_PRINTER_ERROR, "%s", badPointer);
        return nullptr;
    }
    return half;
}

// The half across the endpoint's pair, when the endpoint is on a queued
// plug at all.
QPlugHalf *halfBehind(NetPlug *endpoint, bool trace)
{
    // A module holds one end of a plug, and the half is the callback argument of the opposite end.
    // The way therefore leads from the endpoint to its peer and on to the peer's opaque.
    NetPlug *peer = endpoint != nullptr && endpoint->state != NETPLUG_STATE_FREED ? endpoint->peer
                                                                                  : nullptr;
    if (peer == nullptr || peer->opaque == nullptr) {
        if (trace) {
            QP_TRACE(ZO_PRINTER_ERROR, "QPLUG not properly bound\n");
        }
        return nullptr;
    }
    auto *half = static_cast<QPlugHalf *>(peer->opaque);
    // The callback is compared first: only with qConfigure() installed is the opaque known to be a
    // half, and only then may its magic be read.
    if (peer->configure != qConfigure || half->magic != QPLUG_HALF_MAGIC) {
        if (trace) {
            QP_TRACE(ZO_PRINTER_ERROR, "Not a qplug pair\n");
        }
        return nullptr;
    }
    return half;
}

// Queued callbacks: on the endpoint facing the worker module, run on the
// worker, which holds the pair's lock. S is the half, D the other one.

int queuedData(void *opaque, PlugBuff *buf)
{
    auto *s = static_cast<QPlugHalf *>(opaque);
    QPlugHalf *d = s->other;
    if (d == nullptr || d->magic != QPLUG_HALF_MAGIC) {
        QP_TRACE(ZO_PRINTER_ERROR, "Sending data to stale Qplug pair\n");
        s->endpoint.store(nullptr, std::memory_order_relaxed);
        return NETPLUG_SEND_DISCONNECTED;
    }
    // With the far side closed, this side closes as well. Only the I/O thread destroys pairs, so
    // the worker just leaves both endpoints empty and checkPlugQueue() collects the pair on a
    // later sweep.
    if (d->endpoint.load(std::memory_order_acquire) == nullptr) {
        // The plug layer frees this side on 4.
        s->endpoint.store(nullptr, std::memory_order_relaxed);
        return NETPLUG_SEND_DISCONNECTED;
    }
    QPlugMsg *m = msgNew(QPLUG_MSG_DATA, d, s);
    if (m == nullptr) {
        QP_TRACE(ZO_PRINTER_ERROR, "Qplug unable to allocate data buffer\n");
        return NETPLUG_SEND_ERROR;
    }
    if (!netPlugTransferBuff(buf, &m->buf)) {
        QP_TRACE(ZO_PRINTER_ERROR, "Unable to transfer buffer into Qplug Queue\n");
        msgRecycle(m);
        return NETPLUG_SEND_ERROR;
    }
    // Counted before it is queued, since delivery subtracts it on another thread. fetch_add
    // returns the old value, hence the 1: with 4 messages waiting, count becomes 5.
    const uint32_t count = d->dataCount.fetch_add(1, std::memory_order_relaxed) + 1;
    enqueue(m);
    // Both answers mean that the message was taken. NETPLUG_SEND_QUEUED only asks the sender to
    // pause until flow on, so it must not send the same message again.
    if (count <= QPLUG_DATA_HIGH && d->receiverFlow.load(std::memory_order_relaxed) != 0) {
        return NETPLUG_SEND_OK;
    }
    QP_TRACE(ZO_PRINTER_INFO, "QPLUG FULL\n");
    return NETPLUG_SEND_QUEUED;
}

// Control messages share the queue with data and keep their order within it, but they do not count
// in dataCount and do not wait for data that is parked. False means that the far side is closed or
// that no message could be allocated.
bool queueControl(QPlugHalf *s, uint32_t type)
{
    QPlugHalf *d = s->other;
    if (d->endpoint.load(std::memory_order_acquire) == nullptr) {
        QP_TRACE(ZO_PRINTER_ERROR,
                 "Cannot queue control op, destination plug already disconnected\n");
        return false;
    }
    QPlugMsg *m = msgNew(type, d, s);
    if (m == nullptr) {
        QP_TRACE(ZO_PRINTER_ERROR, "Qplug cannot queue control operation\n");
        return false;
    }
    enqueue(m);
    return true;
}

int queuedFlow(void *opaque, uint32_t on)
{
    // Only bit 0 of the value says on or off.
    queueControl(static_cast<QPlugHalf *>(opaque), (on & 1) ? QPLUG_MSG_FLOW_ON : QPLUG_MSG_FLOW_OFF);
    return 0;
}

int queuedConnect(void *opaque, int phase)
{
    auto *s = static_cast<QPlugHalf *>(opaque);
    // The two accepted phases differ only in their trace line; both queue the same message.
    if (phase == NETPLUG_CONNECT_ACCEPT) {
        QP_TRACE(ZO_PRINTER_INFO, "phase==CONNECT_ACCEPT\n");
    } else if (phase == NETPLUG_CONNECT_OUTGOING) {
        QP_TRACE(ZO_PRINTER_INFO, "phase==CONNECT_OUTGOING\n");
    } else {
        QP_TRACE(ZO_PRINTER_ERROR, "Not a lower plug\n");
        return NETPLUG_SEND_NONE;
    }
    // Zero says only that the request is queued. The far endpoint is connected later, when
    // deliver() reaches the message.
    return queueControl(s, QPLUG_MSG_CONNECT) ? 0 : NETPLUG_SEND_DISCONNECTED;
}

void queuedDisconnect(void *opaque, uint8_t cause)
{
    auto *s = static_cast<QPlugHalf *>(opaque);
    QP_TRACE(ZO_PRINTER_INFO, "protectedQPlugDisconnect 0x%x\n", s->pair->handle);
    // The plug layer frees this side right after, so the half lets go of
    // it before the I/O thread can see the message. A far side that is gone
    // already leaves a pair with both halves closed, which the sweep takes.
    s->endpoint.store(nullptr, std::memory_order_release);
    QPlugHalf *d = s->other;
    if (d->endpoint.load(std::memory_order_acquire) != nullptr) {
        queueControl(s, static_cast<uint32_t>(cause) << 8 | QPLUG_MSG_DISCONNECT);
    }
}

// Sends the half's parked messages to its receiver in order while it takes
// them. A message it refuses (3) goes back in front and waits for the next
// flow on. False when the pair went away meanwhile.
bool drainBacklog(QPlugHalf *s)
{
    QPlug *qp = s->pair;
    // Copied now, because a send below may end with the pair freed.
    const ZoHandle handle = qp->handle;
    while (!zoChainEmpty(&s->backlog)) {
        NetPlug *e = s->endpoint.load(std::memory_order_relaxed);
        if (e == nullptr || !netPlugOKtoSend(e)) {
            break;
        }
        if (s->backlogCount == 0) {
            QP_TRACE(ZO_PRINTER_ERROR, "QPlugError %s\n", "The backlog chain should not be zero\n");
        }
        // Unlinked and taken off both counts before the send: the receiver may give flow from
        // inside that call and come back here through flowOn(), where it must not find this
        // message again.
        auto *m = static_cast<QPlugMsg *>(zoChainPayload(zoChainExtract(zoChainNext(&s->backlog))));
        s->backlogCount--;
        s->dataCount.fetch_sub(1, std::memory_order_relaxed);
        const int r = netPlugSendData(e, &m->buf);
        if (!pairLives(qp, handle)) {
            msgRecycle(m);
            return false;
        }
        refreshReceiverFlow(s);
        if (r == NETPLUG_SEND_OK) {
            msgRecycle(m);
            continue;
        }
        // Only a refused message is kept. After the other results it is recycled, and anything but
        // NETPLUG_SEND_OK ends the loop, leaving the rest parked in order.
        if (r == NETPLUG_SEND_NONE) {
            QP_TRACE(ZO_PRINTER_WARN, "OOPS, we need to pushback this message (parked again) \n");
            parkFront(s, m);
        } else {
            if (r == NETPLUG_SEND_DISCONNECTED) {
                s->endpoint.store(nullptr, std::memory_order_release);
                QP_TRACE(ZO_PRINTER_ERROR, "plug should not disconnect while sending Flow control\n");
            }
            msgRecycle(m);
        }
        break;
    }
    // With nothing parked, the half needs no further attention from the sweep.
    if (zoChainEmpty(&s->backlog)) {
        zoChainIsolate(&s->backlogLink);
    }
    return true;
}

// Flow on from the half's receiver: what waited goes first, then the worker
// across the pair may send again when the queue towards the receiver is
// short enough.
void flowOn(QPlugHalf *s)
{
    QPlug *qp = s->pair;
    // The pair is gone, and both qp and s with it, so nothing below may run.
    if (!drainBacklog(s)) {
        return;
    }
    lockPair(qp, QPLUG_HOLDER_RAW_FLOW);
    // Read under the lock, because the worker may have disconnected while the backlog was being
    // sent.
    NetPlug *de = s->other->endpoint.load(std::memory_order_relaxed);
    // dataCount covers queued and parked messages alike. Stopping is judged against
    // QPLUG_DATA_HIGH in queuedData(), inviting back against QPLUG_DATA_LOW here. The test of flow
    // avoids repeating a signal the worker already has.
    if (de != nullptr && s->dataCount.load(std::memory_order_relaxed) <= QPLUG_DATA_LOW &&
        de->flow == 0) {
        QP_TRACE(ZO_PRINTER_INFO, "QPLUG RELIEF Invite more traffic from upper #2\n");
        netPlugSetFlow(de, 1);
    }
    unlockPair(qp);
}

// Direct callbacks: on the endpoint facing the I/O-thread module, run on the
// I/O thread. Calls on the worker's pair are made under the pair's lock;
// calls on the half's own pair are not, as its module may call straight
// back (a loop plug echoes on the same call chain).

int rawData(void *opaque, PlugBuff *buf)
{
    QPlugHalf *s = checkedHalf(opaque, "BAD pointer, Not a Qplug\n");
    if (s == nullptr) {
        return NETPLUG_SEND_NONE;
    }
    QPlug *qp = s->pair;
    // The lock also tests that the pair lives. Nothing is queued in this direction: the worker's
    // module gets the data inside this call, on the I/O thread.
    if (qPlugLock(qp->handle, QPLUG_HOLDER_RAW_DATA) == nullptr) {
        QP_TRACE(ZO_PRINTER_ERROR, "Qplug pair handle disappeared, not expected\n");
        return NETPLUG_SEND_DISCONNECTED;
    }
    QPlugHalf *d = s->other;
    NetPlug *de = d->endpoint.load(std::memory_order_relaxed);
    // The worker has closed its side. This is already the I/O thread, so the pair goes at once
    // instead of waiting for the sweep. It is freed on return from pairDestruct(), so s and qp are
    // not used after it.
    if (de == nullptr) {
        s->endpoint.store(nullptr, std::memory_order_release);
        QP_TRACE(ZO_PRINTER_INFO, "qPlugPeerAccess destruct\n");
        unlockPair(qp);
        pairDestruct(qp, 1);
        return NETPLUG_SEND_DISCONNECTED;
    }
    const int r = netPlugSendData(de, buf);
    // Any other result goes back unchanged, so the sender sees the flow answer from the worker's
    // side directly.
    if (r != NETPLUG_SEND_DISCONNECTED) {
        unlockPair(qp);
        return r;
    }
    // The worker's module dropped its side, and on this answer the sender's
    // plug layer frees this half's pair as well: nothing is left to join.
    d->endpoint.store(nullptr, std::memory_order_release);
    s->endpoint.store(nullptr, std::memory_order_release);
    unlockPair(qp);
    pairDestruct(qp, 9);
    return r;
}

int rawFlow(void *opaque, uint32_t on)
{
    QPlugHalf *s = checkedHalf(opaque, "BAD pointer, Not a Qplug (rawQplugFlow)\n");
    if (s == nullptr) {
        return 0;
    }
    QPlug *qp = s->pair;
    // Looked up but not locked, because flowOn() first sends parked data to this half's own
    // module, and that has to happen without the lock.
    if (livePair(qp->handle) != qp) {
        QP_TRACE(ZO_PRINTER_ERROR, "rawQplugFlow Qplug pair handle disappeared, not expected\n");
        return 0;
    }
    refreshReceiverFlow(s);
    if (s->other->endpoint.load(std::memory_order_relaxed) == nullptr) {
        return 0;
    }
    if (on & 1) {
        flowOn(s);
        return 0;
    }
    lockPair(qp, QPLUG_HOLDER_RAW_FLOW);
    QP_TRACE(ZO_PRINTER_ERROR, "rawQPlugFlow %d\n Flow Control from SessionLayer",
             static_cast<int>(on));
    // Read again under the lock: the worker may have closed its side since the check above.
    if (NetPlug *de = s->other->endpoint.load(std::memory_order_relaxed)) {
        netPlugSetFlow(de, 0);
    }
    unlockPair(qp);
    return 0;
}

int rawConnect(void *opaque, int)
{
    QPlugHalf *s = checkedHalf(opaque, "BAD pointer, Not a Qplug\n");
    if (s == nullptr) {
        return NETPLUG_SEND_DISCONNECTED;
    }
    QPlug *qp = s->pair;
    if (qPlugLock(qp->handle, QPLUG_HOLDER_RAW_CONNECT) == nullptr) {
        QP_TRACE(ZO_PRINTER_ERROR, "rawQplugConnect Failed Lock\n");
        return NETPLUG_SEND_DISCONNECTED;
    }
    refreshReceiverFlow(s);
    QPlugHalf *d = s->other;
    NetPlug *de = d->endpoint.load(std::memory_order_relaxed);
    if (de == nullptr) {
        // The worker has left, but messages for this half still wait, and its disconnect may be
        // among them. They are left to finish the teardown. deliver() lowers the count before it
        // acts, so the message being delivered is not included.
        if (s->queuedCount.load(std::memory_order_relaxed) != 0) {
            QP_TRACE(ZO_PRINTER_INFO, "peer 0x%x qp 0x%x\n", low32(d), low32(qp));
            unlockPair(qp);
            return 0;
        }
        QP_TRACE(ZO_PRINTER_ERROR, " qp->qdOpCount = 0 peer 0x%x qp 0x%x\n", low32(d), low32(qp));
        unlockPair(qp);
        pairDestruct(qp, 2);
        return NETPLUG_SEND_DISCONNECTED;
    }
    if (netPlugConnect(de) != 1) {
        // The worker's module still holds this endpoint. It gets the defunct callbacks while the
        // lock still keeps the worker out, so a later send there is answered as disconnected
        // instead of reaching a freed half.
        detachEndpoint(d);
        unlockPair(qp);
        pairDestruct(qp, 3);
        QP_TRACE(ZO_PRINTER_ERROR, "failed internal qplug connection\n");
        return NETPLUG_SEND_DISCONNECTED;
    }
    unlockPair(qp);
    return 0;
}

void rawDisconnect(void *opaque, uint8_t cause)
{
    QPlugHalf *s = checkedHalf(opaque, "BAD pointer, Not a Qplug\n");
    if (s == nullptr) {
        return;
    }
    QPlug *qp = s->pair;
    // The plug layer frees this side right after the callback.
    s->endpoint.store(nullptr, std::memory_order_release);
    // No lock means that the handle is already withdrawn, so another path is destroying the pair
    // or has done so.
    if (qPlugLock(qp->handle, QPLUG_HOLDER_RAW_DISCONNECT) == nullptr) {
        QP_TRACE(ZO_PRINTER_ERROR, "rawQplugDisconnect Failed Lock (disconnect collision)\n");
        return;
    }
    QP_TRACE(ZO_PRINTER_INFO, "rawQplugDisconnect Called 0x%x \n", qp->handle);
    // The worker queues with the pair's lock held, so while it is held here no new message for
    // this half can slip in behind the purge.
    purgeQueued(s);
    QPlugHalf *d = s->other;
    // The exchange leaves null behind, so the worker's side is disconnected only once and
    // pairDestruct() finds nothing to detach there.
    if (NetPlug *de = d->endpoint.exchange(nullptr, std::memory_order_acq_rel)) {
        netPlugDisconnect(de, cause);
    }
    unlockPair(qp);
    pairDestruct(qp, 4);
}

// h is the receiving half. Calls made on the other side become messages for it, while h's own
// endpoint keeps the callbacks it has. A pair bound on one side is therefore queued in one
// direction and direct in the other.
void bind(QPlugHalf *h, const QPlugBindParms *parms)
{
    if (parms->dest != nullptr) {
        QP_TRACE(ZO_PRINTER_ERROR, "Binding dest plug is not supported\n");
    }
    h->parm = parms->parm;
    // Stored before the callbacks change, since the first queued call takes the scheduler from
    // here in msgNew().
    h->sched.store(parms->sched, std::memory_order_release);
    // The copy of the flow state starts at 0 from bvCalloc. Without this, the first message would
    // be answered NETPLUG_SEND_QUEUED although the receiver is open.
    refreshReceiverFlow(h);
    QPlugHalf *other = h->other;
    if (NetPlug *oe = other->endpoint.load(std::memory_order_relaxed)) {
        netPlugAttachCallbacks(oe, other, queuedData, queuedFlow, queuedDisconnect, queuedConnect,
                               qConfigure);
    }
}

int qConfigure(void *opaque, uint32_t service, uint32_t op, uint32_t size, void *arg)
{
    auto *s = static_cast<QPlugHalf *>(opaque);
    if (service == serviceId || service == NETPLUG_SERVICE_ANY) {
        switch (op) {
        case NETPLUG_OP_UPPER_PLUG:
            *static_cast<NetPlug **>(arg) = s->endpoint.load(std::memory_order_relaxed);
            return NETPLUG_CONFIG_DONE;
        // Adds to the number behind arg, so the caller must have given it a starting value.
        case NETPLUG_OP_PROBE:
            *static_cast<uint32_t *>(arg) += static_cast<uint32_t>(sizeof(QPlugMsg));
            return NETPLUG_CONFIG_DONE;
        case NETPLUG_OP_SERVICE_ID:
            *static_cast<uint32_t *>(arg) = serviceId;
            return NETPLUG_CONFIG_UNSUPPORTED;
        case QPLUG_OP_BIND: {
            // The size is checked before a field is read, as the block comes from the caller.
            if (arg == nullptr || size < sizeof(QPlugBindParms)) {
                return NETPLUG_CONFIG_REFUSED;
            }
            const auto *parms = static_cast<const QPlugBindParms *>(arg);
            // Messages would be queued on whatever the block is.
            if (parms->sched == nullptr || parms->sched->magic != QPLUG_SCHEDULER_MAGIC) {
                QP_TRACE(ZO_PRINTER_ERROR, "Not a Qplug scheduler\n");
                return NETPLUG_CONFIG_REFUSED;
            }
            bind(s, parms);
            return NETPLUG_CONFIG_DONE;
        }
        default:
            return NETPLUG_CONFIG_UNSUPPORTED;
        }
    }
    // For a module across the queue: it runs on the other side's thread, so
    // the request travels as a message, and nothing can come back from it.
    QPlugHalf *d = s->other;
    if (d->sched.load(std::memory_order_acquire) == nullptr ||
        d->endpoint.load(std::memory_order_acquire) == nullptr) {
        return NETPLUG_CONFIG_NOT_ADDRESSED;
    }
    QPlugMsg *m = msgNew(QPLUG_MSG_CONFIGURE, d, s);
    // The buffer holds two 32-bit words, the service and the operation, followed by the argument:
    // 12 bytes of argument need 20 in all.
    if (m == nullptr || !netPlugAllocBuff(&m->buf, 0, 2 * sizeof(uint32_t) + size)) {
        if (m != nullptr) {
            msgRecycle(m);
        }
        QP_TRACE(ZO_PRINTER_ERROR, "Qplug cannot queue control operation\n");
        return NETPLUG_CONFIG_NOT_ADDRESSED;
    }
    const uint32_t head[2] = {service, op};
    netPlugAppendBuff(&m->buf, head, sizeof(head));
    // A size without an argument appends nothing, and deliver() then passes on size 0 and a null
    // pointer.
    if (size != 0 && arg != nullptr) {
        netPlugAppendBuff(&m->buf, arg, size);
    }
    enqueue(m);
    return NETPLUG_CONFIG_DONE;
}

// A new pair has these callbacks on both halves until bind() replaces those on one of them.
void attachDirect(NetPlug *e, QPlugHalf *half)
{
    netPlugAttachCallbacks(e, half, rawData, rawFlow, rawDisconnect, rawConnect, qConfigure);
}

void halfInit(QPlugHalf *half, QPlug *qp, QPlugHalf *other)
{
    half->magic = QPLUG_HALF_MAGIC;
    half->pair = qp;
    half->other = other;
    zoChainZero(&half->backlog, nullptr);
    // The link carries its half as payload, which is how checkPlugQueue() gets from the list to
    // the half. The backlog above is a list head and carries none.
    zoChainZero(&half->backlogLink, half);
}

// ---- delivery (I/O thread) ----

// The worker's side of the pair: flow to it and its teardown happen under
// the pair's lock.
void setWorkerFlow(QPlug *qp, QPlugHalf *s, uint32_t on, const char *text)
{
    lockPair(qp, QPLUG_HOLDER_PROCESS_QUEUE);
    NetPlug *se = s->endpoint.load(std::memory_order_relaxed);
    // Passes on changes only, so repeated deliveries do not repeat the signal. It expects on to be
    // exactly 0 or 1, as it is compared with the stored flow.
    if (se != nullptr && se->flow != on) {
        QP_TRACE(on ? ZO_PRINTER_INFO : ZO_PRINTER_ERROR, "%s", text);
        netPlugSetFlow(se, on);
    }
    unlockPair(qp);
}

void disconnectWorker(QPlug *qp, QPlugHalf *s, int cause, uint32_t holder)
{
    lockPair(qp, holder);
    // Whoever swaps the pointer out makes the one disconnect call; a side that has already closed
    // is left alone.
    if (NetPlug *se = s->endpoint.exchange(nullptr, std::memory_order_acq_rel)) {
        netPlugDisconnect(se, cause);
    }
    unlockPair(qp);
}

void deliverData(QPlug *qp, QPlugHalf *d, QPlugHalf *s, NetPlug *e, QPlugMsg *m)
{
    // Parked data goes first, so data never overtakes what waits.
    if (!zoChainEmpty(&d->backlog) || !netPlugOKtoSend(e)) {
        park(d, m);
        setWorkerFlow(qp, s, 0, "QdataXfer !netPlugOKtoSend Upper Layer off #1\n");
        return;
    }
    const ZoHandle handle = qp->handle;
    const int r = netPlugSendData(e, &m->buf);
    // The receiver may have disconnected during the send and taken the pair with it. The message
    // is on no chain at this point, so it has to be recycled here, and d and s may not be touched.
    if (!pairLives(qp, handle)) {
        msgRecycle(m);
        return;
    }
    refreshReceiverFlow(d);
    switch (r) {
    case NETPLUG_SEND_OK:
        // fetch_sub returns the old value, so 1 is taken off again to get the new one: an old
        // count of 5 compares 4 with the limit.
        if (d->dataCount.fetch_sub(1, std::memory_order_relaxed) - 1 <= QPLUG_DATA_LOW) {
            setWorkerFlow(qp, s, 1, "QdataXfer netPlugOKtoSend Layer on #1\n");
        }
        msgRecycle(m);
        return;
    // Refused, so the message is kept and stays in dataCount. flowOn() sends it when the receiver
    // opens again.
    case NETPLUG_SEND_NONE:
        setWorkerFlow(qp, s, 0, "QdataXfer netPlugOKtoSend NETPLUG_SEND_NONE Turn Upper Layer off\n");
        park(d, m);
        return;
    case NETPLUG_SEND_DISCONNECTED:
        // Cleared first, because the plug layer frees this endpoint on that answer and
        // pairDestruct() must not attach callbacks to it. The worker is told next, while the pair
        // and its lock still exist.
        d->endpoint.store(nullptr, std::memory_order_release);
        disconnectWorker(qp, s, NETPLUG_CAUSE_PEER_CLOSED, QPLUG_HOLDER_DISC_WHILE_SEND);
        pairDestruct(qp, 5);
        msgRecycle(m);
        return;
    default:
        // Taken and now full (2), or an error (1): either way the receiver's
        // flow is off until it gives it again.
        d->dataCount.fetch_sub(1, std::memory_order_relaxed);
        setWorkerFlow(qp, s, 0,
                      "QdataXfer netPlugOKtoSend NETPLUG_SEND_QUEUED Turn Upper Layer off\n");
        msgRecycle(m);
        return;
    }
}

// Performs one message; false for a corrupt one.
bool deliver(QPlugMsg *m)
{
    if (m->magic != QPLUG_MSG_MAGIC) {
        QP_TRACE(ZO_PRINTER_ERROR, "Corrupt QPLUG MESSAGE\n");
        return false;
    }
    // The handle is checked before dest is read. Up to the end of this test d is only compared as
    // an address, since the pair it points into may be freed.
    QPlug *qp = livePair(m->pairHandle);
    QPlugHalf *d = m->dest;
    if (qp == nullptr || (d != &qp->a && d != &qp->b)) {
        if (kindOf(m) == QPLUG_MSG_DISCONNECT) {
            QP_TRACE(ZO_PRINTER_WARN, "Disconneting an already destructed Qplug\n");
        } else if (kindOf(m) == QPLUG_MSG_CONNECT) {
            QP_TRACE(ZO_PRINTER_WARN, "the Qpair is alread distructed\n");
        } else {
            QP_TRACE(ZO_PRINTER_WARN, "Dropping msg to defunct Qplug, this is a bug!\n");
        }
        msgRecycle(m);
        return true;
    }
    // Lowered before anything is called, so that rawConnect() sees only the messages still to
    // come.
    d->queuedCount.fetch_sub(1, std::memory_order_relaxed);
    QPlugHalf *s = m->src;
    NetPlug *e = d->endpoint.load(std::memory_order_relaxed);
    if (e == nullptr) {
        QP_TRACE(ZO_PRINTER_WARN, "Dropping msg to defunct plug\n");
        msgRecycle(m);
        return true;
    }
    if (e->state < NETPLUG_STATE_CONSTRUCTED || e->state > NETPLUG_STATE_DATA) {
        QP_TRACE(ZO_PRINTER_ERROR, "Cannot deliver msg to defunct plug\n");
        msgRecycle(m);
        return true;
    }
    const ZoHandle handle = qp->handle;
    switch (kindOf(m)) {
    // Returns instead of breaking to the common msgRecycle(), because deliverData() may have
    // parked the message.
    case QPLUG_MSG_DATA:
        deliverData(qp, d, s, e, m);
        return true;
    case QPLUG_MSG_FLOW_ON:
    case QPLUG_MSG_FLOW_OFF: {
        const uint32_t on = kindOf(m) == QPLUG_MSG_FLOW_ON ? 1 : 0;
        QP_TRACE(ZO_PRINTER_INFO, on ? "Deliver Qd flow ON\n" : "Deliver Qd flow OFF\n");
        netPlugSetFlow(e, on);
        // The module may have torn the pair down from inside the flow call, and d would be gone
        // with it.
        if (pairLives(qp, handle)) {
            refreshReceiverFlow(d);
        }
        break;
    }
    case QPLUG_MSG_DISCONNECT:
        if (s->endpoint.load(std::memory_order_relaxed) != nullptr) {
            QP_TRACE(ZO_PRINTER_WARN, "Processing queued disconnect,peerPLug != 0\n");
        }
        // Cleared before the call, so that pairDestruct() finds no endpoint to detach on this
        // side.
        d->endpoint.store(nullptr, std::memory_order_release);
        // The cause sits in the second byte, where queuedDisconnect() put it: a type of 0x1203 is
        // kind 3 with cause 0x12.
        netPlugDisconnect(e, static_cast<int>((m->type >> 8) & 0xFF));
        if (pairLives(qp, handle)) {
            pairDestruct(qp, 6);
        }
        break;
    case QPLUG_MSG_CONNECT:
        // A result of 1 is success. On anything else with the pair still alive, the receiving
        // endpoint is detached, the worker is disconnected as unresolved, and then the pair goes.
        // If the module has already destroyed the pair, neither branch runs.
        if (netPlugConnect(e) != 1 && pairLives(qp, handle)) {
            QP_TRACE(ZO_PRINTER_ERROR, "Qconnect netPlugConnect failed \n");
            detachEndpoint(d);
            disconnectWorker(qp, s, NETPLUG_CAUSE_UNRESOLVED, QPLUG_HOLDER_PROCESS_QUEUE);
            pairDestruct(qp, 7);
        } else if (pairLives(qp, handle)) {
            refreshReceiverFlow(d);
        }
        break;
    case QPLUG_MSG_CONFIGURE: {
        uint32_t head[2] = {0, 0};
        // Undoes the layout made in qConfigure(): of 20 bytes, 8 are the two words and 12 the
        // argument. A shorter message than the two words is dropped. The argument points into the
        // message, so it is valid only during the call.
        const size_t length = plugBuffDataLength(&m->buf);
        if (length >= sizeof(head)) {
            memcpy(head, m->buf.dataStart, sizeof(head));
            const uint32_t argSize = static_cast<uint32_t>(length - sizeof(head));
            netPlugConfigure(e, head[0], head[1], argSize,
                             argSize != 0 ? m->buf.dataStart + sizeof(head) : nullptr);
        }
        break;
    }
    default:
        break;
    }
    msgRecycle(m);
    return true;
}

// Registered with the handle police for this manager. It reads only the atomic holder label and
// does not try to lock the pair, whose lock is the one reported as stuck.
void qPlugDeadlock(ZoHandleMgr *, void *, ZoHandle, void *object)
{
    const auto *qp = static_cast<const QPlug *>(object);
    const uint32_t holder = qp != nullptr ? qp->holder.load(std::memory_order_relaxed) : 0;
    QP_TRACE(ZO_PRINTER_ERROR, "******* QplugHandle deadlock detected, holder=%d,%s\n",
             static_cast<int>(holder), qPlugHolderName(holder));
}

} // namespace

const char *qPlugHolderName(uint32_t holder)
{
    return holder <= QPLUG_HOLDER_MAX ? kHolderNames[holder] : "unknown";
}

uint32_t initQPlugService(void)
{
    std::lock_guard<std::mutex> guard(serviceMutex);
    // A repeated call returns the id it already has and builds nothing.
    if (serviceUp) {
        return serviceId;
    }
    if (serviceId == 0) {
        serviceId = netPlugServiceRegister("QueuedPlugService", QPLUG_SERVICE_TYPE, QPlugConstruct);
    }
    ZoHandleMgr *mgr =
        zoHandleMgrConstruct(QPLUG_HANDLE_BITS, ZO_HANDLE_SLOT_MUTEX | ZO_HANDLE_MGR_MUTEX);
    pairPool.mutex = zoMutexConstruct();
    zoChainZero(&pairPool.pairs, nullptr);
    // Published after the pool is ready: QPlugConstruct() looks at the manager first, so a thread
    // that sees it also sees the pool's mutex and chain.
    qplugHandleMgr.store(mgr, std::memory_order_release);
    zoHandlePoliceInit();
    if (mgr != nullptr) {
        zoHandlePoliceWatchHandleMgr(mgr, qPlugDeadlock, "qPlugHandleMgr", nullptr);
    }
    serviceUp = true;
    return serviceId;
}

// For a time when no thread uses queued plugs any more, as a call that has already loaded the
// manager would go on using it. Returns 0 if the service is down, otherwise the result of
// destroying the pool's mutex.
int shutdownQPlugService(void)
{
    std::lock_guard<std::mutex> guard(serviceMutex);
    if (!serviceUp) {
        return 0;
    }
    // The police walks the manager's slots: it lets go of it first.
    ZoHandleMgr *mgr = qplugHandleMgr.exchange(nullptr, std::memory_order_acq_rel);
    if (mgr != nullptr) {
        zoHandlePoliceForgetHandleMgr(mgr);
        zoHandleMgrDestruct(mgr);
    }
    int result = 0;
    if (pairPool.mutex != nullptr) {
        result = zoMutexDestruct(pairPool.mutex);
        pairPool.mutex = nullptr;
    }
    serviceUp = false;
    return result;
}

// Builds a pair and returns the end that the module attaches to; the opposite end, with the
// callbacks that lead to the half, stays with the pair. The second module gets its end through
// QPlugGetDestPlug(). Null means that nothing was built.
NetPlug *QPlugConstruct(void *, NetPlug **slot)
{
    ZoHandleMgr *mgr = handleMgr();
    if (mgr == nullptr) {
        QP_TRACE(ZO_PRINTER_ERROR, "QPlugConstruct failed to allocate Qplug handle, cancelling\n");
        return nullptr;
    }
    auto *qp = static_cast<QPlug *>(bvCalloc(1, sizeof(QPlug)));
    if (qp == nullptr) {
        return nullptr;
    }
    qp->handle = zoHandleConstruct(mgr, qp);
    if (qp->handle == 0) {
        QP_TRACE(ZO_PRINTER_ERROR, "QPlugConstruct failed to allocate Qplug handle, cancelling\n");
        bvFree(qp);
        return nullptr;
    }
    qp->magic = QPLUG_MAGIC;
    zoChainZero(&qp->poolLink, qp);
    halfInit(&qp->a, qp, &qp->b);
    halfInit(&qp->b, qp, &qp->a);

    uint32_t role = NETPLUG_ROLE_UPPER;
    // If the given slot already holds an upper end, this half takes the lower role, and the far
    // end below gets the opposite one.
    if (slot != nullptr && *slot != nullptr && (*slot)->role == NETPLUG_ROLE_UPPER) {
        role = NETPLUG_ROLE_LOWER;
        QP_TRACE(ZO_PRINTER_WARN, "Qplug inverts role\n");
    }
    NetPlug *ea = netPlugFillPlug(slot, &qp->a, serviceId, role);
    NetPlug *eb = ea != nullptr
                      ? netPlugConstruct(&qp->b, serviceId,
                                         role == NETPLUG_ROLE_UPPER ? NETPLUG_ROLE_LOWER
                                                                    : NETPLUG_ROLE_UPPER)
                      : nullptr;
    if (ea != nullptr) {
        attachDirect(ea, &qp->a);
        qp->a.endpoint.store(ea, std::memory_order_release);
    }
    // Covers a failure of either end, since eb is also null when ea is. The pair is not in the
    // pool yet, so it is undone here and not by pairDestruct(). The first end may be held by the
    // caller and gets the defunct callbacks.
    if (eb == nullptr) {
        QP_TRACE(ZO_PRINTER_ERROR, "QPlugConstruct failed to allocate Qplug handle, cancelling\n");
        detachEndpoint(&qp->a);
        zoHandleDestruct(mgr, qp->handle);
        bvFree(qp);
        return nullptr;
    }
    attachDirect(eb, &qp->b);
    qp->b.endpoint.store(eb, std::memory_order_release);

    // Joins the pool only after both endpoints are stored: the sweep takes a pair with two empty
    // endpoints for dead and would destroy one that is still being built.
    zoMutexLock(pairPool.mutex);
    zoChainInsert(pairPool.pairs.prev, &qp->poolLink);
    zoMutexUnlock(pairPool.mutex);
    pairPool.built.fetch_add(1, std::memory_order_relaxed);
    return ea->peer;
}

// Returns 0 and the end meant for the module on the far side: given the worker's endpoint, that is
// the one for the I/O module. On failure it returns 1 and leaves *out as it was.
int QPlugGetDestPlug(NetPlug *endpoint, NetPlug **out)
{
    QPlugHalf *s = halfBehind(endpoint, true);
    if (s == nullptr) {
        return 1;
    }
    NetPlug *oe = s->other->endpoint.load(std::memory_order_acquire);
    if (oe == nullptr || oe->peer == nullptr) {
        QP_TRACE(ZO_PRINTER_ERROR, "QPLUG not properly bound\n");
        return 1;
    }
    *out = oe->peer;
    return 0;
}

// The endpoint belongs to the receiving side: once it is bound, what the module at the other end
// sends is queued on sched. Returns 1 for a bad scheduler, otherwise the result of the configure
// call.
int QPlugConfigureParms(NetPlug *endpoint, QPlugScheduler *sched, NetPlug *dest, uint32_t parm)
{
    if (sched == nullptr || sched->magic != QPLUG_SCHEDULER_MAGIC) {
        QP_TRACE(ZO_PRINTER_ERROR, "Invalid QPlug Scheduler\n");
        return 1;
    }
    QPlugBindParms parms = {parm, sched, dest};
    return netPlugConfigure(endpoint, serviceId, QPLUG_OP_BIND, sizeof(parms), &parms);
}

// Returns 0 for an endpoint that is not on a queued plug and writes no trace, so it can also serve
// as a test for one.
ZoHandle qPlugContext(NetPlug *endpoint)
{
    QPlugHalf *s = halfBehind(endpoint, false);
    return s != nullptr ? s->pair->handle : 0;
}

// Null means that the service is down or the handle could not be locked; the caller then must not
// unlock.
QPlug *qPlugLock(ZoHandle handle, uint32_t holder)
{
    ZoHandleMgr *mgr = handleMgr();
    if (mgr == nullptr) {
        return nullptr;
    }
    auto *qp = static_cast<QPlug *>(zoHandleLock(mgr, handle));
    // Labelled after the lock is obtained, so the name in a deadlock report is that of a holder
    // and not of a waiter.
    if (qp != nullptr) {
        qp->holder.store(holder, std::memory_order_relaxed);
    }
    return qp;
}

int qPlugUnlock(ZoHandle handle)
{
    ZoHandleMgr *mgr = handleMgr();
    if (mgr == nullptr) {
        return -1;
    }
    // The label is cleared while the lock is still held. Cleared after the unlock, it could wipe
    // out the label of the next holder.
    if (auto *qp = static_cast<QPlug *>(zoHandleLookup(mgr, handle))) {
        qp->holder.store(QPLUG_HOLDER_NONE, std::memory_order_relaxed);
    }
    return zoHandleUnlock(mgr, handle);
}

QPlugScheduler *qPlugSchedulerConstruct(QPlugWakeFunc wake, void *wakeArg)
{
    auto *sched = static_cast<QPlugScheduler *>(bvCalloc(1, sizeof(QPlugScheduler)));
    if (sched == nullptr) {
        return nullptr;
    }
    sched->queueMutex = zoMutexConstruct();
    sched->second = zoMutexConstruct();
    // Either mutex may be the one that failed, so each is tested before it is destroyed.
    if (sched->queueMutex == nullptr || sched->second == nullptr) {
        if (sched->queueMutex != nullptr) {
            zoMutexDestruct(sched->queueMutex);
        }
        if (sched->second != nullptr) {
            zoMutexDestruct(sched->second);
        }
        bvFree(sched);
        return nullptr;
    }
    zoChainZero(&sched->pending, nullptr);
    zoChainZero(&sched->processing, nullptr);
    zoChainZero(&sched->backlogList, nullptr);
    sched->wake = wake;
    sched->wakeArg = wakeArg;
    sched->magic = QPLUG_SCHEDULER_MAGIC;
    return sched;
}

void qPlugSchedulerDestruct(QPlugScheduler *sched)
{
    if (sched == nullptr) {
        return;
    }
    if (sched->magic != QPLUG_SCHEDULER_MAGIC) {
        QP_TRACE(ZO_PRINTER_ERROR, "This is NOT a Q Plug Scheduler, cannot destruct\n");
        return;
    }
    // Messages not yet delivered are dropped with their buffers. Nothing may be queued on this
    // scheduler any more, as its mutex and memory go below.
    for (ZoChain *head : {&sched->pending, &sched->processing}) {
        while (!zoChainEmpty(head)) {
            msgRecycle(static_cast<QPlugMsg *>(zoChainPayload(zoChainExtract(zoChainNext(head)))));
        }
    }
    // Halves are only unlinked here. Their parked messages belong to them and are recycled with
    // the pair in pairDestruct().
    while (!zoChainEmpty(&sched->backlogList)) {
        zoChainExtract(zoChainNext(&sched->backlogList));
    }
    zoMutexDestruct(sched->queueMutex);
    zoMutexDestruct(sched->second);
    sched->magic = 0;
    bvFree(sched);
}

// Delivers until the pending queue is found empty and returns how many messages it took, dropped
// ones included. With three pending, and a fourth queued while the second is delivered, the outer
// loop runs twice and the result is 4. Deliveries run without the queue mutex, so they may queue
// messages themselves.
int processPlugQueue(QPlugScheduler *sched)
{
    if (sched == nullptr || sched->magic != QPLUG_SCHEDULER_MAGIC) {
        return 0;
    }
    int handled = 0;
    for (;;) {
        zoMutexLock(sched->queueMutex);
        if (!zoChainEmpty(&sched->processing)) {
            QP_TRACE(ZO_PRINTER_ERROR, "Process queue not previously empty\n");
        }
        if (zoChainEmpty(&sched->pending)) {
            zoMutexUnlock(sched->queueMutex);
            return handled;
        }
        // Moves the whole pending queue over at once: the two rings are joined, then the pending
        // head is taken out again and stands empty for new messages.
        zoChainSplice(sched->processing.prev, &sched->pending);
        zoChainExtract(&sched->pending);
        zoMutexUnlock(sched->queueMutex);
        // One message at a time leaves the processing chain, so that a pair
        // destroyed by a delivery can take its other messages out of it.
        for (;;) {
            zoMutexLock(sched->queueMutex);
            if (zoChainEmpty(&sched->processing)) {
                zoMutexUnlock(sched->queueMutex);
                break;
            }
            auto *m =
                static_cast<QPlugMsg *>(zoChainPayload(zoChainExtract(zoChainNext(&sched->processing))));
            zoMutexUnlock(sched->queueMutex);
            handled++;
            if (!deliver(m)) {
                return 0;
            }
        }
    }
}

void checkPlugQueue(QPlugScheduler *sched)
{
    if (sched == nullptr || sched->magic != QPLUG_SCHEDULER_MAGIC) {
        return;
    }
    // The halves are taken off the list first: a drain may park again,
    // leave the list or destroy a pair.
    ZoChain sweep;
    // The half's own list head is emptied into this local one, so a half that joins again during
    // the walk waits for the next sweep and the loop ends.
    zoChainZero(&sweep, nullptr);
    zoChainSplice(&sweep, &sched->backlogList);
    zoChainExtract(&sched->backlogList);
    while (!zoChainEmpty(&sweep)) {
        auto *half = static_cast<QPlugHalf *>(zoChainPayload(zoChainExtract(zoChainNext(&sweep))));
        QPlug *qp = half->pair;
        const ZoHandle handle = qp->handle;
        // Remembered here because joining the list again sets the count back to 0.
        const uint32_t sweeps = half->sweepCount;
        NetPlug *e = half->endpoint.load(std::memory_order_relaxed);
        // A half is pushed only if an earlier sweep has already seen it, which leaves the normal
        // flow on a chance to come first. With a sweep every 5 seconds, data is helped along
        // between 5 and 10 seconds after it was parked.
        if (sweeps != 0 && e != nullptr && netPlugOKtoSend(e)) {
            QP_TRACE(ZO_PRINTER_ERROR, "QPLUG Flow Jumpstart\n");
            flowOn(half);
            // The half lies inside the pair, so after its destruction not even the backlog may be
            // looked at.
            if (!pairLives(qp, handle)) {
                continue;
            }
        }
        // The half may already be listed again after a refused message, and joining then changes
        // nothing. The count is set afterwards in both cases: a half seen for the first time goes
        // from 0 to 1.
        if (!zoChainEmpty(&half->backlog)) {
            backlogListJoin(half);
            half->sweepCount = sweeps + 1;
        }
    }

    ZoMutex *poolMutex = pairPool.mutex;
    if (poolMutex == nullptr) {
        return;
    }
    // Finds one dead pair per round. pairDestruct() takes the pool mutex itself and changes the
    // chain, so the walk stops, lets go of the mutex and starts again from the head.
    for (;;) {
        QPlug *dead = nullptr;
        zoMutexLock(poolMutex);
        for (ZoChain *link = zoChainNext(&pairPool.pairs); link != &pairPool.pairs;
             link = zoChainNext(link)) {
            auto *qp = static_cast<QPlug *>(zoChainPayload(link));
            if (qp->a.endpoint.load(std::memory_order_acquire) == nullptr &&
                qp->b.endpoint.load(std::memory_order_acquire) == nullptr) {
                dead = qp;
                break;
            }
        }
        zoMutexUnlock(poolMutex);
        if (dead == nullptr) {
            break;
        }
        QP_TRACE(ZO_PRINTER_ERROR, "QPlugError %s\n", "checkPlugQueue cleanup stale QPlugPair\n");
        pairDestruct(dead, 8);
    }
    zoMutexLock(poolMutex);
    for (ZoChain *link = zoChainNext(&pairPool.pairs); link != &pairPool.pairs;
         link = zoChainNext(link)) {
        auto *qp = static_cast<QPlug *>(zoChainPayload(link));
        const bool aClosed = qp->a.endpoint.load(std::memory_order_acquire) == nullptr;
        const bool bClosed = qp->b.endpoint.load(std::memory_order_acquire) == nullptr;
        // Counts the sweeps that found exactly one side closed; sweeps that find the pair
        // otherwise leave the count alone. From QPLUG_STALE_REPORT on, each such sweep reports the
        // pair, but does not destroy it, as one module still holds its end.
        if (aClosed != bClosed && ++qp->staleCount >= QPLUG_STALE_REPORT) {
            char text[64];
            snprintf(text, sizeof(text), "QplugPair half closed  %08x\n", qp->handle);
            QP_TRACE(ZO_PRINTER_ERROR, "QPlugError %s\n", text);
        }
    }
    zoMutexUnlock(poolMutex);
}

uint32_t qPlugPairsBuilt(void)
{
    return pairPool.built.load(std::memory_order_relaxed);
}

uint32_t qPlugPairsDestroyed(void)
{
    return pairPool.destroyed.load(std::memory_order_relaxed);
}

// Built from two separate reads, so it is exact only while no pair is being built or destroyed.
// Unsigned arithmetic keeps it right after the counters wrap: 2 built and 4294967295 destroyed
// give 3.
uint32_t qPlugPairsAlive(void)
{
    return qPlugPairsBuilt() - qPlugPairsDestroyed();
}
