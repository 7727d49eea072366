#include "net/bv_prio_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <set>
#include <vector>

namespace {

// Checks the heap order and the parent links below the header; returns the
// number of nodes reached.
uint32_t checkSubtree(const bvPrioNode *node, const bvPrioNode *parent)
{
    if (node == nullptr) {
        return 0;
    }
    EXPECT_EQ(node->parent, parent);
    if (parent != nullptr && parent != &node->tree->header) {
        EXPECT_GE(node->key, parent->key);
    }
    return 1 + checkSubtree(node->left, node) + checkSubtree(node->right, node);
}

struct Heap {
    bvPrioTree *tree = bvPrioTreeConstruct();
    std::vector<bvPrioNode> nodes;
    explicit Heap(size_t n) : nodes(n)
    {
        for (size_t i = 0; i < n; i++) {
            bvPrioNodeAttach(tree, &nodes[i], &nodes[i]);
        }
    }
    ~Heap()
    {
        for (auto &n : nodes) {
            bvPrioNodeDetach(&n);
        }
        EXPECT_EQ(tree->attached, 0u);
        bvPrioTreeDestruct(tree);
    }
    void check() const
    {
        EXPECT_EQ(checkSubtree(tree->header.left, &tree->header), tree->count);
        EXPECT_EQ(tree->header.right, nullptr);
    }
};

TEST(BvPrioTree, KeysCompareAsSigned64BitNumbers)
{
    Heap h(4);
    bvPrioNodeInsert(&h.nodes[0], 0x100000000LL);
    bvPrioNodeInsert(&h.nodes[1], 0xFFFFFFFFLL);
    bvPrioNodeInsert(&h.nodes[2], 0);
    bvPrioNodeInsert(&h.nodes[3], -1);
    std::vector<int64_t> order;
    while (bvPrioTreeCount(h.tree) > 0) {
        bvPrioNode *first = bvPrioTreeFirstNode(h.tree);
        order.push_back(first->key);
        bvPrioNodeDeque(first);
        h.check();
    }
    EXPECT_EQ(order, (std::vector<int64_t>{-1, 0, 0xFFFFFFFFLL, 0x100000000LL}));
}

TEST(BvPrioTree, EmptyTreeAndNodeStates)
{
    Heap h(2);
    EXPECT_EQ(bvPrioTreeFirstKey(h.tree), 0);
    EXPECT_EQ(bvPrioTreeFirstPayload(h.tree), nullptr);
    EXPECT_EQ(bvPrioTreeFirstNode(h.tree), nullptr);
    EXPECT_EQ(h.tree->attached, 2u);
    EXPECT_EQ(bvPrioNodeActive(&h.nodes[0]), 0);

    bvPrioNodeInsert(&h.nodes[0], 7);
    EXPECT_EQ(bvPrioNodeActive(&h.nodes[0]), 1);
    // An equal key never goes above the node already there.
    bvPrioNodeInsert(&h.nodes[1], 7);
    EXPECT_EQ(bvPrioTreeFirstNode(h.tree), &h.nodes[0]);
    EXPECT_EQ(bvPrioTreeFirstPayload(h.tree), &h.nodes[0]);

    EXPECT_EQ(bvPrioNodeDeque(&h.nodes[0]), h.tree);
    EXPECT_EQ(bvPrioNodeActive(&h.nodes[0]), 0);
    EXPECT_EQ(h.nodes[0].left, &h.nodes[0]);
    EXPECT_EQ(h.nodes[0].right, &h.nodes[0]);
    EXPECT_EQ(h.nodes[0].rank, 0u);
    // A removed node goes back in under a new key.
    bvPrioNodeInsert(&h.nodes[0], -3);
    EXPECT_EQ(bvPrioTreeFirstKey(h.tree), -3);
    EXPECT_EQ(bvPrioTreeCount(h.tree), 2u);
    bvPrioNodeDeque(&h.nodes[0]);
    bvPrioNodeDeque(&h.nodes[1]);
}

TEST(BvPrioTree, ConstructedNodesCarryTheirPayload)
{
    bvPrioTree *tree = bvPrioTreeConstruct();
    int a = 0;
    int b = 0;
    bvPrioNode *node = bvPrioNodeConstruct(tree, &a);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(bvPrioNodeTree(node), tree);
    EXPECT_EQ(bvPrioNodeSetPayload(node, &b), &a);
    EXPECT_EQ(bvPrioNodeGetPayload(node), &b);
    EXPECT_EQ(sizeof_bvPrioNode(), sizeof(bvPrioNode));
    EXPECT_EQ(bvPrioNodeFree(node), &b);
    EXPECT_EQ(tree->attached, 0u);
    EXPECT_EQ(bvPrioTreeDestruct(tree), 0);
    EXPECT_EQ(bvPrioTreeDestruct(nullptr), 0);
}

// Long random runs of insertion and removal anywhere in the heap, checked
// against a sorted multiset: keys come out in order, the structure stays
// consistent, and no insertion path is ever too long to follow (removals
// leave ancestors' ranks stale, so right spines can outgrow log2(n)).
TEST(BvPrioTree, RandomInsertAndRemoveMatchesSortedModel)
{
    constexpr size_t N = 600;
    Heap h(N);
    std::multiset<int64_t> model;
    std::mt19937_64 rng(12345);
    std::vector<size_t> queued;
    for (int step = 0; step < 60000; step++) {
        const unsigned op = rng() % 10;
        if (op < 5 && queued.size() < N) {
            size_t idx;
            do {
                idx = rng() % N;
            } while (bvPrioNodeActive(&h.nodes[idx]));
            // Few distinct keys, so that equal keys and ties are common.
            const int64_t key = static_cast<int64_t>(rng() % 64) - 32;
            bvPrioNodeInsert(&h.nodes[idx], key);
            model.insert(key);
            queued.push_back(idx);
        } else if (op < 8 && !queued.empty()) {
            const size_t pos = rng() % queued.size();
            bvPrioNode *n = &h.nodes[queued[pos]];
            model.erase(model.find(n->key));
            bvPrioNodeDeque(n);
            queued[pos] = queued.back();
            queued.pop_back();
        } else if (!queued.empty()) {
            bvPrioNode *first = bvPrioTreeFirstNode(h.tree);
            ASSERT_NE(first, nullptr);
            ASSERT_EQ(first->key, *model.begin());
            model.erase(model.begin());
            bvPrioNodeDeque(first);
            queued.erase(std::find(queued.begin(), queued.end(),
                                   static_cast<size_t>(first - h.nodes.data())));
        }
        ASSERT_EQ(bvPrioTreeCount(h.tree), model.size());
        if (step % 997 == 0) {
            h.check();
        }
    }
    h.check();
    while (!model.empty()) {
        bvPrioNode *first = bvPrioTreeFirstNode(h.tree);
        ASSERT_EQ(first->key, *model.begin());
        model.erase(model.begin());
        bvPrioNodeDeque(first);
    }
    EXPECT_EQ(bvPrioTreeFirstNode(h.tree), nullptr);
}

// Ascending insertions walk the whole right spine each time; a heap of
// thousands of nodes built and drained this way stays ordered.
TEST(BvPrioTree, LongSpinesAreFollowedWithoutBound)
{
    constexpr size_t N = 5000;
    Heap h(N);
    for (size_t i = 0; i < N; i++) {
        bvPrioNodeInsert(&h.nodes[i], static_cast<int64_t>(i / 3));
    }
    // Remove every second node from the middle, then refill with large keys.
    for (size_t i = 1; i < N; i += 2) {
        bvPrioNodeDeque(&h.nodes[i]);
    }
    for (size_t i = 1; i < N; i += 2) {
        bvPrioNodeInsert(&h.nodes[i], static_cast<int64_t>(N + i));
    }
    h.check();
    int64_t last = LLONG_MIN;
    while (bvPrioTreeCount(h.tree) > 0) {
        bvPrioNode *first = bvPrioTreeFirstNode(h.tree);
        ASSERT_GE(first->key, last);
        last = first->key;
        bvPrioNodeDeque(first);
    }
}

} // namespace
