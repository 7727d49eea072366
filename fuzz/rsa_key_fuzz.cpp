// RSA key readers on arbitrary bytes: the memory-form readers (keys arrive in
// key-exchange messages and from the key stores) and the text-form readers
// must refuse what runs past their input, and whatever they accept must
// write back to a form that reads to the same key and must survive the key
// operations.
//
// The first byte picks the reader: bit 0 private or public key, bit 1 the
// text form (the rest of the input, NUL-terminated) or the memory form.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "fuzz/fuzz_support.h"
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
    fuzzQuietPrinter();
    if (size == 0) {
        return 0;
    }
    const bool isPrivate = (data[0] & 1) != 0;
    // An exact-size copy, so that any read past the end is caught.
    const uint32_t length = static_cast<uint32_t>(size - 1);
    auto *input = static_cast<uint8_t *>(malloc(length + 1));
    memcpy(input, data + 1, length);

    input[length] = 0; // the text readers take a string

    BvRsaPrivateKey *priv = nullptr;
    BvRsaPublicKey *pub = nullptr;
    if ((data[0] & 2) != 0) {
        const char *text = reinterpret_cast<const char *>(input);
        if (isPrivate) {
            priv = bvRsaPrivateKeyConstructFromStr(text);
        } else {
            pub = bvRsaPublicKeyConstructFromStr(text);
        }
    } else if (isPrivate) {
        priv = bvRsaPrivateKeyConstructFromMem(input, length);
    } else {
        pub = bvRsaPublicKeyConstructFromMem(input, length);
    }

    uint8_t *form = nullptr;
    uint32_t formLength = 0;
    char *text = nullptr;
    if (priv != nullptr) {
        if (bvRsaPrivateKeyGetToMem(priv, &form, &formLength) == 0) {
            BvRsaPrivateKey *again = bvRsaPrivateKeyConstructFromMem(form, formLength);
            if (again == nullptr || bvRsaCmpPrivateKeys(priv, again) != 1) {
                abort();
            }
            bvRsaPrivateKeyDestruct(again);
            bvFree(form);
        }
        if (bvRsaPrivateKeyGetToStr(priv, &text) == 0) {
            BvRsaPrivateKey *again = bvRsaPrivateKeyConstructFromStr(text);
            if (again == nullptr || bvRsaCmpPrivateKeys(priv, again) != 1) {
                abort();
            }
            bvRsaPrivateKeyDestruct(again);
            bvFree(text);
        }
        exercisePrivate(priv, input, length);
        bvRsaPrivateKeyDestruct(priv);
    }
    if (pub != nullptr) {
        if (bvRsaPublicKeyGetToMem(pub, &form, &formLength) == 0) {
            BvRsaPublicKey *again = bvRsaPublicKeyConstructFromMem(form, formLength);
            if (again == nullptr || bvRsaCmpPublicKeys(pub, again) != 1) {
                abort();
            }
            bvRsaPublicKeyDestruct(again);
            bvFree(form);
        }
        if (bvRsaPublicKeyGetToStr(pub, &text) == 0) {
            BvRsaPublicKey *again = bvRsaPublicKeyConstructFromStr(text);
            if (again == nullptr || bvRsaCmpPublicKeys(pub, again) != 1) {
                abort();
            }
            bvRsaPublicKeyDestruct(again);
            bvFree(text);
        }
        exercisePublic(pub, input, length);
        bvRsaPublicKeyDestruct(pub);
    }
    free(input);
    return 0;
}
