// In-place quicksort (Bentley and McIlroy, "Engineering a Sort Function",
// 1993): insertion sort below 7 elements, median of three up to 40, the
// pseudo-median of nine above, and a three-way partition that gathers the
// elements equal to the partition value. Not stable.
#pragma once

#include <cstddef>

// Negative, 0 or positive as element1 sorts before, with or after element2.
// user is the value given to zoQSort.
using ZoQSortCompFunc = int (*)(const void *element1, const void *element2, void *user);

void zoQSort(void *base, size_t count, size_t elementSize, ZoQSortCompFunc compare, void *user);
