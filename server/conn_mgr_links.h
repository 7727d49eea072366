// Outgoing links of the connection manager. A link is defined by a set
// (its name is the link's location) with "linkType" ("Loop", "Tcp",
// "TwoWayFifo"; the other names are recognised and refused), a "tcpcfg" or
// "fifocfg" subset and an optional "reconnectTimer" in seconds (0 or -1:
// none; at most 4294). The link is opened at once and bound to the session
// processor as a transport of its location when its stack is up; when that
// transport ends, the one-shot reconnect timer opens it again, alternating
// between the primary and the alternate address of a "Tcp" link.
#pragma once

#include <cstdint>

#include "mechs/set/zo_set.h"
#include "net/tcp_plug.h"
#include "server/conn_mgr.h"

// "Undefined", "Loop", ... ; "-corrupt-" above the table.
const char *connMgrLinkTypeName(uint32_t linkType);
// 0 once the link exists, also when opening it failed; -1 for a missing
// set, an unreadable name or type or a reconnect interval out of range. The
// set stays the caller's (the link keeps a clone); *id gets the link's id,
// 0 on failure.
int connMgrDefineConnection(ConnMgr *mgr, ZoSet *definition, uint32_t *id);
int connMgrFindConnection(ConnMgr *mgr, const char *location, uint32_t *id);
int connMgrEnableConnection(ConnMgr *mgr, uint32_t id);
// A clone of the link's set for the caller to destroy.
int connMgrGetConnectionConfig(ConnMgr *mgr, const char *location, ZoSet **config);
// Replaces the set used at the link's next opening; the manager takes the
// set over on success only (0), on -1 it stays the caller's.
int connMgrSetConnectionConfig(ConnMgr *mgr, const char *location, ZoSet *config, int flag);
// By id, else by link handle: ends the link's stack and forgets the link.
int connMgrDeleteConnection(ConnMgr *mgr, uint32_t idOrHandle);
int connMgrGetTransportHandle(ConnMgr *mgr, uint32_t id, uint32_t *linkHandle);
int connMgrHandleConnectionList(void);
// The "tcpcfg" subset as a TCP plug configuration; 0 or -1.
int parseTcp(ZoSet *definition, uint32_t *alternate, TcpPlugConfig *config, uint32_t *pet);
