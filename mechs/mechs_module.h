// The mechanisms module: start-up and shut-down of the mechanisms beside the
// set tree (property files, handle police). Its trace level word is
// mechsLinkSupport_level.
#pragma once

extern const char mechsLinkSupport_version[];

// The module template: the first init initialises set, algs, ds and sys in
// that order and then runs mechsStartup; the last exit runs mechsShutdown
// and then exits set, algs, ds and sys, in the same order.
int mechsLinkSupport_init(char **argv);
int mechsLinkSupport_exit(void);

// Makes the debug console and the property files' mutex; the latter's result.
int mechsStartup(void);
// Drops the property files' mutex and ends the handle police. Returns 0.
int mechsShutdown(void);
