/*
 * Carries request and reply conversations over queued plug pairs, so that application threads can
 * block while an I/O thread delivers. Plug callbacks queue input, forward held output and record
 * events through syncCmdRaise; readers and writers sleep in suspendInCmd, and threads serving
 * several commands wait through syncApiPoll. Commands share their group's mutex, condition, ready
 * list and timers. The pair's lock is taken before the group mutex, and suspendInCmd drops both
 * and retakes them in that order. syncCmdGroupDestruct ends a group's commands before the group
 * itself.
 */
#include "session/sync_api.h"

#include <sys/time.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/base/memory.h"
#include "foundation/sys/process_state.h"
#include "mechs/set/set_text_reader.h"
#include "mechs/set/set_text_writer.h"
#include "net/queued_plug.h"
#include "session/sync_internal.h"

// The mutex in here guards the global command chain and its count, changed in
// syncCmdConstructInGroup and syncCmdDestruct.
SyncApiMaster apiMaster;

namespace {

uint64_t nowMicros()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// Turns a relative wait into the absolute time the condition wait takes. The nanosecond sum can
// pass one second, so its carry goes into tv_sec: 1500000 micros at tv_nsec 700000000 gives ns
// 1200000000, hence two seconds more and tv_nsec 200000000.
timespec deadlineIn(uint64_t micros)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t ns = static_cast<uint64_t>(ts.tv_nsec) + (micros % 1000000u) * 1000u;
    ts.tv_sec += static_cast<time_t>(micros / 1000000u + ns / 1000000000u);
    ts.tv_nsec = static_cast<long>(ns % 1000000000u);
    return ts;
}

bool isMember(const SyncCmd *cmd)
{
    return zoChainEmpty(&cmd->memberLink) == 0;
}

bool inReady(const SyncCmd *cmd)
{
    return zoChainEmpty(&cmd->readyLink) == 0;
}

// A command carries the pattern from syncCmdConstructInGroup until syncCmdDestruct zeroes it;
// callers test it before relying on other fields.
bool validCmd(const SyncCmd *cmd)
{
    return cmd != nullptr && cmd->pattern == SYNC_CMD_PATTERN;
}

// ---- access ----

// The I/O thread's access: the group mutex. The pair's lock is held by
// the queued plug around every callback.
SyncCmdGroup *incomingAccess(SyncCmd *cmd)
{
    if (!validCmd(cmd) || cmd->group == nullptr) {
        return nullptr;
    }
    SyncCmdGroup *g = cmd->group;
    if (g->mutex == nullptr || zoMutexLock(g->mutex) != 0) {
        SYNC_LOG(ZO_PRINTER_ERROR, "syncAPI cannot get access for incoming event\n");
        return nullptr;
    }
    return g;
}

// An application thread's access: the pair's lock, then the group mutex.
// On success both are held and the command still has its plug.
SyncCmdGroup *outgoingAccess(SyncCmd *cmd, uint32_t holder)
{
    if (cmd->group == nullptr) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Failed to getOutgoingApiAccess, api does not exist\n");
        return nullptr;
    }
    // Zero until openCommand stores the handle and again once the pair is lost.
    if (cmd->qplugHandle == 0) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Failed to getOutgoingApiAccess qplug not set\n");
        return nullptr;
    }
    // The pair's lock comes first because plug callbacks already hold it when they ask for the
    // group mutex; the other order could deadlock with the I/O thread.
    if (qPlugLock(cmd->qplugHandle, holder) == nullptr) {
        // The pair is gone, and with it every callback that could race.
        SyncCmdGroup *g = cmd->group;
        zoMutexLock(g->mutex);
        cmd->plug = nullptr;
        zoMutexUnlock(g->mutex);
        return nullptr;
    }
    if (cmd->plug == nullptr) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Failed to getOutgoingApiAccess\n");
        qPlugUnlock(cmd->qplugHandle);
        return nullptr;
    }
    SyncCmdGroup *g = cmd->group;
    if (g->mutex == nullptr) {
        SYNC_LOG(ZO_PRINTER_ERROR, "syncAPI cannot find mutex\n");
        qPlugUnlock(cmd->qplugHandle);
        return nullptr;
    }
    if (zoMutexLock(g->mutex) != 0) {
        SYNC_LOG(ZO_PRINTER_ERROR, "syncAPI cannot get access for incoming event\n");
        qPlugUnlock(cmd->qplugHandle);
        return nullptr;
    }
    // Tested again with the mutex held: syncCmdDestruct clears the pointer under this mutex and
    // may have done so while this thread waited.
    if (cmd->group == nullptr) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Failed to getOutgoingApiAccess, api already gone\n");
        zoMutexUnlock(g->mutex);
        qPlugUnlock(cmd->qplugHandle);
        return nullptr;
    }
    return g;
}

void releaseAccess(SyncCmd *cmd, SyncCmdGroup *g)
{
    // Copied while the mutex is held, since another thread may zero the field afterwards. The
    // locks go in reverse order.
    const ZoHandle handle = cmd->qplugHandle;
    zoMutexUnlock(g->mutex);
    qPlugUnlock(handle);
}

// The group mutex alone, for reading what a disconnected command left.
SyncCmdGroup *lockGroupOnly(SyncCmd *cmd)
{
    // Without the pair's lock the caller may read queues and event bits but must not use the plug.
    // On null no lock is held.
    SyncCmdGroup *g = cmd->group;
    if (g == nullptr || g->mutex == nullptr) {
        return nullptr;
    }
    zoMutexLock(g->mutex);
    if (cmd->group == nullptr) {
        zoMutexUnlock(g->mutex);
        return nullptr;
    }
    return g;
}

// ---- events ----

void readyAppend(SyncCmdGroup *g, SyncCmd *cmd)
{
    zoChainIsolate(&cmd->readyLink);
    zoChainInsert(g->ready.prev, &cmd->readyLink);
}

void restartTimer(SyncCmd *cmd)
{
    if (cmd->timer != nullptr && cmd->group != nullptr && cmd->group->timers != nullptr) {
        bvEventTimerGroupSetNow(cmd->group->timers, nowMicros());
        bvEventTimerActivate(cmd->timer);
    }
}

// Builds the timer group on first use, with the group mutex held. Construction can fail and leave
// null, so callers test g->timers afterwards.
void ensureTimers(SyncCmdGroup *g)
{
    if (g->timers == nullptr) {
        g->timers = bvEventTimerGroupConstruct(&g->timerQuit, 1, nowMicros());
    }
}

// Empty because expiries are not handled by callback: syncApiPoll extracts expired timers itself
// and decides what to report.
void commandTimerFired(void *, uint32_t) {}

// Arms the command's timer for its current timeout, creating it the first time and reusing it
// later. The timeout is in milliseconds and the timer runs in microseconds: 1500 becomes 1500000.
// The group mutex must be held.
void startCmdTimer(SyncCmd *cmd)
{
    SyncCmdGroup *g = cmd->group;
    ensureTimers(g);
    if (g->timers == nullptr) {
        return;
    }
    bvEventTimerGroupSetNow(g->timers, nowMicros());
    const BvEventTime duration = static_cast<BvEventTime>(cmd->timeout) * 1000u;
    if (cmd->timer == nullptr) {
        cmd->timer = bvEventTimerStart(g->timers, duration, commandTimerFired, cmd, 0, 1);
    } else {
        bvEventTimerSetDuration(cmd->timer, duration);
        bvEventTimerActivate(cmd->timer);
    }
}

void stopCmdTimer(SyncCmd *cmd)
{
    if (cmd->timer != nullptr) {
        bvEventTimerStop(cmd->timer);
    }
}

// Sends what waits in the output backlog while the session takes it (I/O
// thread or a writer, with access held).
void forwardWritebacklog(SyncCmd *cmd)
{
    while (cmd->outputBacklog.count > 0 && cmd->plug != nullptr && netPlugOKtoSend(cmd->plug)) {
        PlugBuff head{};
        if (!plugBuffDequeue(&cmd->outputBacklog, &head, nullptr)) {
            break;
        }
        const int r = netPlugSendData(cmd->plug, &head);
        if (r == NETPLUG_SEND_NONE) {
            plugBuffRequeue(&cmd->outputBacklog, &head);
            netPlugReleaseBuff(&head);
            break;
        }
        netPlugReleaseBuff(&head);
        if (r == NETPLUG_SEND_OK) {
            zoStatisticAdd(&apiMaster.cmdoutrate, 1);
            continue;
        }
        if (r == NETPLUG_SEND_ERROR) {
            SYNC_LOG(ZO_PRINTER_ERROR, "syncNetAppAPI:forwardWritebacklog, netplug error\n");
            continue;
        }
        // Taken, but the partner is full: it counts as sent, and the rest waits for flow.
        if (r == NETPLUG_SEND_QUEUED) {
            zoStatisticAdd(&apiMaster.cmdoutrate, 1);
            break;
        }
        // What remains is a plug that is gone. The backlog is left as it stands, for
        // syncCmdTakeUnsent, and no write event is raised.
        cmd->plug = nullptr;
        syncCmdRaise(cmd, SYNC_CMD_DISCONNECT);
        return;
    }
    // Raised on an empty backlog even if nothing was sent just now: a writer whose message the
    // plug took with NETPLUG_SEND_QUEUED has nothing in the backlog, and this event ends its wait
    // when flow returns.
    if (cmd->outputBacklog.count == 0) {
        syncCmdRaise(cmd, SYNC_CMD_WRITE);
    }
}

// ---- callbacks on the I/O thread ----

int syncApiPlugData(void *opaque, PlugBuff *buf)
{
    auto *cmd = static_cast<SyncCmd *>(opaque);
    SyncCmdGroup *g = incomingAccess(cmd);
    if (g == nullptr) {
        SYNC_LOG(ZO_PRINTER_INFO, "syncApiPlugData getIncomingApiAccess %s cmd RQ %d Denied\n", "",
                 validCmd(cmd) ? static_cast<int>(cmd->inputQueue.count) : -1);
        return NETPLUG_SEND_NONE;
    }
    // Other threads read the link a command last heard from without the
    // group mutex (the broker's hooks run on the service thread).
    std::atomic_ref<uint32_t>(cmd->linkHandle).store(buf->userWord, std::memory_order_relaxed);
    uint32_t over = 0;
    if (!plugBuffEnqueue(&cmd->inputQueue, buf, &over)) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Failed to queue input data, data lost, malloc()==0?\n");
        zoMutexUnlock(g->mutex);
        return NETPLUG_SEND_NONE;
    }
    syncCmdRaise(cmd, SYNC_CMD_READ);
    zoMutexUnlock(g->mutex);
    return over ? NETPLUG_SEND_QUEUED : NETPLUG_SEND_OK;
}

// Flow-on sends the held output from this callback, so a writer need not wake for each message.
// Flow-off stores nothing here: senders ask netPlugOKtoSend each time.
int syncApiPlugFlow(void *opaque, uint32_t on)
{
    auto *cmd = static_cast<SyncCmd *>(opaque);
    SyncCmdGroup *g = incomingAccess(cmd);
    if (g == nullptr) {
        return 0;
    }
    if (on) {
        SYNC_LOG(ZO_PRINTER_INFO, "XON: Mark interface OK, writable\n");
        forwardWritebacklog(cmd);
    } else {
        SYNC_LOG(ZO_PRINTER_INFO, "XOFF: Mark interface as unwritable\n");
    }
    zoMutexUnlock(g->mutex);
    return 0;
}

void syncApiPlugDisconnect(void *opaque, uint8_t cause)
{
    auto *cmd = static_cast<SyncCmd *>(opaque);
    SyncCmdGroup *g = incomingAccess(cmd);
    if (g == nullptr) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Race condition, disconnect cannot get parent\n");
        if (validCmd(cmd)) {
            cmd->plug = nullptr;
        }
        return;
    }
    cmd->plug = nullptr;
    cmd->incomingCause = cause;
    syncCmdRaise(cmd, SYNC_CMD_DISCONNECT);
    const bool backlogged = g->kind == SYNC_GROUP_BACKLOG;
    zoMutexUnlock(g->mutex);
    // A session still waiting for a thread is dropped, unless a finishing
    // worker took it meanwhile (it then sees the disconnect). The pool
    // decides, so that the two never both own the group.
    if (backlogged && syncPoolLeaveBacklog(g)) {
        // The pair's lock is ours here: the destruction must not ask for it.
        zoMutexLock(g->mutex);
        cmd->qplugHandle = 0;
        zoMutexUnlock(g->mutex);
        // This can free the group and cmd with it, so neither may be used afterwards.
        syncCmdGroupDestruct(g, SYNC_CAUSE_POOL);
    }
}

int syncApiPlugConnect(void *opaque, int how)
{
    auto *cmd = static_cast<SyncCmd *>(opaque);
    if (!validCmd(cmd)) {
        return NETPLUG_SEND_DISCONNECTED;
    }
    SyncCmdGroup *g = incomingAccess(cmd);
    if (g == nullptr) {
        SYNC_LOG(ZO_PRINTER_ERROR, "syncApi connection cannot get access\n");
        return NETPLUG_SEND_DISCONNECTED;
    }
    int result = 0;
    switch (how) {
    case NETPLUG_CONNECT_INCOMING:
        if (cmd->plug == nullptr || !netPlugConnect(cmd->plug)) {
            SYNC_LOG(ZO_PRINTER_ERROR, "syncApi failed to achnowledge incoming session\n");
            cmd->plug = nullptr;
        }
        break;
    case NETPLUG_CONNECT_COMPLETE:
        // With nothing held back this still raises the write event, so a waiting writer learns the
        // session is up.
        forwardWritebacklog(cmd);
        break;
    case NETPLUG_CONNECT_ACCEPT:
        SYNC_LOG(ZO_PRINTER_ERROR, "Connect out of thase, CONNECT_ACCEPT unexpected\n");
        cmd->plug = nullptr;
        result = NETPLUG_SEND_DISCONNECTED;
        break;
    default:
        SYNC_LOG(ZO_PRINTER_ERROR, "Connect out of phase, CONNECT_OUTGING_UNEXPECTED");
        result = NETPLUG_SEND_DISCONNECTED;
        break;
    }
    zoMutexUnlock(g->mutex);
    return result;
}

// ---- suspend ----

// Waits for an event of the command with outgoing access held. True: access
// held again. False: nothing held; the pair is gone (disconnect raised).
bool suspendInCmd(SyncCmd *cmd, SyncCmdGroup *g, uint32_t mask)
{
    const uint32_t saved = cmd->waitMask;
    cmd->waitMask = mask;
    g->waitedCmd = cmd;
    g->waiting = 1;
    // One absolute deadline covers the whole wait, so early wake-ups do not stretch it: a timeout
    // of 2000 ends it about two seconds from here.
    const timespec deadline = deadlineIn(static_cast<uint64_t>(cmd->timeout) * 1000u);
    const ZoHandle handle = cmd->qplugHandle;
    // The pair's lock must go, or the I/O thread could not run the callback being waited for. The
    // group mutex stays held until the condition wait releases it, so an event cannot slip in
    // between unseen.
    qPlugUnlock(handle);
    for (;;) {
        // A recorded bit ends the wait whether or not it lies in mask, so callers must work out
        // why they woke.
        if (cmd->eventStatus != 0) {
            break;
        }
        if (cmd->inputQueue.count > 0) {
            SYNC_LOG(ZO_PRINTER_ERROR, "suspendInCmd: repairing eventStatus |= SYNC_CMD_READ\n");
            cmd->eventStatus |= SYNC_CMD_READ;
            break;
        }
        const int r = zoMutexCondTimedWait(g->cond, g->mutex, &deadline);
        if (r == 1) {
            // The timeout bit is set only if nothing else arrived, so an event that just beats the
            // clock wins. The next turn of the loop ends the wait.
            if (cmd->eventStatus == 0 && cmd->inputQueue.count == 0) {
                cmd->eventStatus |= SYNC_CMD_TIMEOUT;
            }
            continue;
        }
        if (r != 0) {
            ZO_TRACE_CORE("Thread is wedged in a condWait error\n");
        }
    }
    cmd->waitMask = saved;
    g->waiting = 0;
    g->waitedCmd = nullptr;
    // The mutex is given up before the pair's lock is asked for, to keep the lock order.
    zoMutexUnlock(g->mutex);
    if (qPlugLock(handle, QPLUG_HOLDER_SUSPEND_IN_CMD) == nullptr) {
        // The pair went away during the wait. The event is raised here too, so the caller's next
        // look finds the disconnect bit.
        zoMutexLock(g->mutex);
        cmd->plug = nullptr;
        syncCmdRaise(cmd, SYNC_CMD_DISCONNECT);
        zoMutexUnlock(g->mutex);
        return false;
    }
    if (zoMutexLock(g->mutex) != 0) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Cannot reacquire mutex after suspended, Deadlock?\n");
        qPlugUnlock(handle);
        return false;
    }
    return true;
}

// Takes the head of the input queue (group mutex held); access tells
// whether the plug may be touched to give flow back.
void takeInput(SyncCmd *cmd, PlugBuff *buf, bool access, bool count, const char *what)
{
    plugBuffDequeue(&cmd->inputQueue, buf, nullptr);
    if (count) {
        zoStatisticAdd(&apiMaster.cmdinrate, 1);
    }
    // Flow returns only below lowMark, not at the first free place, so the sender is not switched
    // on and off for each message.
    if (cmd->inputQueue.count < cmd->inputQueue.lowMark && access && cmd->plug != nullptr &&
        cmd->plug->flow == 0) {
        SYNC_LOG(ZO_PRINTER_INFO, what, static_cast<int>(cmd->inputQueue.count));
        netPlugSetFlow(cmd->plug, 1);
    }
    // The read bit stays while messages remain, so syncApiPoll keeps reporting the command until
    // its queue is drained.
    if (cmd->inputQueue.count == 0) {
        cmd->eventStatus &= ~SYNC_CMD_READ;
    }
    // A read counts as activity, so the next timer expiry sets the mark again instead of being
    // reported as a timeout.
    cmd->watchdog = 0;
    cmd->eventStatus &= ~SYNC_CMD_TIMEOUT;
}

// Returns the oldest queued message, waiting up to the command's timeout for one: 0 with a
// message, 1 on timeout, 2 when the conversation is over, 5 when the wait ended without an event.
// The queue is looked at first on each turn, so messages that came before a disconnect are still
// handed out.
uint32_t syncCmdReadInternal(SyncCmd *cmd, PlugBuff *buf)
{
    if (!validCmd(cmd)) {
        return 2;
    }
    SyncCmdGroup *g = outgoingAccess(cmd, QPLUG_HOLDER_SYNC_READ_INTERNAL);
    bool access = g != nullptr;
    // The pair is gone, but the input queue may still hold messages, so reading goes on under the
    // group mutex alone.
    if (!access) {
        g = lockGroupOnly(cmd);
        if (g == nullptr) {
            return 2;
        }
    }
    bool first = true;
    uint32_t result = 5;
    for (;;) {
        if (cmd->inputQueue.count > 0) {
            takeInput(cmd, buf, access, first,
                      first ? "syncCmdReadInternal netPlugSetFlow 1 RQ depth %d\n"
                            : "suspendInCmd netPlugSetFlow 1 rQ depth %d\n");
            result = 0;
            break;
        }
        if (cmd->eventStatus & SYNC_CMD_DISCONNECT) {
            cmd->eventStatus &= ~SYNC_CMD_TIMEOUT;
            SYNC_LOG(ZO_PRINTER_WARN, "Cannot read, syncApi already disconnected\n");
            cmd->plug = nullptr;
            result = 2;
            break;
        }
        if (!access) {
            SYNC_LOG(ZO_PRINTER_ERROR, "No access, we should have had a SYNC_CMD_DISCONNECT\n");
            result = 2;
            break;
        }
        // These bits say something about this call only after a wait; on the first turn they are
        // left over.
        if (!first) {
            if (cmd->eventStatus & SYNC_CMD_TIMEOUT) {
                cmd->eventStatus &= ~SYNC_CMD_TIMEOUT;
                result = 1;
                break;
            }
            if (cmd->eventStatus == 0) {
                SYNC_LOG(ZO_PRINTER_ERROR,
                         "syncCmdRead returns NO data, timeout indication lost?, eventStatus:%08x\n",
                         cmd->eventStatus);
                result = 5;
                break;
            }
        }
        // An old write or timeout bit would end suspendInCmd at once, although no input has
        // arrived.
        cmd->eventStatus &= ~(SYNC_CMD_WRITE | SYNC_CMD_TIMEOUT);
        first = false;
        if (!suspendInCmd(cmd, g, SYNC_CMD_READ_MASK)) {
            // Nothing is held after a failed suspend. One more turn under the group mutex delivers
            // input that arrived earlier, or finds the disconnect bit.
            access = false;
            g = lockGroupOnly(cmd);
            if (g == nullptr) {
                return 2;
            }
        }
    }
    if (access) {
        releaseAccess(cmd, g);
    } else {
        zoMutexUnlock(g->mutex);
    }
    return result;
}

// ---- groups ----

void poolAddClient(SyncCmdGroup *g)
{
    SyncCmdPool *pool = syncCmdPool;
    zoMutexLock(pool->mutex);
    zoChainInsert(&pool->clients, &g->poolLink);
    pool->clientCount++;
    zoMutexUnlock(pool->mutex);
}

// The client count raised here is lowered by syncCmdGroupDestruct, so a client group has to end
// through that function.
SyncCmdGroup *clientGroupConstruct()
{
    if (syncApiEnsureInit() != 0) {
        return nullptr;
    }
    SyncCmdGroup *g = syncGroupConstruct(SYNC_GROUP_CLIENT);
    if (g == nullptr) {
        return nullptr;
    }
    zoStatisticAdd(&apiMaster.clientrate, 1);
    zoStatisticAdd(&apiMaster.clientcount, 1);
    poolAddClient(g);
    return g;
}

// Opens a command in the group: plug pair, callbacks, session. The
// in-group form makes it a member first.
SyncCmd *openCommand(Csp *csp, SyncCmdGroup *g, bool member, uint32_t linkHandle,
                     const char *service, PlugBuff *first, void *opaque)
{
    // On a later failure the command is destroyed here, but the group is left to the caller, who
    // knows whether it was made for this command.
    SyncCmd *cmd = syncCmdConstructInGroup(g, opaque);
    if (cmd == nullptr) {
        return nullptr;
    }
    snprintf(g->serviceName, sizeof(g->serviceName), "%s", service);
    NetPlug *own = netPlugConstruct(cmd, syncNetApiPlugServiceId, NETPLUG_ROLE_LOWER);
    // cmd->plug is not set yet, so syncCmdDestruct would miss this plug; it is disconnected
    // separately.
    if (own == nullptr || !syncCmdAttachPlug(cmd, own)) {
        if (own != nullptr) {
            netPlugDisconnect(own, SYNC_CAUSE_CONSTRUCT);
        }
        syncCmdDestruct(cmd, SYNC_CAUSE_CONSTRUCT);
        return nullptr;
    }
    zoMutexLock(g->mutex);
    cmd->plug = own;
    if (member) {
        syncCmdMakeMember(cmd, opaque);
    }
    zoMutexUnlock(g->mutex);
    // Read now: once startCspCommand has handed the partner over, the pair may change on the I/O
    // thread.
    NetPlug *partner = own->peer;
    const ZoHandle handle =
        startCspCommand(csp, 0, CSP_BIND_NEW_QPLUG, partner, linkHandle, service, first);
    if (handle == 0) {
        if (member) {
            SYNC_LOG(ZO_PRINTER_ERROR, "Unable to initiate session in syncCmdStart, linkHandle:%08x\n",
                     linkHandle);
        } else {
            SYNC_LOG(ZO_PRINTER_ERROR, "Unable to initiate session in syncCmdStart\n");
        }
        // The session never took the pair: the command's side goes with it.
        zoMutexLock(g->mutex);
        NetPlug *p = cmd->plug;
        cmd->plug = nullptr;
        zoMutexUnlock(g->mutex);
        if (p != nullptr && p->state != NETPLUG_STATE_FREED && p->peer != nullptr &&
            qPlugContext(p) == 0) {
            netPlugDisconnect(p, SYNC_CAUSE_START);
        }
        syncCmdDestruct(cmd, SYNC_CAUSE_START);
        return nullptr;
    }
    // The handle is the one of the queued pair between this command and its
    // session. It is not read from the command's plug: the session is the I/O
    // thread's now, and a link that drops tears the pair down there, writing
    // that plug before the disconnect takes the group's lock.
    zoMutexLock(g->mutex);
    // A session that has already ended is no failure here: with the disconnect bit set the command
    // is returned, so the caller can still read an answer that came before the end.
    if ((cmd->plug == nullptr || cmd->plug->peer == nullptr) &&
        !(cmd->eventStatus & SYNC_CMD_DISCONNECT)) {
        SYNC_LOG(ZO_PRINTER_WARN, "Unable to get qPlugContext\n");
        zoMutexUnlock(g->mutex);
        syncCmdDestruct(cmd, SYNC_CAUSE_START);
        return nullptr;
    }
    cmd->qplugHandle = handle;
    zoMutexUnlock(g->mutex);
    return cmd;
}

// A null member asks for a new client group; otherwise the command joins member's group. inGroup
// separately decides whether it takes part in group events, so an in-group start without a member
// yields a fresh group with the new command as first member.
SyncCmd *startLink(Csp *csp, SyncCmd *member, bool inGroup, uint32_t linkHandle,
                   const char *service, PlugBuff *first, void *opaque)
{
    SyncCmdGroup *g = nullptr;
    bool fresh = false;
    if (member != nullptr) {
        if (!validCmd(member) || member->group == nullptr) {
            return nullptr;
        }
        g = member->group;
    } else {
        g = clientGroupConstruct();
        fresh = true;
        if (g == nullptr) {
            return nullptr;
        }
    }
    SyncCmd *cmd = openCommand(csp, g, inGroup, linkHandle, service, first, opaque);
    // Only a group made in this call is destroyed; an existing one still serves its other
    // commands.
    if (cmd == nullptr && fresh) {
        syncCmdGroupDestruct(g, SYNC_CAUSE_START);
    }
    return cmd;
}

uint32_t route(Csp *csp, const char *location)
{
    return cspRouteLocation(csp, location);
}

// Renders the set into a buffer, then lets open start the command with it. If rendering fails the
// caller still owns request; once it succeeds request is destroyed, even if no command comes back.
// A null request is allowed. The buffer is released here after the start.
SyncCmd *withSet(ZoSet *request, const char *service, SyncCmd *(*open)(PlugBuff *, void *),
                 void *ctx)
{
    PlugBuff buf{};
    if (!plugBuffFromSet(request, &buf)) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Cannot send command to service '%s'\n", service);
        return nullptr;
    }
    // Rendered: the set is done with, whatever the start gives.
    if (request != nullptr) {
        zoSetDestruct(request);
    }
    SyncCmd *cmd = open(&buf, ctx);
    netPlugReleaseBuff(&buf);
    return cmd;
}

struct OpenArgs {
    Csp *csp;
    SyncCmd *member;
    bool inGroup;
    uint32_t linkHandle;
    const char *service;
    void *opaque;
};

SyncCmd *openWith(PlugBuff *buf, void *ctx)
{
    auto *a = static_cast<OpenArgs *>(ctx);
    return startLink(a->csp, a->member, a->inGroup, a->linkHandle, a->service, buf, a->opaque);
}

// ---- poll ----

uint32_t syncApiPoll(SyncCmdGroup *g, SyncCmd **out, void **opaque, BvEventTime *next)
{
    ensureTimers(g);
    if (g->timers == nullptr) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Failed to allocate group timer queue\n");
        return 5;
    }
    const BvEventTime now = nowMicros();
    bvEventTimerGroupSetNow(g->timers, now);
    while (!zoChainEmpty(&g->ready)) {
        auto *cmd = static_cast<SyncCmd *>(g->ready.next->payload);
        if (out != nullptr) {
            *out = cmd;
        }
        if (opaque != nullptr) {
            *opaque = cmd->opaque;
        }
        restartTimer(cmd);
        if (cmd->eventStatus & SYNC_CMD_INCOMING) {
            cmd->eventStatus &= ~SYNC_CMD_INCOMING;
            SYNC_LOG(ZO_PRINTER_DEBUG, "syncApiPoll detects incoming connect %08x\n",
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cmd)));
            if (cmd->eventStatus == 0) {
                zoChainIsolate(&cmd->readyLink);
            }
            return 4;
        }
        if (cmd->eventStatus & SYNC_CMD_READ) {
            if (cmd->inputQueue.count > 0) {
                // The bit and the ready entry stay, so a caller that reads one message of several
                // is called again; the tail position lets other commands go first.
                readyAppend(g, cmd);
                return 3;
            }
            cmd->eventStatus &= ~SYNC_CMD_READ;
            if (cmd->eventStatus == 0) {
                zoChainIsolate(&cmd->readyLink);
                continue;
            }
        }
        if (cmd->eventStatus & SYNC_CMD_DISCONNECT) {
            // The command stays on the ready list, so later polls report the disconnect again
            // until the command is extracted or destroyed.
            if (cmd->inputQueue.count == 0) {
                return 2;
            }
            // Input without the read bit can mean reading was switched off.
            // syncCmdGroupSetReadEvent brings the command back, so the queued messages are not
            // skipped.
            SYNC_LOG(ZO_PRINTER_DEBUG, "Ignore disconnect while input queued\n");
            zoChainIsolate(&cmd->readyLink);
            continue;
        }
        if (cmd->eventStatus & SYNC_CMD_WRITE) {
            // A write event is reported once; other bits left over put the command back at the
            // tail.
            cmd->eventStatus &= ~SYNC_CMD_WRITE;
            zoChainIsolate(&cmd->readyLink);
            if (cmd->eventStatus != 0) {
                readyAppend(g, cmd);
            }
            return 0;
        }
        cmd->eventStatus &= ~SYNC_CMD_TIMEOUT;
        if (cmd->eventStatus != 0) {
            SYNC_LOG(ZO_PRINTER_ERROR, "Dropping unclassified command event status bit 0x%08x\n",
                     cmd->eventStatus);
            cmd->eventStatus = 0;
        }
        zoChainIsolate(&cmd->readyLink);
    }
    // Silence is reported at the second expiry. The first re-arms the timer and sets watchdog; if
    // takeInput has not cleared it by the next, the command is returned with 1. With a timeout of
    // 1000 that is about two seconds without an event.
    while (bvEventTimerNextExpires(g->timers) <= now) {
        auto *cmd = static_cast<SyncCmd *>(bvEventTimerExtractTopTimer(g->timers));
        if (cmd == nullptr) {
            break;
        }
        bvEventTimerActivate(cmd->timer);
        if (cmd->watchdog) {
            if (out != nullptr) {
                *out = cmd;
            }
            if (opaque != nullptr) {
                *opaque = cmd->opaque;
            }
            return 1;
        }
        cmd->watchdog = 1;
    }
    if (next != nullptr) {
        *next = bvEventTimerNextExpires(g->timers);
    }
    return 5;
}

bool validGroup(const SyncCmdGroup *g)
{
    return g != nullptr && g->pattern == SYNC_CMD_GROUP_PATTERN;
}

} // namespace

// ---- shared helpers ----

SyncCmdGroup *syncGroupConstruct(uint32_t kind)
{
    auto *g = static_cast<SyncCmdGroup *>(bvCalloc(1, sizeof(SyncCmdGroup)));
    if (g == nullptr) {
        return nullptr;
    }
    g->mutex = zoMutexConstruct();
    g->cond = zoMutexCondConstruct();
    if (g->mutex == nullptr || g->cond == nullptr) {
        if (g->cond == nullptr) {
            SYNC_LOG(ZO_PRINTER_ERROR, "Cannot construct API , condConstruct\n");
        }
        if (g->mutex != nullptr) {
            zoMutexDestruct(g->mutex);
        }
        if (g->cond != nullptr) {
            zoMutexCondDestruct(g->cond);
        }
        bvFree(g);
        return nullptr;
    }
    g->pattern = SYNC_CMD_GROUP_PATTERN;
    g->kind = kind;
    // The links carry the group as payload, so a list walk can get back to it. The list heads
    // carry null, which makes neighbour return null at the ends.
    zoChainZero(&g->poolLink, g);
    zoChainZero(&g->serviceLink, g);
    zoChainZero(&g->commands, nullptr);
    zoChainZero(&g->members, nullptr);
    zoChainZero(&g->ready, nullptr);
    g->timerQuit.store(0);
    return g;
}

// The new command is on the global chain and in its group's commands, where syncCmdGroupDestruct
// finds it, but not among the members, so it gives no group events until syncCmdMakeMember. The
// two mutexes are not nested.
SyncCmd *syncCmdConstructInGroup(SyncCmdGroup *g, void *opaque)
{
    auto *cmd = static_cast<SyncCmd *>(bvCalloc(1, sizeof(SyncCmd)));
    if (cmd == nullptr) {
        return nullptr;
    }
    cmd->pattern = SYNC_CMD_PATTERN;
    cmd->waitMask = SYNC_CMD_DEFAULT_MASK;
    cmd->group = g;
    zoChainZero(&cmd->memberLink, cmd);
    zoChainZero(&cmd->readyLink, cmd);
    zoChainZero(&cmd->groupLink, cmd);
    zoChainZero(&cmd->globalLink, cmd);
    cmd->opaque = opaque;
    plugBuffQueueZero(&cmd->inputQueue);
    cmd->inputQueue.lowMark = SYNC_CMD_INPUT_LOW;
    cmd->inputQueue.highMark = SYNC_CMD_INPUT_HIGH;
    plugBuffQueueZero(&cmd->outputBacklog);
    cmd->timeout = SYNC_CMD_DEFAULT_TIMEOUT;
    cmd->incomingCause = SYNC_CAUSE_DEFAULT;
    cmd->outgoingCause = SYNC_CAUSE_DEFAULT;
    zoMutexLock(apiMaster.mutex);
    zoChainInsert(&apiMaster.commands, &cmd->globalLink);
    apiMaster.count++;
    zoMutexUnlock(apiMaster.mutex);
    zoMutexLock(g->mutex);
    zoChainInsert(&g->commands, &cmd->groupLink);
    zoMutexUnlock(g->mutex);
    return cmd;
}

int syncCmdAttachPlug(SyncCmd *cmd, NetPlug *plug)
{
    return netPlugAttachCallbacks2(plug, cmd, syncApiPlugData, syncApiPlugFlow,
                                   syncApiPlugDisconnect, syncApiPlugConnect, nullptr,
                                   syncNetApiPlugServiceId);
}

void syncCmdMakeMember(SyncCmd *cmd, void *opaque)
{
    SyncCmdGroup *g = cmd->group;
    cmd->opaque = opaque;
    zoChainTransfer(&g->members, &cmd->memberLink);
    startCmdTimer(cmd);
    // Input or an end that came while the command stood outside the member
    // list raised its bits without making it ready; a thread that joins its
    // command after reading the first message must still see them.
    if (cmd->eventStatus != 0 && !inReady(cmd)) {
        readyAppend(g, cmd);
    }
}

// Records an event and wakes a waiting thread it concerns; the group mutex must be held. A null
// waitedCmd means the thread waits for the whole group, as in syncApiWaitEvent. A bit outside
// waitMask is kept in eventStatus but does not signal.
void syncCmdRaise(SyncCmd *cmd, uint32_t bit)
{
    SyncCmdGroup *g = cmd->group;
    cmd->eventStatus |= bit;
    if (g == nullptr) {
        return;
    }
    if (isMember(cmd) && !inReady(cmd)) {
        readyAppend(g, cmd);
    }
    if (g->waiting && (g->waitedCmd == nullptr || g->waitedCmd == cmd) && (bit & cmd->waitMask)) {
        zoMutexCondSignal(g->cond);
    }
}

// Settles who gets a waiting group. The test and the change of kind happen under the pool mutex,
// so of two callers one gets true and with it the group. False also covers a group outside the
// backlog and a missing pool.
bool syncPoolLeaveBacklog(SyncCmdGroup *g)
{
    SyncCmdPool *pool = syncCmdPool;
    if (pool == nullptr) {
        return false;
    }
    bool taken = false;
    zoMutexLock(pool->mutex);
    if (g->kind == SYNC_GROUP_BACKLOG && zoChainEmpty(&g->poolLink) == 0) {
        zoChainExtract(&g->poolLink);
        pool->backlogCount--;
        g->kind = SYNC_GROUP_NONE;
        syncPoolPublish(pool);
        taken = true;
    }
    zoMutexUnlock(pool->mutex);
    return taken;
}

// Detaches the command from plug, group and global chain, then frees it. Messages still queued in
// either direction are discarded, so unsent output has to be fetched with syncCmdTakeUnsent
// beforehand. The group itself stays.
void syncCmdDestruct(SyncCmd *cmd, uint8_t cause)
{
    if (!validCmd(cmd)) {
        return;
    }
    SyncCmdGroup *g = cmd->group;
    bool locked = false;
    const ZoHandle handle = cmd->qplugHandle;
    if (handle != 0) {
        // The pair's lock is taken first, as in outgoingAccess, and keeps plug callbacks out while
        // the command is taken apart.
        if (qPlugLock(handle, SYNC_HOLDER_DESTROY) != nullptr) {
            locked = true;
        } else {
            cmd->qplugHandle = 0;
            cmd->plug = nullptr;
        }
    }
    if (g != nullptr) {
        zoMutexLock(g->mutex);
        if (g->waitedCmd == cmd) {
            g->waitedCmd = nullptr;
        }
        // Cleared under the mutex, so a thread waiting for it finds null on its second test and
        // backs out.
        cmd->group = nullptr;
        plugBuffQueuePurge(&cmd->inputQueue);
        const uint32_t discarded = plugBuffQueuePurge(&cmd->outputBacklog);
        if (cmd->plug != nullptr) {
            if (discarded > 0) {
                SYNC_LOG(ZO_PRINTER_WARN, "Discarded SyncCmd %d outgoing messages in %s\n",
                         static_cast<int>(discarded), g->serviceName);
            }
            if (cause != SYNC_CAUSE_NORMAL) {
                SYNC_LOG(ZO_PRINTER_DEBUG, "syncCmdDestruct cause:%d\n", cause);
            }
            NetPlug *p = cmd->plug;
            cmd->plug = nullptr;
            netPlugDisconnect(p, cause);
        } else {
            SYNC_LOG(ZO_PRINTER_INFO, "SyncCmdDestruct, already disconnected Icause:%d\n",
                     cmd->incomingCause);
        }
        zoChainIsolate(&cmd->memberLink);
        zoChainIsolate(&cmd->readyLink);
        zoChainIsolate(&cmd->groupLink);
        // The timer belongs to the group's timers and carries cmd, so it goes before either is
        // freed.
        if (cmd->timer != nullptr) {
            bvEventTimerDestruct(cmd->timer);
            cmd->timer = nullptr;
        }
        if (g->currentCmd == cmd) {
            g->currentCmd = nullptr;
        }
        zoMutexUnlock(g->mutex);
    }
    if (locked) {
        qPlugUnlock(handle);
    }
    cmd->qplugHandle = 0;
    cmd->pattern = 0;
    zoMutexLock(apiMaster.mutex);
    zoChainIsolate(&cmd->globalLink);
    apiMaster.count--;
    zoMutexUnlock(apiMaster.mutex);
    bvFree(cmd);
}

// Describes a message for the log: its length and at most 64 leading bytes, up to the first zero.
// Unprintable bytes and the backslash are escaped, so the bytes a and newline give len 2 'a\x0a'.
// For services whose name contains deviceDirectiveManager just the length is written, keeping
// content out of the log.
void syncDescribeText(const char *service, const uint8_t *data, size_t length, char *out,
                      size_t outSize)
{
    if (service != nullptr && strstr(service, "deviceDirectiveManager") != nullptr) {
        snprintf(out, outSize, "len %zu", length);
        return;
    }
    // 64 bytes of up to four characters each, plus the terminator: 257.
    char prefix[64 * 4 + 1];
    size_t o = 0;
    for (size_t i = 0; i < length && i < 64 && data[i] != 0; i++) {
        const unsigned char c = data[i];
        if (isprint(c) && c != '\\') {
            prefix[o++] = static_cast<char>(c);
        } else {
            o += static_cast<size_t>(snprintf(prefix + o, sizeof(prefix) - o, "\\x%02x", c));
        }
    }
    prefix[o] = 0;
    snprintf(out, outSize, "len %zu '%s'", length, prefix);
}

// The parser takes text, so a message without a zero byte inside its length is refused, as is an
// empty one. The caller owns the resulting set.
ZoSet *syncSetFromMessage(const PlugBuff *buf)
{
    const size_t length = plugBuffDataLength(buf);
    if (length == 0 || memchr(buf->dataStart, 0, length) == nullptr) {
        return nullptr;
    }
    return zoSetFromBufWithSize(reinterpret_cast<const char *>(buf->dataStart), length, 0, nullptr);
}

// Returns 1 with a buffer the caller must release, or 0 on failure. The set remains the caller's.
int plugBuffFromSet(ZoSet *set, PlugBuff *buf)
{
    zeroPlugBuff(buf);
    if (set == nullptr) {
        return netPlugAllocBuff(buf, 128, 256) ? 1 : 0;
    }
    size_t size = 0;
    if (zoSetToStrEvalSize(set, &size) != 0 || size == 0) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Failed to evaluate string size for cmdSet\n");
        return 0;
    }
    if (!netPlugAllocBuff(buf, 128, size + 256)) {
        SYNC_LOG(ZO_PRINTER_ERROR, "plugBuffFromSet: netPlugAllocBuff failed\n");
        return 0;
    }
    if (zoSetToStrProcess(set, reinterpret_cast<char *>(buf->dataStart),
                          static_cast<size_t>(buf->limit - buf->dataStart)) != 0) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Failed to convert set to string\n");
        netPlugReleaseBuff(buf);
        return 0;
    }
    buf->dataEnd = buf->dataStart + size;
    return 1;
}

// ---- opening ----

SyncCmd *syncCmdStartLink(Csp *csp, uint32_t linkHandle, uint32_t, const char *service,
                          PlugBuff *first)
{
    return startLink(csp, nullptr, false, linkHandle, service, first, nullptr);
}

SyncCmd *syncCmdStart(Csp *csp, const char *location, uint32_t flags, const char *service,
                      PlugBuff *first)
{
    return syncCmdStartLink(csp, route(csp, location), flags, service, first);
}

SyncCmd *syncCmdSetStartLink(Csp *csp, uint32_t linkHandle, uint32_t, const char *service,
                             ZoSet *request)
{
    OpenArgs a{csp, nullptr, false, linkHandle, service, nullptr};
    return withSet(request, service, openWith, &a);
}

SyncCmd *syncCmdSetStart(Csp *csp, const char *location, uint32_t flags, const char *service,
                         ZoSet *request)
{
    return syncCmdSetStartLink(csp, route(csp, location), flags, service, request);
}

// member may be null, which starts a new group; to gather several commands, pass the first one to
// the later starts.
SyncCmd *syncCmdStartInGroupLink(Csp *csp, SyncCmd *member, uint32_t linkHandle, uint32_t,
                                 const char *service, PlugBuff *first, void *opaque)
{
    return startLink(csp, member, true, linkHandle, service, first, opaque);
}

SyncCmd *syncCmdStartInGroup(Csp *csp, SyncCmd *member, const char *location, uint32_t flags,
                             const char *service, PlugBuff *first, void *opaque)
{
    const uint32_t link = route(csp, location);
    if (link == 0) {
        SYNC_LOG(ZO_PRINTER_WARN, "Cannot start command, link '%s' is not connected\n",
                 location != nullptr ? location : "");
        return nullptr;
    }
    return syncCmdStartInGroupLink(csp, member, link, flags, service, first, opaque);
}

SyncCmd *syncCmdSetStartInGroupLink(Csp *csp, SyncCmd *member, uint32_t linkHandle, uint32_t,
                                    const char *service, ZoSet *request, void *opaque)
{
    OpenArgs a{csp, member, true, linkHandle, service, opaque};
    return withSet(request, service, openWith, &a);
}

SyncCmd *syncCmdSetStartInGroup(Csp *csp, SyncCmd *member, const char *location, uint32_t flags,
                                const char *service, ZoSet *request, void *opaque)
{
    const uint32_t link = route(csp, location);
    // Refused before the set is rendered, so request stays with the caller here; withSet tells
    // when it is consumed.
    if (link == 0) {
        SYNC_LOG(ZO_PRINTER_WARN, "Cannot start command, link '%s' is not connected\n",
                 location != nullptr ? location : "");
        return nullptr;
    }
    return syncCmdSetStartInGroupLink(csp, member, link, flags, service, request, opaque);
}

// ---- request and reply ----

uint32_t syncCmdExecuteLink(Csp *csp, uint32_t linkHandle, uint32_t, const char *service,
                            PlugBuff *request, PlugBuff *response)
{
    SyncCmdGroup *g = clientGroupConstruct();
    if (g == nullptr) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Cannot construct sync API for cmd execution\n");
        return 2;
    }
    SyncCmd *cmd = openCommand(csp, g, false, linkHandle, service, request, nullptr);
    if (cmd == nullptr) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Unable to initiate command\n");
        syncCmdGroupDestruct(g, SYNC_CAUSE_EXECUTE_OPEN);
        return 2;
    }
    if (response == nullptr) {
        SYNC_LOG(ZO_PRINTER_ERROR, "No scratchpad for response provided\n");
        syncCmdGroupDestruct(g, SYNC_CAUSE_DEFAULT);
        return 2;
    }
    const uint32_t r = syncCmdRead(cmd, response);
    // The I/O thread sets the cause under the group's lock when the link
    // goes, which may be now, after the answer was read.
    zoMutexLock(g->mutex);
    const auto cause = cmd->incomingCause;
    zoMutexUnlock(g->mutex);
    switch (r) {
    case 1:
        SYNC_LOG(ZO_PRINTER_ERROR, "Client timeout contacting %s\n", service);
        break;
    case 2:
        if (cause != SYNC_CAUSE_NORMAL) {
            SYNC_LOG(ZO_PRINTER_WARN, "syncApiRead result == disconnect, IncomingCause: %d\n",
                     cause);
            SYNC_LOG(ZO_PRINTER_ERROR, "Client command disconnected cause %d\n", cause);
        }
        break;
    case 3:
        SYNC_LOG(ZO_PRINTER_ERROR, "Internal setup error\n");
        break;
    case 4:
        SYNC_LOG(ZO_PRINTER_ERROR, "Internal error handling connected response\n");
        break;
    case 5:
        SYNC_LOG(ZO_PRINTER_ERROR, "Cmd Execute should always be a blocking call\n");
        break;
    default:
        break;
    }
    syncCmdGroupDestruct(g, cause);
    return r;
}

uint32_t syncCmdExecute(Csp *csp, const char *location, uint32_t flags, const char *service,
                        PlugBuff *request, PlugBuff *response)
{
    return syncCmdExecuteLink(csp, route(csp, location), flags, service, request, response);
}

// Like syncCmdExecute, with sets on both sides. request is left to the caller, unlike in the
// set-based starts, and the answer becomes the caller's. 3 means nothing was sent, 4 that no
// buffer came back. An answer that does not parse still gives 0 with *response null, so callers
// must test both.
uint32_t syncCmdExecuteSet(Csp *csp, const char *location, uint32_t flags, const char *service,
                           ZoSet *request, ZoSet **response, uint32_t)
{
    if (response != nullptr) {
        *response = nullptr;
    }
    PlugBuff req{};
    if (request == nullptr || !plugBuffFromSet(request, &req)) {
        if (request == nullptr) {
            SYNC_LOG(ZO_PRINTER_ERROR, "Failed to evaluate string size for cmdSet\n");
        }
        // Nothing was sent: the caller must not read this as an answer.
        return 3;
    }
    PlugBuff rsp{};
    const uint32_t r = syncCmdExecute(csp, location, flags, service, &req, &rsp);
    netPlugReleaseBuff(&req);
    if (r != 0) {
        SYNC_LOG(ZO_PRINTER_WARN, "Failed to executeSetCmd result:%d, location:%s\n", r,
                 location != nullptr ? location : "");
        netPlugReleaseBuff(&rsp);
        return r;
    }
    if (!netPlugValidBuff(&rsp) || rsp.base == nullptr) {
        SYNC_LOG(ZO_PRINTER_ERROR, "No response buffer\n");
        return 4;
    }
    ZoSet *set = syncSetFromMessage(&rsp);
    if (set == nullptr) {
        char text[400];
        syncDescribeText(service, rsp.dataStart, plugBuffDataLength(&rsp), text, sizeof(text));
        SYNC_LOG(ZO_PRINTER_ERROR, "Failed to parse set %s\n", text);
        SYNC_LOG(ZO_PRINTER_ERROR, "RSPSET %s\n", text);
    }
    if (response != nullptr) {
        *response = set;
    } else if (set != nullptr) {
        zoSetDestruct(set);
    }
    netPlugReleaseBuff(&rsp);
    return 0;
}

// ---- conversation ----

namespace {

// Sends one message or leaves it in the backlog: 0 when it went out, 1 when it is still queued, 2
// when the conversation is over, 5 when it was not accepted. With flow off, the message enters the
// backlog and the thread sleeps; flow-on makes forwardWritebacklog send it and raise the write
// event, the count is then 0 and so is the result. buf stays the caller's to release.
uint32_t writeMessage(SyncCmd *cmd, PlugBuff *buf, bool joinBacklog)
{
    if (cmd == nullptr || cmd->pattern != SYNC_CMD_PATTERN) {
        SYNC_LOG(ZO_PRINTER_DEBUG, "cmd pattern is wrong, it's 0x%0x instead of 0x%x\n",
                 cmd != nullptr ? cmd->pattern : 0, SYNC_CMD_PATTERN);
        SYNC_LOG(ZO_PRINTER_DEBUG, "API  Cannot write, cmd already gone\n");
        return 2;
    }
    SyncCmdGroup *g = outgoingAccess(cmd, QPLUG_HOLDER_SYNC_WRITE);
    if (g == nullptr) {
        SYNC_LOG(ZO_PRINTER_DEBUG, "API  Cannot write, cmd already gone\n");
        return 2;
    }
    // The command still holds output when its partner's flow is off (an
    // earlier write filled it and timed out waiting) or messages wait in the
    // backlog: then the message joins them without a wait of its own.
    const bool behind = joinBacklog && (cmd->outputBacklog.count > 0 || !netPlugOKtoSend(cmd->plug));
    PlugBuff *current = buf;
    PlugBuff head{};
    for (;;) {
        bool wait = false;
        if (current != nullptr) {
            // A direct send needs an empty backlog; otherwise this message would overtake the ones
            // queued before it.
            if (netPlugOKtoSend(cmd->plug) && cmd->outputBacklog.count == 0) {
                const int r = netPlugSendData(cmd->plug, current);
                switch (r) {
                case NETPLUG_SEND_OK:
                    zoStatisticAdd(&apiMaster.cmdoutrate, 1);
                    netPlugReleaseBuff(&head);
                    releaseAccess(cmd, g);
                    return 0;
                case NETPLUG_SEND_ERROR:
                    // Not taken: telling the caller it went would lose it.
                    SYNC_LOG(ZO_PRINTER_ERROR, "Send error in snc write\n");
                    netPlugReleaseBuff(&head);
                    releaseAccess(cmd, g);
                    return 5;
                // The plug has the message but asks for a pause. It is not put in the backlog, so
                // the wait below gives 0 even when it ends by timeout.
                case NETPLUG_SEND_QUEUED:
                    zoStatisticAdd(&apiMaster.cmdoutrate, 1);
                    wait = true;
                    break;
                case NETPLUG_SEND_DISCONNECTED:
                    SYNC_LOG(ZO_PRINTER_WARN, "Cannot write, syncApi already disconnected\n");
                    cmd->plug = nullptr;
                    netPlugReleaseBuff(&head);
                    releaseAccess(cmd, g);
                    return 2;
                default:
                    break;
                }
            }
            if (!wait) {
                // The limit keeps a stalled partner from making the backlog grow with each write.
                if (cmd->outputBacklog.count >= SYNC_CMD_BACKLOG_MAX) {
                    SYNC_LOG(ZO_PRINTER_ERROR,
                             "Output backlog of %s full (%d messages), message refused\n",
                             g->serviceName, static_cast<int>(cmd->outputBacklog.count));
                    netPlugReleaseBuff(&head);
                    releaseAccess(cmd, g);
                    return 5;
                }
                if (!plugBuffEnqueue(&cmd->outputBacklog, current, nullptr)) {
                    SYNC_LOG(ZO_PRINTER_ERROR,
                             "Failed to queue output message, malloc()==0??, data lost\n");
                    netPlugReleaseBuff(&head);
                    releaseAccess(cmd, g);
                    return 5;
                }
                if (behind) {
                    releaseAccess(cmd, g);
                    return 1;
                }
            }
            netPlugReleaseBuff(&head);
            current = nullptr;
        }
        // False means no lock is held any more, so releaseAccess must not follow.
        if (!suspendInCmd(cmd, g, SYNC_CMD_WRITE_MASK)) {
            SYNC_LOG(ZO_PRINTER_WARN, "Cannot write, syncApi already disconnected\n");
            return 2;
        }
        if (cmd->eventStatus & SYNC_CMD_DISCONNECT) {
            SYNC_LOG(ZO_PRINTER_WARN, "Cannot write, syncApi already disconnected\n");
            releaseAccess(cmd, g);
            return 2;
        }
        if (cmd->outputBacklog.count == 0) {
            cmd->eventStatus &= ~(SYNC_CMD_WRITE | SYNC_CMD_TIMEOUT);
            releaseAccess(cmd, g);
            return 0;
        }
        if (cmd->plug != nullptr && netPlugOKtoSend(cmd->plug)) {
            SYNC_LOG(ZO_PRINTER_ERROR, "Write events should have cleared the queue\n");
            plugBuffDequeue(&cmd->outputBacklog, &head, nullptr);
            current = &head;
            continue;
        }
        // The message stays in the backlog after 1: a later flow-on still sends it, and
        // syncCmdTakeUnsent can fetch it. Writing it again would send it twice.
        if (cmd->eventStatus & SYNC_CMD_TIMEOUT) {
            cmd->eventStatus &= ~SYNC_CMD_TIMEOUT;
            SYNC_LOG(ZO_PRINTER_DEBUG, "Write timeout, data still queued\n");
            releaseAccess(cmd, g);
            return 1;
        }
        cmd->eventStatus &= ~SYNC_CMD_WRITE;
    }
}

} // namespace

uint32_t syncCmdWrite(SyncCmd *cmd, PlugBuff *buf)
{
    return writeMessage(cmd, buf, false);
}

// For writers that should not wait again on a stalled partner: if one write timed out with 1, the
// next message is appended and 1 comes back at once, instead of after another full timeout.
uint32_t syncCmdWriteJoinBacklog(SyncCmd *cmd, PlugBuff *buf)
{
    return writeMessage(cmd, buf, true);
}

uint32_t syncCmdWriteSet(SyncCmd *cmd, ZoSet *set)
{
    PlugBuff buf{};
    if (!plugBuffFromSet(set, &buf)) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Internal error: failed to convers output set\n");
        // Aborting frees the command, so after this 2 the caller must not use cmd again.
        syncCmdAbort(cmd, SYNC_CAUSE_BAD_SET);
        return 2;
    }
    const uint32_t r = syncCmdWrite(cmd, &buf);
    netPlugReleaseBuff(&buf);
    return r;
}

uint32_t syncCmdRead(SyncCmd *cmd, PlugBuff *buf)
{
    return syncCmdReadInternal(cmd, buf);
}

uint32_t syncCmdReadSet(SyncCmd *cmd, ZoSet **set)
{
    *set = nullptr;
    PlugBuff buf{};
    const uint32_t r = syncCmdRead(cmd, &buf);
    if (r != 0) {
        return r;
    }
    *set = syncSetFromMessage(&buf);
    if (*set == nullptr) {
        char text[400];
        syncDescribeText(syncCmdGetServiceName(cmd), buf.dataStart, plugBuffDataLength(&buf), text,
                         sizeof(text));
        SYNC_LOG(ZO_PRINTER_ERROR, "Failed to parse set from input buffer '%s'\n", text);
        // The command lives on after this 2. The cause is kept for syncCmdSendDisconnect, which
        // passes it to the partner.
        cmd->outgoingCause = SYNC_CAUSE_BAD_SET;
        netPlugReleaseBuff(&buf);
        return 2;
    }
    netPlugReleaseBuff(&buf);
    return 0;
}

// Gives 2, the code for an ended conversation, so callers can return it directly. cmd is freed.
uint32_t syncCmdAbort(SyncCmd *cmd, uint8_t cause)
{
    syncCmdDestruct(cmd, cause);
    return 2;
}

// Ends the conversation with the stored cause, SYNC_CAUSE_DEFAULT unless something changed it, and
// frees the command.
uint32_t syncCmdSendDisconnect(SyncCmd *cmd)
{
    if (!validCmd(cmd)) {
        return 2;
    }
    return syncCmdAbort(cmd, cmd->outgoingCause);
}

// Hands back one unsent message per call, from the head of the backlog; calling until 2 empties
// it. 2 also means the command is gone. The caller releases out, and must call this before
// syncCmdDestruct purges the backlog.
uint32_t syncCmdTakeUnsent(SyncCmd *cmd, PlugBuff *out)
{
    zeroPlugBuff(out);
    if (!validCmd(cmd)) {
        return 2;
    }
    // The backlog is the command's own (the I/O thread forwards it under the
    // group mutex), so it outlives the plug: it is there to take after a
    // disconnect too.
    SyncCmdGroup *g = lockGroupOnly(cmd);
    if (g == nullptr) {
        return 2;
    }
    const bool taken = plugBuffDequeue(&cmd->outputBacklog, out, nullptr) != 0;
    zoMutexUnlock(g->mutex);
    return taken ? 0 : 2;
}

// 0 means a message is waiting, even after a disconnect; 5 that the pair stands but the queue is
// empty; 2 that the conversation is over.
uint32_t syncCmdCanRead(SyncCmd *cmd)
{
    if (!validCmd(cmd)) {
        return 2;
    }
    SyncCmdGroup *g = outgoingAccess(cmd, QPLUG_HOLDER_SYNC_CAN_READ);
    if (g == nullptr) {
        g = lockGroupOnly(cmd);
        if (g == nullptr) {
            return 2;
        }
        const uint32_t r = cmd->inputQueue.count > 0 ? 0 : 2;
        zoMutexUnlock(g->mutex);
        return r;
    }
    const uint32_t r = cmd->inputQueue.count > 0 ? 0 : 5;
    releaseAccess(cmd, g);
    return r;
}

// Tells just whether the pair still stands. Flow and backlog are not looked at, so a write after 0
// may still wait.
uint32_t syncCmdCanWrite(SyncCmd *cmd)
{
    if (!validCmd(cmd)) {
        return 2;
    }
    SyncCmdGroup *g = outgoingAccess(cmd, QPLUG_HOLDER_SYNC_CAN_WRITE);
    if (g == nullptr) {
        return 2;
    }
    releaseAccess(cmd, g);
    return 0;
}

// Judged by the disconnect bit alone, so 0 can go with messages still waiting to be read.
int syncCmdAlive(SyncCmd *cmd)
{
    if (!validCmd(cmd)) {
        return 0;
    }
    SyncCmdGroup *g = lockGroupOnly(cmd);
    if (g == nullptr) {
        return 0;
    }
    const int alive = (cmd->eventStatus & SYNC_CMD_DISCONNECT) ? 0 : 1;
    zoMutexUnlock(g->mutex);
    return alive;
}

// Sets the limit for blocking reads and writes and the interval of the silence timer, in
// milliseconds, capped at SYNC_CMD_MAX_TIMEOUT. An existing timer restarts with the new length; a
// thread already in suspendInCmd keeps the deadline it computed on entry.
int syncCmdSetTimeout(SyncCmd *cmd, uint32_t milliseconds)
{
    if (!validCmd(cmd)) {
        return 0;
    }
    SyncCmdGroup *g = lockGroupOnly(cmd);
    if (g == nullptr) {
        return 0;
    }
    cmd->timeout = milliseconds > SYNC_CMD_MAX_TIMEOUT ? SYNC_CMD_MAX_TIMEOUT : milliseconds;
    if (cmd->timer != nullptr) {
        startCmdTimer(cmd);
    }
    zoMutexUnlock(g->mutex);
    return 1;
}

// The value comes from the messages received; openCommand does not store the link it was given.
// The atomic load matches the store in syncApiPlugData, as no lock is taken here.
uint32_t syncCmdGetLinkHandle(SyncCmd *cmd)
{
    return validCmd(cmd) ? std::atomic_ref<uint32_t>(cmd->linkHandle).load(std::memory_order_relaxed) : 0;
}

// The name is kept per group and openCommand overwrites it, so commands in one group show the
// service opened last. The pointer is into the group and ends with it.
const char *syncCmdGetServiceName(SyncCmd *cmd)
{
    return validCmd(cmd) && cmd->group != nullptr ? cmd->group->serviceName : "";
}

NetPlug *syncCmdGetNetPlug(SyncCmd *cmd)
{
    return validCmd(cmd) ? cmd->plug : nullptr;
}

void syncCmdSetOpaque(SyncCmd *cmd, void *opaque)
{
    if (validCmd(cmd)) {
        cmd->opaque = opaque;
    }
}

void *syncCmdGetOpaque(SyncCmd *cmd)
{
    return validCmd(cmd) ? cmd->opaque : nullptr;
}

uint8_t syncCmdGetDisconnectCause(SyncCmd *cmd)
{
    return validCmd(cmd) ? cmd->incomingCause : 0;
}

SyncCmdGroup *syncCmdGetGroup(SyncCmd *cmd)
{
    return validCmd(cmd) ? cmd->group : nullptr;
}

// ---- groups and events ----

int syncCmdGroupInsertMember(SyncCmd *member, SyncCmd *cmd, void *opaque)
{
    if (!validCmd(member) || !validCmd(cmd) || member->group == nullptr ||
        member->group != cmd->group) {
        return 0;
    }
    SyncCmdGroup *g = lockGroupOnly(member);
    if (g == nullptr) {
        return 0;
    }
    if (!isMember(cmd)) {
        syncCmdMakeMember(cmd, opaque);
    }
    zoMutexUnlock(g->mutex);
    return 1;
}

// Ends group events for the command without closing it: it stays in its group and can still be
// read and written. The result is the following member, or null after the last, so a loop can move
// on.
SyncCmd *syncCmdGroupExtractMember(SyncCmd *cmd)
{
    if (!validCmd(cmd)) {
        return nullptr;
    }
    SyncCmdGroup *g = lockGroupOnly(cmd);
    if (g == nullptr) {
        return nullptr;
    }
    stopCmdTimer(cmd);
    SyncCmd *next = nullptr;
    if (isMember(cmd)) {
        next = static_cast<SyncCmd *>(cmd->memberLink.next->payload);
        zoChainExtract(&cmd->memberLink);
    }
    zoChainIsolate(&cmd->readyLink);
    zoMutexUnlock(g->mutex);
    return next;
}

namespace {
SyncCmd *neighbour(SyncCmd *cmd, bool forward)
{
    if (!validCmd(cmd)) {
        return nullptr;
    }
    SyncCmdGroup *g = lockGroupOnly(cmd);
    if (g == nullptr) {
        return nullptr;
    }
    SyncCmd *n = nullptr;
    if (isMember(cmd)) {
        n = static_cast<SyncCmd *>(forward ? cmd->memberLink.next->payload
                                           : cmd->memberLink.prev->payload);
    }
    zoMutexUnlock(g->mutex);
    return n;
}
} // namespace

SyncCmd *syncCmdGroupNextMember(SyncCmd *cmd)
{
    return neighbour(cmd, true);
}

SyncCmd *syncCmdGroupPrevMember(SyncCmd *cmd)
{
    return neighbour(cmd, false);
}

// Changes whether a write event wakes a waiting thread. The event is still recorded, and
// syncApiPoll reports it when something else wakes it.
int syncCmdGroupSetWriteEvent(SyncCmd *cmd, int on)
{
    if (!validCmd(cmd)) {
        return 0;
    }
    SyncCmdGroup *g = lockGroupOnly(cmd);
    if (g == nullptr) {
        return 0;
    }
    if (on) {
        cmd->waitMask |= SYNC_CMD_WRITE;
    } else {
        cmd->waitMask &= ~SYNC_CMD_WRITE;
    }
    zoMutexUnlock(g->mutex);
    return 1;
}

// Stops or resumes read events. Switching off also drops a pending one, so switching on has to
// raise it anew when input is waiting, or the command would stay silent until the next message.
int syncCmdGroupSetReadEvent(SyncCmd *cmd, int on)
{
    if (!validCmd(cmd)) {
        return 0;
    }
    SyncCmdGroup *g = lockGroupOnly(cmd);
    if (g == nullptr) {
        return 0;
    }
    if (on) {
        cmd->waitMask |= SYNC_CMD_READ;
        if (cmd->inputQueue.count > 0) {
            syncCmdRaise(cmd, SYNC_CMD_READ);
        } else if ((cmd->eventStatus & SYNC_CMD_DISCONNECT) && isMember(cmd) && !inReady(cmd)) {
            // syncApiPoll may have set the disconnect aside while input was queued; it is put back
            // to be reported.
            readyAppend(g, cmd);
        }
    } else {
        cmd->waitMask &= ~SYNC_CMD_READ;
        cmd->eventStatus &= ~SYNC_CMD_READ;
        zoChainIsolate(&cmd->readyLink);
    }
    zoMutexUnlock(g->mutex);
    return 1;
}

// Blocks until the group has an event and returns its code from syncApiPoll. The mutex is held
// from each poll to the condition wait, so a new event cannot pass unseen between them. 5 means
// the process is ending or the group could not be locked.
uint32_t syncApiWaitEvent(SyncCmdGroup *g, SyncCmd **cmd, void **opaque)
{
    if (!validGroup(g) || zoMutexLock(g->mutex) != 0) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Unable to lock syncAPI mutex in wait event\n");
        return 5;
    }
    BvEventTime next = BV_EVENT_TIME_NEVER;
    uint32_t r = syncApiPoll(g, cmd, opaque, &next);
    if (r != 5) {
        zoMutexUnlock(g->mutex);
        return r;
    }
    g->waiting = 1;
    g->waitedCmd = nullptr;
    while (zoProcessIsAlive()) {
        const uint64_t now = nowMicros();
        // With no timer set the thread still wakes hourly to look at the process state. An expiry
        // already past gives a wait of 0, and one 3 seconds ahead gives 3000000.
        uint64_t wait = 3600ull * 1000000u;
        if (next != BV_EVENT_TIME_NEVER) {
            wait = next > now ? next - now : 0;
        }
        const timespec deadline = deadlineIn(wait);
        const int w = zoMutexCondTimedWait(g->cond, g->mutex, &deadline);
        if (w == 2) {
            ZO_TRACE_CORE("Thread is wedged in condWait error\n");
        }
        r = syncApiPoll(g, cmd, opaque, &next);
        if (r != 5) {
            break;
        }
    }
    g->waiting = 0;
    zoMutexUnlock(g->mutex);
    return zoProcessIsAlive() ? r : 5;
}

uint32_t syncCmdGroupWaitEvent(SyncCmd *cmd, SyncCmd **out, void **opaque)
{
    if (!validCmd(cmd) || cmd->group == nullptr) {
        return 5;
    }
    return syncApiWaitEvent(cmd->group, out, opaque);
}

uint32_t syncApiPollEvent(SyncCmdGroup *g, SyncCmd **cmd, void **opaque)
{
    if (!validGroup(g) || zoMutexLock(g->mutex) != 0) {
        return 5;
    }
    const uint32_t r = syncApiPoll(g, cmd, opaque, nullptr);
    zoMutexUnlock(g->mutex);
    return r;
}

// Falls back to the group mutex alone when the pair is gone; otherwise the disconnect of cmd
// itself could not be reported.
uint32_t syncCmdGroupPollEvent(SyncCmd *cmd, SyncCmd **out, void **opaque)
{
    if (!validCmd(cmd)) {
        return 5;
    }
    SyncCmdGroup *g = outgoingAccess(cmd, QPLUG_HOLDER_GROUP_POLL_EVENT);
    bool access = g != nullptr;
    if (!access) {
        g = lockGroupOnly(cmd);
        if (g == nullptr) {
            SYNC_LOG(ZO_PRINTER_ERROR, "Mutex access failed\n");
            return 5;
        }
    }
    const uint32_t r = syncApiPoll(g, out, opaque, nullptr);
    if (access) {
        releaseAccess(cmd, g);
    } else {
        zoMutexUnlock(g->mutex);
    }
    return r;
}

// Takes the group off the backlog and service lists, destroys its commands one at a time and frees
// the group last. The caller must not hold the group mutex, nor use the group or its commands
// afterwards.
void syncCmdGroupDestruct(SyncCmdGroup *g, uint8_t cause)
{
    if (!validGroup(g)) {
        return;
    }
    zoMutexLock(g->mutex);
    g->waitedCmd = nullptr;
    zoMutexUnlock(g->mutex);
    syncPoolLeaveBacklog(g);
    syncServiceLeave(g);
    for (;;) {
        zoMutexLock(g->mutex);
        SyncCmd *cmd =
            zoChainEmpty(&g->commands) ? nullptr : static_cast<SyncCmd *>(g->commands.next->payload);
        // Released first, because syncCmdDestruct takes the pair's lock ahead of this mutex. The
        // destroyed command unlinks itself, so the head is read afresh each turn.
        zoMutexUnlock(g->mutex);
        if (cmd == nullptr) {
            break;
        }
        syncCmdDestruct(cmd, cause);
    }
    SyncCmdPool *pool = syncCmdPool;
    if (g->kind == SYNC_GROUP_CLIENT) {
        // The watchdog walks this list under the pool mutex, so after the extraction it can no
        // longer reach the group being freed.
        zoMutexLock(pool->mutex);
        if (zoChainEmpty(&g->poolLink) == 0) {
            zoChainExtract(&g->poolLink);
            pool->clientCount--;
        }
        zoMutexUnlock(pool->mutex);
        zoStatisticAdd(&apiMaster.clientcount, -1);
    } else {
        zoStatisticAdd(&apiMaster.servercount, -1);
    }
    if (g->owner != 0 && !pthread_equal(g->owner, pthread_self()) &&
        g->kind != SYNC_GROUP_CLIENT) {
        SYNC_LOG(ZO_PRINTER_ERROR, "ERROR destructing syncAPI of another thread\n");
        return;
    }
    zoMutexDestruct(g->mutex);
    zoMutexCondDestruct(g->cond);
    if (g->timers != nullptr) {
        bvEventTimerGroupDestruct(g->timers);
    }
    g->pattern = 0;
    bvFree(g);
}

// Repairs lost scheduling in client and busy groups: a member with input but no read bit gets the
// bit, and one with bits but no ready entry is queued. At most one command per group is queued in
// a run.
void syncApiWatchdogTimeout(void *)
{
    SyncCmdPool *pool = syncCmdPool;
    if (pool == nullptr) {
        return;
    }
    zoMutexLock(pool->mutex);
    for (ZoChain *list : {&pool->clients, &pool->busy}) {
        for (ZoChain *l = list->next; l != list; l = l->next) {
            auto *g = static_cast<SyncCmdGroup *>(l->payload);
            // A group whose mutex is taken is left for another run; blocking here would hold up
            // the pool, whose mutex is held throughout.
            if (zoMutexTrylock(g->mutex) != 0) {
                continue;
            }
            bool repaired = false;
            for (ZoChain *m = g->members.next; m != &g->members; m = m->next) {
                auto *cmd = static_cast<SyncCmd *>(m->payload);
                if (cmd->inputQueue.count > 0 && !(cmd->eventStatus & SYNC_CMD_READ)) {
                    SYNC_LOG(ZO_PRINTER_ERROR, "Group scheduling failed... repairing-read\n");
                    cmd->eventStatus |= SYNC_CMD_READ;
                }
                if (cmd->eventStatus != 0 && !inReady(cmd)) {
                    SYNC_LOG(ZO_PRINTER_ERROR, "Group scheduling failed... repairing-Q\n");
                    readyAppend(g, cmd);
                    repaired = true;
                    break;
                }
            }
            zoMutexUnlock(g->mutex);
            (void)repaired;
        }
    }
    zoMutexUnlock(pool->mutex);
}
