// Placeholder until the handlers below are written; every call is refused.
#include "broker/devicedaemon/dd_broker.h"

namespace devicedaemon {

int processMessageConfig(BvDdBvpServer *, PlugBuff *, BvDdSession *) { return -1; }
int processMessageProfiler(BvDdBvpServer *, PlugBuff *, BvDdSession *) { return -1; }
int notifyProfilerDeviceDown(BvDdBvpServer *, BvDdSession *) { return -1; }
int processMessagePacketData(BvDdBvpServer *, PlugBuff *, BvDdSession *) { return -1; }
int processMessagePM(BvDdBvpServer *, PlugBuff *) { return -1; }

}  // namespace devicedaemon
