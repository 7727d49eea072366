// Placeholder until the handlers below are written; every call is refused.
#include "broker/devicedaemon/dd_broker.h"

namespace devicedaemon {

void *sshNewChannelTable(void) { return nullptr; }
int dbNotifyHviDeviceConnection(BvDdBvpServer *, BvDdSession **) { return -1; }
int processDevBrokerProxyMessage(BvDdBvpServer *, PlugBuff *) { return -1; }
int processMessageFromDevice(BvDdBvpServer *, SyncCmd *, PlugBuff *, void **) { return -1; }
int sendDeviceConnectionStatus(SyncCmd *, uint32_t, uint32_t, uint32_t, SyncCmd *, bool) { return -1; }
int sshCleanChannleCmds(BvDdSession *) { return 0; }

}  // namespace devicedaemon
