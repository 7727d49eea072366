// Indications: one-way commands. The message travels as the first command
// of a session that is closed at once; nothing is kept after the call.

#include "net/queued_plug.h"
#include "session/sync_internal.h"

namespace {

// Attached along with emptyDisconnect to the sending plug. The context they receive is a link
// handle cast to a pointer, so neither callback may dereference it.
int emptyFlow(void *, uint32_t)
{
    return 0;
}

void emptyDisconnect(void *, uint8_t) {}

} // namespace

// Returns 0 once the session has been started and 2 when it could not be; 0 doesn't say that the
// service handled the message. The flags argument is ignored. The two early returns leave payload
// untouched, while a failed start releases it here. Callers in this file release their buffer
// again after the call, whatever the result.
uint32_t syncCmdSendIndicationLink(Csp *csp, uint32_t linkHandle, uint32_t, const char *service,
                                   PlugBuff *payload)
{
    if (syncApiEnsureInit() != 0) {
        return 2;
    }
    NetPlug *own = netPlugConstruct(nullptr, syncNetApiPlugServiceId, NETPLUG_ROLE_LOWER);
    if (own == nullptr) {
        return 2;
    }
    netPlugAttachCallbacks(own, reinterpret_cast<void *>(static_cast<uintptr_t>(linkHandle)),
                           nullptr, emptyFlow, emptyDisconnect, nullptr, nullptr);
    // The session is given the peer half of the pair; own stays here as the end through which the
    // session is closed.
    const ZoHandle handle =
        startCspCommand(csp, 0, CSP_BIND_NEW_QPLUG, own->peer, linkHandle, service, payload);
    if (handle == 0) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Unable to initiate session in syncCmdSendIndication.\n");
        netPlugReleaseBuff(payload);
        if (own->state != NETPLUG_STATE_FREED && own->peer != nullptr && qPlugContext(own) == 0) {
            netPlugDisconnect(own, 0);
        }
        return 2;
    }
    // The session may already have ended by now, so the plug is looked up again by handle and own
    // is touched only while that lock is held. A null result means there is nothing left to close,
    // which still counts as sent.
    if (qPlugLock(handle, QPLUG_HOLDER_SYNC_ABORT) != nullptr) {
        if (own->state != NETPLUG_STATE_FREED && own->peer != nullptr) {
            netPlugDisconnect(own, SYNC_CAUSE_NORMAL);
        }
        qPlugUnlock(handle);
    } else {
        SYNC_LOG(ZO_PRINTER_INFO, "Indcation plug completed instantly, no cleanup possible\n");
    }
    return 0;
}

uint32_t syncCmdSendIndication(Csp *csp, const char *location, uint32_t flags, const char *service,
                               PlugBuff *payload)
{
    const uint32_t link = cspRouteLocation(csp, location);
    // Refused before payload is touched, so with an unknown location the caller's buffer keeps its
    // contents.
    if (link == 0) {
        return 2;
    }
    return syncCmdSendIndicationLink(csp, link, flags, service, payload);
}

// Renders the set into a temporary buffer that is released whether or not the send worked. The set
// itself is not destructed here.
uint32_t syncCmdSendIndicationSetLink(Csp *csp, uint32_t linkHandle, uint32_t flags,
                                      const char *service, ZoSet *set)
{
    PlugBuff buf{};
    if (!plugBuffFromSet(set, &buf)) {
        SYNC_LOG(ZO_PRINTER_ERROR, "Internal error: failed to convert output set\n");
        return 2;
    }
    const uint32_t r = syncCmdSendIndicationLink(csp, linkHandle, flags, service, &buf);
    netPlugReleaseBuff(&buf);
    return r;
}

uint32_t syncCmdSendIndicationSet(Csp *csp, const char *location, uint32_t flags,
                                  const char *service, ZoSet *set)
{
    // The route is checked first, so a set bound for an unknown location is never rendered.
    const uint32_t link = cspRouteLocation(csp, location);
    if (link == 0) {
        return 2;
    }
    return syncCmdSendIndicationSetLink(csp, link, flags, service, set);
}

// Sends a separate copy to each handle in turn. A failed copy or send is only logged and the loop
// goes on, so 0 doesn't mean that everyone was reached; -1 is returned only for a null list, even
// when count is 0.
int syncCmdBroadcast(Csp *csp, uint32_t count, const uint32_t *linkHandles, uint32_t flags,
                     const char *service, PlugBuff *payload)
{
    if (linkHandles == nullptr) {
        SYNC_LOG(ZO_PRINTER_WARN, "Passed in empty LinkHandleList\n");
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    // Borrowed for the call, so that every copy below is a fresh heap copy
    // and the caller's buffer is never moved.
    const uint8_t storage = payload->storage;
    payload->storage = PLUG_BUFF_BORROWED;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t link = linkHandles[i];
        // A zero handle is skipped when the name lookup also gives 0. For {a, 0, b} with no such
        // name, two indications go out.
        if (link == 0 && lookupServerName(csp, service) == 0) {
            continue;
        }
        PlugBuff copy{};
        if (!netPlugTransferBuff(payload, &copy)) {
            SYNC_LOG(ZO_PRINTER_ERROR, "Broadcast cannot send indication\n");
            continue;
        }
        if (syncCmdSendIndicationLink(csp, link, flags, service, &copy) != 0) {
            SYNC_LOG(ZO_PRINTER_ERROR, "Broadcast cannot send indication\n");
        }
        netPlugReleaseBuff(&copy);
    }
    // Every path through the loop ends up here, so the caller gets the buffer back with its own
    // storage kind and can release it as before.
    payload->storage = storage;
    return 0;
}

// Waits until each member of the group has ended or timed out, disconnecting each one as it is
// reported. The count is added to, not reset, so the caller must set it beforehand; it may be
// null.
int syncCmdBroadcastWait(SyncCmd *member, int *count)
{
    SyncCmd *anchor = member;
    SyncCmdGroup *g = syncCmdGetGroup(member);
    if (g == nullptr) {
        return 0;
    }
    while (anchor != nullptr) {
        SyncCmd *cmd = nullptr;
        void *opaque = nullptr;
        const uint32_t e = syncApiWaitEvent(g, &cmd, &opaque);
        switch (e) {
        case 1:
        case 2: {
            if (e == 1) {
                SYNC_LOG(ZO_PRINTER_WARN, "Broadcast Timeout %08x\n",
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(opaque)));
            }
            // A timeout is never counted, whatever cause is read. Members ending with causes 1, 23
            // and 1 add 2.
            if (syncCmdGetDisconnectCause(cmd) == SYNC_CAUSE_NORMAL && e == 2 && count != nullptr) {
                (*count)++;
            }
            // The anchor is a member still being waited for. When it is the one that ended, a
            // neighbour takes over, the next or else the previous, and must be fetched before the
            // disconnect below. With no neighbour the anchor becomes null and the loop ends.
            if (cmd == anchor) {
                SyncCmd *next = syncCmdGroupNextMember(cmd);
                anchor = next != nullptr ? next : syncCmdGroupPrevMember(cmd);
            }
            syncCmdSendDisconnect(cmd);
            break;
        }
        case 0:
            break;
        case 5:
            // The process is ending (or the group is unusable): waiting on
            // would only spin.
            SYNC_LOG(ZO_PRINTER_ERROR, "Unexpected input %d\n", static_cast<int>(e));
            // Members not yet reported are left as they are, without a disconnect.
            return 0;
        default: {
            SYNC_LOG(ZO_PRINTER_ERROR, "Unexpected input %d\n", static_cast<int>(e));
            // Input left queued would be reported again at once: drop it.
            PlugBuff stray{};
            if (e == 3 && syncCmdRead(cmd, &stray) == 0) {
                netPlugReleaseBuff(&stray);
            }
            break;
        }
        }
    }
    return 0;
}
