// The recorder's entry points for the device daemon's log producers: the
// device broker (an earlier module) holds a table of this shape and the host
// installs logRecorderSink() into it at start-up, so that the broker queues
// server-generated batches, log-session items and syslog stream pieces
// without knowing the recorder.
#pragma once

#include <cstdint>

#include "logrecorder/recorder_queues.h"
#include "net/plug_buff.h"

struct LogRecorderSink {
    // ZO_FAILURE: the queue is full and the caller still owns the message.
    int (*qrmEnqueue)(PlugBuff *buffer);
    int (*dbEnqueue)(LogRecorderDbItem *item);
    int (*hviEnqueue)(uint32_t domainId, uint32_t deviceId, uint32_t kind, PlugBuff *buffer);
    // A device was deleted: its syslog parser goes.
    int (*deleteHviDevParser)(uint32_t domainId, uint32_t deviceId);
    // Published: records per batch the producers should not exceed.
    uint32_t maxLogsPerMsg;
};

const LogRecorderSink *logRecorderSink(void);
