// Test helper: sets a level word for the life of the scope and puts the
// value it had back afterwards, so one test's quieter or louder tracing
// never leaks into the next.
#pragma once

#include <cstdint>

#include "foundation/base/zo_types.h"

class LevelScope {
public:
    LevelScope(ZoLevelWord &word, uint32_t level) : word_(word), saved_(word.load())
    {
        word_.store(level);
    }
    ~LevelScope() { word_.store(saved_); }
    LevelScope(const LevelScope &) = delete;
    LevelScope &operator=(const LevelScope &) = delete;

private:
    ZoLevelWord &word_;
    uint32_t saved_;
};
