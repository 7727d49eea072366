// The log manager's commands for packet data, archive, retrieve, purge,
// online retention and disk management, until their jobs are built: each
// answers that it is not available, and no retention timer is armed.
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "logrecorder/log_db_utils_internal.h"

#define LDU_TRACE(level, ...) ZO_TRACE(logDbUtilsLinkSupport_level, level, __VA_ARGS__)

namespace
{

void notAvailable(LogMgrRequest *r)
{
    LDU_TRACE(ZO_PRINTER_WARN, "log manager command %s is not available\n", r->command);
    logMgrFail(r, "command '%s' is not available", r->command);
}

// Job commands answer with a directive result.
void jobNotAvailable(LogMgrRequest *r)
{
    notAvailable(r);
    ZoSet *request = r->whole;
    const char *jobId = request != nullptr ? zoSetGetName(zoSetGet(request, "request"), "jobId") : nullptr;
    buildDirectiveResult(&r->directiveResult, jobId != nullptr ? jobId : "", r->command, r->status, "",
                         "failure");
}

} // namespace

void logMgrGetPacketData(LogMgrRequest *r)
{
    notAvailable(r);
}

void logMgrDeleteDay(LogMgrRequest *r)
{
    notAvailable(r);
}

void logMgrExecOnlineRetention(LogMgrRequest *r)
{
    notAvailable(r);
}

void logMgrExecLogMgrReq(LogMgrRequest *r)
{
    jobNotAvailable(r);
}

void logMgrExecRetrieveLog(LogMgrRequest *r)
{
    jobNotAvailable(r);
}

void logMgrExecDiskMgt(LogMgrRequest *r)
{
    notAvailable(r);
}

void logMgrEstimateDiskSpace(LogMgrRequest *r)
{
    notAvailable(r);
}

int scheduleOnlineRetention(void)
{
    return 0;
}
