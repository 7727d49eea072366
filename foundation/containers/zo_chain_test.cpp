/*
 * Tests the intrusive ring behind ZoChain and bvChain: a head link and the links embedded in
 * Member objects form one circle, and the head's null payload marks the place where a walk has
 * come round. Links are zeroed with their owner as payload before they are linked, and the chain
 * calls then only rewire them, since the Members live on the stack. Most expected orders go
 * through walk, which also proves that the prev pointers mirror the next pointers.
 */
#include "foundation/containers/zo_chain.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Member {
    int id;
    // Carries a pointer back to its own Member as payload, so a walk reaches the owner without
    // offset arithmetic.
    ZoChain link;
};

// Payload ids met on a walk from the head, checked both ways round.
std::vector<int> walk(ZoChain *head)
{
    std::vector<int> forward;
    for (ZoChain *l = zoChainNext(head); l != head; l = zoChainNext(l)) {
        forward.push_back(static_cast<Member *>(zoChainPayload(l))->id);
    }
    std::vector<int> backward;
    for (ZoChain *l = zoChainPrev(head); l != head; l = zoChainPrev(l)) {
        // Prepending turns the last-to-first visit back into head order, so the two vectors match
        // only if both directions agree.
        backward.insert(backward.begin(), static_cast<Member *>(zoChainPayload(l))->id);
    }
    EXPECT_EQ(forward, backward);
    return forward;
}

TEST(ZoChain, HeadInsertExtract)
{
    ZoChain head;
    Member m{1, {}};
    EXPECT_EQ(zoChainZero(&head, nullptr), &head);
    zoChainZero(&m.link, &m);
    EXPECT_EQ(zoChainEmpty(&head), 1);
    EXPECT_EQ(zoChainNextPayload(&head), nullptr);

    EXPECT_EQ(zoChainInsert(&head, &m.link), &head);
    EXPECT_EQ(zoChainEmpty(&head), 0);
    EXPECT_EQ(zoChainNextPayload(&head), &m);
    EXPECT_EQ(zoChainPrevPayload(&head), &m);
    EXPECT_EQ(zoChainNextPayload(&m.link), nullptr);  // back at the head

    EXPECT_EQ(zoChainExtract(&m.link), &m.link);
    EXPECT_EQ(zoChainEmpty(&head), 1);
    // The extracted link is a ring of one again and keeps its payload, so it can be linked
    // elsewhere without another zoChainZero.
    EXPECT_EQ(zoChainEmpty(&m.link), 1);

    // A lone link is left alone by both extract and isolate.
    zoChainExtract(&m.link);
    zoChainIsolate(&m.link);
    EXPECT_EQ(zoChainEmpty(&m.link), 1);
    EXPECT_EQ(zoChainPayload(&m.link), &m);
    EXPECT_EQ(zoChainEmpty(&head), 1);
}

TEST(ZoChain, InsertAfterLastKeepsInsertionOrderAndAfterHeadReverses)
{
    ZoChain tail, front;
    zoChainZero(&tail, nullptr);
    zoChainZero(&front, nullptr);
    Member a[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
    Member b[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
    for (int i = 0; i < 4; i++) {
        // The new link goes right after the first argument. The link before the head is the last
        // member, or the head itself while the chain is empty, so this appends; the next line
        // always inserts at the front.
        zoChainInsert(zoChainPrev(&tail), zoChainZero(&a[i].link, &a[i]));
        zoChainInsert(&front, zoChainZero(&b[i].link, &b[i]));
    }
    EXPECT_EQ(walk(&tail), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(walk(&front), (std::vector<int>{3, 2, 1, 0}));

    // Removing a middle member while walking: read the successor first.
    for (ZoChain *l = zoChainNext(&tail), *n; l != &tail; l = n) {
        n = zoChainNext(l);
        if (static_cast<Member *>(zoChainPayload(l))->id % 2 == 1) {
            zoChainExtract(l);
        }
    }
    EXPECT_EQ(walk(&tail), (std::vector<int>{0, 2}));

    // Transfer moves a member between chains; a lone link is simply inserted.
    zoChainTransfer(zoChainPrev(&tail), &b[0].link);
    // From 0, 2 the first transfer appends b[0], giving 0, 2, 0, and this one puts a[1] first.
    // a[1] was extracted above, so it is the lone link here.
    zoChainTransfer(&tail, &a[1].link);
    EXPECT_EQ(walk(&tail), (std::vector<int>{1, 0, 2, 0}));
    EXPECT_EQ(walk(&front), (std::vector<int>{3, 2, 1}));
}

TEST(ZoChain, SpliceByHeadsLeavesSecondHeadAmongMembers)
{
    ZoChain h1, h2;
    zoChainZero(&h1, nullptr);
    zoChainZero(&h2, nullptr);
    Member m[5] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}, {4, {}}};
    for (int i = 0; i < 2; i++) {
        zoChainInsert(zoChainPrev(&h1), zoChainZero(&m[i].link, &m[i]));
    }
    for (int i = 2; i < 5; i++) {
        zoChainInsert(zoChainPrev(&h2), zoChainZero(&m[i].link, &m[i]));
    }
    // Append chain 2 to chain 1: splice after h1's last link, then drop h2.
    ZoChain *before = zoChainSplice(zoChainPrev(&h1), &h2);
    // The rings h1, 0, 1 and h2, 2, 3, 4 are now the single ring h1, 0, 1, h2, 2, 3, 4.
    EXPECT_EQ(before, &m[4].link);  // the link that preceded h2
    EXPECT_EQ(zoChainNext(&m[1].link), &h2);
    EXPECT_EQ(zoChainNextPayload(&m[1].link), nullptr);  // the walk would stop here
    // h2 has to leave before the walk: its payload is null, and walk reads an id from each link
    // that isn't its own head.
    zoChainExtract(&h2);
    EXPECT_EQ(walk(&h1), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(zoChainEmpty(&h2), 1);

    // Splicing a lone link is an insert.
    Member x{9, {}};
    // A lone link is its own predecessor, so the splice returns x.link itself.
    EXPECT_EQ(zoChainSplice(&h1, zoChainZero(&x.link, &x)), &x.link);
    EXPECT_EQ(walk(&h1), (std::vector<int>{9, 0, 1, 2, 3, 4}));
}

TEST(BvChain, SameRulesAsZoChain)
{
    bvChain head;
    Member m[3] = {{0, {}}, {1, {}}, {2, {}}};
    bvChainZero(&head, nullptr);
    EXPECT_EQ(bvChainEmpty(&head), 1);
    for (auto &e : m) {
        bvChain *last = bvChainPrev(&head);
        // Insert returns the position it was given, not the link it added.
        EXPECT_EQ(bvChainInsert(last, bvChainZero(&e.link, &e)), last);
    }
    EXPECT_EQ(walk(&head), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(bvChainNextPayload(&head), &m[0]);
    EXPECT_EQ(bvChainPrevPayload(&head), &m[2]);
    EXPECT_EQ(bvChainPayload(bvChainNext(&head)), &m[0]);
    // Source and target may be the same chain: the last member moves to the front, 0, 1, 2
    // becoming 2, 0, 1.
    bvChainTransfer(&head, &m[2].link);
    EXPECT_EQ(walk(&head), (std::vector<int>{2, 0, 1}));
    EXPECT_EQ(bvChainExtract(&m[0].link), &m[0].link);
    bvChainIsolate(&m[0].link);
    EXPECT_EQ(walk(&head), (std::vector<int>{2, 1}));
    bvChain other;
    bvChainZero(&other, nullptr);
    // m[0] still carries the payload set at the start, which is how the walk below finds id 0.
    EXPECT_EQ(bvChainSplice(&other, &m[0].link), &m[0].link);
    EXPECT_EQ(walk(&other), (std::vector<int>{0}));
}

}  // namespace
