// Plug pairs. Adjacent modules of a connection's stack are joined by two
// cross-linked endpoints, each owned by one module. A module acts only on
// its own endpoint, and every call made on it runs the callbacks the other
// module attached to the peer: data sent by the lower module arrives in the
// upper module's data callback, flow given by the upper module reaches the
// lower module's flow callback, and a disconnect by either side reaches the
// other side's disconnect callback once, after which both endpoints are
// freed.
//
// Roles: the lower module L of a pair holds the role-1 endpoint (what it
// presents upward), the upper module H the role-0 endpoint. A module
// constructor returns the far end of its upper pair; to stack H on L, pass
// in H's lower slot the peer of what L's constructor returned.
//
// Freed endpoints are kept (in state 0) for a while before their memory is
// reused, so that a stale pointer is caught by its state rather than by
// reading freed memory.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/plug_buff.h"

struct NetPlugService;

enum NetPlugSendResult : int {
    NETPLUG_SEND_OK = 0,            // taken; send more
    NETPLUG_SEND_ERROR = 1,         // not taken, error; the receiver's flow is now off
    NETPLUG_SEND_QUEUED = 2,        // taken, receiver full: wait for flow on
    NETPLUG_SEND_NONE = 3,          // not taken, still the sender's: wait for flow on
    NETPLUG_SEND_DISCONNECTED = 4,  // the pair is gone, both endpoints freed
};

enum NetPlugConnectPhase : int {
    NETPLUG_CONNECT_INCOMING = 0,  // to the upper module: a new incoming connection
    NETPLUG_CONNECT_ACCEPT = 1,    // to the lower module: the upper module accepts
    NETPLUG_CONNECT_OUTGOING = 2,  // to the lower module: make an outgoing connection
    NETPLUG_CONNECT_COMPLETE = 3,  // to the upper module: the outgoing connection is up
};

enum NetPlugState : uint32_t {
    NETPLUG_STATE_FREED = 0,
    NETPLUG_STATE_CONSTRUCTED = 1,
    NETPLUG_STATE_ATTACHED = 2,
    NETPLUG_STATE_OUTGOING = 3,
    NETPLUG_STATE_INCOMING = 4,
    NETPLUG_STATE_DATA = 5,
    NETPLUG_STATE_DISCONNECTED = 6,
};

enum NetPlugRole : uint32_t {
    NETPLUG_ROLE_LOWER = 0,  // the endpoint a module uses towards the layer below
    NETPLUG_ROLE_UPPER = 1,  // the endpoint a module presents to the layer above
};

// Configure results.
enum NetPlugConfigResult : int {
    NETPLUG_CONFIG_DONE = 0,
    NETPLUG_CONFIG_NOT_ADDRESSED = 1,  // or nothing below
    NETPLUG_CONFIG_REFUSED = 3,
    NETPLUG_CONFIG_UNSUPPORTED = 4,
};

// Common configure ops; 7 and up are module-specific.
enum NetPlugConfigOp : uint32_t {
    NETPLUG_OP_UPPER_PLUG = 1,
    NETPLUG_OP_LOWER_PLUG = 2,
    NETPLUG_OP_PROBE = 3,
    NETPLUG_OP_SERVICE_ID = 5,
    NETPLUG_OP_LOWER_SERVICE_ID = 6,
};

// Service id 1 in a configure request: the first module reached.
inline constexpr uint32_t NETPLUG_SERVICE_ANY = 1;

using NetPlugDataFunc = int (*)(void *opaque, PlugBuff *buf);
using NetPlugFlowFunc = int (*)(void *opaque, uint32_t on);
using NetPlugDisconnectFunc = void (*)(void *opaque, uint8_t cause);
using NetPlugConnectFunc = int (*)(void *opaque, int phase);
using NetPlugConfigFunc = int (*)(void *opaque, uint32_t serviceId, uint32_t op, uint32_t size,
                                  void *arg);

struct NetPlug {
    uint32_t state;
    uint32_t role;
    uint32_t flags;  // bit 0: trace the connect steps
    NetPlugService *service;
    NetPlug *peer;
    uint32_t flow;  // 1 while the owner accepts data from the peer
    void *opaque;
    NetPlugDataFunc dataXfer;
    NetPlugFlowFunc setFlow;
    NetPlugDisconnectFunc disconnect;
    NetPlugConnectFunc connect;
    NetPlugConfigFunc configure;
    // Bumped at every release; a holder can tell a reused endpoint apart.
    uint32_t generation;
    NetPlug *nextFree;
};

// The I/O thread owns a plug and is the only writer of its state; it stores
// the state atomically so that another thread (a route lookup under the
// session layer's lock) may read it through this.
inline uint32_t netPlugSharedState(const NetPlug *plug)
{
    return std::atomic_ref<uint32_t>(const_cast<NetPlug *>(plug)->state).load(std::memory_order_relaxed);
}

enum : uint32_t { NETPLUG_FLAG_TRACE_CONNECT = 1 };

// Process-wide switch: misuse reported through netPlugError ends the
// process. Off.
extern int netPlugErrorIsFatal;

NetPlug *netPlugConstruct(void *opaque, uint32_t serviceId, uint32_t role);
NetPlug *netPlugFillPlug(NetPlug **slot, void *opaque, uint32_t serviceId, uint32_t role);
int netPlugAttachCallbacks(NetPlug *plug, void *opaque, NetPlugDataFunc dataXfer,
                           NetPlugFlowFunc setFlow, NetPlugDisconnectFunc disconnect,
                           NetPlugConnectFunc connect, NetPlugConfigFunc configure);
int netPlugAttachCallbacks2(NetPlug *plug, void *opaque, NetPlugDataFunc dataXfer,
                            NetPlugFlowFunc setFlow, NetPlugDisconnectFunc disconnect,
                            NetPlugConnectFunc connect, NetPlugConfigFunc configure,
                            uint32_t serviceId);
uint32_t netPlugForceState(NetPlug *plug, uint32_t state);
NetPlug *netPlugInvertRoles(NetPlug *plug);
int netPlugSendData(NetPlug *plug, PlugBuff *buf);
int netPlugOKtoSend(const NetPlug *plug);
int netPlugSetFlow(NetPlug *plug, uint32_t on);
int netPlugConnect(NetPlug *plug);
void netPlugDisconnect(NetPlug *plug, int cause);
int netPlugConfigure(NetPlug *plug, uint32_t serviceId, uint32_t op, uint32_t size, void *arg);
void netPlugError(const NetPlug *plug);

// The default callbacks, for modules that want to recognise them.
int netPlugDefaultConnect(void *opaque, int phase);
int netPlugDefaultConfigure(void *opaque, uint32_t serviceId, uint32_t op, uint32_t size, void *arg);

// The common inspection ops 1 to 6 as a module at the bottom of a stack (one
// with nothing below it) answers them; `upper` is its endpoint, `ownServiceId`
// its registered id. Any other op gives -1, for the module to answer itself.
int netPlugConfigureBottomOps(NetPlug *upper, uint32_t ownServiceId, uint32_t op, uint32_t size,
                              void *arg);

// Endpoints constructed and not yet released; for tests and statistics.
uint32_t netPlugLiveCount(void);
