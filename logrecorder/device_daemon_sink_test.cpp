/*
 * Runs the broker's calls through the installed sink, then checks that the connection events it
 * builds decode as log records. The first test needs the sink installed before the calls and
 * removed after them; the second works on a plain buffer and needs no sink.
 */
#include "logrecorder/device_daemon_sink.h"

#include <gtest/gtest.h>

#include "broker/devicedaemon/dd_recorder.h"
#include "foundation/base/memory.h"
#include "logdb/bv_log.h"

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

// The broker writes its connection-event records byte by byte; the log
// database's own decoder reads them back.
TEST(DeviceDaemonSink, ConnectionEventsDecodeAsLogRecords)
{
    for (bool restored : {false, true}) {
        uint8_t batch[200];
        // The device id and version are deliberately too wide for their fields, to show how they
        // are cut.
        const size_t n = bvDdBuildConnectionEvent(batch, sizeof(batch), 0x5F000000, 3, 0x10005, 0x7FFFF, restored);
        ASSERT_GT(n, 8u);
        // The length is stored high byte first at offset 4 and leaves out the 8 bytes before the
        // record.
        const uint32_t length = static_cast<uint32_t>(batch[4]) << 24 | batch[5] << 16 | batch[6] << 8 | batch[7];
        ASSERT_EQ(8 + length, n);
        BvLog log{};
        ASSERT_EQ(bvLogDecode(batch + 8, length, &log), 1) << restored;
        EXPECT_EQ(bvLogCoreGet(log.coreData, BV_LOG_DEVICE_DOMAIN_ID), 3u);
        // Only 18 bits are kept: 0x7FFFF becomes 0x3FFFF.
        EXPECT_EQ(bvLogCoreGet(log.coreData, BV_LOG_DEVICE_DOMAIN_VER2), 0x3FFFFu);
        EXPECT_EQ(bvLogCoreGet(log.coreData, BV_LOG_CATEGORY_ENUM), 4u);
        EXPECT_EQ(bvLogCoreGet(log.coreData, BV_LOG_SUB_CATEGORY_ENUM), restored ? 26u : 27u);
        EXPECT_EQ(bvLogCoreGet(log.coreData, BV_LOG_RULE_DOMAIN_ID), 3u);
        const uint8_t *core = log.coreData->bytes;
        // The record id keeps 16 bits, low byte first, so 0x10005 reads back as 5.
        EXPECT_EQ(core[BV_LOG_OFF_DEVICE_RECORD_ID] | core[BV_LOG_OFF_DEVICE_RECORD_ID + 1] << 8, 5);
        EXPECT_EQ(core[BV_LOG_OFF_PROTOCOL], 255);
        for (unsigned i = 0; i + 1 < BV_LOG_NUM_STRINGS; i++) {
            const char *s = bvLogString(&log, i);
            EXPECT_TRUE(s == nullptr || *s == 0) << i;
        }
        ASSERT_NE(log.miscStr, nullptr);
        EXPECT_STREQ(log.miscStr, restored ? "Connection to device is restored" : "Connection to device is lost");
    }
}

} // namespace
