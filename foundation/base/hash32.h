// The 32-bit byte-string hash of the containers (Jenkins' lookup2, initval 0).
// Bytes are read one at a time, so the value is the same for any alignment
// and byte order of the host.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t zoHash32(const void *key, size_t length);

// The base library's name for the same function.
uint32_t __Hash32(const void *key, size_t length);
