// The directive handler's answers to the key store: the first byte picks the
// kind (verify or save), the rest is the answer as it arrives. Whatever
// comes, the store ends with one status of its table and a record whose key
// objects, when set, are whole.
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "net/crypto/bv_rsa.h"
#include "server/kvx_key_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    if (size == 0) {
        return 0;
    }
    BvCryptoMTMPlugDbRecord record{};
    const uint32_t status = (data[0] & 1) != 0
                                ? kvxKeyStoreApplySaveAnswer(&record, data + 1, size - 1)
                                : kvxKeyStoreApplyVerifyAnswer(&record, data + 1, size - 1);
    if (status > MTMPLUGDB_UNDEFINED_ERROR || status == MTMPLUGDB_PENDING || status != record.status) {
        abort();
    }
    if (status == MTMPLUGDB_DONE && (data[0] & 1) == 0 && record.isFirstConn == 0 &&
        (record.ourPrivateKey == nullptr || record.theirPublicKey == nullptr)) {
        abort();
    }
    bvRsaPrivateKeyDestruct(record.ourPrivateKey);
    bvRsaPublicKeyDestruct(record.theirPublicKey);
    return 0;
}
