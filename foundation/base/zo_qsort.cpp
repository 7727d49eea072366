/*
 * Sorts an array of elements of any size in place. zoQSort picks the cheapest way to exchange
 * elements and puts it, with the comparator and its user value, in a Sorter that stays constant
 * through the recursion. Each pass of sort() chooses a partition value, gathers equal elements at
 * both ends, swaps them into the middle and sorts only the smaller and the larger part again.
 * Offsets and lengths inside are in bytes, while sort() takes a count of elements.
 */
#include "foundation/base/zo_qsort.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace
{

// How elements are exchanged: a single 32-bit word, a run of words, or bytes.
enum class SwapKind { OneWord, Words, Bytes };

struct Sorter {
    size_t es;
    SwapKind kind;
    ZoQSortCompFunc cmp;
    void *user;

    static void swapWord(char *a, char *b)
    {
        // Copies rather than casts: the elements may be of any type.
        uint32_t wa;
        uint32_t wb;
        memcpy(&wa, a, 4);
        memcpy(&wb, b, 4);
        memcpy(a, &wb, 4);
        memcpy(b, &wa, 4);
    }

    void swapRun(char *a, char *b, size_t n) const
    {
        // Steps of 4 need n to be a multiple of 4. That holds because the word kinds are chosen
        // only for element sizes divisible by 4.
        if (kind == SwapKind::Bytes) {
            for (size_t i = 0; i < n; i++) {
                std::swap(a[i], b[i]);
            }
        } else {
            for (size_t i = 0; i < n; i += 4) {
                swapWord(a + i, b + i);
            }
        }
    }

    void swap(char *a, char *b) const
    {
        if (kind == SwapKind::OneWord) {
            swapWord(a, b);
        } else {
            swapRun(a, b, es);
        }
    }

    // Exchanges the n bytes at a with the n bytes at b (n a multiple of es).
    void vecSwap(char *a, char *b, size_t n) const
    {
        if (n > 0) {
            swapRun(a, b, n);
        }
    }

    int compare(const char *a, const char *b) const
    {
        return cmp(a, b, user);
    }

    // Takes two or three comparisons and moves nothing. For keys 5, 9, 7: 5 < 9, 9 is not below 7,
    // 5 < 7, so c is the median.
    char *med3(char *a, char *b, char *c) const
    {
        if (compare(a, b) < 0) {
            return compare(b, c) < 0 ? b : (compare(a, c) < 0 ? c : a);
        }
        return compare(b, c) > 0 ? b : (compare(a, c) > 0 ? c : a);
    }

    void sort(char *a, size_t n) const
    {
        if (n < 7) {
            for (char *pm = a + es; pm < a + n * es; pm += es) {
                for (char *pl = pm; pl > a && compare(pl - es, pl) > 0; pl -= es) {
                    swap(pl, pl - es);
                }
            }
            return;
        }
        char *pm = a + (n / 2) * es;
        char *pl = a;
        char *pn = a + (n - 1) * es;
        if (n > 40) {
            // For n = 100 the step is 12 elements, and the samples are 0, 12, 24, then 38, 50, 62,
            // then 75, 87, 99.
            const size_t s = (n / 8) * es;
            pl = med3(pl, pl + s, pl + 2 * s);
            pm = med3(pm - s, pm, pm + s);
            pn = med3(pn - 2 * s, pn - s, pn);
        }
        pm = med3(pl, pm, pn);

        // The partition value is copied aside: into a local word for 4-byte
        // elements, otherwise to the front, where the scan gathers it with the
        // other equal elements.
        uint32_t word = 0;
        const char *pv;
        if (kind == SwapKind::OneWord) {
            memcpy(&word, pm, sizeof word);
            pv = reinterpret_cast<const char *>(&word);
        } else {
            swap(a, pm);
            pv = a;
        }

        // During the scan, [a, pa) and everything after pd equal the partition value, [pa, pb) is
        // smaller and (pc, pd] is larger. An element kept at the front meets itself first, so pa
        // moves past it and pv stays valid.
        char *pa = a;
        char *pb = a;
        char *pc = a + (n - 1) * es;
        char *pd = pc;
        for (;;) {
            int r;
            while (pb <= pc && (r = compare(pb, pv)) <= 0) {
                if (r == 0) {
                    swap(pa, pb);
                    pa += es;
                }
                pb += es;
            }
            while (pb <= pc && (r = compare(pc, pv)) >= 0) {
                if (r == 0) {
                    swap(pc, pd);
                    pd -= es;
                }
                pc -= es;
            }
            if (pb > pc) {
                break;
            }
            swap(pb, pc);
            pb += es;
            pc -= es;
        }

        char *end = a + n * es;
        // Swapping the shorter of the two runs is enough. With 3 equal elements before 5 smaller
        // ones, the first 3 change places with the last 3.
        size_t s = std::min<size_t>(pa - a, pb - pa);
        vecSwap(a, pb - s, s);
        s = std::min<size_t>(pd - pc, end - pd - es);
        vecSwap(pb, end - s, s);
        // A part of one element or none is already in order. Equal elements are left out, so an
        // array of equal keys ends after one pass.
        if ((s = pb - pa) > es) {
            sort(a, s / es);
        }
        if ((s = pd - pc) > es) {
            sort(end - s, s / es);
        }
    }
};

} // namespace

void zoQSort(void *base, size_t count, size_t elementSize, ZoQSortCompFunc compare, void *user)
{
    // Returns before touching base, so a null base is fine with a count of 0.
    if (count < 2 || elementSize == 0) {
        return;
    }
    SwapKind kind = SwapKind::Bytes;
    // An aligned base with size 4 gives OneWord and with size 12 gives Words; size 5 or a
    // misaligned base falls back to Bytes.
    if (reinterpret_cast<uintptr_t>(base) % 4 == 0 && elementSize % 4 == 0) {
        kind = elementSize == 4 ? SwapKind::OneWord : SwapKind::Words;
    }
    const Sorter sorter{elementSize, kind, compare, user};
    sorter.sort(static_cast<char *>(base), count);
}
