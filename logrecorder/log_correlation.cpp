#include "foundation/base/zo_types.h"
#include "logrecorder/log_recorder_handler.h"

int setTheCorrelationInfo(BvLog *)
{
    return ZO_SUCCESS;
}
