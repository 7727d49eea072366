// Placeholder until the handlers below are written; every call is refused.
#include "broker/devicedaemon/dd_broker.h"

namespace devicedaemon {

void relayDeviceToDc(BvDdBvpServer *, PlugBuff *, BvDdSession *) {}

}  // namespace devicedaemon
