// Queued plugs: the bridge between a module on a worker thread and a module
// on the I/O thread. Every plug runs on the I/O thread; a worker reaches one
// through a QPlug, a pair of two halves that each hold one plug endpoint.
//
//   worker module X -- EX|EA [half A]  qplug  [half B] EB|EY -- I/O module Y
//
// Binding (configure op 7, sent by Y on EY, so it arrives at half B) gives
// half B the I/O thread's QPlugScheduler and switches half A's endpoint to
// the queued callbacks: calls X makes on EX become messages for half B that
// the I/O thread delivers to Y (processPlugQueue); calls Y makes on EY are
// forwarded to X at once, on the I/O thread, under the pair's handle lock.
//
// Threads: the queued callbacks run on the worker; they touch the queue
// (under its mutex) and counters only. Everything else runs on the I/O
// thread, which alone destroys pairs. A worker holds the pair's handle lock
// (qPlugLock) around every call it makes on its endpoint, so that a pair is
// never destroyed under it; the I/O thread holds the same lock whenever it
// touches the worker's endpoint pair, so the module's callbacks that run on
// the I/O thread (data, flow, connect, disconnect) must not take it.
//
// Queued data is bounded per half (30 messages; the 31st is answered 2 and
// the worker gets flow on again once the count is back at 10). Data the
// receiver does not take is parked in a backlog, in order, and delivered
// when it gives flow again; nothing parked is ever dropped while the pair
// lives.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/containers/zo_chain.h"
#include "foundation/sys/zo_handle.h"
#include "foundation/sys/zo_mutex.h"
#include "net/net_plug.h"
#include "net/plug_buff.h"

enum : uint32_t {
    QPLUG_MAGIC = 0xBAAAEEE0,
    QPLUG_HALF_MAGIC = 0xC0DEB0B0,
    QPLUG_MSG_MAGIC = 0xBAADADDE,
    QPLUG_MSG_RECYCLED = 0xFBEEFDEE,
    QPLUG_SCHEDULER_MAGIC = 0xCACABEBE,
};

enum : uint32_t {
    QPLUG_SERVICE_TYPE = 28,
    QPLUG_HANDLE_BITS = 14,
    QPLUG_DATA_HIGH = 30, // queued data above this answers 2
    QPLUG_DATA_LOW = 10,  // flow on again at or below this
    QPLUG_STALE_REPORT = 4,
    QPLUG_OP_BIND = 7,
    QPLUG_BIND_PARM_LOOPBACK = 32,
};

// Low 8 bits of a message's type word; a disconnect carries its cause in
// bits 8-15.
enum QPlugMsgKind : uint32_t {
    QPLUG_MSG_DATA = 0,
    QPLUG_MSG_FLOW_ON = 1,
    QPLUG_MSG_FLOW_OFF = 2,
    QPLUG_MSG_DISCONNECT = 3,
    QPLUG_MSG_CONNECT = 4,
    QPLUG_MSG_CONFIGURE = 5,
};

// Who holds a pair's handle lock; the handle police names it in its report.
enum QPlugHolder : uint32_t {
    QPLUG_HOLDER_NONE = 0,
    QPLUG_HOLDER_RAW_DATA = 1,
    QPLUG_HOLDER_RAW_FLOW = 2,
    QPLUG_HOLDER_RAW_CONNECT = 3,
    QPLUG_HOLDER_RAW_DISCONNECT = 4,
    QPLUG_HOLDER_SYNC_DESTRUCT = 8,
    QPLUG_HOLDER_SUSPEND_IN_CMD = 9,
    QPLUG_HOLDER_SYNC_ALIVE = 10,
    QPLUG_HOLDER_SYNC_SET_TIMEOUT = 11,
    QPLUG_HOLDER_SYNC_WRITE = 12,
    QPLUG_HOLDER_SYNC_CAN_WRITE = 14,
    QPLUG_HOLDER_SYNC_CAN_READ = 15,
    QPLUG_HOLDER_SYNC_ABORT = 16,
    QPLUG_HOLDER_SYNC_READ_INTERNAL = 18,
    QPLUG_HOLDER_GROUP_POLL_EVENT = 19,
    QPLUG_HOLDER_GROUP_EXTRACT_MEMBER = 21,
    QPLUG_HOLDER_GROUP_NEXT_MEMBER = 22,
    QPLUG_HOLDER_GROUP_SET_WRITE_EVENT = 24,
    QPLUG_HOLDER_DISC_WHILE_SEND = 30,
    QPLUG_HOLDER_PROCESS_QUEUE = 31,
    QPLUG_HOLDER_MAX = 35,
};

const char *qPlugHolderName(uint32_t holder);

struct QPlug;
struct QPlugScheduler;

struct QPlugHalf {
    uint32_t magic;
    QPlug *pair;
    uint32_t parm; // first word of the binding request; stored only
    std::atomic<QPlugScheduler *> sched; // NULL while unbound
    QPlugHalf *other;
    // The half's own endpoint; NULL once its pair is gone.
    std::atomic<NetPlug *> endpoint;
    // Data messages queued towards this half's receiver and not yet taken
    // (parked ones included).
    std::atomic<uint32_t> dataCount;
    // Messages of any kind queued towards this half.
    std::atomic<uint32_t> queuedCount;
    // Whether this half's receiver (the module across its endpoint) takes
    // data, as the I/O thread last saw it; read by workers, which may not
    // look at the I/O thread's endpoints themselves.
    std::atomic<uint32_t> receiverFlow;
    uint32_t backlogCount;
    uint32_t sweepCount; // sweeps since the half entered the backlog list
    ZoChain backlog;     // parked messages, oldest first
    ZoChain backlogLink; // in the scheduler's backlog list
};

struct QPlug {
    uint32_t magic;
    ZoHandle handle;
    ZoChain poolLink;
    std::atomic<uint32_t> holder;
    uint32_t staleCount; // sweeps that found one half closed
    QPlugHalf a;
    QPlugHalf b;
};

struct QPlugMsg {
    uint32_t magic;
    uint32_t type;
    QPlugScheduler *sched;
    ZoChain link;
    QPlugHalf *dest;
    QPlugHalf *src;
    ZoHandle pairHandle; // tells whether the pair still lives at delivery
    // The data; for configure {service id, op} followed by the argument.
    PlugBuff buf;
};

using QPlugWakeFunc = void (*)(void *arg);

struct QPlugScheduler {
    uint32_t magic;
    ZoMutex *queueMutex;
    ZoMutex *second; // made and destroyed with the scheduler, not otherwise used
    ZoChain pending;    // queued by any thread, under queueMutex
    ZoChain processing; // taken out for delivery, I/O thread
    ZoChain backlogList; // halves holding parked messages, I/O thread
    QPlugWakeFunc wake; // called when a message lands on an empty queue
    void *wakeArg;
};

// The binding request of configure op 7.
struct QPlugBindParms {
    uint32_t parm;
    QPlugScheduler *sched;
    NetPlug *dest; // must be NULL
};

// Wake-ups requested by all schedulers.
extern std::atomic<uint32_t> qSchedWakeupCounter;

// The service: registers "QueuedPlugService", makes the handle manager of
// the pairs and the pool, starts the handle police and puts the manager
// under its watch. Once; the service id.
uint32_t initQPlugService(void);
// Destroys the handle manager and the pool; the pool mutex's destroy
// result.
int shutdownQPlugService(void);

// Builds a pair; half A takes its endpoint from the slot (see
// netPlugFillPlug), half B gets a new pair. Returns the far end of half A's
// pair, NULL when no handle or memory is left.
NetPlug *QPlugConstruct(void *user, NetPlug **slot);
// For an endpoint whose peer is a half: the endpoint for the module on the
// other side (the far end of the other half's pair). 0, or 1 when the
// endpoint is not on a queued plug.
int QPlugGetDestPlug(NetPlug *endpoint, NetPlug **out);
// Binds the half behind the endpoint to the scheduler (configure op 7); 1
// for a block that is not a scheduler, else the configure result.
int QPlugConfigureParms(NetPlug *endpoint, QPlugScheduler *sched, NetPlug *dest, uint32_t parm);
// The handle of the pair whose half holds the endpoint's peer; 0 when there
// is none.
ZoHandle qPlugContext(NetPlug *endpoint);
// Locks the pair (blocking), records the holder and returns the pair; NULL
// once the pair is gone.
QPlug *qPlugLock(ZoHandle handle, uint32_t holder);
int qPlugUnlock(ZoHandle handle);

QPlugScheduler *qPlugSchedulerConstruct(QPlugWakeFunc wake, void *wakeArg);
void qPlugSchedulerDestruct(QPlugScheduler *sched);
// Delivers the queued messages on the calling (I/O) thread until the queue
// is empty; how many it handled.
int processPlugQueue(QPlugScheduler *sched);
// The sweep: jump-starts halves whose parked data could go, removes pairs
// with both halves closed and reports pairs left half closed.
void checkPlugQueue(QPlugScheduler *sched);

// Pairs built and destroyed so far, and those alive.
uint32_t qPlugPairsBuilt(void);
uint32_t qPlugPairsDestroyed(void);
uint32_t qPlugPairsAlive(void);
