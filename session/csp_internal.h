// What the files of the session processor share among themselves and with
// the session timers, the console and the statistics. Not for clients.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "session/csp.h"

#define CSP_LOG(level, ...) ZO_TRACE(sessionLinkSupport_level, level, __VA_ARGS__)
inline constexpr ZoPrinterLevel CSP_TRACE_LEVEL = ZO_PRINTER_INFO;
#define CSP_TRACE(...) CSP_LOG(CSP_TRACE_LEVEL, __VA_ARGS__)

// ---- wire ----
enum CspOpcode : uint32_t {
    CSP_OP_NOP = 0,
    CSP_OP_HEARTBEAT = 1,
    CSP_OP_HEARTBEAT_REPLY = 2,
    CSP_OP_INITIATE = 3,
    CSP_OP_INITIATE_RESPONSE = 4,
    CSP_OP_FLOW = 5,
    CSP_OP_DATA = 6,
    CSP_OP_DISCONNECT = 7,
    CSP_OP_DIAGNOSTIC = 8,
    CSP_OP_PROBE = 9,
    CSP_OP_INITIATE_FLOW = 10,
};

inline constexpr uint32_t cspWord(uint32_t opcode, uint32_t cause = 0, uint32_t flags = 0)
{
    return opcode << 24 | (cause & 0xFF) << 8 | (flags & 0xFF);
}

enum : uint8_t { CSP_FLOW_XON = 1, CSP_FLOW_XOFF = 2 };
enum : uint8_t { CSP_PROBE_STOPPED = 1, CSP_PROBE_FLOWING = 2 };

inline constexpr size_t CSP_CONTROL_BUFFER = 512;
inline constexpr size_t CSP_CONTROL_HEADROOM = 128;
inline constexpr size_t CSP_DATA_HEAD = 12;
inline constexpr size_t CSP_COMMAND_BUFFER = 256;

// Byte access of the wire fields.
inline uint32_t cspGet32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint8_t *cspPut32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
    return p + 4;
}

// Sends a control message of up to three words and an optional text (with
// its NUL) on the transport, when its stack accepts output. The send result,
// or -1 when nothing was sent.
int cspSendControl(CspTransport *t, const uint32_t *words, int count, const char *text,
                   size_t textLength);
void cspSendDiagnostic(CspTransport *t, uint32_t id, const char *text);
// Writes a data head or an initiate head into the headroom in front of the
// buffer's data. 1, or 0 when the headroom is too small.
int cspPrependDataHead(PlugBuff *buf, uint32_t word, uint32_t ownId, uint32_t peerId);
int cspPrependInitiateHead(PlugBuff *buf, uint32_t ownId, const char *name, size_t nameLength);
// The data callback of a transport's lower endpoint.
int cspXportData(void *opaque, PlugBuff *buf);

// ---- transports ----
CspTransport *cspTransportLookup(Csp *csp, uint32_t linkHandle);
// Whether the link handle still names a transport, without touching the
// transport: a worker opening a command asks while the I/O thread may tear
// that transport down and free it (its handle is withdrawn first).
bool cspTransportHandleLive(Csp *csp, uint32_t linkHandle);
// A stack below may disconnect itself inside a send, an upper side may
// delete the transport from a flow or disconnect callback: a frame that
// keeps using a transport after calling out of the layer holds it. A
// teardown meanwhile only marks it dead; the last release frees it.
void cspXportHold(CspTransport *t);
// False when the transport was torn down during the hold.
bool cspXportRelease(CspTransport *t);
inline bool cspXportAlive(const CspTransport *t)
{
    return t->magic == CSP_TRANSPORT_MAGIC;
}
// Forgets the transport's lower endpoint and gives it back (NULL when it
// had none). A router on another thread reads the endpoint of its
// location's transport under the Csp mutex: every change of it goes
// through here, under that mutex.
NetPlug *cspXportTakeLower(CspTransport *t);
int cspTransportOkToSend(const CspTransport *t);
// Sends on the transport's lower endpoint; a "disconnected" answer forgets
// the endpoint (the plug layer freed it). The transport may be gone on
// return unless the caller holds it.
int cspTransportSend(CspTransport *t, PlugBuff *buf);
void cspXportScheduleDisconnect(CspTransport *t, uint8_t cause);
void cspXportTeardown(CspTransport *t, uint8_t cause);
// True when the send found the stack gone and the transport was torn down.
bool cspSendHeartbeat(CspTransport *t, uint32_t opcode);
uint32_t cspDeepestInput(const CspTransport *t);
int cspXportFlow(void *opaque, uint32_t value);

// ---- sessions ----
CspSession *cspSessionAlloc(Csp *csp);
// Gives the session a name: interned when asked (registered and own names),
// else a copy of its own.
void cspSessionSetName(CspSession *s, const char *name, size_t length, bool intern);
int setupCspSession(CspSession *s, NetPlug *endpoint, uint32_t binding, int startTimer);
CspSession *cspSessionAllocAndBind(Csp *csp, NetPlug *endpoint, uint32_t binding, int startTimer);
void cspSessionStartTimer(CspSession *s);
void cspSessionJoinTransport(CspSession *s, CspTransport *t);
void cspSessionDestroy(CspSession *s, uint8_t cause);
void cspSessionDelayedDisconnect(CspSession *s, uint8_t cause);
void cspSessionSendDisconnect(CspSession *s, uint8_t cause);
// The upper side ended the session (also used for the layer's own ends).
void cspSessionUpperDisconnected(CspSession *s, uint8_t cause);
void cspSessionReceiveDisconnect(CspSession *s, uint8_t cause);
void cspSessionError(CspSession *s, const char *text, bool fromPeer);
const char *cspSessionNameOf(const CspSession *s);
void cspSessionHold(CspSession *s);
// False when the session ended during the hold (it is then freed).
bool cspSessionRelease(CspSession *s);
inline bool cspSessionAlive(const CspSession *s)
{
    return s->magic == CSP_SESSION_MAGIC;
}
int cspQueueMessage(ZoChain *queue, PlugBuff *buf);
void cspQueueRequeue(ZoChain *queue, CspQueuedMsg *msg);
CspQueuedMsg *cspQueueTake(ZoChain *queue);
void cspQueueMsgFree(CspQueuedMsg *msg);
void cspSessionTimeout(void *opaque, uint32_t arg);
void cspTimeout(void *opaque, uint32_t arg);
// Hands a data or initiate message of a traced session to the trace hook.
void cspTraceMsg(CspSession *s, const char *what, PlugBuff *buf);
// Takes the session off its transport, its backlog and the session table
// (its output is dropped); the caller holds the Csp mutex.
void cspSessionUnlink(CspSession *s);

// ---- data and flow ----
int cspSessionData(void *opaque, PlugBuff *buf);
int cspSessionFlow(void *opaque, uint32_t on);
// A data message for the session from its peer; the transport's answer.
int cspSessionInput(CspSession *s, PlugBuff *buf);
// True when the session ended.
bool cspDeliverInput(CspSession *s);
bool cspRunBacklog(CspSession *s, bool mayDestroy);
void cspScheduleBacklog(CspSession *s);
void cspQueueSessionOutput(CspSession *s, PlugBuff *buf);
void cspAskFlow(CspSession *s, bool on);
void cspReceiveFlow(CspSession *s, uint8_t flag);
void cspReceiveProbe(CspSession *s, uint8_t flag);
void cspSendProbe(CspSession *s);
void cspCountSent(CspSession *s);

// ---- services ----
void cspHandleInitiate(CspTransport *t, PlugBuff *buf, bool sessionFlow);
CspService *cspFindService(Csp *csp, const char *name, bool *registered);

// ---- operator view ----
// A service's statistics, once the processor's own are defined.
void cspServiceStatsAttach(Csp *csp, CspService *svc);
void cspServiceStatsDetach(CspService *svc);
// What the processor showed operators goes with it.
void cspOperatorViewRelease(Csp *csp);
