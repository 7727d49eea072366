// The load rule shared by the chained hashes that grow by doubling: a table
// of n buckets may hold up to ln(n) + 1 elements per bucket on average, so
// large tables double seldom, at the price of longer chains.
#pragma once

#include <cmath>
#include <cstdint>

// ln(buckets) + 1, kept in single precision like the tables keep it.
inline float zoHashLoadLimit(uint32_t buckets)
{
    return static_cast<float>(std::log(static_cast<double>(buckets)) + 1.0);
}

// True when count elements in buckets buckets exceed the limit.
inline bool zoHashOverLoaded(uint32_t count, uint32_t buckets, float limit)
{
    return static_cast<double>(count) / buckets > limit;
}

// Smallest power-of-two bucket count whose limit holds for expected elements.
inline uint32_t zoHashBucketsFor(uint32_t expected)
{
    uint32_t buckets = 1;
    float limit = 1.0f;
    while (buckets < (1u << 31) && zoHashOverLoaded(expected, buckets, limit)) {
        buckets *= 2;
        limit = zoHashLoadLimit(buckets);
    }
    return buckets;
}
