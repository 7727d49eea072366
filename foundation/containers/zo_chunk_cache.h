// A per-thread cache of the small blocks that set trees are made of: one
// block per set and one per attribute, made and dropped a few hundred
// thousand at a time when a large reply is read and freed. Handed back to
// malloc, that many small blocks wait in its fast lists until the next large
// request anywhere merges them all at once (malloc_consolidate), which cost
// about a fifth of reading and freeing a large tree. Here a freed block
// waits in its own thread's list for the next request of its size class
// instead, up to a budget per thread; larger blocks, blocks beyond the
// budget and the lists of a thread that ends go back to malloc.
//
// A block freed here must have been made here (with a size of the same
// 16-byte class): a cached block is handed out again as a whole class.
#pragma once

#include <cstddef>

inline constexpr size_t ZO_CHUNK_GRAIN = 16;
inline constexpr size_t ZO_CHUNK_CACHE_MAX = 256;         // larger blocks bypass the cache
inline constexpr size_t ZO_CHUNK_CACHE_BUDGET = 32u << 20;  // bytes one thread may keep

// bvMalloc and bvCalloc semantics: NULL (traced) when memory runs out.
void *zoChunkAlloc(size_t size);
void *zoChunkCalloc(size_t size);
// size: what the block was asked with, or any size of its class.
void zoChunkFree(void *block, size_t size);
// Bytes waiting in the calling thread's lists.
size_t zoChunkCachedBytes(void);
