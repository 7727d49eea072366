// Command services: named CSP services whose sessions become commands served
// on application threads from one process-wide pool of detached workers.

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/base/memory.h"
#include "foundation/sys/process_state.h"
#include "foundation/sys/zo_thread.h"
#include "mechs/debug_console.h"
#include "mechs/set/set_text_writer.h"
#include "net/net_plug_service.h"
#include "net/queued_plug.h"
#include "session/sync_internal.h"

// Runs named services on a shared pool of detached worker threads. registerService ties a control
// block to a service name; each arriving session enters through syncIncomingSession, which joins
// it to a running singleton group, hands it to an idle worker, starts a thread or queues it as
// backlog. The worker, syncNetApiServerThread, reads the request, calls the handler, writes the
// reply, ends the group's commands and then takes backlog, parks or exits. Pool lists and counters
// are guarded by the pool mutex, a service's running list by the service mutex, and a group's
// commands by the group mutex. Nested locks are taken in the order service, pool, group.
uint32_t syncNetApiPlugServiceId = 0;
SyncCmdPool *syncCmdPool = nullptr;

namespace {

// Null until initSyncNetApiPlugService has run, so callers of findControl test it first. It guards
// the membership of the registry list, while the running list inside a control has the control's
// own mutex.
ZoMutex *registryMutex = nullptr;
ZoChain registry;
int repairOk = 1;
bool masterReady = false;
// Made through pthread_once because it is the lock under which the pool, the registry and the
// master are created, so it cannot itself depend on any of them.
ZoMutex *initMutex = nullptr;
pthread_once_t initOnce = PTHREAD_ONCE_INIT;

void makeInitMutex()
{
    initMutex = zoMutexConstruct();
}

// Null counts as invalid, so a group's control can be passed in directly even after drainGroup or
// syncServiceLeave has cleared it.
bool validControl(const SyncServiceControl *c)
{
    return c != nullptr && c->pattern == SYNC_SERVICE_PATTERN;
}

// Splits the time into whole seconds and nanoseconds: 2000 gives 2 s and 0 ns, 10 gives 0 s and
// 10,000,000 ns. The remainder after an interrupting signal is not slept, so callers must treat
// the pause as approximate.
void pauseMillis(int ms)
{
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// ---- console ----

void reportGroup(ZoDebugResponse *r, const char *label, SyncCmdGroup *g)
{
    zoMutexLock(g->mutex);
    zoDebugResponsePrintf(r, "  API:%s %08x service:%s  blocked:%d thread:%08x\n", label,
                          static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g)), g->serviceName,
                          static_cast<int>(g->waiting), static_cast<uint32_t>(g->owner));
    int count = 0;
    for (ZoChain *l = g->commands.next; l != &g->commands; l = l->next) {
        auto *cmd = static_cast<SyncCmd *>(l->payload);
        const bool member = zoChainEmpty(&cmd->memberLink) == 0;
        const bool busy = cmd->eventStatus != 0 || cmd->inputQueue.count > 0;
        const bool ready = zoChainEmpty(&cmd->readyLink) == 0;
        // A command with events or queued input should also be on its group's ready list; busy
        // without ready is therefore printed as group-ERROR. A command outside the member list is
        // shown as nongroup whatever its other state.
        const char *state = !member            ? "nongroup"
                            : busy && ready    ? "active-group-member"
                            : busy             ? "group-ERROR"
                                               : "idle-grp-member";
        zoDebugResponsePrintf(
            r, " CMD: events:%08x, inQ:%d, outQ:%d handle:%08x, dog:%d inCause:%d outCause:%d %s\n",
            cmd->eventStatus, static_cast<int>(cmd->inputQueue.count),
            static_cast<int>(cmd->outputBacklog.count),
            std::atomic_ref<uint32_t>(cmd->linkHandle).load(std::memory_order_relaxed), cmd->watchdog,
            cmd->incomingCause, cmd->outgoingCause, state);
        count++;
    }
    zoDebugResponsePrintf(r, "   cmdcount:%d\n", count);
    zoMutexUnlock(g->mutex);
}

// The report runs on the I/O thread; it pauses briefly between groups so a
// slow console sink keeps up, but never more than a second in all.
int appcomReport(void *, int, char **, ZoDebugResponse *r)
{
    SyncCmdPool *pool = syncCmdPool;
    if (pool == nullptr) {
        return -1;
    }
    int paused = 0;
    // Each pause adds 10 to the total, so the first 100 groups are followed by a pause and the
    // 101st and later ones are not.
    auto pause = [&paused] {
        if (paused < 1000) {
            pauseMillis(10);
            paused += 10;
        }
    };
    int counts[3] = {0, 0, 0};
    // Held over all three sections, pauses included, so that no group can change lists or leave
    // the pool during the walk. Arriving sessions and finishing workers wait for the report
    // meanwhile.
    zoMutexLock(pool->mutex);
    const struct {
        const char *title;
        const char *label;
        // The order of these entries fixes the meaning of counts: 0 is client, 1 is active, 2 is
        // inactive. The summary prints them in reverse, so a reordered table needs a changed
        // summary too. Parked groups on the idle list are not reported.
        ZoChain *list;
    } sections[] = {{"CLIENT APIS\n", "Client", &pool->clients},
                    {"ACTIVE SERVER APIs\n", "Active", &pool->busy},
                    {"INACTIVE SERVER APIs\n", "Inactive", &pool->backlog}};
    for (int i = 0; i < 3; i++) {
        zoDebugResponsePrintf(r, "%s", sections[i].title);
        for (ZoChain *l = sections[i].list->next; l != sections[i].list; l = l->next) {
            reportGroup(r, sections[i].label, static_cast<SyncCmdGroup *>(l->payload));
            counts[i]++;
            pause();
        }
    }
    zoMutexUnlock(pool->mutex);
    zoDebugResponsePrintf(r, "API report summary inactive:%d active:%d client:%d\n", counts[2],
                          counts[1], counts[0]);
    return 0;
}

// Works from the snapshot of syncCmdPoolFigures instead of reading the pool directly. The value
// printed as threadpool is the idle limit, not the number of workers idle at the moment.
int appcomThreadInfo(void *, int, char **, ZoDebugResponse *r)
{
    SyncCmdPoolFigures f{};
    if (syncCmdPoolFigures(&f) != 0) {
        return -1;
    }
    zoDebugResponsePrintf(r, " appcom thread info: threads:%d, threadlimit:%d, threadpool:%d backlog:%d\n",
                          f.threadCount, f.threadLimit, f.idleLimit, f.backlogCount);
    return 0;
}

// The console is given the address of a field inside the pool, so the module has to be deleted
// before the pool is freed; cleanupSyncNetApiPlugService keeps that order.
void addConsole(SyncCmdPool *pool)
{
    char help[256];
    snprintf(help, sizeof(help), "%s: Includes thread scheduling and \ncommunications interfaces used by application threads",
             __FILE__);
    zoDebugModuleAdd("appcom", help);
    zoDebugVarAdd("appcom", "threadlimit", "Limit of number of threads of execution due to incoming commands\n",
                  &pool->threadLimit);
    zoDebugVarAdd("appcom", "repairok", "Allow signalling and flow control repairs\n", &repairOk);
    zoDebugModuleCmdAdd("appcom", "threadinfo", "Summary statistics of application threads\n",
                        appcomThreadInfo, nullptr);
    zoDebugModuleCmdAdd("appcom", "report", "Detailed List of all application threads\n",
                        appcomReport, nullptr);
}

SyncCmdPool *poolConstruct()
{
    // Zeroed memory is what starts every counter at 0; only the limits, the pattern and the list
    // heads need values of their own.
    auto *pool = static_cast<SyncCmdPool *>(bvCalloc(1, sizeof(SyncCmdPool)));
    if (pool == nullptr) {
        return nullptr;
    }
    pool->mutex = zoMutexConstruct();
    if (pool->mutex == nullptr) {
        bvFree(pool);
        return nullptr;
    }
    pool->pattern = SYNC_CMD_POOL_PATTERN;
    pool->threadLimit = SYNC_POOL_THREAD_LIMIT;
    pool->idleLimit = SYNC_POOL_IDLE_LIMIT;
    // List heads carry a null payload, while the links of groups and controls carry their owner.
    // Walks therefore stop by comparing with the head's address and must not use the head's
    // payload.
    zoChainZero(&pool->idle, nullptr);
    zoChainZero(&pool->busy, nullptr);
    zoChainZero(&pool->backlog, nullptr);
    zoChainZero(&pool->clients, nullptr);
    ZoStatNode *node = zoStatisticMkPath(nullptr, "io.app.threadpool");
    // Statistics are optional: without the node the pool is still built and returned, only its
    // three figures are not attached.
    if (node != nullptr) {
        zoStatisticAttach(node, zoStatParent, "threadCount", 0, 0, zoStatCounter, &pool->statThreads);
        zoStatisticDefineHelp(&pool->statThreads, "Number of threads, active+waiting");
        zoStatisticAttach(node, zoStatParent, "idlethreads", 0, 0, zoStatCounter, &pool->statIdle);
        zoStatisticDefineHelp(&pool->statIdle, "Idle threads waiting for work");
        zoStatisticAttach(node, zoStatParent, "cmdBacklogCount", 0, 0, zoStatCounter,
                          &pool->statBacklog);
        zoStatisticDefineHelp(&pool->statBacklog, "Number of incoming sessions not assigned to a thread");
    }
    addConsole(pool);
    return pool;
}

// The mutex and the command list are set up before the statistics node is asked for, so a failure
// there costs only the statistics. The caller marks the master ready in either case and does not
// retry.
void masterInit()
{
    apiMaster.mutex = zoMutexConstruct();
    zoChainZero(&apiMaster.commands, nullptr);
    apiMaster.count = 0;
    ZoStatNode *node = zoStatisticMkPath(nullptr, "io.app.cmd");
    if (node == nullptr) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Cannot make statistics node 'io.app.cmd'\n");
        return;
    }
    const struct {
        const char *name;
        uint32_t kind;
        ZoStatistic *stat;
    } stats[] = {{"clientcount", zoStatCounter, &apiMaster.clientcount},
                 {"clientrate", zoStatRate, &apiMaster.clientrate},
                 {"servercount", zoStatCounter, &apiMaster.servercount},
                 {"serverrate", zoStatRate, &apiMaster.serverrate},
                 {"cmdinrate", zoStatRate, &apiMaster.cmdinrate},
                 {"cmdoutrate", zoStatRate, &apiMaster.cmdoutrate}};
    for (const auto &s : stats) {
        zoStatisticAttach(node, zoStatParent, s.name, 0, 0, s.kind, s.stat);
    }
}

// ---- groups bound to services ----

void bindToService(SyncCmdGroup *g, SyncServiceControl *c)
{
    g->control = c;
    zoChainIsolate(&g->serviceLink);
    zoChainInsert(c->running.prev, &g->serviceLink);
    snprintf(g->serviceName, sizeof(g->serviceName), "%s", c->name);
}

// Called with the pool mutex held. The group moves to the busy list and is marked assigned in the
// same step that lowers idleCount, which reserves it before its command exists. NULL sends the
// caller on to build a new group.
SyncCmdGroup *takeIdleGroup(SyncCmdPool *pool)
{
    if (pool->idleCount == 0 || zoChainEmpty(&pool->idle)) {
        return nullptr;
    }
    auto *g = static_cast<SyncCmdGroup *>(pool->idle.next->payload);
    if (g == nullptr || g->pattern != SYNC_CMD_GROUP_PATTERN) {
        SYNC_LOG(ZO_PRINTER_ERROR, "API POOL FAILURE, API POOL DISABLED!!!!\n");
        // With both figures at 0 no idle group is handed out again, and a finishing worker finds 0
        // >= 0 and exits instead of parking. Sessions go on being served by new threads or through
        // the backlog.
        pool->idleCount = 0;
        pool->idleLimit = 0;
        syncPoolPublish(pool);
        return nullptr;
    }
    zoChainExtract(&g->poolLink);
    zoChainInsert(&pool->busy, &g->poolLink);
    // The parked worker checks this mark under the pool mutex before it leaves, so it cannot exit
    // in the gap between being chosen here and being given its currentCmd.
    g->assigned = 1;
    pool->idleCount--;
    syncPoolPublish(pool);
    return g;
}

// Counts the new group in the server figures. A session handed to an idle worker or joined to a
// running singleton does not pass through here.
SyncCmdGroup *newServerGroup()
{
    SyncCmdGroup *g = syncGroupConstruct(SYNC_GROUP_SERVER);
    if (g == nullptr) {
        SYNC_LOG(ZO_PRINTER_ERROR, "API plug constructor failed,\n");
        return nullptr;
    }
    zoStatisticAdd(&apiMaster.serverrate, 1);
    zoStatisticAdd(&apiMaster.servercount, 1);
    return g;
}

void *syncNetApiServerThread(void *arg);

// ---- worker ----

void serveRaw(SyncCmd *cmd, SyncServiceControl *c)
{
    PlugBuff request{};
    PlugBuff response{};
    const uint32_t r = syncCmdRead(cmd, &request);
    switch (r) {
    case 0: {
        // Set before the handler runs, so a cause that the handler stores in the command is kept.
        // A result of -1 is only logged and does not change the cause.
        cmd->outgoingCause = SYNC_CAUSE_NORMAL;
        auto handler = reinterpret_cast<SyncCmdRawHandler>(c->handler);
        if (handler(cmd, c->user, &request, &response) == -1) {
            SYNC_LOG(ZO_PRINTER_ERROR, "Command failed in %s\n", c->name);
        }
        netPlugReleaseBuff(&request);
        // A handler that leaves the response empty sends nothing, and the session simply ends. The
        // buffer is released on both paths because the handler fills it but does not keep it.
        if (response.base != nullptr && plugBuffDataLength(&response) > 0) {
            const uint32_t w = syncCmdWrite(cmd, &response);
            if (w == 1) {
                SYNC_LOG(ZO_PRINTER_ERROR, "Timed out while trying to send response\n");
            } else if (w == 2) {
                SYNC_LOG(ZO_PRINTER_DEBUG, "Sync command disconnect: response incomplete\n");
            }
        }
        netPlugReleaseBuff(&response);
        break;
    }
    case 1:
        SYNC_LOG(ZO_PRINTER_ERROR, "No initial command\n");
        break;
    case 5:
        SYNC_LOG(ZO_PRINTER_ERROR, "Reads should not instantly block\n");
        break;
    default:
        break;
    }
}

// Like serveRaw, but the request is parsed into a set, a link may have to pass the hooks, and
// nearly every failure has its own outgoing cause. The request set is destroyed on each path that
// got one, and the response set once the attempt to write it is over.
void serveSet(SyncCmd *cmd, SyncServiceControl *c)
{
    PlugBuff request{};
    const uint32_t r = syncCmdRead(cmd, &request);
    switch (r) {
    case 0: {
        cmd->outgoingCause = SYNC_CAUSE_NORMAL;
        char text[400];
        // The description is made while the message is still held, because the parse error below
        // logs it after the buffer has been released.
        syncDescribeText(c->name, request.dataStart, plugBuffDataLength(&request), text,
                         sizeof(text));
        SYNC_LOG(ZO_PRINTER_DEBUG, "READ-SET-CMD %s\n", text);
        ZoSet *set = syncSetFromMessage(&request);
        netPlugReleaseBuff(&request);
        if (set == nullptr) {
            cmd->outgoingCause = SYNC_CAUSE_BAD_SET;
            SYNC_LOG(ZO_PRINTER_ERROR, "syncApi read the set but failed to parse it, %s\n", text);
            return;
        }
        const uint32_t link = syncCmdGetLinkHandle(cmd);
        auto handler = reinterpret_cast<SyncCmdSetHandler>(c->handler);
        ZoSet *response = nullptr;
        // The top byte of the handle chooses the path: 0x00000012 goes straight to the handler,
        // while 0x01000012 takes the branch with the pre-processor, the authorisation test and the
        // post-processor.
        if ((link & 0xFF000000u) == 0) {
            if (handler(cmd, c->user, set, &response) != 0) {
                cmd->outgoingCause = SYNC_CAUSE_HANDLER;
                SYNC_LOG(ZO_PRINTER_ERROR, "Command failed in %s\n", c->name);
            }
        } else {
            // Hooks take (user, command, link handle, request set); the
            // post-processor gets (user, command, request set, response
            // set) and finds the link handle through the command.
            void *preUser = nullptr;
            CspSetApiHook pre = cspSetApiPreprocessor(&preUser);
            // Fail closed: without a pre-processor only an authorised link
            // reaches the handler.
            const bool authorised =
                (link & CSP_MASK_AUTHORISED) == CSP_MASK_AUTHORISED;
            if (pre == nullptr && !authorised) {
                cmd->outgoingCause = SYNC_CAUSE_REJECTED;
                SYNC_LOG(ZO_PRINTER_ERROR, "Command rejected\n");
                zoSetDestruct(set);
                return;
            }
            if (pre != nullptr &&
                pre(preUser, cmd, reinterpret_cast<void *>(static_cast<uintptr_t>(link)), set) != 0) {
                cmd->outgoingCause = SYNC_CAUSE_REJECTED;
                SYNC_LOG(ZO_PRINTER_ERROR, "Command rejected\n");
                zoSetDestruct(set);
                return;
            }
            if (handler(cmd, c->user, set, &response) != 0) {
                cmd->outgoingCause = SYNC_CAUSE_HANDLER;
                SYNC_LOG(ZO_PRINTER_ERROR, "Command failed in %s\n", c->name);
            }
            void *postUser = nullptr;
            CspSetApiHook post = cspSetApiPostprocessor(&postUser);
            // Runs after a failed handler as well, so a post-processor has to cope with a response
            // that is still null.
            if (post != nullptr) {
                post(postUser, cmd, set, response);
            }
        }
        zoSetDestruct(set);
        if (response != nullptr) {
            const uint32_t w = syncCmdWriteSet(cmd, response);
            // A timeout is logged but keeps the cause set so far, perhaps SYNC_CAUSE_HANDLER; any
            // higher code replaces it with SYNC_CAUSE_REPLY_WRITE.
            if (w == 1) {
                SYNC_LOG(ZO_PRINTER_ERROR, "Timeout while writing a response\n");
            } else if (w >= 2) {
                cmd->outgoingCause = SYNC_CAUSE_REPLY_WRITE;
            }
            zoSetDestruct(response);
        }
        break;
    }
    case 1:
        cmd->outgoingCause = SYNC_CAUSE_NO_REQUEST;
        SYNC_LOG(ZO_PRINTER_ERROR, "No initial command\n");
        break;
    case 2:
        cmd->outgoingCause = SYNC_CAUSE_ENDED_BEFORE_READ;
        break;
    default:
        SYNC_LOG(ZO_PRINTER_ERROR, "Reads should not instantly block\n");
        break;
    }
}

// Ends every command of the group with the served command's outgoing cause.
void drainGroup(SyncCmdGroup *g, SyncCmd *served)
{
    uint8_t cause = SYNC_CAUSE_DEFAULT;
    zoMutexLock(g->mutex);
    // The handler may already have destroyed the served command, so the pointer is only compared
    // with the list entries and not followed until it is found there. If it is gone, the group's
    // other commands end with SYNC_CAUSE_DEFAULT.
    bool servedAlive = false;
    for (ZoChain *l = g->commands.next; l != &g->commands; l = l->next) {
        if (l->payload == served) {
            servedAlive = true;
        }
    }
    if (servedAlive) {
        cause = served->outgoingCause;
    }
    zoMutexUnlock(g->mutex);
    // Leave the service first: a session of a singleton joins the running
    // group under the service's mutex, so once the group has left, no
    // session can join it behind the loop below and be left unserved.
    syncServiceLeave(g);
    for (;;) {
        // The head is fetched afresh on each round and the mutex dropped before the destructor
        // runs, so no link is remembered across it. The loop ends only because syncCmdDestruct
        // takes the command out of the group's list.
        zoMutexLock(g->mutex);
        SyncCmd *cmd =
            zoChainEmpty(&g->commands) ? nullptr : static_cast<SyncCmd *>(g->commands.next->payload);
        zoMutexUnlock(g->mutex);
        if (cmd == nullptr) {
            break;
        }
        syncCmdDestruct(cmd, cause);
    }
    zoMutexLock(g->mutex);
    // A parked worker treats a non-null currentCmd as part of its sign of work, so the old pointer
    // must be gone before the group goes onto the idle list.
    g->currentCmd = nullptr;
    g->control = nullptr;
    zoMutexUnlock(g->mutex);
}

// Takes the group off whatever pool list it is on before destroying it. The pool mutex is released
// first, so the destructor runs without it. Isolating a link that the idle step has already
// isolated is expected here.
void retireGroup(SyncCmdPool *pool, SyncCmdGroup *g)
{
    zoMutexLock(pool->mutex);
    zoChainIsolate(&g->poolLink);
    g->assigned = 0;
    zoMutexUnlock(pool->mutex);
    syncCmdGroupDestruct(g, SYNC_CAUSE_POOL);
}

// Must be the worker's last use of the pool. Shutdown takes a threadCount of 0 to mean that all
// workers are done, and cleanup may then free the pool, which is why callers retire their group
// first.
void threadEnds(SyncCmdPool *pool)
{
    zoMutexLock(pool->mutex);
    pool->freed++;
    pool->threadCount--;
    syncPoolPublish(pool);
    zoMutexUnlock(pool->mutex);
    SYNC_LOG(ZO_PRINTER_DEBUG, "SyncApi thread exit\n");
}

// The argument is the session's first command, whose group the thread takes over. Each round
// serves one command and drains its group, then the thread switches to a backlogged group, exits,
// or parks until it is given a new command. It holds one group at a time, and threadCount covers
// it from before its start until threadEnds.
void *syncNetApiServerThread(void *arg)
{
    auto *cmd = static_cast<SyncCmd *>(arg);
    SyncCmdPool *pool = syncCmdPool;
    SyncCmdGroup *g = cmd->group;
    for (;;) {
        zoMutexLock(g->mutex);
        // A nonzero owner marks the group as in the hands of a worker. destroyControl and
        // syncCmdHandlerUnregister destroy only groups without an owner, so this keeps them from
        // freeing it under the handler.
        g->owner = pthread_self();
        SyncServiceControl *c = g->control;
        zoMutexUnlock(g->mutex);
        if (validControl(c)) {
            if (c->kind == SYNC_SERVICE_RAW) {
                serveRaw(cmd, c);
            } else {
                serveSet(cmd, c);
            }
        }
        drainGroup(g, cmd);

        zoMutexLock(pool->mutex);
        // Backlog comes before parking, as a queued session is served only when a worker finishes.
        // The queued session already has a group of its own, so the worker adopts that group and
        // retires its old one; threadCount stays the same.
        if (!zoChainEmpty(&pool->backlog)) {
            auto *next = static_cast<SyncCmdGroup *>(pool->backlog.next->payload);
            zoChainExtract(&next->poolLink);
            pool->backlogCount--;
            zoMutexLock(next->mutex);
            next->kind = SYNC_GROUP_SERVER;
            // The owner is set while the pool mutex is still held, in the same step that takes the
            // group off the backlog, so the group reaches the busy list with its owner known to
            // syncCmdGetCurrentCmd.
            next->owner = pthread_self();
            SyncCmd *nextCmd = next->currentCmd;
            zoMutexUnlock(next->mutex);
            zoChainInsert(&pool->busy, &next->poolLink);
            next->assigned = 1;
            syncPoolPublish(pool);
            zoMutexUnlock(pool->mutex);
            retireGroup(pool, g);
            g = next;
            cmd = nextCmd;
            continue;
        }
        // With an idleLimit of 10 and 9 workers idle, this one parks as the tenth; the next to
        // finish sees 10 >= 10 and exits.
        if (pool->idleCount >= pool->idleLimit) {
            zoMutexUnlock(pool->mutex);
            retireGroup(pool, g);
            threadEnds(pool);
            return nullptr;
        }
        zoChainIsolate(&g->poolLink);
        zoChainInsert(pool->idle.prev, &g->poolLink);
        g->assigned = 0;
        pool->idleCount++;
        pool->recycled++;
        syncPoolPublish(pool);
        zoMutexUnlock(pool->mutex);

        // Idle: wait in 5-second steps for a session to be handed over.
        SyncCmd *work = nullptr;
        bool end = false;
        // Both parts are needed: the command is put in the group's list while it is being
        // constructed, but it is ready to serve only once syncIncomingSession has attached its
        // plug and stored it as currentCmd.
        auto hasWork = [g] { return g->currentCmd != nullptr && !zoChainEmpty(&g->commands); };
        zoMutexLock(g->mutex);
        while (!hasWork()) {
            timespec deadline{};
            clock_gettime(CLOCK_REALTIME, &deadline);
            // The deadline is a point in time, not a span, so a wakeup without work does not
            // extend the step: woken after 2 seconds, the worker waits only the remaining 3.
            deadline.tv_sec += 5;
            int w = 0;
            while (w == 0 && !hasWork()) {
                w = zoMutexCondTimedWait(g->cond, g->mutex, &deadline);
                if (w == 0 && !hasWork()) {
                    SYNC_LOG(ZO_PRINTER_WARN, "API Thread wakeup, no command present\n");
                }
            }
            if (hasWork()) {
                break;
            }
            // A quiet step: leave when the process ends or too many wait.
            zoMutexUnlock(g->mutex);
            // The group mutex was dropped so that the pool mutex can be taken first, in the usual
            // order. A session may have claimed the group in that gap, hence the fresh look at
            // assigned and currentCmd before leaving.
            zoMutexLock(pool->mutex);
            zoMutexLock(g->mutex);
            const bool assigned = g->assigned != 0 || g->currentCmd != nullptr;
            // While the process is alive, workers leave one by one until no more than
            // SYNC_POOL_IDLE_KEEP are idle; once it is ending, every unassigned worker leaves at
            // its next quiet step. A parked worker can thus take about 5 seconds to notice.
            if (!assigned && (!zoProcessIsAlive() || pool->idleCount > static_cast<int>(SYNC_POOL_IDLE_KEEP))) {
                if (!zoProcessIsAlive()) {
                    SYNC_LOG(ZO_PRINTER_NOTICE,
                             "syncApi thread pool destructing thread due to process quit\n");
                }
                // Off the idle list while the pool mutex is held, so takeIdleGroup cannot choose a
                // group whose thread is about to end.
                zoChainIsolate(&g->poolLink);
                pool->idleCount--;
                g->owner = 0;
                syncPoolPublish(pool);
                end = true;
            }
            zoMutexUnlock(pool->mutex);
            if (end) {
                break;
            }
        }
        work = g->currentCmd;
        zoMutexUnlock(g->mutex);
        if (end) {
            retireGroup(pool, g);
            threadEnds(pool);
            return nullptr;
        }
        cmd = work;
    }
}

// Joins a session to the running group of a singleton service; called and
// returns with the service's mutex held on entry, released on return.
int joinRunning(NetPlug *endpoint, SyncServiceControl *c, SyncCmdGroup *g, void *opaque)
{
    SyncCmd *cmd = syncCmdConstructInGroup(g, opaque);
    if (cmd == nullptr || !syncCmdAttachPlug(cmd, endpoint)) {
        zoMutexUnlock(c->mutex);
        SYNC_LOG(ZO_PRINTER_ERROR, "Cannot construct syncApi, server context is a memory leak\n");
        if (cmd != nullptr) {
            syncCmdDestruct(cmd, SYNC_CAUSE_CONSTRUCT);
        }
        return 0;
    }
    zoMutexLock(g->mutex);
    cmd->plug = endpoint;
    cmd->qplugHandle = qPlugContext(endpoint);
    syncCmdMakeMember(cmd, opaque);
    syncCmdRaise(cmd, SYNC_CMD_INCOMING);
    zoMutexUnlock(g->mutex);
    zoMutexUnlock(c->mutex);
    return 1;
}

// The incoming-session constructor (I/O thread).
int syncIncomingSession(NetPlug *endpoint, void *, void *, void *context, PlugBuff *first)
{
    auto *c = static_cast<SyncServiceControl *>(context);
    if (!validControl(c)) {
        SYNC_LOG(ZO_PRINTER_INFO, "Not a syncServiceControl block\n");
        return 0;
    }
    // Without a constructor the control itself serves as the opaque value, so null always means
    // that the service's constructor refused the session.
    void *opaque = c->constructor != nullptr ? c->constructor(c->user, first) : c;
    if (opaque == nullptr) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Service refused %s\n", c->name);
        return 0;
    }
    SyncCmdPool *pool = syncCmdPool;
    enum class Mode { NewThread, Reuse, Backlog } mode = Mode::NewThread;
    SyncCmdGroup *g = nullptr;
    zoMutexLock(c->mutex);
    if (c->singleton && !zoChainEmpty(&c->running)) {
        // The service's mutex stays held until the session is a member:
        // the running handler's group leaves the service under it before
        // ending its commands, so the join is either done before that or
        // not begun.
        g = static_cast<SyncCmdGroup *>(c->running.next->payload);
        return joinRunning(endpoint, c, g, opaque);
    } else {
        zoMutexLock(pool->mutex);
        g = takeIdleGroup(pool);
        const bool spare = pool->threadCount < pool->threadLimit;
        zoMutexUnlock(pool->mutex);
        if (g != nullptr) {
            mode = Mode::Reuse;
        } else {
            g = newServerGroup();
            if (g == nullptr) {
                zoMutexUnlock(c->mutex);
                return 0;
            }
            // A singleton gets a thread even when the limit is reached, while another service's
            // session is queued. With 20 threads, a limit of 20 and none idle, the singleton's
            // session starts number 21.
            mode = (c->singleton || spare) ? Mode::NewThread : Mode::Backlog;
            if (mode == Mode::Backlog) {
                SYNC_LOG(ZO_PRINTER_INFO, "queueIncomingCmd %s\n", c->name);
            }
        }
        zoMutexLock(g->mutex);
        // Done before the service mutex is released, so a second session of a singleton finds this
        // group running and joins it instead of creating another.
        bindToService(g, c);
        zoMutexUnlock(g->mutex);
    }
    zoMutexUnlock(c->mutex);

    SyncCmd *cmd = syncCmdConstructInGroup(g, opaque);
    if (cmd == nullptr || !syncCmdAttachPlug(cmd, endpoint)) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Cannot construct syncApi, server context is a memory leak\n");
        if (cmd != nullptr) {
            syncCmdDestruct(cmd, SYNC_CAUSE_CONSTRUCT);
        }
        if (mode == Mode::Reuse) {
            zoMutexLock(pool->mutex);
            g->assigned = 0;
            zoChainIsolate(&g->poolLink);
            zoChainInsert(pool->idle.prev, &g->poolLink);
            pool->idleCount++;
            zoMutexUnlock(pool->mutex);
            syncServiceLeave(g);
        } else {
            syncCmdGroupDestruct(g, SYNC_CAUSE_CONSTRUCT);
        }
        return 0;
    }
    zoMutexLock(g->mutex);
    cmd->plug = endpoint;
    cmd->qplugHandle = qPlugContext(endpoint);
    zoMutexUnlock(g->mutex);

    switch (mode) {
    case Mode::NewThread: {
        zoMutexLock(pool->mutex);
        zoChainIsolate(&g->poolLink);
        zoChainInsert(&pool->busy, &g->poolLink);
        g->kind = SYNC_GROUP_SERVER;
        g->assigned = 1;
        // The counters rise before the thread exists. Otherwise a quick worker could lower
        // threadCount first, or shutdown could read 0 with a thread about to start.
        pool->allocated++;
        pool->threadCount++;
        const int threads = pool->threadCount;
        syncPoolPublish(pool);
        zoMutexUnlock(pool->mutex);
        // Compares with the built-in limit and not with the configured threadLimit, so the warning
        // can also appear after the limit has been raised on purpose.
        if (threads > static_cast<int>(SYNC_POOL_THREAD_LIMIT)) {
            SYNC_LOG(ZO_PRINTER_WARN, "syncApiThreadCount == %d\n", threads);
        }
        zoMutexLock(g->mutex);
        g->currentCmd = cmd;
        zoMutexUnlock(g->mutex);
        if (zoThreadConstructDetached(syncNetApiServerThread, cmd) == 0) {
            SYNC_LOG(ZO_PRINTER_ERROR, "Cannot spawn thread Allocated:%d Freed:%d , reused:%d recycled:%d\n",
                     pool->allocated, pool->freed, pool->reused, pool->recycled);
            pauseMillis(10);
            zoMutexLock(pool->mutex);
            // Undoes the step above: the group leaves the busy list and both counters go back, so
            // a failed start shows up neither as a live thread nor as one allocated and never
            // freed.
            g->assigned = 0;
            zoChainIsolate(&g->poolLink);
            pool->allocated--;
            pool->threadCount--;
            syncPoolPublish(pool);
            zoMutexUnlock(pool->mutex);
            SYNC_LOG(ZO_PRINTER_ERROR, "Cannot spawn thread\n");
            zoMutexLock(g->mutex);
            // The command lets go of the endpoint before the group is destroyed, so the destructor
            // finds no plug on it; the session itself is refused through the result 0.
            cmd->plug = nullptr;
            cmd->qplugHandle = 0;
            zoMutexUnlock(g->mutex);
            syncCmdGroupDestruct(g, SYNC_CAUSE_CONSTRUCT);
            return 0;
        }
        break;
    }
    case Mode::Reuse:
        zoMutexLock(pool->mutex);
        pool->reused++;
        zoMutexUnlock(pool->mutex);
        // takeIdleGroup has already moved the group to the busy list, so only the command is
        // missing. It is stored and signalled under the group mutex, which the worker holds when
        // it tests hasWork, so the wakeup cannot be lost.
        zoMutexLock(g->mutex);
        g->currentCmd = cmd;
        zoMutexCondSignal(g->cond);
        zoMutexUnlock(g->mutex);
        break;
    case Mode::Backlog:
        // currentCmd must be in place before the group shows up in the backlog, because a
        // finishing worker can take it the moment the pool mutex is free and reads currentCmd
        // straight away.
        zoMutexLock(g->mutex);
        g->currentCmd = cmd;
        zoMutexUnlock(g->mutex);
        zoMutexLock(pool->mutex);
        g->kind = SYNC_GROUP_BACKLOG;
        zoChainIsolate(&g->poolLink);
        zoChainInsert(pool->backlog.prev, &g->poolLink);
        pool->backlogCount++;
        syncPoolPublish(pool);
        zoMutexUnlock(pool->mutex);
        break;
    }
    return 1;
}

// The control must be off the registry, have no running groups, and its mutex must not be held,
// since that mutex is destroyed here.
void freeControl(SyncServiceControl *c)
{
    zoMutexDestruct(c->mutex);
    c->pattern = 0;
    bvFree(c);
}

// Takes the control out of the registry so no lookup finds it, then destroys groups without a
// worker, one per pass because the mutex is dropped for each. With A owned and B unowned, the
// first pass destroys B; the second finds only A, sets detached and returns. When A's worker later
// calls syncServiceLeave, that call frees the control.
void destroyControl(SyncServiceControl *c)
{
    zoMutexLock(registryMutex);
    zoChainIsolate(&c->registryLink);
    zoMutexUnlock(registryMutex);
    for (;;) {
        zoMutexLock(c->mutex);
        SyncCmdGroup *g = nullptr;
        bool workersLeft = false;
        for (ZoChain *l = c->running.next; l != &c->running; l = l->next) {
            auto *cand = static_cast<SyncCmdGroup *>(l->payload);
            zoMutexLock(cand->mutex);
            const bool unowned = cand->owner == 0;
            zoMutexUnlock(cand->mutex);
            if (unowned) {
                zoChainExtract(l);
                g = cand;
                break;
            }
            workersLeft = true;
        }
        if (g == nullptr && workersLeft) {
            // A handler still runs with this control: the last worker to
            // leave frees it.
            c->detached = 1;
            SYNC_LOG(ZO_PRINTER_WARN, "Service %s removed while its handlers run\n", c->name);
            zoMutexUnlock(c->mutex);
            return;
        }
        zoMutexUnlock(c->mutex);
        if (g == nullptr) {
            break;
        }
        // With the control cleared, a later syncServiceLeave on this group returns at once; the
        // group is already off the running list.
        g->control = nullptr;
        syncCmdGroupDestruct(g, SYNC_CAUSE_UNREGISTER);
    }
    freeControl(c);
}

void serviceDestructor(void *, void *, void *context)
{
    auto *c = static_cast<SyncServiceControl *>(context);
    if (!validControl(c)) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Corrupt service pointer\n");
        return;
    }
    destroyControl(c);
}

SyncServiceControl *findControl(const char *name)
{
    SyncServiceControl *found = nullptr;
    zoMutexLock(registryMutex);
    // If a name was registered more than once, the first match from the head of the list wins.
    for (ZoChain *l = registry.next; l != &registry; l = l->next) {
        auto *c = static_cast<SyncServiceControl *>(l->payload);
        if (strncmp(c->name, name, SYNC_SERVICE_NAME_MAX) == 0) {
            found = c;
            break;
        }
    }
    zoMutexUnlock(registryMutex);
    return found;
}

// Returns 1 or 0. The kind records which function type the untyped handler must be cast back to,
// so kind and handler have to match. The control is complete and in the registry before the
// service is bound, because sessions may arrive from then on; serviceDestructor later disposes of
// it.
int registerService(Csp *csp, uint32_t kind, const char *service, void *user,
                    SyncCmdConstructor constructor, void *handler)
{
    if (initSyncNetApiPlugService() != 0 || service == nullptr || handler == nullptr) {
        return 0;
    }
    SYNC_LOG(ZO_PRINTER_DEBUG, "Registering set command handler '%s'\n", service);
    auto *c = static_cast<SyncServiceControl *>(bvCalloc(1, sizeof(SyncServiceControl)));
    if (c == nullptr) {
        return 0;
    }
    c->pattern = SYNC_SERVICE_PATTERN;
    c->kind = kind;
    c->handler = handler;
    c->constructor = constructor;
    c->user = user;
    snprintf(c->name, sizeof(c->name), "%s", service);
    c->mutex = zoMutexConstruct();
    zoChainZero(&c->running, nullptr);
    // The payload leads from the link back to the control, which is how findControl reaches it.
    zoChainZero(&c->registryLink, c);
    zoMutexLock(registryMutex);
    zoChainInsert(registry.prev, &c->registryLink);
    zoMutexUnlock(registryMutex);
    if (!cspAddLocalService(csp, service, CSP_BIND_NEW_QPLUG, syncIncomingSession, nullptr, nullptr,
                            c, serviceDestructor)) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Failed to bind syncApi %s service to session processor\n",
                 service);
        destroyControl(c);
        return 0;
    }
    return 1;
}

} // namespace

void syncPoolPublish(SyncCmdPool *pool)
{
    zoStatisticSetValue(&pool->statThreads, 0, static_cast<uint32_t>(pool->threadCount));
    zoStatisticSetValue(&pool->statIdle, 0, static_cast<uint32_t>(pool->idleCount));
    zoStatisticSetValue(&pool->statBacklog, 0, static_cast<uint32_t>(pool->backlogCount));
}

// Takes the service mutex itself, so it must be called without it. A group whose control is
// already cleared returns at once, which makes a second call harmless.
void syncServiceLeave(SyncCmdGroup *g)
{
    SyncServiceControl *c = g->control;
    if (!validControl(c)) {
        return;
    }
    zoMutexLock(c->mutex);
    zoChainIsolate(&g->serviceLink);
    g->control = nullptr;
    // Decided under the mutex, acted on after its release, since freeControl destroys that mutex.
    // detached is set only by destroyControl, so for a service still in use an empty running list
    // frees nothing.
    const bool last = c->detached && zoChainEmpty(&c->running);
    zoMutexUnlock(c->mutex);
    if (last) {
        freeControl(c);
    }
}

int syncApiEnsureInit(void)
{
    return initSyncNetApiPlugService();
}

// Each part is created only if it is missing, so repeated calls are cheap and a call after cleanup
// rebuilds the pool and, if it was dropped, the master. When the pool cannot be built the result
// is -1, but the other parts are still made and the next call tries the pool again.
int initSyncNetApiPlugService(void)
{
    pthread_once(&initOnce, makeInitMutex);
    zoMutexLock(initMutex);
    int result = 0;
    if (syncNetApiPlugServiceId == 0) {
        syncNetApiPlugServiceId = netPlugServiceRegister("syncNetAppApi", SYNC_NET_API_PLUG_TYPE, nullptr);
    }
    if (syncCmdPool == nullptr) {
        syncCmdPool = poolConstruct();
        if (syncCmdPool == nullptr) {
            result = -1;
        }
    }
    if (registryMutex == nullptr) {
        registryMutex = zoMutexConstruct();
        zoChainZero(&registry, nullptr);
    }
    if (!masterReady) {
        masterInit();
        masterReady = true;
    }
    zoMutexUnlock(initMutex);
    return result;
}

int syncCmdHandlerRegister(Csp *csp, uint32_t, const char *service, void *user,
                           SyncCmdConstructor constructor, SyncCmdRawHandler handler)
{
    return registerService(csp, SYNC_SERVICE_RAW, service, user, constructor,
                           reinterpret_cast<void *>(handler));
}

int syncCmdSetHandlerRegister(Csp *csp, uint32_t, const char *service, void *user,
                              SyncCmdConstructor constructor, SyncCmdSetHandler handler)
{
    return registerService(csp, SYNC_SERVICE_SET, service, user, constructor,
                           reinterpret_cast<void *>(handler));
}

// The service must be registered already, or the result is 0. The flag is looked at when a session
// arrives, so groups that are already running separately stay separate.
int syncCmdHandlerSetSingleton(uint32_t, const char *service)
{
    SyncServiceControl *c = service != nullptr && registryMutex != nullptr ? findControl(service)
                                                                           : nullptr;
    if (c == nullptr) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Cannot set service %s to accept incoming sessions\n",
                 service != nullptr ? service : "");
        return 0;
    }
    c->singleton = 1;
    return 1;
}

// Empties the service's running list: groups without a worker are destroyed, owned ones are polled
// once a second until their worker leaves. It can block as long as a handler runs, and a handler
// that calls it for its own service waits for itself. The control stays registered until
// serviceDestructor runs. An unknown name also gives 1.
int syncCmdHandlerUnregister(const char *service)
{
    SyncServiceControl *c = service != nullptr && registryMutex != nullptr ? findControl(service)
                                                                           : nullptr;
    if (c == nullptr) {
        return 1;
    }
    for (;;) {
        zoMutexLock(c->mutex);
        if (zoChainEmpty(&c->running)) {
            zoMutexUnlock(c->mutex);
            break;
        }
        auto *g = static_cast<SyncCmdGroup *>(c->running.next->payload);
        zoMutexLock(g->mutex);
        const bool unowned = g->owner == 0;
        zoMutexUnlock(g->mutex);
        if (unowned) {
            zoChainExtract(&g->serviceLink);
        }
        // Released before the group is destroyed and before the pause, since the worker being
        // waited for needs this mutex in syncServiceLeave.
        zoMutexUnlock(c->mutex);
        if (unowned) {
            g->control = nullptr;
            syncCmdGroupDestruct(g, SYNC_CAUSE_UNREGISTER);
            continue;
        }
        SYNC_LOG(ZO_PRINTER_DEBUG, "syncCmdHandlerUnregister waits for 1 sec\n");
        pauseMillis(1000);
    }
    return 1;
}

// Finds the caller by its thread id among the busy groups, so a thread that is not serving a
// command gets NULL.
SyncCmd *syncCmdGetCurrentCmd(void)
{
    if (syncApiEnsureInit() != 0) {
        return nullptr;
    }
    SyncCmdPool *pool = syncCmdPool;
    SyncCmd *found = nullptr;
    const pthread_t self = pthread_self();
    zoMutexLock(pool->mutex);
    for (ZoChain *l = pool->busy.next; l != &pool->busy; l = l->next) {
        auto *g = static_cast<SyncCmdGroup *>(l->payload);
        if (g->owner != 0 && pthread_equal(g->owner, self)) {
            found = g->currentCmd;
            break;
        }
    }
    zoMutexUnlock(pool->mutex);
    return found;
}

int synCmdPoolGetConfig(SyncCmdPoolConfig *record)
{
    SyncCmdPool *pool = syncCmdPool;
    if (pool == nullptr || record == nullptr) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Cannot confugure syncCmd thread pool, not setup yet\n");
        return -1;
    }
    zoMutexLock(pool->mutex);
    record->threadLimit = static_cast<uint32_t>(pool->threadLimit);
    record->idleLimit = static_cast<uint32_t>(pool->idleLimit);
    // The pool has no such levels. Reporting 0 lets a record read here be passed unchanged to
    // syncCmdPoolSetConfig, which takes 0 to mean leave alone.
    record->queuedCmdsWarnLevel = 0;
    record->queuedCmdsFatalLevel = 0;
    zoMutexUnlock(pool->mutex);
    return 0;
}

// The deltas are signed and added to the current limits: -5 turns 50 into 45. No thread is started
// or ended here; the new limits count when the next session arrives or the next worker finishes.
int syncCmdPoolModifyConfig(int32_t threadLimitDelta, int32_t idleLimitDelta)
{
    SyncCmdPool *pool = syncCmdPool;
    if (pool == nullptr) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Cannot confugure syncCmd thread pool, not setup yet\n");
        return -1;
    }
    zoMutexLock(pool->mutex);
    pool->threadLimit += threadLimitDelta;
    pool->idleLimit += idleLimitDelta;
    zoMutexUnlock(pool->mutex);
    return 0;
}

// A limit of 0 keeps the present value, so this call cannot set a limit to 0. The two queue levels
// are only reported as unsupported; the result is still 0 and the limits given with them are
// applied.
int syncCmdPoolSetConfig(const SyncCmdPoolConfig *record)
{
    SyncCmdPool *pool = syncCmdPool;
    if (pool == nullptr || record == nullptr) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Cannot confugure syncCmd thread pool, not setup yet\n");
        return -1;
    }
    zoMutexLock(pool->mutex);
    if (record->threadLimit != 0) {
        pool->threadLimit = static_cast<int>(record->threadLimit);
    }
    if (record->idleLimit != 0) {
        pool->idleLimit = static_cast<int>(record->idleLimit);
    }
    zoMutexUnlock(pool->mutex);
    if (record->queuedCmdsWarnLevel != 0) {
        SYNC_LOG(ZO_PRINTER_ERROR, "queuedCmdsWarnLevel not supported\n");
    }
    if (record->queuedCmdsFatalLevel != 0) {
        SYNC_LOG(ZO_PRINTER_ERROR, "queuedCmdsFatalLevel not supported\n");
    }
    return 0;
}

// Copies all the figures under one hold of the pool mutex, so they belong to the same moment and
// can be compared with each other.
int syncCmdPoolFigures(SyncCmdPoolFigures *out)
{
    SyncCmdPool *pool = syncCmdPool;
    if (pool == nullptr || out == nullptr) {
        return -1;
    }
    zoMutexLock(pool->mutex);
    out->threadCount = pool->threadCount;
    out->threadLimit = pool->threadLimit;
    out->idleCount = pool->idleCount;
    out->idleLimit = pool->idleLimit;
    out->backlogCount = pool->backlogCount;
    out->clientCount = pool->clientCount;
    out->allocated = pool->allocated;
    out->freed = pool->freed;
    out->reused = pool->reused;
    out->recycled = pool->recycled;
    zoMutexUnlock(pool->mutex);
    return 0;
}

// Tests that each running group of the service is waiting, with no particular command waited for
// and nothing ready, and if so returns the result of check. No running group, or an unknown
// service, gives 0. check runs with the service mutex and all those group mutexes held, so no
// group can change in between; it must not wait for anything these workers have to do.
int syncServiceWhenParked(const char *service, int (*check)(void *), void *arg)
{
    SyncServiceControl *c = service != nullptr && registryMutex != nullptr ? findControl(service)
                                                                           : nullptr;
    if (c == nullptr) {
        return 0;
    }
    int parked = 0;
    zoMutexLock(c->mutex);
    // Kept outside the loop because it marks how far the locking got. With groups A, B and C and B
    // not parked, A stays locked, B is unlocked at the break, and the later loop releases only A.
    // If all are parked, it ends at the list head and all three are released.
    ZoChain *l = c->running.next;
    for (; l != &c->running; l = l->next) {
        auto *g = static_cast<SyncCmdGroup *>(l->payload);
        zoMutexLock(g->mutex);
        parked = g->waiting && g->waitedCmd == nullptr && zoChainEmpty(&g->ready);
        if (!parked) {
            zoMutexUnlock(g->mutex);
            break;
        }
    }
    if (parked && check != nullptr) {
        parked = check(arg);
    }
    // Every group before l is held.
    for (ZoChain *h = c->running.next; h != l; h = h->next) {
        zoMutexUnlock(static_cast<SyncCmdGroup *>(h->payload)->mutex);
    }
    zoMutexUnlock(c->mutex);
    return parked;
}

int syncServiceParked(const char *service)
{
    return syncServiceWhenParked(service, nullptr, nullptr);
}

// Wakes clients that wait for a command, then waits until no worker thread is left. Idle workers
// up to SYNC_POOL_IDLE_KEEP stay while the process counts as alive, so the process must already be
// marked as ending or the wait may not finish. Call this before cleanupSyncNetApiPlugService.
int shutdownSyncNetApiPlugService(void)
{
    SyncCmdPool *pool = syncCmdPool;
    if (pool == nullptr) {
        return 0;
    }
    zoMutexLock(pool->mutex);
    for (ZoChain *l = pool->clients.next; l != &pool->clients; l = l->next) {
        auto *g = static_cast<SyncCmdGroup *>(l->payload);
        zoMutexLock(g->mutex);
        if (g->waitedCmd != nullptr) {
            SYNC_LOG(ZO_PRINTER_NOTICE, "send wakeup signal to synApi thread\n");
            // The event bit goes in before the signal, both under the group mutex, so the woken
            // client finds a reason to stop waiting.
            g->waitedCmd->eventStatus |= SYNC_CMD_TIMEOUT;
            zoMutexCondSignal(g->cond);
        }
        zoMutexUnlock(g->mutex);
    }
    zoMutexUnlock(pool->mutex);
    for (;;) {
        // Held only to read the count; a departing worker needs this mutex in threadEnds, so it
        // must be free during the pause.
        zoMutexLock(pool->mutex);
        const int threads = pool->threadCount;
        zoMutexUnlock(pool->mutex);
        if (threads == 0) {
            break;
        }
        SYNC_LOG(ZO_PRINTER_NOTICE, "syncApi shutdown waiting for %d threads to exit\n", threads);
        pauseMillis(2000);
    }
    zoMutexLock(pool->mutex);
    for (ZoChain *l = pool->clients.next; l != &pool->clients; l = l->next) {
        auto *g = static_cast<SyncCmdGroup *>(l->payload);
        SYNC_LOG(ZO_PRINTER_NOTICE, "send wakeup signal to client api\n");
        zoMutexLock(g->mutex);
        zoMutexCondSignal(g->cond);
        zoMutexUnlock(g->mutex);
    }
    zoMutexUnlock(pool->mutex);
    return 0;
}

// Returns -1 and leaves everything in place while threads remain, so it can be called again later.
// After success syncCmdPool is null and a new initialisation may follow; the registry and the plug
// service id are kept.
int cleanupSyncNetApiPlugService(void)
{
    SyncCmdPool *pool = syncCmdPool;
    if (pool == nullptr) {
        return 0;
    }
    zoMutexLock(pool->mutex);
    const bool busy = pool->threadCount != 0;
    zoMutexUnlock(pool->mutex);
    if (busy) {
        // A worker still alive would wake on freed memory.
        SYNC_LOG(ZO_PRINTER_WARN, "syncApi pool kept: %d threads still alive\n", pool->threadCount);
        return -1;
    }
    zoMutexLock(initMutex);
    // Goes first, as the console module holds a pointer to the pool's threadLimit.
    zoDebugModuleDelete("appcom");
    // While commands still exist the master is kept, because its mutex guards the list they are
    // on. masterReady then stays true and the next initialisation uses the same master.
    if (masterReady && apiMaster.count == 0) {
        for (ZoStatistic *s : {&apiMaster.clientcount, &apiMaster.clientrate, &apiMaster.servercount,
                               &apiMaster.serverrate, &apiMaster.cmdinrate, &apiMaster.cmdoutrate}) {
            zoStatisticDetach(s);
        }
        zoMutexDestruct(apiMaster.mutex);
        apiMaster.mutex = nullptr;
        masterReady = false;
    }
    // These statistics are stored inside the pool, so they have to be detached before its memory
    // is freed.
    zoStatisticDetach(&pool->statThreads);
    zoStatisticDetach(&pool->statIdle);
    zoStatisticDetach(&pool->statBacklog);
    zoMutexDestruct(pool->mutex);
    pool->pattern = 0;
    bvFree(pool);
    syncCmdPool = nullptr;
    zoMutexUnlock(initMutex);
    return 0;
}
