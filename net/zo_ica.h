// The registry of listening TCP applications: each has a name, a port, a
// listening socket with its channel, and an accept function that receives
// every accepted (non-blocking) socket.
#pragma once

#include <cstdint>

#include "net/bv_event_timer.h"
#include "net/bv_select.h"

// (select object, accepted descriptor, peer IPv4 address in host order,
// the application's listening port, user)
using ZoIcaAcceptFunc = int (*)(BvSelect *select, int fd, uint32_t peerAddress, uint16_t port,
                                void *user);

enum ZoIcaAppState : uint32_t {
    ZO_ICA_FREE = 0,
    ZO_ICA_LISTENING = 1,
    ZO_ICA_REGISTERED = 2,  // not (yet) listening, or disabled
};

struct ZoIca;

struct ZoIcaApp {
    char *name;  // NULL marks a free slot
    uint32_t port;
    uint32_t state;
    ZoIcaAcceptFunc accept;
    void *user;
    BvSelectChannel *channel;
    int fd;
    ZoIca *registry;
    // Failed accepts come in floods (a full descriptor table fails every
    // one): their lines are written at most once a second, with a count of
    // those left out.
    uint64_t lastRefusalReport;  // monotonic microseconds; 0: none yet
    uint32_t refusalsLeftOut;
    BvEventTimer *resumeTimer;  // turns accepting back on after a pause
};

struct ZoIca {
    uint32_t reserved;
    uint32_t slots;
    BvSelect *select;
    ZoIcaApp *apps;
    BvEventTimerGroup *timers;  // NULL: a listener is never paused
};

enum ZoIcaError : int {
    ZO_ICA_OK = 0,
    ZO_ICA_NAME_REQUIRED = 1,
    ZO_ICA_SYSCALL_FAILED = 2,
    ZO_ICA_ALREADY_DEFINED = 3,
    ZO_ICA_TOO_MANY_APPS = 4,
    ZO_ICA_TOO_MANY_CHANNELS = 5,
};

ZoIca *zoIcaConstruct(BvSelect *select, uint32_t slots);
int zoIcaDestruct(ZoIca *registry);
// NULL registry: the process default (8 slots, no select object: it cannot
// open listeners).
int zoIcaAppRegister(ZoIca *registry, const char *name, uint32_t port, void *user,
                     ZoIcaAcceptFunc accept);
int zoIcaAppDeregister(ZoIca *registry, const char *name);
int zoIcaAppEnable(ZoIca *registry, const char *name);
int zoIcaAppDisable(ZoIca *registry, const char *name);
const char *zoIcaErrorName(int code);
BvSelect *zoIcaSelectObj(ZoIca *registry);
// The timers of the loop the registry's select object belongs to. With
// them, a listener whose accept fails for want of resources (and cannot
// shed the connection) pauses for a moment instead of failing again at
// every turn of the loop.
void zoIcaSetTimerGroup(ZoIca *registry, BvEventTimerGroup *timers);
// The slot of a registered application, or NULL.
ZoIcaApp *zoIcaAppFind(ZoIca *registry, const char *name);
