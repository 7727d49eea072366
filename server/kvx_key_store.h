// The key store of the encrypting link plug as this server runs it: in
// server role the device's keys come from the device directive handler, in
// client role from the local file var/devSvr.cfg.
#pragma once

#include "net/crypto/link_key_store.h"

int kvxSvrCryptoMTMDbServerGetClientData(BvCryptoMTMPlugDbRecord *record);
int kvxSvrCryptoMTMDbServerSaveClientData(BvCryptoMTMPlugDbRecord *record);
int bvCryptoMTMDbClientGetData(BvCryptoMTMPlugDbRecord *record);
int bvCryptoMTMDbClientSaveData(BvCryptoMTMPlugDbRecord *record);
