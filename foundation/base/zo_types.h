// Results and small shared types used by every module.
#pragma once

#include <atomic>
#include <cstdint>

#define ZO_SUCCESS 0
#define ZO_FAILURE (-1)
#define ZO_TRUE 1
#define ZO_FALSE 0

// A module's trace level word. Written by the settings functions and the
// console at any time and read before every trace line by every thread.
using ZoLevelWord = std::atomic<uint32_t>;
