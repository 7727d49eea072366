/*
 * Ties SSH method names to working OpenSSL and zlib objects. Constant tables describe the methods,
 * and a one-time load fetches the OpenSSL ciphers and the HMAC into arrays indexed like those
 * tables. Availability checks, name lists and cipher or MAC set-up all pass through that load
 * first. Set-up yields a context for one direction, which the caller runs packet after packet and
 * then frees; a zlib stream is used the same way and carries its history between packets. The host
 * key functions do without the load and convert between SSH blobs and OpenSSL keys and signatures.
 */
#include "transports/ssh/ssh_methods.h"

#include <cstring>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "net/crypto/bv_openssl_providers.h"
#include "transports/ssh/ssh_wire.h"

namespace {

// The order is the order of the offer, and fetchedCiphers uses the same indexes. RC4 takes no IV
// although its row gives 8; sshapiCipherInit asks OpenSSL for the real IV length before passing
// one.
const SshApiCipherMethod cipherTable[] = {
    {"aes256-cbc", 16, 16, 32, "AES-256-CBC"},
    {"rijndael-cbc@lysator.liu.se", 16, 16, 32, "AES-256-CBC"},
    {"aes192-cbc", 16, 16, 24, "AES-192-CBC"},
    {"aes128-cbc", 16, 16, 16, "AES-128-CBC"},
    {"blowfish-cbc", 8, 8, 16, "BF-CBC"},
    {"arcfour", 8, 8, 16, "RC4"},
    {"cast128-cbc", 8, 8, 16, "CAST5-CBC"},
    {"3des-cbc", 8, 8, 24, "DES-EDE3-CBC"},
};
constexpr size_t cipherCount = sizeof(cipherTable) / sizeof(cipherTable[0]);

// hmac-sha1 and hmac-sha1-96 run the same 20-byte digest; they differ in macLength, so for the
// second one a packet carries the first 12 bytes.
const SshApiMacMethod macTable[] = {
    {"hmac-sha1", 20, 20, "SHA1"},
    {"hmac-sha1-96", 20, 12, "SHA1"},
    {"hmac-ripemd160", 20, 20, "RIPEMD160"},
    {"hmac-ripemd160@openssh.com", 20, 20, "RIPEMD160"},
};
constexpr size_t macCount = sizeof(macTable) / sizeof(macTable[0]);

const SshApiCompMethod compTable[] = {
    {"none", false},
    {"zlib", true},
};

const SshApiHostKeyMethod hostKeyTable[] = {
    {"ssh-rsa", 20},
    {"ssh-dss", 20},
};

// The two literal counts must match the lengths of compTable and hostKeyTable; sshapiCompNameList
// repeats the first one.
const SshApiMethodTables tables = {cipherTable, cipherCount, macTable, macCount,
                                   compTable,   2,           hostKeyTable, 2};

// Guards the three objects below. They are written inside loadMethods and only read after
// call_once has returned, which is why readers take no lock.
std::once_flag initOnce;
EVP_CIPHER *fetchedCiphers[cipherCount];
EVP_MAC *hmac;
bool macAvailable[macCount];

void loadMethods()
{
    // The providers have to be loaded before the fetches below, since a fetch finds only
    // algorithms of loaded providers. A failure here is not fatal: the entries concerned stay null
    // and drop out of the offer.
    if (!bvOpensslLoadProviders()) {
        ZO_TRACE(sshapiLinkSupport_level, ZO_PRINTER_WARN,
                 "OpenSSL legacy provider not loaded: blowfish-cbc, arcfour and cast128-cbc are "
                 "not offered\n");
    }
    for (size_t i = 0; i < cipherCount; i++) {
        fetchedCiphers[i] = EVP_CIPHER_fetch(nullptr, cipherTable[i].evpName, nullptr);
        if (fetchedCiphers[i] == nullptr) {
            ZO_TRACE(sshapiLinkSupport_level, ZO_PRINTER_WARN,
                     "cipher %s is not available and is not offered\n", cipherTable[i].name);
        }
    }
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    for (size_t i = 0; i < macCount; i++) {
        // The digest is fetched merely to see whether it exists and is released at once;
        // sshapiMacInit later passes it to the HMAC by name.
        EVP_MD *md = EVP_MD_fetch(nullptr, macTable[i].digest, nullptr);
        macAvailable[i] = hmac != nullptr && md != nullptr;
        EVP_MD_free(md);
        if (!macAvailable[i]) {
            ZO_TRACE(sshapiLinkSupport_level, ZO_PRINTER_WARN,
                     "MAC %s is not available and is not offered\n", macTable[i].name);
        }
    }
}

EVP_CIPHER *fetchedCipher(const SshApiCipherMethod *method)
{
    sshapiMethodsInit();
    // The entry's position in cipherTable is the index of its fetched cipher, so method must point
    // into that table and not at a copy of an entry.
    const size_t i = static_cast<size_t>(method - cipherTable);
    return i < cipherCount ? fetchedCiphers[i] : nullptr;
}

template <class T, class Ok>
size_t nameList(const T *table, size_t count, Ok available, char *out, size_t capacity)
{
    size_t len = 0;
    for (size_t i = 0; i < count; i++) {
        if (!available(&table[i])) {
            continue;
        }
        const size_t n = strlen(table[i].name);
        // The 2 stands for a comma and the final NUL. For "none,zlib" the second round checks 4 +
        // 4 + 2 = 10, exactly the nine characters and the NUL. The first name reserves the comma
        // too, so "none" alone needs a capacity of 6.
        if (len + n + 2 > capacity) {
            return 0;
        }
        if (len != 0) {
            out[len++] = ',';
        }
        memcpy(out + len, table[i].name, n);
        len += n;
    }
    if (capacity == 0) {
        return 0;
    }
    out[len] = '\0';
    return len;
}

bool isRsa(const SshApiHostKeyMethod *method)
{
    return strcmp(method->name, "ssh-rsa") == 0;
}

} // namespace

const SshApiMethodTables &sshapiMethodTables()
{
    return tables;
}

void sshapiMethodsInit()
{
    std::call_once(initOnce, loadMethods);
}

bool sshapiCipherAvailable(const SshApiCipherMethod *method)
{
    return fetchedCipher(method) != nullptr;
}

bool sshapiMacAvailable(const SshApiMacMethod *method)
{
    sshapiMethodsInit();
    const size_t i = static_cast<size_t>(method - macTable);
    return i < macCount && macAvailable[i];
}

size_t sshapiCipherNameList(char *out, size_t capacity)
{
    return nameList(cipherTable, cipherCount, sshapiCipherAvailable, out, capacity);
}

size_t sshapiMacNameList(char *out, size_t capacity)
{
    return nameList(macTable, macCount, sshapiMacAvailable, out, capacity);
}

size_t sshapiCompNameList(char *out, size_t capacity)
{
    return nameList(compTable, 2, [](const SshApiCompMethod *) { return true; }, out, capacity);
}

const SshApiHostKeyMethod *sshapiHostKeyMethodByName(const char *name, size_t length)
{
    for (const SshApiHostKeyMethod &m : hostKeyTable) {
        if (strlen(m.name) == length && memcmp(m.name, name, length) == 0) {
            return &m;
        }
    }
    return nullptr;
}

EVP_CIPHER_CTX *sshapiCipherInit(const SshApiCipherMethod *method, const uint8_t *key,
                                 const uint8_t *iv, bool encrypt)
{
    EVP_CIPHER *cipher = fetchedCipher(method);
    if (cipher == nullptr) {
        return nullptr;
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        return nullptr;
    }
    const int enc = encrypt ? 1 : 0;
    // The key length must be set between choosing the cipher and giving the key, because Blowfish,
    // RC4 and CAST5 accept several lengths. Padding is switched off since SSH pads packets itself;
    // with it on, decryption would hold back the last block and sshapiCipherRun would see too few
    // bytes.
    const bool ok = EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, enc, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_key_length(ctx, method->keyLength) == 1 &&
                    EVP_CipherInit_ex2(ctx, nullptr, key,
                                       EVP_CIPHER_get_iv_length(cipher) != 0 ? iv : nullptr,
                                       enc, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    if (!ok) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool sshapiCipherRun(EVP_CIPHER_CTX *ctx, const uint8_t *in, uint8_t *out, size_t length)
{
    int outLength = 0;
    // Without padding, whole blocks come out as they go in, so a shorter output means that length
    // was not a multiple of the block size. The context keeps the chaining state for the next
    // packet.
    return EVP_CipherUpdate(ctx, out, &outLength, in, static_cast<int>(length)) == 1 &&
           static_cast<size_t>(outLength) == length;
}

struct SshApiMacState {
    EVP_MAC_CTX *ctx;
};

SshApiMacState *sshapiMacInit(const SshApiMacMethod *method, const uint8_t *key)
{
    if (!sshapiMacAvailable(method)) {
        return nullptr;
    }
    auto *state = static_cast<SshApiMacState *>(bvCalloc(1, sizeof(SshApiMacState)));
    if (state == nullptr) {
        return nullptr;
    }
    // hmac is set by now, because sshapiMacAvailable has run the load and found it. A null context
    // is caught together with a failed init below, and sshapiMacFree copes with it.
    state->ctx = EVP_MAC_CTX_new(hmac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                         const_cast<char *>(method->digest), 0),
        OSSL_PARAM_construct_end()};
    if (state->ctx == nullptr ||
        EVP_MAC_init(state->ctx, key, static_cast<size_t>(method->keyLength), params) != 1) {
        sshapiMacFree(state);
        return nullptr;
    }
    return state;
}

bool sshapiMacCompute(SshApiMacState *state, uint32_t seqno, const uint8_t *bytes,
                      size_t length, uint8_t *out)
{
    uint8_t seq[4];
    sshStoreU32(seq, seqno);
    // OpenSSL reports the full digest size here, which is 20 even for hmac-sha1-96; cutting it to
    // macLength is left to the caller.
    size_t outLength = 0;
    // A null key restarts the MAC with the key it was given at set-up.
    return EVP_MAC_init(state->ctx, nullptr, 0, nullptr) == 1 &&
           EVP_MAC_update(state->ctx, seq, 4) == 1 &&
           EVP_MAC_update(state->ctx, bytes, length) == 1 &&
           EVP_MAC_final(state->ctx, out, &outLength, 64) == 1;
}

void sshapiMacFree(SshApiMacState *state)
{
    if (state != nullptr) {
        EVP_MAC_CTX_free(state->ctx);
        bvFree(state);
    }
}

z_stream *sshapiCompInit(bool compress)
{
    auto *stream = static_cast<z_stream *>(bvCalloc(1, sizeof(z_stream)));
    if (stream == nullptr) {
        return nullptr;
    }
    const int rc = compress ? deflateInit(stream, Z_DEFAULT_COMPRESSION) : inflateInit(stream);
    if (rc != Z_OK) {
        bvFree(stream);
        return nullptr;
    }
    return stream;
}

// compress must be the value given to sshapiCompInit, as deflate and inflate streams have
// different internal state and each needs its own end call.
void sshapiCompFree(z_stream *stream, bool compress)
{
    if (stream == nullptr) {
        return;
    }
    if (compress) {
        deflateEnd(stream);
    } else {
        inflateEnd(stream);
    }
    bvFree(stream);
}

bool sshapiCompRun(z_stream *stream, bool compress, const uint8_t *in, size_t length,
                   size_t limit, uint8_t **out, size_t *outLength)
{
    // A first guess that the loop can correct: 100 bytes of input give 100 + 50 + 64 = 214. The
    // limit caps it from the start.
    size_t cap = length + length / 2 + 64;
    if (cap > limit) {
        cap = limit;
    }
    auto *buf = static_cast<uint8_t *>(bvMalloc(cap));
    if (buf == nullptr) {
        return false;
    }
    stream->next_in = const_cast<uint8_t *>(in);
    stream->avail_in = static_cast<uInt>(length);
    size_t produced = 0;
    for (;;) {
        stream->next_out = buf + produced;
        stream->avail_out = static_cast<uInt>(cap - produced);
        const int rc = compress ? deflate(stream, Z_PARTIAL_FLUSH) : inflate(stream, Z_SYNC_FLUSH);
        produced = cap - stream->avail_out;
        // Z_BUF_ERROR only says that a call could make no progress, which happens when the
        // previous round filled the buffer exactly and nothing was left. Z_STREAM_END counts as an
        // error, since a stream runs on across packets.
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            bvFree(buf);
            return false;
        }
        // Left-over room is the proof that zlib has no more output for this packet. A buffer
        // filled to its last byte needs another round with a larger one or, at the limit, fails.
        if (stream->avail_in == 0 && stream->avail_out != 0) {
            break;
        }
        if (cap >= limit) {
            bvFree(buf);
            return false;
        }
        // Doubles up to the limit, for example 214, 428, 856. zlib keeps no pointer into the old
        // buffer, as next_out is set again from produced at the top of the loop.
        const size_t grown = cap * 2 < limit ? cap * 2 : limit;
        auto *bigger = static_cast<uint8_t *>(bvRealloc(buf, grown));
        if (bigger == nullptr) {
            bvFree(buf);
            return false;
        }
        buf = bigger;
        cap = grown;
    }
    *out = buf;
    *outLength = produced;
    return true;
}

EVP_PKEY *sshapiHostKeyParse(const SshApiHostKeyMethod *method, const uint8_t *blob,
                             size_t length)
{
    SshReader r = sshReader(blob, length);
    const uint8_t *name = nullptr;
    uint32_t nameLength = 0;
    if (!sshReadString(&r, &name, &nameLength) || nameLength != strlen(method->name) ||
        memcmp(name, method->name, nameLength) != 0) {
        return nullptr;
    }
    const bool rsa = isRsa(method);
    BIGNUM *n[4] = {};
    // RSA blobs hold e and n, DSA blobs p, q, g and y, in that order. Slots not reached stay null,
    // which BN_free accepts in the clean-up below.
    const int count = rsa ? 2 : 4;
    bool ok = true;
    for (int i = 0; i < count && ok; i++) {
        ok = sshReadMpint(&r, &n[i]);
    }
    EVP_PKEY *key = nullptr;
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    // The blob must end exactly after the last number; trailing bytes leave key null.
    if (ok && bld != nullptr && r.pos == r.len) {
        if (rsa) {
            ok = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, n[0]) == 1 &&
                 OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n[1]) == 1;
        } else {
            ok = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, n[0]) == 1 &&
                 OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, n[1]) == 1 &&
                 OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, n[2]) == 1 &&
                 OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, n[3]) == 1;
        }
        // The builder refers to the numbers until this conversion, so they may be freed only after
        // it. If fromdata fails, key stays null and that is the result.
        OSSL_PARAM *params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, rsa ? "RSA" : "DSA", nullptr);
        if (params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
        }
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
    }
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM *bn : n) {
        BN_free(bn);
    }
    return key;
}

int sshapiHostKeyVerify(const SshApiHostKeyMethod *method, EVP_PKEY *key,
                        const uint8_t *signature, size_t signatureLength, const uint8_t *data,
                        size_t length)
{
    SshReader r = sshReader(signature, signatureLength);
    const uint8_t *name = nullptr;
    const uint8_t *sig = nullptr;
    uint32_t nameLength = 0;
    uint32_t sigLength = 0;
    if (key == nullptr || !sshReadString(&r, &name, &nameLength) ||
        nameLength != strlen(method->name) || memcmp(name, method->name, nameLength) != 0 ||
        !sshReadString(&r, &sig, &sigLength)) {
        return -1;
    }
    uint8_t *der = nullptr;
    int derLength = 0;
    if (!isRsa(method)) {
        // ssh-dss carries r and s as two 20-byte numbers; OpenSSL wants DER.
        if (sigLength != 40) {
            return -1;
        }
        // DSA_SIG_set0 takes over both numbers when it succeeds. Until then they belong to this
        // function, hence the separate frees in the failure branch.
        DSA_SIG *dsaSig = DSA_SIG_new();
        BIGNUM *rr = BN_bin2bn(sig, 20, nullptr);
        BIGNUM *ss = BN_bin2bn(sig + 20, 20, nullptr);
        if (dsaSig == nullptr || rr == nullptr || ss == nullptr ||
            DSA_SIG_set0(dsaSig, rr, ss) != 1) {
            BN_free(rr);
            BN_free(ss);
            DSA_SIG_free(dsaSig);
            return -1;
        }
        // DER length varies: a number with its top bit set gains a zero byte, so r and s take up
        // to 23 bytes each with their headers, 48 in all.
        derLength = i2d_DSA_SIG(dsaSig, &der);
        DSA_SIG_free(dsaSig);
        if (derLength <= 0) {
            return -1;
        }
        sig = der;
        sigLength = static_cast<uint32_t>(derLength);
    }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const bool ok = ctx != nullptr &&
                    EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA1", nullptr, nullptr, key,
                                            nullptr) == 1 &&
                    EVP_DigestVerify(ctx, sig, sigLength, data, length) == 1;
    EVP_MD_CTX_free(ctx);
    // Null for RSA, where sig still points into the caller's signature, and then this does
    // nothing.
    OPENSSL_free(der);
    return ok ? 0 : -1;
}

int sshapiHostKeySign(const SshApiHostKeyMethod *method, EVP_PKEY *key, const uint8_t *data,
                      size_t length, uint8_t **blob, size_t *blobLength)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    size_t sigLength = 0;
    uint8_t *sig = nullptr;
    bool ok = ctx != nullptr &&
              EVP_DigestSignInit_ex(ctx, nullptr, "SHA1", nullptr, nullptr, key, nullptr) == 1 &&
              EVP_DigestSign(ctx, nullptr, &sigLength, data, length) == 1;
    if (ok) {
        // The first EVP_DigestSign call gave an upper bound; the second one stores the true
        // length, which for DSA can be smaller.
        sig = static_cast<uint8_t *>(bvMalloc(sigLength));
        ok = sig != nullptr && EVP_DigestSign(ctx, sig, &sigLength, data, length) == 1;
    }
    EVP_MD_CTX_free(ctx);
    SshBuf out;
    if (ok) {
        sshBufPutCString(&out, method->name);
        if (isRsa(method)) {
            sshBufPutString(&out, sig, sigLength);
        } else {
            const uint8_t *p = sig;
            DSA_SIG *dsaSig = d2i_DSA_SIG(nullptr, &p, static_cast<long>(sigLength));
            const BIGNUM *rr = nullptr;
            const BIGNUM *ss = nullptr;
            uint8_t raw[40];
            if (dsaSig != nullptr) {
                DSA_SIG_get0(dsaSig, &rr, &ss);
            }
            // Pads on the left to 20 bytes, so a 19-byte r gets one leading zero. A number longer
            // than 20 bytes makes the call fail, and with it the signing. r and s belong to dsaSig
            // and are copied out before it is freed.
            ok = dsaSig != nullptr && BN_bn2binpad(rr, raw, 20) == 20 &&
                 BN_bn2binpad(ss, raw + 20, 20) == 20;
            DSA_SIG_free(dsaSig);
            sshBufPutString(&out, raw, 40);
        }
    }
    bvFree(sig);
    // Write errors of the buffer are gathered in its failed flag and checked once here. On success
    // the caller takes over the buffer.
    if (!ok || out.failed) {
        sshBufFree(&out);
        return -1;
    }
    *blob = out.data;
    *blobLength = out.len;
    return 0;
}

EVP_PKEY *sshapiHostKeyReadPrivate(const SshApiHostKeyMethod *method, const char *path,
                                   const char *passPhrase)
{
    BIO *bio = BIO_new_file(path, "r");
    if (bio == nullptr) {
        return nullptr;
    }
    // With no callback, OpenSSL takes the last argument as the pass phrase, and a null one would
    // make it prompt on the terminal. Hence a non-null string is passed in every case.
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr,
                                            const_cast<char *>(passPhrase != nullptr ? passPhrase : ""));
    BIO_free(bio);
    if (key != nullptr && !EVP_PKEY_is_a(key, isRsa(method) ? "RSA" : "DSA")) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return key;
}
