/*
 * Evaluates a tree of set operations (identity, union, intersection, inversion) over record ids
 * kept in field index files, and yields the result as inclusive id ranges. A node's members are
 * index cursors or further nodes, and a read at the root pulls ranges up through them on demand. A
 * caller builds the tree, may optimize it and set its direction, then binds a day, then a chunk,
 * and after that reads or skips ranges. The nodes of a tree share one reference-counted bindings
 * object, which holds an index object per field name and the bounds of the bound chunk. A backward
 * walk runs the same ascending algorithms over mirrored ids, so direction matters where cursors
 * are read and where ids enter or leave the tree.
 */
#include "logdb/zo_log_db_ixop.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/containers/zo_prio_tree.h"
#include "logdb/zo_log_db_index.h"

#define IXOP_TRACE(level, ...) ZO_TRACE(logDbLinkSupport_level, level, __VA_ARGS__)

namespace
{

// High-water mark, across the trees in the process, of the members that key ranges gave one union
// in one chunk. It feeds a trace line and guards no other data, so relaxed ordering is enough.
std::atomic<uint32_t> maxIterators{0};

// Both ends belong to the range, so [5,5] counts 1 and [5,9] counts 5. Callers read a count of 0
// as "no range".
uint32_t countOf(uint32_t low, uint32_t high)
{
    return high - low + 1;
}

// Depends on the operator kinds having consecutive values from IDENTITY to INVERSION; a kind added
// outside that span would be refused by newNode.
bool validKind(uint32_t kind)
{
    return kind >= ZO_LOGDB_IXOP_IDENTITY && kind <= ZO_LOGDB_IXOP_INVERSION;
}

// Works because newMember stores the member as the payload of its own link. The chain heads in a
// node carry nullptr instead.
ZoLogDbIXOPMember *memberOf(const ZoChain *link)
{
    return static_cast<ZoLogDbIXOPMember *>(zoChainPayload(link));
}

// Fetches the following link before the body runs, so the body may unlink or free the current
// member, but must leave the following one in place. It expands to a single for loop, so break and
// continue in the body act on the member loop and not on a switch around it.
#define FOR_EACH_MEMBER(m, head)                                                                   \
    for (ZoChain *m##Link_ = zoChainNext(head), *m##Next_ = zoChainNext(m##Link_);                \
         m##Link_ != (head); m##Link_ = m##Next_, m##Next_ = zoChainNext(m##Link_))               \
        if (ZoLogDbIXOPMember *m = memberOf(m##Link_); m != nullptr)

// Gives a zero-filled node without bindings; the caller has to set them and count the reference. A
// union also gets the priority tree that orders its members by the start of their current range.
ZoLogDbIXOP *newNode(uint32_t kind)
{
    if (!validKind(kind)) {
        IXOP_TRACE(ZO_PRINTER_ERROR, "Corrupt IXOP opcode(%ld)\n", static_cast<long>(kind));
        return nullptr;
    }
    auto *n = static_cast<ZoLogDbIXOP *>(bvCalloc(1, sizeof(ZoLogDbIXOP)));
    if (n == nullptr) {
        return nullptr;
    }
    n->kind = kind;
    zoChainZero(&n->members, nullptr);
    zoChainZero(&n->keyMembers, nullptr);
    if (kind == ZO_LOGDB_IXOP_UNION) {
        n->prio = zoPrioTreeConstruct();
        if (n->prio == nullptr) {
            IXOP_TRACE(ZO_PRINTER_ERROR, "Cannot construct uniontree\n");
            IXOP_TRACE(ZO_PRINTER_ERROR, "failed to construct IXOP\n");
            bvFree(n);
            return nullptr;
        }
    }
    return n;
}

// The zero fill makes the member inactive, forward and without cursor, sub-node or priority node
// until others set them.
ZoLogDbIXOPMember *newMember(uint32_t kind)
{
    auto *m = static_cast<ZoLogDbIXOPMember *>(bvCalloc(1, sizeof(ZoLogDbIXOPMember)));
    if (m == nullptr) {
        IXOP_TRACE(ZO_PRINTER_ERROR, "Cannot allocate member %d\n", static_cast<int>(kind));
        return nullptr;
    }
    m->kind = kind;
    zoChainZero(&m->link, m);
    return m;
}

int freeNode(ZoLogDbIXOP *node);
void destroyBindings(ZoLogDbIXOPBindings *b);

// Frees whatever the member owns, then the member itself: the cursor of an index member, the whole
// sub-tree of an operator member. It also takes the member out of its chain, so callers need not
// unlink it first. The member is gone even when -1 reports trouble in the sub-tree.
int freeMember(ZoLogDbIXOPMember *m)
{
    if (m == nullptr) {
        return 0;
    }
    int result = 0;
    if (m->kind == ZO_LOGDB_IXOP_MEMBER_INDEX) {
        extCursorDestruct(m->cursor);
    } else if (m->kind == ZO_LOGDB_IXOP_MEMBER_OP && m->op != nullptr) {
        result = freeNode(m->op);
    }
    if (m->prio != nullptr) {
        zoPrioNodeFree(m->prio);
    }
    zoChainIsolate(&m->link);
    memset(m, 0, sizeof *m);
    bvFree(m);
    return result;
}

// Carries on after a failure so that the remaining members are still freed; -1 tells that at least
// one of them failed.
int freeChainMembers(ZoChain *head)
{
    int result = 0;
    FOR_EACH_MEMBER(m, head)
    {
        if (freeMember(m) != 0) {
            result = -1;
        }
    }
    return result;
}

// Every node of a tree holds one reference. The node that drops the last one destroys the
// descriptors and index objects as well.
void releaseBindings(ZoLogDbIXOPBindings *b)
{
    if (b != nullptr && --b->refCount == 0) {
        destroyBindings(b);
    }
}

// Frees the sub-tree from the leaves up and drops the node's reference to the bindings last. A
// node of unknown kind is left alone with -1, because the kind decides which fields own something.
int freeNode(ZoLogDbIXOP *node)
{
    if (node == nullptr) {
        return 0;
    }
    int result = 0;
    switch (node->kind) {
    case ZO_LOGDB_IXOP_IDENTITY:
    case ZO_LOGDB_IXOP_INVERSION:
        result = freeMember(node->member);
        break;
    case ZO_LOGDB_IXOP_UNION: {
        result = freeChainMembers(&node->members);
        if (freeChainMembers(&node->keyMembers) != 0) {
            result = -1;
        }
        for (ZoLogDbIXOPKeyRange *kr = node->keyRanges; kr != nullptr;) {
            ZoLogDbIXOPKeyRange *next = kr->next;
            bvFree(kr);
            kr = next;
        }
        // The tree goes after the members, since freeMember has to free the priority nodes that
        // were made for this tree.
        zoPrioTreeDestruct(node->prio);
        break;
    }
    case ZO_LOGDB_IXOP_INTERSECTION:
        result = freeChainMembers(&node->members);
        break;
    default:
        IXOP_TRACE(ZO_PRINTER_ERROR, "Corrupt IXOP opcode(%d)\n", static_cast<int>(node->kind));
        return -1;
    }
    // Saved before the wipe, and released after the node is gone, because that release may destroy
    // the bindings.
    ZoLogDbIXOPBindings *b = node->bindings;
    node->kind = ZO_LOGDB_IXOP_FREED;
    memset(node, 0, sizeof *node);
    bvFree(node);
    releaseBindings(b);
    return result;
}

// Undoes binding for the descriptors but keeps their index objects for the next day. The loaded
// chunk is released before its file is detached. The flags record what has to be undone, so a
// second call finds nothing to do.
void detachAll(ZoLogDbIXOPBindings *b)
{
    for (ZoLogDbIXOPIndexDesc *d = b->descs; d != nullptr; d = d->next) {
        if ((d->flags & ZO_LOGDB_IXOP_DESC_LOADED) != 0) {
            zoLogDbIndexReleaseChunk(d->index);
        }
        if ((d->flags & ZO_LOGDB_IXOP_DESC_ATTACHED) != 0) {
            zoLogDbIndexDetachFile(d->index);
        }
        d->flags = 0;
    }
}

// Runs when the last reference is dropped. Files are detached while the index objects still exist;
// then each descriptor is freed after its successor has been read from it.
void destroyBindings(ZoLogDbIXOPBindings *b)
{
    detachAll(b);
    for (ZoLogDbIXOPIndexDesc *d = b->descs; d != nullptr;) {
        ZoLogDbIXOPIndexDesc *next = d->next;
        zoLogDbIndexDestruct(d->index);
        bvFree(d);
        d = next;
    }
    bvFree(b);
}

// Finds the descriptor by exact, case-sensitive field name. ensureDesc keeps the names unique, so
// the first match is the one that counts.
ZoLogDbIXOPIndexDesc *findDesc(const ZoLogDbIXOPBindings *b, const char *field)
{
    for (ZoLogDbIXOPIndexDesc *d = b->descs; d != nullptr; d = d->next) {
        if (strcmp(d->fieldName, field) == 0) {
            return d;
        }
    }
    return nullptr;
}

// Keeps one descriptor per field name, so members and key ranges on the same field share an index
// object and its loaded chunk. A descriptor added after a day was bound has no file attached yet,
// and zoLogDbIXOPBindChunk fails until the day is bound again.
int ensureDesc(ZoLogDbIXOPBindings *b, const char *field)
{
    if (findDesc(b, field) != nullptr) {
        return 0;
    }
    auto *d = static_cast<ZoLogDbIXOPIndexDesc *>(bvCalloc(1, sizeof(ZoLogDbIXOPIndexDesc)));
    if (d == nullptr) {
        IXOP_TRACE(ZO_PRINTER_ERROR, "Failed to allocate index Desc\n");
        return -1;
    }
    d->index = zoLogDbIndexConstruct(ZO_LOGDB_INDEX_MODE_READ);
    if (d->index == nullptr) {
        IXOP_TRACE(ZO_PRINTER_ERROR, "Failed to condtruct LogDb index\n");
        bvFree(d);
        return -1;
    }
    // Copies no terminator; the zero-filled descriptor supplies it. Both callers have already
    // checked the length with goodField.
    memcpy(d->fieldName, field, strlen(field));
    d->next = b->descs;
    b->descs = d;
    return 0;
}

// The limit is inclusive, and an empty name passes.
bool goodField(const char *field)
{
    return field != nullptr && strlen(field) <= ZO_LOGDB_IXOP_MAX_FIELD;
}

// Takes over ownership of m. An identity or inversion holds one member and destroys a second one
// together with its sub-tree, so the caller must not touch m after -1. Unions and intersections
// append at the tail; for an intersection this order matters, because its first member drives the
// search.
int addMember(ZoLogDbIXOP *node, ZoLogDbIXOPMember *m)
{
    switch (node->kind) {
    case ZO_LOGDB_IXOP_IDENTITY:
    case ZO_LOGDB_IXOP_INVERSION:
        if (node->member != nullptr) {
            freeMember(m);
            IXOP_TRACE(ZO_PRINTER_ERROR,
                       node->kind == ZO_LOGDB_IXOP_IDENTITY
                           ? "Only one IXOP identity member allowed, extra member destroyed\n"
                           : "Only one IXOP inversion member allowed, extra member destroyed\n");
            return -1;
        }
        node->member = m;
        return 0;
    case ZO_LOGDB_IXOP_UNION:
        zoChainInsert(zoChainPrev(&node->members), &m->link);
        node->numMembers++;
        m->prio = zoPrioNodeConstruct(node->prio, m);
        if (m->prio == nullptr) {
            IXOP_TRACE(ZO_PRINTER_ERROR, "Failed to construct Db index union member priority node\n");
        }
        return 0;
    case ZO_LOGDB_IXOP_INTERSECTION:
        zoChainInsert(zoChainPrev(&node->members), &m->link);
        node->numMembers++;
        return 0;
    default:
        IXOP_TRACE(ZO_PRINTER_ERROR, "Corrupt IXOP opcode(%ld)\n", static_cast<long>(node->kind));
        return -1;
    }
}

// ---- Direction -------------------------------------------------------------

int nodeDirection(ZoLogDbIXOP *node, int direction);

// Marks index members and passes the direction on through sub-nodes. Cursors are not touched here:
// setupMember prepares a cursor for reverse reading when a chunk is bound, so a change of
// direction has to come before that.
int memberDirection(ZoLogDbIXOPMember *m, int direction)
{
    if (m == nullptr) {
        return 0;
    }
    switch (m->kind) {
    case ZO_LOGDB_IXOP_MEMBER_INDEX:
        if (direction != 0) {
            m->flags |= ZO_LOGDB_IXOP_MEMBER_REVERSE;
        } else {
            m->flags &= ~ZO_LOGDB_IXOP_MEMBER_REVERSE;
        }
        return 0;
    case ZO_LOGDB_IXOP_MEMBER_OP:
        return nodeDirection(m->op, direction);
    default:
        IXOP_TRACE(ZO_PRINTER_ERROR, "Invalid index operator member type\n");
        return -1;
    }
}

int nodeDirection(ZoLogDbIXOP *node, int direction)
{
    if (node == nullptr) {
        return 0;
    }
    switch (node->kind) {
    case ZO_LOGDB_IXOP_IDENTITY:
    case ZO_LOGDB_IXOP_INVERSION:
        return memberDirection(node->member, direction);
    case ZO_LOGDB_IXOP_UNION: {
        // Remembered for expandKeyRange, whose members do not exist before a chunk is set up and
        // so cannot be marked by this walk.
        node->direction = direction;
        int result = 0;
        FOR_EACH_MEMBER(m, &node->members)
        {
            if (memberDirection(m, direction) != 0) {
                result = -1;
            }
        }
        return result;
    }
    case ZO_LOGDB_IXOP_INTERSECTION:
        FOR_EACH_MEMBER(m, &node->members)
        {
            if (memberDirection(m, direction) != 0) {
                IXOP_TRACE(ZO_PRINTER_ERROR, "Failed to optimize intersection member list\n");
                return -1;
            }
        }
        return 0;
    default:
        IXOP_TRACE(ZO_PRINTER_ERROR, "Corrupt IXOP opcode(%d)\n", static_cast<int>(node->kind));
        return -1;
    }
}

// ---- Optimizing ------------------------------------------------------------

ZoLogDbIXOP *optimizeNode(ZoLogDbIXOP *node);

// The identity's member leaves it; the emptied identity is freed.
ZoLogDbIXOPMember *unwrapIdentity(ZoLogDbIXOP *identity)
{
    ZoLogDbIXOPMember *inner = identity->member;
    // Cut loose first, or freeNode would free the member along with the identity.
    identity->member = nullptr;
    freeNode(identity);
    return inner;
}

// The member that should stand in m's place: m, the inner member of an
// identity it wrapped, or NULL once its sub-node is gone.
ZoLogDbIXOPMember *optimizeMember(ZoLogDbIXOPMember *m)
{
    if (m == nullptr || m->kind != ZO_LOGDB_IXOP_MEMBER_OP) {
        return m;
    }
    m->op = optimizeNode(m->op);
    // The sub-node reduced to nothing and is already freed, so the member that wrapped it goes
    // too. freeMember also unlinks it from its chain.
    if (m->op == nullptr) {
        freeMember(m);
        return nullptr;
    }
    if (m->op->kind == ZO_LOGDB_IXOP_IDENTITY && m->op->member != nullptr) {
        IXOP_TRACE(ZO_PRINTER_DEBUG, "Optimzing member-identity-submember -->> submember\n");
        ZoLogDbIXOP *identity = m->op;
        // The member must let go of the identity before unwrapIdentity frees it; otherwise
        // freeMember below would free it a second time.
        m->op = nullptr;
        ZoLogDbIXOPMember *inner = unwrapIdentity(identity);
        freeMember(m);
        return inner;
    }
    return m;
}

// Flags that follow the tree's root when another node takes its place.
constexpr uint32_t rootFlags = ZO_LOGDB_IXOP_TOP | ZO_LOGDB_IXOP_BACKWARD;

// Simplifies the node according to its kind and returns what should stand in its place: the node,
// a replacement, or nullptr after an emptied node has been freed. Identities, inversions and
// intersections optimize their sub-nodes on the way.
ZoLogDbIXOP *optimizeByKind(ZoLogDbIXOP *node)
{
    switch (node->kind) {
    case ZO_LOGDB_IXOP_UNION: {
        // A union that has key ranges or several members stays as it is, and its sub-nodes are not
        // visited. Key ranges count here because they turn into members when a chunk is set up,
        // even if numMembers is 0.
        if (node->keyRanges != nullptr || node->numMembers > 1) {
            return node;
        }
        if (node->numMembers == 0) {
            freeNode(node);
            return nullptr;
        }
        ZoLogDbIXOP *identity = newNode(ZO_LOGDB_IXOP_IDENTITY);
        if (identity == nullptr) {
            IXOP_TRACE(ZO_PRINTER_ERROR, "Allocation failure during optimization, repaired.\n");
            // Nothing has been moved out of the union yet, so it can stay in the tree unchanged.
            return node;
        }
        ZoLogDbIXOPMember *m = memberOf(zoChainNext(&node->members));
        zoChainExtract(&m->link);
        // The priority node was made for the union's tree, which freeNode destroys below. The
        // identity has no queue and needs none.
        if (m->prio != nullptr) {
            zoPrioNodeFree(m->prio);
            m->prio = nullptr;
        }
        node->numMembers = 0;
        identity->member = m;
        identity->bindings = node->bindings;
        // A union at the root hands the root's marks on, or the tree
        // could no longer be bound.
        identity->flags = node->flags & rootFlags;
        // The identity takes its reference before the union gives up its own. With a lone root the
        // count goes from 1 to 2 and back to 1; the other way round it would reach 0 and destroy
        // the bindings the identity points to.
        node->bindings->refCount++;
        freeNode(node);
        return identity;
    }
    case ZO_LOGDB_IXOP_IDENTITY:
        node->member = optimizeMember(node->member);
        if (node->member == nullptr) {
            IXOP_TRACE(ZO_PRINTER_DEBUG, "Optimizing identity-->>0\n");
            freeNode(node);
            return nullptr;
        }
        return node;
    case ZO_LOGDB_IXOP_INTERSECTION: {
        uint32_t count = 0;
        FOR_EACH_MEMBER(m, &node->members)
        {
            if (m->kind == ZO_LOGDB_IXOP_MEMBER_INDEX) {
                count++;
                continue;
            }
            if (m->op == nullptr) {
                freeMember(m);
                continue;
            }
            // optimizeMember may free m and its link, so the place in the chain is noted
            // beforehand. A replacement goes in at the same place, which keeps the order of the
            // members and thus the driver.
            ZoChain *before = zoChainPrev(&m->link);
            ZoLogDbIXOPMember *kept = optimizeMember(m);
            if (kept != nullptr) {
                if (kept != m) {
                    zoChainInsert(before, &kept->link);
                }
                count++;
            }
        }
        // Recounted because members may have vanished above; setupByKind relies on this number
        // when it decides whether an intersection can run.
        node->numMembers = count;
        if (count == 0) {
            freeNode(node);
            return nullptr;
        }
        // One member left means there is nothing to intersect, and setupByKind refuses an
        // intersection with fewer than two members. The node turns into an identity in place and
        // keeps its address, flags and bindings.
        if (count == 1) {
            ZoLogDbIXOPMember *only = memberOf(zoChainNext(&node->members));
            zoChainExtract(&only->link);
            node->candidate = 0;
            node->candLow = node->candHigh = 0;
            node->numMembers = 0;
            node->kind = ZO_LOGDB_IXOP_IDENTITY;
            node->member = only;
        }
        return node;
    }
    case ZO_LOGDB_IXOP_INVERSION:
        node->member = optimizeMember(node->member);
        if (node->member == nullptr) {
            freeNode(node);
            return nullptr;
        }
        return node;
    default:
        IXOP_TRACE(ZO_PRINTER_ERROR, "Corrupt IXOP opcode(%d)\n", static_cast<int>(node->kind));
        return nullptr;
    }
}

// Optimizes by kind, then removes wrappers that add nothing: an identity around a sub-node gives
// way to that sub-node, and an inversion of an inversion becomes an identity over the inner
// member. The node passed in may be freed on the way, so callers must go on with the returned
// pointer.
ZoLogDbIXOP *optimizeNode(ZoLogDbIXOP *node)
{
    if (node == nullptr) {
        return nullptr;
    }
    node = optimizeByKind(node);
    if (node == nullptr) {
        return nullptr;
    }
    if (node->kind == ZO_LOGDB_IXOP_IDENTITY) {
        if (node->member == nullptr) {
            freeNode(node);
            return nullptr;
        }
        if (node->member->kind == ZO_LOGDB_IXOP_MEMBER_OP && node->member->op != nullptr) {
            ZoLogDbIXOP *sub = node->member->op;
            // Detached so that freeing the identity spares the sub-node. The sub-node inherits the
            // identity's flags, which keeps the root's marks when the identity was the root.
            node->member->op = nullptr;
            sub->flags |= node->flags;
            freeNode(node);
            return sub;
        }
        return node;
    }
    if (node->kind == ZO_LOGDB_IXOP_INVERSION && node->member != nullptr &&
        node->member->kind == ZO_LOGDB_IXOP_MEMBER_OP && node->member->op != nullptr) {
        ZoLogDbIXOP *sub = node->member->op;
        if (sub->kind == ZO_LOGDB_IXOP_INVERSION) {
            node->member->op = nullptr;
            // The complement of a complement within the same chunk bounds is the original set. The
            // inner node is reused as the identity, and the state that belongs to an inversion is
            // cleared.
            sub->kind = ZO_LOGDB_IXOP_IDENTITY;
            sub->firstGapPending = 0;
            sub->held = 0;
            sub->flags |= node->flags & rootFlags;
            freeNode(node);
            return sub;
        }
        if (sub->kind == ZO_LOGDB_IXOP_IDENTITY) {
            IXOP_TRACE(ZO_PRINTER_INFO, "Optimizing invert:identity ->invert\n");
            node->member->op = nullptr;
            freeMember(node->member);
            node->member = unwrapIdentity(sub);
        }
    }
    return node;
}

// ---- Member primitives -----------------------------------------------------

uint32_t nodeGetRange(ZoLogDbIXOP *node, uint32_t *low, uint32_t *high);
int nodeAdvance(ZoLogDbIXOP *node, uint32_t x);

// Reads the member's next range into low and high and returns its size. The ids are in walk order:
// mirrored when the member is reversed, so ranges ascend in both directions. At the end it returns
// 0 and clears ACTIVE, while low and high keep the last range.
uint32_t memberNext(ZoLogDbIXOPMember *m)
{
    if ((m->flags & ZO_LOGDB_IXOP_MEMBER_ACTIVE) == 0) {
        IXOP_TRACE(ZO_PRINTER_INFO, "Getting ranges from an inactive member\n");
        return 0;
    }
    uint32_t count = 0;
    uint32_t a = 0;
    uint32_t b = 0;
    switch (m->kind) {
    case ZO_LOGDB_IXOP_MEMBER_INDEX:
        if (m->cursor == nullptr) {
            break;
        }
        if ((m->flags & ZO_LOGDB_IXOP_MEMBER_REVERSE) == 0) {
            count = extCursorGetRecordIdRange(m->cursor, &a, &b);
            if (count != 0) {
                m->low = a;
                m->high = b;
            }
        } else {
            count = extCursorGetRecordIdRangeReverse(m->cursor, &a, &b);
            if (count != 0) {
                // Mirroring turns the order round, so the two ends swap: the cursor's upper end b
                // becomes the new low and its lower end a the new high.
                m->low = zoLogDbIXOPMirror(b);
                m->high = zoLogDbIXOPMirror(a);
            }
        }
        break;
    case ZO_LOGDB_IXOP_MEMBER_OP:
        count = nodeGetRange(m->op, &a, &b);
        if (count != 0) {
            m->low = a;
            m->high = b;
        }
        break;
    default:
        IXOP_TRACE(ZO_PRINTER_ERROR, "Include indexed operator member type %d\n",
                   static_cast<int>(m->kind));
        break;
    }
    if (count == 0) {
        m->flags &= ~ZO_LOGDB_IXOP_MEMBER_ACTIVE;
    }
    return count;
}

// Moves the position towards x without reading a range, so low and high still describe the old
// one. A caller that needs the new range must call memberNext afterwards. A result of 0 is taken
// as the end of the member.
int memberJump(ZoLogDbIXOPMember *m, uint32_t x)
{
    switch (m->kind) {
    case ZO_LOGDB_IXOP_MEMBER_INDEX:
        if ((m->flags & ZO_LOGDB_IXOP_MEMBER_REVERSE) == 0) {
            return extCursorAdvanceRange(m->cursor, x);
        }
        // The cursor works on real record ids, so the walk-order x is mirrored back before it is
        // passed on.
        return extCursorRetreatRange(m->cursor, zoLogDbIXOPMirror(x));
    case ZO_LOGDB_IXOP_MEMBER_OP:
        return nodeAdvance(m->op, x);
    default:
        IXOP_TRACE(ZO_PRINTER_ERROR, "Invalid index operator member type\n");
        return 0;
    }
}

// An index member has no cursor when its key does not occur in the chunk, or before a chunk is set
// up.
bool hasPayload(const ZoLogDbIXOPMember *m)
{
    return m->kind == ZO_LOGDB_IXOP_MEMBER_INDEX ? m->cursor != nullptr : m->op != nullptr;
}

// Makes the current range one that ends at x or later, and returns its size, or 0 when the member
// runs out. A range that already reaches x is kept whole: with [10,20] and x = 15 nothing moves
// and the result is 11. The member must have read a range before, because low and high are
// compared first.
uint32_t memberAdvance(ZoLogDbIXOPMember *m, uint32_t x)
{
    if (!hasPayload(m)) {
        return 0;
    }
    if ((m->flags & ZO_LOGDB_IXOP_MEMBER_ACTIVE) == 0) {
        IXOP_TRACE(ZO_PRINTER_INFO, "Advancing exhausted member\n");
        return 0;
    }
    // One jump plus one read is expected to be enough. Further rounds are traced, and the limit
    // stops a cursor that makes no progress from looping forever.
    for (long round = 0; round < 262144; round++) {
        if (x <= m->high) {
            return countOf(m->low, m->high);
        }
        if (round >= 1) {
            IXOP_TRACE(ZO_PRINTER_WARN, "Advance member should work first shot try:%ld [%ld,%ld] < %ld\n",
                       round, static_cast<long>(m->low), static_cast<long>(m->high),
                       static_cast<long>(x));
        }
        if (memberJump(m, x) == 0 || memberNext(m) == 0) {
            m->flags &= ~ZO_LOGDB_IXOP_MEMBER_ACTIVE;
            return 0;
        }
    }
    return 0;
}

// ---- Stepping --------------------------------------------------------------

void queue(ZoLogDbIXOPMember *m)
{
    // The current low is the sort key, so the front of the tree is the member that starts first. A
    // member must be taken out of the queue before memberNext changes its low, or its place would
    // no longer match its range.
    if (m->prio != nullptr) {
        zoPrioNodeInsert(m->prio, m->low);
    }
}

// Merges the members' ranges. It takes the member that starts first and then absorbs queued
// members that start below the running end, extending that end as it goes. With [1,5], [3,9] and
// [20,25] queued, the first range sets 1 to 5, the second raises the end to 9, and the third stays
// queued: the result is [1,9], count 9.
uint32_t unionGetRange(ZoLogDbIXOP *node, uint32_t *low, uint32_t *high)
{
    auto *m = static_cast<ZoLogDbIXOPMember *>(zoPrioTreeFirstPayload(node->prio));
    if (m == nullptr) {
        return 0;
    }
    zoPrioNodeDeque(m->prio);
    const uint32_t lo = m->low;
    // Held in 64 bits, like the comparisons below, so that adding 1 to the highest 32-bit id does
    // not wrap to 0. The ends are copied out here because memberNext overwrites them.
    uint64_t hi = m->high;
    if (memberNext(m) != 0) {
        queue(m);
    }
    for (;;) {
        auto *m2 = static_cast<ZoLogDbIXOPMember *>(zoPrioTreeFirstPayload(node->prio));
        if (m2 == nullptr || uint64_t{m2->low} + 1 > hi) {
            break;
        }
        zoPrioNodeDeque(m2->prio);
        // A range that ends before the result starts means the order was broken. The member is
        // moved on and queued again if its start has risen; otherwise it is dropped, so that the
        // loop cannot meet the same range again.
        if (uint64_t{m2->high} + 1 < lo) {
            IXOP_TRACE(ZO_PRINTER_ERROR, "Union Repair %ld->%ld \n", static_cast<long>(m2->low),
                       static_cast<long>(lo));
            const uint32_t previous = m2->low;
            if (memberNext(m2) != 0) {
                if (m2->low > previous) {
                    queue(m2);
                } else {
                    IXOP_TRACE(ZO_PRINTER_ERROR, "Range sequence error\n");
                }
            }
            continue;
        }
        hi = std::max<uint64_t>(hi, m2->high);
        // Uses up the member's following ranges as long as they start below the end reached so
        // far. The first one beyond goes back into the queue for a later call; an exhausted member
        // is not queued again.
        while (memberNext(m2) != 0) {
            if (m2->low < hi) {
                hi = std::max<uint64_t>(hi, m2->high);
                continue;
            }
            queue(m2);
            break;
        }
    }
    *low = lo;
    *high = static_cast<uint32_t>(hi);
    return countOf(lo, *high);
}

// The first member drives: the candidate is the part of its current range not yet answered, and
// the other members trim it. Take a driver at [10,30] and a second member with [5,12] and [20,25].
// The first call gives [10,12] and leaves 13 to 30. The next moves the second member on to [20,25]
// and gives that, leaving 26 to 30. The third finds the second member exhausted and returns 0.
uint32_t intersectionGetRange(ZoLogDbIXOP *node, uint32_t *low, uint32_t *high)
{
    if (zoChainEmpty(&node->members)) {
        return 0;
    }
    ZoLogDbIXOPMember *first = memberOf(zoChainNext(&node->members));
    for (;;) {
        // A candidate whose low was pushed past its high is used up, just like one that was
        // dropped, so the driver reads its next range.
        if (!node->candidate || node->candLow > node->candHigh) {
            if (memberNext(first) == 0) {
                return 0;
            }
            node->candidate = 1;
            node->candLow = first->low;
            node->candHigh = first->high;
        }
        uint32_t lo = node->candLow;
        uint32_t hi = node->candHigh;
        uint32_t overlaps = 0;
        bool restart = false;
        for (ZoChain *l = zoChainNext(&first->link); l != &node->members; l = zoChainNext(l)) {
            ZoLogDbIXOPMember *m = memberOf(l);
            // A member that ends before lo is moved up to it. Once one member has run out, no
            // later id can be common to all, so the node is finished.
            if (m->high < lo && memberAdvance(m, lo) == 0) {
                return 0;
            }
            if (m->low > hi) {
                // Jumping the driver moves past its current range, so only
                // a member that starts beyond that range may make it jump;
                // otherwise the rest of the range would be lost.
                if (m->high > first->high && m->low > first->high) {
                    if (memberJump(first, m->low) == 0) {
                        return 0;
                    }
                    node->candidate = 0;
                } else if (node->candLow > m->high) {
                    IXOP_TRACE(ZO_PRINTER_ERROR, "No Moving backwards Allowed %ld >= %ld\n",
                               static_cast<long>(node->candLow), static_cast<long>(m->high));
                    node->candidate = 0;
                } else {
                    // The member starts after the trimmed end but still within the driver's range.
                    // With a driver at [10,30], an end trimmed to 12 by one member and another
                    // starting at 20, the candidate moves up to 20, and the restart lets the
                    // earlier members catch up.
                    node->candLow = std::max(node->candLow, m->low);
                }
                restart = true;
                break;
            }
            overlaps++;
            if (m->high < hi) {
                hi = m->high;
            }
            lo = std::max(lo, m->low);
            if (hi < lo) {
                node->candLow = std::max(node->candLow, lo);
                restart = true;
                break;
            }
        }
        if (restart) {
            continue;
        }
        // No member besides the driver was compared, so there is no intersection to report.
        if (overlaps == 0) {
            return 0;
        }
        *low = lo;
        *high = hi;
        // If the result reaches the end of the driver's range, the next call has to read a new
        // one. Otherwise the rest after hi is kept as candidate, because later ranges of the other
        // members may still meet it.
        if (uint64_t{hi} + 1 > first->high) {
            node->candidate = 0;
        } else {
            node->candLow = hi + 1;
            node->candHigh = first->high;
        }
        return countOf(lo, hi);
    }
}

// The held range or the member's next one.
bool inversionNext(ZoLogDbIXOP *node, uint32_t *l, uint32_t *h)
{
    // A held range was already read from the member by inversionAdvance. It has to come out before
    // the member is read again, or its ids would be skipped and reported as part of a gap.
    if (node->held) {
        node->held = 0;
        if (node->heldLow > node->heldHigh) {
            return false;
        }
        *l = node->heldLow;
        *h = node->heldHigh;
        return true;
    }
    if (node->member == nullptr || memberNext(node->member) == 0) {
        return false;
    }
    *l = node->member->low;
    *h = node->member->high;
    return true;
}

// Returns the gaps that the member leaves within the chunk bounds; coveredLow and coveredHigh
// describe the member's range passed last. With bounds 1 to 20 and member ranges [5,8] and
// [12,15], successive calls give [1,4], [9,11] and [16,20], then 0.
uint32_t inversionGetRange(ZoLogDbIXOP *node, uint32_t *low, uint32_t *high)
{
    const uint32_t boundLow = node->bindings->low;
    // The gap before the member's first range is a case of its own, since set-up has already read
    // that range into coveredLow and coveredHigh. An empty first gap returns 0, which makes
    // nodeGetRange end the node.
    if (node->firstGapPending) {
        node->firstGapPending = 0;
        if (node->coveredLow <= boundLow) {
            return 0;
        }
        *low = boundLow;
        *high = node->coveredLow - 1;
        return countOf(*low, *high);
    }
    uint32_t l = 0;
    uint32_t h = 0;
    while (inversionNext(node, &l, &h)) {
        if (uint64_t{node->coveredHigh} + 1 < l) {
            *low = node->coveredHigh + 1;
            *high = l - 1;
            node->coveredLow = l;
            // The covered end must not fall back if a range ends before it, or ids already covered
            // would be reported as a gap.
            node->coveredHigh = std::max(node->coveredHigh, h);
            return countOf(*low, *high);
        }
        node->coveredLow = l;
        node->coveredHigh = std::max(node->coveredHigh, h);
    }
    // The member has no more ranges, so what is left up to the chunk's high bound is the last gap.
    // The node is marked exhausted along with this result, so the next call returns 0 without
    // asking the member again.
    if (node->coveredHigh >= node->chunkHigh) {
        return 0;
    }
    *low = node->coveredHigh + 1;
    *high = node->chunkHigh;
    node->coveredHigh = node->chunkHigh;
    node->flags |= ZO_LOGDB_IXOP_EXHAUSTED;
    return countOf(*low, *high);
}

// Hands out the node's next range in walk order, by kind. A count of 0 marks the node exhausted,
// and from then on it answers 0 without touching its members until setupNode clears the mark for a
// new chunk.
uint32_t nodeGetRange(ZoLogDbIXOP *node, uint32_t *low, uint32_t *high)
{
    if (node == nullptr || (node->flags & ZO_LOGDB_IXOP_EXHAUSTED) != 0) {
        return 0;
    }
    uint32_t count = 0;
    switch (node->kind) {
    case ZO_LOGDB_IXOP_IDENTITY:
        if (node->member != nullptr && memberNext(node->member) != 0) {
            *low = node->member->low;
            *high = node->member->high;
            count = countOf(*low, *high);
        }
        break;
    case ZO_LOGDB_IXOP_UNION:
        count = unionGetRange(node, low, high);
        break;
    case ZO_LOGDB_IXOP_INTERSECTION:
        count = intersectionGetRange(node, low, high);
        break;
    case ZO_LOGDB_IXOP_INVERSION:
        count = inversionGetRange(node, low, high);
        break;
    default:
        IXOP_TRACE(ZO_PRINTER_ERROR, "Corrupt IXOP opcode(%d)\n", static_cast<int>(node->kind));
        break;
    }
    if (count == 0) {
        node->flags |= ZO_LOGDB_IXOP_EXHAUSTED;
    }
    return count;
}

// Skips member ranges until one ends at x or later. If that range contains x, it becomes the
// covered stretch and the next gap starts behind it.
int inversionAdvance(ZoLogDbIXOP *node, uint32_t x)
{
    if (node->member == nullptr) {
        return 0;
    }
    // The gap before the member's first range is still to be handed out and reaches beyond x, so
    // there is nothing to skip.
    if (node->firstGapPending && uint64_t{x} + 1 < node->coveredLow) {
        return 1;
    }
    while (node->coveredHigh < x) {
        uint32_t l = 0;
        uint32_t h = 0;
        if (!inversionNext(node, &l, &h)) {
            // No member range is left, so the next gap should begin exactly at x. The loop
            // condition ensures that x is above 0 here, so the subtraction cannot wrap.
            node->coveredHigh = x - 1;
            break;
        }
        if (h >= x) {
            if (l <= x) {
                node->coveredLow = l;
                node->coveredHigh = h;
            } else {
                // The range starts after x, so x lies in the gap before it. The range is kept for
                // inversionNext and the covered stretch stays put: with [5,8] covered, x = 15 and
                // [30,40] read, the next result is the whole gap [9,29].
                node->held = 1;
                node->heldLow = l;
                node->heldHigh = h;
            }
            break;
        }
        node->coveredLow = l;
        node->coveredHigh = h;
    }
    return 1;
}

// Skips results that end before x; 0 means nothing is left and marks the node exhausted. It hands
// out no range itself, so the caller follows with nodeGetRange. The range found there may begin
// before x, because ranges that contain x are generally not cut.
int nodeAdvance(ZoLogDbIXOP *node, uint32_t x)
{
    if (node == nullptr || (node->flags & ZO_LOGDB_IXOP_EXHAUSTED) != 0) {
        return 0;
    }
    int result = 0;
    switch (node->kind) {
    case ZO_LOGDB_IXOP_IDENTITY:
        // A jump is enough here, as nodeGetRange reads the identity's next range from the member
        // in any case.
        result = node->member != nullptr ? memberJump(node->member, x) : 0;
        break;
    case ZO_LOGDB_IXOP_UNION:
        // Moves the front member as long as its range ends before x, and queues it again under its
        // new start. The loop stops at the first one that reaches x; the result is the number of
        // members still queued, so an empty queue ends the node.
        for (;;) {
            auto *m = static_cast<ZoLogDbIXOPMember *>(zoPrioTreeFirstPayload(node->prio));
            if (m == nullptr || m->high >= x) {
                break;
            }
            zoPrioNodeDeque(m->prio);
            if (memberAdvance(m, x) != 0) {
                queue(m);
            }
        }
        result = static_cast<int>(zoPrioTreeCount(node->prio));
        break;
    case ZO_LOGDB_IXOP_INTERSECTION:
        FOR_EACH_MEMBER(m, &node->members)
        {
            if (!hasPayload(m)) {
                result = 0;
                break;
            }
            result = static_cast<int>(memberAdvance(m, x));
            if (result == 0) {
                break;
            }
        }
        if (result != 0) {
            ZoLogDbIXOPMember *first = memberOf(zoChainNext(&node->members));
            // The driver may have moved to another range, so the candidate is taken from it
            // afresh. The old one could describe a range that the driver has already left.
            node->candidate = 1;
            node->candLow = first->low;
            node->candHigh = first->high;
        }
        break;
    case ZO_LOGDB_IXOP_INVERSION:
        result = inversionAdvance(node, x);
        break;
    default:
        IXOP_TRACE(ZO_PRINTER_ERROR, "Corrupt IXOP opcode(%d)\n", static_cast<int>(node->kind));
        break;
    }
    if (result == 0) {
        node->flags |= ZO_LOGDB_IXOP_EXHAUSTED;
    }
    return result;
}

// ---- Chunk set-up and take-down --------------------------------------------

int takedownNode(ZoLogDbIXOP *node);

// Drops what belongs to the bound chunk and keeps the member itself with its field and key, ready
// for setupMember on the next chunk.
int takedownMember(ZoLogDbIXOPMember *m)
{
    if (m == nullptr) {
        return 0;
    }
    int result = 0;
    switch (m->kind) {
    case ZO_LOGDB_IXOP_MEMBER_INDEX:
        extCursorDestruct(m->cursor);
        m->cursor = nullptr;
        break;
    case ZO_LOGDB_IXOP_MEMBER_OP:
        result = takedownNode(m->op);
        break;
    default:
        IXOP_TRACE(ZO_PRINTER_ERROR, "Taking down unknown unknown member type\n");
        result = -1;
        break;
    }
    m->flags &= ~ZO_LOGDB_IXOP_MEMBER_ACTIVE;
    return result;
}

// Counterpart of setupNode: it resets the reading state of the sub-tree and leaves its shape
// intact. It carries on past failing members so that the remaining cursors are dropped too.
int takedownNode(ZoLogDbIXOP *node)
{
    if (node == nullptr) {
        return 0;
    }
    int result = 0;
    switch (node->kind) {
    case ZO_LOGDB_IXOP_IDENTITY:
    case ZO_LOGDB_IXOP_INVERSION:
        result = takedownMember(node->member);
        node->held = 0;
        node->firstGapPending = 0;
        break;
    case ZO_LOGDB_IXOP_UNION:
        // Emptied first, because the queue refers to members, and the ones made from key ranges
        // are freed below.
        while (auto *m = static_cast<ZoLogDbIXOPMember *>(zoPrioTreeFirstPayload(node->prio))) {
            zoPrioNodeDeque(m->prio);
        }
        FOR_EACH_MEMBER(m, &node->members)
        {
            if (takedownMember(m) != 0) {
                IXOP_TRACE(ZO_PRINTER_ERROR, "Cannot takedown normal member list within union\n");
                result = -1;
            }
        }
        FOR_EACH_MEMBER(m, &node->keyMembers)
        {
            if (takedownMember(m) != 0) {
                IXOP_TRACE(ZO_PRINTER_ERROR, "Cannot takedown keyranges list within union\n");
                result = -1;
            }
        }
        // These members stand for keys found in the chunk just left. The key ranges themselves
        // stay, and expandKeyRange builds new members from them for the next chunk.
        if (freeChainMembers(&node->keyMembers) != 0) {
            IXOP_TRACE(ZO_PRINTER_ERROR, "Cannot destruct keyRanges member list withion union\n");
            result = -1;
        }
        break;
    case ZO_LOGDB_IXOP_INTERSECTION:
        FOR_EACH_MEMBER(m, &node->members)
        {
            if (takedownMember(m) != 0) {
                result = -1;
            }
        }
        node->candidate = 0;
        break;
    default:
        IXOP_TRACE(ZO_PRINTER_ERROR, "Corrupt IXOP opcode(%d)\n", static_cast<int>(node->kind));
        return -1;
    }
    return result;
}

int setupNode(ZoLogDbIXOP *node);

// Prepares a member for the bound chunk and sets ACTIVE if it can deliver ranges. A key that is
// not in the chunk is no error: the member stays inactive and the result is 0. An index member
// fails when its field has no descriptor or index object, an operator member when its sub-node
// fails.
int setupMember(ZoLogDbIXOP *parent, ZoLogDbIXOPMember *m)
{
    m->flags &= ~ZO_LOGDB_IXOP_MEMBER_ACTIVE;
    switch (m->kind) {
    case ZO_LOGDB_IXOP_MEMBER_INDEX: {
        if (m->cursor != nullptr) {
            IXOP_TRACE(ZO_PRINTER_ERROR, "subIterator already present (memory leak)\n");
            extCursorDestruct(m->cursor);
            m->cursor = nullptr;
        }
        ZoLogDbIXOPIndexDesc *d = findDesc(parent->bindings, m->fieldName);
        if (d == nullptr) {
            IXOP_TRACE(ZO_PRINTER_ERROR, "cannot fund logDb index for '%s'\n", m->fieldName);
            return -1;
        }
        if (d->index == nullptr) {
            IXOP_TRACE(ZO_PRINTER_ERROR, "Index for '%s' not opened or bound\n", m->fieldName);
            return -1;
        }
        m->cursor = zoLogDbIndexLookup(d->index, m->keyLen, m->key);
        if (m->cursor == nullptr) {
            return 0;
        }
        m->flags |= ZO_LOGDB_IXOP_MEMBER_ACTIVE;
        // Comes before the first read, since memberNext reads a reversed member through the
        // reverse call from the start.
        if ((m->flags & ZO_LOGDB_IXOP_MEMBER_REVERSE) != 0) {
            extCursorSetupReverse(m->cursor);
        }
        return 0;
    }
    case ZO_LOGDB_IXOP_MEMBER_OP:
        if (setupNode(m->op) != 0) {
            return -1;
        }
        // A sub-node can be set up correctly and still be known to be empty. The member then stays
        // inactive, and the parent treats it like a key that was not found.
        if ((m->op->flags & ZO_LOGDB_IXOP_EXHAUSTED) == 0) {
            m->flags |= ZO_LOGDB_IXOP_MEMBER_ACTIVE;
        }
        return 0;
    default:
        IXOP_TRACE(ZO_PRINTER_ERROR, "Setting up unknown member type\n");
        return 0;
    }
}

// Members for every key of the chunk between the range's keys; the count.
uint32_t expandKeyRange(ZoLogDbIXOP *node, ZoLogDbIXOPKeyRange *kr)
{
    if (kr->index == nullptr) {
        IXOP_TRACE(ZO_PRINTER_ERROR, "No index for key range\n");
        return 0;
    }
    uint32_t keyLen = 0;
    const uint8_t *key = nullptr;
    ZoLogDbExtCursor *cursor = nullptr;
    ZoLogDbIndexIterator *it = zoLogDbIndexNear(kr->index, kr->lowLen, kr->low, &keyLen, &key, &cursor);
    if (it == nullptr) {
        IXOP_TRACE(ZO_PRINTER_INFO, "No key near\n");
        return 0;
    }
    uint8_t buf[ZO_LOGDB_INDEX_TRANSFORM_BUF];
    // The iterator delivers keys in their stored form, so the high key is brought into that form
    // once for the comparison. The result may lie in buf, which therefore has to live as long as
    // the loop.
    const uint8_t *high = zoLogDbIndexKeyTransform(kr->index, kr->high, kr->highLen, buf);
    uint32_t made = 0;
    // A key equal to the high key still belongs to the range. A key length of 0 signals that the
    // iterator has no further key.
    while (keyLen != 0 && zoLogDbIndexKeyCompare(keyLen, key, kr->highLen, high) <= 0) {
        if (keyLen > ZO_LOGDB_IXOP_MAX_KEY) {
            IXOP_TRACE(ZO_PRINTER_ERROR, "Keylength too long %d\n", static_cast<int>(keyLen));
            break;
        }
        if (cursor != nullptr) {
            ZoLogDbIXOPMember *m = newMember(ZO_LOGDB_IXOP_MEMBER_INDEX);
            if (m == nullptr) {
                IXOP_TRACE(ZO_PRINTER_ERROR, "Failed to construct member in 'expandRangeEntry'\n");
                break;
            }
            memcpy(m->fieldName, kr->fieldName, sizeof m->fieldName);
            memcpy(m->key, key, keyLen);
            m->keyLen = keyLen;
            // The member now owns the cursor. Clearing the local pointer keeps the clean-up after
            // the loop from destroying it too.
            m->cursor = cursor;
            cursor = nullptr;
            made++;
            IXOP_TRACE(ZO_PRINTER_INFO, "ADD-key-range %d keyl:%d port:%d mbr:%08x it:%08x\n",
                       static_cast<int>(made), static_cast<int>(keyLen),
                       static_cast<int>(keyLen >= 2 ? (m->key[0] << 8 | m->key[1]) : m->key[0]),
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(m)),
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(m->cursor)));
            m->prio = zoPrioNodeConstruct(node->prio, m);
            // The direction has to be set before the cursor is prepared and the first range is
            // read, since both depend on the REVERSE flag.
            memberDirection(m, node->direction);
            m->flags |= ZO_LOGDB_IXOP_MEMBER_ACTIVE;
            if ((m->flags & ZO_LOGDB_IXOP_MEMBER_REVERSE) != 0) {
                extCursorSetupReverse(m->cursor);
            }
            // The first range is read and queued right here; setupByKind does this for the
            // ordinary members alone.
            if (memberNext(m) != 0) {
                queue(m);
            } else {
                IXOP_TRACE(ZO_PRINTER_ERROR, "Record list from index iterator expected to have some entries\n");
            }
            // Kept in a chain of its own and not counted in numMembers, so that take-down can free
            // these members without touching those the caller added.
            zoChainInsert(zoChainPrev(&node->keyMembers), &m->link);
        }
        zoLogDbIndexNext(it, &keyLen, &key, &cursor);
    }
    // Here the cursor belongs to a key that got no member, such as the first key above the range
    // or one at which the loop was left early.
    extCursorDestruct(cursor);
    zoLogDbIndexIteratorDestruct(it);
    return made;
}

int64_t memberEstimate(const ZoLogDbIXOPMember *m);

// Rough record count for the bound chunk, without reading ranges. A union takes its largest member
// and not the sum, which would count shared records twice. An intersection takes its first member,
// and an inversion the rest of the chunk: 1000 records with 300 inside give 700.
int64_t nodeEstimate(const ZoLogDbIXOP *node)
{
    switch (node->kind) {
    case ZO_LOGDB_IXOP_IDENTITY:
        return node->member != nullptr ? memberEstimate(node->member) : 0;
    case ZO_LOGDB_IXOP_UNION: {
        int64_t best = 0;
        for (const ZoChain *head : {&node->members, &node->keyMembers}) {
            for (ZoChain *l = zoChainNext(head); l != head; l = zoChainNext(l)) {
                if (hasPayload(memberOf(l))) {
                    best = std::max(best, memberEstimate(memberOf(l)));
                }
            }
        }
        return best;
    }
    case ZO_LOGDB_IXOP_INTERSECTION:
        return zoChainEmpty(&node->members) ? 0 : memberEstimate(memberOf(zoChainNext(&node->members)));
    case ZO_LOGDB_IXOP_INVERSION: {
        const int64_t inner = node->member != nullptr ? memberEstimate(node->member) : 0;
        const int64_t total = node->bindings->records;
        if (inner > total) {
            IXOP_TRACE(ZO_PRINTER_ERROR, "Computed record count exceeds chunk %ld > %ld\n",
                       static_cast<long>(inner), static_cast<long>(total));
            return -1;
        }
        return total - inner;
    }
    default:
        return -1;
    }
}

int64_t memberEstimate(const ZoLogDbIXOPMember *m)
{
    if (m->kind == ZO_LOGDB_IXOP_MEMBER_INDEX) {
        uint32_t records = 0;
        return extCursorListSize(m->cursor, &records, nullptr) == 0 ? records : -1;
    }
    return m->op != nullptr ? nodeEstimate(m->op) : -1;
}

// Sets up the members for the bound chunk. Unions, intersections and inversions also read first
// ranges ahead, because their reading code compares ranges that are already loaded; an identity
// reads nothing until it is asked. A node that turns out empty still returns 0, and -1 is kept for
// real failures.
int setupByKind(ZoLogDbIXOP *node)
{
    switch (node->kind) {
    case ZO_LOGDB_IXOP_IDENTITY:
        if (node->member != nullptr) {
            if (setupMember(node, node->member) != 0) {
                return -1;
            }
            if ((node->member->flags & ZO_LOGDB_IXOP_MEMBER_ACTIVE) == 0) {
                node->flags |= ZO_LOGDB_IXOP_EXHAUSTED;
            }
        }
        return 0;
    case ZO_LOGDB_IXOP_UNION: {
        uint32_t total = 0;
        for (ZoLogDbIXOPKeyRange *kr = node->keyRanges; kr != nullptr; kr = kr->next) {
            total += expandKeyRange(node, kr);
        }
        uint32_t mark = maxIterators.load(std::memory_order_relaxed);
        // compare_exchange_weak reloads mark when it fails, so the loop ends either by storing
        // this total or by seeing that another thread has stored one at least as high.
        while (total > mark) {
            if (maxIterators.compare_exchange_weak(mark, total, std::memory_order_relaxed)) {
                IXOP_TRACE(ZO_PRINTER_NOTICE, "MaxIterators %d\n", static_cast<int>(total));
                break;
            }
        }
        // A member that cannot be set up stays inactive and adds nothing, and the union answers
        // from the others. An intersection, by contrast, fails as a whole.
        FOR_EACH_MEMBER(m, &node->members)
        {
            (void)setupMember(node, m);
        }
        FOR_EACH_MEMBER(m, &node->members)
        {
            if (!hasPayload(m) || memberNext(m) == 0) {
                continue;
            }
            // An entry left over from earlier would still be sorted by its old start, so it is
            // taken out before the member is queued with the new one.
            if (m->prio != nullptr && zoPrioNodeActive(m->prio)) {
                IXOP_TRACE(ZO_PRINTER_ERROR, "Prio node active at chunk setup\n");
                zoPrioNodeDeque(m->prio);
            }
            queue(m);
        }
        // An empty queue is not marked here; the first read or skip finds it and marks the node
        // exhausted.
        return 0;
    }
    case ZO_LOGDB_IXOP_INTERSECTION: {
        node->candidate = 0;
        FOR_EACH_MEMBER(m, &node->members)
        {
            if (setupMember(node, m) != 0) {
                IXOP_TRACE(ZO_PRINTER_ERROR, "Cannot setup intersection member list\n");
                return -1;
            }
        }
        // Runs after the members are set up. One member without any record makes the intersection
        // empty, which is a valid result and not a failure.
        FOR_EACH_MEMBER(m, &node->members)
        {
            if ((m->flags & ZO_LOGDB_IXOP_MEMBER_ACTIVE) == 0) {
                node->flags |= ZO_LOGDB_IXOP_EXHAUSTED;
                return 0;
            }
            m->estimate = memberEstimate(m);
            if (m->estimate < 0) {
                IXOP_TRACE(ZO_PRINTER_ERROR, "index intersection failed to get member record count\n");
            }
        }
        // Also protects the lines below, which take the first member from the chain. Optimizing
        // the tree beforehand turns an intersection of one member into an identity and removes an
        // empty one.
        if (node->numMembers < 2) {
            IXOP_TRACE(ZO_PRINTER_ERROR, "Not enough members in index intersection\n");
            return -1;
        }
        ZoLogDbIXOPMember *first = memberOf(zoChainNext(&node->members));
        if (memberNext(first) == 0) {
            node->flags |= ZO_LOGDB_IXOP_EXHAUSTED;
            return 0;
        }
        node->candidate = 1;
        node->candLow = first->low;
        node->candHigh = first->high;
        // The other members need a current range as well, because intersectionGetRange compares
        // their low and high before it moves them. One that has no range makes the result empty.
        for (ZoChain *l = zoChainNext(&first->link); l != &node->members; l = zoChainNext(l)) {
            if (memberNext(memberOf(l)) == 0) {
                node->flags |= ZO_LOGDB_IXOP_EXHAUSTED;
                return 0;
            }
        }
        return 0;
    }
    case ZO_LOGDB_IXOP_INVERSION: {
        node->held = 0;
        if (node->member == nullptr) {
            IXOP_TRACE(ZO_PRINTER_ERROR, "Inversion has no member\n");
            node->flags |= ZO_LOGDB_IXOP_EXHAUSTED;
            return 0;
        }
        // On a backward walk zoLogDbIXOPBindChunk has already mirrored these bounds, so they are
        // in the same order as the member's ranges.
        const uint32_t boundLow = node->bindings->low;
        const uint32_t boundHigh = node->bindings->high;
        node->coveredLow = boundLow;
        node->chunkHigh = boundHigh;
        if (setupMember(node, node->member) != 0) {
            // The first gap of an empty width ends the node at once.
            node->firstGapPending = 1;
            return 0;
        }
        if ((node->member->flags & ZO_LOGDB_IXOP_MEMBER_ACTIVE) != 0 && memberNext(node->member) != 0) {
            node->coveredLow = node->member->low;
            node->coveredHigh = node->member->high;
            // A member that starts at the low bound leaves no gap before it. With low bound 1, a
            // first range [5,8] leaves [1,4] to hand out first, while [1,4] leaves nothing.
            node->firstGapPending = node->member->low != boundLow;
        } else {
            // The member has no record in this chunk, so the whole chunk is one gap. With bounds 1
            // to 20, coveredLow becomes 21 and the first gap [1,20]; coveredHigh = 20 then ends
            // the node on the next call.
            node->firstGapPending = 1;
            node->coveredLow = boundHigh + 1;
            node->coveredHigh = boundHigh;
        }
        return 0;
    }
    default:
        IXOP_TRACE(ZO_PRINTER_ERROR, "Corrupt IXOP opcode(%d)\n", static_cast<int>(node->kind));
        return -1;
    }
}

// Clears the exhausted mark of the previous chunk before setting up. After a failure the mark is
// set again, so reads on the node give 0 until a later set-up succeeds.
int setupNode(ZoLogDbIXOP *node)
{
    node->flags &= ~ZO_LOGDB_IXOP_EXHAUSTED;
    if (setupByKind(node) != 0) {
        node->flags |= ZO_LOGDB_IXOP_EXHAUSTED | ZO_LOGDB_IXOP_SETUP_FAILED;
        return -1;
    }
    node->flags &= ~ZO_LOGDB_IXOP_SETUP_FAILED;
    return 0;
}

// The root alone can be bound, because binding sets up the whole tree and changes the bindings
// that its nodes share.
bool isTop(const ZoLogDbIXOP *node)
{
    return (node->flags & ZO_LOGDB_IXOP_TOP) != 0;
}

} // namespace

// Creates the root of a tree together with the bindings that later sub-nodes share. The caller
// owns it and frees the whole tree through zoLogDbIXOPDestruct.
ZoLogDbIXOP *zoLogDbIXOPConstruct(uint32_t kind)
{
    ZoLogDbIXOP *node = newNode(kind);
    if (node == nullptr) {
        return nullptr;
    }
    node->bindings = static_cast<ZoLogDbIXOPBindings *>(bvCalloc(1, sizeof(ZoLogDbIXOPBindings)));
    if (node->bindings == nullptr) {
        IXOP_TRACE(ZO_PRINTER_ERROR, "Cannot allocate query index bindings\n");
        freeNode(node);
        return nullptr;
    }
    node->bindings->refCount = 1;
    node->flags = ZO_LOGDB_IXOP_TOP;
    return node;
}

// Creates a sub-node and hangs it into the parent through an operator member. The parent owns the
// returned node, so it is for adding members and must not be destroyed on its own. nullptr is also
// the answer when the parent is an identity or inversion that already has its member.
ZoLogDbIXOP *zoLogDbIXOPAddOP(ZoLogDbIXOP *parent, uint32_t kind)
{
    if (parent == nullptr) {
        return nullptr;
    }
    ZoLogDbIXOP *node = newNode(kind);
    if (node == nullptr) {
        return nullptr;
    }
    node->bindings = parent->bindings;
    // Counted as soon as the pointer is set, so that freeNode on the failure path below gives back
    // a reference that was really taken.
    node->bindings->refCount++;
    ZoLogDbIXOPMember *m = newMember(ZO_LOGDB_IXOP_MEMBER_OP);
    if (m == nullptr) {
        freeNode(node);
        return nullptr;
    }
    m->op = node;
    // A refused member is destroyed with its node by the parent.
    return addMember(parent, m) == 0 ? node : nullptr;
}

// Adds the records of one key of a field as a member. Name and key are copied, so the caller's
// buffers may go afterwards. A key length of 0 is accepted, even with a null key. The key is
// looked up when a chunk is bound, so its absence does not show here.
int zoLogDbIXOPAddIndex(ZoLogDbIXOP *node, const char *fieldName, uint32_t keyLen, const void *key)
{
    if (node == nullptr) {
        return -1;
    }
    if (keyLen > ZO_LOGDB_IXOP_MAX_KEY) {
        IXOP_TRACE(ZO_PRINTER_ERROR, "Key length too long\n");
        return -1;
    }
    if (!goodField(fieldName) || (key == nullptr && keyLen != 0)) {
        IXOP_TRACE(ZO_PRINTER_ERROR, "Bad field name\n");
        return -1;
    }
    ZoLogDbIXOPMember *m = newMember(ZO_LOGDB_IXOP_MEMBER_INDEX);
    if (m == nullptr) {
        return -1;
    }
    memcpy(m->fieldName, fieldName, strlen(fieldName));
    if (keyLen != 0) {
        memcpy(m->key, key, keyLen);
    }
    m->keyLen = keyLen;
    // After this call m belongs to the node or has been destroyed, so the descriptor is requested
    // with the caller's fieldName and not with the copy in m.
    const int result = addMember(node, m);
    (void)ensureDesc(node->bindings, fieldName);
    return result;
}

// Adds the keys from low to high, both included, to a union. The range is just stored here;
// expandKeyRange turns it into members for each chunk, since the keys that occur differ from chunk
// to chunk.
int zoLogDbIXOPAddIndexRange(ZoLogDbIXOP *node, const char *fieldName, uint32_t lowLen,
                             const void *low, uint32_t highLen, const void *high)
{
    if (node == nullptr || node->kind != ZO_LOGDB_IXOP_UNION) {
        IXOP_TRACE(ZO_PRINTER_ERROR, "adding ranges to somthing other than a index union\n");
        return -1;
    }
    if (!goodField(fieldName)) {
        IXOP_TRACE(ZO_PRINTER_ERROR, "Fieldname\n");
        return -1;
    }
    if (lowLen == 0 || low == nullptr || high == nullptr || lowLen > ZO_LOGDB_IXOP_MAX_KEY ||
        highLen > ZO_LOGDB_IXOP_MAX_KEY) {
        IXOP_TRACE(ZO_PRINTER_ERROR, "invalid key\n");
        return -1;
    }
    auto *kr = static_cast<ZoLogDbIXOPKeyRange *>(bvCalloc(1, sizeof(ZoLogDbIXOPKeyRange)));
    if (kr == nullptr) {
        IXOP_TRACE(ZO_PRINTER_ERROR, "allocation failure\n");
        return -1;
    }
    memcpy(kr->fieldName, fieldName, strlen(fieldName));
    kr->lowLen = lowLen;
    memcpy(kr->low, low, lowLen);
    kr->highLen = highLen;
    memcpy(kr->high, high, highLen);
    // Linked in before the descriptor is looked up, so the node owns the range and frees it even
    // if this call then fails.
    kr->next = node->keyRanges;
    node->keyRanges = kr;
    (void)ensureDesc(node->bindings, fieldName);
    ZoLogDbIXOPIndexDesc *d = findDesc(node->bindings, fieldName);
    if (d == nullptr) {
        IXOP_TRACE(ZO_PRINTER_ERROR, "Cannot lookup freshly added index desc\n");
        return -1;
    }
    // The pointer stays good while the node exists: the index object lives as long as the
    // bindings, to which the node holds a reference. Binding another day changes the file behind
    // it, not the object.
    kr->index = d->index;
    return 0;
}

// Sets the walking direction for the sub-tree. Call it on the root before binding a chunk: the
// root's BACKWARD flag makes zoLogDbIXOPBindChunk mirror the bounds, and the members' flags decide
// how their cursors are prepared. The two have to agree, or an inversion would compare mirrored
// ids with real bounds.
int zoLogDbIXOPSetDirection(ZoLogDbIXOP *node, int direction)
{
    if (node == nullptr) {
        IXOP_TRACE(ZO_PRINTER_ERROR, "parameter error\n");
        return -1;
    }
    if (direction != 0) {
        node->flags |= ZO_LOGDB_IXOP_BACKWARD;
    } else {
        node->flags &= ~ZO_LOGDB_IXOP_BACKWARD;
    }
    return nodeDirection(node, direction);
}

// The caller has to replace its pointer with the result, because the old root may be freed. A tree
// that reduces to nothing is freed as well and gives nullptr.
ZoLogDbIXOP *zoLogDbIXOPoptimize(ZoLogDbIXOP *node)
{
    return optimizeNode(node);
}

// Attaches the index file of every field in the tree for one day, or none: a single failure
// detaches the rest again. An earlier chunk and day are let go first, so a chunk must be bound
// afterwards before ranges can be read.
int zoLogDbIXOPBindDay(ZoLogDbIXOP *top, const char *dayPath)
{
    if (top == nullptr) {
        return -1;
    }
    if (!isTop(top)) {
        IXOP_TRACE(ZO_PRINTER_ERROR, "Day binding may be applies only to query top index\n");
        return -1;
    }
    ZoLogDbIXOPBindings *b = top->bindings;
    // The cursors of the old chunk are dropped before detachAll releases the chunks and files they
    // read from.
    if ((top->flags & ZO_LOGDB_IXOP_CHUNK_BOUND) != 0) {
        takedownNode(top);
        top->flags &= ~ZO_LOGDB_IXOP_CHUNK_BOUND;
    }
    top->flags &= ~ZO_LOGDB_IXOP_DAY_BOUND;
    detachAll(b);
    int result = 0;
    for (ZoLogDbIXOPIndexDesc *d = b->descs; d != nullptr; d = d->next) {
        if (zoLogDbAttachFile(d->index, d->fieldName, dayPath, ZO_LOGDB_INDEX_MODE_READ, 0) != 0) {
            IXOP_TRACE(ZO_PRINTER_ERROR, "Failed to open LogDbindex %s %s\n", d->fieldName,
                       dayPath != nullptr ? dayPath : "");
            result = -1;
            // Goes on with the other fields, so that the trace names each file that could not be
            // opened.
            continue;
        }
        d->flags |= ZO_LOGDB_IXOP_DESC_ATTACHED;
    }
    if (result != 0) {
        detachAll(b);
        return -1;
    }
    top->flags |= ZO_LOGDB_IXOP_DAY_BOUND;
    IXOP_TRACE(ZO_PRINTER_INFO, "OK bound day indexes %s\n", b->label);
    return 0;
}

// Loads one chunk for every field, checks it against the caller's bounds and sets up the tree for
// reading. low and high are the first and last record id of the chunk as real ids, whatever the
// direction, and records is its record count. It needs a bound day and can be called again for one
// chunk after another.
int zoLogDbIXOPBindChunk(ZoLogDbIXOP *top, uint32_t chunk, uint32_t records, uint32_t low,
                         uint32_t high)
{
    if (top == nullptr) {
        return -1;
    }
    if (!isTop(top)) {
        IXOP_TRACE(ZO_PRINTER_ERROR, "Chunk binding may be applies only to query top index\n");
        return -1;
    }
    ZoLogDbIXOPBindings *b = top->bindings;
    for (ZoLogDbIXOPIndexDesc *d = b->descs; d != nullptr; d = d->next) {
        if ((d->flags & ZO_LOGDB_IXOP_DESC_LOADED) != 0) {
            zoLogDbIndexReleaseChunk(d->index);
            d->flags &= ~ZO_LOGDB_IXOP_DESC_LOADED;
        }
    }
    if ((top->flags & ZO_LOGDB_IXOP_CHUNK_BOUND) != 0) {
        takedownNode(top);
        top->flags &= ~ZO_LOGDB_IXOP_CHUNK_BOUND;
    }
    b->records = records;
    b->low = low;
    b->high = high;
    int result = 0;
    for (ZoLogDbIXOPIndexDesc *d = b->descs; d != nullptr; d = d->next) {
        if ((d->flags & ZO_LOGDB_IXOP_DESC_ATTACHED) == 0) {
            IXOP_TRACE(ZO_PRINTER_ERROR, "Cannot bind chunk to unopened index\n");
            result = -1;
            continue;
        }
        if (zoLogDbIndexLoadChunkN(d->index, chunk) != 0) {
            IXOP_TRACE(ZO_PRINTER_ERROR, "Cannot load index chunk %d, %s, %s\n", static_cast<int>(chunk),
                       d->fieldName, b->label);
            result = -1;
            break;
        }
        // Marked before the checks below, so that a chunk which fails them is still released in
        // the clean-up.
        d->flags |= ZO_LOGDB_IXOP_DESC_LOADED;
        ZoLogDbIndexChunkStats cs;
        zoLogDbIndexGetChunkStats(d->index, &cs);
        // The index must not name records outside the bounds given by the caller, since an
        // inversion computes its gaps from those bounds. A chunk without keys passes unchecked, as
        // it has no ids to compare. A mismatch fails the bind, but the remaining fields are still
        // examined and traced.
        bool bad = false;
        if (cs.chunkNumber != chunk) {
            IXOP_TRACE(ZO_PRINTER_ERROR, "Chunk number mismatch %d, %d\n",
                       static_cast<int>(cs.chunkNumber), static_cast<int>(chunk));
            bad = true;
        } else if (cs.numKeys == 0) {
            IXOP_TRACE(ZO_PRINTER_INFO, "Mockup empty chunk\n");
        } else if (cs.lowRecordId < low) {
            IXOP_TRACE(ZO_PRINTER_ERROR, "Low recordId out of bounds %ld < %ld\n",
                       static_cast<long>(cs.lowRecordId), static_cast<long>(low));
            bad = true;
        } else if (cs.highRecordId > high) {
            IXOP_TRACE(ZO_PRINTER_ERROR, "High record out of bounds %ld > %ld\n",
                       static_cast<long>(cs.highRecordId), static_cast<long>(high));
            bad = true;
        } else if (cs.numRecords > records) {
            IXOP_TRACE(ZO_PRINTER_ERROR, "Record count out of bounds %d > %d\n",
                       static_cast<int>(cs.numRecords), static_cast<int>(records));
            bad = true;
        }
        if (bad) {
            IXOP_TRACE(ZO_PRINTER_ERROR, "Bounds error in %d, %s, %s\n", static_cast<int>(chunk),
                       d->fieldName, b->label);
            result = -1;
        }
    }
    // Has to follow the checks above, which compare real ids. Mirroring reverses the order, so the
    // real high becomes the low bound and the low becomes the high bound.
    if ((top->flags & ZO_LOGDB_IXOP_BACKWARD) != 0) {
        b->low = zoLogDbIXOPMirror(high);
        b->high = zoLogDbIXOPMirror(low);
    }
    // A tree with some fields missing would give wrong results, so the chunks already loaded are
    // released and the nodes are not set up.
    if (result != 0) {
        for (ZoLogDbIXOPIndexDesc *d = b->descs; d != nullptr; d = d->next) {
            if ((d->flags & ZO_LOGDB_IXOP_DESC_LOADED) != 0) {
                zoLogDbIndexReleaseChunk(d->index);
                d->flags &= ~ZO_LOGDB_IXOP_DESC_LOADED;
            }
        }
        IXOP_TRACE(ZO_PRINTER_ERROR, "Failed to open chunk %s,%d\n", b->label, static_cast<int>(chunk));
        return -1;
    }
    if (setupNode(top) != 0) {
        IXOP_TRACE(ZO_PRINTER_ERROR, "FAiled to setup chunk %s,%d\n", b->label, static_cast<int>(chunk));
        top->flags |= ZO_LOGDB_IXOP_CHUNK_BOUND; // what was set up is taken down next time
        return -1;
    }
    top->flags |= ZO_LOGDB_IXOP_CHUNK_BOUND;
    return 0;
}

// Gives the next range in walk order and its size, or 0 at the end. On a backward tree these ids
// are mirrored; zoLogDbIXOPGetRangeReverse gives real ones.
uint32_t zoLogDbIXOPGetRange(ZoLogDbIXOP *node, uint32_t *low, uint32_t *high)
{
    if (node == nullptr || low == nullptr || high == nullptr) {
        return 0;
    }
    if (!validKind(node->kind)) {
        node->flags |= ZO_LOGDB_IXOP_EXHAUSTED;
        return 0;
    }
    return nodeGetRange(node, low, high);
}

// Reads the next range of a backward tree and converts it to real record ids, which swaps the two
// ends. Ranges arrive from the highest ids down. When the result is 0, low and high are left as
// they were.
uint32_t zoLogDbIXOPGetRangeReverse(ZoLogDbIXOP *node, uint32_t *low, uint32_t *high)
{
    if (node == nullptr || low == nullptr || high == nullptr) {
        IXOP_TRACE(ZO_PRINTER_ERROR, "parameter error\n");
        return 0;
    }
    uint32_t a = 0;
    uint32_t b = 0;
    const uint32_t count = zoLogDbIXOPGetRange(node, &a, &b);
    if (count != 0) {
        *low = zoLogDbIXOPMirror(b);
        *high = zoLogDbIXOPMirror(a);
    }
    return count;
}

// Skips ahead so that the next range read is one that ends at recordId or later; 0 means there is
// none. recordId is in walk order, so this is the call for a forward tree.
int zoLogDbIXOPAdvanceRange(ZoLogDbIXOP *node, uint32_t recordId)
{
    if (node == nullptr) {
        IXOP_TRACE(ZO_PRINTER_ERROR, "parameter error\n");
        return 0;
    }
    return nodeAdvance(node, recordId);
}

// The skip for a backward tree: recordId is a real id and is mirrored into walk order, after which
// the same forward code does the work.
int zoLogDbIXOPRetreatRange(ZoLogDbIXOP *node, uint32_t recordId)
{
    if (node == nullptr) {
        IXOP_TRACE(ZO_PRINTER_ERROR, "parameter error\n");
        return -1;
    }
    return nodeAdvance(node, zoLogDbIXOPMirror(recordId));
}

// Frees the whole tree and is meant for the root, since sub-nodes belong to their parents.
int zoLogDbIXOPDestruct(ZoLogDbIXOP *top)
{
    if (top == nullptr) {
        return 0;
    }
    // Drops the cursors and the members made from key ranges while the index objects they came
    // from still exist.
    if ((top->flags & ZO_LOGDB_IXOP_CHUNK_BOUND) != 0) {
        takedownNode(top);
    }
    // The bindings (descriptors, their files and index objects) go with
    // the last node that holds them.
    return freeNode(top);
}
