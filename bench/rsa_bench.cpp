// RSA-1024 as the link's key exchange uses it, beside OpenSSL on the same
// key: key-pair generation, the private-key operation (one blinded block
// decryption, no CRT), signing and the public-key operation. A table of
// speed ratios follows the runs.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "net/crypto/bv_rsa.h"

namespace {

using bench_support::randomBytes;
using bench_support::RatioReporter;

// 1024 bits make 128 bytes: the size of each block and of each output buffer handed to OpenSSL.
// The link's plaintext pieces are one byte shorter, 127.
constexpr uint32_t kBits = 1024;
constexpr size_t kModulusBytes = kBits / 8;

// Carries a number across as a byte string, which must be big-endian because BN_bin2bn reads it
// so. The temporary buffer is freed here; the returned BIGNUM is a new one that the caller must
// free.
BIGNUM *toBn(const bvBigInt *a)
{
    uint8_t *p = nullptr;
    uint32_t n = 0;
    bvBigIntGetToMem(a, &p, &n);
    BIGNUM *b = BN_bin2bn(p, int(n), nullptr);
    bvFree(p);
    return b;
}

// One key pair, ours, and the same numbers as an OpenSSL key (with the CRT
// numbers OpenSSL always uses).
struct SharedKey {
    // Members are initialized in the order they are declared, and ownPublic is derived from own,
    // so own has to stay first.
    BvRsaPrivateKey *own = bvRsaPrivateKeyConstruct(kBits, 0);
    BvRsaPublicKey *ownPublic = bvRsaPublicKeyConstruct(own);
    EVP_PKEY *ossl = nullptr;

    // OpenSSL takes the CRT numbers ready-made, so they are worked out here: dp = d mod (p-1), dq
    // = d mod (q-1), qinv = the inverse of q mod p. With p=11, q=3, d=7 that gives dp=7, dq=1 and
    // qinv=4, as 3*4 = 12 = 1 mod 11.
    SharedKey()
    {
        BN_CTX *ctx = BN_CTX_new();
        BIGNUM *p = toBn(own->p), *q = toBn(own->q), *n = toBn(own->n), *e = toBn(own->e),
               *d = toBn(own->d);
        // p1 and q1 are copies because BN_sub_word changes its argument in place, and p and q are
        // still needed unchanged as the factors.
        BIGNUM *p1 = BN_dup(p), *q1 = BN_dup(q), *dp = BN_new(), *dq = BN_new(), *qinv = BN_new();
        BN_sub_word(p1, 1);
        BN_sub_word(q1, 1);
        BN_mod(dp, d, p1, ctx);
        BN_mod(dq, d, q1, ctx);
        BN_mod_inverse(qinv, q, p, ctx);
        // The builder keeps only references to the pushed numbers until OSSL_PARAM_BLD_to_param
        // runs, so no BIGNUM may be freed before that call.
        OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
        OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY_fromdata_init(pctx);
        // The new key holds its own copies of the numbers, so the parameters and every BIGNUM can
        // go right after it.
        EVP_PKEY_fromdata(pctx, &ossl, EVP_PKEY_KEYPAIR, params);
        EVP_PKEY_CTX_free(pctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        for (BIGNUM *b : {p, q, n, e, d, p1, q1, dp, dq, qinv}) {
            BN_free(b);
        }
        BN_CTX_free(ctx);
    }
    ~SharedKey()
    {
        EVP_PKEY_free(ossl);
        bvRsaPublicKeyDestruct(ownPublic);
        bvRsaPrivateKeyDestruct(own);
    }
};

// Built on the first call, which the benchmarks make ahead of their timed loops, so this key's
// generation is not measured. Later calls return the same key, and it lives until the program
// exits.
SharedKey &sharedKey()
{
    static SharedKey key;
    return key;
}

// A ciphertext block below n: the 127-byte plaintext pieces of the link.
std::vector<uint8_t> plainPiece()
{
    // 127 bytes stay below 2^1016, while a 1024-bit n is at least 2^1023, so the piece is below
    // the modulus whatever its bytes are.
    return randomBytes(kModulusBytes - 1, 7);
}

// The same piece as OpenSSL's raw operation takes it: one block, top byte zero.
std::vector<uint8_t> plainBlock()
{
    std::vector<uint8_t> in(kModulusBytes, 0);
    const auto piece = plainPiece();
    // Byte 0 stays zero and the piece fills bytes 1 to 127, so the block is the same number as the
    // piece, at the full modulus length that unpadded RSA demands.
    std::copy(piece.begin(), piece.end(), in.begin() + 1);
    return in;
}

// OpenSSL's public-key operation without padding.
EVP_PKEY_CTX *rawPublicContext(EVP_PKEY *key)
{
    // The padding can be set only after the init call has chosen the operation. Under the default
    // PKCS#1 padding a 128-byte input would be refused, since at most 117 bytes fit. The caller
    // frees the context.
    EVP_PKEY_CTX *enc = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(enc);
    EVP_PKEY_CTX_set_rsa_padding(enc, RSA_NO_PADDING);
    return enc;
}

// Freeing the key is inside the timed loop here and in KeyGenOpenSsl, so both sides pay for it.
void KeyGenOwn(benchmark::State &state)
{
    for (auto _ : state) {
        BvRsaPrivateKey *key = bvRsaPrivateKeyConstruct(kBits, 0);
        benchmark::DoNotOptimize(key);
        bvRsaPrivateKeyDestruct(key);
    }
}

void KeyGenOpenSsl(benchmark::State &state)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, int(kBits));
    for (auto _ : state) {
        // Must be null on each pass so that EVP_PKEY_keygen allocates a fresh key.
        EVP_PKEY *key = nullptr;
        EVP_PKEY_keygen(ctx, &key);
        benchmark::DoNotOptimize(key);
        EVP_PKEY_free(key);
    }
    EVP_PKEY_CTX_free(ctx);
}

void PrivateOpOwn(benchmark::State &state)
{
    SharedKey &key = sharedKey();
    const auto piece = plainPiece();
    uint8_t *block = nullptr;
    uint32_t blockLength = 0;
    // The ciphertext is made once, outside the timing; the loop decrypts this same block over and
    // over.
    bvRsaEncryptText(key.ownPublic, piece.data(), uint32_t(piece.size()), &block, &blockLength);
    for (auto _ : state) {
        uint8_t *out = nullptr;
        uint32_t outLength = 0;
        if (bvRsaDecryptText(key.own, block, blockLength, &out, &outLength) != 0) {
            state.SkipWithError("decryption failed");
            // SkipWithError does not leave the loop by itself. After the break the block is still
            // freed below.
            break;
        }
        bvFree(out);
    }
    bvFree(block);
}

// OpenSSL's raw private operation: CRT with blinding.
void PrivateOpOpenSsl(benchmark::State &state)
{
    SharedKey &key = sharedKey();
    const std::vector<uint8_t> in = plainBlock();
    EVP_PKEY_CTX *enc = rawPublicContext(key.ossl);
    std::vector<uint8_t> cipher(kModulusBytes);
    size_t cipherLength = cipher.size();
    EVP_PKEY_encrypt(enc, cipher.data(), &cipherLength, in.data(), in.size());
    EVP_PKEY_CTX_free(enc);

    // Set up once and reused, so the loop times the decryption without the context's setup.
    EVP_PKEY_CTX *dec = EVP_PKEY_CTX_new(key.ossl, nullptr);
    EVP_PKEY_decrypt_init(dec);
    EVP_PKEY_CTX_set_rsa_padding(dec, RSA_NO_PADDING);
    std::vector<uint8_t> out(kModulusBytes);
    for (auto _ : state) {
        // Goes in as the buffer's capacity and comes back as the length written, hence the reset
        // on each pass.
        size_t outLength = out.size();
        if (EVP_PKEY_decrypt(dec, out.data(), &outLength, cipher.data(), cipherLength) != 1) {
            state.SkipWithError("decryption failed");
            break;
        }
    }
    EVP_PKEY_CTX_free(dec);
}

void SignOwn(benchmark::State &state)
{
    SharedKey &key = sharedKey();
    const auto data = randomBytes(514, 3);
    for (auto _ : state) {
        uint8_t *sig = nullptr;
        uint32_t sigLength = 0;
        // The signature is allocated by each call and freed within the timed loop, whereas
        // SignOpenSsl writes into one buffer kept for the whole run.
        bvRsaSignText(key.own, data.data(), uint32_t(data.size()), &sig, &sigLength);
        bvFree(sig);
    }
}

// OpenSSL's PKCS#1 SHA-1 signature: the same work plus its padding.
void SignOpenSsl(benchmark::State &state)
{
    SharedKey &key = sharedKey();
    const auto data = randomBytes(514, 3);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    std::vector<uint8_t> sig(kModulusBytes);
    for (auto _ : state) {
        size_t sigLength = sig.size();
        // Each signature starts with a fresh init on the reused context, so the init counts
        // towards OpenSSL's time.
        EVP_DigestSignInit_ex(md, nullptr, "SHA1", nullptr, nullptr, key.ossl, nullptr);
        EVP_DigestSign(md, sig.data(), &sigLength, data.data(), data.size());
    }
    EVP_MD_CTX_free(md);
}

// Times the allocation and release of the output block too; PublicOpOpenSsl reuses its buffer and
// context.
void PublicOpOwn(benchmark::State &state)
{
    SharedKey &key = sharedKey();
    const auto piece = plainPiece();
    for (auto _ : state) {
        uint8_t *block = nullptr;
        uint32_t blockLength = 0;
        bvRsaEncryptText(key.ownPublic, piece.data(), uint32_t(piece.size()), &block, &blockLength);
        bvFree(block);
    }
}

void PublicOpOpenSsl(benchmark::State &state)
{
    SharedKey &key = sharedKey();
    const std::vector<uint8_t> in = plainBlock();
    EVP_PKEY_CTX *enc = rawPublicContext(key.ossl);
    std::vector<uint8_t> cipher(kModulusBytes);
    for (auto _ : state) {
        size_t cipherLength = cipher.size();
        EVP_PKEY_encrypt(enc, cipher.data(), &cipherLength, in.data(), in.size());
    }
    EVP_PKEY_CTX_free(enc);
}

} // namespace

// Registers an own/openssl pair for each row, runs what the command line selects, then prints a
// ratio for each pair from the times the reporter collected.
int main(int argc, char **argv)
{
    globalPrinterLevel = 0;
    struct Row {
        const char *op;
        void (*own)(benchmark::State &);
        void (*ossl)(benchmark::State &);
    };
    const Row rows[] = {
        {"KeyGen", KeyGenOwn, KeyGenOpenSsl},
        {"PrivateOp", PrivateOpOwn, PrivateOpOpenSsl},
        {"Sign", SignOwn, SignOpenSsl},
        {"PublicOp", PublicOpOwn, PublicOpOpenSsl},
    };
    for (const Row &row : rows) {
        // Gives names such as RSA1024/KeyGen/own. The table below builds the same strings to look
        // up the times, so change both together.
        const std::string base = std::string("RSA1024/") + row.op;
        auto *own = benchmark::RegisterBenchmark((base + "/own").c_str(), row.own);
        auto *ossl = benchmark::RegisterBenchmark((base + "/openssl").c_str(), row.ossl);
        for (auto *b : {own, ossl}) {
            b->Unit(benchmark::kMicrosecond);
            // Converted to std::string because comparing the bare pointers would not compare the
            // text.
            if (std::string(row.op) == "KeyGen") {
                b->MinTime(3.0); // generation time varies from key to key
            }
        }
    }
    // Removes the flags it knows from argv, so whatever is left over is reported as unrecognized.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nRSA-1024 speed relative to OpenSSL (>1 is faster):\n");
    for (const Row &row : rows) {
        const std::string base = std::string("RSA1024/") + row.op;
        const auto own = reporter.seconds.find(base + "/own");
        const auto ossl = reporter.seconds.find(base + "/openssl");
        // Both halves are needed for a ratio, so a filter that selects only the /own runs prints
        // no rows.
        if (own == reporter.seconds.end() || ossl == reporter.seconds.end()) {
            continue; // filtered out
        }
        // Times are kept in seconds and shown in microseconds. Own 500 us against OpenSSL 250 us
        // gives 0.50x, half as fast.
        printf("%-12s own %10.1f us  openssl %10.1f us  ratio %5.2fx\n", row.op, own->second * 1e6,
               ossl->second * 1e6, ossl->second / own->second);
    }
    benchmark::Shutdown();
    return 0;
}
