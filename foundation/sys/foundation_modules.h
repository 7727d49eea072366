// The foundation's three modules on the module template: sys (the process
// frame), algs (needs sys) and ds (needs algs, then sys).
#pragma once

extern const char sysLinkSupport_version[];
extern const char algsLinkSupport_version[];
extern const char dsLinkSupport_version[];

int sysLinkSupport_init(char **argv);
int sysLinkSupport_exit(void);
int algsLinkSupport_init(char **argv);
int algsLinkSupport_exit(void);
int algsStartup(void);
int algsShutdown(void);
int dsLinkSupport_init(char **argv);
int dsLinkSupport_exit(void);
int dsStartup(void);
int dsShutdown(void);
