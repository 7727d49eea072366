/*
 * Keeps a tree of named nodes, each of which may have a caller's statistic record bound to it, and
 * a hash table from dotted path to node. Attaching prepares the record's words for its kind and
 * links a node; detaching undoes both for a whole subtree. Changes to the tree's shape, lookups
 * and walks run under its recursive mutex, while the functions that update one record's value take
 * no lock. A periodic poll refreshes the memory figures, then rolls rates, advances watchdogs and
 * checks limits. The process's tree is made on demand and lives until shutdown.
 */
#include "mechs/zo_stat.h"

#include <malloc.h>
#include <sys/time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_string.h"
#include "foundation/sys/zo_time.h"
#include "mechs/stat_console.h"
#include "mechs/stat_trace.h"

namespace
{

constexpr uint64_t USECS_PER_SEC = 1000000;
// The walk still descends from a node at this depth, so nodes at depths 0 to 65 are polled.
constexpr int POLL_DEPTH_LIMIT = 64;
// In seconds; it is multiplied by USECS_PER_SEC where it is handed to the timer.
constexpr int DEFAULT_POLL_PERIOD = 5;
// Includes the terminator, so the longest path that zoStatisticMkPath takes has 255 characters.
constexpr size_t MKPATH_MAX = 256;

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// constructed tree behind it.
std::atomic<ZoStatistics *> processRoot{nullptr};
// Serialises making the process's tree; the tree itself has its own mutex.
std::mutex processRootLock;
// Null selects the real clock.
std::atomic<ZoStatClock> statClock{nullptr};

uint64_t realClock()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * USECS_PER_SEC + static_cast<uint64_t>(tv.tv_usec);
}

uint64_t nowUsecs()
{
    ZoStatClock clock = statClock.load(std::memory_order_relaxed);
    return clock != nullptr ? clock() : realClock();
}

uintptr_t word(const ZoStatistic *stat, int index)
{
    return stat->value[index].load(std::memory_order_relaxed);
}

void setWord(ZoStatistic *stat, int index, uintptr_t value)
{
    stat->value[index].store(value, std::memory_order_relaxed);
}

template <typename T> T *wordPointer(const ZoStatistic *stat, int index)
{
    return reinterpret_cast<T *>(word(stat, index));
}

uint32_t tagOf(const ZoStatistic *stat)
{
    return stat->tag.load(std::memory_order_relaxed);
}

// Another thread may own the int; read it as one word.
int readOwnersInt(int *value)
{
    return std::atomic_ref<int>(*value).load(std::memory_order_relaxed);
}

// ZO_TRACE_CORE does not come back to its caller, and the functions that call this check rely on
// that: they go on to use the node without testing a result.
void checkNode(const ZoStatNode *node)
{
    if (node->pattern != STATNODEPATTERN) {
        ZO_TRACE_CORE("node pattern is not STATNODEPATTERN\n");
    }
}

// The message is passed as an argument to "%s", so a percent sign in it would not be read as a
// format. A null root fails like one with a wrong pattern.
void checkRoot(const ZoStatistics *root, const char *message)
{
    if (root == nullptr || root->pattern != STATROOTPATTERN) {
        ZO_TRACE_CORE("%s", message);
    }
}

// Holds the tree's mutex for a scope. The mutex is recursive, and the code needs that:
// zoStatisticMkPath calls zoStatisticAttach while it holds the lock, and both take it.
class RootLock
{
  public:
    explicit RootLock(ZoStatistics *root) : mutex_(root->mutex)
    {
        zoMutexLock(mutex_);
    }
    ~RootLock()
    {
        zoMutexUnlock(mutex_);
    }
    RootLock(const RootLock &) = delete;
    RootLock &operator=(const RootLock &) = delete;

  private:
    ZoMutex *mutex_;
};

// The caller holds the tree's lock. The length leaves out the terminator, so a prefix of a longer
// buffer can be looked up without cutting it: length 2 of "io.session" finds io.
ZoStatNode *lookupPath(ZoStatistics *root, const char *path, size_t length)
{
    return static_cast<ZoStatNode *>(
        zoEhashLookup(root->paths, path, static_cast<int32_t>(length)));
}

// A zero-filled block of the kind, owned by the record through its first
// word.
template <typename Block> bool putBlock(ZoStatistic *stat)
{
    void *memory = bvCalloc(1, sizeof(Block));
    if (memory == nullptr) {
        return false;
    }
    // The atomics in the block need a real object, hence the placement new over the zeroed memory.
    // Word 0 then carries the block's address as an integer.
    setWord(stat, 0, reinterpret_cast<uintptr_t>(new (memory) Block()));
    return true;
}

// Prepares the record's words for the kind and sets its tag.
int putIntoKind(ZoStatistic *stat, uint32_t kind)
{
    // The tag is stored last and stays as it was when a block cannot be allocated, so a failed
    // record can be tried again. Word 0 is reset for every kind, which means that an external
    // counter's int and a state's name table have to be bound after attaching.
    switch (kind) {
    case zoStatStopwatch:
        if (!putBlock<ZoStatStopwatchBlock>(stat)) {
            return -1;
        }
        break;
    case zoStatAvTime:
        if (!putBlock<ZoStatAvTimeBlock>(stat)) {
            return -1;
        }
        break;
    case zoStatTimestamp:
        setWord(stat, 0, 0);
        setWord(stat, 1, 0);
        setWord(stat, 2, 0);
        break;
    default:
        // Limits and watchdog limits may be stored before attaching: only
        // the running value starts afresh.
        setWord(stat, 0, 0);
        break;
    }
    stat->tag.store(kind, std::memory_order_relaxed);
    return 0;
}

// Reverses putIntoKind and leaves the record void, ready to be attached again. Stopwatches and
// average times own a block, which is freed, so their owner must have stopped using them by now.
// What an external counter or a state points at belongs to the caller and is merely forgotten.
void takeOutOfKind(ZoStatistic *stat)
{
    uint32_t kind = tagOf(stat);
    if (kind == zoStatStopwatch || kind == zoStatAvTime) {
        bvFree(wordPointer<void>(stat, 0));
        // Zeroing the word makes later stopwatch and average-time calls find a null block and do
        // nothing.
        setWord(stat, 0, 0);
    } else if (kind <= zoStatTimestamp) {
        setWord(stat, 0, 0);
        setWord(stat, 1, 0);
        setWord(stat, 2, 0);
    }
    stat->tag.store(zoStatVoid, std::memory_order_relaxed);
}

// Counts the nodes below the top: attaching adds one and deleting takes one away, while the top
// node is made without passing here. The test leaves the value alone when nodeCount is not in its
// kind.
void countNode(ZoStatistics *root, int delta)
{
    if (tagOf(&root->nodeCount) == zoStatCounter) {
        zoStatisticAdd(&root->nodeCount, delta);
    }
}

// Frees a node that is already out of the tree.
void freeNode(ZoStatNode *node)
{
    if (node == nullptr) {
        STAT_TRACE(ZO_PRINTER_ERROR, "node is NULL\n");
        return;
    }
    checkNode(node);
    // These checks fix the order for callers: children deleted, sibling link isolated and record
    // unbound first. Freeing a node earlier would leave links or a record pointing at freed
    // memory.
    if (!zoChainEmpty(&node->children)) {
        ZO_TRACE_CORE("children chain is not empty\n");
    }
    if (!zoChainEmpty(&node->sibling)) {
        ZO_TRACE_CORE("sibling chain is not empty\n");
    }
    if (node->statistic != nullptr) {
        ZO_TRACE_CORE("stat is not zero\n");
    }
    // The help text is not freed, because zoStatisticDefineHelp stores the caller's pointer and
    // not a copy.
    bvFree(node->name);
    bvFree(node->path);
    node->pattern = 0;
    bvFree(node);
}

// Clears the link on both sides, so the record no longer names the node and the node no longer
// names the record. The record's own memory stays with its owner.
void unbindRecord(ZoStatNode *node)
{
    ZoStatistic *stat = node->statistic;
    if (stat != nullptr) {
        takeOutOfKind(stat);
        stat->node.store(nullptr, std::memory_order_relaxed);
        node->statistic = nullptr;
    }
}

// Takes a node that was linked and counted but never entered into the path
// table back out, and frees it. Its record leaves unattached and out of its
// kind, so that it can be attached again.
void undoAttach(ZoStatistics *root, ZoStatNode *node)
{
    // Isolating and unbinding come before freeNode, which accepts neither a linked node nor a
    // bound record.
    zoChainIsolate(&node->sibling);
    countNode(root, -1);
    unbindRecord(node);
    freeNode(node);
}

// Deletes one node whose children are gone. -1 when the path table does not
// know it (the top node, or a damaged table): it stays.
int deleteNode(ZoStatistics *root, ZoStatNode *node)
{
    size_t length = strlen(node->path);
    // Compares the node and not just the path. The top node has the path "stats" without being in
    // the table, and a child of the top named stats would have the same path; the comparison keeps
    // one from being deleted for the other.
    if (lookupPath(root, node->path, length) != node) {
        STAT_TRACE(ZO_PRINTER_ERROR, "Failed to delete stat node, %s\n", node->path);
        return -1;
    }
    // The key is the node's own path, so the table entry has to go before freeNode releases that
    // string.
    void *removed = zoEhashDelete(root->paths, node->path, static_cast<int32_t>(length));
    if (removed != node) {
        STAT_TRACE(ZO_PRINTER_ERROR, "Error indeleting statistics node, wronge node deleted\n");
    }
    zoChainIsolate(&node->sibling);
    countNode(root, -1);
    unbindRecord(node);
    freeNode(node);
    return 0;
}

// Deletes from the leaves up, because a node can be freed only without children. A failure does
// not stop the loop: the siblings are still tried, and the result turns to -1. The caller holds
// the tree's lock.
int deleteSubtree(ZoStatistics *root, ZoStatNode *node)
{
    checkNode(node);
    int result = 0;
    ZoChain *link = zoChainNext(&node->children);
    while (link != &node->children) {
        // Taken before the recursion, which frees the node that contains this link.
        ZoChain *next = zoChainNext(link);
        if (deleteSubtree(root, static_cast<ZoStatNode *>(zoChainPayload(link))) != 0) {
            result = -1;
        }
        link = next;
    }
    if (deleteNode(root, node) != 0) {
        result = -1;
    }
    return result;
}

// Makes an unlinked node without a path; the caller sets the parent and path. Without a name, the
// node is called by its id in hexadecimal, so id 26 gives "1a", and it is this form that stores
// the id and flags in the node.
ZoStatNode *newNode(ZoStatistics *root, const char *name, uint32_t id, uint32_t flags)
{
    auto *node = static_cast<ZoStatNode *>(bvCalloc(1, sizeof(ZoStatNode)));
    if (node == nullptr) {
        return nullptr;
    }
    node->pattern = STATNODEPATTERN;
    node->root = root;
    zoChainZero(&node->children, nullptr);
    // The payload leads from the link back to its node, which is how loops over a children chain
    // reach the nodes. The children head carries none, as it stands for no child.
    zoChainZero(&node->sibling, node);
    if (name != nullptr) {
        node->name = zoStrdup(name);
    } else {
        // Sixteen bytes are enough: a 32-bit id has at most eight hexadecimal digits, plus the
        // terminator.
        node->name = static_cast<char *>(bvMalloc(16));
        if (node->name != nullptr) {
            snprintf(node->name, 16, "%x", id);
        }
        node->id = id;
        node->flags = flags;
    }
    if (node->name == nullptr) {
        freeNode(node);
        return nullptr;
    }
    return node;
}

// Joins the parent's path and the name with a dot, but a child of the top node gets its bare name.
// The name "stats" thus stays out of paths: io under the top is "io", and session under it is
// "io.session". The caller owns the string.
char *composePath(const ZoStatNode *parent, const char *name)
{
    if (parent->parent == nullptr) {
        return zoStrdup(name);
    }
    size_t parentLength = strlen(parent->path);
    size_t nameLength = strlen(name);
    // One byte for the dot and one for the terminator: "io" and "session" need 2 + 1 + 7 + 1 = 11.
    auto *path = static_cast<char *>(bvMalloc(parentLength + 1 + nameLength + 1));
    if (path != nullptr) {
        memcpy(path, parent->path, parentLength);
        path[parentLength] = '.';
        memcpy(path + parentLength + 1, name, nameLength + 1);
    }
    return path;
}

// The process's tree, made with its start-up when there is none yet.
ZoStatistics *rootOnDemand(int *startupResult)
{
    *startupResult = 0;
    // Quick way out without the mutex once a tree is published.
    ZoStatistics *root = processRoot.load(std::memory_order_acquire);
    if (root != nullptr) {
        return root;
    }
    std::lock_guard<std::mutex> guard(processRootLock);
    // Checked again under the lock, because another thread may have made the tree between the
    // first load and the lock. Without this, start-up could run twice.
    if (processRoot.load(std::memory_order_acquire) == nullptr) {
        *startupResult = zoStatisticsStartup();
        if (*startupResult != 0) {
            STAT_TRACE(ZO_PRINTER_ERROR, "zoStatisticsStartup() failed\n");
        }
    }
    return processRoot.load(std::memory_order_acquire);
}

int appendf(char **cursor, char *last, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Formats at *cursor within [*cursor, last), moving *cursor to the end of
// what fitted.
int appendf(char **cursor, char *last, const char *format, ...)
{
    // The room includes the terminator and must be at least 1, since room - 1 below would wrap
    // around at 0. zoStatisticFormat ensures this by returning early on an empty range.
    size_t room = static_cast<size_t>(last - *cursor);
    va_list args;
    va_start(args, format);
    int n = vsnprintf(*cursor, room, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so the step is capped. With room
    // for 8 and a text of 12 characters, 7 are written and the cursor moves by 7, onto the
    // terminator.
    if (n > 0) {
        *cursor += std::min(static_cast<size_t>(n), room - 1);
    }
    return n;
}

struct Hms {
    int hours;
    int minutes;
    int seconds;
};

// Hours are not wrapped into days. 3725 seconds give 1 hour, 2 minutes and 5 seconds, and 90000
// give 25 hours.
Hms hms(uint64_t seconds)
{
    return {static_cast<int>(seconds / 3600), static_cast<int>((seconds / 60) % 60),
            static_cast<int>(seconds % 60)};
}

// A divisor for rates, so it must not be zero: an unattached record and a stopped poll, whose
// period is 0, both count as 1.
uint32_t periodOf(const ZoStatistic *stat)
{
    ZoStatNode *node = stat->node.load(std::memory_order_relaxed);
    if (node == nullptr || node->root == nullptr) {
        return 1;
    }
    const int period = node->root->pollPeriod.load(std::memory_order_relaxed);
    return period == 0 ? 1 : static_cast<uint32_t>(period);
}

// Traces a mismatch and returns; the caller carries on with the record as it is.
void warnTag(const ZoStatistic *stat, uint32_t expected, const char *message)
{
    if (tagOf(stat) != expected) {
        STAT_TRACE(ZO_PRINTER_ERROR, "%s", message);
    }
}

// Word 0 is taken as the block's address whatever the tag says, so the record must be a stopwatch
// or one whose word 0 is zero. The latter gives null, which the callers test for.
ZoStatStopwatchBlock *stopwatchOf(const ZoStatistic *stat)
{
    warnTag(stat, zoStatStopwatch, "tag is not equal to zoStatStopwatch\n");
    return wordPointer<ZoStatStopwatchBlock>(stat, 0);
}

ZoStatAvTimeBlock *avTimeOf(const ZoStatistic *stat)
{
    warnTag(stat, zoStatAvTime, "tag is not equal to zoStatAvTime\n");
    return wordPointer<ZoStatAvTimeBlock>(stat, 0);
}

void traceWalkFailure()
{
    STAT_TRACE(ZO_PRINTER_ERROR, "Statistice polling timer tree scan error\n");
}

// Runs for each polled node under the tree's lock. Display comes first, so the traced text shows a
// rate or watchdog as it was before this poll changes it. Returning 0 keeps the walk going,
// whatever was warned about.
int pollVisitor(ZoStatNode *node, int, void *context)
{
    auto *root = static_cast<ZoStatistics *>(context);
    ZoStatistic *stat = node->statistic;
    if (stat == nullptr) {
        return 0;
    }
    uint32_t flags = node->flags;
    uint32_t kind = tagOf(stat);
    if ((flags & ZO_STAT_FLAG_DISPLAY) != 0) {
        char text[64];
        zoStatisticFormat(stat, text, text + sizeof(text));
        STAT_TRACE(ZO_PRINTER_NOTICE, "statistic: %s %s %s\n", zoStatKindName(kind), node->path,
                   text);
    }
    switch (kind) {
    case zoStatLimit:
        if ((flags & ZO_STAT_FLAG_WATCH) != 0) {
            // Word 0 is the current value, word 1 the lower bound and word 2 the upper. The casts
            // restore the sign for the comparison, and a value equal to a bound is still within
            // range.
            auto current = static_cast<int32_t>(word(stat, 0));
            auto low = static_cast<int32_t>(word(stat, 1));
            auto high = static_cast<int32_t>(word(stat, 2));
            if (current > high) {
                STAT_TRACE(ZO_PRINTER_WARN, "Stat limit overflow %d > %d : %s\n", current, high,
                           node->path);
            } else if (current < low) {
                STAT_TRACE(ZO_PRINTER_WARN, "Stat limit underflow %d > %d : %s\n", current, low,
                           node->path);
            }
        }
        break;
    case zoStatWatchdog: {
        // Adds the period whether or not the node is watched. With a period of 5 and a limit of
        // 12, a watchdog that its owner does not reset reads 5, 10 and 15, and a watched one warns
        // at the third poll.
        const auto period =
            static_cast<uint32_t>(root->pollPeriod.load(std::memory_order_relaxed));
        auto current = static_cast<uint32_t>(
            stat->value[0].fetch_add(period, std::memory_order_relaxed) + period);
        auto limit = static_cast<uint32_t>(word(stat, 1));
        if ((flags & ZO_STAT_FLAG_WATCH) != 0 && current > limit) {
            STAT_TRACE(ZO_PRINTER_WARN, "Stat watchdog timeout %u > %u : %s\n", current, limit,
                       node->path);
            // Being fatal takes effect only together with the watch flag, once the limit is
            // passed.
            if ((flags & ZO_STAT_FLAG_FATAL) != 0) {
                ZO_TRACE_CORE("Stat limit exceeded %s\n", node->path);
            }
        }
        break;
    }
    case zoStatRate:
        // Reading and zeroing in one exchange loses no event that another thread adds in between.
        // Word 1 then holds the finished period and word 0 starts the next.
        setWord(stat, 1, stat->value[0].exchange(0, std::memory_order_relaxed));
        break;
    default:
        break;
    }
    return 0;
}

// The counters are shown as 32-bit numbers, so a larger size is pinned to the maximum: 5 GiB
// becomes 4294967295 instead of wrapping to 1 GiB.
uint32_t clampToU32(size_t value)
{
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

// The caller holds the tree's lock. A visitor must not delete the node it is given, since the loop
// reads the next link from that node after the call. Any failure in a child ends the walk with -1,
// while a post-order visitor's result for the starting node is passed on unchanged.
int walkInner(ZoStatNode *node, int depthLimit, int depth, int order, ZoStatVisitor visitor,
              void *context)
{
    checkNode(node);
    if (order == zoStatPreOrder && visitor(node, depth, context) != 0) {
        return -1;
    }
    // The limit is the deepest level that is still descended from, so nodes one level below it are
    // visited too.
    if (depth <= depthLimit) {
        for (ZoChain *link = zoChainNext(&node->children); link != &node->children;
             link = zoChainNext(link)) {
            if (walkInner(static_cast<ZoStatNode *>(zoChainPayload(link)), depthLimit, depth + 1,
                          order, visitor, context) != 0) {
                return -1;
            }
        }
    }
    if (order == zoStatPostOrder) {
        return visitor(node, depth, context);
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------- tree

ZoStatNode *zoStatisticAttach(ZoStatNode *node, int relation, const char *name, uint32_t id,
                              uint32_t flags, uint32_t kind, ZoStatistic *stat)
{
    if (relation != zoStatParent && relation != zoStatSibling) {
        return nullptr;
    }
    ZoStatistics *root = nullptr;
    // A null node stands for the top of the process's tree, which is made now if needed. If its
    // start-up fails in this very call, the attachment is refused.
    if (node == nullptr) {
        int startup = 0;
        root = rootOnDemand(&startup);
        if (root == nullptr || startup != 0) {
            return nullptr;
        }
        if (relation != zoStatParent) {
            STAT_TRACE(ZO_PRINTER_ERROR, "relation should be zoStatParent\n");
            return nullptr;
        }
    } else {
        checkNode(node);
        root = node->root;
    }
    checkRoot(root, "root pattern is not STATROOTPATTERN\n");
    // A record can be bound to one node at a time and must be void, so one set up by
    // zoStatisticInitialize with a kind has to go through zoStatisticCleanup first.
    if (stat != nullptr &&
        (stat->node.load(std::memory_order_relaxed) != nullptr || tagOf(stat) != zoStatVoid)) {
        STAT_TRACE(ZO_PRINTER_ERROR, "tag is not zoStatVoid or node is not NULL\n");
        return nullptr;
    }
    if (kind > zoStatAvTime) {
        STAT_VALIDATE_FAILED("kind <= zoStatAvTime");
        return nullptr;
    }

    RootLock lock(root);
    ZoStatNode *parent = root->top;
    if (node != nullptr) {
        // A sibling goes under the parent of the given node. The top node has no parent, so asking
        // for a sibling of it is refused below.
        parent = relation == zoStatParent ? node : node->parent;
        if (parent == nullptr || parent->pattern != STATNODEPATTERN) {
            STAT_TRACE(ZO_PRINTER_ERROR, "groupP is NULL or pattern is not STATNODEPATTERN\n");
            return nullptr;
        }
    }
    ZoStatNode *created = newNode(root, name, id, flags);
    if (created == nullptr) {
        return nullptr;
    }
    if (stat != nullptr) {
        // Done before the node is linked, so that a failure here has nothing to undo but the node
        // itself.
        if (putIntoKind(stat, kind) != 0) {
            freeNode(created);
            return nullptr;
        }
        stat->node.store(created, std::memory_order_relaxed);
        created->statistic = stat;
    }
    // Inserting after the head's last link appends, so children keep the order in which they were
    // attached; the metadata and walks show that order.
    zoChainInsert(zoChainPrev(&parent->children), &created->sibling);
    created->parent = parent;
    countNode(root, 1);

    created->path = composePath(parent, created->name);
    if (created->path == nullptr) {
        STAT_TRACE(ZO_PRINTER_ERROR, "Cannot generate stat node name\n");
        undoAttach(root, created);
        return nullptr;
    }
    size_t length = strlen(created->path);
    // Unique paths are enforced here and not among the siblings. By now the node is linked,
    // counted and bound, so undoAttach reverses those three steps and the caller's record can be
    // used again.
    if (lookupPath(root, created->path, length) != nullptr) {
        STAT_TRACE(ZO_PRINTER_ERROR, "Statistic already defined %s\n",
                   name != nullptr ? name : created->name);
        undoAttach(root, created);
        return nullptr;
    }
    zoEhashInsert(root->paths, created->path, static_cast<int32_t>(length), created);
    if (lookupPath(root, created->path, length) != created) {
        STAT_TRACE(ZO_PRINTER_ERROR, "Statistics name table insertion error\n");
    }
    return created;
}

ZoStatNode *zoStatisticMkPath(ZoStatistics *root, const char *path)
{
    if (root == nullptr) {
        int startup = 0;
        root = rootOnDemand(&startup);
    }
    size_t length = path != nullptr ? strlen(path) : 0;
    if (root == nullptr || length == 0 || length >= MKPATH_MAX) {
        STAT_TRACE(ZO_PRINTER_ERROR, "Failed to construct statistics node in zoStatMkPath '%s'\n",
                   path != nullptr ? path : "");
        return nullptr;
    }
    checkRoot(root, "root pattern is not STATROOTPATTERN\n");
    RootLock lock(root);
    // Covers the common case of an existing path. The lock taken above also spans the search and
    // creation below, so two threads asking for the same path get the same node.
    if (ZoStatNode *found = lookupPath(root, path, length); found != nullptr) {
        return found;
    }
    char buffer[MKPATH_MAX];
    // A writable copy, because segments are cut out of it by overwriting dots.
    memcpy(buffer, path, length + 1);
    ZoStatNode *current = root->top;
    size_t segment = 0;
    // Runs up to and including the terminator, which ends the last segment. For "io.session.links"
    // with only io present, position 2 finds io, position 10 attaches session under it and
    // position 16 attaches links.
    for (size_t i = 0; i <= length; ++i) {
        if (buffer[i] != '.' && buffer[i] != '\0') {
            continue;
        }
        ZoStatNode *found = i > segment ? lookupPath(root, buffer, i) : nullptr;
        if (found == nullptr) {
            char saved = buffer[i];
            buffer[i] = '\0';
            // An empty segment, as in "a..b" or a trailing dot, is not attached and so leads to
            // the failure below. Nodes made for earlier segments stay in the tree.
            if (i > segment) {
                found = zoStatisticAttach(current, zoStatParent, buffer + segment, 0, 0, zoStatVoid,
                                          nullptr);
            }
            // The dot has to be back before the next round looks up the longer prefix.
            buffer[i] = saved;
        }
        if (found == nullptr) {
            STAT_TRACE(ZO_PRINTER_ERROR,
                       "Failed to construct statistics node in zoStatMkPath '%s'\n", path);
            return nullptr;
        }
        current = found;
        segment = i + 1;
    }
    return current;
}

// Removes the record's node and everything below it, so records attached deeper come out
// unattached and void as well. The records themselves are not freed, except for the blocks their
// kinds own.
int zoStatisticDetach(ZoStatistic *stat)
{
    ZoStatNode *node = stat != nullptr ? stat->node.load(std::memory_order_relaxed) : nullptr;
    if (node == nullptr) {
        STAT_VALIDATE_FAILED("stat != NULL && stat->node != 0");
        return -1;
    }
    checkNode(node);
    ZoStatistics *root = node->root;
    checkRoot(root, "root pattern is not STATROOTPATTERN\n");
    RootLock lock(root);
    return deleteSubtree(root, node);
}

// Help can be given once per node and needs the record attached. The pointer is kept as it is, so
// the text must live as long as the node; a string literal does.
int zoStatisticDefineHelp(ZoStatistic *stat, const char *help)
{
    if (stat == nullptr) {
        return -1;
    }
    ZoStatNode *node = stat->node.load(std::memory_order_relaxed);
    if (node == nullptr) {
        STAT_TRACE(ZO_PRINTER_ERROR,
                   "Statistics module cannot add a help string to an unattached statistic\n");
        return -1;
    }
    checkNode(node);
    if (node->help != nullptr) {
        STAT_TRACE(ZO_PRINTER_ERROR, "Redefinition of help string for '%s'\n", node->path);
        return -1;
    }
    node->help = help;
    return 0;
}

// The lock is released on return, so the node stays valid only while nobody deletes it. A caller
// that goes on to use the node should hold zoStatisticsLock around both, as the list rendering
// does.
ZoStatNode *zoStatisticFindNode(ZoStatistics *root, const char *path)
{
    if (root == nullptr || path == nullptr) {
        return nullptr;
    }
    checkRoot(root, "root pattern is not STATROOTPATTERN\n");
    RootLock lock(root);
    return lookupPath(root, path, strlen(path));
}

// ---------------------------------------------------------------- records

ZoStatistic *zoStatisticConstruct(uint32_t kind)
{
    void *memory = bvCalloc(1, sizeof(ZoStatistic));
    if (memory == nullptr) {
        return nullptr;
    }
    auto *stat = new (memory) ZoStatistic();
    if (zoStatisticInitialize(stat, kind) != 0) {
        bvFree(stat);
        return nullptr;
    }
    return stat;
}

// Prepares a record for use outside a tree. It must be unattached and void, so a second call
// without a cleanup between is refused and cannot leak the first block.
int zoStatisticInitialize(ZoStatistic *stat, uint32_t kind)
{
    if (stat == nullptr || stat->node.load(std::memory_order_relaxed) != nullptr ||
        tagOf(stat) != zoStatVoid) {
        STAT_VALIDATE_FAILED("(stat->node == 0) && (stat->tag == zoStatVoid)");
        return -1;
    }
    if (kind > zoStatAvTime) {
        STAT_VALIDATE_FAILED("kind <= zoStatAvTime");
        return -1;
    }
    return putIntoKind(stat, kind);
}

int zoStatisticCleanup(ZoStatistic *stat)
{
    if (stat == nullptr || stat->node.load(std::memory_order_relaxed) != nullptr) {
        STAT_VALIDATE_FAILED("stat != NULL && stat->node == 0");
        return -1;
    }
    takeOutOfKind(stat);
    return 0;
}

// For records from zoStatisticConstruct, since the memory itself is freed. An attached record is
// detached first, which takes its node's whole subtree along.
int zoStatisticDestruct(ZoStatistic *stat)
{
    if (stat == nullptr) {
        return -1;
    }
    if (stat->node.load(std::memory_order_relaxed) != nullptr) {
        zoStatisticDetach(stat);
    } else {
        zoStatisticCleanup(stat);
    }
    // A record whose node could not be deleted stays bound; freeing it
    // would leave the node pointing at freed memory.
    if (stat->node.load(std::memory_order_relaxed) != nullptr) {
        return -1;
    }
    bvFree(stat);
    return 0;
}

// The kind's number is the index, so this table has to keep the order of the kinds. A number past
// its end gets "-corrupt-".
const char *zoStatKindName(uint32_t kind)
{
    static constexpr const char *names[] = {
        "-nostat-", "counter", "ext counter", "double counter", "state",     "limit",
        "watchdog", "rate",    "average",     "stopwatch",      "timestamp", "average time",
    };
    return kind < sizeof(names) / sizeof(names[0]) ? names[kind] : "-corrupt-";
}

// Renders into [first, last) and returns the end of the text, cutting what does not fit. A null or
// void record gives an empty string, and an empty range is left untouched, without even a
// terminator.
char *zoStatisticFormat(const ZoStatistic *stat, char *first, char *last)
{
    if (first >= last) {
        return first;
    }
    *first = '\0';
    if (stat == nullptr) {
        return first;
    }
    char *cursor = first;
    switch (tagOf(stat)) {
    case zoStatCounter:
        appendf(&cursor, last, "%u ", static_cast<uint32_t>(word(stat, 0)));
        break;
    case zoStatExtCounter: {
        // An external counter with no int bound shows 4294967295.
        int *bound = wordPointer<int>(stat, 0);
        appendf(&cursor, last, "%u ",
                bound != nullptr ? static_cast<uint32_t>(readOwnersInt(bound)) : UINT32_MAX);
        break;
    }
    case zoStatDoubleCounter:
        appendf(&cursor, last, "%u:%u ", static_cast<uint32_t>(word(stat, 0)),
                static_cast<uint32_t>(word(stat, 1)));
        break;
    case zoStatState:
        appendf(&cursor, last, "%s ", zoStatGetStateName(stat));
        break;
    case zoStatLimit:
        // Shown as low:current:high, although the current value is stored in word 0.
        appendf(&cursor, last, "%d:%d:%d ", static_cast<int32_t>(word(stat, 1)),
                static_cast<int32_t>(word(stat, 0)), static_cast<int32_t>(word(stat, 2)));
        break;
    case zoStatWatchdog:
        appendf(&cursor, last, "%u:%u ", static_cast<uint32_t>(word(stat, 0)),
                static_cast<uint32_t>(word(stat, 1)));
        break;
    case zoStatRate: {
        // The finished period comes first, then the running one, both per second. With a period of
        // 5, counts of 50 and 12 give "10:2", as the division drops the remainder.
        uint32_t period = periodOf(stat);
        appendf(&cursor, last, "%u:%u ", static_cast<uint32_t>(word(stat, 1)) / period,
                static_cast<uint32_t>(word(stat, 0)) / period);
        break;
    }
    case zoStatAverage: {
        // Word 0 is the sum and word 1 the number of samples. The average is a whole number: 10
        // over 4 samples shows as 2.
        auto sum = static_cast<uint32_t>(word(stat, 0));
        auto samples = static_cast<uint32_t>(word(stat, 1));
        if (samples == 0) {
            appendf(&cursor, last, " av:%d accum:%u N:%u", 0, 0u, 0u);
        } else {
            appendf(&cursor, last, " av:%d accum:%u N:%u", static_cast<int>(sum / samples), sum,
                    samples);
        }
        break;
    }
    case zoStatStopwatch: {
        const ZoStatStopwatchBlock *block = wordPointer<ZoStatStopwatchBlock>(stat, 0);
        if (block == nullptr) {
            break;
        }
        uint64_t now = nowUsecs();
        uint64_t reference = block->reference.load(std::memory_order_relaxed);
        // Whole seconds since the reference. The comparisons here and for the remainder keep the
        // unsigned subtractions from wrapping. If the watch was cleared 3725 seconds ago and timed
        // 65, the text reads Total 1:02:05, Timed 0:01:05 and Remains 1:01:00. An interval that is
        // still running is not yet in the timed part.
        uint64_t total = now > reference ? (now - reference) / USECS_PER_SEC : 0;
        uint64_t timed = block->timed.load(std::memory_order_relaxed) / USECS_PER_SEC;
        Hms t = hms(total);
        Hms d = hms(timed);
        Hms r = hms(total > timed ? total - timed : 0);
        appendf(&cursor, last, "Total %d:%02d:%02d Timed %d:%02d:%02d Remains %d:%02d:%02d ",
                t.hours, t.minutes, t.seconds, d.hours, d.minutes, d.seconds, r.hours, r.minutes,
                r.seconds);
        break;
    }
    case zoStatTimestamp: {
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        zoGmtime(static_cast<ZoTime>(word(stat, 0)), &year, &month, &day, &hour, &minute, &second);
        appendf(&cursor, last, "%d/%d/%d  %02d:%02d:%02d ", year, month, day, hour, minute, second);
        break;
    }
    case zoStatAvTime: {
        const ZoStatAvTimeBlock *block = wordPointer<ZoStatAvTimeBlock>(stat, 0);
        if (block == nullptr) {
            break;
        }
        uint32_t samples = block->samples.load(std::memory_order_relaxed);
        uint64_t timeIn = block->timeIn.load(std::memory_order_relaxed);
        // Without samples the sum stands in for the average, which avoids dividing by zero. Two
        // samples totalling 5000000 microseconds give 2500000, shown as 0:00:02,500000.
        uint64_t average = samples != 0 ? timeIn / samples : timeIn;
        Hms total = hms(timeIn / USECS_PER_SEC);
        Hms av = hms(average / USECS_PER_SEC);
        appendf(&cursor, last, "N:%d total: %0d:%02d:%02d av: %0d:%02d:%02d,%d",
                static_cast<int>(samples), total.hours, total.minutes, total.seconds, av.hours,
                av.minutes, av.seconds, static_cast<int>(average % USECS_PER_SEC));
        break;
    }
    default:
        break;
    }
    return cursor;
}

// ---------------------------------------------------------------- kinds

int *zoStatExtCounterBind(ZoStatistic *stat, int *counter)
{
    if (tagOf(stat) != zoStatExtCounter) {
        ZO_TRACE_CORE("tag is not equal to zoStatExtCounter\n");
    }
    // The address is kept, so the int must stay alive while the record is bound to it; its owner
    // counts in it directly. Null unbinds.
    setWord(stat, 0, reinterpret_cast<uintptr_t>(counter));
    return counter;
}

// A second start without a stop moves the starting point, and the time before it is not counted.
void zoStatStopwatchStart(ZoStatistic *stat)
{
    if (ZoStatStopwatchBlock *block = stopwatchOf(stat); block != nullptr) {
        block->runningStart = nowUsecs();
    }
}

// Needs a start before it, since the interval is the time from runningStart to now. Repeated start
// and stop pairs add up in timed, while the returned value covers the last pair alone.
uint64_t zoStatStopwatchStop(ZoStatistic *stat)
{
    ZoStatStopwatchBlock *block = stopwatchOf(stat);
    if (block == nullptr) {
        return 0;
    }
    uint64_t interval = nowUsecs() - block->runningStart;
    block->runningStart = 0;
    block->timed += interval;
    return interval;
}

// Also moves the reference to now, which is where the Total of the rendered text counts from.
void zoStatStopwatchClear(ZoStatistic *stat)
{
    if (ZoStatStopwatchBlock *block = stopwatchOf(stat); block != nullptr) {
        block->timed = 0;
        block->runningStart = 0;
        block->reference = nowUsecs();
    }
}

// Splits microseconds, so 2500000 gives 2 and 500000. Either pointer may be null when that part is
// not wanted.
void zoStatUnpackStopwatch(uint64_t value, uint32_t *seconds, uint32_t *microseconds)
{
    if (seconds != nullptr) {
        *seconds = static_cast<uint32_t>(value / USECS_PER_SEC);
    }
    if (microseconds != nullptr) {
        *microseconds = static_cast<uint32_t>(value % USECS_PER_SEC);
    }
}

// A void record is skipped without a trace, so an owner can mark a timestamp that is not attached.
// The time comes from zoTime and not from the replaceable clock.
void zoStatTimestampMark(ZoStatistic *stat)
{
    if (tagOf(stat) == zoStatVoid) {
        return;
    }
    warnTag(stat, zoStatTimestamp, "tag is not equal to zoStatTimestamp\n");
    setWord(stat, 0, zoTime());
}

void zoStatAvTimeClear(ZoStatistic *stat)
{
    if (ZoStatAvTimeBlock *block = avTimeOf(stat); block != nullptr) {
        block->samples = 0;
        block->timeIn = 0;
        block->timeOut = 0;
    }
}

// Adds all the time the stopwatch has gathered, not its last interval. With 2 seconds timed at the
// first call and 5 at the second, the total is 7 over 2 samples; clear the stopwatch between calls
// to sample single intervals.
uint64_t zoStatAvTimeAddWatch(ZoStatistic *stat, const ZoStatistic *stopwatch)
{
    ZoStatAvTimeBlock *block = avTimeOf(stat);
    const ZoStatStopwatchBlock *watch = stopwatchOf(stopwatch);
    if (block == nullptr || watch == nullptr) {
        return 0;
    }
    block->samples += 1;
    block->timeIn += watch->timed;
    return watch->timed;
}

uint32_t zoStatAvTimeGetSamples(const ZoStatistic *stat)
{
    const ZoStatAvTimeBlock *block = avTimeOf(stat);
    return block != nullptr ? block->samples.load(std::memory_order_relaxed) : 0;
}

// Returns microseconds with the fraction dropped, and 0 while there are no samples.
int64_t zoStatAvTimeGetAvTimeIn(const ZoStatistic *stat)
{
    const ZoStatAvTimeBlock *block = avTimeOf(stat);
    if (block == nullptr || block->samples == 0) {
        return 0;
    }
    return static_cast<int64_t>(block->timeIn) / static_cast<int64_t>(block->samples);
}

int64_t zoStatAvTimeGetAvTimeOut(const ZoStatistic *stat)
{
    const ZoStatAvTimeBlock *block = avTimeOf(stat);
    if (block == nullptr || block->samples == 0) {
        return 0;
    }
    return static_cast<int64_t>(block->timeOut) / static_cast<int64_t>(block->samples);
}

uint64_t zoStatAvTimeGetTimeIn(const ZoStatistic *stat)
{
    const ZoStatAvTimeBlock *block = avTimeOf(stat);
    return block != nullptr ? block->timeIn.load(std::memory_order_relaxed) : 0;
}

uint64_t zoStatAvTimeGetTimeOut(const ZoStatistic *stat)
{
    const ZoStatAvTimeBlock *block = avTimeOf(stat);
    return block != nullptr ? block->timeOut.load(std::memory_order_relaxed) : 0;
}

// One allocation holds the header and, right behind it, the array of names, so a single free
// releases both. The zeroed slots mark values that have no name yet.
ZoStatStateNameTbl *zoStatStateNameTblConstruct(uint32_t count)
{
    size_t size = sizeof(ZoStatStateNameTbl) + static_cast<size_t>(count) * sizeof(const char *);
    auto *table = static_cast<ZoStatStateNameTbl *>(bvCalloc(1, size));
    if (table != nullptr) {
        table->count = count;
        table->names = reinterpret_cast<const char **>(table + 1);
    }
    return table;
}

// The name strings are not freed, as the table stores the callers' pointers. A record still bound
// to the table must not be rendered afterwards.
void zoStatStateNameTblDestruct(ZoStatStateNameTbl *table)
{
    if (table != nullptr) {
        table->count = 0;
        bvFree(table);
    }
}

// Values run from 0 to count - 1. Naming a value twice is traced, but the new name replaces the
// old one and the call succeeds.
int zoStatStateNameAdd(ZoStatStateNameTbl *table, uint32_t value, const char *name)
{
    if (value >= table->count) {
        STAT_TRACE(ZO_PRINTER_ERROR, "State name value out of bounds %d >= %d\n",
                   static_cast<int>(value), static_cast<int>(table->count));
        return -1;
    }
    if (table->names[value] != nullptr) {
        STAT_TRACE(ZO_PRINTER_ERROR, "State name %d redefined %s -->> %s\n",
                   static_cast<int>(value), table->names[value], name != nullptr ? name : "");
    }
    table->names[value] = name;
    return 0;
}

// A state record is two addresses: the name table in word 0 and the watched int in word 1. Neither
// is copied, so both must outlive their use here.
void zoStatSetStateNameTbl(ZoStatistic *stat, ZoStatStateNameTbl *table)
{
    warnTag(stat, zoStatState, "tag is not equal to zoStatState\n");
    if (table == nullptr) {
        STAT_TRACE(ZO_PRINTER_WARN, "Binding NULL state name table\n");
    }
    setWord(stat, 0, reinterpret_cast<uintptr_t>(table));
}

void zoStatSetStateVariable(ZoStatistic *stat, int *state)
{
    warnTag(stat, zoStatState, "tag is not equal to zoStatState\n");
    setWord(stat, 1, reinterpret_cast<uintptr_t>(state));
}

// Turns the int's present value into a name at each call, so the record itself is not updated when
// the state changes. The fallbacks tell the cases apart: something unbound, a value outside the
// table, or a slot without a name.
const char *zoStatGetStateName(const ZoStatistic *stat)
{
    warnTag(stat, zoStatState, "tag is not equal to zoStatState\n");
    const ZoStatStateNameTbl *table = wordPointer<ZoStatStateNameTbl>(stat, 0);
    int *state = wordPointer<int>(stat, 1);
    if (table == nullptr || state == nullptr) {
        return "-undefined-";
    }
    int value = readOwnersInt(state);
    // The sign is tested first, because a negative value would become a large unsigned number in
    // the second test.
    if (value < 0 || static_cast<uint32_t>(value) >= table->count) {
        return "-invalid-";
    }
    const char *name = table->names[value];
    return name != nullptr ? name : "-noname";
}

// ---------------------------------------------------------------- walk and poll

void zoStatisticsLock(ZoStatistics *root)
{
    checkRoot(root, "statroot pattern is not STATROOTPATTERN\n");
    // For callers that need several calls to see one state of the tree. The same thread may still
    // call functions that lock, such as zoStatisticFindNode, and must unlock once per lock.
    zoMutexLock(root->mutex);
}

void zoStatisticsUnlock(ZoStatistics *root)
{
    checkRoot(root, "statroot pattern is not STATROOTPATTERN\n");
    zoMutexUnlock(root->mutex);
}

int zoStatWalk(ZoStatNode *node, int depthLimit, int depth, int order, ZoStatVisitor visitor,
               void *context)
{
    if (node == nullptr || node->pattern != STATNODEPATTERN) {
        ZO_TRACE_CORE("stat pattern is not STATNODEPATTERN\n");
    }
    checkRoot(node->root, "statroot pattern is not STATROOTPATTERN\n");
    // Held for the whole walk, so visitors see a tree that other threads cannot reshape, and a
    // slow visitor keeps those threads waiting.
    RootLock lock(node->root);
    return walkInner(node, depthLimit, depth, order, visitor, context);
}

// Has the timer's callback signature; opaque is the root that zoStatisticsStartTimer handed over.
// The memory figures are stored before the walk, so nodes displayed in this poll show fresh
// values.
void zoStatisticsPoll(void *opaque, uint32_t)
{
    auto *root = static_cast<ZoStatistics *>(opaque);
    checkRoot(root, "root pattern is not STATROOTPATTERN\n");
    // From the C library's allocator: bytes in use, free bytes it holds, and the size of its
    // arena, which leaves out blocks mapped on their own.
    struct mallinfo2 info = mallinfo2();
    zoStatisticSetValue(&root->memUsed, 0, clampToU32(info.uordblks));
    zoStatisticSetValue(&root->memUnused, 0, clampToU32(info.fordblks));
    zoStatisticSetValue(&root->memTotal, 0, clampToU32(info.arena));
    if (zoStatWalk(root->top, POLL_DEPTH_LIMIT, 0, zoStatPostOrder, pollVisitor, root) != 0) {
        traceWalkFailure();
    }
}

// ---------------------------------------------------------------- process

ZoStatistics *zoStatisticsConstruct(void)
{
    void *memory = bvCalloc(1, sizeof(ZoStatistics));
    if (memory == nullptr) {
        return nullptr;
    }
    auto *root = new (memory) ZoStatistics();
    // Recursive because functions that hold the lock call others that take it.
    root->mutex = zoMutexWithTypeConstruct(ZO_MUTEX_RECURSIVE);
    root->paths = zoEhashConstruct(0);
    root->top = newNode(root, "stats", 0, 0);
    if (root->top != nullptr) {
        // The top node has a path but is not entered into the table. Lookups therefore do not
        // return it, and deleteNode refuses it.
        root->top->path = zoStrdup("stats");
    }
    // All the allocations are tested together, and whichever succeeded are released. freeNode
    // accepts the top node here since it has no children and no record yet.
    if (root->mutex == nullptr || root->paths == nullptr || root->top == nullptr ||
        root->top->path == nullptr) {
        if (root->top != nullptr) {
            freeNode(root->top);
        }
        if (root->paths != nullptr) {
            zoEhashDestruct(root->paths, nullptr);
        }
        zoMutexDestruct(root->mutex);
        bvFree(root);
        return nullptr;
    }
    root->pattern = STATROOTPATTERN;
    root->top->help = "Statistics tree";
    root->pollPeriod.store(DEFAULT_POLL_PERIOD, std::memory_order_relaxed);
    // Bound by hand, because attaching would make a child node. The record's node is the top
    // itself, so the tree's node count is the top's own value.
    root->nodeCount.tag.store(zoStatCounter, std::memory_order_relaxed);
    root->nodeCount.node.store(root->top, std::memory_order_relaxed);
    root->top->statistic = &root->nodeCount;
    return root;
}

void zoStatisticsDestruct(ZoStatistics *root)
{
    checkRoot(root, "statroot pattern is not STATROOTPATTERN\n");
    {
        // The inner scope releases the lock before the mutex is destroyed further down.
        RootLock lock(root);
        ZoChain *head = &root->top->children;
        ZoChain *link = zoChainNext(head);
        while (link != head) {
            ZoChain *next = zoChainNext(link);
            deleteSubtree(root, static_cast<ZoStatNode *>(zoChainPayload(link)));
            link = next;
        }
    }
    // The timer holds the root as its argument, so it is destroyed before the root is freed. A
    // tree that was not given a timer skips this.
    if (root->pollTimer != nullptr && root->timerGroup.timerDestruct != nullptr) {
        root->timerGroup.timerDestruct(root->pollTimer);
    }
    root->pollTimer = nullptr;
    // Follows the deletions, which look each node up in this table.
    zoEhashDestruct(root->paths, nullptr);
    // The top node was not deleted with the rest, so its record is unbound here; freeNode insists
    // on that.
    unbindRecord(root->top);
    freeNode(root->top);
    zoMutexDestruct(root->mutex);
    root->pattern = 0;
    bvFree(root);
}

namespace
{

// The process's tree, made bare when there is none yet; NULL when it cannot
// be made.
ZoStatistics *processRootMade()
{
    // Does not lock: rootOnDemand and zoStatisticsStartTimer hold processRootLock around it, so
    // that two trees cannot be made at once.
    ZoStatistics *root = processRoot.load(std::memory_order_acquire);
    if (root == nullptr) {
        root = zoStatisticsConstruct();
        if (root == nullptr) {
            STAT_TRACE(ZO_PRINTER_ERROR, "zoStatisticsConstruct() failed\n");
            return nullptr;
        }
        processRoot.store(root, std::memory_order_release);
    }
    return root;
}

} // namespace

int zoStatisticsStartup(void)
{
    // Takes no lock, because rootOnDemand calls this while holding processRootLock, and a
    // std::mutex cannot be locked twice by one thread. Calling it again on an existing tree is
    // possible, and it completes a bare tree made by zoStatisticsStartTimer.
    ZoStatistics *root = processRootMade();
    if (root == nullptr) {
        return -1;
    }
    int result = 0;
    // A failure is remembered in the result, but the memory nodes are still made.
    if (zoStatisticsSetupDebugCommands(root) != 0) {
        STAT_TRACE(ZO_PRINTER_ERROR, "zoStatisticsSetupDebugCommands() failed\n");
        result = -1;
    }
    ZoStatNode *memory = zoStatisticMkPath(root, "memory");
    if (memory != nullptr) {
        // The test lets a repeated start-up pass over records that are already attached, which
        // zoStatisticAttach would refuse with a trace.
        if (root->memUsed.node.load(std::memory_order_relaxed) == nullptr) {
            zoStatisticAttach(memory, zoStatParent, "used", 0, 0, zoStatCounter, &root->memUsed);
        }
        if (root->memUnused.node.load(std::memory_order_relaxed) == nullptr) {
            zoStatisticAttach(memory, zoStatParent, "unused", 0, 0, zoStatCounter,
                              &root->memUnused);
        }
        if (root->memTotal.node.load(std::memory_order_relaxed) == nullptr) {
            zoStatisticAttach(memory, zoStatParent, "total", 0, 0, zoStatCounter, &root->memTotal);
        }
    }
    return result;
}

int zoStatisticsShutdown(void)
{
    std::lock_guard<std::mutex> guard(processRootLock);
    // The pointer is cleared before anything is taken apart, so zoStatisticsGetRoot gives null
    // from here on. Code that fetched the root earlier must be done with it. With no tree, the
    // call still removes the commands and returns 0.
    ZoStatistics *root = processRoot.exchange(nullptr, std::memory_order_acq_rel);
    zoStatisticsRemoveDebugCommands();
    if (root != nullptr) {
        zoStatisticsDestruct(root);
    }
    return 0;
}

ZoStatistics *zoStatisticsGetRoot(void)
{
    return processRoot.load(std::memory_order_acquire);
}

int zoStatisticsStartTimer(const ZoStatTimerGroup *group)
{
    if (group == nullptr || group->timerStart == nullptr) {
        STAT_VALIDATE_FAILED("group != NULL && group->timerStart != NULL");
        return -1;
    }
    ZoStatistics *root = nullptr;
    {
        std::lock_guard<std::mutex> guard(processRootLock);
        root = processRootMade();
    }
    if (root == nullptr) {
        return -1;
    }
    if (root->pollTimer == nullptr) {
        // The group is copied, so the caller's structure may go away, while the timer functions
        // and the object they work on must stay usable until the tree is destroyed. A tree that
        // already has a timer keeps it.
        root->timerGroup = *group;
        root->pollTimer = group->timerStart(group->group, DEFAULT_POLL_PERIOD * USECS_PER_SEC,
                                            zoStatisticsPoll, root, 1);
    }
    root->pollPeriod.store(DEFAULT_POLL_PERIOD, std::memory_order_relaxed);
    return root->pollTimer != nullptr ? 0 : -1;
}

// The period is stored even without a timer, since rates divide by it and watchdogs advance by it.
// A period of 0 stops the poll.
void zoStatisticsSetPollPeriod(ZoStatistics *root, int seconds)
{
    checkRoot(root, "root pattern is not STATROOTPATTERN\n");
    root->pollPeriod.store(seconds, std::memory_order_relaxed);
    if (root->pollTimer == nullptr) {
        return;
    }
    root->timerGroup.timerStop(root->pollTimer);
    if (seconds != 0) {
        // The product is formed in 64 bits, since 5000 seconds are already 5000000000
        // microseconds, more than 32 bits hold. The timer is stopped before its duration changes
        // and activated afterwards, so the new period counts from now.
        root->timerGroup.timerSetDuration(
            root->pollTimer, static_cast<uint64_t>(static_cast<uint32_t>(seconds)) * USECS_PER_SEC);
        root->timerGroup.timerActivate(root->pollTimer);
    }
}

// Returns the previous clock so that a caller can put it back; null returns to the real one.
// Stopwatch readings follow this clock, and a change while one is running mixes the two time bases
// in its interval.
ZoStatClock zoStatisticsSetClock(ZoStatClock clock)
{
    return statClock.exchange(clock, std::memory_order_relaxed);
}
