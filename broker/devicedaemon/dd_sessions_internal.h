// Shared between the device daemon broker's routing and its sessions.
#pragma once

#include "broker/devicedaemon/dd_broker.h"

namespace devicedaemon {

// processMessage and processConnectionMessage with what only the thread
// knows: whether the command is read for the first time, the only moment a
// peer may announce its role.
void processMessageFirst(BvDdBvpServer *c, SyncCmd *cmd, void **opaque, bool firstMessage);
void processConnectionMessageFirst(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, void **opaque,
                                   bool firstMessage);

// The DC's location: only a session on its link may become the DC.
inline constexpr const char *kDcLocation = "DC";

}  // namespace devicedaemon
