// Installs the recorder's entry points into the device daemon's broker,
// which lies in an earlier module and only knows its own hook table.
#pragma once

void logRecorderInstallDeviceDaemonSink(void);
void logRecorderRemoveDeviceDaemonSink(void);
