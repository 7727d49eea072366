/*
 * Passes the broker's recorder calls on to the recorder's sink through a table of four functions.
 * Log items are copied into the recorder's own type on the way; the other calls go straight
 * through. The sink is fetched anew at each call, so nothing here holds recorder state.
 */
#include "logrecorder/device_daemon_sink.h"

#include <cstddef>

#include "broker/devicedaemon/dd_recorder.h"
#include "foundation/base/memory.h"
#include "logrecorder/log_recorder_sink.h"

namespace {

static_assert(sizeof(BvDdLogItem) == sizeof(LogRecorderDbItem) &&
                  offsetof(BvDdLogItem, data) == offsetof(LogRecorderDbItem, data),
              "the broker's log item mirrors the recorder's");

// The broker's item becomes the recorder's own; taken over only when the
// queue takes it.
int dbEnqueue(BvDdLogItem *item)
{
    if (item == nullptr) {
        return -1;
    }
    auto *own = static_cast<LogRecorderDbItem *>(bvCalloc(1, sizeof(LogRecorderDbItem)));
    if (own == nullptr) {
        return -1;
    }
    own->type = item->type;
    own->deviceFamily = item->deviceFamily;
    own->domainId = item->domainId;
    own->deviceId = item->deviceId;
    own->data = item->data;
    // On failure only the copy is freed; the item, with its data, stays the caller's.
    if (logRecorderSink()->dbEnqueue(own) != 0) {
        bvFree(own);
        return -1;
    }
    // Only the broker's item is freed here, because data went over with the copy.
    bvFree(item);
    return 0;
}

int qrmEnqueue(PlugBuff *buffer)
{
    return logRecorderSink()->qrmEnqueue(buffer);
}

int hviEnqueue(uint32_t domainId, uint32_t deviceId, uint32_t kind, PlugBuff *buffer)
{
    return logRecorderSink()->hviEnqueue(domainId, deviceId, kind, buffer);
}

int deleteParser(uint32_t domainId, uint32_t deviceId)
{
    return logRecorderSink()->deleteHviDevParser(domainId, deviceId);
}

} // namespace

void logRecorderInstallDeviceDaemonSink(void)
{
    // Static, so the address handed to the broker stays valid after this function returns.
    static const BvDdRecorderSink sink{qrmEnqueue, dbEnqueue, hviEnqueue, deleteParser};
    bvDdSetRecorderSink(&sink);
}

void logRecorderRemoveDeviceDaemonSink(void)
{
    bvDdSetRecorderSink(nullptr);
}
