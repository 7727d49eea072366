// What the connection manager's files share: the trace macro, the records'
// life cycle and the steps the handshake and the outgoing links hand each
// other. Not for clients.
#pragma once

#include <cstdint>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "server/conn_mgr.h"

#define CM_LOG(level, ...) ZO_TRACE(serverCoreLinkSupport_level, level, __VA_ARGS__)
#define CM_VERBOSE(mgr, ...)                                                                       \
    do {                                                                                           \
        if ((mgr)->verbose) {                                                                      \
            CM_LOG(ZO_PRINTER_NOTICE, __VA_ARGS__);                                                \
        }                                                                                          \
    } while (0)

// Dotted-quad text of a host-order address.
struct ConnMgrAddressText {
    char text[16];
};
ConnMgrAddressText connMgrAddressText(uint32_t address);

// An accepted connection of the named listener enters the handshake (or,
// for any name but "PET", the manager's foreign-accept hook or a refusal).
// The endpoint is the connection's, not yet connected.
void connMgrIncomingConnection(ConnMgr *mgr, const char *appName, NetPlug *endpoint,
                               uint32_t peerAddress, uint16_t port);

// A new record of the type at the front of the manager's chain, with the
// next id; NULL when memory is short.
ConnMgrConnection *connMgrRecordConstruct(ConnMgr *mgr, uint32_t linkType, const char *location);
// Takes the record out of the chain and frees it with its timer and set;
// its endpoint must have been dealt with.
void connMgrRecordFree(ConnMgrConnection *record);
// Frees the record and disconnects its (unbound) endpoint.
void connMgrRecordAbandon(ConnMgrConnection *record);
void connMgrCopyLocation(ConnMgrConnection *record, const char *location);

// The manager's disconnect handler of every endpoint it owns (opaque: the
// record): the owner call-back of bound transports too.
void connMgrDisconnectHandler(void *opaque, uint8_t cause);
// The one timer callback of a record (opaque: the record).
void connMgrTimerHandler(void *opaque, uint32_t arg);

// Outgoing links: the transport of a link ended (state 3 already set), and
// its reconnect timer expired.
void connMgrLinkTransportEnded(ConnMgrConnection *record);
void connMgrLinkReconnect(ConnMgrConnection *record);

// Ends a record's stack without any call-back to the manager: the bound
// transport is deleted (when there is one), the endpoint disconnected.
void connMgrRecordDropStack(ConnMgrConnection *record);

// For the listener variants of other transports, which take the handshake's
// steps after their own: the local-only rule, the PET entry's counters
// (bound: the connection became a transport, not transferred) and the
// "Port Scan Attack" audit record ("PET <what> IP:..., PORT:...").
bool connMgrPeerAllowed(const ConnMgr *mgr, uint32_t address);
void connMgrCountConnection(PetEntry *entry, bool bound);
void connMgrSendAuditRecord(ConnMgrConnection *record, const char *what);

// The handshake's last steps once the key's entry let the connection in (the
// record holds the accepted endpoint): a key without callback binds the
// endpoint to the session layer as it is, failureText (NULL: none) traced
// when that fails; a key with one is offered to it, and the stack it answers
// with is bound, transferred or refused. Each returns the first-data
// handler's answer to the plug.
int connMgrBindUncalled(ConnMgrConnection *record, PetEntry *entry, const char *failureText);
int connMgrOfferToCallback(ConnMgrConnection *record, PetEntry *entry, uint32_t pet,
                           uint32_t flags);
