// Memory wrappers: every heap object of the system is obtained and returned
// through these, so that allocation failures are reported in one place.
#pragma once

#include <cstddef>

void *bvMalloc(size_t size);
void *bvCalloc(size_t count, size_t size);
void bvFree(void *ptr);
void *bvRealloc(void *ptr, size_t size);
