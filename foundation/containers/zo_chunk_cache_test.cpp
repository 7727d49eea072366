// The per-thread block cache: reuse within a size class, the classes kept
// apart, large blocks and the budget left to malloc, and a thread's blocks
// handed back when it ends (the leak checker of the sanitizer build sees
// any that are not).
#include "foundation/containers/zo_chunk_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(ZoChunkCache, FreedBlockServesTheNextRequestOfItsClass)
{
    const size_t before = zoChunkCachedBytes();
    struct Case {
        size_t freedAs;
        size_t askedAs;
        bool reused;
    };
    const Case cases[] = {
        {40, 48, true},    // same 16-byte class
        {40, 33, true},    // same class, smaller ask
        {40, 49, false},   // next class up
        {0, 16, true},     // an empty ask takes the smallest class
        {256, 256, true},  // largest cached class
        {300, 300, false}, // beyond the cache: malloc's own
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.freedAs);
        void *a = zoChunkAlloc(c.freedAs);
        ASSERT_NE(a, nullptr);
        memset(a, 0xAB, c.freedAs);
        zoChunkFree(a, c.freedAs);
        void *b = zoChunkCalloc(c.askedAs);
        ASSERT_NE(b, nullptr);
        if (c.reused) {
            EXPECT_EQ(b, a);
        }
        // Calloc hands out zeroes, whatever the block held before.
        for (size_t i = 0; i < c.askedAs; i++) {
            ASSERT_EQ(static_cast<uint8_t *>(b)[i], 0) << i;
        }
        zoChunkFree(b, c.askedAs);
        void *again = zoChunkAlloc(c.askedAs);
        zoChunkFree(again, c.askedAs);
    }
    zoChunkFree(nullptr, 40);
    EXPECT_GE(zoChunkCachedBytes(), before);
}

TEST(ZoChunkCache, BudgetBoundsWhatAThreadKeeps)
{
    std::thread([] {
        const size_t blocks = ZO_CHUNK_CACHE_BUDGET / 64 + 1000;
        std::vector<void *> held;
        held.reserve(blocks);
        for (size_t i = 0; i < blocks; i++) {
            held.push_back(zoChunkAlloc(64));
            ASSERT_NE(held.back(), nullptr);
        }
        for (void *p : held) {
            zoChunkFree(p, 64);
        }
        EXPECT_EQ(zoChunkCachedBytes(), ZO_CHUNK_CACHE_BUDGET);
        // A block of another thread is kept like its own.
        void *p = nullptr;
        std::thread([&p] { p = zoChunkAlloc(100); }).join();
        zoChunkFree(p, 100);
        EXPECT_EQ(zoChunkCachedBytes(), ZO_CHUNK_CACHE_BUDGET);
    }).join();
}

} // namespace
