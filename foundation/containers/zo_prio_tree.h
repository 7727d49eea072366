// Priority tree: a min-priority queue on signed 64-bit keys, built as a
// leftist heap. The nodes belong to the caller: a node is attached to one
// tree for its life and can be queued and taken out any number of times, from
// any position, without allocation. The smallest key is always at the root.
//
// Nodes with equal keys leave the tree in the order they were queued: every
// insertion also stamps the node with the tree's running insertion number,
// which breaks ties. Ranks are kept exact on removal as well as insertion, so
// the right spine of any subtree is at most log2(count + 1) nodes long and
// insertion's path of ZO_PRIO_TREE_PATH entries always suffices.
//
// Nothing here traces or locks; the owner serialises use.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZoPrioTree;

struct zoPrioNode {
    zoPrioNode *left;
    zoPrioNode *right;
    // The node above, or the tree's header for the root; NULL while the node
    // is not queued.
    zoPrioNode *parent;
    ZoPrioTree *tree; // tree the node is attached to, or NULL
    uint32_t keyLow;
    int32_t keyHigh; // keys compare as signed 64-bit numbers
    // Length of the shortest path down to a missing child: 0 for a node with
    // at most one child.
    uint32_t rank;
    uint64_t order; // insertion number: ties between equal keys
    void *payload;
};

enum { ZO_PRIO_TREE_PATH = 32 };

struct ZoPrioTree {
    // Node-shaped header whose left field is the root, so that the root's
    // parent can be the tree itself.
    zoPrioNode header;
    uint32_t numQueued;
    uint32_t numAttached;
    uint64_t nextOrder;
    zoPrioNode *path[ZO_PRIO_TREE_PATH];
};

ZoPrioTree *zoPrioTreeConstruct(void);
// Frees the tree record only; the nodes stay the caller's.
int zoPrioTreeDestruct(ZoPrioTree *tree);
uint32_t zoPrioTreeCount(const ZoPrioTree *tree);
zoPrioNode *zoPrioTreeFirstNode(const ZoPrioTree *tree);
void *zoPrioTreeFirstPayload(const ZoPrioTree *tree);
// 0 for an empty tree.
int64_t zoPrioTreeFirstKey(const ZoPrioTree *tree);

void zoPrioNodeZero(zoPrioNode *node);
// Clears the node, attaches it and sets its payload; returns the payload.
void *zoPrioNodeAttach(ZoPrioTree *tree, zoPrioNode *node, void *payload);
// Detaches an attached node (taking it out of the queue first if it is
// queued); returns its payload.
void *zoPrioNodeDetach(zoPrioNode *node);
zoPrioNode *zoPrioNodeConstruct(ZoPrioTree *tree, void *payload);
// Detaches and frees the node; returns its payload.
void *zoPrioNodeFree(zoPrioNode *node);
size_t sizeof_zoPrioNode(void);
void *zoPrioNodeSetPayload(zoPrioNode *node, void *payload);
void *zoPrioNodeGetPayload(const zoPrioNode *node);
ZoPrioTree *zoPrioNodeTree(const zoPrioNode *node);
int zoPrioNodeActive(const zoPrioNode *node);
// Queues an attached node under the key (a queued node is taken out first);
// returns the new root, or NULL for a node that is not attached.
zoPrioNode *zoPrioNodeInsert(zoPrioNode *node, int64_t key);
// Takes a queued node out, wherever it is; returns its tree (NULL for a node
// that is not queued).
ZoPrioTree *zoPrioNodeDeque(zoPrioNode *node);
int64_t zoPrioNodeKey(const zoPrioNode *node);
