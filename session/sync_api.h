// The synchronous command API: threads other than the I/O-scheduler thread
// talk to CSP services with blocking calls.
//
// A command (SyncCmd) is one CSP session seen from such a thread. Its
// session runs on the I/O thread; the command's own endpoint sits across a
// queued-plug pair, whose four callbacks (data, flow, connect, disconnect)
// run on the I/O thread and hand everything over under the group's mutex.
// A group (SyncCmdGroup) is the waiting point of one thread.
//
// Lock order: the queued-plug lock, then a group mutex; the pool mutex is
// taken inside a group mutex only on the I/O thread. Never call a blocking
// function here on the I/O thread: it would stop the thread that delivers
// its input.
#pragma once

#include <cstdint>

#include "foundation/containers/zo_chain.h"
#include "foundation/sys/zo_handle.h"
#include "foundation/sys/zo_mutex.h"
#include "mechs/cmd_types.h"
#include "mechs/set/zo_set.h"
#include "net/bv_event_timer.h"
#include "net/net_plug.h"
#include "net/plug_buff.h"
#include "session/csp.h"

enum : uint32_t {
    SYNC_CMD_PATTERN = 0x2252003,
    SYNC_CMD_GROUP_PATTERN = 0x19820220,
    SYNC_SERVICE_PATTERN = 0x0ABCDEF0,
    SYNC_CMD_POOL_PATTERN = 0x04072003,
    SYNC_NET_API_PLUG_TYPE = 61,
    SYNC_CMD_DEFAULT_TIMEOUT = 600000,
    SYNC_CMD_MAX_TIMEOUT = 2147483,
    SYNC_CMD_INPUT_LOW = 2,
    SYNC_CMD_INPUT_HIGH = 50,
    // Messages a command keeps for a peer that does not take them; beyond,
    // a write fails rather than grow the process without limit.
    SYNC_CMD_BACKLOG_MAX = 1000,
    SYNC_SERVICE_NAME_MAX = 64,
    SYNC_POOL_THREAD_LIMIT = 88,
    SYNC_POOL_IDLE_LIMIT = 20,
    SYNC_POOL_IDLE_KEEP = 5,
};

// Event bits.
enum : uint32_t {
    SYNC_CMD_READ = 0x01,
    SYNC_CMD_WRITE = 0x02,
    SYNC_CMD_DISCONNECT = 0x04,
    SYNC_CMD_CONNECT = 0x08,
    SYNC_CMD_TIMEOUT = 0x10,
    SYNC_CMD_INCOMING = 0x20,
    SYNC_CMD_DEFAULT_MASK = 0x3D,
    SYNC_CMD_READ_MASK = 0x15,
    SYNC_CMD_WRITE_MASK = 0x16,
};

// Group kinds.
enum : uint32_t {
    SYNC_GROUP_NONE = 0,
    SYNC_GROUP_SERVER = 2,
    SYNC_GROUP_BACKLOG = 3,
    SYNC_GROUP_CLIENT = 4,
};

// Service kinds.
enum : uint32_t { SYNC_SERVICE_RAW = 1, SYNC_SERVICE_SET = 2 };

// Disconnect causes of this API and its workers.
enum : uint8_t {
    SYNC_CAUSE_NORMAL = 1,
    SYNC_CAUSE_NO_REQUEST = 2,
    SYNC_CAUSE_REJECTED = 3,
    SYNC_CAUSE_CONSTRUCT = 17,
    SYNC_CAUSE_DEFAULT = 23,
    SYNC_CAUSE_START = 25,
    SYNC_CAUSE_BAD_SET = 26,
    SYNC_CAUSE_UNREGISTER = 27,
    SYNC_CAUSE_EXECUTE_OPEN = 28,
    SYNC_CAUSE_HANDLER = 29,
    SYNC_CAUSE_REPLY_WRITE = 30,
    SYNC_CAUSE_ENDED_BEFORE_READ = 31,
    SYNC_CAUSE_POOL = 99,
};

struct SyncCmdGroup;
struct SyncServiceControl;

struct SyncCmd {
    uint32_t pattern;
    uint32_t waitMask;
    uint32_t eventStatus;
    SyncCmdGroup *group;
    ZoChain memberLink;
    ZoChain readyLink;
    ZoChain groupLink;
    ZoChain globalLink;
    void *opaque;
    NetPlug *plug;
    ZoHandle qplugHandle;
    uint32_t linkHandle;
    PlugBuffQueue inputQueue;
    PlugBuffQueue outputBacklog;
    uint32_t timeout;
    BvEventTimer *timer;
    uint8_t incomingCause;
    uint8_t outgoingCause;
    uint8_t watchdog;
};

struct SyncCmdGroup {
    uint32_t pattern;
    uint32_t kind;
    uint32_t waiting;
    SyncCmd *waitedCmd;
    SyncCmd *currentCmd;
    ZoMutex *mutex;
    ZoMutexCond *cond;
    pthread_t owner;
    uint32_t assigned;
    ZoChain poolLink;
    ZoChain serviceLink;
    ZoChain commands;
    ZoChain members;
    ZoChain ready;
    SyncServiceControl *control;
    BvEventTimerGroup *timers;
    // The timer queue fires nothing by itself; its wake bits land here and
    // never in the I/O scheduler's mask.
    BvQuitMask timerQuit;
    char serviceName[SYNC_SERVICE_NAME_MAX];
};

// Server side.
using SyncCmdConstructor = void *(*)(void *user, PlugBuff *first);
using SyncCmdRawHandler = int (*)(SyncCmd *cmd, void *user, PlugBuff *request, PlugBuff *response);
using SyncCmdSetHandler = int (*)(SyncCmd *cmd, void *user, ZoSet *request, ZoSet **response);

struct SyncServiceControl {
    uint32_t pattern;
    uint32_t kind;
    void *handler;
    SyncCmdConstructor constructor;
    void *user;
    char name[SYNC_SERVICE_NAME_MAX];
    uint32_t singleton;
    ZoMutex *mutex;
    ZoChain running;
    ZoChain registryLink;
    // Removed while workers still ran it: the last of them frees it.
    uint32_t detached;
};

// Pool configuration record: {thread limit, idle limit, warn, fatal}.
struct SyncCmdPoolConfig {
    uint32_t threadLimit;
    uint32_t idleLimit;
    uint32_t queuedCmdsWarnLevel;
    uint32_t queuedCmdsFatalLevel;
};

extern uint32_t syncNetApiPlugServiceId;

// ---- opening commands ----
SyncCmd *syncCmdStartLink(Csp *csp, uint32_t linkHandle, uint32_t flags, const char *service,
                          PlugBuff *first);
SyncCmd *syncCmdStart(Csp *csp, const char *location, uint32_t flags, const char *service,
                      PlugBuff *first);
SyncCmd *syncCmdSetStartLink(Csp *csp, uint32_t linkHandle, uint32_t flags, const char *service,
                             ZoSet *request);
SyncCmd *syncCmdSetStart(Csp *csp, const char *location, uint32_t flags, const char *service,
                         ZoSet *request);
SyncCmd *syncCmdStartInGroupLink(Csp *csp, SyncCmd *member, uint32_t linkHandle, uint32_t flags,
                                 const char *service, PlugBuff *first, void *opaque);
SyncCmd *syncCmdStartInGroup(Csp *csp, SyncCmd *member, const char *location, uint32_t flags,
                             const char *service, PlugBuff *first, void *opaque);
SyncCmd *syncCmdSetStartInGroupLink(Csp *csp, SyncCmd *member, uint32_t linkHandle,
                                    uint32_t flags, const char *service, ZoSet *request,
                                    void *opaque);
SyncCmd *syncCmdSetStartInGroup(Csp *csp, SyncCmd *member, const char *location, uint32_t flags,
                                const char *service, ZoSet *request, void *opaque);

// ---- request and reply ----
uint32_t syncCmdExecuteLink(Csp *csp, uint32_t linkHandle, uint32_t flags, const char *service,
                            PlugBuff *request, PlugBuff *response);
uint32_t syncCmdExecute(Csp *csp, const char *location, uint32_t flags, const char *service,
                        PlugBuff *request, PlugBuff *response);
uint32_t syncCmdExecuteSet(Csp *csp, const char *location, uint32_t flags, const char *service,
                           ZoSet *request, ZoSet **response, uint32_t ignored);

// ---- conversation ----
uint32_t syncCmdWrite(SyncCmd *cmd, PlugBuff *buf);
// As syncCmdWrite, except while the command still holds output of an
// earlier write (the partner's flow is off, or messages wait in the
// backlog): the message then joins the backlog without waiting (1), and is
// refused once the backlog is at its bound (5). A thread that serves many
// peers waits once for one that stopped reading, not once per message to it.
uint32_t syncCmdWriteJoinBacklog(SyncCmd *cmd, PlugBuff *buf);
uint32_t syncCmdWriteSet(SyncCmd *cmd, ZoSet *set);
// Takes the oldest message a write left in the command's backlog, one its
// partner never got (0, the message in out, owned by the caller; 2 when none
// is left), so that a caller about to end the command can answer for it.
uint32_t syncCmdTakeUnsent(SyncCmd *cmd, PlugBuff *out);
uint32_t syncCmdRead(SyncCmd *cmd, PlugBuff *buf);
uint32_t syncCmdReadSet(SyncCmd *cmd, ZoSet **set);
uint32_t syncCmdAbort(SyncCmd *cmd, uint8_t cause);
uint32_t syncCmdSendDisconnect(SyncCmd *cmd);
uint32_t syncCmdCanRead(SyncCmd *cmd);
uint32_t syncCmdCanWrite(SyncCmd *cmd);
int syncCmdAlive(SyncCmd *cmd);
int syncCmdSetTimeout(SyncCmd *cmd, uint32_t milliseconds);
uint32_t syncCmdGetLinkHandle(SyncCmd *cmd);
const char *syncCmdGetServiceName(SyncCmd *cmd);
NetPlug *syncCmdGetNetPlug(SyncCmd *cmd);
void syncCmdSetOpaque(SyncCmd *cmd, void *opaque);
void *syncCmdGetOpaque(SyncCmd *cmd);
uint8_t syncCmdGetDisconnectCause(SyncCmd *cmd);
SyncCmdGroup *syncCmdGetGroup(SyncCmd *cmd);

// ---- groups and events ----
int syncCmdGroupInsertMember(SyncCmd *member, SyncCmd *cmd, void *opaque);
SyncCmd *syncCmdGroupExtractMember(SyncCmd *cmd);
SyncCmd *syncCmdGroupNextMember(SyncCmd *cmd);
SyncCmd *syncCmdGroupPrevMember(SyncCmd *cmd);
int syncCmdGroupSetWriteEvent(SyncCmd *cmd, int on);
int syncCmdGroupSetReadEvent(SyncCmd *cmd, int on);
uint32_t syncApiWaitEvent(SyncCmdGroup *group, SyncCmd **cmd, void **opaque);
uint32_t syncCmdGroupWaitEvent(SyncCmd *cmd, SyncCmd **out, void **opaque);
uint32_t syncApiPollEvent(SyncCmdGroup *group, SyncCmd **cmd, void **opaque);
uint32_t syncCmdGroupPollEvent(SyncCmd *cmd, SyncCmd **out, void **opaque);
void syncCmdGroupDestruct(SyncCmdGroup *group, uint8_t cause);
void syncApiWatchdogTimeout(void *ignored);

// Renders a set as text into a new heap buffer: the text, its NUL and the
// spare byte the size evaluation counts. 1, or 0.
int plugBuffFromSet(ZoSet *set, PlugBuff *buf);

// ---- services and workers ----
int syncCmdHandlerRegister(Csp *csp, uint32_t ignored, const char *service, void *user,
                           SyncCmdConstructor constructor, SyncCmdRawHandler handler);
int syncCmdSetHandlerRegister(Csp *csp, uint32_t ignored, const char *service, void *user,
                              SyncCmdConstructor constructor, SyncCmdSetHandler handler);
int syncCmdHandlerSetSingleton(uint32_t ignored, const char *service);
int syncCmdHandlerUnregister(const char *service);
SyncCmd *syncCmdGetCurrentCmd(void);
int initSyncNetApiPlugService(void);
int synCmdPoolGetConfig(SyncCmdPoolConfig *record);
int syncCmdPoolModifyConfig(int32_t threadLimitDelta, int32_t idleLimitDelta);
int syncCmdPoolSetConfig(const SyncCmdPoolConfig *record);
int shutdownSyncNetApiPlugService(void);
int cleanupSyncNetApiPlugService(void);

// Pool figures, for tests and the console.
struct SyncCmdPoolFigures {
    int threadCount;
    int threadLimit;
    int idleCount;
    int idleLimit;
    int backlogCount;
    int clientCount;
    uint32_t allocated;
    uint32_t freed;
    uint32_t reused;
    uint32_t recycled;
};
int syncCmdPoolFigures(SyncCmdPoolFigures *out);
// 1 when the service has a running thread and every such thread is parked
// in its group wait with no event pending; else 0. Taking the groups' locks
// orders all each thread did before it parked ahead of the caller, who may
// then read that thread's state until it is handed an event again.
int syncServiceParked(const char *service);
// As syncServiceParked, but when parked, check(arg) runs while the threads
// are held there (a timer of theirs cannot wake them meanwhile) and its
// result is returned. Check must not call into this API.
int syncServiceWhenParked(const char *service, int (*check)(void *), void *arg);

// ---- indications ----
uint32_t syncCmdSendIndicationLink(Csp *csp, uint32_t linkHandle, uint32_t flags,
                                   const char *service, PlugBuff *payload);
uint32_t syncCmdSendIndication(Csp *csp, const char *location, uint32_t flags, const char *service,
                               PlugBuff *payload);
uint32_t syncCmdSendIndicationSetLink(Csp *csp, uint32_t linkHandle, uint32_t flags,
                                      const char *service, ZoSet *set);
uint32_t syncCmdSendIndicationSet(Csp *csp, const char *location, uint32_t flags,
                                  const char *service, ZoSet *set);
int syncCmdBroadcast(Csp *csp, uint32_t count, const uint32_t *linkHandles, uint32_t flags,
                     const char *service, PlugBuff *payload);
int syncCmdBroadcastWait(SyncCmd *member, int *count);
