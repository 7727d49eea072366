// What the command, service and indication files of the synchronous
// command API share: the process-wide records, the pool and the helpers
// that touch commands and groups under their locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "mechs/zo_stat.h"
#include "session/sync_api.h"

#define SYNC_LOG(level, ...) ZO_TRACE(sessionLinkSupport_level, level, __VA_ARGS__)

struct SyncCmdPool {
    uint32_t pattern;
    ZoMutex *mutex;
    int threadCount;
    int threadLimit;
    int idleCount;
    int idleLimit;
    int backlogCount;
    int clientCount;
    ZoChain idle;
    ZoChain busy;
    ZoChain backlog;
    ZoChain clients;
    uint32_t allocated;
    uint32_t freed;
    uint32_t reused;
    uint32_t recycled;
    ZoStatistic statThreads;
    ZoStatistic statIdle;
    ZoStatistic statBacklog;
};

struct SyncApiMaster {
    ZoMutex *mutex;
    ZoChain commands;
    uint32_t count;
    ZoStatistic clientcount;
    ZoStatistic clientrate;
    ZoStatistic servercount;
    ZoStatistic serverrate;
    ZoStatistic cmdinrate;
    ZoStatistic cmdoutrate;
};

extern SyncApiMaster apiMaster;
extern SyncCmdPool *syncCmdPool;

// Makes the pool and the master once; 0, or -1.
int syncApiEnsureInit(void);
// Publishes the pool's figures to its statistics (pool mutex held).
void syncPoolPublish(SyncCmdPool *pool);

// A group with its mutex and condition, kind set, in no list; NULL.
SyncCmdGroup *syncGroupConstruct(uint32_t kind);
// A command in the group, with its defaults, in the master's and the
// group's lists; NULL.
SyncCmd *syncCmdConstructInGroup(SyncCmdGroup *group, void *opaque);
// Attaches the command's four callbacks to its plug endpoint; 0 or 1.
int syncCmdAttachPlug(SyncCmd *cmd, NetPlug *plug);
// Puts the command at the front of its group's members and starts its
// command timer (group mutex held).
void syncCmdMakeMember(SyncCmd *cmd, void *opaque);
// Raises an event bit (group mutex held).
void syncCmdRaise(SyncCmd *cmd, uint32_t bit);
// Ends and frees a command.
void syncCmdDestruct(SyncCmd *cmd, uint8_t cause);
// Takes a backlogged group out of the pool's backlog list when it is still
// there (then it is no one's); whether it did.
bool syncPoolLeaveBacklog(SyncCmdGroup *group);
// Service side: leaves the group's service list (under the service mutex).
void syncServiceLeave(SyncCmdGroup *group);

// A printable account of a received text for a log line: its length and an
// escaped prefix, and nothing of it for services whose traffic carries
// secrets.
void syncDescribeText(const char *service, const uint8_t *data, size_t length, char *out,
                      size_t outSize);

// Parses a received set text that must end inside the message; NULL.
ZoSet *syncSetFromMessage(const PlugBuff *buf);

// Holder code of outgoing access.
enum : uint32_t { SYNC_HOLDER_DESTROY = 8 };
