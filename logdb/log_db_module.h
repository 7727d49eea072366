// The log database module "logDb": its start-up prepares the mapped-segment
// cache and the "logdb" debug-console variables; nothing else runs until a
// component constructs a database.
#pragma once

extern const char logDbLinkSupport_version[];

int logDbLinkSupport_init(char **argv);
int logDbLinkSupport_exit(void);
int logDbStartup(void);
int logDbShutdown(void);
int zoLogDbAddDebugCommands(void);
