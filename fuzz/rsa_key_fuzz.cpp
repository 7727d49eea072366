// RSA key readers on arbitrary bytes: the memory-form readers (keys arrive in
// key-exchange messages and from the key stores) must refuse what runs past
// the buffer, and whatever they accept must write back to a form that reads
// to the same key and must survive the key operations.
//
// The first byte picks the reader: bit 0 private or public key.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "net/crypto/bv_rsa.h"

namespace {

// Exponentiation costs grow with the cube of the size: keep the operations to
// sizes a key exchange could carry.
constexpr uint32_t kMaxOperationBits = 2048;

bool small(const bvBigInt *a)
{
    return bvBigIntNumBits(a) <= kMaxOperationBits;
}

void exercisePublic(const BvRsaPublicKey *key, const uint8_t *data, size_t size)
{
    if (!small(key->n) || !small(key->e)) {
        return;
    }
    const uint32_t length = static_cast<uint32_t>(size > 300 ? 300 : size);
    uint8_t *out = nullptr;
    uint32_t outLength = 0;
    if (bvRsaEncryptText2(key, data, length, &out, &outLength) == 0) {
        bvFree(out);
    }
    if (bvRsaVerifyText(key, data, length, data, length) != 0 &&
        bvRsaVerifyText(key, data, length, data, length) != 1) {
        abort();
    }
}

void exercisePrivate(const BvRsaPrivateKey *key, const uint8_t *data, size_t size)
{
    if (!small(key->n) || !small(key->e) || !small(key->d)) {
        return;
    }
    const uint32_t length = static_cast<uint32_t>(size > 300 ? 300 : size);
    uint8_t *out = nullptr;
    uint32_t outLength = 0;
    if (bvRsaDecryptText2(key, data, length, &out, &outLength) == 0) {
        bvFree(out);
    }
    if (bvRsaSignText(key, data, length, &out, &outLength) == 0) {
        bvFree(out);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    globalPrinterLevel = 0; // refusals are expected here; keep the output quiet
    if (size == 0) {
        return 0;
    }
    const bool isPrivate = (data[0] & 1) != 0;
    // An exact-size copy, so that any read past the end is caught.
    const uint32_t length = static_cast<uint32_t>(size - 1);
    auto *input = static_cast<uint8_t *>(malloc(length + 1));
    memcpy(input, data + 1, length);

    uint8_t *form = nullptr;
    uint32_t formLength = 0;
    if (isPrivate) {
        BvRsaPrivateKey *key = bvRsaPrivateKeyConstructFromMem(input, length);
        if (key != nullptr) {
            if (bvRsaPrivateKeyGetToMem(key, &form, &formLength) == 0) {
                BvRsaPrivateKey *again = bvRsaPrivateKeyConstructFromMem(form, formLength);
                if (again == nullptr || bvRsaCmpPrivateKeys(key, again) != 1) {
                    abort();
                }
                bvRsaPrivateKeyDestruct(again);
                bvFree(form);
            }
            exercisePrivate(key, input, length);
            bvRsaPrivateKeyDestruct(key);
        }
    } else {
        BvRsaPublicKey *key = bvRsaPublicKeyConstructFromMem(input, length);
        if (key != nullptr) {
            if (bvRsaPublicKeyGetToMem(key, &form, &formLength) == 0) {
                BvRsaPublicKey *again = bvRsaPublicKeyConstructFromMem(form, formLength);
                if (again == nullptr || bvRsaCmpPublicKeys(key, again) != 1) {
                    abort();
                }
                bvRsaPublicKeyDestruct(again);
                bvFree(form);
            }
            exercisePublic(key, input, length);
            bvRsaPublicKeyDestruct(key);
        }
    }
    free(input);
    return 0;
}
