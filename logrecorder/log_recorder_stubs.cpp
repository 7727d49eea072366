// Chunked device logs, user correlation and syslog recording have code of
// their own; until it is built these entries keep the recording path whole:
// chunks are refused (the producer's item is still released by the db
// handler), nothing is correlated, and parsed syslog lines are dropped.
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "logrecorder/log_recorder_handler.h"

int devDaemonKxpLogMsgHandler(DDLogRecorder *, const LogRecorderSource *, uint8_t *, uint8_t *)
{
    ZO_TRACE(logRecorderLinkSupport_level, ZO_PRINTER_WARN, "chunked device log dropped\n");
    return ZO_FAILURE;
}

int setTheCorrelationInfo(BvLog *)
{
    return ZO_SUCCESS;
}

int recordHviMsg(HviSyslogMsg *, const HviDeviceIdentity *)
{
    return ZO_FAILURE;
}

void kxpLogMsgEntryRelease(void *, void *, void *) {}
