/*
 * Stores keys and values of varying length in a red-black tree, each entry being one block with
 * the node first, then the key, then the value. Insertion descends by compFunc, links a red node
 * and lets insertFixup restore the colours; removal relinks nodes without moving their contents
 * and calls deleteFixup when a black node was lost from a path. One black sentinel per tree,
 * nullNode, stands for every missing child and for the root's parent, so links are compared with
 * it and not with NULL. Removal writes to that sentinel for a while, so it must not overlap other
 * use of the same tree.
 */
#include "foundation/containers/zo_red_black_tree.h"

#include <cmath>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_string.h"
#include "foundation/sys/process_state.h"

#define RBT_TRACE(level, ...) ZO_TRACE(dsLinkSupport_level, level, __VA_ARGS__)

namespace
{

using Node = ZoRedBlackNode;

// The node's word packs three things: colour in bit 0, key size in bits 1 to 7, value size from
// bit 8 up. A red node with a 4-byte key and a 16-byte value holds 0x1009.
constexpr uint32_t RED_BIT = 1;

// Rounds up to a multiple of four: 0 stays 0, 5 becomes 8.
uint32_t pad4(uint32_t n)
{
    return (n + 3u) & ~3u;
}

bool isRed(const Node *n)
{
    return (n->word & RED_BIT) != 0;
}

void setRed(Node *n)
{
    n->word |= RED_BIT;
}

void setBlack(Node *n)
{
    n->word &= ~RED_BIT;
}

void copyColour(Node *to, const Node *from)
{
    to->word = (to->word & ~RED_BIT) | (from->word & RED_BIT);
}

uint8_t keySizeOf(const Node *n)
{
    return static_cast<uint8_t>((n->word >> 1) & 0x7F);
}

uint32_t valSizeOf(const Node *n)
{
    return n->word >> 8;
}

unsigned char *keyOf(Node *n)
{
    return reinterpret_cast<unsigned char *>(n + 1);
}

unsigned char *valOf(Node *n)
{
    // The value's place depends on the padded key size: behind a 5-byte key it starts 8 bytes
    // after the key does.
    return keyOf(n) + pad4(keySizeOf(n));
}

// Size decides first, so a one-byte "b" sorts before a two-byte "aa". Equal sizes compare as
// unsigned bytes, which is not numeric order for little-endian integers: 256 sorts before 1. Such
// keys need their own function.
int defaultCompare(const void *key1, const void *key2, uint8_t size1, uint8_t size2)
{
    if (size1 != size2) {
        return size1 < size2 ? -1 : 1;
    }
    return std::memcmp(key1, key2, size1);
}

// The two children by side (false: left, true: right), so that each
// mirrored case of the textbook algorithms is written once.
Node *&child(Node *n, bool right)
{
    return right ? n->right : n->left;
}

Node *child(const Node *n, bool right)
{
    return right ? n->right : n->left;
}

// Rotates x down to the side `down`: its child on the other side takes its
// place.
void rotate(ZoRedBlackTree *t, Node *x, bool down)
{
    Node *nil = t->nullNode;
    Node *y = child(x, !down);
    child(x, !down) = child(y, down);
    // The sentinel's parent must stay untouched here: during a removal x in deleteFixup may be the
    // sentinel, and its parent link is then the only way up.
    if (child(y, down) != nil) {
        child(y, down)->parent = x;
    }
    y->parent = x->parent;
    if (x->parent == nil) {
        t->root = y;
    } else if (x == x->parent->left) {
        x->parent->left = y;
    } else {
        x->parent->right = y;
    }
    child(y, down) = x;
    x->parent = y;
}

// On entry z is red and the only rule that can be broken is a red z under a red parent. The loop
// ends at the root at the latest, as the sentinel above it is black. A red parent is not the root,
// so the grandparent is a real node.
void insertFixup(ZoRedBlackTree *t, Node *z)
{
    while (isRed(z->parent)) {
        Node *gp = z->parent->parent;
        const bool parentIsRight = z->parent == gp->right;
        Node *uncle = child(gp, !parentIsRight);
        if (isRed(uncle)) {
            // With a red uncle, the grandparent hands its black down to both children. Black
            // counts stay the same and the possible clash moves two levels up.
            setBlack(z->parent);
            setBlack(uncle);
            setRed(gp);
            z = gp;
            continue;
        }
        // An inner grandchild is first turned into an outer one, since the rotation below only
        // straightens an outer line.
        if (z == child(z->parent, !parentIsRight)) {
            z = z->parent;
            rotate(t, z, parentIsRight);
        }
        // Inserting 1, 2, 3 in that order ends here: 2 turns black, 1 turns red and goes down to
        // the left, and 2 becomes the root. The parent of z is now black, so the loop stops.
        setBlack(z->parent);
        setRed(z->parent->parent);
        rotate(t, z->parent->parent, !parentIsRight);
    }
    // The first node arrives red, and recolouring can redden the root. Blackening it adds one to
    // every path alike.
    setBlack(t->root);
}

void transplant(ZoRedBlackTree *t, Node *u, Node *v)
{
    if (u->parent == t->nullNode) {
        t->root = v;
    } else if (u == u->parent->left) {
        u->parent->left = v;
    } else {
        u->parent->right = v;
    }
    // Done even when v is the sentinel, because deleteFixup starts from x->parent. The children of
    // u are left for the caller to move.
    v->parent = u->parent;
}

// Paths through x are one black node short. Each round either passes the shortage to the parent or
// settles it with rotations; a red x or the root ends the loop and is painted black.
void deleteFixup(ZoRedBlackTree *t, Node *x)
{
    while (x != t->root && !isRed(x)) {
        // This works for the sentinel too: the sibling's side holds at least one real black node,
        // so both links of the parent cannot be the sentinel.
        const bool xIsRight = x != x->parent->left;
        Node *w = child(x->parent, !xIsRight);
        // A red sibling is rotated above the parent, which leaves x with a black sibling for the
        // cases below.
        if (isRed(w)) {
            setBlack(w);
            setRed(x->parent);
            rotate(t, x->parent, xIsRight);
            w = child(x->parent, !xIsRight);
        }
        if (!isRed(w->left) && !isRed(w->right)) {
            // Reddening the sibling makes its side one black short as well, so the shortage now
            // belongs to the whole subtree of the parent.
            setRed(w);
            x = x->parent;
            continue;
        }
        // Here the sibling's near child is the red one; the rotation brings a red node to the far
        // side, where the final step needs it.
        if (!isRed(child(w, !xIsRight))) {
            setBlack(child(w, xIsRight));
            setRed(w);
            rotate(t, w, !xIsRight);
            w = child(x->parent, !xIsRight);
        }
        // The sibling takes over the parent's place and colour, while the parent and the far child
        // turn black. This gives the side of x its missing black, and setting x to the root ends
        // the loop.
        copyColour(w, x->parent);
        setBlack(x->parent);
        setBlack(child(w, !xIsRight));
        rotate(t, x->parent, xIsRight);
        x = t->root;
    }
    setBlack(x);
}

// The last node of a subtree down one side: its smallest key (left) or its
// largest (right).
Node *outermost(const ZoRedBlackTree *t, Node *n, bool right)
{
    while (child(n, right) != t->nullNode) {
        n = child(n, right);
    }
    return n;
}

// The first node (left) or the last (right) of a whole tree.
Node *treeEnd(const ZoRedBlackTree *t, bool right)
{
    if (t->root == t->nullNode) {
        RBT_TRACE(ZO_PRINTER_ERROR, "the tree is empty\n");
        return nullptr;
    }
    return outermost(t, t->root, right);
}

// The node after (forward) or before a node in key order; the null node at
// either end.
Node *neighbour(const ZoRedBlackTree *t, const Node *node, bool forward)
{
    Node *nil = t->nullNode;
    if (node == nil) {
        return nullptr;
    }
    // With a subtree on the wanted side, the neighbour is that subtree's nearest end. Otherwise
    // climb until a link is left from the opposite side; climbing past the root yields the
    // sentinel.
    if (child(node, forward) != nil) {
        return outermost(t, child(node, forward), !forward);
    }
    Node *p = node->parent;
    while (p != nil && node == child(p, forward)) {
        node = p;
        p = p->parent;
    }
    return p;
}

void destroySubtree(ZoRedBlackTree *t, Node *n, ZoRedBlackDestructFunc fn, void *user)
{
    if (n == t->nullNode) {
        return;
    }
    // Children go before their node, since its links are unreadable once it is freed. The
    // callback's pointers lead into the node and hold only during the call.
    destroySubtree(t, n->left, fn, user);
    destroySubtree(t, n->right, fn, user);
    if (fn != nullptr) {
        fn(keyOf(n), valOf(n), user);
    }
    bvFree(n);
}

int rbTreeInorderForEach(ZoRedBlackTree *t, Node *n, ZoRedBlackForEachFunc fn, void *user)
{
    if (n == t->nullNode) {
        return 0;
    }
    if (rbTreeInorderForEach(t, n->left, fn, user) != 0) {
        return -1;
    }
    // The function may not remove the node, but read the right link first
    // anyway: it is all a walk needs from the node afterwards.
    Node *right = n->right;
    // Only -1 stops the walk; any other result, positive ones included, carries on.
    if (fn(n, user) == -1) {
        RBT_TRACE(ZO_PRINTER_ERROR, "forEachFunc() failed\n");
        return -1;
    }
    return rbTreeInorderForEach(t, right, fn, user);
}

void defaultPrint(const void *key, const void *value, uint8_t keySize, uint32_t valSize)
{
    const auto *k = static_cast<const unsigned char *>(key);
    const auto *v = static_cast<const unsigned char *>(value);
    for (unsigned i = 0; i < keySize; i++) {
        zoPrintf("%2x", k[i]);
    }
    zoPrintf(":");
    for (uint32_t i = 0; i < valSize; i++) {
        zoPrintf("%2x", v[i]);
    }
    zoPrintf(", ");
}

void printSubtree(const ZoRedBlackTree *t, Node *n, ZoRedBlackPrintFunc fn)
{
    if (n == t->nullNode) {
        return;
    }
    printSubtree(t, n->left, fn);
    zoPrintf("%s:", isRed(n) ? "R" : "B");
    fn(keyOf(n), valOf(n), keySizeOf(n), valSizeOf(n));
    printSubtree(t, n->right, fn);
}

int checkRed(const ZoRedBlackTree *t, const Node *n)
{
    if (n == t->nullNode) {
        return 0;
    }
    if (isRed(n) && (isRed(n->left) || isRed(n->right))) {
        return -1;
    }
    if (checkRed(t, n->left) != 0) {
        return -1;
    }
    return checkRed(t, n->right);
}

// Nodes below and including n; *height gets the longest downward path in
// links (0 for a leaf).
uint32_t countAndHeight(const ZoRedBlackTree *t, const Node *n, uint32_t *height)
{
    uint32_t hl = 0;
    uint32_t hr = 0;
    uint32_t count = 1;
    // Tells a leaf from a node whose children are leaves: both have hl and hr at 0, but their
    // heights are 0 and 1.
    bool any = false;
    if (n->left != t->nullNode) {
        count += countAndHeight(t, n->left, &hl);
        any = true;
    }
    if (n->right != t->nullNode) {
        count += countAndHeight(t, n->right, &hr);
        any = true;
    }
    *height = any ? 1 + (hl > hr ? hl : hr) : 0;
    return count;
}

} // namespace

ZoRedBlackTree *zoRedBlackTreeConstruct(const char *name)
{
    auto *tree = static_cast<ZoRedBlackTree *>(bvCalloc(1, sizeof(ZoRedBlackTree)));
    if (tree == nullptr) {
        RBT_TRACE(ZO_PRINTER_ERROR, "zoCalloc(%d) failed\n",
                  static_cast<int>(sizeof(ZoRedBlackTree)));
        return nullptr;
    }
    if (name != nullptr) {
        // The tree keeps its own copy of the name and frees it on destruction; a NULL name stays
        // NULL.
        tree->name = zoStrdup(name);
        if (tree->name == nullptr) {
            RBT_TRACE(ZO_PRINTER_ERROR, "zoStrdup(%s) failed\n", name);
            bvFree(tree);
            return nullptr;
        }
    }
    tree->nullNode = static_cast<Node *>(bvCalloc(1, sizeof(Node)));
    if (tree->nullNode == nullptr) {
        RBT_TRACE(ZO_PRINTER_ERROR, "rbTree->nullNode = zoCalloc() failed\n");
        bvFree(tree->name);
        bvFree(tree);
        return nullptr;
    }
    // Linking the sentinel to itself lets the fix-ups read its children and parent without a
    // check. Its zeroed word makes it black.
    tree->nullNode->left = tree->nullNode;
    tree->nullNode->right = tree->nullNode;
    tree->nullNode->parent = tree->nullNode;
    tree->root = tree->nullNode;
    tree->compFunc = defaultCompare;
    return tree;
}

int zoRedBlackTreeDestruct(ZoRedBlackTree *tree, ZoRedBlackDestructFunc fn, void *user)
{
    if (tree == nullptr) {
        return 0;
    }
    // Must run before the sentinel is freed, because the walk recognises its ends by comparing
    // with it.
    destroySubtree(tree, tree->root, fn, user);
    bvFree(tree->name);
    bvFree(tree->nullNode);
    bvFree(tree);
    return 0;
}

int zoRedBlackTreeOverrideCompFunc(ZoRedBlackTree *tree, ZoRedBlackCompFunc fn)
{
    // Nodes placed under another order would no longer be found, so the function can change only
    // while the tree is empty.
    if (tree->numNodes != 0 || fn == nullptr) {
        RBT_TRACE(ZO_PRINTER_ERROR, "Validate failed for expression (%s), at file %s, line %u\n",
                  "rbTree->numNodes == 0 && compFunc != NULL", __FILE__, __LINE__);
        return -1;
    }
    tree->compFunc = fn;
    return 0;
}

const char *zoRedBlackTreeGetName(const ZoRedBlackTree *tree)
{
    return tree->name;
}

uint32_t zoRedBlackTreeGetNumElements(const ZoRedBlackTree *tree)
{
    return tree->numNodes;
}

int zoRedBlackTreeInsert(ZoRedBlackTree *tree, const void *key, const void *value, uint32_t keySize,
                         uint32_t valSize)
{
    // Both sizes are checked before they are packed into the word, where an oversized one would
    // spill into the bits beside it.
    if (keySize > ZO_RBT_MAX_KEY_SIZE) {
        RBT_TRACE(ZO_PRINTER_ERROR, "keySize %d is greter than ZO_RBT_MAX_KEY_SIZE %d\n",
                  static_cast<int>(keySize), static_cast<int>(ZO_RBT_MAX_KEY_SIZE));
        return -1;
    }
    if (valSize > ZO_RBT_MAX_VAL_SIZE) {
        RBT_TRACE(ZO_PRINTER_ERROR, "valSize %d is greter than ZO_RBT_MAX_VAL_SIZE %d\n",
                  static_cast<int>(valSize), static_cast<int>(ZO_RBT_MAX_VAL_SIZE));
        return -1;
    }
    size_t size = sizeof(Node) + pad4(keySize) + pad4(valSize);
    auto *z = static_cast<Node *>(bvCalloc(1, size));
    if (z == nullptr) {
        RBT_TRACE(ZO_PRINTER_ERROR, "newNode = zoCalloc(1, sizeof(%u)) failed\n",
                  static_cast<unsigned>(size));
        return -1;
    }
    z->word = (valSize << 8) | (keySize << 1);
    // An empty key or value is never read, so its pointer may then be NULL.
    if (keySize > 0) {
        std::memcpy(keyOf(z), key, keySize);
    }
    if (valSize > 0) {
        std::memcpy(valOf(z), value, valSize);
    }
    Node *nil = tree->nullNode;
    z->left = nil;
    z->right = nil;

    // Equal keys go to the right of the ones present, so a walk meets them
    // in insertion order.
    Node *y = nil;
    Node *x = tree->root;
    while (x != nil) {
        y = x;
        x = tree->compFunc(keyOf(z), keyOf(x), keySizeOf(z), keySizeOf(x)) < 0 ? x->left : x->right;
    }
    z->parent = y;
    if (y == nil) {
        tree->root = z;
    } else if (tree->compFunc(keyOf(z), keyOf(y), keySizeOf(z), keySizeOf(y)) < 0) {
        y->left = z;
    } else {
        y->right = z;
    }
    // A red node adds no black to its path, which leaves only a clash with a red parent to repair.
    setRed(z);
    insertFixup(tree, z);
    tree->numNodes++;
    return 0;
}

// Takes z out of the tree and frees it. Requested copies belong to the caller, are not padded, and
// are non-NULL even for size 0. The outputs are written only on success, and z must be a node of
// this very tree.
int zoRedBlackTreeRemove(ZoRedBlackTree *tree, ZoRedBlackNode *z, void **keyCopy, void **valCopy,
                         uint8_t *keySize, uint32_t *valSize)
{
    Node *nil = tree->nullNode;
    if (z == nullptr || z == nil) {
        RBT_TRACE(ZO_PRINTER_ERROR, "Validate failed for expression (%s), at file %s, line %u\n",
                  "node != NULL && node != rbTree->nullNode", __FILE__, __LINE__);
        return -1;
    }
    uint8_t ks = keySizeOf(z);
    uint32_t vs = valSizeOf(z);

    // Copies first, so that a failure leaves the tree as it was.
    void *kc = nullptr;
    void *vc = nullptr;
    if (keyCopy != nullptr) {
        kc = bvCalloc(1, ks > 0 ? ks : 1);
        if (kc == nullptr) {
            RBT_TRACE(ZO_PRINTER_ERROR, "key = zoCalloc(1, %d) failed\n", static_cast<int>(ks));
            return -1;
        }
        std::memcpy(kc, keyOf(z), ks);
    }
    if (valCopy != nullptr) {
        vc = bvCalloc(1, vs > 0 ? vs : 1);
        if (vc == nullptr) {
            RBT_TRACE(ZO_PRINTER_ERROR, "val = zoCalloc(1, %d) failed\n", static_cast<int>(vs));
            bvFree(kc);
            return -1;
        }
        std::memcpy(vc, valOf(z), vs);
    }

    // y is the node whose old position is given up, and x is what moves into that position. Only
    // the loss of a black y unbalances the paths.
    Node *y = z;
    bool yWasRed = isRed(y);
    Node *x;
    if (z->left == nil) {
        x = z->right;
        transplant(tree, z, z->right);
    } else if (z->right == nil) {
        x = z->left;
        transplant(tree, z, z->left);
    } else {
        // With two children, the smallest node on the right takes the place of z. It has no left
        // child, so it lifts out easily, and relinking it keeps pointers to the other nodes valid.
        y = outermost(tree, z->right, false);
        yWasRed = isRed(y);
        x = y->right;
        if (y->parent == z) {
            // x keeps its parent here, but when x is the sentinel that link has not been set yet
            // and deleteFixup needs it.
            x->parent = y;
        } else {
            transplant(tree, y, y->right);
            y->right = z->right;
            y->right->parent = y;
        }
        transplant(tree, z, y);
        y->left = z->left;
        y->left->parent = y;
        // With the colour of z, y changes nothing at its new place; the missing black, if any, is
        // where y used to be.
        copyColour(y, z);
    }
    if (!yWasRed) {
        deleteFixup(tree, x);
    }
    // The sentinel's links may have been borrowed by the fix-up.
    nil->parent = nil;
    nil->left = nil;
    nil->right = nil;
    setBlack(nil);

    if (keySize != nullptr) {
        *keySize = ks;
    }
    if (valSize != nullptr) {
        *valSize = vs;
    }
    if (keyCopy != nullptr) {
        *keyCopy = kc;
    }
    if (valCopy != nullptr) {
        *valCopy = vc;
    }
    bvFree(z);
    tree->numNodes--;
    return 0;
}

// A miss returns the tree's nullNode, not NULL. Among equal keys the one highest in the tree is
// returned, not the oldest: of three equal keys inserted in a row, the second has become the root
// and is found.
ZoRedBlackNode *zoRedBlackTreeFind(const ZoRedBlackTree *tree, const void *key, uint8_t keySize)
{
    Node *n = tree->root;
    while (n != tree->nullNode) {
        int c = tree->compFunc(key, keyOf(n), keySize, keySizeOf(n));
        if (c == 0) {
            return n;
        }
        n = c < 0 ? n->left : n->right;
    }
    return n;
}

ZoRedBlackNode *zoRedBlackTreeGetMin(const ZoRedBlackTree *tree)
{
    // An empty tree gives NULL, unlike a failed search.
    return treeEnd(tree, false);
}

ZoRedBlackNode *zoRedBlackTreeGetMax(const ZoRedBlackTree *tree)
{
    return treeEnd(tree, true);
}

ZoRedBlackNode *zoRedBlackTreeGetNext(const ZoRedBlackTree *tree, const ZoRedBlackNode *node)
{
    // Stepping past the last node gives nullNode, and stepping on from nullNode gives NULL, so a
    // loop should end at the first of these.
    return neighbour(tree, node, true);
}

ZoRedBlackNode *zoRedBlackTreeGetPrev(const ZoRedBlackTree *tree, const ZoRedBlackNode *node)
{
    return neighbour(tree, node, false);
}

ZoRedBlackNode *zoRedBlackTreeGetParent(const ZoRedBlackNode *node)
{
    // The root's parent is the tree's nullNode; missing children are reported the same way below.
    return node->parent;
}

ZoRedBlackNode *zoRedBlackTreeGetLeftChild(const ZoRedBlackNode *node)
{
    return node->left;
}

ZoRedBlackNode *zoRedBlackTreeGetRightChild(const ZoRedBlackNode *node)
{
    return node->right;
}

// The pointer leads into the node and is valid until the node is removed. Changing the key bytes
// in place would break the order that searches rely on.
void zoRedBlackTreeGetKey(ZoRedBlackNode *node, void **key, uint8_t *keySize)
{
    *key = keyOf(node);
    *keySize = keySizeOf(node);
}

// The value can be overwritten in place within its size. It starts a multiple of four bytes after
// the key, so no wider alignment can be counted on.
void zoRedBlackTreeGetValue(ZoRedBlackNode *node, void **value, uint32_t *valSize)
{
    *value = valOf(node);
    *valSize = valSizeOf(node);
}

int zoRedBlackTreeForEach(ZoRedBlackTree *tree, ZoRedBlackForEachFunc fn, void *user)
{
    if (rbTreeInorderForEach(tree, tree->root, fn, user) != 0) {
        RBT_TRACE(ZO_PRINTER_ERROR, "rbTreeInorderForEach() failed\n");
        return -1;
    }
    return 0;
}

void zoRedBlackTreePrint(const ZoRedBlackTree *tree, ZoRedBlackPrintFunc fn)
{
    zoPrintf("\n");
    printSubtree(tree, tree->root, fn != nullptr ? fn : defaultPrint);
    zoPrintf("\n");
}

// Checks the colours and the height; key order and black counts are not part of it. Returns 0 when
// both checks hold.
int zoRedBlackTreeVerify(const ZoRedBlackTree *tree)
{
    if (checkRed(tree, tree->root) != 0) {
        RBT_TRACE(ZO_PRINTER_ERROR,
                  "Verification failed: there is a red node and at least one of its children is "
                  "not red\n");
        return -1;
    }
    RBT_TRACE(ZO_PRINTER_INFO, "Verified: if a node is red, then both its children are black.\n");
    uint32_t h = 0;
    uint32_t n = 0;
    // The counting function needs a real node to start from, so an empty tree keeps height and
    // count at 0.
    if (tree->root != tree->nullNode) {
        n = countAndHeight(tree, tree->root, &h);
    }
    RBT_TRACE(ZO_PRINTER_INFO, "tree height = %u, number of nodes in tree = %u\n", h, n);
    // Height is counted in links, so 7 nodes may reach 2 * log2(8) = 6. An empty tree passes, with
    // 0 against 0.
    if (static_cast<double>(h) > 2.0 * std::log2(static_cast<double>(n) + 1.0)) {
        RBT_TRACE(ZO_PRINTER_ERROR, "height > 2 * zoLog(n+1), i.e. %u > 2 * zoLog(%u + 1)\n", h, n);
        RBT_TRACE(ZO_PRINTER_ERROR,
                  "Verification failed: tree with n internal nodes has height more than "
                  "2lg(n+1)\n");
        return -1;
    }
    RBT_TRACE(ZO_PRINTER_INFO,
              "Verified: tree with n internal nodes has height at most 2lg(n+1)\n");
    return 0;
}
