/*
 * Gives producers the recorder's queue entry points through one static table, whose initialisers
 * must follow LogRecorderSink's field order.
 */
#include "logrecorder/log_recorder_sink.h"

#include "logrecorder/log_recorder.h"
#include "logrecorder/log_recorder_handler.h"

const LogRecorderSink *logRecorderSink(void)
{
    static const LogRecorderSink sink{qrmLogDataEnQueue, dbLogDataEnQueue, hviSyslogDataEnQueue,
                                      logRecorderDeleteHviDevParser, maxLogsPerMsg};
    return &sink;
}
