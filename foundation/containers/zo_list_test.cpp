/*
 * Runs one set of typed tests over two linked-list families, ZoList and __List, and holds both to
 * the same behaviour. Each family struct maps common names to its own functions and level word,
 * and the ListTest fixture is built once per struct. The main test drives a list and a std::list
 * through the same random operations and compares them after every step through contents(), which
 * walks the list both ways. The others pin down refusals with their trace text, removals at the
 * ends and a second removal of a freed node; a final plain test passes null to accessors.
 */
#include "foundation/containers/zo_list.h"

#include <gtest/gtest.h>

#include <iterator>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/level_scope.h"
#include "foundation/base/trace_capture.h"

namespace {

// Both list families behind one face, so every rule is checked on each.
struct ZoFamily {
    using L = ZoList;
    using N = ZoListNode;
    // Each constant is a pointer to the real function, with its exact type, so F::insertBack(list,
    // d) calls straight into the family. The tests compile for both only while matching functions
    // take their arguments in the same order.
    static constexpr auto construct = zoListConstruct;
    static constexpr auto destruct = zoListDestruct;
    static constexpr auto name = zoListName;
    static constexpr auto count = zoListNumElements;
    static constexpr auto front = zoListFront;
    static constexpr auto back = zoListBack;
    static constexpr auto next = zoListNext;
    static constexpr auto prev = zoListPrev;
    static constexpr auto data = zoListGetData;
    static constexpr auto frontData = zoListFrontGetData;
    static constexpr auto backData = zoListBackGetData;
    static constexpr auto find = zoListFind;
    static constexpr auto insertFront = zoListInsertFront;
    static constexpr auto insertBack = zoListInsertBack;
    static constexpr auto insertBefore = zoListInsertBefore;
    static constexpr auto insertAfter = zoListInsertAfter;
    static constexpr auto removeFront = zoListRemoveFront;
    static constexpr auto removeBack = zoListRemoveBack;
    static constexpr auto remove = zoListRemove;
    static constexpr auto postpend = zoListPostpend;
    static constexpr auto forEach = zoListForEach;
    // A function returning a reference, not a copied constant, because the tests change the word
    // at run time and the list code has to see the change.
    static ZoLevelWord &level() { return dsLinkSupport_level; }
    static constexpr const char *memName = "zo";
};

// Member names must match ZoFamily's one for one, since the tests reach everything through F. The
// level word differs: this family's messages are governed by globalPrinterLevel, not
// dsLinkSupport_level.
struct BvFamily {
    using L = __List;
    using N = __ListNode;
    static constexpr auto construct = __ListConstruct;
    static constexpr auto destruct = __ListDestruct;
    static constexpr auto name = __ListName;
    static constexpr auto count = __ListNumElements;
    static constexpr auto front = __ListFront;
    static constexpr auto back = __ListBack;
    static constexpr auto next = __ListNext;
    static constexpr auto prev = __ListPrev;
    static constexpr auto data = __ListGetData;
    static constexpr auto frontData = __ListFrontGetData;
    static constexpr auto backData = __ListBackGetData;
    static constexpr auto find = __ListFind;
    static constexpr auto insertFront = __ListInsertFront;
    static constexpr auto insertBack = __ListInsertBack;
    static constexpr auto insertBefore = __ListInsertBefore;
    static constexpr auto insertAfter = __ListInsertAfter;
    static constexpr auto removeFront = __ListRemoveFront;
    static constexpr auto removeBack = __ListRemoveBack;
    static constexpr auto remove = __ListRemove;
    static constexpr auto postpend = __ListPostpend;
    static constexpr auto forEach = __ListForEach;
    static ZoLevelWord &level() { return globalPrinterLevel; }
    static constexpr const char *memName = "bv";
};

// Fixture shared by both families. Its base depends on the type parameter inside a typed test, so
// the tests must reach these helpers through this->, or the names are not found.
template <typename F>
class ListTest : public ::testing::Test {
protected:
    // Trace lines as "level:text".
    std::vector<std::string> lines() const
    {
        // Joining level and text into one string lets a test compare both, and the order of the
        // messages, in a single vector comparison.
        std::vector<std::string> out;
        for (const CapturedTraceLine &l : trace.lines) {
            out.push_back(std::to_string(l.level) + ":" + l.text);
        }
        return out;
    }

    // The list's contents front to back, checked against the back-to-front
    // walk, the end pointers and the count.
    static std::vector<void *> contents(typename F::L *list)
    {
        std::vector<void *> forward;
        for (auto *n = F::front(list); n != nullptr; n = F::next(n)) {
            forward.push_back(F::data(n));
        }
        // Each datum goes in at the front, so a backward walk over a, b, c builds a, b, c again. A
        // next link repaired without its prev link, or the reverse, then shows up as two different
        // vectors.
        std::vector<void *> backward;
        for (auto *n = F::back(list); n != nullptr; n = F::prev(n)) {
            backward.insert(backward.begin(), F::data(n));
        }
        // These are EXPECT checks, not ASSERT, because a fatal assertion cannot be used in a
        // function that returns a value. The caller still receives the forward contents after a
        // mismatch.
        EXPECT_EQ(forward, backward);
        EXPECT_EQ(F::count(list), forward.size());
        EXPECT_EQ(F::frontData(list), forward.empty() ? nullptr : forward.front());
        EXPECT_EQ(F::backData(list), forward.empty() ? nullptr : forward.back());
        return forward;
    }

    // Walks index links from the front, so index 0 is the front node and an empty list gives null
    // for it. Callers keep index below the element count.
    static typename F::N *nodeAt(typename F::L *list, size_t index)
    {
        auto *n = F::front(list);
        while (index-- > 0) {
            n = F::next(n);
        }
        return n;
    }

    // Declared before the capture, so it is set up first and torn down last. WARN lets the refusal
    // messages through; a test that wants silence stores another level in the same word.
    LevelScope level{F::level(), ZO_PRINTER_WARN};
    TraceCapture trace;
};

using Families = ::testing::Types<ZoFamily, BvFamily>;
// Builds every TYPED_TEST below twice, once with TypeParam as ZoFamily and once as BvFamily.
TYPED_TEST_SUITE(ListTest, Families);

// Gives a distinct, stable address for each i from 0 to 999. The lists only carry the pointer, and
// subtracting item(0) gets the number back: item(6) - item(0) is 6.
void *item(int i)
{
    static char items[1000];
    return &items[i];
}

// Random operations against std::list, including removal while iterating.
TYPED_TEST(ListTest, MatchesStdListUnderRandomOperations)
{
    using F = TypeParam;
    // The fixed seed makes a failure repeat on the next run. The generator lives outside the loop,
    // so each of the 20 rounds gets a different sequence.
    std::mt19937 rng(1234);
    for (int round = 0; round < 20; round++) {
        auto *list = F::construct("model");
        auto *other = F::construct(nullptr);
        std::list<void *> model;
        std::list<void *> otherModel;
        for (int step = 0; step < 400; step++) {
            // Drawn from 1000 values without regard to what is stored, so one pointer can be in
            // the list several times. That is what makes the first-match check on find meaningful.
            void *d = item(static_cast<int>(rng() % 1000));
            size_t size = model.size();
            // The test for zero avoids a modulo by zero on an empty list. Cases that need a node
            // check size again before they use at.
            size_t at = size == 0 ? 0 : rng() % size;
            switch (rng() % 11) {
            case 0:
                ASSERT_EQ(F::insertFront(list, d), 0);
                model.push_front(d);
                break;
            case 1:
                ASSERT_EQ(F::insertBack(list, d), 0);
                model.push_back(d);
                break;
            case 2:
                if (size > 0) {
                    ASSERT_EQ(F::insertBefore(list, this->nodeAt(list, at), d), 0);
                    model.insert(std::next(model.begin(), static_cast<long>(at)), d);
                }
                break;
            case 3:
                if (size > 0) {
                    ASSERT_EQ(F::insertAfter(list, this->nodeAt(list, at), d), 0);
                    // One further than for insertBefore: with at 2, the new item lands at index 3.
                    // For the last node this is end(), which std::list accepts as an insert
                    // position.
                    model.insert(std::next(model.begin(), static_cast<long>(at) + 1), d);
                }
                break;
            case 4: {
                void *got = nullptr;
                // An empty list answers -1, which the model predicts from the size taken before
                // the call.
                ASSERT_EQ(F::removeFront(list, &got), size > 0 ? 0 : -1);
                if (size > 0) {
                    ASSERT_EQ(got, model.front());
                    model.pop_front();
                }
                break;
            }
            case 5: {
                void *got = nullptr;
                ASSERT_EQ(F::removeBack(list, &got), size > 0 ? 0 : -1);
                if (size > 0) {
                    ASSERT_EQ(got, model.back());
                    model.pop_back();
                }
                break;
            }
            case 6:
                if (size > 0) {
                    auto *node = this->nodeAt(list, at);
                    typename F::N *before = nullptr, *after = nullptr;
                    void *got = nullptr;
                    // The neighbours are read before the removal, because the node is freed by it
                    // and its links cannot be followed afterwards.
                    auto *expectBefore = F::prev(node), *expectAfter = F::next(node);
                    ASSERT_EQ(F::remove(list, node, &got, &before, &after), 0);
                    ASSERT_EQ(before, expectBefore);
                    ASSERT_EQ(after, expectAfter);
                    auto it = std::next(model.begin(), static_cast<long>(at));
                    ASSERT_EQ(got, *it);
                    model.erase(it);
                }
                break;
            case 7: {
                auto *node = F::find(list, d);
                auto it = std::find(model.begin(), model.end(), d);
                if (it == model.end()) {
                    ASSERT_EQ(node, nullptr);
                } else {
                    // The first match from the front.
                    ASSERT_EQ(node, this->nodeAt(list, std::distance(model.begin(), it)));
                }
                break;
            }
            case 8:
                // Walk and remove every third item, continuing from the
                // neighbour that the removal hands back.
                for (auto *n = F::front(list); n != nullptr;) {
                    // F::next(n) can only be used when n stays. A removed node is gone by the time
                    // the loop moves on, so the successor has to come from the out argument.
                    typename F::N *after = nullptr;
                    if ((static_cast<char *>(F::data(n)) - static_cast<char *>(item(0))) % 3 == 0) {
                        ASSERT_EQ(F::remove(list, n, nullptr, nullptr, &after), 0);
                    } else {
                        after = F::next(n);
                    }
                    n = after;
                }
                // The same rule as in the walk: item(0), item(3) and item(6) go, item(7) stays,
                // and duplicates go together.
                model.remove_if([](void *p) {
                    return (static_cast<char *>(p) - static_cast<char *>(item(0))) % 3 == 0;
                });
                break;
            case 9:
                ASSERT_EQ(F::insertBack(other, d), 0);
                otherModel.push_back(d);
                break;
            case 10:
                // Joining on only one draw in four lets the other list fill up between joins. Case
                // 9 comes up about four times for each join, so joins usually move several nodes
                // at once.
                if (rng() % 4 == 0) {
                    ASSERT_EQ(F::postpend(list, other), 0);
                    // std::list::splice empties its source too, so both models stay in step with
                    // both lists.
                    model.splice(model.end(), otherModel);
                    ASSERT_EQ(F::count(other), 0u);
                    ASSERT_EQ(F::front(other), nullptr);
                    ASSERT_EQ(F::back(other), nullptr);
                }
                break;
            }
            ASSERT_EQ(this->contents(list), std::vector<void *>(model.begin(), model.end()));
        }
        std::vector<void *> visited;
        // The lambdas capture nothing, so they convert to plain function pointers; the vector
        // travels through the user argument instead.
        ASSERT_EQ(F::forEach(
                      list, [](void *d, void *u) { static_cast<std::vector<void *> *>(u)->push_back(d); },
                      &visited),
                  0);
        EXPECT_EQ(visited, std::vector<void *>(model.begin(), model.end()));
        std::vector<void *> destroyed;
        // Destruction must pass every datum to the callback in list order, and returns null so
        // that a caller can assign the result to its pointer.
        EXPECT_EQ(F::destruct(
                      list, [](void *d, void *u) { static_cast<std::vector<void *> *>(u)->push_back(d); },
                      &destroyed),
                  nullptr);
        EXPECT_EQ(destroyed, visited);
        // The second list may still hold nodes here; with no callback they are dropped without
        // anyone being told.
        EXPECT_EQ(F::destruct(other, nullptr, nullptr), nullptr);
    }
    // The only refusals in the rounds are removals from an empty list, and this shows that they
    // write no message.
    EXPECT_TRUE(this->lines().empty());
}

TYPED_TEST(ListTest, RefusalsAndTheirMessages)
{
    using F = TypeParam;
    auto *anon = F::construct(nullptr);
    auto *named = F::construct("peers");
    EXPECT_EQ(F::name(anon), nullptr);
    EXPECT_STREQ(F::name(named), "peers");
    int x = 0;

    EXPECT_EQ(F::insertBack(anon, nullptr), -1);
    EXPECT_EQ(F::insertFront(named, nullptr), -1);
    EXPECT_EQ(F::insertBack(named, &x), 0);
    // The node is checked before the data.
    EXPECT_EQ(F::insertBefore(named, nullptr, nullptr), -1);
    EXPECT_EQ(F::insertAfter(anon, nullptr, &x), -1);
    EXPECT_EQ(F::insertAfter(named, F::front(named), nullptr), -1);
    EXPECT_EQ(this->contents(named), std::vector<void *>{&x});
    EXPECT_EQ(this->contents(anon), std::vector<void *>{});
    // Five refusals give five lines in call order, and the successful insertBack gives none. The
    // insertFront refusal carries no list name although its list has one, and a null name prints
    // as <anonymous>.
    EXPECT_EQ(this->lines(), (std::vector<std::string>{
                         "2:list <anonymous>: data == NULL\n",
                         "2:data == NULL\n",
                         "2:list peers: listIterator == NULL\n",
                         "2:list <anonymous>: listIterator == NULL\n",
                         "2:list peers: data == NULL\n",
                     }));

    // Removing from an empty list leaves the caller's pointer untouched.
    void *keep = &x;
    EXPECT_EQ(F::removeFront(anon, &keep), -1);
    EXPECT_EQ(F::removeBack(anon, &keep), -1);
    EXPECT_EQ(keep, &x);

    // Below the level word nothing is written.
    this->trace.clear();
    // Writes to the very word the fixture set up. The call must still return -1: the level decides
    // only whether the message appears.
    F::level().store(ZO_PRINTER_NOTICE);
    EXPECT_EQ(F::insertFront(named, nullptr), -1);
    EXPECT_TRUE(this->lines().empty());

    F::destruct(anon, nullptr, nullptr);
    F::destruct(named, nullptr, nullptr);
    EXPECT_EQ(F::destruct(nullptr, nullptr, nullptr), nullptr);
}

TYPED_TEST(ListTest, RemoveAtTheEdgesAndPostpendOfEmptyLists)
{
    using F = TypeParam;
    int a = 1, b = 2, c = 3;
    auto *list = F::construct("three");
    F::insertBack(list, &a);
    F::insertBack(list, &b);
    F::insertBack(list, &c);

    // Only its address matters. Starting after at a non-null value proves that remove wrote the
    // null itself when the last node had no successor.
    typename F::N sentinel{};
    typename F::N *before = nullptr, *after = &sentinel;
    void *got = nullptr;
    EXPECT_EQ(F::remove(list, F::back(list), &got, &before, &after), 0);
    EXPECT_EQ(got, &c);
    EXPECT_EQ(after, nullptr);
    // The old neighbour must also be the new end of the list, with its next link cleared.
    EXPECT_EQ(before, F::back(list));
    EXPECT_EQ(F::next(F::back(list)), nullptr);
    EXPECT_EQ(this->contents(list), (std::vector<void *>{&a, &b}));

    auto *empty = F::construct("empty");
    EXPECT_EQ(F::postpend(list, empty), 0);
    EXPECT_EQ(this->contents(list), (std::vector<void *>{&a, &b}));
    // Joining onto an empty list has to set its front as well as its back, and must leave the
    // source empty but usable.
    EXPECT_EQ(F::postpend(empty, list), 0);
    EXPECT_EQ(this->contents(empty), (std::vector<void *>{&a, &b}));
    EXPECT_EQ(this->contents(list), std::vector<void *>{});
    EXPECT_STREQ(F::name(list), "three");  // the emptied list keeps its name

    // Null out pointers mean the caller does not want the value. Of a and b only a is left, so the
    // next line removes a sole node, and both ends must become null.
    F::removeBack(empty, nullptr);
    EXPECT_EQ(F::remove(empty, F::front(empty), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(this->contents(empty), std::vector<void *>{});
    EXPECT_EQ(F::front(empty), nullptr);
    F::destruct(list, nullptr, nullptr);
    F::destruct(empty, nullptr, nullptr);
}

// A node removed twice was freed by the first removal; the second must be
// refused without reading it (the sanitizer build would catch a read).
TYPED_TEST(ListTest, RemovingAFreedNodeIsRefused)
{
    using F = TypeParam;
    int a = 1, b = 2;
    auto *list = F::construct("twice");
    F::insertBack(list, &a);
    F::insertBack(list, &b);
    // Keeps the address beyond the node's life. From the first removal on it may be passed and
    // compared, but not followed.
    auto *stale = F::front(list);
    EXPECT_EQ(F::remove(list, stale, nullptr, nullptr, nullptr), 0);
    void *got = nullptr;
    EXPECT_EQ(F::remove(list, stale, &got, nullptr, nullptr), -1);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(this->contents(list), std::vector<void *>{&b});
    // A single line shows that the first removal was silent and that only the second was refused.
    EXPECT_EQ(this->lines(), std::vector<std::string>{"2:list twice: node not in list\n"});
    F::destruct(list, nullptr, nullptr);
}

// A plain TEST, since it needs no fixture and names its functions directly. Null in gives null
// out, or a count of zero.
TEST(BaseList, AccessorsAcceptNull)
{
    EXPECT_EQ(__ListNumElements(nullptr), 0u);
    EXPECT_EQ(__ListName(nullptr), nullptr);
    EXPECT_EQ(__ListFront(nullptr), nullptr);
    EXPECT_EQ(__ListBack(nullptr), nullptr);
    EXPECT_EQ(__ListNext(nullptr), nullptr);
    EXPECT_EQ(__ListPrev(nullptr), nullptr);
    EXPECT_EQ(__ListGetData(nullptr), nullptr);
    int x = 0;
    EXPECT_EQ(__ListFind(nullptr, &x), nullptr);
    EXPECT_EQ(__ListFrontGetData(nullptr), nullptr);
    EXPECT_EQ(__ListBackGetData(nullptr), nullptr);
    EXPECT_EQ(zoListGetData(nullptr), nullptr);
}

}  // namespace
