#include "logrecorder/device_daemon_sink.h"

#include <gtest/gtest.h>

#include "broker/devicedaemon/dd_recorder.h"
#include "foundation/base/memory.h"

namespace {

// Without the recorder's queues the recorder itself frees what the broker
// hands over; the leak checker sees anything left behind.
TEST(DeviceDaemonSink, BrokerItemsReachTheRecorder)
{
    logRecorderInstallDeviceDaemonSink();
    EXPECT_EQ(bvDdQueueConnectionEvent(1, 2, 3, 4, false), 0);
    auto *item = static_cast<BvDdLogItem *>(bvCalloc(1, sizeof(BvDdLogItem)));
    item->type = 1;
    EXPECT_EQ(bvDdDbLogDataEnQueue(item), 0);
    logRecorderRemoveDeviceDaemonSink();
}

} // namespace
