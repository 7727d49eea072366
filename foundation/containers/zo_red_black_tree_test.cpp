/*
 * Drives the tree through its public calls and compares the outcome with expectations worked out
 * separately. A long random run is mirrored in a std::multimap, while shorter tests cover size
 * limits, equal keys, stopping a walk, verification and printing. Small helpers turn nodes into
 * strings and recompute black heights, so the checks do not rest on the tree's own verifier alone.
 * Each test builds and destroys its own tree; those that check trace texts set the ds level and
 * open a capture before the calls that trace.
 */
#include "foundation/containers/zo_red_black_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"

namespace
{

// Built from pointer and size, not as a C string, so keys with NUL bytes compare in full.
std::string keyString(ZoRedBlackNode *n)
{
    void *k = nullptr;
    uint8_t ks = 0;
    zoRedBlackTreeGetKey(n, &k, &ks);
    return std::string(static_cast<char *>(k), ks);
}

std::string valString(ZoRedBlackNode *n)
{
    void *v = nullptr;
    uint32_t vs = 0;
    zoRedBlackTreeGetValue(n, &v, &vs);
    return std::string(static_cast<char *>(v), vs);
}

bool isRed(const ZoRedBlackNode *n)
{
    return (n->word & 1) != 0;
}

// Independent check of the red-black rules the tree's own Verify does not
// look at: black root, equal black heights, parent links. Returns the black
// height of the subtree.
int blackHeight(const ZoRedBlackTree *t, const ZoRedBlackNode *n, const ZoRedBlackNode *parent)
{
    // The sentinel counts as one black node and ends the recursion, so a lone black root has
    // height 2.
    if (n == t->nullNode) {
        return 1;
    }
    // The root is checked too: the first call passes the sentinel as its parent.
    EXPECT_EQ(n->parent, parent);
    int l = blackHeight(t, n->left, n);
    int r = blackHeight(t, n->right, n);
    EXPECT_EQ(l, r) << "black heights differ";
    // Either side would do, as both were just compared. A red node adds nothing to the height.
    return l + (isRed(n) ? 0 : 1);
}

// Model order of the default comparison: size first, then the bytes.
struct ModelKey {
    std::string bytes;
    bool operator<(const ModelKey &o) const
    {
        if (bytes.size() != o.bytes.size()) {
            // A shorter key comes first whatever its bytes ("b" before "aa"). It also means memcmp
            // below runs only on equal lengths.
            return bytes.size() < o.bytes.size();
        }
        return std::memcmp(bytes.data(), o.bytes.data(), bytes.size()) < 0;
    }
};

} // namespace

TEST(ZoRedBlackTree, RandomOperationsAgainstMultimap)
{
    LevelScope quiet(dsLinkSupport_level, ZO_PRINTER_WARN);
    ZoRedBlackTree *tree = zoRedBlackTreeConstruct("model");
    ASSERT_NE(tree, nullptr);
    EXPECT_STREQ(zoRedBlackTreeGetName(tree), "model");

    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 rng(2024);
    // Value: the node's contents and its address (removals must not move any
    // other node).
    std::multimap<ModelKey, std::pair<std::string, ZoRedBlackNode *>> model;
    for (int op = 0; op < 100000; op++) {
        // The size wanders around 1,000 entries; with a few hundred keys
        // many of them are equal.
        if (model.size() < 200 || (model.size() < 2000 && rng() % 2 == 0)) {
            // Zero to three letters out of seven make 1 + 7 + 49 + 343 = 400 possible keys, the
            // empty one included, so a model of up to 2,000 entries must hold duplicates.
            size_t ks = rng() % 4;
            std::string key;
            for (size_t i = 0; i < ks; i++) {
                key.push_back(static_cast<char>('a' + rng() % 7));
            }
            // The operation number is unique, so the value tells one entry from others with the
            // same key.
            std::string val = std::to_string(op);
            ASSERT_EQ(zoRedBlackTreeInsert(tree, key.data(), val.data(), key.size(), val.size()),
                      0);
            // The new node is the last of its equal keys.
            ZoRedBlackNode *n = zoRedBlackTreeFind(tree, key.data(), key.size());
            ASSERT_NE(n, tree->nullNode);
            ZoRedBlackNode *next;
            // Find may land anywhere in a run of equal keys, so step to the end of the run first.
            while ((next = zoRedBlackTreeGetNext(tree, n)) != tree->nullNode &&
                   keyString(next) == key) {
                n = next;
            }
            // Ends at once when the last equal node carries the new value. The order of equal keys
            // is compared in the periodic walk below.
            while ((next = zoRedBlackTreeGetPrev(tree, n)) != tree->nullNode &&
                   keyString(n) == key && valString(n) != val) {
                n = next;
            }
            ASSERT_EQ(valString(n), val);
            // A multimap puts a new entry after its equals, which is the same rule the tree
            // follows.
            model.insert({ModelKey{key}, {val, n}});
        } else {
            // Removal goes by the recorded address, so among equal keys exactly the chosen entry
            // has to go.
            auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
            void *kc = nullptr;
            void *vc = nullptr;
            uint8_t ks = 0;
            uint32_t vs = 0;
            ASSERT_EQ(zoRedBlackTreeRemove(tree, it->second.second, &kc, &vc, &ks, &vs), 0);
            EXPECT_EQ(std::string(static_cast<char *>(kc), ks), it->first.bytes);
            EXPECT_EQ(std::string(static_cast<char *>(vc), vs), it->second.first);
            // The copies belong to the caller. The model entry is erased last because the
            // comparisons above still read it.
            bvFree(kc);
            bvFree(vc);
            model.erase(it);
        }
        ASSERT_EQ(zoRedBlackTreeGetNumElements(tree), model.size());
        // The full check walks the whole tree, so it runs only every 5,000 operations and after
        // the last one, number 99,999.
        if (op % 5000 == 0 || op == 99999) {
            ASSERT_EQ(zoRedBlackTreeVerify(tree), 0);
            EXPECT_FALSE(isRed(tree->root));
            // The returned height is not needed: mismatches are reported by the expectations
            // inside the recursion.
            blackHeight(tree, tree->root, tree->nullNode);
            // The walk meets the model's order, equal keys in insertion order,
            // each entry at the address it was given.
            ZoRedBlackNode *n = model.empty() ? tree->nullNode : zoRedBlackTreeGetMin(tree);
            for (const auto &[k, v] : model) {
                ASSERT_EQ(n, v.second);
                ASSERT_EQ(keyString(n), k.bytes);
                ASSERT_EQ(valString(n), v.first);
                n = zoRedBlackTreeGetNext(tree, n);
            }
            // The tree must end where the model ends; a surplus node would show up here.
            EXPECT_EQ(n, tree->nullNode);
        }
    }
    int seen = 0;
    EXPECT_EQ(zoRedBlackTreeDestruct(
                  tree, [](void *, void *, void *user) { (*static_cast<int *>(user))++; }, &seen),
              0);
    // The callback has to run once for each entry still in the tree.
    EXPECT_EQ(seen, static_cast<int>(model.size()));
}

// Covers the size-first order, what is returned past the ends and on a miss, and the largest key
// and value sizes with the first refused one above each.
TEST(ZoRedBlackTree, SizesOrderAndLimits)
{
    LevelScope level(dsLinkSupport_level, ZO_PRINTER_WARN);
    TraceCapture capture;
    ZoRedBlackTree *tree = zoRedBlackTreeConstruct(nullptr);
    EXPECT_EQ(zoRedBlackTreeGetName(tree), nullptr);

    // Any 1-byte key sorts before any 2-byte key, whatever its bytes.
    ASSERT_EQ(zoRedBlackTreeInsert(tree, "\x00\x00", "two", 2, 3), 0);
    ASSERT_EQ(zoRedBlackTreeInsert(tree, "\xff", "one", 1, 3), 0);
    EXPECT_EQ(valString(zoRedBlackTreeGetMin(tree)), "one");
    EXPECT_EQ(valString(zoRedBlackTreeGetMax(tree)), "two");
    EXPECT_EQ(zoRedBlackTreeGetNext(tree, zoRedBlackTreeGetMax(tree)), tree->nullNode);
    EXPECT_EQ(zoRedBlackTreeGetPrev(tree, zoRedBlackTreeGetMin(tree)), tree->nullNode);
    EXPECT_EQ(zoRedBlackTreeGetNext(tree, tree->nullNode), nullptr);
    EXPECT_EQ(zoRedBlackTreeGetPrev(tree, tree->nullNode), nullptr);

    // A miss is the sentinel, whose value size is 0.
    ZoRedBlackNode *miss = zoRedBlackTreeFind(tree, "zz", 2);
    EXPECT_EQ(miss, tree->nullNode);
    void *v = nullptr;
    // Starts at a value other than 0, so the 0 expected below must have been written by the call.
    uint32_t vs = 99;
    zoRedBlackTreeGetValue(miss, &v, &vs);
    EXPECT_EQ(vs, 0u);

    std::string k127(127, 'k');
    std::string k128(128, 'k');
    // The key size has 7 bits in the node's word: 127 is the most they hold, 128 is refused.
    EXPECT_EQ(zoRedBlackTreeInsert(tree, k127.data(), "", 127, 0), 0);
    EXPECT_EQ(zoRedBlackTreeInsert(tree, k128.data(), "", 128, 0), -1);
    EXPECT_TRUE(capture.contains("keySize 128 is greter than ZO_RBT_MAX_KEY_SIZE 127\n"));
    // One more than 24 bits can hold: 0x1000000 is 16777216.
    EXPECT_EQ(zoRedBlackTreeInsert(tree, "x", nullptr, 1, 0x1000000), -1);
    EXPECT_TRUE(capture.contains("valSize 16777216 is greter than ZO_RBT_MAX_VAL_SIZE 16777215\n"));
    std::string big(ZO_RBT_MAX_VAL_SIZE, 'v');
    // A different last byte shows that the value was stored right up to its end.
    big.back() = 'w';
    ASSERT_EQ(zoRedBlackTreeInsert(tree, "big", big.data(), 3, ZO_RBT_MAX_VAL_SIZE), 0);
    ZoRedBlackNode *bigNode = zoRedBlackTreeFind(tree, "big", 3);
    void *bv = nullptr;
    zoRedBlackTreeGetValue(bigNode, &bv, &vs);
    EXPECT_EQ(vs, ZO_RBT_MAX_VAL_SIZE);
    EXPECT_EQ(static_cast<char *>(bv)[vs - 1], 'w');
    uint8_t ks = 0;
    // Without copy pointers the node is just removed, but both sizes are still reported.
    EXPECT_EQ(zoRedBlackTreeRemove(tree, bigNode, nullptr, nullptr, &ks, &vs), 0);
    EXPECT_EQ(ks, 3);
    EXPECT_EQ(vs, ZO_RBT_MAX_VAL_SIZE);
    EXPECT_EQ(zoRedBlackTreeVerify(tree), 0);

    // The comparison can change only while the tree is empty.
    auto reverse = [](const void *a, const void *b, uint8_t sa, uint8_t sb) {
        return -std::memcmp(a, b, sa < sb ? sa : sb);
    };
    // Three entries remain ("one", "two" and the 127-byte key), so the new comparison is refused.
    EXPECT_EQ(zoRedBlackTreeOverrideCompFunc(tree, reverse), -1);
    zoRedBlackTreeDestruct(tree, nullptr, nullptr);
}

TEST(ZoRedBlackTree, EqualKeysWalkAndEmptyTree)
{
    LevelScope level(dsLinkSupport_level, ZO_PRINTER_WARN);
    TraceCapture capture;
    ZoRedBlackTree *tree = zoRedBlackTreeConstruct("dups");
    // An empty tree gives NULL and a trace for the minimum, unlike a missed Find, which gives the
    // sentinel.
    EXPECT_EQ(zoRedBlackTreeGetMin(tree), nullptr);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"the tree is empty\n"});
    capture.clear();

    for (const char *v : {"1", "2", "3"}) {
        ASSERT_EQ(zoRedBlackTreeInsert(tree, "same", v, 4, 1), 0);
    }
    // Inserted last but met first, since one byte sorts before four. The walk therefore yields 0,
    // 1, 2, 3.
    ASSERT_EQ(zoRedBlackTreeInsert(tree, "a", "0", 1, 1), 0);
    EXPECT_EQ(keyString(zoRedBlackTreeFind(tree, "same", 4)), "same");

    struct Walk {
        std::vector<std::string> values;
        int stopAt;
    } walk{{}, 0};
    auto collect = [](ZoRedBlackNode *n, void *user) {
        auto *w = static_cast<Walk *>(user);
        w->values.push_back(valString(n));
        // The size is at least 1 here, so a stopAt of 0 never matches and the walk runs to the
        // end. With 2 it stops after "0" and "1".
        return static_cast<int>(w->values.size()) == w->stopAt ? -1 : 0;
    };
    EXPECT_EQ(zoRedBlackTreeForEach(tree, collect, &walk), 0);
    EXPECT_EQ(walk.values, (std::vector<std::string>{"0", "1", "2", "3"}));

    walk = {{}, 2};
    EXPECT_EQ(zoRedBlackTreeForEach(tree, collect, &walk), -1);
    EXPECT_EQ(walk.values.size(), 2u);
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"forEachFunc() failed\n",
                                                         "rbTreeInorderForEach() failed\n"}));

    // Removing the middle one of three equal keys keeps the others in order.
    ZoRedBlackNode *first = zoRedBlackTreeGetNext(tree, zoRedBlackTreeGetMin(tree));
    ZoRedBlackNode *second = zoRedBlackTreeGetNext(tree, first);
    ZoRedBlackNode *third = zoRedBlackTreeGetNext(tree, second);
    ASSERT_EQ(zoRedBlackTreeRemove(tree, second, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(zoRedBlackTreeGetNext(tree, first), third);
    EXPECT_EQ(valString(first), "1");
    EXPECT_EQ(valString(third), "3");
    zoRedBlackTreeDestruct(tree, nullptr, nullptr);
}

TEST(ZoRedBlackTree, VerifyReportsBrokenTree)
{
    // The height texts are looked for at INFO level, where the tests above set WARN.
    LevelScope level(dsLinkSupport_level, ZO_PRINTER_INFO);
    TraceCapture capture;
    ZoRedBlackTree *tree = zoRedBlackTreeConstruct("v");
    // Ascending keys force a rotation: "b" becomes the root with "a" and "c" below it, hence
    // height 1 with 3 nodes.
    for (int i = 0; i < 3; i++) {
        char k = static_cast<char>('a' + i);
        ASSERT_EQ(zoRedBlackTreeInsert(tree, &k, &k, 1, 1), 0);
    }
    EXPECT_EQ(zoRedBlackTreeVerify(tree), 0);
    EXPECT_TRUE(capture.contains("tree height = 1, number of nodes in tree = 3\n"));
    EXPECT_TRUE(
        capture.contains("Verified: tree with n internal nodes has height at most 2lg(n+1)\n"));
    // A red node with a red child.
    tree->root->word |= 1;
    // Only the colour bit is set. The sizes share the same word and must stay right for the later
    // destruction.
    tree->root->left->word |= 1;
    capture.clear();
    EXPECT_EQ(zoRedBlackTreeVerify(tree), -1);
    EXPECT_TRUE(capture.contains("Verification failed: there is a red node"));
    zoRedBlackTreeDestruct(tree, nullptr, nullptr);
}

TEST(ZoRedBlackTree, PrintWritesColourAndHexBytes)
{
    ZoRedBlackTree *tree = zoRedBlackTreeConstruct("p");
    ASSERT_EQ(zoRedBlackTreeInsert(tree, "\x01", "\xab\x0c", 1, 2), 0);
    ASSERT_EQ(zoRedBlackTreeInsert(tree, "\x02", "", 1, 0), 0);
    testing::internal::CaptureStdout();
    zoRedBlackTreePrint(tree, nullptr);
    fflush(stdout);
    // Bytes print as hex without padding, so 0x0c gives "c", and the empty value leaves nothing
    // between colon and comma. The second node is a red child of the black root.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nB: 1:ab c, R: 2:, \n");
    zoRedBlackTreeDestruct(tree, nullptr, nullptr);
}
