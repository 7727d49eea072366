// The module sysCpuStats: the link support of the CPU statistics. It sits
// with the session layer because it counts on the session module; the
// statistics themselves are the mechanisms' (mechs/cpu_stats.h). Its trace
// level word is sysCpuStatsLinkSupport_level.
#pragma once

extern const char sysCpuStatsLinkSupport_version[];

// The first init initialises sysmon, session, ds, mechs and sys in that
// order and runs sysCpuStatsStartup; the last exit runs sysCpuStatsShutdown
// and then exits the same modules in the same order.
int sysCpuStatsLinkSupport_init(char **argv);
int sysCpuStatsLinkSupport_exit(void);

// Starts nothing (the statistics thread is started by initCpuStats); 0.
int sysCpuStatsStartup(void);
// Stops the statistics thread if it runs and frees its data; 0.
int sysCpuStatsShutdown(void);
