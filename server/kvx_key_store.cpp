#include "server/kvx_key_store.h"

#include <cstdio>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"

#define KS_LOG(level, ...) ZO_TRACE(kvxAdapterCryptoDbPlugsLinkSupport_level, level, __VA_ARGS__)

namespace {

int refuse(BvCryptoMTMPlugDbRecord *record, uint32_t status, const char *text)
{
    if (record == nullptr) {
        return MTMPLUGDB_UNDEFINED_ERROR;
    }
    record->status = status;
    snprintf(record->statusText, sizeof(record->statusText), "%s", text);
    KS_LOG(ZO_PRINTER_WARN, "key store: %s\n", text);
    return static_cast<int>(status);
}

} // namespace

// The directive handler's key requests are not wired in yet: without them a
// device link is refused as if the handler were absent, never admitted.
int kvxSvrCryptoMTMDbServerGetClientData(BvCryptoMTMPlugDbRecord *record)
{
    return refuse(record, MTMPLUGDB_SESSION_ERROR, "no session to the device directive handler");
}

int kvxSvrCryptoMTMDbServerSaveClientData(BvCryptoMTMPlugDbRecord *record)
{
    return refuse(record, MTMPLUGDB_SESSION_ERROR, "no session to the device directive handler");
}

int bvCryptoMTMDbClientGetData(BvCryptoMTMPlugDbRecord *record)
{
    return refuse(record, MTMPLUGDB_BAD_CLIENT_ID, "no client keys configured");
}

int bvCryptoMTMDbClientSaveData(BvCryptoMTMPlugDbRecord *record)
{
    return refuse(record, MTMPLUGDB_SAVE_REFUSED, "client key store is read-only");
}
