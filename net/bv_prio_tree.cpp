#include "net/bv_prio_tree.h"

#include "foundation/base/memory.h"

namespace {

// Leftist placement of a node whose right subtree has just been replaced:
// a lone child goes left; otherwise the higher-ranked child goes left.
void placeChildren(bvPrioNode *node)
{
    if (node->left == nullptr) {
        node->left = node->right;
        node->right = nullptr;
        node->rank = 0;
    } else if (node->right == nullptr) {
        node->rank = 0;
    } else {
        if (node->left->rank < node->right->rank) {
            bvPrioNode *t = node->left;
            node->left = node->right;
            node->right = t;
        }
        node->rank = node->right->rank + 1;
    }
    if (node->left != nullptr) {
        node->left->parent = node;
    }
    if (node->right != nullptr) {
        node->right->parent = node;
    }
}

// Merge of two subtrees down their right spines. On equal keys the second
// operand's root stays on top. Iterative, so that a right spine made long
// by removals (which leave ancestors' ranks as they were) cannot exhaust the
// stack: the tops found on the way down are linked through their parent
// pointers and fixed on the way back up. The first top keeps its parent.
bvPrioNode *merge(bvPrioNode *a, bvPrioNode *b)
{
    bvPrioNode *first = nullptr;
    bvPrioNode *prev = nullptr;
    while (a != nullptr && b != nullptr) {
        bvPrioNode *top;
        if (a->key < b->key) {
            top = a;
            a = a->right;
        } else {
            top = b;
            b = b->right;
        }
        if (prev != nullptr) {
            prev->right = top;
            top->parent = prev;
        } else {
            first = top;
        }
        prev = top;
    }
    bvPrioNode *rest = a != nullptr ? a : b;
    if (prev == nullptr) {
        return rest;
    }
    prev->right = rest;
    for (bvPrioNode *node = prev;; node = node->parent) {
        placeChildren(node);
        if (node == first) {
            break;
        }
    }
    return first;
}

} // namespace

bvPrioTree *bvPrioTreeConstruct(void)
{
    return static_cast<bvPrioTree *>(bvCalloc(1, sizeof(bvPrioTree)));
}

int bvPrioTreeDestruct(bvPrioTree *tree)
{
    bvFree(tree);
    return 0;
}

uint32_t bvPrioTreeCount(const bvPrioTree *tree)
{
    return tree->count;
}

bvPrioNode *bvPrioTreeFirstNode(const bvPrioTree *tree)
{
    return tree->header.left;
}

void *bvPrioTreeFirstPayload(const bvPrioTree *tree)
{
    return tree->header.left != nullptr ? tree->header.left->payload : nullptr;
}

int64_t bvPrioTreeFirstKey(const bvPrioTree *tree)
{
    return tree->header.left != nullptr ? tree->header.left->key : 0;
}

bvPrioNode *bvPrioNodeZero(bvPrioNode *node)
{
    *node = bvPrioNode{};
    return node;
}

size_t sizeof_bvPrioNode(void)
{
    return sizeof(bvPrioNode);
}

void *bvPrioNodeAttach(bvPrioTree *tree, bvPrioNode *node, void *payload)
{
    bvPrioNodeZero(node);
    node->tree = tree;
    node->payload = payload;
    tree->attached++;
    return payload;
}

void *bvPrioNodeDetach(bvPrioNode *node)
{
    void *payload = node->payload;
    if (node->tree != nullptr) {
        node->tree->attached--;
    }
    node->tree = nullptr;
    node->payload = nullptr;
    return payload;
}

bvPrioNode *bvPrioNodeConstruct(bvPrioTree *tree, void *payload)
{
    auto *node = static_cast<bvPrioNode *>(bvCalloc(1, sizeof(bvPrioNode)));
    if (node != nullptr) {
        bvPrioNodeAttach(tree, node, payload);
    }
    return node;
}

void *bvPrioNodeFree(bvPrioNode *node)
{
    void *payload = bvPrioNodeDetach(node);
    bvFree(node);
    return payload;
}

void *bvPrioNodeSetPayload(bvPrioNode *node, void *payload)
{
    void *old = node->payload;
    node->payload = payload;
    return old;
}

void *bvPrioNodeGetPayload(const bvPrioNode *node)
{
    return node->payload;
}

bvPrioTree *bvPrioNodeTree(const bvPrioNode *node)
{
    return node->tree;
}

int bvPrioNodeActive(const bvPrioNode *node)
{
    return node->parent != nullptr ? 1 : 0;
}

bvPrioNode *bvPrioNodeInsert(bvPrioNode *node, int64_t key)
{
    bvPrioTree *tree = node->tree;
    bvPrioNode *header = &tree->header;
    node->key = key;

    // Down the right spine past every key not above the new one, so that the
    // new node goes below equal keys. The way back up follows the parent
    // pointers, which hold the same path as an explicit stack would, with no
    // bound on its length.
    bvPrioNode *last = header;
    bvPrioNode *cur = header->left;
    while (cur != nullptr && cur->key <= key) {
        last = cur;
        cur = cur->right;
    }
    node->left = cur;
    if (cur != nullptr) {
        cur->parent = node;
    }
    node->right = nullptr;
    node->rank = 0;
    node->parent = last;

    bvPrioNode *sub = node;
    for (bvPrioNode *up = last; up != header; up = up->parent) {
        up->right = sub;
        placeChildren(up);
        sub = up;
    }
    header->left = sub;
    sub->parent = header;
    tree->count++;
    return sub;
}

bvPrioTree *bvPrioNodeDeque(bvPrioNode *node)
{
    bvPrioTree *tree = node->tree;
    bvPrioNode *parent = node->parent;
    if (node->left != nullptr) {
        node->left->parent = parent;
    }
    if (node->right != nullptr) {
        node->right->parent = parent;
    }
    bvPrioNode *merged = merge(node->right, node->left);
    if (parent->left == node) {
        parent->left = merged;
    } else {
        parent->right = merged;
    }
    node->parent = nullptr;
    node->left = node;
    node->right = node;
    node->rank = 0;
    tree->count--;
    return tree;
}
