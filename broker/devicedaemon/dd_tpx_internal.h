// Shared between the device daemon's TPX handlers and their tests.
#pragma once

#include "broker/devicedaemon/dd_broker.h"

namespace devicedaemon {

enum : uint32_t {
    // Requests of the PM and the log manager, and the profiler frames.
    DD_GROUP_PROFILER = 42,
    DD_GROUP_LOG_MANAGER = 43,
    // A failed profiler or log-manager command is aborted with this cause.
    DD_PROFILER_ABORT_CAUSE = 41,
    // The byte array a BVP or SSH device takes behind its 4-byte head.
    DD_PM_PAYLOAD_MAX = 512,
    // The device-down frame's buffer.
    DD_DEVICE_DOWN_BUFF_SIZE = 268,
    // The SSH channel the profiler data travels on.
    DD_PROFILER_CHANNEL = 3,
};

// Where the profiler manager's commands go.
#define DD_PROFILER_LOCATION "profilerMgrLink"
#define DD_PROFILER_SERVICE "profilerReceiverBvp"
// What a TPX device unknown to the database is indexed by.
#define DD_TPX_UNKNOWN_SERIAL "abcdefghijklnmopqrs"

// The whole frame, head included, as the set request 'r' {1, 0, group}
// [deviceId, domainId, the frame as a byte array] in a new buffer; 0 or -1.
int convertTPXPalvoxaMgsFromDevice(PlugBuff *frame, BvDdSession *record, PlugBuff *out,
                                   uint16_t group);

}  // namespace devicedaemon
