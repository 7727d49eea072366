// Placeholder until the handlers below are written; every call is refused.
#include "broker/devicedaemon/dd_broker.h"

namespace devicedaemon {

int notifyStatusRedirector(BvDdBvpServer *, BvDdSession *, const char *) { return -1; }
int notifyProfilerMgr(BvDdBvpServer *, uint32_t, uint32_t, bool) { return -1; }
int sendConnectMessage(const char *, uint32_t, uint32_t, BvDdBvpServer *) { return -1; }
int queryDevicePlatform(BvDdBvpServer *, BvDdSession *) { return -1; }
int queryDeviceSerial(BvDdBvpServer *, BvDdSession *) { return -1; }

}  // namespace devicedaemon
