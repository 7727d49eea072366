#include "foundation/base/zo_qsort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace
{

// Test data shapes that break naive quicksorts.
std::vector<int32_t> makeKeys(const std::string &shape, size_t n, std::mt19937 &rng)
{
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; i++) {
        const auto k = static_cast<int32_t>(i);
        if (shape == "sorted") {
            v[i] = k;
        } else if (shape == "reversed") {
            v[i] = static_cast<int32_t>(n) - k;
        } else if (shape == "equal") {
            v[i] = 7;
        } else if (shape == "organ") {
            v[i] = i < n / 2 ? k : static_cast<int32_t>(n) - k;
        } else if (shape == "sawtooth") {
            v[i] = k % 13;
        } else if (shape == "dups") {
            v[i] = static_cast<int32_t>(rng() % 5);
        } else {
            v[i] = static_cast<int32_t>(rng());
        }
    }
    return v;
}

const char *const kShapes[] = {"sorted",   "reversed", "equal", "organ",
                               "sawtooth", "dups",     "random"};
const size_t kSizes[] = {0, 1, 2, 5, 6, 7, 8, 39, 40, 41, 100, 1000, 10007};

// An element of N bytes whose first 4 bytes are the key, the rest a payload
// that tells equal keys apart.
template <size_t N> struct Elem {
    unsigned char bytes[N];
};

template <size_t N> int32_t keyOf(const void *e)
{
    int32_t k;
    memcpy(&k, e, sizeof k);
    return k;
}

template <size_t N> int compareCounted(const void *a, const void *b, void *user)
{
    ++*static_cast<size_t *>(user);
    const int32_t ka = keyOf<N>(a);
    const int32_t kb = keyOf<N>(b);
    return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

template <size_t N> int compareLibc(const void *a, const void *b)
{
    const int32_t ka = keyOf<N>(a);
    const int32_t kb = keyOf<N>(b);
    return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

// Sorts the same elements with zoQSort (at base + offset) and libc qsort:
// the key sequences must match and no element may be lost or duplicated.
template <size_t N> void checkAgainstLibc(size_t offset)
{
    static_assert(N >= 4);
    std::mt19937 rng(99);
    for (const char *shape : kShapes) {
        for (size_t n : kSizes) {
            const std::vector<int32_t> keys = makeKeys(shape, n, rng);
            std::vector<unsigned char> mine(n * N + offset + 8);
            unsigned char *base = mine.data() + offset;
            for (size_t i = 0; i < n; i++) {
                memcpy(base + i * N, &keys[i], 4);
                for (size_t j = 4; j < N; j++) {
                    base[i * N + j] = static_cast<unsigned char>((i >> (8 * ((j - 4) % 4))) + j);
                }
            }
            std::vector<unsigned char> ref(base, base + n * N);
            size_t comparisons = 0;
            zoQSort(base, n, N, compareCounted<N>, &comparisons);
            if (n > 0) {
                qsort(ref.data(), n, N, compareLibc<N>);
            }
            for (size_t i = 0; i < n; i++) {
                ASSERT_EQ(keyOf<N>(base + i * N), keyOf<N>(ref.data() + i * N))
                    << shape << " n=" << n << " size=" << N << " at " << i;
            }
            std::vector<std::string> a;
            std::vector<std::string> b;
            for (size_t i = 0; i < n; i++) {
                a.emplace_back(reinterpret_cast<char *>(base + i * N), N);
                b.emplace_back(reinterpret_cast<char *>(ref.data() + i * N), N);
            }
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            ASSERT_EQ(a, b) << shape << " n=" << n;
            // None of these shapes may drive the sort quadratic.
            if (n >= 100) {
                EXPECT_LT(comparisons, static_cast<size_t>(3 * n * std::log2(n)))
                    << shape << " n=" << n << " size=" << N;
            }
        }
    }
}

TEST(ZoQSortTest, MatchesLibcQsortOnAdversarialInputs)
{
    checkAgainstLibc<4>(0);  // one 32-bit word per element, partition value kept aside
    checkAgainstLibc<12>(0); // runs of words
    checkAgainstLibc<4>(1);  // misaligned base: byte by byte
    checkAgainstLibc<5>(0);  // odd size: byte by byte
    checkAgainstLibc<8>(4);  // pointer-sized slots
}

TEST(ZoQSortTest, SmallAndEqualArraysTakeTheExpectedComparisons)
{
    // Already sorted, 6 elements: insertion sort looks at each neighbour once.
    std::vector<int32_t> six = {1, 2, 3, 4, 5, 6};
    size_t comparisons = 0;
    zoQSort(six.data(), six.size(), 4, compareCounted<4>, &comparisons);
    EXPECT_EQ(comparisons, 5u);

    // Equal elements: the median (3 comparisons for 7 to 40 elements, 12 above)
    // and one scan; neither part is sorted again.
    for (size_t n : {7u, 40u, 100u}) {
        const size_t median = n > 40 ? 12 : 3;
        std::vector<int32_t> words(n, 42);
        comparisons = 0;
        zoQSort(words.data(), n, 4, compareCounted<4>, &comparisons);
        EXPECT_EQ(comparisons, median + n) << n;

        std::vector<Elem<8>> wide(n);
        for (auto &e : wide) {
            memset(e.bytes, 0x11, sizeof e.bytes);
        }
        comparisons = 0;
        zoQSort(wide.data(), n, sizeof(Elem<8>), compareCounted<8>, &comparisons);
        EXPECT_EQ(comparisons, median + n) << n;
    }

    // Nothing to do for 0 and 1 elements.
    comparisons = 0;
    zoQSort(nullptr, 0, 4, compareCounted<4>, &comparisons);
    zoQSort(six.data(), 1, 4, compareCounted<4>, &comparisons);
    EXPECT_EQ(comparisons, 0u);
}

TEST(ZoQSortTest, PassesUserThroughAndSortsDescendingWithAReversedOrder)
{
    struct Ctx {
        int sign;
        size_t calls;
    } ctx{-1, 0};
    std::vector<int32_t> v = {5, 3, 9, 1, 7, 3, 8, 2, 6, 4, 0, 11};
    zoQSort(
        v.data(), v.size(), 4,
        [](const void *a, const void *b, void *user) {
            auto *c = static_cast<Ctx *>(user);
            c->calls++;
            return c->sign * (keyOf<4>(a) - keyOf<4>(b));
        },
        &ctx);
    EXPECT_GT(ctx.calls, 0u);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end(), std::greater<>()));
}

} // namespace
