/*
 * Queues caller-owned nodes in a leftist heap whose root hangs from header.left, so the smallest
 * key is read without a search. Insertion walks down the right spine, noting the nodes it passes
 * in tree->path, hangs the new node there and repairs ranks from the bottom up. Removal merges the
 * node's two subtrees, puts the result in its place and repairs ranks upwards through the parent
 * links. A node must be attached before it can be queued, and a non-null parent is what marks it
 * as queued.
 */
#include "foundation/containers/zo_prio_tree.h"

#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"

namespace
{

int64_t keyOf(const zoPrioNode *node)
{
    // The casts through unsigned types keep the high half from being shifted as a negative number:
    // halves -1 and 0xFFFFFFFF give -1, halves 0 and 0xFFFFFFFF give 4294967295.
    return static_cast<int64_t>(
        (static_cast<uint64_t>(static_cast<uint32_t>(node->keyHigh)) << 32) | node->keyLow);
}

// Strict order of two queued nodes: key, then insertion number.
bool before(const zoPrioNode *a, const zoPrioNode *b)
{
    int64_t ka = keyOf(a);
    int64_t kb = keyOf(b);
    if (ka != kb) {
        return ka < kb;
    }
    return a->order < b->order;
}

uint32_t rankOf(const zoPrioNode *node)
{
    return node->rank;
}

// Restores the leftist rule at one node from its children's ranks and sets
// its own rank.
void arrange(zoPrioNode *node)
{
    if (node->left == nullptr) {
        node->left = node->right;
        node->right = nullptr;
    } else if (node->right != nullptr && rankOf(node->left) < rankOf(node->right)) {
        zoPrioNode *t = node->left;
        node->left = node->right;
        node->right = t;
    }
    // Runs after the swap, when right is the child of lower rank. A leaf gets 0, a node with two
    // leaves below it gets 1.
    node->rank = node->right == nullptr ? 0 : node->right->rank + 1;
}

// Merges two heaps. The recursion follows the right spines only, so its depth
// is bounded by the sum of their lengths (at most 64).
zoPrioNode *merge(zoPrioNode *a, zoPrioNode *b)
{
    if (a == nullptr) {
        return b;
    }
    if (b == nullptr) {
        return a;
    }
    zoPrioNode *top;
    if (before(b, a)) {
        top = b;
        top->right = merge(a, b->right);
    } else {
        top = a;
        top->right = merge(a->right, b);
    }
    arrange(top);
    // Both links are set afresh because a child may have come from the other heap. The parent of
    // top itself is left to the caller.
    if (top->left != nullptr) {
        top->left->parent = top;
    }
    if (top->right != nullptr) {
        top->right->parent = top;
    }
    return top;
}

} // namespace

ZoPrioTree *zoPrioTreeConstruct(void)
{
    return static_cast<ZoPrioTree *>(bvCalloc(1, sizeof(ZoPrioTree)));
}

int zoPrioTreeDestruct(ZoPrioTree *tree)
{
    // Attached nodes still point at this record, and detaching one writes to it, so nodes are to
    // be detached before the tree is freed.
    bvFree(tree);
    return 0;
}

uint32_t zoPrioTreeCount(const ZoPrioTree *tree)
{
    return tree->numQueued;
}

zoPrioNode *zoPrioTreeFirstNode(const ZoPrioTree *tree)
{
    return tree->header.left;
}

void *zoPrioTreeFirstPayload(const ZoPrioTree *tree)
{
    return tree->header.left == nullptr ? nullptr : tree->header.left->payload;
}

int64_t zoPrioTreeFirstKey(const ZoPrioTree *tree)
{
    // 0 is also a valid key; the count or the first node tells an empty tree apart.
    return tree->header.left == nullptr ? 0 : keyOf(tree->header.left);
}

void zoPrioNodeZero(zoPrioNode *node)
{
    std::memset(node, 0, sizeof(*node));
}

void *zoPrioNodeAttach(ZoPrioTree *tree, zoPrioNode *node, void *payload)
{
    // Wipes old links without unlinking them, so the node must not be queued at this point.
    zoPrioNodeZero(node);
    node->tree = tree;
    node->payload = payload;
    tree->numAttached++;
    return payload;
}

void *zoPrioNodeDetach(zoPrioNode *node)
{
    // Has to come before the tree link is cleared, because taking the node out reads node->tree.
    if (node->parent != nullptr) {
        zoPrioNodeDeque(node);
    }
    void *payload = node->payload;
    if (node->tree != nullptr) {
        node->tree->numAttached--;
    }
    node->tree = nullptr;
    node->payload = nullptr;
    return payload;
}

zoPrioNode *zoPrioNodeConstruct(ZoPrioTree *tree, void *payload)
{
    auto *node = static_cast<zoPrioNode *>(bvCalloc(1, sizeof(zoPrioNode)));
    if (node != nullptr) {
        zoPrioNodeAttach(tree, node, payload);
    }
    return node;
}

void *zoPrioNodeFree(zoPrioNode *node)
{
    void *payload = zoPrioNodeDetach(node);
    bvFree(node);
    return payload;
}

size_t sizeof_zoPrioNode(void)
{
    return sizeof(zoPrioNode);
}

void *zoPrioNodeSetPayload(zoPrioNode *node, void *payload)
{
    void *old = node->payload;
    node->payload = payload;
    return old;
}

void *zoPrioNodeGetPayload(const zoPrioNode *node)
{
    return node->payload;
}

ZoPrioTree *zoPrioNodeTree(const zoPrioNode *node)
{
    return node->tree;
}

int zoPrioNodeActive(const zoPrioNode *node)
{
    return node->parent != nullptr ? 1 : 0;
}

int64_t zoPrioNodeKey(const zoPrioNode *node)
{
    // Removal leaves the key halves alone, so a node out of the queue still reports its last key.
    return keyOf(node);
}

zoPrioNode *zoPrioNodeInsert(zoPrioNode *node, int64_t key)
{
    ZoPrioTree *tree = node->tree;
    if (tree == nullptr) {
        return nullptr;
    }
    if (node->parent != nullptr) {
        zoPrioNodeDeque(node);
    }
    node->keyLow = static_cast<uint32_t>(static_cast<uint64_t>(key));
    node->keyHigh = static_cast<int32_t>(static_cast<uint64_t>(key) >> 32);
    // A node queued again gets a new number too, and so lines up behind the nodes already holding
    // that key.
    node->order = tree->nextOrder++;

    // Walk the right spine while the nodes met sort before the new one (all
    // of them do on equal keys, being older).
    unsigned depth = 0;
    zoPrioNode *cur = tree->header.left;
    while (cur != nullptr && before(cur, node)) {
        if (depth == ZO_PRIO_TREE_PATH) {
            // Exact ranks bound the spine by log2(count + 1) < 33 nodes.
            ZO_TRACE_CORE("priority tree right spine longer than %u\n",
                          static_cast<unsigned>(ZO_PRIO_TREE_PATH));
        }
        tree->path[depth++] = cur;
        cur = cur->right;
    }

    // The rest of the spine sorts after the new node and becomes its left subtree; with no right
    // child, its rank is 0.
    node->left = cur;
    node->right = nullptr;
    node->rank = 0;
    if (cur != nullptr) {
        cur->parent = node;
    }
    if (depth == 0) {
        tree->header.left = node;
        node->parent = &tree->header;
    } else {
        tree->path[depth - 1]->right = node;
        node->parent = tree->path[depth - 1];
    }
    tree->numQueued++;

    // Goes bottom up, as each rank depends on the one below. Inserting 1, 2, 3: 2 is moved to the
    // left of 1, 3 stays on its right, and the rank of 1 becomes 1.
    for (unsigned i = depth; i-- > 0;) {
        arrange(tree->path[i]);
    }
    return tree->header.left;
}

ZoPrioTree *zoPrioNodeDeque(zoPrioNode *node)
{
    zoPrioNode *parent = node->parent;
    if (parent == nullptr) {
        return nullptr;
    }
    ZoPrioTree *tree = node->tree;
    zoPrioNode *l = node->left;
    zoPrioNode *r = node->right;
    if (l != nullptr) {
        l->parent = parent;
    }
    if (r != nullptr) {
        r->parent = parent;
    }
    zoPrioNode *m = merge(r, l);
    if (m != nullptr) {
        m->parent = parent;
    }
    // The header serves as the root's parent, so removing the root needs no case of its own:
    // header.left simply receives the merged heap.
    if (parent->left == node) {
        parent->left = m;
    } else {
        parent->right = m;
    }
    node->left = node;
    node->right = node;
    node->parent = nullptr;
    node->rank = 0;
    tree->numQueued--;

    // The subtree below the parent shrank: put the ranks above right again,
    // stopping where a rank no longer changes.
    for (zoPrioNode *p = parent; p != &tree->header; p = p->parent) {
        uint32_t old = p->rank;
        arrange(p);
        if (p->rank == old) {
            // Nodes further up depend on this subtree only through its rank, so theirs are still
            // right.
            break;
        }
    }
    return tree;
}
