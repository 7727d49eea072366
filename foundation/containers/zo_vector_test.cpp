/*
 * Exercises the vector through its public calls and also reads the capacity field directly,
 * because growth and shrinking are part of what is checked. The first test covers positions and
 * refusals, the second the capacity rule, the third disposal, walking and sorting. Most elements
 * are addresses of static chars, so letters spell out the order and such vectors need a disposal
 * function that frees nothing. Trace texts are compared exactly, so rewording a message in the
 * vector breaks these tests.
 */
#include "foundation/containers/zo_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"

namespace
{

char A = 'A', B = 'B', C = 'C', X = 'X';

// Dereferences each element as a char, so it must not be used on a vector that holds null entries.
std::string contents(const ZoVector *v)
{
    std::string s;
    for (uint32_t i = 0; i < zoVectorNumElements(v); i++) {
        s.push_back(*static_cast<char *>(zoVectorGetData(v, i)));
    }
    return s;
}

// Starting from 0 the capacity goes 1, 2, 4, so the result holds three elements with one slot
// spare. The append case therefore writes in place, while the other insertions build a new array
// of the same size.
ZoVector *abc()
{
    ZoVector *v = zoVectorConstruct("abc", 0);
    zoVectorInsertBack(v, &A);
    zoVectorInsertBack(v, &B);
    zoVectorInsertBack(v, &C);
    return v;
}

// Passed to destruct so that static chars do not reach bvFree, the default when no function is
// given.
void noDispose(void *, void *) {}

} // namespace

TEST(ZoVector, InsertPositions)
{
    struct Case {
        const char *op;
        int position;
        const char *want;
    };
    const Case cases[] = {
        {"after", 0, "AXBC"},  {"after", 2, "ABCX"},  {"after", -1, "XABC"}, {"before", 1, "XABC"},
        {"before", 3, "ABXC"}, {"before", 4, "ABCX"}, {"front", 0, "XABC"},  {"back", 0, "ABCX"},
    };
    // Each case gets a fresh vector, so no insertion affects the next.
    for (const Case &c : cases) {
        ZoVector *v = abc();
        std::string op = c.op;
        int r = op == "after"    ? zoVectorInsertAfter(v, c.position, &X)
                : op == "before" ? zoVectorInsertBefore(v, static_cast<uint32_t>(c.position), &X)
                : op == "front"  ? zoVectorInsertFront(v, &X)
                                 : zoVectorInsertBack(v, &X);
        EXPECT_EQ(r, 0) << c.op << c.position;
        EXPECT_EQ(contents(v), c.want) << c.op << c.position;
        zoVectorDestruct(v, noDispose, nullptr);
    }

    // Positions outside the vector are refused and change nothing.
    LevelScope level(dsLinkSupport_level, ZO_PRINTER_WARN);
    TraceCapture capture;
    ZoVector *v = abc();
    EXPECT_EQ(zoVectorInsertAfter(v, 3, &X), -1);
    EXPECT_EQ(zoVectorInsertAfter(v, -2, &X), -1);
    EXPECT_EQ(zoVectorInsertBefore(v, 0, &X), -1);
    EXPECT_EQ(zoVectorInsertBefore(v, 5, &X), -1);
    EXPECT_EQ(contents(v), "ABC");

    void *out = nullptr;
    EXPECT_EQ(zoVectorRemove(v, 1, &out), 0);
    EXPECT_EQ(out, &B);
    EXPECT_EQ(contents(v), "AC");
    // Drops the messages from the four refused insertions above, leaving only the one expected
    // next.
    capture.clear();
    EXPECT_EQ(zoVectorRemove(v, 2, &out), -1);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"vector has 2 elements, not 2\n"});
    capture.clear();
    EXPECT_EQ(zoVectorGetData(v, 2), nullptr);
    EXPECT_EQ(zoVectorGetDataPtr(v, 2), nullptr);
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"vector has 2 elements, not 2\n",
                                                         "vector has 2 elements, not 2\n"}));
    *zoVectorGetDataPtr(v, 1) = &X;
    EXPECT_EQ(contents(v), "AX");

    // After the first element that matches.
    auto match = [](void *, void *element, void *user) { return element == user ? 0 : 1; };
    // The lambda ignores the new element and compares stored addresses with the user pointer. A
    // sits in slot 0, so B goes into slot 1; C is not stored, so the second call finds nothing.
    EXPECT_EQ(zoVectorInsertAfterData(v, match, &A, &B), 0);
    EXPECT_EQ(contents(v), "ABX");
    EXPECT_EQ(zoVectorInsertAfterData(v, match, &C, &B), -1);
    zoVectorDestruct(v, noDispose, nullptr);

    // Into an empty vector at the front.
    v = zoVectorConstruct("empty", 1);
    EXPECT_EQ(zoVectorInsertFront(v, &A), 0);
    EXPECT_EQ(contents(v), "A");
    // Still 1 because the insertion filled the existing slot; building a new array would not have
    // changed the capacity either, but doubling would.
    EXPECT_EQ(v->capacity, 1u);
    zoVectorDestruct(v, noDispose, nullptr);
}

TEST(ZoVector, GrowAndShrinkRule)
{
    ZoVector *v = zoVectorConstruct("grow", 5);
    EXPECT_STREQ(zoVectorName(v), "grow");
    // 5 rounded up to a power of two.
    EXPECT_EQ(v->capacity, 8u);
    static char items[16];
    for (int i = 0; i < 8; i++) {
        zoVectorInsertBack(v, &items[i]);
    }
    EXPECT_EQ(v->capacity, 8u);
    zoVectorInsertBack(v, &items[8]); // the ninth
    EXPECT_EQ(v->capacity, 16u);
    for (int i = 9; i < 16; i++) {
        zoVectorInsertBack(v, &items[i]);
    }
    // An insert other than at the back into a full array doubles it.
    zoVectorInsertAfter(v, 0, &X);
    // All 16 slots were taken, so the insertion doubled to 32. Removing X from slot 1 next brings
    // the count back to 16 without shrinking, as 17 is not 32 / 3.
    EXPECT_EQ(v->capacity, 32u);
    zoVectorRemove(v, 1, nullptr);

    // Removals: the capacity halves when a removal starts at capacity / 3.
    std::vector<std::pair<uint32_t, uint32_t>> seen; // count before, capacity after
    while (zoVectorNumElements(v) > 0) {
        uint32_t before = zoVectorNumElements(v);
        zoVectorRemove(v, 0, nullptr);
        seen.emplace_back(before, v->capacity);
    }
    for (auto [before, cap] : seen) {
        // The limits are the capacities divided by 3, rounded down: 32 gives 10, 16 gives 5, 8
        // gives 2 and 4 gives 1. A removal starting at 10 therefore leaves 16 slots, and the last
        // one, starting at 1, leaves 2.
        uint32_t want = before > 10 ? 32 : before > 5 ? 16 : before > 2 ? 8 : before > 1 ? 4 : 2;
        EXPECT_EQ(cap, want) << "removal starting at " << before;
    }
    // From 16: halves to 8 when a removal starts at 5, and to 4 at 2.
    ZoVector *w = zoVectorConstruct("shrink", 16);
    for (int i = 0; i < 6; i++) {
        zoVectorInsertBack(w, &items[i]);
    }
    // Starts at 6, one above the limit of 5, so the capacity stays.
    zoVectorRemove(w, 5, nullptr);
    EXPECT_EQ(w->capacity, 16u);
    zoVectorRemove(w, 4, nullptr); // starts at 5
    EXPECT_EQ(w->capacity, 8u);
    // These two start at 4 and 3, both above 8 / 3, which is 2.
    zoVectorRemove(w, 3, nullptr);
    zoVectorRemove(w, 2, nullptr);
    EXPECT_EQ(w->capacity, 8u);
    zoVectorRemove(w, 1, nullptr); // starts at 2
    EXPECT_EQ(w->capacity, 4u);
    EXPECT_EQ(zoVectorGetData(w, 0), &items[0]);
    zoVectorDestruct(w, noDispose, nullptr);
    zoVectorDestruct(v, noDispose, nullptr);
}

TEST(ZoVector, DisposeWalkAndSort)
{
    LevelScope level(dsLinkSupport_level, ZO_PRINTER_WARN);
    TraceCapture capture;
    ZoVector *v = zoVectorConstruct("owned", 2);
    EXPECT_EQ(zoVectorFrontGetData(v), nullptr);
    EXPECT_EQ(zoVectorBackGetData(v), nullptr);
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"vector->numElements == 0!\n",
                                                         "vector->numElements == 0!\n"}));
    // The ints are allocated with bvMalloc because the later delete-all passes no function and so
    // releases them with bvFree.
    const int values[] = {5, 3, 9, 1, 7, 3};
    for (int x : values) {
        auto *p = static_cast<int *>(bvMalloc(sizeof(int)));
        *p = x;
        zoVectorInsertBack(v, p);
    }
    zoVectorInsertBack(v, nullptr); // walks skip NULL entries
    int calls = 0;
    EXPECT_EQ(zoVectorForEach(v, nullptr, &calls), -1);
    EXPECT_EQ(zoVectorForEach(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(zoVectorForEach(
                  v, [](void *, void *u) { (*static_cast<int *>(u))++; }, &calls),
              0);
    // Seven entries are stored, but the null one is not visited.
    EXPECT_EQ(calls, 6);

    // Sorting with the element size callers pass from the 32-bit days still
    // moves whole pointers.
    zoVectorRemove(v, 6, nullptr);
    // The comparison receives slot addresses, hence the double dereference. The null entry in slot
    // 6 had to be removed first, or this would read through it.
    auto byValue = [](const void *a, const void *b, void *) {
        int x = **static_cast<int *const *>(a);
        int y = **static_cast<int *const *>(b);
        return x < y ? -1 : x > y ? 1 : 0;
    };
    // The second pass starts from sorted data, so it shows that a size of 4 leaves the pointers
    // whole, not that it reorders them.
    for (uint32_t size : {static_cast<uint32_t>(sizeof(void *)), 4u}) {
        ASSERT_EQ(zoVectorSort(v, byValue, size, nullptr), 0);
        std::vector<int> got;
        for (uint32_t i = 0; i < zoVectorNumElements(v); i++) {
            got.push_back(*static_cast<int *>(zoVectorGetData(v, i)));
        }
        EXPECT_EQ(got, (std::vector<int>{1, 3, 3, 5, 7, 9}));
    }
    EXPECT_EQ(*static_cast<int *>(zoVectorFrontGetData(v)), 1);
    EXPECT_EQ(*static_cast<int *>(zoVectorBackGetData(v)), 9);

    // DeleteAll frees with bvFree (no function) and keeps the array.
    uint32_t capacity = v->capacity;
    EXPECT_EQ(zoVectorDeleteAll(v, nullptr, nullptr), 0);
    EXPECT_EQ(zoVectorNumElements(v), 0u);
    EXPECT_EQ(v->capacity, capacity);
    int disposed = 0;
    zoVectorInsertBack(v, &A);
    zoVectorInsertBack(v, nullptr);
    zoVectorInsertBack(v, &B);
    // The vector now holds static chars, so a function must be given; this one only counts, and
    // the null entry is skipped, giving 2.
    EXPECT_EQ(zoVectorDestruct(
                  v, [](void *, void *u) { (*static_cast<int *>(u))++; }, &disposed),
              0);
    EXPECT_EQ(disposed, 2);
    EXPECT_EQ(zoVectorDestruct(nullptr, nullptr, nullptr), 0);
}
