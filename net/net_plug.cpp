/*
 * Links modules through pairs of endpoints, where a call on one endpoint runs a callback of its
 * peer with the peer's opaque pointer. A pair is built, gets callbacks attached, is connected in
 * two phases (one side begins, the other completes), carries data and flow changes, and is then
 * disconnected, which releases both ends. Both ends are moved through the states together, while
 * each end's flow says whether that end accepts data. Callbacks may re-enter these functions and
 * even release the pair, so code after a callback must not assume that the endpoints still exist.
 */
#include "net/net_plug.h"

#include <mutex>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "net/net_plug_service.h"

// When nonzero, netPlugError also raises ZO_TRACE_CORE after its ordinary trace.
int netPlugErrorIsFatal = 0;

namespace {

unsigned low32(const void *p)
{
    // Keeps only the low 32 bits to suit the %08x formats, so on a 64-bit platform the value
    // identifies a pointer in a trace but cannot be turned back into one.
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// Every write of a state goes through here (see netPlugSharedState).
void putState(NetPlug *p, uint32_t state)
{
    // Relaxed order makes the store atomic but publishes nothing else: a thread that sees the new
    // state may not conclude that the other fields are up to date.
    std::atomic_ref<uint32_t>(p->state).store(state, std::memory_order_relaxed);
}

// ---- default callbacks ----

int defaultData(void *, PlugBuff *)
{
    BV_TRACE(ZO_PRINTER_ERROR, "Default  DataXfer callback function\n");
    // This result makes netPlugSendData clear the receiver's flow, so an endpoint without a data
    // callback gets one buffer and further sends stop before reaching it until its flow is opened
    // again.
    return NETPLUG_SEND_NONE;
}

int defaultFlow(void *, uint32_t)
{
    BV_TRACE(ZO_PRINTER_ERROR, "Default Plug set Flow function\n");
    return 0;
}

void defaultDisconnect(void *, uint8_t)
{
    BV_TRACE(ZO_PRINTER_DEBUG, "Default  Disconnect callback function\n");
}

// ---- endpoint memory ----
//
// Released endpoints are marked freed and queued; their memory is reused
// only after many later releases, so that a module still holding a stale
// endpoint meets state 0 (and a changed generation) instead of freed
// memory. Pairs are made on the I/O thread, but queued plugs build theirs
// from worker threads too, hence the lock.

constexpr uint32_t kQuarantine = 1024;

// Guards the free queue, its nextFree links and both counters. The other endpoint fields are not
// covered by it.
std::mutex poolMutex;
NetPlug *freeHead = nullptr;
NetPlug *freeTail = nullptr;
uint32_t freeCount = 0;
uint32_t liveCount = 0;

NetPlug *allocEndpoint()
{
    NetPlug *p = nullptr;
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        // Reuse takes the oldest entry and starts at 1025 queued endpoints; taking one leaves
        // 1024, so the next allocation goes to the heap unless another release comes first.
        if (freeCount > kQuarantine) {
            p = freeHead;
            freeHead = p->nextFree;
            if (freeHead == nullptr) {
                // Head and tail must become null together, or the next release would link itself
                // behind an endpoint already in use. This can only matter if kQuarantine is
                // lowered to 0.
                freeTail = nullptr;
            }
            freeCount--;
        }
        if (p != nullptr) {
            liveCount++;
        }
    }
    if (p == nullptr) {
        p = static_cast<NetPlug *>(bvCalloc(1, sizeof(NetPlug)));
        if (p == nullptr) {
            return nullptr;
        }
        // The heap call runs without the lock, and the endpoint is counted only once it exists, so
        // a failed allocation leaves liveCount unchanged.
        std::lock_guard<std::mutex> lock(poolMutex);
        liveCount++;
    }
    // The generation has to survive the wipe. An endpoint released at generation 3 comes back with
    // 4, so a sender that noted 3 before its callback can tell that its endpoint has been
    // replaced.
    const uint32_t generation = p->generation;
    *p = NetPlug{};
    p->generation = generation;
    putState(p, NETPLUG_STATE_CONSTRUCTED);
    // Every callback gets a default so that callers can invoke it without a null test;
    // netPlugAttachCallbacks keeps a default wherever it is given null.
    p->dataXfer = defaultData;
    p->setFlow = defaultFlow;
    p->disconnect = defaultDisconnect;
    p->connect = netPlugDefaultConnect;
    p->configure = netPlugDefaultConfigure;
    return p;
}

// The endpoint must not be queued already: a second release would corrupt the list and lower
// liveCount twice. freeEndpoint makes that check; newPair can come here directly because its
// endpoint is fresh.
void releaseEndpoint(NetPlug *p)
{
    putState(p, NETPLUG_STATE_FREED);
    p->generation++;
    p->peer = nullptr;
    p->opaque = nullptr;
    p->flow = 0;
    p->nextFree = nullptr;
    std::lock_guard<std::mutex> lock(poolMutex);
    if (freeTail != nullptr) {
        freeTail->nextFree = p;
    } else {
        freeHead = p;
    }
    freeTail = p;
    freeCount++;
    liveCount--;
}

void freeEndpoint(NetPlug *p)
{
    if (p->state == NETPLUG_STATE_FREED) {
        BV_TRACE(ZO_PRINTER_ERROR,
                 "Sombody forgot to clear their netplug pointer before calling disconnect\n");
        netPlugError(p);
        return;
    }
    releaseEndpoint(p);
}

// Reads the state through a pointer that may be out of date, which works because released
// endpoints stay allocated in the queue. The plug must not be null.
bool stale(const NetPlug *plug, const char *what)
{
    if (plug->state != NETPLUG_STATE_FREED) {
        return false;
    }
    BV_TRACE(ZO_PRINTER_ERROR, "STALE PLUG POINTER %s %08x\n", what, low32(plug));
    netPlugError(plug);
    return true;
}

const char *serviceName(const NetPlug *plug)
{
    // A service can be missing: the second end of a new pair has none until a module fills or
    // attaches it.
    return plug->service != nullptr ? plug->service->name : nullptr;
}

NetPlug *newPair(void *opaque, uint32_t serviceId, uint32_t role)
{
    NetPlug *first = allocEndpoint();
    if (first == nullptr) {
        return nullptr;
    }
    NetPlug *second = allocEndpoint();
    if (second == nullptr) {
        // Gives back the first half so that a failure leaves no lone endpoint counted as live.
        releaseEndpoint(first);
        return nullptr;
    }
    first->role = role;
    first->opaque = opaque;
    first->service = netPlugServiceFindId(serviceId);
    // The two ends need opposite roles, since netPlugConnect uses the role to tell the side that
    // begins from the side that completes.
    second->role = role == NETPLUG_ROLE_UPPER ? NETPLUG_ROLE_LOWER : NETPLUG_ROLE_UPPER;
    first->peer = second;
    second->peer = first;
    return first;
}

} // namespace

// Its address doubles as a marker: netPlugConnect compares against it and handles such a peer
// itself instead of calling this.
int netPlugDefaultConnect(void *, int)
{
    return 0;
}

int netPlugDefaultConfigure(void *, uint32_t, uint32_t, uint32_t, void *)
{
    BV_TRACE(ZO_PRINTER_ERROR, "Default  Configure callback function\n");
    return NETPLUG_CONFIG_REFUSED;
}

// Answers the general requests for a module with nothing below it. The type behind arg depends on
// op: a NetPlug pointer for UPPER_PLUG, a 32-bit word for PROBE and the two service id requests.
// LOWER_PLUG and unknown ops leave arg untouched. UPPER_PLUG and SERVICE_ID fill arg although they
// return UNSUPPORTED, so the return code alone does not tell whether arg was written.
int netPlugConfigureBottomOps(NetPlug *upper, uint32_t ownServiceId, uint32_t op, uint32_t size,
                              void *arg)
{
    switch (op) {
    case NETPLUG_OP_UPPER_PLUG:
        *static_cast<NetPlug **>(arg) = upper;
        return NETPLUG_CONFIG_UNSUPPORTED;
    case NETPLUG_OP_LOWER_PLUG:
        return NETPLUG_CONFIG_NOT_ADDRESSED;
    case NETPLUG_OP_PROBE:
        *static_cast<uint32_t *>(arg) = size;
        return NETPLUG_CONFIG_DONE;
    case NETPLUG_OP_SERVICE_ID:
        *static_cast<uint32_t *>(arg) = ownServiceId;
        return NETPLUG_CONFIG_UNSUPPORTED;
    case NETPLUG_OP_LOWER_SERVICE_ID:
        // The word asked for is op 5's service id word; with nothing below
        // it is cleared (never a pointer-sized store into a 32-bit word).
        *static_cast<uint32_t *>(arg) = 0;
        return NETPLUG_CONFIG_NOT_ADDRESSED;
    default:
        return -1;
    }
}

// Counts endpoints, not pairs: one connected pair adds 2, and released endpoints waiting in the
// queue add nothing.
uint32_t netPlugLiveCount(void)
{
    std::lock_guard<std::mutex> lock(poolMutex);
    return liveCount;
}

// The argument is never read, so callers may pass null or a released endpoint.
void netPlugError(const NetPlug *)
{
    BV_TRACE(ZO_PRINTER_NOTICE, "NETPLUG ERROR netPlugError()\n");
    if (netPlugErrorIsFatal) {
        ZO_TRACE_CORE("Netplug fatal error, system cannot continue (use your debugger)\n");
    }
}

NetPlug *netPlugConstruct(void *opaque, uint32_t serviceId, uint32_t role)
{
    return newPair(opaque, serviceId, role);
}

// Gives a module its own end of a link. In both slot cases the slot ends up holding the
// neighbour's endpoint and the return value is that endpoint's peer. With a null slot the far end
// can be reached only through the peer field of the result. On failure an empty slot stays empty.
NetPlug *netPlugFillPlug(NetPlug **slot, void *opaque, uint32_t serviceId, uint32_t role)
{
    if (slot == nullptr) {
        return newPair(opaque, serviceId, role);
    }
    if (*slot != nullptr) {
        NetPlug *adjacent = *slot;
        if (stale(adjacent, "in netPlugFillPlug")) {
            return nullptr;
        }
        NetPlug *own = adjacent->peer;
        if (own == nullptr) {
            return nullptr;
        }
        own->opaque = opaque;
        // An unknown service id keeps whatever service the endpoint already had.
        if (NetPlugService *entry = netPlugServiceFindId(serviceId)) {
            own->service = entry;
        }
        // A mismatch is only traced; the role given when the pair was made stays and decides who
        // may begin or complete a connect.
        if (own->role != role) {
            BV_TRACE(ZO_PRINTER_ERROR, "UllerLower Role mismatch in plug construction\n");
        }
        return own;
    }
    NetPlug *own = newPair(opaque, serviceId, role);
    if (own != nullptr) {
        *slot = own->peer;
    }
    return own;
}

int netPlugAttachCallbacks(NetPlug *plug, void *opaque, NetPlugDataFunc dataXfer,
                           NetPlugFlowFunc setFlow, NetPlugDisconnectFunc disconnect,
                           NetPlugConnectFunc connect, NetPlugConfigFunc configure)
{
    if (plug == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "Cannot attach actions to NULL plug\n");
        return 0;
    }
    if (plug->state == NETPLUG_STATE_FREED) {
        BV_TRACE(ZO_PRINTER_ERROR, "Probably dangling pointer\n");
        return 0;
    }
    // Only a trace: the call goes on, and the null arguments leave the present values in place.
    if (disconnect == nullptr || opaque == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR,
                 "No NULL disconect functions or opaque allowed in netPlugAttachCallbacks\n");
    }
    if (opaque != nullptr) {
        plug->opaque = opaque;
    }
    if (dataXfer != nullptr) {
        plug->dataXfer = dataXfer;
    }
    if (setFlow != nullptr) {
        plug->setFlow = setFlow;
    }
    if (disconnect != nullptr) {
        plug->disconnect = disconnect;
    }
    if (connect != nullptr) {
        plug->connect = connect;
    }
    if (configure != nullptr) {
        plug->configure = configure;
    }
    // Only the first attach advances the state, so a module can replace callbacks on a connected
    // endpoint without disturbing the connection.
    if (plug->state == NETPLUG_STATE_CONSTRUCTED) {
        putState(plug, NETPLUG_STATE_ATTACHED);
    }
    return 1;
}

int netPlugAttachCallbacks2(NetPlug *plug, void *opaque, NetPlugDataFunc dataXfer,
                            NetPlugFlowFunc setFlow, NetPlugDisconnectFunc disconnect,
                            NetPlugConnectFunc connect, NetPlugConfigFunc configure,
                            uint32_t serviceId)
{
    const int r = netPlugAttachCallbacks(plug, opaque, dataXfer, setFlow, disconnect, connect,
                                         configure);
    if (r == 0) {
        return 0;
    }
    NetPlugService *entry = netPlugServiceFindId(serviceId);
    if (entry == nullptr) {
        uint32_t registered = 0;
        // Service ids are looked up from 2 upwards until the first gap: if 2, 3 and 4 exist and 5
        // does not, the count is 3.
        while (netPlugServiceFindId(registered + 2) != nullptr) {
            registered++;
        }
        ZO_TRACE_CORE("Service Id out of range: serviceId=%d - 2 >= registeredServiceCount=%d\n",
                      static_cast<int>(serviceId), static_cast<int>(registered));
    }
    plug->service = entry;
    return 1;
}

// Sets both ends without checking the transition or running a connect callback. DATA also opens
// both flows; other states leave the flows as they are. The requested state is returned even when
// the plug is null or stale, so the result does not show whether anything changed.
uint32_t netPlugForceState(NetPlug *plug, uint32_t state)
{
    if (plug == nullptr || stale(plug, "in netPlugForceState")) {
        return state;
    }
    putState(plug, state);
    if (state == NETPLUG_STATE_DATA) {
        plug->flow = 1;
    }
    if (NetPlug *peer = plug->peer) {
        putState(peer, state);
        if (state == NETPLUG_STATE_DATA) {
            peer->flow = 1;
        }
    }
    return state;
}

NetPlug *netPlugInvertRoles(NetPlug *plug)
{
    if (plug == nullptr || stale(plug, "in netPlugInvertRoles") || plug->peer == nullptr) {
        return plug;
    }
    // Both ends are swapped together to keep the roles opposite.
    const uint32_t role = plug->role;
    plug->role = plug->peer->role;
    plug->peer->role = role;
    return plug;
}

int netPlugSendData(NetPlug *plug, PlugBuff *buf)
{
    if (plug == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "NetPlug Sender failed to obey data transfer state\n");
        netPlugError(plug);
        return NETPLUG_SEND_NONE;
    }
    if (stale(plug, "sending data")) {
        return NETPLUG_SEND_DISCONNECTED;
    }
    NetPlug *peer = plug->peer;
    // The flow that counts is the receiver's, not the sender's own; netPlugOKtoSend makes the same
    // test without tracing an error.
    if (peer == nullptr || peer->flow == 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "NetPlug Sender failed to obey data transfer state\n");
        netPlugError(plug);
        return NETPLUG_SEND_NONE;
    }
    if (buf->trace) {
        plugBuffTrace(serviceName(plug), serviceName(peer), buf);
    }
    // Noted before the callback because the state alone is not enough: an endpoint released and
    // reused during the call would look live again, but with a higher generation.
    const uint32_t generation = plug->generation;
    const int r = peer->dataXfer(peer->opaque, buf);
    // The receiver may have disconnected the pair during its call; the
    // endpoints are then freed already.
    if (plug->generation != generation || plug->state == NETPLUG_STATE_FREED) {
        return NETPLUG_SEND_DISCONNECTED;
    }
    if (r == NETPLUG_SEND_OK) {
        return r;
    }
    // Any result other than OK closes the receiver's flow, even if the receiver opened it during
    // the call. It has to call netPlugSetFlow with bit 0 set before more data is let through.
    peer->flow = 0;
    if (r == NETPLUG_SEND_DISCONNECTED) {
        // The receiver asked for the pair to go, and both ends are released without running a
        // disconnect callback. The sender must take this result as its only notice and drop its
        // pointer; loopData relies on it to free its record.
        freeEndpoint(peer);
        freeEndpoint(plug);
        return r;
    }
    BV_TRACE(ZO_PRINTER_INFO, "dataXfer-->>off\n");
    return r;
}

// Answers 1 only when a send would reach the peer's callback; null, released and unpaired
// endpoints give 0.
int netPlugOKtoSend(const NetPlug *plug)
{
    if (plug == nullptr || plug->state == NETPLUG_STATE_FREED || plug->peer == nullptr) {
        return 0;
    }
    return plug->peer->flow ? 1 : 0;
}

int netPlugSetFlow(NetPlug *plug, uint32_t on)
{
    if (plug == nullptr || stale(plug, "setting flow")) {
        return 0;
    }
    // Bit 0 is the flow; callers may carry their own bits above it.
    plug->flow = on & 1;
    BV_TRACE(ZO_PRINTER_INFO, "dataXfer-->>%d\n", static_cast<int>(on));
    NetPlug *peer = plug->peer;
    if (peer == nullptr) {
        return 0;
    }
    // The own flow is stored before this call because the peer may start sending from inside its
    // callback, and netPlugSendData tests that flow. The peer gets the whole word: for 5, the
    // stored flow is 1 but the callback sees 5.
    return peer->setFlow(peer->opaque, on);
}

// Returns 1 on success, 0 on failure and 4 for a null plug, so callers must compare with 1 instead
// of testing for nonzero.
int netPlugConnect(NetPlug *plug)
{
    if (plug == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "Null plug passed to netPlugConnect\n");
        return 4;
    }
    const char *failure = nullptr;
    bool report = true;
    uint32_t next = 0;
    int phase = 0;
    const char *step = nullptr;
    // The state tells how far the pair has come and the role who may take the next step. An
    // outgoing connect is begun by the LOWER end (ATTACHED to OUTGOING) and completed by the UPPER
    // end (OUTGOING to DATA); an incoming one is begun by UPPER and accepted by LOWER.
    switch (plug->state) {
    case NETPLUG_STATE_ATTACHED:
        if (plug->role == NETPLUG_ROLE_LOWER) {
            next = NETPLUG_STATE_OUTGOING;
            phase = NETPLUG_CONNECT_OUTGOING;
            step = "begin outgoing connection\n";
        } else {
            next = NETPLUG_STATE_INCOMING;
            phase = NETPLUG_CONNECT_INCOMING;
            step = "begin incoming connection\n";
        }
        break;
    case NETPLUG_STATE_OUTGOING:
        if (plug->role == NETPLUG_ROLE_UPPER) {
            next = NETPLUG_STATE_DATA;
            phase = NETPLUG_CONNECT_COMPLETE;
            step = "Connection complete\n";
        } else {
            failure = "Duplicate outgoing connection\n";
            // A repeated outgoing connect is traced but not passed to netPlugError, unlike the
            // other failures here.
            report = false;
        }
        break;
    case NETPLUG_STATE_INCOMING:
        if (plug->role == NETPLUG_ROLE_LOWER) {
            next = NETPLUG_STATE_DATA;
            phase = NETPLUG_CONNECT_ACCEPT;
            step = "Accepted incoming connection\n";
        } else {
            failure = "Duplicate incoming connection\n";
        }
        break;
    case NETPLUG_STATE_DATA:
        failure = "Connect while in data transfer state (memory leak)\n";
        break;
    case NETPLUG_STATE_CONSTRUCTED:
        failure = "Incomplete setup to perform connection\n";
        break;
    default:
        failure = "Connecting through stale control block\n";
        break;
    }
    NetPlug *peer = plug->peer;
    // Checked before any state is written, so a refused connect leaves the pair as it was.
    if (failure == nullptr && peer == nullptr) {
        failure = "Connecting through stale control block\n";
    }
    if (failure != nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "%s", failure);
        if (report) {
            netPlugError(plug);
        }
        return 0;
    }

    // Both states must be set before the peer is called, because its callback may call
    // netPlugConnect in turn, as loopConnect does, and the switch above has to see the new phase.
    putState(plug, next);
    putState(peer, next);
    if (next == NETPLUG_STATE_DATA) {
        plug->flow = 1;
    }
    // On reaching DATA this opens both flows; in the opening phase the peer merely takes over the
    // caller's flow.
    peer->flow = plug->flow;
    if (plug->flags & NETPLUG_FLAG_TRACE_CONNECT) {
        BV_TRACE(ZO_PRINTER_NOTICE, "%s", step);
    }
    BV_TRACE(ZO_PRINTER_INFO, "Calling connect %08x\n",
             low32(reinterpret_cast<const void *>(peer->connect)));
    if (peer->connect == netPlugDefaultConnect) {
        // A module without a connect step answers for itself at once.
        if (phase == NETPLUG_CONNECT_INCOMING || phase == NETPLUG_CONNECT_OUTGOING) {
            // Takes the second phase on the peer's behalf, so the connect callback of the original
            // plug can run before the outer call returns. The recursion ends there, since the
            // inner phase is COMPLETE or ACCEPT.
            if (netPlugConnect(peer) != 1) {
                return 0;
            }
        }
        return 1;
    }
    // The callback may release the pair, so only v is used after it. Zero means accepted here, the
    // reverse of this function's own result. A refusal, such as loopConnect's 5, neither restores
    // the states nor releases the endpoints.
    const int v = peer->connect(peer->opaque, phase);
    if (v != 0) {
        BV_TRACE(ZO_PRINTER_INFO, "Connect failed:%d\n", v);
        return 0;
    }
    return 1;
}

// Ends the link from the caller's side: only the peer's disconnect callback runs, so the caller
// must tidy up its own module and drop its pointer.
void netPlugDisconnect(NetPlug *plug, int cause)
{
    if (plug == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "Disconnecting a null plug\n");
        netPlugError(plug);
        return;
    }
    // Depends on the numeric order of the states, with CONSTRUCTED lowest and DATA highest among
    // those accepted; a released endpoint lies below that range.
    if (plug->state < NETPLUG_STATE_CONSTRUCTED || plug->state > NETPLUG_STATE_DATA) {
        BV_TRACE(ZO_PRINTER_ERROR, "STALE PLUG POINTER Disconnecting a defunct plug %08x\n",
                 plug->state);
        netPlugError(plug);
        return;
    }
    NetPlug *peer = plug->peer;
    // With this link cut first, a nested disconnect of either end from inside the callback is
    // reported and returns before it can run a callback or release anything.
    plug->peer = nullptr;
    if (peer == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "Disconnecting a null relay\n");
        netPlugError(plug);
        return;
    }
    putState(plug, NETPLUG_STATE_DISCONNECTED);
    putState(peer, NETPLUG_STATE_DISCONNECTED);
    if (peer->peer != plug) {
        BV_TRACE(ZO_PRINTER_ERROR,
                 "SERIOUS, netplug not properly crosslinked %08x, %08x Incomplete disconnect!\n",
                 low32(plug), low32(peer));
        netPlugError(plug);
        return;
    }
    // Runs before the releases so that the endpoints are still intact during the callback. Only
    // the low byte of the cause is passed on: 0x110 arrives as 0x10.
    peer->disconnect(peer->opaque, static_cast<uint8_t>(cause & 0xFF));
    freeEndpoint(plug);
    freeEndpoint(peer);
}

int netPlugConfigure(NetPlug *plug, uint32_t serviceId, uint32_t op, uint32_t size, void *arg)
{
    if (plug == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "NULL plug to configure\n");
        return NETPLUG_CONFIG_NOT_ADDRESSED;
    }
    if (serviceId == 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "Cannot configure NULL service\n");
        return NETPLUG_CONFIG_NOT_ADDRESSED;
    }
    NetPlug *peer = plug->state != NETPLUG_STATE_FREED ? plug->peer : nullptr;
    // A peer still in CONSTRUCTED has no module attached to answer. One that attached without a
    // configure callback is called and gives the default's REFUSED, so the caller can tell the two
    // cases apart.
    if (peer == nullptr || peer->state == NETPLUG_STATE_FREED ||
        peer->state == NETPLUG_STATE_CONSTRUCTED) {
        BV_TRACE(ZO_PRINTER_ERROR, "Cannot configure unbound interface");
        return NETPLUG_CONFIG_NOT_ADDRESSED;
    }
    return peer->configure(peer->opaque, serviceId, op, size, arg);
}
