// Services by name: local services and proxies, the handling of an incoming
// initiate, the proxy relay with its audit record, outgoing sessions and
// routing by location.
#include <cstdio>
#include <cstring>

#include "foundation/base/memory.h"
#include "mechs/set/set_text_writer.h"
#include "mechs/set/zo_set.h"
#include "session/csp_internal.h"
#include "session/gui_tls_config.h"

namespace {

// The callback and the word that goes with it are replaced together by one registration.
struct HookPair {
    CspSetApiHook hook;
    void *user;
};
// These three are shared by all processors of the process, and a new registration replaces the
// earlier one.
HookPair setPreprocessor;
HookPair setPostprocessor;
HookPair bvpPreprocessor;

// Leaves 8192 bytes for the text behind the 128 of headroom.
constexpr size_t kAuditBuffer = 8320;
// Room in front of the text for the initiate head that startCspCommand prepends: 10 bytes plus the
// 15 of "auditLogManager".
constexpr size_t kAuditHeadroom = 128;
constexpr size_t kAuditTextMax = 1023;
constexpr uint32_t kAuditHolder = QPLUG_HOLDER_SYNC_ABORT;

// Takes no lock, so the caller must hold csp->mutex. The key is the bytes without a NUL, which
// lets cspFindService look up the part before an '@': "svc@here" with length 3 finds "svc".
CspService *hashLookup(Csp *csp, const char *name, size_t length)
{
    return static_cast<CspService *>(
        zoEhashLookup(csp->services, name, static_cast<int32_t>(length)));
}

// All bits of the mask must be set, while isAccessControlled asks for any one bit. A link can thus
// be controlled without being authorised, and that is the case the callers refuse.
bool isAuthorised(uint32_t linkHandle)
{
    return (linkHandle & CSP_MASK_AUTHORISED) == CSP_MASK_AUTHORISED;
}

bool isAccessControlled(uint32_t linkHandle)
{
    return (linkHandle & CSP_MASK_ACCESS_CONTROLLED) != 0;
}

// The audit client keeps nothing that would have to be cleaned up when its session ends.
void emptyDisconnect(void *, uint8_t) {}

// The audit record of a proxy session on an access-controlled link, as set
// text; the set writer quotes whatever the peer put in the service name.
bool renderAudit(const char *serviceName, uint32_t address, uint16_t port, bool authorised,
                 uint32_t linkHandle, char *out, size_t size, size_t *length)
{
    // Four bytes for each character of the longest session name, plus 16 for the prefix and the
    // NUL; snprintf cuts anything longer.
    char action[CSP_SESSION_NAME_MAX * 4 + 16];
    char misc[64];
    snprintf(action, sizeof(action), "proxy-%s", serviceName);
    snprintf(misc, sizeof(misc), "GUI request from %d.%d.%d.%d:%d",
             static_cast<int>(address >> 24 & 0xFF), static_cast<int>(address >> 16 & 0xFF),
             static_cast<int>(address >> 8 & 0xFF), static_cast<int>(address & 0xFF),
             static_cast<int>(port));
    ZoSet *root = zoSetConstruct("auditLogManager", 0);
    ZoSet *request = zoSetConstruct("saveRecord", 0);
    bool ok = root != nullptr && request != nullptr;
    if (ok) {
        ok = zoSetInsert(root, "command", "saveRecord") == 0 &&
             zoSetInsert(request, "actionEnum", action) == 0 &&
             zoSetInsert(request, "misc", misc) == 0 &&
             zoSetInsert(request, "outcome", authorised ? "SUCCESS" : "FAILURE") == 0;
    }
    if (ok && authorised) {
        char handle[16];
        // Written as a signed decimal: the handle 0x13000001 becomes "318767105".
        snprintf(handle, sizeof(handle), "%d", static_cast<int>(linkHandle));
        ok = zoSetInsert(request, "linkHandle", handle) == 0;
    }
    if (ok) {
        ok = zoSetInsertSet(root, "request", request) == 0;
        if (ok) {
            // After the insertion root owns request, so the pointer is cleared to keep it from
            // being destroyed twice below. If the insertion fails, request is still destroyed on
            // its own.
            request = nullptr;
        }
    }
    size_t need = 0;
    // The size is worked out before anything is written, so a record that is too long is refused
    // as a whole and not cut.
    ok = ok && zoSetToStrEvalSize(root, &need) == 0 && need <= size && need - 2 <= kAuditTextMax &&
         zoSetToStrProcess(root, out, need) == 0;
    zoSetDestruct(request);
    zoSetDestruct(root);
    if (!ok) {
        return false;
    }
    *length = strlen(out) + 1;
    return true;
}

// False means that no record is on its way, and proxyRelay then refuses the session, so a
// controlled link gets no relay without a record. True means only that the record was queued, not
// that the audit service has it.
bool sendAuditRecord(Csp *csp, CspTransport *t, const char *serviceName, bool authorised)
{
    GuiTlsPlugConfig peer{};
    if (t->lower == nullptr || sessionGuiTlsPeerGet(t->lower, &peer) != 0) {
        peer.address = 0;
        peer.port = 0;
    }
    // Each thread has its own memory, so two threads cannot mix their texts. The next call on the
    // same thread overwrites it.
    static thread_local uint8_t memory[kAuditBuffer];
    PlugBuff buf{};
    netPlugBindBuff(&buf, PLUG_BUFF_BORROWED, memory, kAuditHeadroom, kAuditBuffer);
    size_t length = 0;
    if (!renderAudit(serviceName, peer.address, peer.port, authorised, t->linkHandle,
                     reinterpret_cast<char *>(buf.dataStart),
                     static_cast<size_t>(buf.limit - buf.dataStart), &length)) {
        CSP_LOG(ZO_PRINTER_ERROR, "Failed to send audit log notification. Request rejected.\n");
        return false;
    }
    buf.dataEnd = buf.dataStart + length;
    // The route is looked up before a plug is made, so a missing audit link leaves only the buffer
    // to release.
    const uint32_t route = cspRouteLocation(csp, "loopback-csp");
    if (route == 0) {
        netPlugReleaseBuff(&buf);
        CSP_LOG(ZO_PRINTER_ERROR, "Failed to send audit log notification. Request rejected.\n");
        return false;
    }
    NetPlug *own = netPlugConstruct(nullptr, sessionPlugServiceId, NETPLUG_ROLE_LOWER);
    if (own == nullptr) {
        CSP_LOG(ZO_PRINTER_ERROR, "Failed to send audit log notification. Request rejected.\n");
        return false;
    }
    netPlugAttachCallbacks(own, csp, nullptr, nullptr, emptyDisconnect, nullptr, nullptr);
    // startCspCommand works on the peer of its client, so own->peer leads it back to own. The
    // result is the handle of the new queued plug, which the lock below needs.
    const uint32_t handle = startCspCommand(csp, 0, CSP_BIND_NEW_QPLUG, own->peer, route,
                                            "auditLogManager", &buf);
    netPlugReleaseBuff(&buf);
    if (handle == 0) {
        CSP_LOG(ZO_PRINTER_ERROR, "Unable to initiate session in sendAuditLogMsg.\n");
        CSP_LOG(ZO_PRINTER_ERROR, "Failed to send audit log notification. Request rejected.\n");
        // A failed start may have taken the pair down already, so own is disconnected only while
        // it is not freed and still has a partner.
        if (own->state != NETPLUG_STATE_FREED && own->peer != nullptr) {
            netPlugDisconnect(own, CSP_CAUSE_UNSPECIFIED);
        }
        return false;
    }
    // The record travels as the first command of a session closed at once.
    if (qPlugLock(handle, kAuditHolder) != nullptr) {
        // If the handle can no longer be locked, this close is skipped and the record still counts
        // as sent.
        if (own->state != NETPLUG_STATE_FREED && own->peer != nullptr) {
            netPlugDisconnect(own, CSP_CAUSE_NORMAL);
        }
        qPlugUnlock(handle);
    }
    return true;
}

// Ends an incoming session that is refused once the peer knows it: the
// upper pair goes with the given cause, the peer hears cause 0.
void refuseSession(CspSession *s, uint8_t pairCause)
{
    Csp *csp = s->csp;
    // Counted here for each refusal, so callers must not count it again.
    csp->stats.inputfailedsessions++;
    if (NetPlug *upper = s->upper) {
        // Cleared before the disconnect, so that code run by the disconnect no longer finds the
        // plug in the session.
        s->upper = nullptr;
        netPlugDisconnect(upper, pairCause);
    }
    // The disconnect above may have ended the session, so it is checked before the peer is told.
    if (cspSessionAlive(s)) {
        cspSessionUpperDisconnected(s, CSP_CAUSE_UNSPECIFIED);
    }
}

// A relay has no service that would be connected as in localService, so the plug state is set
// directly and both sessions count as connected at once.
void joinProxyPair(CspSession *s1, CspSession *s2)
{
    netPlugForceState(s1->upper, NETPLUG_STATE_DATA);
    s1->state = CSP_SESSION_CONNECTED;
    s2->state = CSP_SESSION_CONNECTED;
}

// Takes the incoming session s1 and builds the onward session s2 on the other end of the same plug
// pair, so that data and a close on one side reach the other. The order is audit, authorisation,
// second session, route, send; the failing steps refuse s1. svc is a registered proxy or the
// routing record, and buf starts behind the old initiate head.
void proxyRelay(CspSession *s1, CspTransport *t, CspService *svc, const char *requested,
                size_t requestedLength, PlugBuff *buf)
{
    Csp *csp = t->csp;
    CSP_TRACE("Service mode is proxy\n");
    CSP_TRACE("Initiating proxy session for %s\n", cspSessionNameOf(s1));
    const uint32_t linkHandle = t->linkHandle;
    if (isAccessControlled(linkHandle)) {
        const bool authorised = isAuthorised(linkHandle);
        if (!sendAuditRecord(csp, t, cspSessionNameOf(s1), authorised)) {
            refuseSession(s1, CSP_CAUSE_NO_LINK);
            return;
        }
        // Sending the record starts and closes a session of its own, and s1 may have ended
        // meanwhile. Nothing is left to refuse then.
        if (!cspSessionAlive(s1) || s1->upper == nullptr) {
            return;
        }
        // Tested only after the audit, so that a forbidden attempt is on record with the outcome
        // FAILURE.
        if (!authorised) {
            CSP_LOG(ZO_PRINTER_WARN, "Proxy session %s not allowed for non-authorized traffic.\n",
                    cspSessionNameOf(s1));
            refuseSession(s1, CSP_CAUSE_NO_LINK);
            return;
        }
    }
    const bool routing = svc == &csp->routing;
    const char *routeName = svc->routeLocation;
    // Binding s2 to the far end of s1's pair is what makes the two sessions partners; no code
    // copies messages between them here.
    CspSession *s2 = cspSessionAllocAndBind(csp, s1->upper->peer, CSP_BIND_PLAIN, 1);
    if (s2 == nullptr) {
        if (s1->traceFlags) {
            CSP_LOG(ZO_PRINTER_WARN, "Failed to setup outgoing session service %s through %s\n",
                    cspSessionNameOf(s1), routeName);
        }
        refuseSession(s1, CSP_CAUSE_NO_LINK);
        return;
    }
    // The onward name: the record's name up to its first '#'; through the
    // routing record, the requested text before its '@'.
    const char *onward = svc->name;
    // A record named "setDb#2" goes onward as "setDb"; without a '#' the whole name is used.
    size_t onwardLength = strcspn(svc->name, "#");
    if (routing) {
        onward = requested;
        const void *at = memchr(requested, '@', requestedLength);
        // "status@DDH" goes onward as "status", so the next processor sees a plain name.
        onwardLength = at != nullptr ? static_cast<size_t>(static_cast<const char *>(at) - requested)
                                     : requestedLength;
    }
    // Through the routing record the name is text chosen by the peer and is not interned, the same
    // rule that cspHandleInitiate follows.
    cspSessionSetName(s2, onward, onwardLength, !routing);
    s2->service = svc;
    s2->traceFlags = svc->traceFlags;
    // cspHandleInitiate has counted s1 already, so one relayed command adds two sessions to the
    // service.
    svc->stats.sessions++;

    CspLocation *loc = cspLookupLocation(csp, routeName);
    CspTransport *route = loc != nullptr ? loc->current : nullptr;
    // A known location is not enough; it needs a current transport in the data state. s2 is not
    // ended here directly: refuseSession takes down the pair it is bound to.
    if (route == nullptr || route->lower == nullptr || route->lower->state != NETPLUG_STATE_DATA) {
        if (s1->traceFlags) {
            CSP_LOG(ZO_PRINTER_WARN, "Cannot route proxy session %s through %s\n",
                    cspSessionNameOf(s1), routeName);
        }
        refuseSession(s1, CSP_CAUSE_NO_LINK);
        return;
    }
    cspSessionJoinTransport(s2, route);
    if (s2->upper->role != NETPLUG_ROLE_UPPER) {
        CSP_LOG(ZO_PRINTER_ERROR, "Client/Server plug s.b. upper plug\n");
    }
    // Only a warning: a command whose route is the link it came from is still sent back over that
    // link.
    if (route == t) {
        CSP_LOG(ZO_PRINTER_WARN, "Proxy session routing loop through %s\n", routeName);
    }
    if (s1->traceFlags) {
        CSP_LOG(ZO_PRINTER_NOTICE, "Proxy routed service %s through %s, tcb(%s)\n",
                cspSessionNameOf(s1), routeName, routeName);
    }
    // The new head goes in front of the first command in the same buffer, 10 bytes plus the onward
    // name: 28 for "deviceDirectiveMgr".
    if (!cspPrependInitiateHead(buf, s2->ownId, onward, onwardLength)) {
        if (s1->traceFlags) {
            CSP_LOG(ZO_PRINTER_ERROR, "Cannot route proxy session, failed to pack init message\n");
        }
        refuseSession(s1, CSP_CAUSE_NO_LINK);
        return;
    }
    s2->disconnectOwed = 1;
    // A busy route is no failure. The pair is joined and the command waits in the output queue of
    // s2.
    if (!cspTransportOkToSend(route)) {
        joinProxyPair(s1, s2);
        cspQueueSessionOutput(s2, buf);
        return;
    }
    // The send can end the transport and the sessions on it. The holds keep s1 and route valid for
    // the checks that follow, and each release tells whether its object is still alive, so every
    // path from here must release both.
    cspSessionHold(s1);
    cspXportHold(route);
    const int r = cspTransportSend(route, buf);
    if (!cspXportRelease(route)) {
        // The route's stack ended inside the send: s2 went with it, and
        // s1 with s2 unless it is still there to refuse.
        if (cspSessionAlive(s1)) {
            refuseSession(s1, CSP_CAUSE_NO_LINK);
        }
        cspSessionRelease(s1);
        return;
    }
    // s1 ended during the send, so there is nothing left to join or refuse.
    if (!cspSessionRelease(s1)) {
        return;
    }
    switch (r) {
    case NETPLUG_SEND_OK:
    // A queued message has been taken by the transport, so it counts as sent and must not go into
    // the queue of s2 as well.
    case NETPLUG_SEND_QUEUED:
        s1->received++;
        cspCountSent(s2);
        joinProxyPair(s1, s2);
        break;
    // The transport took nothing, so the same buffer is queued on s2 and goes out later.
    case NETPLUG_SEND_NONE:
        joinProxyPair(s1, s2);
        cspQueueSessionOutput(s2, buf);
        break;
    // Only this command is given up; the route stays, unlike in the default branch.
    case NETPLUG_SEND_ERROR:
        CSP_LOG(ZO_PRINTER_ERROR, "Command send error\n");
        refuseSession(s1, CSP_CAUSE_NO_LINK);
        break;
    default:
        // Any other result costs the whole route. The disconnect is scheduled and not carried out
        // inside this call.
        cspXportScheduleDisconnect(route, CSP_CAUSE_UNSPECIFIED);
        refuseSession(s1, CSP_CAUSE_NO_LINK);
        break;
    }
}

// Runs the constructor, queues the first command as input and connects the plug last. The hold
// covers all of it because the constructor and the connect can end the session, so each return has
// to release it.
void localService(CspSession *s, CspTransport *t, CspService *svc, NetPlug *endpoint, PlugBuff *buf)
{
    Csp *csp = t->csp;
    CSP_TRACE("Service mode is local\n");
    cspSessionHold(s);
    // A service registered without a constructor refuses its sessions in the same way as one whose
    // constructor returns false.
    if (svc->constructor == nullptr ||
        !svc->constructor(endpoint, svc->user, svc->value, svc->context, buf)) {
        CSP_LOG(ZO_PRINTER_WARN, "Service constructor refused service %s\n", cspSessionNameOf(s));
        // Sent on the transport by the peer's id, so it goes out even if the constructor has
        // already ended the session.
        cspSendDiagnostic(t, s->peerId, "Service constructor refused service\n");
        if (cspSessionAlive(s)) {
            refuseSession(s, CSP_CAUSE_UNSPECIFIED);
        }
        cspSessionRelease(s);
        return;
    }
    if (!cspSessionAlive(s)) {
        cspSessionRelease(s);
        return;
    }
    s->state = CSP_SESSION_ACCEPTED;
    // Queued and not delivered, because the plug is connected only at the end. An empty command is
    // not queued, so the service starts without input.
    if (plugBuffDataLength(buf) > 0) {
        // The link handle travels with the message, so whoever reads it can tell which link it
        // came over.
        buf->userWord = t->linkHandle;
        if (cspQueueMessage(&s->inputQueue, buf)) {
            s->inputDepth++;
        } else {
            CSP_LOG(ZO_PRINTER_ERROR, "Failed to queue session input\n");
        }
    } else {
        CSP_TRACE("CSP Sees no initial command\n");
    }
    // Sent before the connect, so that the peer has the id before any data
    // the service answers with at once.
    const char *name = cspSessionNameOf(s);
    // Only peers of these two services are told the session id in advance.
    if (strcmp(name, "DeviceBroker") == 0 || strcmp(name, "CommTestService") == 0) {
        if (s->traceFlags & 0x08) {
            CSP_LOG(ZO_PRINTER_NOTICE, "csp sendSessionId %s %x:%x msgs:%d\n", name, s->ownId,
                    s->peerId, static_cast<int>(s->inputDepth));
        }
        // Our id comes before the peer's id, as the sender's own id comes first in an initiate.
        const uint32_t words[3] = {cspWord(CSP_OP_INITIATE_RESPONSE), s->ownId, s->peerId};
        if (cspSendControl(t, words, 3, nullptr, 0) >= 0) {
            csp->stats.octlmsgrate++;
        }
    }
    // The plug is tested again because the steps before may have closed it. Only a session that is
    // still alive is refused.
    if (s->upper == nullptr || !netPlugConnect(s->upper)) {
        if (cspSessionAlive(s)) {
            CSP_LOG(ZO_PRINTER_ERROR, "Failed to perform internal session setup\n");
            refuseSession(s, CSP_CAUSE_UNSPECIFIED);
        }
    }
    cspSessionRelease(s);
}

} // namespace

// Registering a hook also changes access control: with one in place, cspHandleInitiate lets an
// unauthorised controlled link reach local services, and the hook has to decide on each command.
void registerSetApiPreprocessor(CspSetApiHook hook, void *user)
{
    setPreprocessor = {hook, user};
}

void registerSetApiPostprocessor(CspSetApiHook hook, void *user)
{
    setPostprocessor = {hook, user};
}

// cspHandleInitiate does not ask for this hook, so registering it opens no service to unauthorised
// links.
void registerBvpApiPreprocessor(CspSetApiHook hook, void *user)
{
    bvpPreprocessor = {hook, user};
}

// user may be null when only the presence of a hook matters, as in cspHandleInitiate. The result
// is null until a hook is registered.
CspSetApiHook cspSetApiPreprocessor(void **user)
{
    if (user != nullptr) {
        *user = setPreprocessor.user;
    }
    return setPreprocessor.hook;
}

CspSetApiHook cspSetApiPostprocessor(void **user)
{
    if (user != nullptr) {
        *user = setPostprocessor.user;
    }
    return setPostprocessor.hook;
}

CspSetApiHook cspBvpApiPreprocessor(void **user)
{
    if (user != nullptr) {
        *user = bvpPreprocessor.user;
    }
    return bvpPreprocessor.hook;
}

namespace {

// Takes over svc: on a duplicate name or a failed insertion it is freed here, so callers must not
// use it after a result of 0.
int addService(Csp *csp, const char *name, CspService *svc)
{
    // A longer name is cut, and the cut form becomes the key. cspDeleteLocalService cuts its
    // argument at the same length, so the full name still finds the entry.
    strncpy(svc->name, name, CSP_SERVICE_NAME_MAX);
    const size_t length = strlen(svc->name);
    zoMutexLock(csp->mutex);
    // Lookup and insertion share one lock, so two threads cannot both add the same name.
    if (hashLookup(csp, svc->name, length) != nullptr) {
        zoMutexUnlock(csp->mutex);
        CSP_LOG(ZO_PRINTER_ERROR, "Service '%s' already exists, service not added\n", svc->name);
        bvFree(svc);
        return 0;
    }
    void *r = zoEhashInsert(csp->services, svc->name, static_cast<int32_t>(length), svc);
    zoMutexUnlock(csp->mutex);
    if (r == nullptr) {
        CSP_LOG(ZO_PRINTER_ERROR, "Cannot add local server '%s'\n", svc->name);
        bvFree(svc);
        return 0;
    }
    cspServiceStatsAttach(csp, svc);
    return 1;
}

} // namespace

// user, value and context are only stored, then passed to the constructor for each session and to
// the destructor on deletion. The result is 1, or 0 for an empty name, a duplicate or lack of
// memory.
int cspAddLocalService(Csp *csp, const char *name, uint32_t binding, CspServiceCtor constructor,
                       void *user, void *value, void *context, CspServiceDtor destructor)
{
    if (csp == nullptr || name == nullptr || name[0] == 0) {
        return 0;
    }
    auto *svc = static_cast<CspService *>(bvCalloc(1, sizeof(CspService)));
    if (svc == nullptr) {
        CSP_LOG(ZO_PRINTER_ERROR, "Cannot add local server '%s'\n", name);
        return 0;
    }
    svc->mode = CSP_SERVICE_LOCAL;
    svc->user = user;
    svc->binding = binding;
    svc->constructor = constructor;
    svc->value = value;
    svc->context = context;
    svc->destructor = destructor;
    return addService(csp, name, svc);
}

// The location need not exist yet. proxyRelay looks it up by name for each session, so the link
// may come up later or move to another transport.
int cspAddProxyService(Csp *csp, const char *name, const char *routeLocation)
{
    if (csp == nullptr || name == nullptr || name[0] == 0 || routeLocation == nullptr) {
        return 0;
    }
    auto *svc = static_cast<CspService *>(bvCalloc(1, sizeof(CspService)));
    if (svc == nullptr) {
        CSP_LOG(ZO_PRINTER_ERROR, "Cannot add local server '%s'\n", name);
        return 0;
    }
    svc->mode = CSP_SERVICE_PROXY;
    svc->binding = CSP_BIND_PLAIN;
    strncpy(svc->routeLocation, routeLocation, CSP_LOCATION_NAME_MAX);
    return addService(csp, name, svc);
}

// Removes proxies as well; only the destructor call is limited to local services. The record
// leaves the table first, so no later initiate finds it, and the pointers in sessions and the
// statistics node are dropped before the memory is freed.
int cspDeleteLocalService(Csp *csp, const char *name)
{
    if (csp == nullptr || name == nullptr || name[0] == 0) {
        return 0;
    }
    zoMutexLock(csp->mutex);
    auto *svc = static_cast<CspService *>(
        zoEhashDelete(csp->services, name, static_cast<int32_t>(strnlen(name, CSP_SERVICE_NAME_MAX))));
    zoMutexUnlock(csp->mutex);
    if (svc == nullptr) {
        CSP_LOG(ZO_PRINTER_ERROR, "Cannot delete service '%s'\n", name);
        return 0;
    }
    if (svc->mode == CSP_SERVICE_LOCAL && svc->destructor != nullptr) {
        svc->destructor(svc->user, svc->value, svc->context);
    }
    // Sessions of the service forget it.
    zoMutexLock(csp->mutex);
    for (ZoChain *l = csp->allSessions.next; l != &csp->allSessions; l = l->next) {
        auto *s = static_cast<CspSession *>(l->payload);
        if (s->service == svc) {
            s->service = nullptr;
        }
    }
    zoMutexUnlock(csp->mutex);
    cspServiceStatsDetach(svc);
    bvFree(svc);
    return 1;
}

// Tries the whole name, then a known location after the first '@', then the processor's own
// location. With DDH known, "x@DDH" gives the routing record; with the own location "here",
// "svc@here" gives the service "svc". registered is true only for a match of the whole name, which
// decides whether the session name is interned.
CspService *cspFindService(Csp *csp, const char *name, bool *registered)
{
    *registered = false;
    zoMutexLock(csp->mutex);
    CspService *svc = hashLookup(csp, name, strlen(name));
    if (svc != nullptr) {
        *registered = true;
        zoMutexUnlock(csp->mutex);
        return svc;
    }
    const char *at = strchr(name, '@');
    if (at != nullptr) {
        const char *location = at + 1;
        if (zoEhashLookup(csp->locations, location, static_cast<int32_t>(strlen(location))) !=
            nullptr) {
            // One routing record serves all such names, so it holds the location of the latest
            // lookup only.
            memset(csp->routing.routeLocation, 0, sizeof(csp->routing.routeLocation));
            strncpy(csp->routing.routeLocation, location, CSP_SERVICE_NAME_MAX);
            svc = &csp->routing;
        } else if (strcmp(location, csp->ownLocation) == 0) {
            svc = hashLookup(csp, name, static_cast<size_t>(at - name));
        }
    }
    zoMutexUnlock(csp->mutex);
    return svc;
}

// For callers that do not need to know how the name matched; null arguments give null.
CspService *cspLookupService(Csp *csp, const char *name)
{
    bool registered = false;
    return csp != nullptr && name != nullptr ? cspFindService(csp, name, &registered) : nullptr;
}

// The sender's session id is read at offset 4, the name type at 8 and the name with its NUL from
// 9; the rest is the first command. Up to cspSessionAlloc a bad message is answered with a
// diagnostic alone. Later failures must also end the session through refuseSession, which does the
// counting.
void cspHandleInitiate(CspTransport *t, PlugBuff *buf, bool sessionFlow)
{
    Csp *csp = t->csp;
    const uint8_t *p = buf->dataStart;
    const size_t length = plugBuffDataLength(buf);
    // The shortest head is two words, the type byte and the NUL of an empty name. With fewer than
    // 8 bytes there is no id to read, so the answer goes to id 0.
    if (length < 10) {
        csp->stats.inputfailedsessions++;
        cspSendDiagnostic(t, length >= 8 ? cspGet32(p + 4) : 0, "Unable to parse session command \n");
        return;
    }
    const uint32_t sender = cspGet32(p + 4);
    if (sender == 0) {
        CSP_LOG(ZO_PRINTER_WARN, "SessionId of 0 is not allowed\n");
    }
    bool duplicate = false;
    zoMutexLock(csp->mutex);
    // Peers choose their own ids, so an id has to be unique only within its transport; the same id
    // on another link is no duplicate.
    for (ZoChain *l = t->sessions.next; l != &t->sessions; l = l->next) {
        if (static_cast<CspSession *>(l->payload)->peerId == sender) {
            duplicate = true;
            break;
        }
    }
    zoMutexUnlock(csp->mutex);
    if (duplicate) {
        if (t->location != nullptr) {
            CSP_LOG(ZO_PRINTER_WARN, "Existing peer session id %d at location %s\n",
                    static_cast<int>(sender), t->location->name);
        } else {
            CSP_LOG(ZO_PRINTER_WARN, "Existing peer session id %d at unknown location\n",
                    static_cast<int>(sender));
        }
        cspSendDiagnostic(t, sender, "Duplicate sesionid\n");
        return;
    }
    if (p[8] != 1) {
        CSP_LOG(ZO_PRINTER_WARN, "SessionName type != 1\n");
    }
    const char *name = reinterpret_cast<const char *>(p + 9);
    // The search ends with the message, so a name without a NUL is caught before any string
    // function reads it. A message of 20 bytes leaves 11 to search.
    const void *nul = memchr(name, 0, length - 9);
    if (nul == nullptr) {
        csp->stats.inputfailedsessions++;
        cspSendDiagnostic(t, sender, "Unable to parse session command \n");
        return;
    }
    const size_t nameLength = static_cast<size_t>(static_cast<const char *>(nul) - name);
    bool registered = false;
    CspService *svc = cspFindService(csp, name, &registered);
    // Fail closed: an access-controlled link that is not authorised reaches
    // no local service unless a pre-processor decides per command.
    if (svc != nullptr && svc->mode == CSP_SERVICE_LOCAL && isAccessControlled(t->linkHandle) &&
        !isAuthorised(t->linkHandle) && cspSetApiPreprocessor(nullptr) == nullptr) {
        CSP_LOG(ZO_PRINTER_WARN, "Service %s not allowed for non-authorized traffic.\n", svc->name);
        // Clearing svc gives the peer the same answer as an unknown name. Proxies are not stopped
        // here, since proxyRelay has to audit the attempt before refusing it.
        svc = nullptr;
    }
    if (svc == nullptr) {
        // At most 511 bytes of the name are used; with the fixed text and the NUL that makes 538,
        // which fits.
        char text[600];
        snprintf(text, sizeof(text), "Unable to find service '%.511s'\n", name);
        cspSendDiagnostic(t, sender, text);
        csp->stats.inputfailedsessions++;
        return;
    }
    CspSession *s = cspSessionAlloc(csp);
    if (s == nullptr) {
        cspSendDiagnostic(t, sender, "Cannot allocate session\n");
        csp->stats.inputfailedsessions++;
        return;
    }
    // Only a registered name is interned; any other text the peer chose
    // lives with its session.
    cspSessionSetName(s, name, nameLength, registered);
    s->disconnectOwed = 1;
    // Set before the session joins t, whose chain the duplicate test above reads.
    s->peerId = sender;
    cspSessionJoinTransport(s, t);
    s->traceFlags = svc->traceFlags;
    s->service = svc;
    svc->stats.sessions++;
    if (sessionFlow) {
        s->sessionFlow = 1;
        // One session of this kind marks the whole transport.
        t->legacyFlow = 1;
    }
    NetPlug *endpoint = netPlugConstruct(s, sessionPlugServiceId, NETPLUG_ROLE_LOWER);
    if (endpoint == nullptr) {
        CSP_LOG(ZO_PRINTER_ERROR, "Server setup allocate a plug\n");
        cspSendDiagnostic(t, sender, "Cannot setup session\n");
        refuseSession(s, CSP_CAUSE_UNSPECIFIED);
        return;
    }
    cspTraceMsg(s, "msg-in init", buf);
    const uint32_t binding = svc->mode == CSP_SERVICE_LOCAL ? svc->binding : CSP_BIND_PLAIN;
    if (!setupCspSession(s, endpoint, binding, 1)) {
        CSP_LOG(ZO_PRINTER_ERROR, "Server setup failed to setup internal session bindings\n");
        cspSendDiagnostic(t, sender, "Cannot setup session\n");
        // refuseSession ends only the plug held in s->upper, so after a failed setup the endpoint
        // is disconnected here.
        netPlugDisconnect(endpoint, CSP_CAUSE_UNSPECIFIED);
        refuseSession(s, CSP_CAUSE_UNSPECIFIED);
        return;
    }
    // Steps over the two words, the type byte, the name and its NUL: 15 bytes for "local". What
    // remains is the first command and may be empty.
    buf->dataStart += 10 + nameLength;
    if (svc->mode == CSP_SERVICE_LOCAL) {
        localService(s, t, svc, endpoint, buf);
    } else {
        proxyRelay(s, t, svc, name, nameLength, buf);
    }
}

// Returns 0 for an unknown location as well as for one whose transport is missing or not in the
// data state. A handle is good for the moment of the call only, because the link can go down once
// the lock is released; startCspCommand therefore tests it again.
uint32_t cspRouteLocation(Csp *csp, const char *location)
{
    if (csp == nullptr || location == nullptr) {
        return 0;
    }
    zoMutexLock(csp->mutex);
    auto *loc = static_cast<CspLocation *>(zoEhashLookup(
        csp->locations, location, static_cast<int32_t>(strnlen(location, CSP_LOCATION_NAME_MAX))));
    uint32_t handle = 0;
    if (loc != nullptr) {
        const CspTransport *t = loc->current;
        if (t != nullptr && t->lower != nullptr && netPlugSharedState(t->lower) == NETPLUG_STATE_DATA) {
            handle = t->linkHandle;
        }
    }
    zoMutexUnlock(csp->mutex);
    // Once unlocked, loc is only compared with null and not read.
    if (loc == nullptr) {
        CSP_TRACE("CSP Cannot find location '%s'\n", location);
    }
    return handle;
}

// "setDbManager@myGuiSvr" asks for the route to "myGuiSvr". A name without an '@' gives 0, so
// startCspCommand then needs a handle from its caller.
uint32_t lookupServerName(Csp *csp, const char *serviceName)
{
    if (serviceName == nullptr) {
        return 0;
    }
    const char *at = strchr(serviceName, '@');
    return at != nullptr ? cspRouteLocation(csp, at + 1) : 0;
}

// Returns 0 on failure, 1 for a started session, or the handle of the queued plug for
// CSP_BIND_NEW_QPLUG. The command is not sent here but placed in the output queue of the session
// before the connect. The caller still releases firstCommand.
uint32_t startCspCommand(Csp *csp, uint32_t, uint32_t binding, NetPlug *client,
                         uint32_t linkHandle, const char *serviceName, PlugBuff *firstCommand)
{
    if (csp == nullptr || client == nullptr || client->peer == nullptr || serviceName == nullptr) {
        return 0;
    }
    if (linkHandle == 0) {
        linkHandle = lookupServerName(csp, serviceName);
        // A missing route ends the call before anything is built and, unlike the failures further
        // down, is not counted.
        if (linkHandle == 0) {
            return 0;
        }
    }
    // Filled only when the caller brings no command; the release calls below run in both cases.
    PlugBuff own{};
    PlugBuff *command = firstCommand;
    if (command == nullptr) {
        if (!netPlugAllocBuff(&own, CSP_CONTROL_HEADROOM, CSP_COMMAND_BUFFER)) {
            CSP_LOG(ZO_PRINTER_ERROR, "Failed to allocate command buffer\n");
            csp->stats.outputfailedsessions++;
            return 0;
        }
        command = &own;
    }
    CspSession *s = cspSessionAllocAndBind(csp, client->peer, binding, binding == CSP_BIND_PLAIN);
    if (s == nullptr) {
        csp->stats.outputfailedsessions++;
        netPlugReleaseBuff(&own);
        return 0;
    }
    s->linkHandle = linkHandle;
    // Read now, because after the connect a worker thread may not touch the session.
    const uint32_t result = binding == CSP_BIND_NEW_QPLUG ? qPlugContext(s->upper) : 1;
    const size_t nameLength = strlen(serviceName);
    cspSessionSetName(s, serviceName, nameLength, true);
    // The name goes out whole, with its '@' part, and the receiving processor tries that full text
    // first.
    if (!cspPrependInitiateHead(command, s->ownId, serviceName, nameLength)) {
        CSP_LOG(ZO_PRINTER_ERROR, "Cannot prepend CSP initiate header into provided buffer\n");
        cspSessionDestroy(s, CSP_CAUSE_UNSPECIFIED);
        csp->stats.outputfailedsessions++;
        netPlugReleaseBuff(&own);
        return 0;
    }
    if (s->upper->role != NETPLUG_ROLE_UPPER) {
        CSP_LOG(ZO_PRINTER_ERROR, "Client/Server plug s.b. lower plug\n");
        csp->stats.outputfailedsessions++;
        cspSessionDestroy(s, CSP_CAUSE_UNSPECIFIED);
        netPlugReleaseBuff(&own);
        return 0;
    }
    // Covers a handle supplied by the caller as well as a link that ended after the lookup.
    if (!cspTransportHandleLive(csp, linkHandle)) {
        CSP_TRACE("Defunct link handle\n");
        csp->stats.outputfailedsessions++;
        cspSessionDestroy(s, CSP_CAUSE_NO_LINK);
        netPlugReleaseBuff(&own);
        return 0;
    }
    if (command->trace) {
        CSP_TRACE("queueSessionOutput\n");
    }
    // Queued before the connect, so the initiate head is already waiting when the session starts
    // to send.
    if (cspQueueMessage(&s->outputQueue, command)) {
        s->outputDepth++;
    }
    netPlugReleaseBuff(&own);
    s->disconnectOwed = 1;
    // On a new queued plug the caller is a worker thread: once the connect
    // is queued the session belongs to the I/O thread, so the worker must
    // not touch it again (not even to hold it).
    const bool worker = binding == CSP_BIND_NEW_QPLUG;
    if (!worker) {
        // Without a worker the connect can end the session inside the call; the hold keeps it
        // readable for the checks below.
        cspSessionHold(s);
    }
    const bool connected = s->upper != nullptr && netPlugConnect(s->upper);
    if (!connected && cspSessionAlive(s)) {
        csp->stats.outputfailedsessions++;
        CSP_LOG(ZO_PRINTER_ERROR, "Internal connection failure in session setup\n");
        // The client endpoint loses its partner: the pair goes with the
        // session.
        cspSessionDestroy(s, CSP_CAUSE_UNSPECIFIED);
        if (!worker) {
            cspSessionRelease(s);
        }
        return 0;
    }
    if (!worker) {
        cspSessionRelease(s);
    }
    // Also 0 when the connect failed and the session was already gone, a case that skips the block
    // above.
    return connected ? result : 0;
}
