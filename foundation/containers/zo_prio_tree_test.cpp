#include "foundation/containers/zo_prio_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace
{

struct TreeDeleter {
    void operator()(ZoPrioTree *t) const
    {
        zoPrioTreeDestruct(t);
    }
};

// Checks the heap from the outside: parent links, heap order, leftist rule,
// exact ranks. Returns the number of nodes below (and including) node.
uint32_t checkSubtree(const zoPrioNode *node, const zoPrioNode *parent, int *rankOut)
{
    if (node == nullptr) {
        *rankOut = -1;
        return 0;
    }
    EXPECT_EQ(node->parent, parent);
    EXPECT_EQ(zoPrioNodeActive(node), 1);
    int lr = 0;
    int rr = 0;
    uint32_t n = 1 + checkSubtree(node->left, node, &lr) + checkSubtree(node->right, node, &rr);
    if (node->left != nullptr) {
        EXPECT_LE(zoPrioNodeKey(node), zoPrioNodeKey(node->left));
    }
    if (node->right != nullptr) {
        EXPECT_LE(zoPrioNodeKey(node), zoPrioNodeKey(node->right));
    }
    EXPECT_GE(lr, rr) << "leftist rule";
    EXPECT_EQ(static_cast<int>(node->rank), rr + 1) << "rank";
    *rankOut = rr + 1;
    return n;
}

void checkTree(const ZoPrioTree *tree)
{
    int rank = 0;
    uint32_t n = checkSubtree(tree->header.left, &tree->header, &rank);
    EXPECT_EQ(n, zoPrioTreeCount(tree));
}

} // namespace

TEST(ZoPrioTree, SignedOrderAndEmptyTree)
{
    ZoPrioTree *tree = zoPrioTreeConstruct();
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(zoPrioTreeFirstKey(tree), 0);
    EXPECT_EQ(zoPrioTreeFirstPayload(tree), nullptr);
    EXPECT_EQ(zoPrioTreeFirstNode(tree), nullptr);

    const std::vector<int64_t> keys = {0x100000000LL,  0, -1, 0xFFFFFFFFLL, INT64_MIN, INT64_MAX,
                                       -0x100000000LL, 1};
    std::vector<int64_t> payloads(keys.size());
    std::vector<zoPrioNode *> nodes;
    for (size_t i = 0; i < keys.size(); i++) {
        payloads[i] = keys[i];
        nodes.push_back(zoPrioNodeConstruct(tree, &payloads[i]));
        ASSERT_NE(nodes.back(), nullptr);
        zoPrioNodeInsert(nodes.back(), keys[i]);
        checkTree(tree);
    }
    std::vector<int64_t> out;
    while (zoPrioTreeCount(tree) > 0) {
        zoPrioNode *first = zoPrioTreeFirstNode(tree);
        EXPECT_EQ(zoPrioTreeFirstKey(tree), *static_cast<int64_t *>(zoPrioTreeFirstPayload(tree)));
        out.push_back(zoPrioTreeFirstKey(tree));
        EXPECT_EQ(zoPrioNodeDeque(first), tree);
        EXPECT_EQ(zoPrioNodeActive(first), 0);
        checkTree(tree);
    }
    std::vector<int64_t> want = keys;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(out, want);
    // -1 before 0, 0xFFFFFFFF before 0x100000000.
    EXPECT_LT(std::find(out.begin(), out.end(), -1), std::find(out.begin(), out.end(), 0));
    EXPECT_LT(std::find(out.begin(), out.end(), 0xFFFFFFFFLL),
              std::find(out.begin(), out.end(), 0x100000000LL));

    for (zoPrioNode *n : nodes) {
        zoPrioNodeFree(n);
    }
    EXPECT_EQ(tree->numAttached, 0u);
    zoPrioTreeDestruct(tree);
}

// Equal keys leave in the order they were queued, also across removals from
// the middle (the plain leftist heap lets the second of five come out last).
TEST(ZoPrioTree, EqualKeysKeepInsertionOrder)
{
    ZoPrioTree *tree = zoPrioTreeConstruct();
    std::vector<zoPrioNode> nodes(12);
    std::vector<int> ids(12);
    for (int i = 0; i < 12; i++) {
        ids[i] = i;
        zoPrioNodeAttach(tree, &nodes[i], &ids[i]);
    }
    for (int i = 0; i < 5; i++) {
        zoPrioNodeInsert(&nodes[i], 7);
        // A node equal to the root never becomes the root.
        EXPECT_EQ(zoPrioTreeFirstPayload(tree), &ids[0]);
    }
    std::vector<int> out;
    while (zoPrioTreeCount(tree) > 0) {
        out.push_back(*static_cast<int *>(zoPrioTreeFirstPayload(tree)));
        zoPrioNodeDeque(zoPrioTreeFirstNode(tree));
    }
    EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4}));

    // Mixed keys, a removal from the middle, and a re-insertion under a new key.
    const int keys[12] = {5, 3, 5, 3, 9, 5, 1, 3, 5, 9, 1, 5};
    for (int i = 0; i < 12; i++) {
        zoPrioNodeInsert(&nodes[i], keys[i]);
    }
    zoPrioNodeDeque(&nodes[5]); // a 5 from the middle
    EXPECT_EQ(zoPrioTreeCount(tree), 11u);
    EXPECT_EQ(zoPrioNodeActive(&nodes[5]), 0);
    checkTree(tree);
    zoPrioNodeInsert(&nodes[5], 3); // now the last of the 3s
    checkTree(tree);
    out.clear();
    while (zoPrioTreeCount(tree) > 0) {
        out.push_back(*static_cast<int *>(zoPrioTreeFirstPayload(tree)));
        zoPrioNodeDeque(zoPrioTreeFirstNode(tree));
    }
    EXPECT_EQ(out, (std::vector<int>{6, 10, 1, 3, 7, 5, 0, 2, 8, 11, 4, 9}));
    for (auto &n : nodes) {
        zoPrioNodeDetach(&n);
    }
    EXPECT_EQ(tree->numAttached, 0u);
    zoPrioTreeDestruct(tree);
}

// Random queue, dequeue-from-anywhere and re-key against an ordered model;
// the heap shape (exact ranks, so a short right spine) is checked throughout.
TEST(ZoPrioTree, RandomOperationsAgainstModel)
{
    ZoPrioTree *tree = zoPrioTreeConstruct();
    const int N = 2000;
    std::vector<zoPrioNode> nodes(N);
    std::vector<int> ids(N);
    for (int i = 0; i < N; i++) {
        ids[i] = i;
        zoPrioNodeAttach(tree, &nodes[i], &ids[i]);
    }
    std::mt19937_64 rng(12);
    std::set<std::tuple<int64_t, uint64_t, int>> model; // key, order, id
    std::vector<std::pair<int64_t, uint64_t>> where(N, {0, UINT64_MAX});
    uint64_t stamp = 0;
    for (int step = 0; step < 100000; step++) {
        int i = static_cast<int>(rng() % N);
        unsigned op = rng() % 3;
        if (op == 0 && zoPrioTreeCount(tree) > 0) {
            auto first = *model.begin();
            ASSERT_EQ(zoPrioTreeFirstPayload(tree), &ids[std::get<2>(first)]);
            ASSERT_EQ(zoPrioTreeFirstKey(tree), std::get<0>(first));
            i = std::get<2>(first);
        }
        if (zoPrioNodeActive(&nodes[i]) == 1 && op != 2) {
            zoPrioNodeDeque(&nodes[i]);
            model.erase({where[i].first, where[i].second, i});
            where[i].second = UINT64_MAX;
        } else {
            // Few distinct keys, so ties are common; some far apart in sign.
            int64_t key = static_cast<int64_t>(rng() % 64) - 32;
            if (rng() % 8 == 0) {
                key *= 0x100000000LL;
            }
            if (zoPrioNodeActive(&nodes[i]) == 1) {
                model.erase({where[i].first, where[i].second, i});
            }
            zoPrioNodeInsert(&nodes[i], key);
            where[i] = {key, stamp};
            model.insert({key, stamp, i});
            stamp++;
        }
        ASSERT_EQ(zoPrioTreeCount(tree), model.size());
        if (step % 997 == 0) {
            checkTree(tree);
        }
    }
    checkTree(tree);
    while (!model.empty()) {
        auto first = *model.begin();
        model.erase(model.begin());
        ASSERT_EQ(zoPrioTreeFirstPayload(tree), &ids[std::get<2>(first)]);
        zoPrioNodeDeque(zoPrioTreeFirstNode(tree));
    }
    EXPECT_EQ(zoPrioTreeFirstNode(tree), nullptr);
    for (auto &n : nodes) {
        zoPrioNodeDetach(&n);
    }
    zoPrioTreeDestruct(tree);
}

// Removing nodes from the middle again and again must not leave stale ranks
// behind that would let insertion's path outgrow its 32 entries.
TEST(ZoPrioTree, MiddleRemovalsKeepRanksExact)
{
    ZoPrioTree *tree = zoPrioTreeConstruct();
    const int N = 1 << 14;
    std::vector<zoPrioNode> nodes(N);
    for (int i = 0; i < N; i++) {
        zoPrioNodeAttach(tree, &nodes[i], nullptr);
        zoPrioNodeInsert(&nodes[i], i);
    }
    // Take out every node except a descending run, then insert keys that
    // travel the whole right spine.
    for (int i = 0; i < N; i++) {
        if (i % 64 != 0) {
            zoPrioNodeDeque(&nodes[i]);
        }
    }
    checkTree(tree);
    for (int i = 1; i < N; i += 64) {
        zoPrioNodeInsert(&nodes[i], INT64_MAX);
    }
    checkTree(tree);
    for (auto &n : nodes) {
        zoPrioNodeDetach(&n);
    }
    zoPrioTreeDestruct(tree);
}
