// Placeholder until the handlers below are written; every call is refused.
#include "broker/devicedaemon/dd_broker.h"

namespace devicedaemon {

void processConnectionMessage(BvDdBvpServer *, SyncCmd *, PlugBuff *, void **) {}
int processOneB(BvDdBvpServer *, PlugBuff *, BvDdSession *) { return -1; }
void processSessionDisconnect(BvDdBvpServer *, SyncCmd *, BvDdSession *) {}
void processDeviceManagement(BvDdBvpServer *, PlugBuff *) {}

}  // namespace devicedaemon
