// The timer heap: a leftist min-heap on signed 64-bit keys whose nodes belong
// to their owners (a timer embeds its node), so queuing and dequeuing never
// allocate.
#pragma once

#include <cstddef>
#include <cstdint>

struct bvPrioTree;

struct bvPrioNode {
    bvPrioNode *left;
    bvPrioNode *right;
    // NULL while not queued; the tree's header for the root.
    bvPrioNode *parent;
    bvPrioTree *tree;
    int64_t key;
    // Length of the right-child path down to a missing child.
    uint32_t rank;
    void *payload;
};

struct bvPrioTree {
    // Node-shaped header: its left slot is the root, so removing the root is
    // the same operation as removing any child.
    bvPrioNode header;
    uint32_t count;
    uint32_t attached;
};

bvPrioTree *bvPrioTreeConstruct(void);
int bvPrioTreeDestruct(bvPrioTree *tree);
uint32_t bvPrioTreeCount(const bvPrioTree *tree);
bvPrioNode *bvPrioTreeFirstNode(const bvPrioTree *tree);
void *bvPrioTreeFirstPayload(const bvPrioTree *tree);
int64_t bvPrioTreeFirstKey(const bvPrioTree *tree);

bvPrioNode *bvPrioNodeZero(bvPrioNode *node);
size_t sizeof_bvPrioNode(void);
void *bvPrioNodeAttach(bvPrioTree *tree, bvPrioNode *node, void *payload);
void *bvPrioNodeDetach(bvPrioNode *node);
bvPrioNode *bvPrioNodeConstruct(bvPrioTree *tree, void *payload);
void *bvPrioNodeFree(bvPrioNode *node);
void *bvPrioNodeSetPayload(bvPrioNode *node, void *payload);
void *bvPrioNodeGetPayload(const bvPrioNode *node);
bvPrioTree *bvPrioNodeTree(const bvPrioNode *node);
int bvPrioNodeActive(const bvPrioNode *node);
bvPrioNode *bvPrioNodeInsert(bvPrioNode *node, int64_t key);
bvPrioTree *bvPrioNodeDeque(bvPrioNode *node);
