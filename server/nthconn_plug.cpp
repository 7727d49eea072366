/*
 * Places a plug between a device link below and the session side above, with one endpoint facing
 * each. A connect handler builds the stack from the bottom up and configures it from its top; the
 * connect-complete signal from below then connects the session side and, depending on the kind,
 * sends the endian message down and the init message with the device's identity up. A call into a
 * neighbour can come back and end the plug, so the dying flag and the endpoint pointers are tested
 * again after such calls. Teardown goes through bvNthConnPlugDestruct, which detaches both ends
 * and leaves the memory to nthConnFreePlug. Service id, clock, ready timeout and identity hooks
 * are shared by all plugs of the process.
 */
#include "server/nthconn_plug.h"

#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/sys/zo_time.h"
#include "net/crypto/crypto_plug.h"
#include "net/net_pack.h"
#include "net/net_plug_service.h"
#include "net/tcp_plug.h"
#include "server/kvx_key_store.h"
#include "server/nthconn_translate.h"
#include "session/bvp/bvp_server_utils.h"

namespace {

// Zero means not registered yet. The configure callbacks compare a call's service id with this
// value to tell their own calls from those to be forwarded.
uint32_t nthConnServiceId = 0;
// While this is null the init message takes its time from zoTime().
uint32_t (*clockNow)(void) = nullptr;
// A plain device's ready frame is its whole set-up: it gets the time an
// encrypted device gets for its key exchange.
constexpr BvEventTime kReadyTimeout =
    static_cast<BvEventTime>(BV_CRYPTO_MTM_TIMEOUT_TICKS) * BV_CRYPTO_MTM_TIMER_PERIOD;
// In microseconds. It is read when a timer is armed, so a change does not move the deadline of a
// timer already running.
BvEventTime readyTimeout = kReadyTimeout;

// Indexed by denial reason, so the order must follow the reason codes. The array size is fixed by
// the constant: a reason added without a text would leave a null pointer in the last slot, while a
// surplus text does not compile.
constexpr const char *kDenialTexts[NTHCONN_DENIAL_REASONS] = {
    "OK",
    "DB pending",
    "DB unknown",
    "ID from DB",
    "OTP not found in DB",
    "private key not found in DB",
    "public key not found in DB",
    "unknown unique device ID",
    "device name not found in DB",
    "update state failure in DB",
    "unexpected disconnect",
    "internal CSP error",
    "undefined error",
    "OTP mismatch",
    "ID mismatch",
    "key exchange failure",
    "encryption failure",
    "incorrect version of crypto plug",
};

constexpr const char *kServiceName = "DeviceBroker";
constexpr size_t kEndianBufferSize = 512;
// The endian message starts 128 bytes into its 512-byte buffer, which leaves room in front of it
// for headers.
constexpr size_t kEndianHeadroom = 128;

BvNthConnPlug *plugOf(void *opaque)
{
    // An endpoint's opaque pointer is set to null when the plug lets go of it, so the connect,
    // configure, flow and disconnect callbacks test the result before they use it.
    return static_cast<BvNthConnPlug *>(opaque);
}

// ---- identity of the device, by kind ----

int cryptoGetDevice(NetPlug *lower, DeviceAuthInfo *info, uint32_t *)
{
    // The family argument is left unwritten, here and in anyGetDevice, so the zero set by the
    // caller stands.
    return bvCryptoMTMPlugConfigureGetDevice(lower, info);
}

int tcpGetAddress(NetPlug *lower, uint32_t *address)
{
    TcpPlugConfig cfg{};
    const int r = tcpPlugConfigGet(lower, &cfg);
    *address = r == 0 ? cfg.address : 0;
    return r;
}

int anyGetDevice(NetPlug *lower, DeviceAuthInfo *info, uint32_t *)
{
    // With NETPLUG_SERVICE_ANY the question needs no knowledge of which service sits below; this
    // plug's own configure callbacks accept that id in the same way.
    return netPlugConfigure(lower, NETPLUG_SERVICE_ANY, 9, sizeof(*info), info);
}

int anyGetAddress(NetPlug *lower, uint32_t *address)
{
    TcpPlugConfig cfg{};
    const int r = netPlugConfigure(lower, NETPLUG_SERVICE_ANY, TCP_PLUG_OP_CONFIG_GET, sizeof(cfg),
                                   &cfg);
    *address = r == 0 ? cfg.address : 0;
    return r;
}

// Indexed by connection kind, which users check against NTHCONN_KIND_SSH first. The same entries
// stand as defaults in bvNthConnSetIdentityHooks, and the two tables have to be changed together.
NthConnIdentityHooks identityHooks[3] = {
    {cryptoGetDevice, tcpGetAddress},
    {anyGetDevice, anyGetAddress},
    {anyGetDevice, anyGetAddress},
};

// ---- the plain link's set-up limit ----

// Without it a peer that sends the plain tag and then nothing a session
// could start with holds its descriptor and transport until the session
// layer's own connect set-up timeout, which is over an hour.
void readyTimedOut(void *opaque, uint32_t)
{
    BvNthConnPlug *plug = plugOf(opaque);
    NthConnCall call(plug);
    // The expired timer is still held by the plug. Releasing it first, even on a dying plug,
    // leaves a null pointer behind, so the teardown below cannot destruct the same timer again.
    nthConnReadyReceived(plug);
    if (plug->dying) {
        return;
    }
    NTHCONN_LOG(ZO_PRINTER_WARN,
                "NTHCONN: plain device link sent no ready frame within %u s, disconnecting\n",
                static_cast<unsigned>(readyTimeout / 1000000));
    bvNthConnPlugDestruct(plug, NETPLUG_CAUSE_SETUP_TIMEOUT);
}

bool armReadyTimer(BvNthConnPlug *plug)
{
    // The timer group arrives through the configure calls, so arming before configureNthConn has
    // run would fail here.
    if (plug->timerRoot == nullptr) {
        return false;
    }
    plug->readyTimer = bvEventTimerStart(plug->timerRoot, readyTimeout, readyTimedOut, plug, 0, 0);
    return plug->readyTimer != nullptr;
}

// ---- teardown ----

void freePlug(BvNthConnPlug *plug)
{
    // The channel table exists only if the SSH kind was set at some time; otherwise this pointer
    // is null.
    bvFree(plug->channels);
    plug->channels = nullptr;
    bvFree(plug);
}

// ---- connect phases ----

int topConnect(void *opaque, int phase)
{
    BvNthConnPlug *plug = plugOf(opaque);
    // Both connect callbacks answer alike: 4 when the plug is gone or was ended by this call, 3
    // when the phase does not belong to this side, 0 when the connect may go on.
    if (plug == nullptr || plug->dying) {
        return 4;
    }
    NthConnCall call(plug);
    const char *kind = nthConnKindName(plug->kind);
    NTHCONN_LOG(ZO_PRINTER_DEBUG,
                "NTHCONN: bvNthConnPlugTopPlugConnect entry for %s connection, phase = %d lplg "
                "state = %d uplg state = %d\n",
                kind, phase, plug->lower != nullptr ? static_cast<int>(plug->lower->state) : -1,
                plug->upper != nullptr ? static_cast<int>(plug->upper->state) : -1);
    switch (phase) {
    // The incoming and complete phases are signalled from below. Hearing one from the session side
    // means the stack is out of step, so the plug ends itself.
    case NETPLUG_CONNECT_INCOMING:
        NTHCONN_LOG(ZO_PRINTER_ERROR,
                    "NTHCONN: not a lower plug to accept %s connect in NETPLUG_CONNECT_INCOMING "
                    "phase\n",
                    kind);
        bvNthConnPlugDestruct(plug, NTHCONN_CAUSE_TOP_INCOMING);
        return 3;
    // Nothing is passed down in this phase, since the lower side was already connected when its
    // incoming phase was handled.
    case NETPLUG_CONNECT_ACCEPT:
        return 0;
    case NETPLUG_CONNECT_OUTGOING:
        if (plug->lower == nullptr) {
            bvNthConnPlugDestruct(plug, NTHCONN_CAUSE_TOP_OUTGOING);
            return 4;
        }
        // A lower endpoint already in the data state needs no connect. In any other state
        // netPlugConnect has to return 1, or the whole plug is ended.
        if (plug->lower->state != NETPLUG_STATE_DATA && netPlugConnect(plug->lower) != 1) {
            bvNthConnPlugDestruct(plug, NTHCONN_CAUSE_TOP_OUTGOING);
            return 4;
        }
        // The connect may have run callbacks that ended this plug, so success is reported only if
        // it is still alive.
        return plug->dying ? 4 : 0;
    case NETPLUG_CONNECT_COMPLETE:
        NTHCONN_LOG(ZO_PRINTER_ERROR,
                    "NTHCONN: not a lower plug to accept %s connect in NETPLUG_CONNECT_COMPLETE "
                    "phase\n",
                    kind);
        bvNthConnPlugDestruct(plug, NTHCONN_CAUSE_TOP_COMPLETE);
        return 3;
    default:
        return 3;
    }
}

int lowerConnect(void *opaque, int phase)
{
    BvNthConnPlug *plug = plugOf(opaque);
    if (plug == nullptr || plug->dying) {
        return 4;
    }
    NthConnCall call(plug);
    const char *kind = nthConnKindName(plug->kind);
    NTHCONN_LOG(ZO_PRINTER_DEBUG,
                "NTHCONN: bvNthConnPlugLowerPlugConnect entry for %s connection, phase %d tplg "
                "state = %d lplg state= %d\n",
                kind, phase, plug->upper != nullptr ? static_cast<int>(plug->upper->state) : -1,
                plug->lower != nullptr ? static_cast<int>(plug->lower->state) : -1);
    switch (phase) {
    case NETPLUG_CONNECT_INCOMING:
        // An incoming link is accepted at once on the lower endpoint alone. The session side hears
        // nothing until the complete phase.
        if (plug->lower == nullptr || netPlugConnect(plug->lower) != 1) {
            NTHCONN_LOG(ZO_PRINTER_ERROR,
                        "NTHCONN: nthConn should always be able to accept the connection\n");
            bvNthConnPlugDestruct(plug, NTHCONN_CAUSE_LOWER_INCOMING);
            return 4;
        }
        return plug->dying ? 4 : 0;
    case NETPLUG_CONNECT_ACCEPT:
        NTHCONN_LOG(ZO_PRINTER_ERROR,
                    "NTHCONN: not an upper plug to accept %s connection in NETPLUG_CONNECT_ACCEPT "
                    "phase\n",
                    kind);
        bvNthConnPlugDestruct(plug, NTHCONN_CAUSE_LOWER_ACCEPT);
        return 3;
    case NETPLUG_CONNECT_OUTGOING:
        NTHCONN_LOG(ZO_PRINTER_ERROR,
                    "NTHCONN: not an upper plug to accept %s connection in "
                    "NETPLUG_CONNECT_OUTGOING phase\n",
                    kind);
        bvNthConnPlugDestruct(plug, NTHCONN_CAUSE_LOWER_OUTGOING);
        return 3;
    case NETPLUG_CONNECT_COMPLETE:
        NTHCONN_LOG(ZO_PRINTER_DEBUG,
                    " NTHCONN: nthConn Connect Complete phase, send init msg to DevBroker for %s "
                    "connection\n",
                    kind);
        // The session side is connected before anything is sent, because the init message needs an
        // upper endpoint that can take data. An upper endpoint already beyond the incoming state
        // is left as it is.
        if (!nthConnConnectUpper(plug, NETPLUG_STATE_INCOMING)) {
            NTHCONN_LOG(ZO_PRINTER_WARN,
                        "NTHCONN: nthConn failed to signal upper connect complete for %s "
                        "connection\n",
                        kind);
            bvNthConnPlugDestruct(plug, NTHCONN_CAUSE_UPPER_COMPLETE);
            return 4;
        }
        // For this kind the work of the phase ends with the session side connected: neither the
        // endian message nor the init message is sent from here.
        if (plug->kind == NTHCONN_KIND_TLS) {
            return 0;
        }
        // The endian message goes down before the init message goes up. The send can end the plug,
        // hence the test that follows.
        nthConnSendEndianMsg(plug);
        if (plug->dying) {
            return 4;
        }
        // Set for encrypted device links. The flag records that the init message is still owed,
        // and this phase succeeds without having sent it.
        if (plug->initOnFirstFrame) {
            plug->awaitingFirstFrame = 1;
            return 0;
        }
        // A denied device also yields 0 here, so only a real failure to identify the device or to
        // deliver the message ends the plug.
        if (bvNthConnSendInitMsgToDevBrocker(plug) != 0) {
            nthConnFailInit(plug);
            return 4;
        }
        return plug->dying ? 4 : 0;
    default:
        return 3;
    }
}

// ---- configuration ----

// Ops 1, 2, 5 and 6, alike in both directions; -1 for any other op.
int commonOps(BvNthConnPlug *plug, NetPlug *askSide, uint32_t op, uint32_t size, void *arg)
{
    switch (op) {
    case NETPLUG_OP_UPPER_PLUG:
    case NETPLUG_OP_LOWER_PLUG:
        // The caller receives the plug's own endpoint pointer, which may be null once that side
        // has disconnected. The size check keeps the write inside the caller's storage.
        if (arg == nullptr || size < sizeof(NetPlug *)) {
            return NETPLUG_CONFIG_REFUSED;
        }
        *static_cast<NetPlug **>(arg) = op == NETPLUG_OP_UPPER_PLUG ? plug->upper : plug->lower;
        return NETPLUG_CONFIG_DONE;
    case NETPLUG_OP_SERVICE_ID:
        if (arg == nullptr || size < sizeof(uint32_t)) {
            return NETPLUG_CONFIG_REFUSED;
        }
        *static_cast<uint32_t *>(arg) = nthConnServiceId;
        return NETPLUG_CONFIG_UNSUPPORTED;
    // Asks the plug on the far side for its own service id. The far side is the lower one for a
    // call from the top and the upper one for a call from below, whatever the op is called.
    case NETPLUG_OP_LOWER_SERVICE_ID:
        if (askSide == nullptr) {
            return NETPLUG_CONFIG_NOT_ADDRESSED;
        }
        return netPlugConfigure(askSide, NETPLUG_SERVICE_ANY, NETPLUG_OP_SERVICE_ID, size, arg);
    default:
        return -1;
    }
}

int setKind(BvNthConnPlug *plug, uint32_t kind)
{
    // The kind later serves as an index into the three identity hooks, so a value beyond the last
    // kind is refused before it is stored.
    if (kind > NTHCONN_KIND_SSH) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: invalid protocol type %u\n", kind);
        return NETPLUG_CONFIG_REFUSED;
    }
    // The table is allocated once and zeroed; setting SSH again keeps the existing channels. If
    // the allocation fails, the old kind stays in force.
    if (kind == NTHCONN_KIND_SSH && plug->channels == nullptr) {
        plug->channels = static_cast<NthConnChannel *>(
            bvCalloc(BV_NTHCONN_SSH_CHANNELS, sizeof(NthConnChannel)));
        if (plug->channels == nullptr) {
            return NETPLUG_CONFIG_REFUSED;
        }
    }
    plug->kind = kind;
    return NETPLUG_CONFIG_DONE;
}

// A configure call for another service goes on to the plug on the far side.
int forwardConfigure(NetPlug *far, const char *side, uint32_t serviceId, uint32_t op,
                     uint32_t size, void *arg)
{
    // The far endpoint is null after that side has disconnected or the plug has been torn down.
    if (far == nullptr) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: NthConn plug has no %s config interface\n", side);
        return NETPLUG_CONFIG_NOT_ADDRESSED;
    }
    return netPlugConfigure(far, serviceId, op, size, arg);
}

int topConfigure(void *opaque, uint32_t serviceId, uint32_t op, uint32_t size, void *arg)
{
    BvNthConnPlug *plug = plugOf(opaque);
    if (plug == nullptr) {
        return NETPLUG_CONFIG_NOT_ADDRESSED;
    }
    NthConnCall call(plug);
    // NETPLUG_SERVICE_ANY stops at this plug and is not passed further, so a caller that wants a
    // plug beyond it has to name that plug's service.
    if (serviceId != nthConnServiceId && serviceId != NETPLUG_SERVICE_ANY) {
        return forwardConfigure(plug->lower, "lower", serviceId, op, size, arg);
    }
    const int common = commonOps(plug, plug->lower, op, size, arg);
    // The result codes count as zero or above, which leaves -1 free to mean that the op was not
    // one of the common ones.
    if (common >= 0) {
        return common;
    }
    switch (op) {
    // Here the argument is the timer group itself, not the address of a pointer to it, so the size
    // is not looked at. BV_NTHCONN_OP_TIMER_ROOT sets the same field but takes the address of a
    // pointer.
    case BV_NTHCONN_OP_SYS:
        if (arg == nullptr) {
            NTHCONN_LOG(ZO_PRINTER_ERROR,
                        "NTHCONN: Invalid timeroot passed to NthConn during configure call\n");
            return NETPLUG_CONFIG_REFUSED;
        }
        plug->timerRoot = static_cast<BvEventTimerGroup *>(arg);
        return NETPLUG_CONFIG_DONE;
    case BV_NTHCONN_OP_LOG_HANDLER: {
        if (arg == nullptr || size < sizeof(BvNthConnLogConfig)) {
            return NETPLUG_CONFIG_REFUSED;
        }
        const auto *cfg = static_cast<const BvNthConnLogConfig *>(arg);
        // Handler and argument are copied out one by one, so the caller's structure has to live
        // only for the duration of the call.
        plug->logHandler = cfg->handler;
        plug->logArg = cfg->arg;
        return NETPLUG_CONFIG_DONE;
    }
    case BV_NTHCONN_OP_PROTOCOL:
        if (arg == nullptr || size < sizeof(uint32_t)) {
            return NETPLUG_CONFIG_REFUSED;
        }
        return setKind(plug, *static_cast<const uint32_t *>(arg));
    case BV_NTHCONN_OP_TIMER_ROOT:
        if (arg == nullptr || size < sizeof(BvEventTimerGroup *)) {
            return NETPLUG_CONFIG_REFUSED;
        }
        plug->timerRoot = *static_cast<BvEventTimerGroup *const *>(arg);
        return NETPLUG_CONFIG_DONE;
    default:
        return NETPLUG_CONFIG_UNSUPPORTED;
    }
}

int lowerConfigure(void *opaque, uint32_t serviceId, uint32_t op, uint32_t size, void *arg)
{
    BvNthConnPlug *plug = plugOf(opaque);
    if (plug == nullptr) {
        return NETPLUG_CONFIG_NOT_ADDRESSED;
    }
    NthConnCall call(plug);
    if (serviceId != nthConnServiceId && serviceId != NETPLUG_SERVICE_ANY) {
        return forwardConfigure(plug->upper, "upper", serviceId, op, size, arg);
    }
    const int common = commonOps(plug, plug->upper, op, size, arg);
    if (common >= 0) {
        return common;
    }
    // From below this op carries no timer group: it is the signal of an incoming connection, and
    // its size and argument are ignored. No other op beyond the common ones is taken from this
    // side.
    if (op != BV_NTHCONN_OP_SYS || plug->dying) {
        return NETPLUG_CONFIG_UNSUPPORTED;
    }
    // The plug below signals the incoming connection (the encrypting plug
    // does so when it refused the device): the session side is connected
    // and the init message decides by the device's denial reason.
    if (!nthConnConnectUpper(plug, NETPLUG_STATE_INCOMING)) {
        NTHCONN_LOG(ZO_PRINTER_WARN,
                    "NTHCONN: nthConn cannot signal incoming connection, disconnecting lower.\n");
        bvNthConnPlugDestruct(plug, NTHCONN_CAUSE_UPPER_SIGNAL);
        return NETPLUG_CONFIG_UNSUPPORTED;
    }
    // A failed init message does not end the plug here, unlike in the connect-complete phase; the
    // plug below learns of it from the result.
    return bvNthConnSendInitMsgToDevBrocker(plug) == 0 ? NETPLUG_CONFIG_DONE
                                                       : NETPLUG_CONFIG_UNSUPPORTED;
}

// ---- flow and disconnect ----

int lowerFlow(void *opaque, uint32_t on)
{
    BvNthConnPlug *plug = plugOf(opaque);
    if (plug == nullptr || plug->dying) {
        return 0;
    }
    NthConnCall call(plug);
    NTHCONN_LOG(ZO_PRINTER_DEBUG, "NTHCONN: bvNthConnPlugLowerPlugFlow entry for %s connection\n",
                nthConnKindName(plug->kind));
    if (plug->upper == nullptr) {
        return 0;
    }
    const bool ssh = plug->kind == NTHCONN_KIND_SSH;
    // For SSH the top bit is added to the value passed up, so 1 arrives as 0x80000001. The other
    // kinds pass the value unchanged.
    const int r = netPlugSetFlow(plug->upper, ssh ? (on | 0x80000000u) : on);
    // The upper pointer is tested again because the flow call may have disconnected that side. The
    // endpoint's own flow mark is then set to 1 whatever value was passed.
    if (ssh && plug->upper != nullptr) {
        plug->upper->flow = 1;
    }
    return r;
}

int topFlow(void *opaque, uint32_t on)
{
    BvNthConnPlug *plug = plugOf(opaque);
    if (plug == nullptr || plug->dying) {
        return 0;
    }
    NthConnCall call(plug);
    NTHCONN_LOG(ZO_PRINTER_DEBUG, "NTHCONN: bvNthConnPlugTopPlugFlow entry for %s connection\n",
                nthConnKindName(plug->kind));
    if (plug->lower == nullptr) {
        return 0;
    }
    // Downward the value goes through unchanged for every kind; only the mark set afterwards
    // differs for SSH.
    const int r = netPlugSetFlow(plug->lower, on);
    if (plug->kind == NTHCONN_KIND_SSH && plug->lower != nullptr) {
        plug->lower->flow = 1;
    }
    return r;
}

void lowerDisconnect(void *opaque, uint8_t cause)
{
    BvNthConnPlug *plug = plugOf(opaque);
    if (plug == nullptr) {
        return;
    }
    NthConnCall call(plug);
    NTHCONN_LOG(ZO_PRINTER_DEBUG, "NTHCONN: disconnect lower plug for %s connection\n",
                nthConnKindName(plug->kind));
    // The lower neighbour is the one disconnecting. Dropping the pointer first keeps the teardown
    // from sending a disconnect back to it, so only the session side is told, with the same cause.
    plug->lower = nullptr;
    bvNthConnPlugDestruct(plug, cause);
}

void topDisconnect(void *opaque, uint8_t cause)
{
    BvNthConnPlug *plug = plugOf(opaque);
    if (plug == nullptr) {
        return;
    }
    NthConnCall call(plug);
    NTHCONN_LOG(ZO_PRINTER_DEBUG, "NTHCONN: bvNthConnPlugTopPlugDisconnect entry for %s\n",
                nthConnProtocolName(plug->kind));
    // The mirror case: the session side is already leaving, so the teardown disconnects only the
    // device side.
    plug->upper = nullptr;
    bvNthConnPlugDestruct(plug, cause);
}

// ---- the device stack ----

int configureNthConn(NetPlug *top, const DevicePetArg *arg, uint32_t kind)
{
    // The endpoint passed in is the peer of the plug's upper endpoint, so these calls arrive in
    // topConfigure. The same op sent from below would be taken as a connection signal instead.
    if (bvNthConnPlugConfigureSys(top, bvIOSchedTimerObj(arg->ioScheduler)) != 0) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "Cannot configure NthConn\n");
        return -1;
    }
    // The log handler is optional; without one the plug's fields stay zero from the allocation.
    if (arg->logHandler != nullptr &&
        bvNthConnPlugConfigureLogHandler(top, arg->logHandler, arg->logArg) != 0) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "Cannot configure NthConn logHandler\n");
        return -1;
    }
    if (bvNthConnPlugConfigureProtocolType(top, kind) != 0) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "Cannot configure NthConn protocol type \n");
        return -1;
    }
    return 0;
}

} // namespace

// ---- shared with the translation ----

void nthConnFreePlug(BvNthConnPlug *plug)
{
    freePlug(plug);
}

void nthConnFailInit(BvNthConnPlug *plug)
{
    if (plug->dying) {
        return;
    }
    // The session side is taken off and disconnected here with cause 0, because the teardown would
    // give both sides the same cause. The teardown that follows then reports the init failure to
    // the device side alone.
    NetPlug *up = plug->upper;
    plug->upper = nullptr;
    if (nthConnAlive(up)) {
        up->opaque = nullptr;
        netPlugDisconnect(up, 0);
    }
    bvNthConnPlugDestruct(plug, NTHCONN_CAUSE_INIT_FAILED);
}

bool nthConnAlive(const NetPlug *endpoint)
{
    // An endpoint counts as usable only between the constructed and data states and with a peer
    // attached. A null pointer is simply not alive.
    return endpoint != nullptr && endpoint->state >= NETPLUG_STATE_CONSTRUCTED &&
           endpoint->state <= NETPLUG_STATE_DATA && endpoint->peer != nullptr;
}

void nthConnForget(NetPlug *&endpoint)
{
    // Detaches without disconnecting: the neighbour is told nothing, but later callbacks through
    // this endpoint find no plug. The parameter is a reference, so the caller's own pointer
    // becomes null too.
    if (nthConnAlive(endpoint)) {
        endpoint->opaque = nullptr;
    }
    endpoint = nullptr;
}

void bvNthConnPlugDestruct(BvNthConnPlug *plug, int cause)
{
    if (plug->dying) {
        return;
    }
    NthConnCall call(plug);
    NTHCONN_LOG(ZO_PRINTER_DEBUG, "NTHCONN: bvNthConnPlugDestruct entry for %s connection\n",
                nthConnKindName(plug->kind));
    NTHCONN_LOG(ZO_PRINTER_DEBUG, "NTHCONN: %s connection ends with cause %d\n",
                nthConnKindName(plug->kind), cause & 0xFF);
    // Set before any neighbour is called, so a disconnect that comes back into this function
    // returns at the top. Callers may still read this flag afterwards, as nothing is freed here.
    plug->dying = 1;
    NetPlug *ends[2] = {plug->upper, plug->lower};
    plug->upper = nullptr;
    plug->lower = nullptr;
    // Both are detached before either is disconnected: whatever a neighbour
    // does while hearing of the end finds no plug behind the other endpoint.
    for (NetPlug *&ep : ends) {
        if (nthConnAlive(ep)) {
            ep->opaque = nullptr;
        } else {
            ep = nullptr;
        }
    }
    for (NetPlug *ep : ends) {
        // Tested a second time, because disconnecting the first end can bring down the other one
        // as well.
        if (ep != nullptr && nthConnAlive(ep)) {
            // The disconnect callbacks take the cause as one byte, so just the low eight bits are
            // passed: 300 would arrive as 44.
            netPlugDisconnect(ep, cause & 0xFF);
        }
    }
    // Stops a ready timer that is still running, which would otherwise fire later for a plug that
    // has ended.
    nthConnReadyReceived(plug);
    plug->timerRoot = nullptr;
    plug->state = BV_NTHCONN_STATE_DESTROYED;
}

void nthConnReadyReceived(BvNthConnPlug *plug)
{
    // The field is cleared before the timer is destructed, so a second call passes null. Teardown
    // also comes through here for links that never had a timer.
    BvEventTimer *timer = plug->readyTimer;
    plug->readyTimer = nullptr;
    bvEventTimerDestruct(timer);
}

bool nthConnConnectUpper(BvNthConnPlug *plug, uint32_t atMost)
{
    if (plug->upper == nullptr) {
        return false;
    }
    // Connects only while the upper state is at or below the given limit; a higher state counts as
    // already connected. With the incoming state as limit, an endpoint in the data state is left
    // alone.
    if (plug->upper->state <= atMost && netPlugConnect(plug->upper) != 1) {
        return false;
    }
    return !plug->dying;
}

void nthConnSendEndianMsg(BvNthConnPlug *plug)
{
    uint8_t storage[kEndianBufferSize];
    PlugBuff buf{};
    // The buffer lives on this function's stack and is bound as borrowed, so it has to be released
    // before the function returns.
    netPlugBindBuff(&buf, PLUG_BUFF_BORROWED, storage, kEndianHeadroom, sizeof(storage));
    // The message is two packed integers: the tag in the top byte of the first, with the other
    // three bytes zero, and then the endian value.
    uint8_t *p = netPackInt(buf.dataStart, static_cast<uint32_t>(NTHCONN_CFG_MSG_TAG) << 24);
    p = netPackInt(p, NTHCONN_ENDIAN_VALUE);
    buf.dataEnd = p;
    NTHCONN_LOG(ZO_PRINTER_NOTICE, "Sending Endian Configuration to device %0x\n",
                NTHCONN_ENDIAN_VALUE);
    if (plug->lower == nullptr) {
        return;
    }
    const int r = netPlugSendData(plug->lower, &buf);
    // The endpoint is no longer usable after this result, so the pointer is dropped. The plug is
    // not ended here; an init message sent next fails on the null pointer, and lowerConnect ends
    // the plug then.
    if (r == NETPLUG_SEND_DISCONNECTED && !plug->dying) {
        plug->lower = nullptr;
    }
    netPlugReleaseBuff(&buf);
}

// ---- public ----

const char *nthConnKindName(uint32_t kind)
{
    switch (kind) {
    case NTHCONN_KIND_SSP:
        return "SSP";
    case NTHCONN_KIND_TLS:
        return "TLS";
    case NTHCONN_KIND_SSH:
        return "SSH";
    default:
        return "unknown";
    }
}

const char *nthConnProtocolName(uint32_t kind)
{
    switch (kind) {
    case NTHCONN_KIND_SSP:
        return "BVP";
    case NTHCONN_KIND_TLS:
        return "KXP";
    case NTHCONN_KIND_SSH:
        return "SSH";
    default:
        return "unknown";
    }
}

const char *nthConnDenialText(uint32_t reason)
{
    // Reasons come from the plug below through the device information, so a value past the end of
    // the table is answered with a fixed text.
    return reason < NTHCONN_DENIAL_REASONS ? kDenialTexts[reason] : "unknown";
}

void bvNthConnSetIdentityHooks(uint32_t kind, const NthConnIdentityHooks *hooks)
{
    if (kind > NTHCONN_KIND_SSH) {
        return;
    }
    static const NthConnIdentityHooks defaults[3] = {
        {cryptoGetDevice, tcpGetAddress},
        {anyGetDevice, anyGetAddress},
        {anyGetDevice, anyGetAddress},
    };
    // The hooks are copied, so the caller's structure may go away afterwards. Null restores the
    // default for this kind, and an unknown kind was ignored above.
    identityHooks[kind] = hooks != nullptr ? *hooks : defaults[kind];
}

void bvNthConnSetClock(uint32_t (*now)(void))
{
    clockNow = now;
}

void bvNthConnSetReadyTimeout(BvEventTime microseconds)
{
    // Zero restores the default, so a link cannot be given a deadline of no time at all.
    readyTimeout = microseconds != 0 ? microseconds : kReadyTimeout;
}

uint32_t bvNthConnPlugInitService(void)
{
    // Registers once and returns the same id afterwards. Since zero stands for unregistered, a
    // registration that returned zero would be tried again on the next call.
    if (nthConnServiceId == 0) {
        nthConnServiceId =
            netPlugServiceRegister("bvNthConnPlug", BV_NTHCONN_SERVICE_TYPE, bvNthConnPlugConstruct);
    }
    return nthConnServiceId;
}

NetPlug *bvNthConnPlugConstruct(void *, NetPlug **upperSlot, NetPlug **lowerSlot)
{
    const uint32_t serviceId = bvNthConnPlugInitService();
    auto *plug = static_cast<BvNthConnPlug *>(bvCalloc(1, sizeof(BvNthConnPlug)));
    if (plug == nullptr) {
        return nullptr;
    }
    plug->state = BV_NTHCONN_STATE_CONSTRUCTED;
    // Domain and device hold this placeholder until an init message has found the device
    // acceptable. The zeroed allocation covers the fields not set here.
    plug->domainId = 0xFFFFFFFF;
    plug->deviceId = 0xFFFFFFFF;
    plug->kind = NTHCONN_KIND_SSP;
    // The connect handlers pass an empty upper slot and a lower slot that holds the peer end of
    // the plug below, which is how the new plug is joined to the stack.
    plug->upper = netPlugFillPlug(upperSlot, plug, serviceId, NETPLUG_ROLE_UPPER);
    plug->lower = netPlugFillPlug(lowerSlot, plug, serviceId, NETPLUG_ROLE_LOWER);
    if (plug->upper == nullptr || plug->lower == nullptr) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: netPlugFillPlug() failed\n");
        NthConnCall call(plug);
        // Works for a half-built plug too: the teardown skips an endpoint that is null and
        // disconnects the one that was filled.
        bvNthConnPlugDestruct(plug, NETPLUG_CAUSE_CONSTRUCT_FAILED);
        return nullptr;
    }
    // Callbacks are attached only once both endpoints exist, so none of them can run on a plug
    // with one side missing.
    netPlugAttachCallbacks(plug->upper, plug, bvNthConnPlugTopPlugData, topFlow, topDisconnect,
                           topConnect, topConfigure);
    netPlugAttachCallbacks(plug->lower, plug, bvNthConnPlugLowerPlugData, lowerFlow,
                           lowerDisconnect, lowerConnect, lowerConfigure);
    // The far end of the upper endpoint is returned. The connect handlers use it as the new top of
    // the stack, both for configuring and for reaching the plug through its peer.
    return plug->upper->peer;
}

int bvNthConnPlugConfigureSys(NetPlug *endpoint, BvEventTimerGroup *timerGroup)
{
    // The group pointer itself is the argument, as the top side's handler for this op expects.
    // Sent to the lower endpoint's side, the call would signal a connection.
    return netPlugConfigure(endpoint, bvNthConnPlugInitService(), BV_NTHCONN_OP_SYS,
                            sizeof(timerGroup), timerGroup);
}

int bvNthConnPlugConfigureLogHandler(NetPlug *endpoint, NthConnLogHandler handler, void *arg)
{
    BvNthConnLogConfig cfg{handler, arg};
    return netPlugConfigure(endpoint, bvNthConnPlugInitService(), BV_NTHCONN_OP_LOG_HANDLER,
                            sizeof(cfg), &cfg);
}

int bvNthConnPlugConfigureProtocolType(NetPlug *endpoint, uint32_t kind)
{
    return netPlugConfigure(endpoint, bvNthConnPlugInitService(), BV_NTHCONN_OP_PROTOCOL,
                            sizeof(kind), &kind);
}

int bvNthConnGetTpxDeviceInfo(DeviceAuthInfo *info)
{
    if (info == nullptr) {
        return -1;
    }
    // The identity is constant, domain 1 and device 0. Every other field is zero, so nothing left
    // in the caller's structure survives.
    memset(info, 0, sizeof(*info));
    info->domainId = 1;
    info->deviceId = 0;
    return 0;
}

int packNthConnInitiateMsg(uint32_t channel, const char *serviceName, PlugBuff *buf,
                           int flowControl)
{
    if (serviceName == nullptr || buf == nullptr || buf->dataStart == nullptr) {
        return -1;
    }
    const size_t nameLength = strlen(serviceName);
    // Ten bytes besides the name: two integers of four, one single byte and the name's terminating
    // zero. For "DeviceBroker" with its 12 characters that makes 22.
    const size_t headerLength = nameLength + 10;
    // The header is written in front of the existing data, so the room is checked before the start
    // moves. On failure the buffer is left unchanged.
    if (!nthConnHasHeadroom(buf, headerLength)) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: CSP header would underflow provided buffer\n");
        return -1;
    }
    uint8_t *p = buf->dataStart - headerLength;
    buf->dataStart = p;
    // The top byte chooses the form of the message: 0x0A with flow control, 0x03 without.
    p = netPackInt(p, (flowControl ? 0x0Au : 0x03u) << 24);
    p = netPackInt(p, channel);
    *p++ = 1;
    // The extra byte copies the terminating zero, which ends exactly where the old data began.
    memcpy(p, serviceName, nameLength + 1);
    return 0;
}

int bvNthConnSendInitMsgToDevBrocker(BvNthConnPlug *plug)
{
    const char *kind = nthConnKindName(plug->kind);
    NTHCONN_LOG(ZO_PRINTER_DEBUG, "NTHCONN: bvNthConnSendInitMsgToDevBrocker entry for %s connection\n",
                kind);
    const uint32_t now = clockNow != nullptr ? clockNow() : zoTime();
    if (plug->lower == nullptr || plug->kind > NTHCONN_KIND_SSH) {
        return -1;
    }
    const NthConnIdentityHooks &hooks = identityHooks[plug->kind];
    DeviceAuthInfo info{};
    uint32_t family = 0;
    uint32_t address = 0;
    hooks.getRemoteAddress(plug->lower, &address);
    // The hook calls into the plug below, which may have ended this plug or dropped its lower
    // side, so both are tested before the next hook uses the pointer.
    if (plug->dying || plug->lower == nullptr) {
        return -1;
    }
    const int got = hooks.getDevice(plug->lower, &info, &family);
    if (plug->kind == NTHCONN_KIND_SSH) {
        NTHCONN_LOG(ZO_PRINTER_NOTICE,
                    "NTHCONN: bvNthConnSendInitMsgToDevBrocker: domainId = %d deviceId = %d "
                    "isFirstConn = %d status = %d remoteAddr = %d\n",
                    static_cast<int>(info.domainId), static_cast<int>(info.deviceId),
                    static_cast<int>(info.isFirstConn), static_cast<int>(info.reason),
                    static_cast<int>(address));
    }
    if (got != 0 || plug->dying) {
        return -1;
    }
    // The address is read with its first part in the top byte: 0x0A000001 is printed as 10.0.0.1.
    const int a0 = static_cast<int>(address >> 24 & 0xFF);
    const int a1 = static_cast<int>(address >> 16 & 0xFF);
    const int a2 = static_cast<int>(address >> 8 & 0xFF);
    const int a3 = static_cast<int>(address & 0xFF);
    if (info.reason != NTHCONN_DENIAL_OK) {
        // An unknown device has no usable ids, so this text leaves them out; the other reasons
        // print domain and device.
        if (info.reason == NTHCONN_DENIAL_UNKNOWN_DEVICE) {
            NTHCONN_LOG(ZO_PRINTER_WARN, "NTHCONN: %s device %d.%d.%d.%d denied connection due to %s\n",
                        kind, a0, a1, a2, a3, nthConnDenialText(info.reason));
        } else {
            NTHCONN_LOG(ZO_PRINTER_WARN,
                        "NTHCONN: %s device %d.%d.%d.%d (domainId %u, deviceId %u): denied "
                        "connection due to %s\n",
                        kind, a0, a1, a2, a3, info.domainId, info.deviceId,
                        nthConnDenialText(info.reason));
        }
        // A denial is not an error: 0 is returned, nothing is sent upward, and the plug's ids and
        // state keep their earlier values.
        return 0;
    }
    NTHCONN_LOG(ZO_PRINTER_NOTICE,
                "NTHCONN: device %d.%d.%d.%d (domainId %u, deviceId %u) successfully established "
                "secure %s tunnel\n",
                a0, a1, a2, a3, info.domainId, info.deviceId, kind);
    plug->domainId = info.domainId;
    plug->deviceId = info.deviceId;
    // The family is kept for SSH alone. The default hook does not write it, so it is zero unless a
    // replacement hook supplies it.
    if (plug->kind == NTHCONN_KIND_SSH) {
        plug->deviceFamily = family;
    }
    PlugBuff buf{};
    if (makeNthConnMessage(1, 0, static_cast<int32_t>(info.domainId),
                           static_cast<int32_t>(info.deviceId), 0, static_cast<int32_t>(now),
                           static_cast<uint8_t>(info.isFirstConn & 0xFF),
                           static_cast<int32_t>(plug->kind), address, &buf) != 0) {
        // The buffer is released on each way out from here on, even when building the message
        // failed.
        netPlugReleaseBuff(&buf);
        return -1;
    }
    if (packNthConnInitiateMsg(NTHCONN_CHANNEL_BROKER, kServiceName, &buf,
                               plug->kind == NTHCONN_KIND_SSH) != 0) {
        netPlugReleaseBuff(&buf);
        return -1;
    }
    int result = -1;
    if (plug->upper != nullptr) {
        const int r = netPlugSendData(plug->upper, &buf);
        // The upper endpoint must not be used again after this result. If the plug is already
        // dying, the teardown has cleared the pointer itself.
        if (r == NETPLUG_SEND_DISCONNECTED && !plug->dying) {
            plug->upper = nullptr;
        }
        result = r == NETPLUG_SEND_OK ? 0 : -1;
    }
    if (!plug->dying) {
        plug->state = BV_NTHCONN_STATE_INIT_SENT;
    }
    netPlugReleaseBuff(&buf);
    return result;
}

int incomingDeviceConnection(PetConnectRequest *request, void *argument)
{
    if (request == nullptr) {
        return PET_RESULT_REJECT;
    }
    NTHCONN_LOG(ZO_PRINTER_DEBUG, "Incoming device connection %08x\n", request->pet);
    const auto *arg = static_cast<const DevicePetArg *>(argument);
    if (arg == nullptr || request->endpoint == nullptr) {
        return PET_RESULT_REJECT;
    }
    // Set before the protocol check, so the request carries the timeout even if it is then
    // rejected.
    request->transportTimeout = arg->transportTimeout;
    if (request->pet != PET_DEVICE_PLAIN && request->pet != PET_DEVICE_CRYPTO) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "Unsupported device protocol stack (PET) %08x\n",
                    request->pet);
        return PET_RESULT_REJECT;
    }
    NetPlug *below = request->endpoint;
    if (request->pet == PET_DEVICE_CRYPTO) {
        // The plug below is joined through the peer of its endpoint. The same step is repeated
        // further down with whichever plug is then the highest.
        NetPlug *cryptoLower = request->endpoint->peer;
        NetPlug *cryptoUpper = nullptr;
        NetPlug *crypto = bvCryptoMTMPlugConstruct(nullptr, &cryptoUpper, &cryptoLower);
        if (crypto == nullptr) {
            NTHCONN_LOG(ZO_PRINTER_ERROR, "Failed to construct incoming Cryptoplug\n");
            return PET_RESULT_REJECT;
        }
        const char *failure = nullptr;
        // The steps run in order and the first failure skips the rest, leaving its text for the
        // shared error path.
        if (bvCryptoMTMPlugConfigureSys(crypto, BV_CRYPTO_TYPE_SERVER,
                                        bvIOSchedTimerObj(arg->ioScheduler)) != 0) {
            failure = "Failed to configure crupt plug system parameters\n";
        } else if (bvCryptoMTMPlugConfigureDb(crypto, BV_CRYPTO_TYPE_SERVER,
                                              kvxSvrCryptoMTMDbServerGetClientData,
                                              kvxSvrCryptoMTMDbServerSaveClientData) != 0) {
            failure = "Failed to configure crypt plug Key DB functions\n";
        } else if (bvCryptoMTMPlugConfigureSetKeylength(crypto, arg->keyLength) != 0) {
            failure = "Failed to configure crypt plug Key length\n";
        } else if (bvCryptoMTMPlugConfigureSaveOnFirstFrame(crypto, 1) != 0) {
            failure = "Failed to configure crypt plug first frame\n";
        }
        if (failure != nullptr) {
            NTHCONN_LOG(ZO_PRINTER_ERROR, "%s", failure);
            // The request does not name this plug as its top yet, so it has to be taken down here
            // before rejecting.
            netPlugDisconnect(crypto, 0);
            return PET_RESULT_REJECT;
        }
        // Recorded before the next plug is built. If that construction fails, the request already
        // names the encrypting plug as the top to be disconnected.
        request->newTop = crypto;
        below = crypto;
    }
    NetPlug *lowerSlot = below->peer;
    NetPlug *upperSlot = nullptr;
    NetPlug *top = bvNthConnPlugConstruct(nullptr, &upperSlot, &lowerSlot);
    if (top == nullptr) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "Cannot construct NthConn plug\n");
        return PET_RESULT_REJECT;
    }
    // From here on a refusal makes the manager disconnect the whole stack
    // from its top.
    request->newTop = top;
    // The peer of the returned endpoint is the plug's own upper endpoint, whose opaque pointer
    // leads to the plug. The flag has to be set before the connect-complete phase, which reads it.
    if (request->pet == PET_DEVICE_CRYPTO && top->peer != nullptr) {
        plugOf(top->peer->opaque)->initOnFirstFrame = 1;
    }
    if (configureNthConn(top, arg, NTHCONN_KIND_SSP) != 0) {
        return PET_RESULT_REJECT;
    }
    // Comes after the configuration, which supplies the timer group. A plain link is refused if
    // the timer cannot start, since it would then have no set-up limit.
    if (request->pet == PET_DEVICE_PLAIN && top->peer != nullptr &&
        !armReadyTimer(plugOf(top->peer->opaque))) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "Cannot start the ready timer of a plain device link\n");
        return PET_RESULT_REJECT;
    }
    return PET_RESULT_ACCEPT;
}

int incomingTpxDeviceConnection(PetConnectRequest *request, void *argument)
{
    if (request == nullptr || request->endpoint == nullptr || argument == nullptr) {
        return PET_RESULT_REJECT;
    }
    const auto *arg = static_cast<const DevicePetArg *>(argument);
    NTHCONN_LOG(ZO_PRINTER_DEBUG, "Incoming device connection %08x\n", request->pet);
    // The protocol number is only logged here, not checked. This stack gets no encrypting plug and
    // no ready timer, and its kind makes the connect-complete phase stop after connecting the
    // session side.
    request->transportTimeout = arg->transportTimeout;
    NetPlug *lowerSlot = request->endpoint->peer;
    NetPlug *upperSlot = nullptr;
    NetPlug *top = bvNthConnPlugConstruct(nullptr, &upperSlot, &lowerSlot);
    if (top == nullptr) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "Cannot construct NthConn plug\n");
        return PET_RESULT_REJECT;
    }
    // Set before configuring, so that a rejected request still names the stack that has to be
    // disconnected.
    request->newTop = top;
    return configureNthConn(top, arg, NTHCONN_KIND_TLS) == 0 ? PET_RESULT_ACCEPT
                                                             : PET_RESULT_REJECT;
}

int NthConnStartup(void)
{
    // Registers the service ahead of the first connection, though constructing a plug would also
    // do it on demand.
    bvNthConnPlugInitService();
    return 0;
}

int NthConnShutdown(void)
{
    // The registration and its id are kept, so a later startup finds the same service id.
    return 0;
}
