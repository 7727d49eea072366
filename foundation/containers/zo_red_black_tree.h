// Red-black tree: an ordered map of byte-string keys to byte-string values,
// both stored inline in the node (one allocation per entry). Equal keys are
// allowed and kept in insertion order. The tree is the textbook one (Cormen,
// Leiserson, Rivest and Stein) with a nil sentinel that stands for every
// missing child, the root's parent and "not found". Removal moves nodes
// rather than copying them, so every other node keeps its address.
//
// Traces under the ds module's level word. No lock: the owner serialises use.
#pragma once

#include <cstdint>

enum : uint32_t {
    ZO_RBT_MAX_KEY_SIZE = 127,
    ZO_RBT_MAX_VAL_SIZE = 0xFFFFFF,
};

// Negative, 0 or positive.
using ZoRedBlackCompFunc = int (*)(const void *key1, const void *key2, uint8_t size1,
                                   uint8_t size2);
using ZoRedBlackDestructFunc = void (*)(void *key, void *value, void *user);
// 0 to go on, -1 to stop the walk.
struct ZoRedBlackNode;
using ZoRedBlackForEachFunc = int (*)(ZoRedBlackNode *node, void *user);
using ZoRedBlackPrintFunc = void (*)(const void *key, const void *value, uint8_t keySize,
                                     uint32_t valSize);

struct ZoRedBlackNode {
    ZoRedBlackNode *left;
    ZoRedBlackNode *right;
    ZoRedBlackNode *parent;
    // Bit 0 red; bits 1-7 key size; bits 8-31 value size. The key follows the
    // node record, then the value, each padded to a multiple of 4 bytes.
    uint32_t word;
};

struct ZoRedBlackTree {
    char *name; // copy, or NULL
    uint32_t numNodes;
    ZoRedBlackCompFunc compFunc;
    ZoRedBlackNode *root;     // nullNode when empty
    ZoRedBlackNode *nullNode; // the sentinel: black, sizes 0
};

ZoRedBlackTree *zoRedBlackTreeConstruct(const char *name);
int zoRedBlackTreeDestruct(ZoRedBlackTree *tree, ZoRedBlackDestructFunc fn, void *user);
// Only while the tree is empty: -1 (comparison unchanged) otherwise.
int zoRedBlackTreeOverrideCompFunc(ZoRedBlackTree *tree, ZoRedBlackCompFunc fn);
const char *zoRedBlackTreeGetName(const ZoRedBlackTree *tree);
uint32_t zoRedBlackTreeGetNumElements(const ZoRedBlackTree *tree);
int zoRedBlackTreeInsert(ZoRedBlackTree *tree, const void *key, const void *value, uint32_t keySize,
                         uint32_t valSize);
// Copies (from bvCalloc, the caller frees them with bvFree) are made before
// anything changes: when one cannot be made the node stays in the tree.
int zoRedBlackTreeRemove(ZoRedBlackTree *tree, ZoRedBlackNode *node, void **keyCopy, void **valCopy,
                         uint8_t *keySize, uint32_t *valSize);
// A node with an equal key, or the sentinel (never NULL) when there is none.
ZoRedBlackNode *zoRedBlackTreeFind(const ZoRedBlackTree *tree, const void *key, uint8_t keySize);
ZoRedBlackNode *zoRedBlackTreeGetMin(const ZoRedBlackTree *tree);
ZoRedBlackNode *zoRedBlackTreeGetMax(const ZoRedBlackTree *tree);
// The sentinel past either end; NULL when given the sentinel.
ZoRedBlackNode *zoRedBlackTreeGetNext(const ZoRedBlackTree *tree, const ZoRedBlackNode *node);
ZoRedBlackNode *zoRedBlackTreeGetPrev(const ZoRedBlackTree *tree, const ZoRedBlackNode *node);
ZoRedBlackNode *zoRedBlackTreeGetParent(const ZoRedBlackNode *node);
ZoRedBlackNode *zoRedBlackTreeGetLeftChild(const ZoRedBlackNode *node);
ZoRedBlackNode *zoRedBlackTreeGetRightChild(const ZoRedBlackNode *node);
void zoRedBlackTreeGetKey(ZoRedBlackNode *node, void **key, uint8_t *keySize);
void zoRedBlackTreeGetValue(ZoRedBlackNode *node, void **value, uint32_t *valSize);
int zoRedBlackTreeForEach(ZoRedBlackTree *tree, ZoRedBlackForEachFunc fn, void *user);
void zoRedBlackTreePrint(const ZoRedBlackTree *tree, ZoRedBlackPrintFunc fn);
int zoRedBlackTreeVerify(const ZoRedBlackTree *tree);
