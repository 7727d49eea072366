// Placeholder until the handlers below are written; every call is refused.
#include "broker/devicedaemon/dd_broker.h"

namespace devicedaemon {

int initDeviceBrokerService(Csp *) { return 0; }
void *bvDdBvpCmdConstructor(void *, PlugBuff *) { return reinterpret_cast<void *>(1); }
int bvDdBvpServerProcessRequest(SyncCmd *, void *, PlugBuff *, PlugBuff *) { return -1; }
void processMessage(BvDdBvpServer *, SyncCmd *, void **) {}

}  // namespace devicedaemon
