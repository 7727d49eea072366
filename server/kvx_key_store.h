// The key store of the encrypting link plug as this server runs it: in
// server role the device's keys come from the device directive handler
// ("deviceDirectiveManager" at location "DDH"), in client role from the
// local file var/devSvr.cfg.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/crypto/link_key_store.h"

struct Csp;

// Server role: 1 pending (the completion follows exactly once), or a
// failure status (11 no DDH, 12, 5, 6) with nothing pending.
int kvxSvrCryptoMTMDbServerGetClientData(BvCryptoMTMPlugDbRecord *record);
int kvxSvrCryptoMTMDbServerSaveClientData(BvCryptoMTMPlugDbRecord *record);
// Client role: done before they return (completion called when set).
int bvCryptoMTMDbClientGetData(BvCryptoMTMPlugDbRecord *record);
int bvCryptoMTMDbClientSaveData(BvCryptoMTMPlugDbRecord *record);

// The session processor the server-role requests go through; NULL: the
// process's own.
void kvxKeyStoreSetCsp(Csp *csp);
// The client file; NULL: "<base>/var/devSvr.cfg". Tests point it elsewhere.
void kvxKeyStoreSetClientFile(const char *path);
// The replication script for HA pairs; NULL: "<base>/../HaSvr/bin/.haDoDirect".
void kvxKeyStoreSetHaScript(const char *path);

// The request texts (with their NUL counted in the length), or -1.
int kvxKeyStoreVerifyRequest(const BvCryptoMTMPlugDbRecord *record, char *out, size_t size);
int kvxKeyStoreSaveRequest(const BvCryptoMTMPlugDbRecord *record, char *out, size_t size);
// Applies a directive handler's answer of length bytes to the record; the
// final status (also stored in the record).
uint32_t kvxKeyStoreApplyVerifyAnswer(BvCryptoMTMPlugDbRecord *record, const uint8_t *bytes,
                                      size_t length);
uint32_t kvxKeyStoreApplySaveAnswer(BvCryptoMTMPlugDbRecord *record, const uint8_t *bytes,
                                    size_t length);
