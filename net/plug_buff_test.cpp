/*
 * Checks the buffer descriptor rules, the ownership changes in transfers, and the order, marks and
 * cleanup of the queue. The tests compare block addresses to tell a moved buffer from a copied
 * one, and read captured trace text to see which failure path ran. Buffers come from heapBuff or
 * are laid over local arrays, so both storage kinds are covered. Queue tests share a fixture that
 * purges whatever a test leaves linked, while dequeued buffers are released by the test itself.
 */
#include "net/plug_buff.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/net_test_util.h"

namespace {

using kvxtest::heapBuff;
using kvxtest::NetTraceCapture;

// Uses the descriptor's length, so the data needs no terminating zero.
std::string data(const PlugBuff &b)
{
    return std::string(reinterpret_cast<const char *>(b.dataStart), plugBuffDataLength(&b));
}

TEST(PlugBuff, ValidityFollowsTheInvariant)
{
    NetTraceCapture trace;
    uint8_t mem[64];
    struct Case {
        int storage;
        uint8_t *base, *start, *end, *limit;
        const char *why;  // nullptr: valid
    };
    // Every invalid case passes the checks that come before the one it targets, so the expected
    // message identifies the rule that refused it.
    const std::vector<Case> cases = {
        {1, mem, mem, mem, mem + 64, nullptr},
        {1, mem, mem + 10, mem + 64, mem + 64, nullptr},
        {0, mem, mem, mem, mem + 64, "Storage type undefined\n"},
        {1, nullptr, mem, mem, mem + 64, "Null pointers in plug buffer\n"},
        {1, mem + 64, mem + 64, mem + 64, mem, "Inverted buffer limits\n"},
        // Empty, yet at its limit: invalid.
        {1, mem, mem + 64, mem + 64, mem + 64, "Data start out of bounds\n"},
        {1, mem + 8, mem, mem + 8, mem + 64, "Data start out of bounds\n"},
        {1, mem, mem + 10, mem + 9, mem + 64, "Buffer underrun or overrun\n"},
    };
    for (const Case &c : cases) {
        PlugBuff b{};
        setupPlugBuff(&b, c.storage, c.base, c.start, c.end, c.limit);
        // Without the clear, a message from an earlier case could satisfy the check for this one.
        trace.clear();
        EXPECT_EQ(netPlugValidBuff(&b), c.why == nullptr ? 1 : 0) << (c.why ? c.why : "valid");
        if (c.why != nullptr) {
            EXPECT_TRUE(trace.has(c.why)) << c.why;
        }
    }
    EXPECT_EQ(netPlugValidBuff(nullptr), 0);

    // Very long data stays valid, with a warning.
    PlugBuff big{};
    setupPlugBuff(&big, 1, mem, mem, mem + 0x3200001, mem + 0x3200001);
    trace.clear();
    EXPECT_EQ(netPlugValidBuff(&big), 1);
    // 0x3200001 is 52428801, one byte above PLUG_BUFF_VERY_LONG; the threshold itself is not
    // traced.
    EXPECT_TRUE(trace.has("Very long buffer 52428801\n"));
    EXPECT_TRUE(trace.has("Buffer is very big but we can still continue.\n"));
}

TEST(PlugBuff, AllocBindRestockAppendAlign)
{
    NetTraceCapture trace;
    PlugBuff b{};
    // Headroom 6 in a block of 16 leaves ten bytes for data. Eight are appended, so two remain and
    // the next three are refused.
    ASSERT_EQ(netPlugAllocBuff(&b, 6, 16), 1);
    EXPECT_EQ(b.storage, PLUG_BUFF_HEAP);
    EXPECT_EQ(plugBuffHeadroom(&b), 6u);
    EXPECT_EQ(b.limit - b.base, 16);
    ASSERT_EQ(netPlugAppendBuff(&b, "abcdefgh", 8), 1);
    EXPECT_EQ(netPlugAppendBuff(&b, "abc", 3), 0);
    EXPECT_TRUE(trace.has("Buffer would overflow\n"));
    // The refused append must not have written part of its bytes.
    EXPECT_EQ(data(b), "abcdefgh");
    // Data start base+6 on a 16-aligned block: moved down by 2.
    EXPECT_EQ(netPlugAlignBuffer(&b), 8);
    EXPECT_EQ(plugBuffHeadroom(&b), 4u);
    EXPECT_EQ(data(b), "abcdefgh");
    // The block is reused, so the size of 999 has no effect.
    ASSERT_EQ(netPlugRestockBuff(&b, 2, 999), 1);
    EXPECT_EQ(plugBuffHeadroom(&b), 2u);
    EXPECT_EQ(plugBuffDataLength(&b), 0u);
    // The start at base+2 moves down to base. The result 0 is the length of the empty data, not a
    // failure.
    EXPECT_EQ(netPlugAlignBuffer(&b), 0);
    EXPECT_EQ(b.dataStart, b.base);
    EXPECT_EQ(netPlugReleaseBuff(&b), 1);
    // A block that itself starts unaligned may leave no room to align.
    alignas(4) uint8_t odd[16];
    setupPlugBuff(&b, PLUG_BUFF_BORROWED, odd + 1, odd + 2, odd + 4, odd + 16);
    // The start is two bytes past a multiple of 4, but there is only one byte of headroom, so the
    // shift of 2 does not fit.
    EXPECT_EQ(netPlugAlignBuffer(&b), -1);
    EXPECT_TRUE(trace.has("There is not space to align the buffer!\n"));
    EXPECT_EQ(netPlugReleaseBuff(&b), 1);
    // Released twice: nothing happens.
    EXPECT_EQ(netPlugReleaseBuff(&b), 1);
    // Restocking an empty descriptor allocates.
    ASSERT_EQ(netPlugRestockBuff(&b, 4, 32), 1);
    EXPECT_EQ(b.limit - b.base, 32);
    netPlugReleaseBuff(&b);

    uint8_t mem[32];
    netPlugBindBuff(&b, PLUG_BUFF_BORROWED, mem, 8, sizeof(mem));
    EXPECT_EQ(b.base, mem);
    EXPECT_EQ(b.dataStart, mem + 8);
    EXPECT_EQ(b.dataEnd, mem + 8);
    EXPECT_EQ(b.limit, mem + 32);
    EXPECT_EQ(netPlugReleaseBuff(&b), 1);
    // Releasing a borrowed buffer clears the descriptor and leaves the array alone.
    EXPECT_EQ(b.base, nullptr);

    PlugBuff bad{};
    // A base with storage still undefined is the corrupt state: release refuses it and does not
    // clear it, so the same descriptor serves for the bogus storage type below.
    bad.base = mem;
    EXPECT_EQ(netPlugReleaseBuff(&bad), 0);
    EXPECT_TRUE(trace.has("Releasing a corrupt buffer descriptor\n"));
    bad.storage = 9;
    EXPECT_EQ(netPlugReleaseBuff(&bad), 0);
    EXPECT_TRUE(trace.has("Releasing a bogus buffer descriptor\n"));
}

TEST(PlugBuff, TransferMovesHeapAndCopiesBorrowed)
{
    NetTraceCapture trace;
    PlugBuff src = heapBuff("hello", 20, 5);
    src.userWord = 77;
    src.trace = 1;
    // Remembered now because the transfer zeroes src; finding it again in dst proves that the
    // block moved.
    uint8_t *base = src.base;
    PlugBuff dst{};
    ASSERT_EQ(netPlugTransferBuff(&src, &dst), 1);
    EXPECT_EQ(dst.base, base);
    EXPECT_EQ(dst.userWord, 77u);
    EXPECT_EQ(src.base, nullptr);
    EXPECT_EQ(src.storage, PLUG_BUFF_UNDEFINED);
    EXPECT_TRUE(trace.has("transferBuff"));
    netPlugReleaseBuff(&dst);

    uint8_t mem[40];
    PlugBuff borrowed{};
    netPlugBindBuff(&borrowed, PLUG_BUFF_BORROWED, mem, 12, sizeof(mem));
    netPlugAppendBuff(&borrowed, "xyz", 3);
    borrowed.userWord = 5;
    trace.clear();
    // dst was released above and owns nothing, as the transfer requires of its destination.
    ASSERT_EQ(netPlugTransferBuff(&borrowed, &dst), 1);
    EXPECT_EQ(dst.storage, PLUG_BUFF_HEAP);
    EXPECT_NE(dst.base, mem);
    EXPECT_EQ(plugBuffHeadroom(&dst), 12u);
    // The copy takes over the whole block size of 40, not merely the 12 bytes of headroom and 3 of
    // data.
    EXPECT_EQ(dst.limit - dst.base, 40);
    EXPECT_EQ(data(dst), "xyz");
    EXPECT_EQ(dst.userWord, 5u);
    EXPECT_EQ(borrowed.base, mem);
    EXPECT_EQ(data(borrowed), "xyz");
    netPlugReleaseBuff(&dst);

    PlugBuff undefined{};
    EXPECT_EQ(netPlugTransferBuff(&undefined, &dst), 0);
    EXPECT_TRUE(trace.has("Cannot transfer undefined buffer\n"));
    // No storage type has the value 7, so this reaches the default branch, which also calls
    // netPlugError.
    undefined.storage = 7;
    EXPECT_EQ(netPlugTransferBuff(&undefined, &dst), 0);
    EXPECT_TRUE(trace.has("Unsupported Plug buffer storage type\n"));
    EXPECT_TRUE(trace.has("NETPLUG ERROR netPlugError()\n"));
}

TEST(PlugBuff, TransferExpandCopiesOnlyWhenRoomIsShort)
{
    NetTraceCapture trace;
    struct Case {
        size_t headroom, tailroom;
        size_t wantHead, wantTail;
        bool moved;
    };
    // The data is 7 bytes long. The second case copies into a block of the same layout, 16 + 7 + 4
    // = 27 bytes, purely because the tail test is strict; the third allocates 16 + 7 + 0 = 23
    // bytes.
    const std::vector<Case> cases = {
        {16, 4, 16, 3, true},   // enough of both (tail strictly below the limit)
        {16, 4, 16, 4, false},  // tail reaches the limit
        {8, 4, 16, 0, false},   // headroom short
    };
    for (const Case &c : cases) {
        PlugBuff src = heapBuff("payload", c.headroom, c.tailroom);
        src.userWord = 3;
        uint8_t *base = src.base;
        PlugBuff dst{};
        trace.clear();
        ASSERT_EQ(netPlugTransferBuffExpand(&src, &dst, c.wantHead, c.wantTail), 1);
        // On a copy the source block is still allocated here, so the new block cannot happen to
        // have the same address.
        EXPECT_EQ(dst.base == base, c.moved);
        EXPECT_EQ(data(dst), "payload");
        EXPECT_EQ(dst.userWord, 3u);
        if (!c.moved) {
            EXPECT_TRUE(trace.has("Expanding buffer"));
            EXPECT_EQ(plugBuffHeadroom(&dst), c.wantHead);
            EXPECT_EQ(static_cast<size_t>(dst.limit - dst.dataEnd), c.wantTail);
            // The source stays its owner's.
            EXPECT_EQ(src.base, base);
            // A copied heap source leaves two blocks, and each needs its own release.
            netPlugReleaseBuff(&src);
        }
        netPlugReleaseBuff(&dst);
    }
}

// TearDown frees the buffers still linked, also when a failed assertion ends a test early.
struct Queue : ::testing::Test {
    PlugBuffQueue q{};
    void SetUp() override { plugBuffQueueZero(&q); }
    void TearDown() override { plugBuffQueuePurge(&q); }
};

TEST_F(Queue, EnqueueMovesRoomyBuffersAndCopiesTightOnes)
{
    EXPECT_EQ(q.lowMark, 2u);
    EXPECT_EQ(q.highMark, 3u);
    // One spare tail byte is what lets this buffer move. The next one lacks headroom, and the
    // third has no tail byte, so both are copied.
    PlugBuff roomy = heapBuff("aa", 128, 1);
    uint8_t *roomyBase = roomy.base;
    PlugBuff shortHead = heapBuff("bb", 20, 8);
    PlugBuff full = heapBuff("cc", 128, 0);
    // The value 9 is never reported, so a 0 afterwards shows that the call wrote the flag.
    uint32_t over = 9;
    ASSERT_EQ(plugBuffEnqueue(&q, &roomy, &over), 1);
    EXPECT_EQ(over, 0u);
    EXPECT_EQ(roomy.storage, PLUG_BUFF_UNDEFINED);
    ASSERT_EQ(plugBuffEnqueue(&q, &shortHead, &over), 1);
    ASSERT_EQ(plugBuffEnqueue(&q, &full, &over), 1);
    EXPECT_EQ(shortHead.storage, PLUG_BUFF_UNDEFINED);
    EXPECT_EQ(full.storage, PLUG_BUFF_UNDEFINED);
    EXPECT_EQ(q.count, 3u);

    PlugBuff out{};
    uint32_t under = 9;
    ASSERT_EQ(plugBuffDequeue(&q, &out, &under), 1);
    // The same block comes back, so queueing did not copy it.
    EXPECT_EQ(out.base, roomyBase);
    EXPECT_EQ(data(out), "aa");
    // Three buffers were queued before this call, above the low mark of 2; the next two calls
    // start from two and one and report 1.
    EXPECT_EQ(under, 0u);
    netPlugReleaseBuff(&out);
    for (const char *want : {"bb", "cc"}) {
        ASSERT_EQ(plugBuffDequeue(&q, &out, &under), 1);
        EXPECT_EQ(data(out), want);
        // Enqueue expands with exactly the queue headroom and no tailroom, so the copies end at
        // their limit and are still valid.
        EXPECT_EQ(plugBuffHeadroom(&out), PLUG_BUFF_QUEUE_HEADROOM);
        EXPECT_EQ(out.dataEnd, out.limit);
        EXPECT_EQ(under, 1u);
        EXPECT_EQ(netPlugValidBuff(&out), 1);
        netPlugReleaseBuff(&out);
    }
    // A stray base makes it visible that dequeueing from an empty queue zeroes the descriptor.
    out.base = reinterpret_cast<uint8_t *>(&q);
    EXPECT_EQ(plugBuffDequeue(&q, &out, &under), 0);
    EXPECT_EQ(out.base, nullptr);
}

TEST_F(Queue, HighMarkIsReportedAndBorrowedBuffersAreCopied)
{
    uint8_t mem[256];
    uint32_t over = 0;
    for (int i = 0; i < 4; i++) {
        PlugBuff b{};
        netPlugBindBuff(&b, PLUG_BUFF_BORROWED, mem, 128, sizeof(mem));
        netPlugAppendBuff(&b, "z", 1);
        ASSERT_EQ(plugBuffEnqueue(&q, &b, &over), 1);
        // The counts before insertion are 0, 1, 2 and 3, so the high mark of 3 is first reached at
        // i = 3.
        EXPECT_EQ(over, i >= 3 ? 1u : 0u);
        EXPECT_EQ(b.base, nullptr);
    }
    // Changing the shared array after queueing shows that the queued data no longer depends on it.
    mem[128] = 'q';
    PlugBuff out{};
    ASSERT_EQ(plugBuffDequeue(&q, &out, nullptr), 1);
    EXPECT_EQ(data(out), "z");
    EXPECT_EQ(out.storage, PLUG_BUFF_HEAP);
    netPlugReleaseBuff(&out);
}

TEST_F(Queue, DequeueThenRequeueRestoresOrder)
{
    for (const char *s : {"1", "2", "3"}) {
        PlugBuff b = heapBuff(s);
        plugBuffEnqueue(&q, &b, nullptr);
    }
    PlugBuff out{};
    ASSERT_EQ(plugBuffDequeue(&q, &out, nullptr), 1);
    EXPECT_EQ(data(out), "1");
    // The first buffer goes back to the front, ahead of "2" and "3"; appended at the tail, it
    // would come out last.
    ASSERT_EQ(plugBuffRequeue(&q, &out), 1);
    EXPECT_EQ(q.count, 3u);
    for (const char *want : {"1", "2", "3"}) {
        ASSERT_EQ(plugBuffDequeue(&q, &out, nullptr), 1);
        EXPECT_EQ(data(out), want);
        netPlugReleaseBuff(&out);
    }

    NetTraceCapture trace;
    // Eight bytes of headroom cannot hold the bookkeeping, and requeue does not expand. It has
    // already taken the block over and frees it, so the test has nothing to release.
    PlugBuff tight = heapBuff("t", 8, 4);
    EXPECT_EQ(plugBuffRequeue(&q, &tight), 0);
    EXPECT_TRUE(trace.has("Cannot queue plug buffer, DATA DROPPED, no headroom\n"));
    EXPECT_EQ(q.count, 0u);
}

TEST_F(Queue, PurgeFreesEveryBuffer)
{
    for (const char *s : {"a", "b", "c"}) {
        PlugBuff b = heapBuff(s);
        plugBuffEnqueue(&q, &b, nullptr);
    }
    EXPECT_EQ(plugBuffQueuePurge(&q), 3u);
    EXPECT_EQ(q.count, 0u);
    // A purged queue is empty but still usable, so purging again, here and in TearDown, finds
    // nothing to free.
    EXPECT_EQ(plugBuffQueuePurge(&q), 0u);
}

} // namespace
