#include "foundation/containers/zo_chunk_cache.h"

#include <cstring>

#include "foundation/base/memory.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define CHUNK_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define CHUNK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define CHUNK_POISON(p, n) ((void)(p), (void)(n))
#define CHUNK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr size_t kClasses = ZO_CHUNK_CACHE_MAX / ZO_CHUNK_GRAIN;

struct FreeBlock {
    FreeBlock *next;
};

struct ThreadCache {
    FreeBlock *heads[kClasses] = {};
    size_t bytes = 0;
    ~ThreadCache();
};

// Set once the thread's cache is gone, so that blocks freed by later
// destructors of the same thread go straight back to malloc.
thread_local bool cacheGone = false;
thread_local ThreadCache cache;

ThreadCache::~ThreadCache()
{
    cacheGone = true;
    for (size_t c = 0; c < kClasses; c++) {
        FreeBlock *b = heads[c];
        while (b != nullptr) {
            CHUNK_UNPOISON(b, (c + 1) * ZO_CHUNK_GRAIN);
            FreeBlock *next = b->next;
            bvFree(b);
            b = next;
        }
        heads[c] = nullptr;
    }
    bytes = 0;
}

// 1 .. kClasses for cached sizes (a size of 0 takes the smallest class),
// 0 for larger ones.
size_t classOf(size_t size)
{
    const size_t c = size == 0 ? 1 : (size + ZO_CHUNK_GRAIN - 1) / ZO_CHUNK_GRAIN;
    return c <= kClasses ? c : 0;
}

} // namespace

void *zoChunkAlloc(size_t size)
{
    const size_t c = classOf(size);
    if (c == 0 || cacheGone) {
        return bvMalloc(c == 0 ? size : c * ZO_CHUNK_GRAIN);
    }
    ThreadCache &tc = cache;
    FreeBlock *b = tc.heads[c - 1];
    if (b == nullptr) {
        return bvMalloc(c * ZO_CHUNK_GRAIN);
    }
    CHUNK_UNPOISON(b, c * ZO_CHUNK_GRAIN);
    FreeBlock *next = b->next;
    tc.heads[c - 1] = next;
    tc.bytes -= c * ZO_CHUNK_GRAIN;
    // The list is a chain of cold blocks: fetching the next one now keeps
    // the next request of this class from waiting on memory.
    if (next != nullptr) {
        __builtin_prefetch(next, 1);
    }
    return b;
}

void *zoChunkCalloc(size_t size)
{
    void *p = zoChunkAlloc(size);
    if (p != nullptr) {
        memset(p, 0, size);
    }
    return p;
}

void zoChunkFree(void *block, size_t size)
{
    if (block == nullptr) {
        return;
    }
    const size_t c = classOf(size);
    if (c == 0 || cacheGone) {
        bvFree(block);
        return;
    }
    ThreadCache &tc = cache;
    const size_t n = c * ZO_CHUNK_GRAIN;
    if (tc.bytes + n > ZO_CHUNK_CACHE_BUDGET) {
        bvFree(block);
        return;
    }
    auto *b = static_cast<FreeBlock *>(block);
    b->next = tc.heads[c - 1];
    tc.heads[c - 1] = b;
    tc.bytes += n;
    // The link word stays readable: the leak checker follows the chain
    // through it, and would report every cached block if it were poisoned.
    CHUNK_POISON(reinterpret_cast<char *>(b) + sizeof(FreeBlock), n - sizeof(FreeBlock));
}

size_t zoChunkCachedBytes(void)
{
    return cacheGone ? 0 : cache.bytes;
}
