// The process's statistics tree.
//
// A module publishes a measurement by keeping a ZoStatistic of its own
// (usually embedded in its structure) and attaching it under a dotted path
// such as "io.session.links.linkcount". The tree names the records, renders
// each kind as one line of text and polls every record every few seconds:
// rates roll over, watchdogs age, and limit and watchdog violations of nodes
// flagged for it are traced.
//
// Owners update their value words with plain relaxed stores, without any
// lock; the tree's mutex serialises attaching, detaching and every walk (the
// poll and the console).
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/containers/zo_chain.h"
#include "foundation/containers/zo_ehash.h"
#include "foundation/sys/zo_mutex.h"

#define STATNODEPATTERN 0x20040402u
#define STATROOTPATTERN 0x20040403u

// Kinds of statistic: the tag of a ZoStatistic.
enum ZoStatKind : uint32_t {
    zoStatVoid = 0,          // unbound, or a group node's empty record
    zoStatCounter = 1,       // first word: count
    zoStatExtCounter = 2,    // first word: the owner's int (zoStatExtCounterBind)
    zoStatDoubleCounter = 3, // first and second word: two counts
    zoStatState = 4,         // first word: name table; second: the owner's int state
    zoStatLimit = 5,         // first word: current; second: low limit; third: high limit (signed)
    zoStatWatchdog = 6,      // first word: seconds since the owner's last reset; second: limit
    zoStatRate = 7,          // first word: events of the running period; second: of the last one
    zoStatAverage = 8,       // first word: sum of the samples; second: number of samples
    zoStatStopwatch = 9,     // first word: a ZoStatStopwatchBlock owned by the record
    zoStatTimestamp = 10,    // first word: seconds since the epoch (UTC)
    zoStatAvTime = 11,       // first word: a ZoStatAvTimeBlock owned by the record
};

// How a new node stands to the node given to zoStatisticAttach.
enum ZoStatRelation : int {
    zoStatParent = 1,  // below it
    zoStatSibling = 2, // beside it, below its parent
};

// Node flags, switched by the console ("+w", "+f", "+d", "+r").
enum : uint32_t {
    ZO_STAT_FLAG_WATCH = 0x08,     // report limit and watchdog violations
    ZO_STAT_FLAG_FATAL = 0x10,     // a watchdog timeout ends the process
    ZO_STAT_FLAG_CLEARABLE = 0x20, // "set stats val" may clear the record
    ZO_STAT_FLAG_DISPLAY = 0x40,   // the poll traces the value
    ZO_STAT_FLAG_REPORT = 0x80,    // shown by "get stats report"
};

struct ZoStatNode;
struct ZoStatistics;

// A value word. It holds a 32-bit number (read back as its low 32 bits, so
// additions wrap as 32-bit arithmetic does) or, for some kinds, a pointer.
using ZoStatWord = std::atomic<uintptr_t>;

// The record a measuring module owns. Zero-filled it is an unattached kind-0
// record, ready to be attached.
struct ZoStatistic {
    std::atomic<ZoStatNode *> node; // NULL while unattached
    std::atomic<uint32_t> tag;      // ZoStatKind
    ZoStatWord value[3];
};

// Stopwatch (kind 9): microsecond times.
// The owner times on its thread while the console reads: every field is a
// relaxed atomic word.
struct ZoStatStopwatchBlock {
    std::atomic<uint64_t> reference;    // set by zoStatStopwatchClear; 0 until the first clear
    std::atomic<uint64_t> runningStart; // last start; 0 while stopped
    std::atomic<uint64_t> timed;        // sum of all start-stop intervals
};

// Average time (kind 11).
struct ZoStatAvTimeBlock {
    std::atomic<uint32_t> samples;
    std::atomic<uint64_t> timeIn;  // microseconds added by zoStatAvTimeAddWatch
    std::atomic<uint64_t> timeOut; // microseconds the owner keeps itself
};

// Names of the values of a state (kind 4): names[v] names value v. The names
// stay the caller's.
struct ZoStatStateNameTbl {
    uint32_t count;
    const char **names; // count entries, in the same block as the table
};

struct ZoStatNode {
    uint32_t pattern; // STATNODEPATTERN while the node lives
    ZoStatistics *root;
    ZoStatNode *parent; // NULL only for the top node
    ZoChain children;   // head of the child nodes, in attach order
    ZoChain sibling;    // link in the parent's children; payload: this node
    uint32_t flags;     // ZO_STAT_FLAG_*
    uint32_t id;        // the number an unnamed node was named by
    char *name;
    char *path;             // names below the top node joined by "."
    const char *help;       // kept, not copied
    ZoStatistic *statistic; // NULL for a pure group node
};

// The owner of a timer group gives the tree this view of it: the tree sits
// below the event loop and starts, stops and re-arms its poll timer only
// through these functions.
using ZoStatTimerFunc = void (*)(void *opaque, uint32_t arg);

struct ZoStatTimerGroup {
    void *group;
    // A periodic timer on the group, armed; NULL when it cannot be made.
    void *(*timerStart)(void *group, uint64_t durationUsecs, ZoStatTimerFunc callback, void *opaque,
                        uint32_t arg);
    void (*timerStop)(void *timer);
    // Takes effect at the next arming.
    void (*timerSetDuration)(void *timer, uint64_t durationUsecs);
    void (*timerActivate)(void *timer);
    void (*timerDestruct)(void *timer);
};

struct ZoStatistics {
    uint32_t pattern; // STATROOTPATTERN while the root lives
    ZoMutex *mutex;   // guards the whole tree (recursive: a console walk looks up first)
    ZoStatNode *top;  // "stats": no parent, not in the path table
    void *pollTimer;  // NULL until started
    ZoStatTimerGroup timerGroup;
    ZoEhash *paths;        // full path (without NUL) -> node
    // Seconds; 0 while polling is off. Set from a console's thread, read by
    // the poll and by every display.
    std::atomic<int> pollPeriod;
    ZoStatistic nodeCount; // nodes attached below the top node, bound to it
    ZoStatistic memUsed;   // memory.used: bytes the allocator has handed out
    ZoStatistic memUnused; // memory.unused: free bytes it holds
    ZoStatistic memTotal;  // memory.total: bytes it took from the system
};

// Owners' side. A record counts only while it is enabled: attached, with a
// kind.
inline int zoStatisticEnabled(const ZoStatistic *stat)
{
    return stat != nullptr && stat->node.load(std::memory_order_relaxed) != nullptr &&
                   stat->tag.load(std::memory_order_relaxed) != zoStatVoid
               ? 1
               : 0;
}

inline uint32_t zoStatisticGetValue(const ZoStatistic *stat, int index)
{
    return static_cast<uint32_t>(stat->value[index].load(std::memory_order_relaxed));
}

inline void zoStatisticSetValue(ZoStatistic *stat, int index, uint32_t value)
{
    stat->value[index].store(value, std::memory_order_relaxed);
}

// Adds delta (negative to subtract) to the first value word.
inline void zoStatisticAdd(ZoStatistic *stat, int32_t delta)
{
    stat->value[0].fetch_add(static_cast<uintptr_t>(static_cast<intptr_t>(delta)),
                             std::memory_order_relaxed);
}

// Tree and nodes. A NULL node means the process's top node; the process's
// tree and its start-up are made on demand.
ZoStatNode *zoStatisticAttach(ZoStatNode *node, int relation, const char *name, uint32_t id,
                              uint32_t flags, uint32_t kind, ZoStatistic *stat);
// The node of a dotted path, creating the missing group nodes. root NULL: the
// process's tree.
ZoStatNode *zoStatisticMkPath(ZoStatistics *root, const char *path);
// Removes the record's node and its subtree; every record in it becomes
// unattached kind 0.
int zoStatisticDetach(ZoStatistic *stat);
int zoStatisticDefineHelp(ZoStatistic *stat, const char *help);
// The node of a full path, or NULL; "." and "stats" are not paths here.
ZoStatNode *zoStatisticFindNode(ZoStatistics *root, const char *path);

// Records.
ZoStatistic *zoStatisticConstruct(uint32_t kind);
int zoStatisticInitialize(ZoStatistic *stat, uint32_t kind);
int zoStatisticCleanup(ZoStatistic *stat);
int zoStatisticDestruct(ZoStatistic *stat);
// Renders the record into [first, last), always terminated. Returns the end
// of the text written.
char *zoStatisticFormat(const ZoStatistic *stat, char *first, char *last);
// "counter", "rate", ...; "-nostat-" for kind 0, "-corrupt-" for unknown tags.
const char *zoStatKindName(uint32_t kind);

// Kind accessors. A wrong tag is warned about and the work is done anyway.
int *zoStatExtCounterBind(ZoStatistic *stat, int *counter);
void zoStatStopwatchStart(ZoStatistic *stat);
uint64_t zoStatStopwatchStop(ZoStatistic *stat);
void zoStatStopwatchClear(ZoStatistic *stat);
void zoStatUnpackStopwatch(uint64_t value, uint32_t *seconds, uint32_t *microseconds);
void zoStatTimestampMark(ZoStatistic *stat);
void zoStatAvTimeClear(ZoStatistic *stat);
uint64_t zoStatAvTimeAddWatch(ZoStatistic *stat, const ZoStatistic *stopwatch);
uint32_t zoStatAvTimeGetSamples(const ZoStatistic *stat);
int64_t zoStatAvTimeGetAvTimeIn(const ZoStatistic *stat);
int64_t zoStatAvTimeGetAvTimeOut(const ZoStatistic *stat);
uint64_t zoStatAvTimeGetTimeIn(const ZoStatistic *stat);
uint64_t zoStatAvTimeGetTimeOut(const ZoStatistic *stat);
ZoStatStateNameTbl *zoStatStateNameTblConstruct(uint32_t count);
void zoStatStateNameTblDestruct(ZoStatStateNameTbl *table);
int zoStatStateNameAdd(ZoStatStateNameTbl *table, uint32_t value, const char *name);
void zoStatSetStateNameTbl(ZoStatistic *stat, ZoStatStateNameTbl *table);
// Binds the owner's state variable (second word) that the name table names.
void zoStatSetStateVariable(ZoStatistic *stat, int *state);
const char *zoStatGetStateName(const ZoStatistic *stat);

// Walks the subtree of node under the root's mutex, down to depthLimit + 1
// levels below it. Pre-order: a visitor's non-zero result stops the walk
// with -1. Post-order: children first, the node's own result is the walk's.
enum ZoStatWalkOrder : int { zoStatPreOrder = 1, zoStatPostOrder = 2 };
using ZoStatVisitor = int (*)(ZoStatNode *node, int depth, void *context);
int zoStatWalk(ZoStatNode *node, int depthLimit, int depth, int order, ZoStatVisitor visitor,
               void *context);

// Holds the tree's mutex (it is recursive), so that a look-up and the walk
// that follows it see the same tree.
void zoStatisticsLock(ZoStatistics *root);
void zoStatisticsUnlock(ZoStatistics *root);

// Process functions.
ZoStatistics *zoStatisticsConstruct(void);
void zoStatisticsDestruct(ZoStatistics *root);
int zoStatisticsStartup(void);
int zoStatisticsShutdown(void);
// The process's tree, or NULL when none has been made.
ZoStatistics *zoStatisticsGetRoot(void);
// Starts the periodic poll on the group (made bare when there is no tree).
int zoStatisticsStartTimer(const ZoStatTimerGroup *group);
// Sets the poll period and re-arms the poll with it; 0 stops polling.
void zoStatisticsSetPollPeriod(ZoStatistics *root, int seconds);
// One poll of the tree; the poll timer's callback (opaque: the root).
void zoStatisticsPoll(void *root, uint32_t arg);

// The clock the stopwatches read, in microseconds since the epoch. NULL puts
// back the real clock. Returns the previous one.
using ZoStatClock = uint64_t (*)(void);
ZoStatClock zoStatisticsSetClock(ZoStatClock clock);
