/*
 * Tests the set tree and its memory counters through their public functions: names, attribute
 * keys, use counts, removal, iteration, search, cloning, traversal and the usage table. A typical
 * test builds a small tree, changes it, and compares the stored keys, the visible names and the
 * use counts. A set starts with a count of 0 and belongs to its creator; a parent that takes it
 * adds one use and frees it with the last one, so the tests do not free attached children. A
 * detached child goes back to the test. Where a refusal must be traced, TraceCapture collects the
 * text.
 */
#include "mechs/set/zo_set.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "mechs/set/set_test_util.h"
#include "mechs/set/zo_set_mem.h"

namespace {

using Strings = std::vector<std::string>;

// In these cases tab, line feed and carriage return are kept, other bytes below 0x20 and the byte
// 0x7f become one underscore each, and bytes from 0x80 up pass through, so UTF-8 text survives.
// The length of the name never changes.
TEST(ZoSetNames, ControlBytesAreStoredAsUnderscore)
{
    // The first literal is written in two pieces because a hex escape swallows every hex digit
    // after it, and the letter b is one.
    const struct {
        std::string given;
        std::string stored;
    } cases[] = {
        {"a\x01" "b", "a_b"},
        {"\x1b[0m", "_[0m"},
        {"del\x7f", "del_"},
        {"\x1f\x02", "__"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
        {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},
        {"", ""},
        // Long names: clean words, words with one byte to replace, a tail.
        {"interface eth0 uplink\x7f rack 12\x03 port 7 \xe2\x80\x94 end\x1f!",
         "interface eth0 uplink_ rack 12_ port 7 \xe2\x80\x94 end_!"},
        {"0123456789abcdef\x01\x02\x03\x04\x05\x06\x07\x08~~~~~~~~",
         "0123456789abcdef________~~~~~~~~"},
    };
    for (const auto &c : cases) {
        SetPtr set(zoSetConstruct(c.given.c_str(), 0));
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(std::string(zoSetName(set.get())), c.stored) << c.given;
        // The setter must clean a name exactly as the constructor did, so the same input is sent
        // through both.
        ASSERT_EQ(zoSetSetName(set.get(), c.given.c_str()), 0);
        EXPECT_EQ(std::string(zoSetName(set.get())), c.stored) << c.given;
    }
}

// The size is an upper limit, not a length to be trusted blindly: copying ends at the limit or at
// the first NUL, whichever comes first.
TEST(ZoSetNames, SetNameWithSizeCopiesAPrefixEndingAtANul)
{
    SetPtr set(zoSetConstruct(nullptr, 0));
    EXPECT_EQ(zoSetName(set.get()), nullptr);
    // Four bytes cover a, b, c and the control byte, which is stored as an underscore; "def" lies
    // beyond the limit.
    EXPECT_EQ(zoSetSetNameWithSize(set.get(), "abc\x01" "def", 4), 0);
    EXPECT_STREQ(zoSetName(set.get()), "abc_");
    const char withNul[] = {'x', 'y', '\0', 'z'};
    EXPECT_EQ(zoSetSetNameWithSize(set.get(), withNul, 4), 0);
    EXPECT_STREQ(zoSetName(set.get()), "xy");
    // A size of zero or below means no limit, so the whole string is taken.
    EXPECT_EQ(zoSetSetNameWithSize(set.get(), "whole", 0), 0);
    EXPECT_STREQ(zoSetName(set.get()), "whole");
    EXPECT_EQ(zoSetSetNameWithSize(set.get(), "whole", -3), 0);
    EXPECT_STREQ(zoSetName(set.get()), "whole");
    // A null name removes the stored one, and the getter is back to null as it was for the set
    // built without a name.
    EXPECT_EQ(zoSetSetName(set.get(), nullptr), 0);
    EXPECT_EQ(zoSetName(set.get()), nullptr);
    EXPECT_EQ(zoSetSetNameWithSize(nullptr, "a", 1), -1);
    EXPECT_EQ(zoSetName(nullptr), nullptr);
}

// With a second argument of 1 a backslash is dropped and the byte after it is kept, so an escaped
// backslash leaves one behind. A lone backslash at the end simply disappears.
TEST(ZoSetNames, Construct2RemovesEscapesAfterCleaning)
{
    const struct {
        const char *given;
        const char *stored;
    } cases[] = {
        {"a\\\"b", "a\"b"}, {"a\\\\b", "a\\b"}, {"\\x", "x"}, {"end\\", "end"}, {"\\\x01", "_"},
    };
    for (const auto &c : cases) {
        SetPtr set(zoSetConstruct2(c.given, 1));
        EXPECT_STREQ(zoSetName(set.get()), c.stored) << c.given;
    }
    // With 0 the backslash is ordinary text and stays.
    SetPtr kept(zoSetConstruct2("a\\b", 0));
    EXPECT_STREQ(zoSetName(kept.get()), "a\\b");
}

// One counter per set feeds both kinds of generated key. An anonymous member uses the current
// number and then raises it; a duplicate raises it first and uses the result; a key that is still
// free leaves it alone.
TEST(ZoSetAttrs, SuffixNumberingOfDuplicatesAndAnonymousMembers)
{
    SetPtr set(zoSetConstruct("s", 0));
    ASSERT_EQ(zoSetAppendSet(set.get(), nullptr, zoSetConstruct("1", 0)), 0);
    ASSERT_EQ(zoSetAppend(set.get(), "a", "2"), 0);
    ASSERT_EQ(zoSetAppend(set.get(), "a", "3"), 0);
    ASSERT_EQ(zoSetAppendSet(set.get(), nullptr, zoSetConstruct("4", 0)), 0);
    ASSERT_EQ(zoSetAppend(set.get(), "a", "5"), 0);
    // Traced from 0: the first anonymous child takes 0 and leaves 1, "a" is free, the second "a"
    // raises to 2, the next anonymous child takes 2 and leaves 3, and the last "a" raises to 4.
    EXPECT_EQ(storedKeys(set.get()), (Strings{"noname$$_0", "a", "a$$_2", "noname$$_2", "a$$_4"}));
    // The visible name is the stored key without its suffix, and empty for anonymous members.
    EXPECT_EQ(visibleNames(set.get()), (Strings{"", "a", "a", "", "a"}));
    EXPECT_EQ(suffixCounterOf(set.get()), 4u);

    // Removal never lowers the counter: a number is not handed out twice.
    ASSERT_EQ(zoSetRemove(set.get(), "a$$_4"), 0);
    ASSERT_EQ(zoSetAppend(set.get(), "a", "6"), 0);
    EXPECT_EQ(storedKeys(set.get()).back(), "a$$_5");

    // Counting goes by visible name: "a", "a$$_2" and "a$$_5" make three. An empty name counts the
    // anonymous members and null counts everything.
    EXPECT_EQ(zoSetNAttrs(set.get(), "a"), 3);
    EXPECT_EQ(zoSetNAttrs(set.get(), ""), 2);
    EXPECT_EQ(zoSetNAttrs(set.get(), nullptr), 5);
    // Look-up, unlike counting, needs the exact stored key, so plain "a" gives the first of the
    // three.
    EXPECT_STREQ(zoSetGetName(set.get(), "a"), "2");
    EXPECT_STREQ(zoSetGetName(set.get(), "a$$_2"), "3");
    EXPECT_STREQ(zoSetGetName(set.get(), "noname$$_0"), "1");
}

// The first append to a set without attributes and the second one, which meets an existing key,
// must follow the same numbering rules as in a larger set.
TEST(ZoSetAttrs, AppendTwiceToAFreshSet)
{
    SetPtr set(zoSetConstruct(nullptr, 0));
    ZoSet *first = zoSetConstruct("1", 0);
    ASSERT_EQ(zoSetAppendSet(set.get(), "k", first), 0);
    ASSERT_EQ(zoSetAppend(set.get(), "k", "2"), 0);
    EXPECT_EQ(storedKeys(set.get()), (Strings{"k", "k$$_1"}));
    EXPECT_EQ(visibleNames(set.get()), (Strings{"k", "k"}));
    // The duplicate gets the changed key, so the plain key keeps pointing at the child that came
    // first.
    EXPECT_EQ(zoSetGet(set.get(), "k"), first);
    EXPECT_EQ(zoSetNAttrs(set.get(), "k"), 2);
    EXPECT_EQ(zoSetNAttrs(set.get(), nullptr), 2);
    // The parent's hold is the only use; the pointer kept in this test does not count.
    EXPECT_EQ(zoSetRefCount(first), 1);

    SetPtr anon(zoSetConstruct(nullptr, 0));
    ASSERT_EQ(zoSetAppendSet(anon.get(), nullptr, zoSetConstruct("x", 0)), 0);
    EXPECT_EQ(storedKeys(anon.get()), (Strings{"noname$$_0"}));
    EXPECT_EQ(visibleNames(anon.get()), (Strings{""}));
}

// The mark "$$_" has no protection against callers who write it themselves: such a key is cut at
// the mark when shown and counted, but is found only under its full text.
TEST(ZoSetAttrs, CallerKeysHoldingTheMarkAreSeenCutAndFoundOnlyExactly)
{
    SetPtr set(zoSetConstruct(nullptr, 0));
    ASSERT_EQ(zoSetInsert(set.get(), "x$$_y", "v"), 0);
    ASSERT_EQ(zoSetInsert(set.get(), "noname$$_zz", "w"), 0);
    EXPECT_EQ(visibleNames(set.get()), (Strings{"x", ""}));
    // The member is visible as "x", yet no key "x" is stored.
    EXPECT_EQ(zoSetGet(set.get(), "x"), nullptr);
    EXPECT_STREQ(zoSetGetName(set.get(), "x$$_y"), "v");
    EXPECT_EQ(zoSetNAttrs(set.get(), "x"), 1);

    // A generated anonymous key that a caller already used gets a suffix.
    SetPtr taken(zoSetConstruct(nullptr, 0));
    ASSERT_EQ(zoSetAppend(taken.get(), "noname$$_0", "mine"), 0);
    ASSERT_EQ(zoSetAppendSet(taken.get(), nullptr, zoSetConstruct("anon", 0)), 0);
    // The generated "noname$$_0" raises the counter to 1 and then meets the caller's key; treating
    // it as a duplicate raises the counter to 2, which becomes the second suffix.
    EXPECT_EQ(storedKeys(taken.get()), (Strings{"noname$$_0", "noname$$_0$$_2"}));
    EXPECT_STREQ(zoSetGetName(taken.get(), "noname$$_0"), "mine");
}

// After 0xFFFFFF the counter starts again at 0 and must not spill into the bits beside it.
TEST(ZoSetAttrs, SuffixCounterWrapsAt24Bits)
{
    SetPtr set(zoSetConstruct(nullptr, 0));
    ASSERT_EQ(zoSetAppend(set.get(), "k", "0"), 0);
    // Puts the counter, held in the upper 24 bits, two steps before its wrap and keeps the low
    // eight bits as they are. Reaching this point by appending would take millions of calls.
    set->counts = (set->counts & 0xFF) | (0xFFFFFEu << 8);
    ASSERT_EQ(zoSetAppend(set.get(), "k", "1"), 0);
    ASSERT_EQ(zoSetAppend(set.get(), "k", "2"), 0);
    ASSERT_EQ(zoSetAppendSet(set.get(), nullptr, zoSetConstruct("3", 0)), 0);
    // The first duplicate raises 0xFFFFFE to 16777215, the second wraps to 0, and the anonymous
    // child uses that 0 and leaves 1. The two keys ending in 0 do not clash because their stems
    // differ.
    EXPECT_EQ(storedKeys(set.get()), (Strings{"k", "k$$_16777215", "k$$_0", "noname$$_0"}));
    EXPECT_EQ(suffixCounterOf(set.get()), 1u);
}

// Insert, unlike append, keeps one member per key: the old child loses its use and the new one
// goes to the end of the order.
TEST(ZoSetAttrs, InsertReplacesAndMovesToTheEnd)
{
    SetPtr set(zoSetConstruct(nullptr, 0));
    ZoSet *old = zoSetConstruct("old", 0);
    zoSetUse(old); // keep it observable after the parent lets it go
    ASSERT_EQ(zoSetInsertSet(set.get(), "k", old), 0);
    ASSERT_EQ(zoSetInsert(set.get(), "other", "o"), 0);
    // One use is the parent's and one was taken by the test above.
    EXPECT_EQ(zoSetRefCount(old), 2);
    ASSERT_EQ(zoSetInsert(set.get(), "k", "new"), 0);
    EXPECT_EQ(storedKeys(set.get()), (Strings{"other", "k"}));
    EXPECT_STREQ(zoSetGetName(set.get(), "k"), "new");
    // Only the parent's use was dropped. Without the extra one the old child would be gone and
    // could not be asked for its count.
    EXPECT_EQ(zoSetRefCount(old), 1);
    // The test's own use must be given back first, since destroying a set that is still in use
    // does nothing.
    zoSetUnuse(old);
    EXPECT_EQ(zoSetDestruct(old), 0);

    // The very child stored under the key again stays alive and moves.
    ZoSet *same = zoSetGet(set.get(), "other");
    // Old and new child are the same object here, so giving up its only use before taking the new
    // one would free it in the middle of the call.
    ASSERT_EQ(zoSetInsertSet(set.get(), "other", same), 0);
    EXPECT_EQ(storedKeys(set.get()), (Strings{"k", "other"}));
    EXPECT_EQ(zoSetGet(set.get(), "other"), same);
    EXPECT_STREQ(zoSetName(same), "o");
    EXPECT_EQ(zoSetRefCount(same), 1);
}

// The limit applies to the name the caller passes: 1023 bytes are accepted, 1024 are not.
TEST(ZoSetAttrs, NamesOf1024BytesOrMoreAreRefused)
{
    TraceCapture capture;
    SetPtr set(zoSetConstruct(nullptr, 0));
    // The buffer is longer than both sizes tried, so it is the size argument that decides.
    std::string name(1100, 'n');
    const std::string before = name;
    ZoSet *child = zoSetConstruct("c", 0);
    EXPECT_EQ(zoSetAppendSetWithSize(set.get(), name.c_str(), child, 1024), -1);
    EXPECT_TRUE(capture.contains("attr string should not exceed ZOSET_MAX_STRING_LEN!\n"));
    // A refused child gains no use and remains the caller's, which is why the same pointer can be
    // appended again below.
    EXPECT_EQ(zoSetRefCount(child), 0);
    ASSERT_EQ(zoSetAppendSetWithSize(set.get(), name.c_str(), child, 1023), 0);
    // The name was cut by size, not by writing a NUL into the caller's buffer.
    EXPECT_EQ(name, before);
    ASSERT_EQ(zoSetAppendSetWithSize(set.get(), name.c_str(), zoSetConstruct("d", 0), 1023), 0);
    // The suffix is added after the length check, so a stored key can exceed the limit: 1023 bytes
    // and "$$_1" make 1027.
    EXPECT_EQ(storedKeys(set.get()), (Strings{std::string(1023, 'n'), std::string(1023, 'n') + "$$_1"}));
    EXPECT_EQ(visibleNames(set.get()), (Strings{std::string(1023, 'n'), std::string(1023, 'n')}));

    // The other entry points refuse long names in the same way.
    const std::string longName(1024, 'm');
    capture.clear();
    ZoSet *other = zoSetConstruct("o", 0);
    EXPECT_EQ(zoSetInsertSet(set.get(), longName.c_str(), other), -1);
    EXPECT_EQ(zoSetAppendSet(set.get(), longName.c_str(), other), -1);
    EXPECT_EQ(zoSetInsert(set.get(), longName.c_str(), "v"), -1);
    EXPECT_EQ(zoSetAppend(set.get(), longName.c_str(), "v"), -1);
    // Four refusals, one trace each, and the member count below is unchanged.
    EXPECT_EQ(capture.texts().size(), 4u);
    EXPECT_EQ(zoSetNAttrs(set.get(), nullptr), 2);
    // Both calls that were given this child refused it, so it still has to be freed here.
    zoSetDestruct(other);
}

// Separates a missing set from an empty one: counting on null gives -1, while on a leaf, which has
// no attributes, it gives 0.
TEST(ZoSetAttrs, NullArguments)
{
    EXPECT_EQ(zoSetNAttrs(nullptr, nullptr), -1);
    SetPtr leaf(zoSetConstruct("7", 0));
    EXPECT_EQ(zoSetNAttrs(leaf.get(), nullptr), 0);
    EXPECT_EQ(zoSetNAttrs(leaf.get(), "x"), 0);
    EXPECT_EQ(zoSetGet(leaf.get(), "x"), nullptr);
    EXPECT_EQ(zoSetGet(leaf.get(), nullptr), nullptr);
    EXPECT_EQ(zoSetGet(nullptr, "x"), nullptr);
    EXPECT_EQ(zoSetGetName(leaf.get(), "x"), nullptr);
    EXPECT_EQ(zoSetRemove(leaf.get(), "x"), -1);
    EXPECT_EQ(zoSetInsertSet(nullptr, "k", nullptr), -1);
    EXPECT_EQ(zoSetAppend(nullptr, "k", "v"), -1);
    EXPECT_EQ(zoSetDestruct(nullptr), -1);
    EXPECT_EQ(zoSetUse(nullptr), nullptr);
    EXPECT_EQ(zoSetIterConstruct(nullptr, nullptr), nullptr);
    EXPECT_EQ(zoSetRemoveSet(nullptr, leaf.get()), -1);
    EXPECT_EQ(zoSetDetachSet(leaf.get(), nullptr), -1);
    // The output pointer starts out non-null so that the check below proves the failing call
    // cleared it.
    ZoSet *copy = leaf.get();
    EXPECT_EQ(zoSetClone(nullptr, &copy, 0), -1);
    EXPECT_EQ(copy, nullptr);
    {
        TraceCapture capture;
        // The null count is answered with -1 and also traced, hence the capture around it.
        EXPECT_EQ(zoSetRefCount(nullptr), -1);
        EXPECT_EQ(capture.lines.size(), 1u);
    }

    // A null child is stored as such and released as nothing.
    SetPtr set(zoSetConstruct(nullptr, 0));
    EXPECT_EQ(zoSetInsertSet(set.get(), "n", nullptr), 0);
    EXPECT_EQ(zoSetNAttrs(set.get(), nullptr), 1);
    // Null is also the answer for a missing key, so only the count above shows that the member
    // exists.
    EXPECT_EQ(zoSetGet(set.get(), "n"), nullptr);
    EXPECT_EQ(zoSetRemove(set.get(), "n"), 0);
}

// A parent's use protects the child: the destroy call reports success, yet name and membership are
// untouched.
TEST(ZoSetUses, DestroyingAnAttachedChildDoesNothing)
{
    ZoSet *root = zoSetConstruct("root", 0);
    ZoSet *child = zoSetConstruct("child", 0);
    ASSERT_EQ(zoSetAppendSet(root, "c", child), 0);
    EXPECT_EQ(zoSetDestruct(child), 0);
    EXPECT_STREQ(zoSetName(child), "child");
    EXPECT_EQ(zoSetGet(root, "c"), child);
    EXPECT_EQ(zoSetDestruct(root), 0); // frees the child too (the leak check sees it)
}

// Each parent holds one use, so freeing the first only lowers the count from 2 to 1 and the second
// release frees the child.
TEST(ZoSetUses, AChildOfTwoParentsLivesUntilBothAreGone)
{
    ZoSet *a = zoSetConstruct("a", 0);
    ZoSet *b = zoSetConstruct("b", 0);
    ZoSet *shared = zoSetConstruct("shared", 0);
    ASSERT_EQ(zoSetAppendSet(a, "s", shared), 0);
    ASSERT_EQ(zoSetAppendSet(b, "s", shared), 0);
    EXPECT_EQ(zoSetRefCount(shared), 2);
    zoSetDestruct(a);
    EXPECT_EQ(zoSetRefCount(shared), 1);
    EXPECT_STREQ(zoSetName(shared), "shared");
    zoSetDestruct(b);
}

// A set can be held at most 127 times at once. The attempt beyond that must fail without touching
// either the new parent or the count.
TEST(ZoSetUses, The128thParentIsRefused)
{
    ZoSet *shared = zoSetConstruct("shared", 0);
    // Owns all the parents, so that one clear at the end releases every use of the shared child.
    std::vector<SetPtr> parents;
    for (int i = 0; i < ZOSET_MAX_USES; i++) {
        parents.emplace_back(zoSetConstruct(nullptr, 0));
        ASSERT_EQ(zoSetAppendSet(parents.back().get(), "s", shared), 0) << i;
    }
    EXPECT_EQ(zoSetRefCount(shared), 127);
    SetPtr extra(zoSetConstruct(nullptr, 0));
    {
        TraceCapture capture;
        EXPECT_EQ(zoSetAppendSet(extra.get(), "s", shared), -1);
        EXPECT_EQ(capture.lines.size(), 1u);
    }
    EXPECT_EQ(zoSetNAttrs(extra.get(), nullptr), 0);
    EXPECT_EQ(zoSetRefCount(shared), 127);
    parents.clear(); // the last parent frees the shared child
}

// The tree is root over mid, with grand and a leaf "h" below mid. Remove descends to any level,
// detach compares direct children only, and neither accepts the root itself.
TEST(ZoSetRemoval, RemoveSetSearchesTheSubtreeDetachLooksAtChildrenOnly)
{
    SetPtr root(zoSetConstruct("root", 0));
    ZoSet *mid = zoSetConstruct("mid", 0);
    ZoSet *grand = zoSetConstruct("grand", 0);
    ASSERT_EQ(zoSetAppendSet(root.get(), "m", mid), 0);
    ASSERT_EQ(zoSetAppendSet(mid, "g", grand), 0);
    ASSERT_EQ(zoSetAppend(mid, "h", "x"), 0);

    // The 0 does not mean that something was detached: grand is not a direct child, and the count
    // and its use stay as they were.
    EXPECT_EQ(zoSetDetachSet(root.get(), grand), 0);
    EXPECT_EQ(zoSetNAttrs(mid, nullptr), 2);
    EXPECT_EQ(zoSetRefCount(grand), 1);

    // This drops the last use of grand and frees it, so the pointer must not be used from here on.
    EXPECT_EQ(zoSetRemoveSet(root.get(), grand), 0);
    EXPECT_EQ(storedKeys(mid), (Strings{"h"}));
    SetPtr stranger(zoSetConstruct("stranger", 0));
    EXPECT_EQ(zoSetRemoveSet(root.get(), stranger.get()), -1);

    {
        TraceCapture capture;
        EXPECT_EQ(zoSetRemoveSet(root.get(), root.get()), -1);
        EXPECT_EQ(zoSetDetachSet(root.get(), root.get()), -1);
        EXPECT_EQ(capture.texts(), (Strings{"cannot remove root set\n", "cannot remove root set\n"}));
    }

    // Detaching a direct child hands it to the caller.
    EXPECT_EQ(zoSetDetachSet(root.get(), mid), 0);
    EXPECT_EQ(zoSetNAttrs(root.get(), nullptr), 0);
    // Detach lowers the count without freeing, even at 0. Remove would have freed mid.
    EXPECT_EQ(zoSetRefCount(mid), 0);
    // With mid no longer in the tree the two calls differ: remove reports -1 for a set it cannot
    // find, detach still returns 0.
    EXPECT_EQ(zoSetRemoveSet(root.get(), mid), -1);
    EXPECT_EQ(zoSetDetachSet(root.get(), mid), 0);
    zoSetDestruct(mid);

    SetPtr leaf(zoSetConstruct("leaf", 0));
    // Detach fails on a set that never had an attribute, whereas the emptied root above gave 0.
    EXPECT_EQ(zoSetDetachSet(leaf.get(), stranger.get()), -1);
}

// The name given to the constructor filters only in those calls that also ask for the member's
// name.
TEST(ZoSetIteration, FilterAppliesOnlyWhenANameIsAskedFor)
{
    SetPtr set(zoSetConstruct(nullptr, 0));
    zoSetAppend(set.get(), "a", "1");
    zoSetAppend(set.get(), "b", "2");
    zoSetAppend(set.get(), "a", "3");
    ZoSetIter *it = zoSetIterConstruct(set.get(), "a");
    ASSERT_NE(it, nullptr);
    const char *name;
    ZoSet *child;
    Strings seen;
    // Matching is by visible name, so the second "a" is delivered although its stored key carries
    // a suffix.
    while (zoSetIterNext(it, &name, &child) == 0) {
        seen.push_back(std::string(name) + "=" + zoSetName(child));
    }
    EXPECT_EQ(seen, (Strings{"a=1", "a=3"}));
    EXPECT_EQ(child, nullptr);
    zoSetIterDestruct(it);

    it = zoSetIterConstruct(set.get(), "a");
    seen.clear();
    // With null in place of the name pointer the filter "a" is ignored and "b" comes through too.
    while (zoSetIterNext(it, nullptr, &child) == 0) {
        seen.push_back(zoSetName(child));
    }
    EXPECT_EQ(seen, (Strings{"1", "2", "3"}));
    zoSetIterDestruct(it);

    SetPtr leaf(zoSetConstruct("leaf", 0));
    // An iterator on the stack is set up by zoSetIterInit, which returns its address, and needs no
    // destruct call.
    ZoSetIter local;
    ASSERT_EQ(zoSetIterInit(leaf.get(), nullptr, &local), &local);
    // A non-null start value shows that reaching the end resets the child pointer.
    child = leaf.get();
    EXPECT_EQ(zoSetIterNext(&local, &name, &child), -1);
    EXPECT_EQ(child, nullptr);
}

// Two sets are called "target", one three levels down under "first" and one directly below the
// root, so the result tells in which order and how deep the search went.
TEST(ZoSetSearch, LimitedFindOrderAndDepth)
{
    SetPtr root(zoSetConstruct("root", 0));
    ZoSet *first = zoSetConstruct("first", 0);
    ZoSet *deep = zoSetConstruct("target", 0);
    ZoSet *inner = zoSetConstruct("inner", 0);
    zoSetAppendSet(inner, "t", deep);
    zoSetAppendSet(first, "i", inner);
    zoSetAppendSet(root.get(), "f", first);
    ZoSet *second = zoSetConstruct("target", 0);
    zoSetAppendSet(root.get(), "s", second);
    zoSetAppend(root.get(), "p", "prefix-match");

    // Limit 0 looks at direct children only; each step more opens one further level.
    EXPECT_EQ(zoSetLimitedFind(root.get(), "target", 0), second);
    EXPECT_EQ(zoSetLimitedFind(root.get(), "inner", 0), nullptr);
    EXPECT_EQ(zoSetLimitedFind(root.get(), "inner", 1), inner);
    EXPECT_EQ(zoSetLimitedFind(root.get(), "target", 1), second);
    // The search goes down a branch before it moves to the next sibling: once the limit reaches
    // the deep target, it is found ahead of the shallow one.
    EXPECT_EQ(zoSetLimitedFind(root.get(), "target", 2), deep);
    EXPECT_EQ(zoSetFind(root.get(), "target"), deep);
    // A search by name never returns its own starting set.
    EXPECT_EQ(zoSetFind(root.get(), "root"), nullptr);
    // Only the first 7 bytes, "prefix-", are compared, and there the two names agree.
    EXPECT_EQ(zoSetLimitedFindWithSize(root.get(), "prefix-other", 0, 7), zoSetGet(root.get(), "p"));
    // A negative limit searches the whole tree, like zoSetFind.
    EXPECT_EQ(zoSetLimitedFindWithSize(root.get(), "targ", -1, 4), deep);

    // The search for a given object does include the starting set, and it compares identity, not
    // names.
    EXPECT_EQ(zoSetFindSet(root.get(), root.get()), root.get());
    EXPECT_EQ(zoSetFindSet(root.get(), deep), deep);
    SetPtr stranger(zoSetConstruct("target", 0));
    EXPECT_EQ(zoSetFindSet(root.get(), stranger.get()), nullptr);
    EXPECT_EQ(zoSetFindSet(first, second), nullptr);
}

// A clone must match in order, stored keys and suffix counter, while its use counts start afresh
// from its own parents.
TEST(ZoSetClone, DeepCopyKeepsKeysAndCounterWithCountsOfOne)
{
    SetPtr source(buildQueryExample());
    ZoSet *shared = zoSetConstruct("shared", 0);
    zoSetAppendSet(source.get(), "s1", shared);
    zoSetAppendSet(source.get(), "s2", shared);
    ZoSet *raw = nullptr;
    ASSERT_EQ(zoSetClone(source.get(), &raw, 0), 0);
    SetPtr copy(raw);
    std::string why;
    EXPECT_TRUE(sameTree(source.get(), copy.get(), &why)) << why;
    EXPECT_EQ(storedKeys(copy.get()),
              (Strings{"device", "path", "item", "item$$_1", "noname$$_1", "s1", "s2"}));
    // The counter is copied along with the keys, so a later append to the copy cannot generate one
    // that is already taken.
    EXPECT_EQ(suffixCounterOf(copy.get()), 2u);
    // The copy has no parent yet, so it belongs to the caller.
    EXPECT_EQ(zoSetRefCount(copy.get()), 0);
    ZoSet *s1 = zoSetGet(copy.get(), "s1");
    ZoSet *s2 = zoSetGet(copy.get(), "s2");
    EXPECT_NE(s1, s2); // a shared child is copied twice
    EXPECT_EQ(zoSetRefCount(s1), 1);
    EXPECT_EQ(zoSetRefCount(s2), 1);

    // A set whose attributes were all removed copies without a table.
    SetPtr emptied(zoSetConstruct("e", 0));
    zoSetAppend(emptied.get(), "k", "v");
    zoSetAppend(emptied.get(), "k", "w");
    zoSetRemove(emptied.get(), "k");
    zoSetRemove(emptied.get(), "k$$_1");
    ASSERT_EQ(zoSetClone(emptied.get(), &raw, 0), 0);
    SetPtr emptyCopy(raw);
    EXPECT_EQ(emptyCopy->attrs, nullptr);
    // The source's counter stood at 1 after "k$$_1"; with nothing left to copy, the clone begins
    // at 0.
    EXPECT_EQ(suffixCounterOf(emptyCopy.get()), 0u);

    // A null child cannot be copied.
    SetPtr withNull(zoSetConstruct("n", 0));
    zoSetInsertSet(withNull.get(), "x", nullptr);
    // Points at a real set beforehand, so a null afterwards can only come from the failed clone.
    raw = withNull.get();
    EXPECT_EQ(zoSetClone(withNull.get(), &raw, 0), -1);
    EXPECT_EQ(raw, nullptr);
}

// One recorded callback. In the expected lists event 2 is the entering call and event 3 the
// leaving one.
struct Visit {
    std::string name;
    int depth;
    int event;
    bool operator==(const Visit &) const = default;
};

// Notes each call, writing "-" for a null set or one without a name. It asks for more until 100
// visits are stored, so a walk that never ended would still stop.
int record(ZoSet *set, int depth, int event, void *user)
{
    auto *visits = static_cast<std::vector<Visit> *>(user);
    visits->push_back({set != nullptr && zoSetName(set) != nullptr ? zoSetName(set) : "-", depth,
                       event});
    return visits->size() < 100 ? 1 : 0;
}

// A set without an attribute table gets the entering call alone; one with a table also gets a
// leaving call after its children.
TEST(ZoSetTraverse, EnterAndLeaveCalls)
{
    std::vector<Visit> visits;
    SetPtr leaf(zoSetConstruct("leaf", 0));
    EXPECT_EQ(zoSetTraverse(leaf.get(), 0, record, &visits), 1);
    EXPECT_EQ(visits, (std::vector<Visit>{{"leaf", 0, 2}}));

    SetPtr set(zoSetConstruct("set", 0));
    zoSetAppend(set.get(), "c", "child");
    visits.clear();
    EXPECT_EQ(zoSetTraverse(set.get(), 0, record, &visits), 1);
    EXPECT_EQ(visits, (std::vector<Visit>{{"set", 0, 2}, {"child", 1, 2}, {"set", 0, 3}}));

    // An emptied table still gets its leaving call; a null child gets an
    // entering call of its own.
    zoSetRemove(set.get(), "c");
    zoSetInsertSet(set.get(), "n", nullptr);
    visits.clear();
    {
        TraceCapture capture;
        // The starting depth is the caller's: the set reports 5 and its child 6.
        EXPECT_EQ(zoSetTraverse(set.get(), 5, record, &visits), 1);
        EXPECT_EQ(capture.texts(), (Strings{"Cannot access set 00000000\n"}));
    }
    EXPECT_EQ(visits, (std::vector<Visit>{{"set", 5, 2}, {"-", 6, 2}, {"set", 5, 3}}));
    zoSetRemove(set.get(), "n");
    visits.clear();
    EXPECT_EQ(zoSetTraverse(set.get(), 0, record, &visits), 1);
    // The last member is gone but the table remains, so the leaving call still comes.
    EXPECT_EQ(visits, (std::vector<Visit>{{"set", 0, 2}, {"set", 0, 3}}));

    // A zero from the callback stops the walk at once.
    SetPtr query(buildQueryExample());
    int calls = 0;
    auto stopAtThird = [](ZoSet *, int, int, void *user) {
        return ++*static_cast<int *>(user) < 3 ? 1 : 0;
    };
    // The third call returns 0, so no fourth is made and the walk itself returns 0.
    EXPECT_EQ(zoSetTraverse(query.get(), 0, stopAtThird, &calls), 0);
    EXPECT_EQ(calls, 3);

    EXPECT_EQ(zoSetAssertDepth(query.get(), 3), 0);
    EXPECT_EQ(zoSetAssertDepth(nullptr, 3), -1);
}

// Books known amounts and compares the rows with the printed text, then resets the table.
TEST(ZoSetMem, TableNamesCountersAndReport)
{
    const ZoSetMemUsage *table = zoSetMemGetUsageTable();
    // The table is shared by the whole process, so counts left by earlier tests must be zeroed
    // first.
    zoSetMemInit();
    EXPECT_STREQ(table[0].name, "simple hash element");
    EXPECT_STREQ(table[7].name, "set name");
    EXPECT_STREQ(table[9].name, "total");
    {
        TraceCapture capture;
        zoSetMemPrintNotice();
        // No row has an allocation yet, which leaves only the heading.
        EXPECT_EQ(capture.texts(), (Strings{"Set memory usage detail:\n"}));
    }
    zoSetMemAlloc(ZOSET_MEM_SET, 3, 24);
    zoSetMemAlloc(ZOSET_MEM_SET_NAME, 2, 10);
    zoSetMemFree(ZOSET_MEM_SET, 1, 24);
    // 3 objects of 24 bytes give a peak of 72; freeing one leaves 2 objects and 48 bytes.
    EXPECT_EQ(std::tie(table[1].allocs, table[1].frees, table[1].inUse, table[1].peakInUse,
                       table[1].bytesInUse, table[1].peakBytesInUse),
              std::make_tuple(3u, 1u, 2u, 3u, 48u, 72u));
    // The total adds both categories: 72 + 20 = 92 bytes at the peak, 92 - 24 = 68 after the free.
    EXPECT_EQ(std::tie(table[9].allocs, table[9].frees, table[9].inUse, table[9].peakInUse,
                       table[9].bytesInUse, table[9].peakBytesInUse),
              std::make_tuple(5u, 1u, 4u, 5u, 68u, 92u));
    {
        // The info report needs the level raised; the old value is put back before the checks, so
        // a failing assertion cannot leave it changed.
        const uint32_t level = setLinkSupport_level.exchange(ZO_PRINTER_INFO);
        TraceCapture capture;
        zoSetMemPrintInfo();
        setLinkSupport_level = level;
        // The whole report arrives as one trace message, not one per row.
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0].level, ZO_PRINTER_INFO);
        EXPECT_EQ(capture.lines[0].text,
                  "Set memory usage detail:\n"
                  "                 set:        2         48(B)        3         72(B)          3          1\n"
                  "            set name:        2         20(B)        2         20(B)          2          0\n"
                  "               total:        4         68(B)        5         92(B)          5          1\n");
    }
    // Removes the invented bookings, so later reports do not include them.
    zoSetMemInit();
    EXPECT_EQ(table[9].allocs, 0u);
}

} // namespace
