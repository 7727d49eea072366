// The session module on the module template. Its trace level word is
// sessionLinkSupport_level.
#pragma once

extern const char sessionLinkSupport_version[];

// The first init initialises mechs, set, ds, algs, sys and guitlsplug (found
// by name, in the executable) in that order and
// then runs sessionStartup; the last exit runs sessionShutdown and then
// exits the same modules in the same order. 0, or -1 when a dependency (or
// the shut-down) failed.
int sessionLinkSupport_init(char **argv);
int sessionLinkSupport_exit(void);

// Starts the queued-plug service; 0, or -1 when it cannot be registered.
int sessionStartup(void);
// Traces "Clean up session module." and stops the queued-plug service; 0,
// or -1 when that fails.
int sessionShutdown(void);
