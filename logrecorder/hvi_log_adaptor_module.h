// The syslog adaptor module on the module template: it owns the syslog
// stream parser's map and the converter's tables. Its trace level word is
// hviLogAdaptorLinkSupport_level.
#pragma once

extern const char hviLogAdaptorLinkSupport_version[];

// The first init initialises ds, algs and sys and then runs
// hviLogAdaptorStartup (whose failure is fatal); the last exit runs
// hviLogAdaptorShutdown and exits the same modules. 0, or -1.
int hviLogAdaptorLinkSupport_init(char **argv);
int hviLogAdaptorLinkSupport_exit(void);

// Builds the parser map and loads the field-mapping files; -1 (with both
// torn down) when either cannot be set up.
int hviLogAdaptorStartup(void);
int hviLogAdaptorShutdown(void);
