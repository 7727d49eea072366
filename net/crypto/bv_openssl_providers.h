// OpenSSL's provider set for the whole process: the default provider and
// the legacy one (old ciphers of the SSH methods, PBES1-encrypted key files).
#pragma once

// Loads both providers once per process; later calls only report. True when
// the legacy provider is available. Call it before other threads use
// OpenSSL: while the load runs, OpenSSL no longer falls back to its default
// provider by itself, so a concurrent call may find no algorithm.
bool bvOpensslLoadProviders(void);
