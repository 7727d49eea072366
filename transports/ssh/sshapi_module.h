// The sshapi module on the module template. Its trace level word is
// sshapiLinkSupport_level; it has no dependencies of its own.
#pragma once

extern const char sshapiLinkSupport_version[];

int sshapiLinkSupport_init(char **argv);
int sshapiLinkSupport_exit(void);

// Loads the OpenSSL providers the SSH methods need; 0.
int sshapiStartup(void);
int sshapiShutdown(void);
