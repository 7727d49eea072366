// The loop plug: an endpoint that sends every buffer it receives straight
// back to the endpoint it came from and passes every flow change back too.
// Any connect phase that reaches it puts the pair into data transfer, so a
// link ending in a loop plug is usable at once.
#pragma once

#include <cstdint>

#include "net/net_plug.h"

inline constexpr uint32_t LOOP_PLUG_MAGIC = 0xA00BE00D;

struct LoopPlug {
    uint32_t magic;  // 0 after disconnect
    NetPlug *endpoint;
    int messages;
    int flowChanges;
    // Set while the plug calls its peer back; a disconnect meanwhile frees
    // the record only when that call has returned.
    uint32_t busy;
    uint32_t gone;
};

// Returns the loop plug's own endpoint (the peer of the one in the slot, or
// the first of a new pair whose far end goes into the slot).
NetPlug *loopPlugConstruct(void *user, NetPlug **slot);
uint32_t initLoopPlugService(void);
