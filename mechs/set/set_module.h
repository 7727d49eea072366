// The set module: start-up and shut-down of the set tree, its readers and
// writers. Its trace level word is setLinkSupport_level.
#pragma once

extern const char setLinkSupport_version[];

// The module template: the first init initialises ds and sys and then runs
// setStartup; the last exit runs setShutdown and then exits ds and sys.
int setLinkSupport_init(char **argv);
int setLinkSupport_exit(void);

// Clears the memory-accounting table, prepares the writer's tables and the
// per-thread key of the XML element-name buffers. Returns 0 (a key that
// cannot be made is traced; XML renders then fail).
int setStartup(void);
// Reports the memory-accounting table and frees the calling thread's XML
// element-name buffer. Returns 0.
int setShutdown(void);
